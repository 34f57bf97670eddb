#include <glib.h>

#include <cerrno>
#include <filesystem>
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

Picture open_picture(const std::string& path, const OpenOptions& options) {
    init();
    using core::PictureFormat;
    const std::optional<PictureFormat> content =
        core::decodable_format(core::read_file_head(path, core::CONTENT_BYTES));
    Picture picture;
    if (content == PictureFormat::Heif) {
        picture.bytes = std::make_shared<FileBytes>(path);
        const HeifInfo info = read_heif_info(picture.bytes->view());
        picture.image = decode_heif(picture.bytes->view());
        picture.format = info.format;
        return picture;
    }
    if (content == PictureFormat::Bmp || content == PictureFormat::Ico ||
        content == PictureFormat::Cur) {
        // Our own decoders, from memory; the pixels they return are their own.
        const FileBytes bytes(path);
        picture.image =
            content == PictureFormat::Bmp ? decode_bmp(bytes.view()) : decode_ico(bytes.view());
        picture.format = *content;
        return picture;
    }
#ifdef _WIN32
    if (content == PictureFormat::Svg) {  // libvips has no SVG loader here; Qt SVG draws them
        picture.image = decode_svg(FileBytes(path).view());
        picture.format = *content;
        return picture;
    }
#endif
    const char* loader = content ? loader_for(*content) : nullptr;
    if (!content || !loader) throw std::runtime_error("cannot identify image file '" + path + "'");

    Options args = own(vips::VImage::option()->set("out", &picture.image));
    const Descriptor descriptor(path);
    args->set("source", vips::VSource::new_from_descriptor(descriptor.get()));
    if (options.sequential) args->set("access", VIPS_ACCESS_SEQUENTIAL);
    if (content == PictureFormat::Jpeg && options.jpeg_shrink > 1)
        args->set("shrink", options.jpeg_shrink);
    vips::VImage::call(loader, args.release());

    const vips::VImage& image = picture.image;
    const int shrink = content == PictureFormat::Jpeg ? std::max(1, options.jpeg_shrink) : 1;
    check_pixel_limit(std::int64_t(image.width()) * shrink, std::int64_t(image.height()) * shrink);
    picture.format = *content;
    if (image.get_typeof("palette-bit-depth") != 0) {
        picture.palette = true;
        picture.palette_bits = image.get_int("palette-bit-depth");
    }
    if (image.get_typeof("orientation") != 0) {
        const int orientation = image.get_int("orientation");
        if (orientation >= 1 && orientation <= 8) picture.orientation = orientation;
    }
    return picture;
}

}  // namespace imaging::detail
