#include <glib.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/text.h"
#include "imaging/detail.h"
#include "imaging/files.h"
#include "imaging/imaging.h"

namespace imaging::detail {
namespace {

using namespace std::string_view_literals;

// Enough for every signature, and for an SVG's root element after its XML prologue.
constexpr size_t kLeadingForContent = 4096;

std::uint32_t read_be32(std::string_view b, size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::uint32_t read_le32(std::string_view b, size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

// The brands of an ISO-BMFF "ftyp" box that libheif reads as a still picture.
bool is_heif(std::string_view b) {
    if (b.size() < 16 || b.substr(4, 4) != "ftyp"sv) return false;
    const size_t box = std::min<size_t>(read_be32(b, 0), b.size());
    static constexpr std::array kBrands = {"avif"sv, "avis"sv, "heic"sv, "heix"sv, "heim"sv,
                                           "heis"sv, "hevc"sv, "hevx"sv, "mif1"sv, "msf1"sv};
    auto known = [&](std::string_view brand) {
        for (auto k : kBrands)
            if (brand == k) return true;
        return false;
    };
    if (known(b.substr(8, 4))) return true;
    for (size_t at = 16; at + 4 <= box; at += 4)
        if (known(b.substr(at, 4))) return true;
    return false;
}

// "BM" alone is too weak a sign; the DIB header that follows has one of a few known sizes.
bool is_bmp(std::string_view b) {
    if (b.size() < 18 || !core::starts_with(b, "BM"sv)) return false;
    switch (read_le32(b, 14)) {
        case 12:
        case 16:
        case 40:
        case 52:
        case 56:
        case 64:
        case 108:
        case 124:
            return true;
        default:
            return false;
    }
}

bool is_ico(std::string_view b) {
    return b.size() >= 6 && core::starts_with(b, "\0\0\1\0"sv) && (b[4] != 0 || b[5] != 0);
}

bool is_svg(std::string_view b) {
    std::string_view head = b.substr(0, 4096);
    if (core::starts_with(head, "\xEF\xBB\xBF"sv)) head.remove_prefix(3);
    const size_t first = head.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || head[first] != '<') return false;
    return head.find("<svg") != std::string_view::npos;
}

const char* loader_for(Content content) {
    switch (content) {
        case Content::Jpeg:
            return "jpegload_source";
        case Content::Png:
            return "pngload_source";
        case Content::Gif:
            return "gifload_source";
        case Content::Webp:
            return "webpload_source";
        case Content::Tiff:
            return "tiffload_source";
        case Content::Svg:
            return "svgload_source";
        default:
            return nullptr;
    }
}

const char* format_name(Content content) {
    switch (content) {
        case Content::Jpeg:
            return "JPEG";
        case Content::Png:
            return "PNG";
        case Content::Gif:
            return "GIF";
        case Content::Webp:
            return "WEBP";
        case Content::Tiff:
            return "TIFF";
        case Content::Bmp:
            return "BMP";
        case Content::Ico:
            return "ICO";
        case Content::Svg:
            return "SVG";
        default:
            return "";
    }
}

}  // namespace

Content classify_content(std::string_view b) {
    if (core::starts_with(b, "\xFF\xD8\xFF"sv)) return Content::Jpeg;
    if (core::starts_with(b, "\x89PNG\r\n\x1A\n"sv)) return Content::Png;
    if (core::starts_with(b, "GIF87a"sv) || core::starts_with(b, "GIF89a"sv)) return Content::Gif;
    if (b.size() >= 12 && core::starts_with(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv)
        return Content::Webp;
    if (core::starts_with(b, "II*\0"sv) || core::starts_with(b, "MM\0*"sv)) return Content::Tiff;
    if (is_heif(b)) return Content::Heif;
    if (is_bmp(b)) return Content::Bmp;
    if (is_ico(b)) return Content::Ico;
    if (is_svg(b)) return Content::Svg;
    return Content::Unknown;
}

FileBytes::FileBytes(const std::string& path) {
    core::InputFile in(path);
    const std::uintmax_t size = in.size();
    // libvips owns the memory, so a loader that keeps the blob outlives this object safely.
    void* data = size ? g_try_malloc(size) : nullptr;
    if (size && !data) throw std::runtime_error("not enough memory to read '" + path + "'");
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
    if (blob_) vips_area_unref(VIPS_AREA(blob_));
}

std::string_view FileBytes::view() const {
    size_t length = 0;
    const void* data = vips_blob_get(blob_, &length);
    return {static_cast<const char*>(data), data ? length : 0};
}

void check_pixel_limit(std::int64_t width, std::int64_t height) {
    const std::int64_t pixels = width * height;
    if (pixels > MAX_PICTURE_PIXELS)
        throw std::runtime_error("Image size (" + std::to_string(pixels) +
                                 " pixels) exceeds limit of " + std::to_string(MAX_PICTURE_PIXELS) +
                                 " pixels, could be decompression bomb DOS attack.");
}

namespace {

std::uint64_t size_on_disk(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(core::to_path(path), ec);
    return ec ? 0 : size;
}

// The libvips loader's picture: only the header is read.
vips::VImage load_header(Content content, const std::string& path, const OpenOptions& options) {
    const char* loader = loader_for(content);
    if (!loader) throw std::runtime_error("cannot identify image file '" + path + "'");
    vips::VImage image;
    Options args = own(vips::VImage::option()->set("out", &image));
    const Descriptor descriptor(path);
    args->set("source", vips::VSource::new_from_descriptor(descriptor.get()));
    if (options.sequential) args->set("access", VIPS_ACCESS_SEQUENTIAL);
    if (content == Content::Jpeg && options.jpeg_shrink > 1)
        args->set("shrink", options.jpeg_shrink);
    vips::VImage::call(loader, args.release());
    return image;
}

bool is_interlaced(const vips::VImage& image) {
    return image.get_typeof("interlaced") != 0 && image.get_int("interlaced") != 0;
}

// What a libvips loader holds while its picture is read (see DecodeShape).
DecodeShape libvips_shape(Content content, const vips::VImage& image, std::uint64_t file_bytes,
                          int shrink, bool full_size) {
    DecodeShape shape;
    shape.width = image.width();
    shape.height = image.height();
    shape.full_size_output = full_size;
    const auto sample = static_cast<std::uint64_t>(vips_format_sizeof(image.format()));
    shape.row_bytes = static_cast<std::uint64_t>(image.width()) * image.bands() * sample;
    const std::uint64_t frame = shape.row_bytes * static_cast<std::uint64_t>(image.height());
    const auto pixels = static_cast<std::uint64_t>(image.width()) * image.height();
    switch (content) {
        case Content::Jpeg:
            if (is_interlaced(image)) {
                // All scans' coefficients, two bytes each, at the full scale whatever the shrink;
                // chroma at a quarter unless stored whole.
                const bool whole_chroma =
                    image.bands() == 1 || (image.get_typeof("jpeg-chroma-subsample") != 0 &&
                                           std::string(image.get_string("jpeg-chroma-subsample")) ==
                                               "4:4:4");
                const std::uint64_t samples =
                    whole_chroma ? 2 * image.bands() : 2 + (image.bands() - 1);
                shape.frame_bytes = pixels * std::uint64_t(shrink) * std::uint64_t(shrink) * samples;
            }
            break;
        case Content::Png:
            if (is_interlaced(image)) shape.frame_bytes = frame;
            break;
        case Content::Gif:
        case Content::Webp:
            // The decoder's RGBA canvas and the frame handed over from it.
            shape.file_bytes = file_bytes;
            shape.frame_bytes = pixels * 4 * 2;
            break;
        case Content::Svg:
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

int threads_per_picture() { return vips_concurrency_get(); }

// Our own decoders and libheif unfold whole frames from the whole file: the file is reserved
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
        if (orientation >= 1 && orientation <= 8) picture.orientation = orientation;
    }
}

// A PNG held in an icon, read lazily by libvips' PNG loader from the picture's own bytes.
vips::VImage load_png_entry(std::string_view png, const OpenOptions& options) {
    VipsBlob* blob = vips_blob_new(nullptr, png.data(), png.size());
    vips::VImage image;
    Options args = own(vips::VImage::option()->set("buffer", blob)->set("out", &image));
    vips_area_unref(VIPS_AREA(blob));  // the option set holds its own reference
    if (options.sequential) args->set("access", VIPS_ACCESS_SEQUENTIAL);
    vips::VImage::call("pngload_buffer", args.release());
    return image;
}

// HEIF decodes hold the coded planes beside the interleaved copy: eight bytes a pixel at most.
constexpr std::uint64_t kHeifBytesPerPixel = 8;
// The own decoders' canvas is RGBA.
constexpr std::uint64_t kCanvasBytesPerPixel = 4;

}  // namespace

Picture open_heif(const std::string& path, bool full_size) {
    init();
    Picture picture;
    const std::uint64_t file_bytes = size_on_disk(path);
    picture.memory = DecodeBudget::process().reserve(file_bytes);
    picture.bytes = std::make_shared<FileBytes>(path);
    const HeifInfo info = read_heif_info(picture.bytes->view());
    check_pixel_limit(info.width, info.height);
    picture.memory.grow_to(decode_cost(whole_frame_shape({info.width, info.height},
                                                         kHeifBytesPerPixel, file_bytes, full_size),
                                       threads_per_picture()));
    picture.image = decode_heif(picture.bytes->view());
    picture.format = info.format;
    return picture;
}

Picture open_picture(const std::string& path, const OpenOptions& options) {
    init();
    const Content content = classify_content(core::read_file_head(path, kLeadingForContent));
    DecodeBudget& budget = DecodeBudget::process();
    const int threads = threads_per_picture();
    Picture picture;
    if (content == Content::Heif) return open_heif(path, options.full_size);
    if (content == Content::Bmp || content == Content::Ico) {
        const std::uint64_t file_bytes = size_on_disk(path);
        picture.memory = budget.reserve(file_bytes);
        picture.bytes = std::make_shared<FileBytes>(path);
        const std::string_view bytes = picture.bytes->view();
        picture.format = format_name(content);
        if (content == Content::Ico) {
            const IcoEntry entry = ico_entry(bytes);
            if (entry.png) {
                picture.image = load_png_entry(entry.bytes, options);
                check_pixel_limit(picture.image.width(), picture.image.height());
                DecodeShape shape = libvips_shape(Content::Png, picture.image, 0, 1,
                                                  options.full_size);
                shape.file_bytes = file_bytes;
                picture.memory.grow_to(decode_cost(shape, threads));
                take_metadata(picture);
                return picture;
            }
        }
        const PixelSize size = content == Content::Bmp ? bmp_size(bytes) : ico_entry(bytes).size;
        picture.memory.grow_to(decode_cost(
            whole_frame_shape(size, kCanvasBytesPerPixel, file_bytes, options.full_size),
            threads));
        // The pixels these decoders return are their own.
        picture.image = content == Content::Bmp ? decode_bmp(bytes) : decode_ico(bytes);
        picture.bytes.reset();
        return picture;
    }

    picture.image = load_header(content, path, options);
    const vips::VImage& image = picture.image;
    const int shrink = content == Content::Jpeg ? std::max(1, options.jpeg_shrink) : 1;
    check_pixel_limit(std::int64_t(image.width()) * shrink, std::int64_t(image.height()) * shrink);
    picture.format = format_name(content);
    take_metadata(picture);
    picture.memory = budget.reserve(decode_cost(
        libvips_shape(content, image, size_on_disk(path), shrink, options.full_size), threads));
    return picture;
}

PictureHeader read_picture_header(const std::string& path) {
    init();
    const Content content = classify_content(core::read_file_head(path, kLeadingForContent));
    if (content == Content::Heif || content == Content::Bmp || content == Content::Ico) {
        const FileBytes bytes(path);
        PixelSize size;
        std::string format = format_name(content);
        if (content == Content::Heif) {
            const HeifInfo info = read_heif_info(bytes.view());
            size = {info.width, info.height};
            format = info.format;
        } else {
            size = content == Content::Bmp ? bmp_size(bytes.view()) : ico_entry(bytes.view()).size;
        }
        check_pixel_limit(size.width, size.height);
        return {size, format};
    }
    const vips::VImage image = load_header(content, path, {});
    check_pixel_limit(image.width(), image.height());
    return {{image.width(), image.height()}, format_name(content)};
}

}  // namespace imaging::detail
