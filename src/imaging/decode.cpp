#include <glib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/picture_format.h"
#include "imaging/detail.h"
#include "imaging/files.h"
#include "imaging/imaging.h"

namespace imaging::detail {
namespace {

// The libvips loaders of the formats that are neither our own (BMP, ICO, CUR) nor libheif's.
const char* loader_for(core::PictureFormat format) {
    switch (format) {
        case core::PictureFormat::Jpeg:
            return "jpegload_source";
        case core::PictureFormat::Png:
            return "pngload_source";
        case core::PictureFormat::Gif:
            return "gifload_source";
        case core::PictureFormat::Webp:
            return "webpload_source";
        case core::PictureFormat::Tiff:
            return "tiffload_source";
        case core::PictureFormat::Svg:
            return "svgload_source";
        default:
            return nullptr;
    }
}

}  // namespace

FileBytes::FileBytes(const std::string& path) {
    core::InputFile in(path);
    const std::uintmax_t size = in.size();
    // libvips owns the memory, so a loader that keeps the blob outlives this object safely.
    void* data = size ? g_try_malloc(size) : nullptr;
    if (size && !data) {
        throw std::runtime_error("not enough memory to read '" + path + "'");
    }
    size_t got = 0;
    try {
        got = in.read(data, size);
    } catch (...) {
        g_free(data);
        throw;
    }
    blob_ = vips_blob_new(reinterpret_cast<VipsCallbackFn>(vips_area_free_cb), data, got);
}

FileBytes::~FileBytes() {
    if (blob_) {
        vips_area_unref(VIPS_AREA(blob_));
    }
}

std::string_view FileBytes::view() const {
    size_t length = 0;
    const void* data = vips_blob_get(blob_, &length);
    return {static_cast<const char*>(data), data ? length : 0};
}

void check_pixel_limit(std::int64_t width, std::int64_t height) {
    const std::int64_t pixels = width * height;
    if (pixels > MAX_PICTURE_PIXELS) {
        throw std::runtime_error("Image size (" + std::to_string(pixels) +
                                 " pixels) exceeds limit of " + std::to_string(MAX_PICTURE_PIXELS) +
                                 " pixels, could be decompression bomb DOS attack.");
    }
}

namespace {

using core::PictureFormat;

std::uint64_t size_on_disk(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(core::to_path(path), ec);
    return ec ? 0 : size;
}

// The libvips loader's picture: only the header is read. `scale` draws a vector picture larger
// or smaller than it declares.
vips::VImage load_header(std::optional<PictureFormat> content, const std::string& path,
                         const OpenOptions& options, double scale = 1) {
#ifdef _WIN32
    // libvips has no SVG loader here; Qt SVG draws them (svg_decode_windows.cpp).
    if (content == PictureFormat::Svg) {
        return decode_svg(FileBytes(path).view(), {}).image;
    }
#endif
    const char* loader = content ? loader_for(*content) : nullptr;
    if (!loader) {
        throw std::runtime_error("cannot identify image file '" + path + "'");
    }
    vips::VImage image;
    Options args = own(vips::VImage::option()->set("out", &image));
    const Descriptor descriptor(path);
    args->set("source", vips::VSource::new_from_descriptor(descriptor.get()));
    if (options.sequential) {
        args->set("access", VIPS_ACCESS_SEQUENTIAL);
    }
    if (content == PictureFormat::Jpeg && options.jpeg_shrink > 1) {
        args->set("shrink", options.jpeg_shrink);
    }
    if (content == PictureFormat::Svg && scale != 1) {
        args->set("scale", scale);
    }
    vips::VImage::call(loader, args.release());
    return image;
}

// An SVG picture, drawn at the size options.draw_size gives (never at its declared size first:
// a few bytes can declare a canvas of gigabytes). Returns what its filters hold while it is
// drawn, after refusing those that would take longer or more than the budget.
std::uint64_t open_svg(const std::string& path, const OpenOptions& options, Picture& picture) {
    const FileBytes bytes(path);
#ifdef _WIN32
    // Qt SVG draws no filters.
    DrawnSvg drawn = decode_svg(bytes.view(), options.draw_size);
    picture.image = drawn.image;
    picture.declared = drawn.declared;
    return 0;
#else
    picture.image = load_header(PictureFormat::Svg, path, options);
    const PixelSize declared{picture.image.width(), picture.image.height()};
    check_pixel_limit(declared.width, declared.height);
    picture.declared = declared;
    const PixelSize target = options.draw_size ? options.draw_size(declared) : declared;
    double scale = 1;
    if (target != declared && target.width > 0 && target.height > 0) {
        check_pixel_limit(target.width, target.height);
        scale = std::max(double(target.width) / double(declared.width),
                         double(target.height) / double(declared.height));
        vips::VImage drawn = load_header(PictureFormat::Svg, path, options, scale);
        // libvips rounds the scaled size: held to the target's.
        if (drawn.width() > target.width || drawn.height() > target.height) {
            drawn = drawn.crop(0, 0, std::min<int>(drawn.width(), int(target.width)),
                               std::min<int>(drawn.height(), int(target.height)));
        }
        if (drawn.width() < target.width || drawn.height() < target.height) {
            drawn = drawn.embed(0, 0, int(target.width), int(target.height),
                                vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        picture.image = drawn;
    }
    const SvgFilterCost cost = svg_filter_cost(bytes.view(), scale);
    const double pixels = double(picture.image.width()) * double(picture.image.height());
    if (cost.passes * pixels > SVG_FILTER_WORK) {
        throw std::runtime_error("SVG: its filters would take too long to draw at " +
                                 std::to_string(picture.image.width()) + "x" +
                                 std::to_string(picture.image.height()));
    }
    const double held = double(cost.results) * pixels * 4;
    if (held > double(DECODE_MEMORY_BUDGET)) {
        throw std::runtime_error("SVG: its filters would need too much memory at " +
                                 std::to_string(picture.image.width()) + "x" +
                                 std::to_string(picture.image.height()));
    }
    return static_cast<std::uint64_t>(held);
#endif
}

bool is_interlaced(const vips::VImage& image) {
    return image.get_typeof("interlaced") != 0 && image.get_int("interlaced") != 0;
}

// An interlaced PNG that libvips would hold whole at more than one byte a sample, when that
// frame is a large part of the budget: read at 8 bits instead (reduced to the size limit
// afterwards in any case).
bool is_deep_and_interlaced(const vips::VImage& image) {
    const auto frame = std::uint64_t(image.width()) * std::uint64_t(image.height()) *
                       std::uint64_t(image.bands()) *
                       static_cast<std::uint64_t>(vips_format_sizeof(image.format()));
    return is_interlaced(image) && vips_format_sizeof(image.format()) > 1 &&
           frame > DECODE_MEMORY_BUDGET / 4;
}

// What a libvips loader holds while its picture is read (see DecodeShape).
DecodeShape libvips_shape(PictureFormat content, const vips::VImage& image,
                          std::uint64_t file_bytes, int shrink, bool full_size) {
    DecodeShape shape;
    shape.width = image.width();
    shape.height = image.height();
    shape.full_size_output = full_size;
    const auto sample = static_cast<std::uint64_t>(vips_format_sizeof(image.format()));
    const auto bands = static_cast<std::uint64_t>(image.bands());
    shape.row_bytes = static_cast<std::uint64_t>(image.width()) * bands * sample;
    const std::uint64_t frame = shape.row_bytes * static_cast<std::uint64_t>(image.height());
    const auto pixels = static_cast<std::uint64_t>(image.width()) * image.height();
    switch (content) {
        case PictureFormat::Jpeg:
            if (is_interlaced(image)) {
                // All scans' coefficients, two bytes each, at the full scale whatever the shrink;
                // the two chroma planes at a quarter each unless stored whole.
                const bool whole_chroma =
                    bands == 1 ||
                    (image.get_typeof("jpeg-chroma-subsample") != 0 &&
                     std::string(image.get_string("jpeg-chroma-subsample")) == "4:4:4");
                const std::uint64_t bytes_per_pixel = whole_chroma ? 2 * bands : 2 + (bands - 1);
                shape.frame_bytes =
                    pixels * std::uint64_t(shrink) * std::uint64_t(shrink) * bytes_per_pixel;
            }
            break;
        case PictureFormat::Png:
            if (is_interlaced(image)) {
                shape.frame_bytes = frame;
            }
            break;
        case PictureFormat::Gif:
        case PictureFormat::Webp:
            // The decoder's RGBA canvas and the frame handed over from it.
            shape.file_bytes = file_bytes;
            shape.frame_bytes = pixels * 4 * 2;
            break;
        case PictureFormat::Svg:
            shape.file_bytes = file_bytes;
            shape.frame_bytes = pixels * 4;
            break;
        default:
            // TIFF: a strip may span the whole picture.
            shape.frame_bytes = frame;
            break;
    }
    return shape;
}

// HEIF decodes hold the coded planes beside the interleaved copy: eight bytes a pixel at most.
constexpr std::uint64_t kHeifBytesPerPixel = 8;
// The own decoders work in RGBA.
constexpr std::uint64_t kCanvasBytesPerPixel = 4;

// Icons' DIB entries and libheif unfold whole frames from the whole file: the file is reserved
// before it is read, the frame once the header is known.
DecodeShape whole_frame_shape(PixelSize size, std::uint64_t bytes_per_pixel,
                              std::uint64_t file_bytes, bool full_size) {
    DecodeShape shape;
    shape.width = size.width;
    shape.height = size.height;
    shape.file_bytes = file_bytes;
    shape.frame_bytes = std::uint64_t(size.width) * std::uint64_t(size.height) * bytes_per_pixel;
    shape.full_size_output = full_size;
    return shape;
}

void take_metadata(Picture& picture) {
    const vips::VImage& image = picture.image;
    if (image.get_typeof("palette-bit-depth") != 0) {
        picture.palette = true;
        picture.palette_bits = image.get_int("palette-bit-depth");
    }
    if (image.get_typeof("orientation") != 0) {
        const int orientation = image.get_int("orientation");
        if (orientation >= 1 && orientation <= 8) {
            picture.orientation = orientation;
        }
    }
}

// A PNG held in an icon, read lazily by libvips' PNG loader from the picture's own bytes.
vips::VImage load_png_entry(std::string_view png, const OpenOptions& options) {
    VipsBlob* blob = vips_blob_new(nullptr, png.data(), png.size());
    vips::VImage image;
    Options args = own(vips::VImage::option()->set("buffer", blob)->set("out", &image));
    vips_area_unref(VIPS_AREA(blob));  // the option set holds its own reference
    if (options.sequential) {
        args->set("access", VIPS_ACCESS_SEQUENTIAL);
    }
    vips::VImage::call("pngload_buffer", args.release());
    return image;
}

bool is_own_format(std::optional<PictureFormat> content) {
    return content == PictureFormat::Bmp || content == PictureFormat::Ico ||
           content == PictureFormat::Cur;
}

}  // namespace

Picture open_heif(const std::string& path, bool full_size) {
    init();
    Picture picture;
    const std::uint64_t file_bytes = size_on_disk(path);
    picture.memory = DecodeBudget::process().reserve(file_bytes);
    picture.bytes = std::make_shared<FileBytes>(path);
    const HeifInfo info = read_heif_info(picture.bytes->view());
    check_pixel_limit(info.width, info.height);
    picture.memory.grow_to(decode_cost(
        whole_frame_shape({info.width, info.height}, kHeifBytesPerPixel, file_bytes, full_size),
        threads_for_picture()));
    picture.image = decode_heif(picture.bytes->view());
    picture.format = info.format;
    return picture;
}

Picture open_picture(const std::string& path, const OpenOptions& options) {
    init();
    const std::optional<PictureFormat> content =
        core::decodable_format(core::read_file_head(path, core::CONTENT_BYTES));
    if (content == PictureFormat::Heif) {
        return open_heif(path, options.full_size);
    }
    DecodeBudget& budget = DecodeBudget::process();
    const int threads = threads_for_picture();
    Picture picture;
    if (is_own_format(content)) {
        const std::uint64_t file_bytes = size_on_disk(path);
        picture.memory = budget.reserve(file_bytes);
        picture.bytes = std::make_shared<FileBytes>(path);
        const std::string_view bytes = picture.bytes->view();
        picture.format = *content;
        if (content == PictureFormat::Bmp) {
            // Rows decoded as they are asked for, from the file's bytes the picture keeps.
            const PixelSize size = bmp_size(bytes);
            DecodeShape shape;
            shape.width = size.width;
            shape.height = size.height;
            shape.file_bytes = file_bytes;
            shape.row_bytes = std::uint64_t(size.width) * kCanvasBytesPerPixel;
            shape.full_size_output = options.full_size;
            picture.memory.grow_to(decode_cost(shape, threads));
            picture.image = bmp_image(bytes);
            return picture;
        }
        const IcoEntry entry = ico_entry(bytes);
        if (entry.png) {
            picture.image = load_png_entry(entry.bytes, options);
            check_pixel_limit(picture.image.width(), picture.image.height());
            DecodeShape shape =
                libvips_shape(PictureFormat::Png, picture.image, 0, 1, options.full_size);
            shape.file_bytes = file_bytes;
            picture.memory.grow_to(decode_cost(shape, threads));
            return picture;
        }
        picture.memory.grow_to(decode_cost(
            whole_frame_shape(entry.size, kCanvasBytesPerPixel, file_bytes, options.full_size),
            threads));
        // The pixels this decoder returns are its own.
        picture.image = decode_ico(bytes);
        picture.bytes.reset();
        return picture;
    }

    std::uint64_t filters = 0;
    if (content == PictureFormat::Svg) {
        filters = open_svg(path, options, picture);
    } else {
        picture.image = load_header(content, path, options);
    }
    const vips::VImage& image = picture.image;
    const int shrink = content == PictureFormat::Jpeg ? std::max(1, options.jpeg_shrink) : 1;
    check_pixel_limit(std::int64_t(image.width()) * shrink, std::int64_t(image.height()) * shrink);
    picture.format = *content;
    take_metadata(picture);
    DecodeShape shape =
        libvips_shape(*content, image, size_on_disk(path), shrink, options.full_size);
    shape.frame_bytes += filters;
    const bool eight_bit = content == PictureFormat::Png && is_deep_and_interlaced(image);
    if (eight_bit) {
        shape.frame_bytes = std::uint64_t(image.width()) * std::uint64_t(image.height()) *
                            std::uint64_t(image.bands());
    }
    picture.memory = budget.reserve(decode_cost(shape, threads));
    if (eight_bit) {
        picture.image = decode_png_8bit(path);
    }
    return picture;
}

PictureHeader read_picture_header(const std::string& path) {
    init();
    const std::optional<PictureFormat> content =
        core::decodable_format(core::read_file_head(path, core::CONTENT_BYTES));
    if (content == PictureFormat::Heif || is_own_format(content)) {
        const FileBytes bytes(path);
        PictureHeader header{{}, *content};
        if (content == PictureFormat::Heif) {
            const HeifInfo info = read_heif_info(bytes.view());
            header = {{info.width, info.height}, info.format};
        } else {
            if (content == PictureFormat::Bmp) {
                // Its rows or its compressed stream followed to the end, nothing allocated of the
                // picture's size: a file cut short is stored as it is otherwise, undecodable.
                const vips::VImage rows = bmp_image(bytes.view());
                header.size = {rows.width(), rows.height()};
            } else {
                header.size = ico_entry(bytes.view()).size;
            }
        }
        check_pixel_limit(header.size.width, header.size.height);
        return header;
    }
    const vips::VImage image = load_header(content, path, {});
    check_pixel_limit(image.width(), image.height());
    return {{image.width(), image.height()}, *content};
}

}  // namespace imaging::detail
