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

Picture open_picture(const std::string& path, const OpenOptions& options) {
    init();
    const Content content = classify_content(core::read_file_head(path, kLeadingForContent));
    Picture picture;
    if (content == Content::Heif) {
        picture.bytes = std::make_shared<FileBytes>(path);
        const HeifInfo info = read_heif_info(picture.bytes->view());
        picture.image = decode_heif(picture.bytes->view());
        picture.format = info.format;
        return picture;
    }
    if (content == Content::Bmp || content == Content::Ico) {
        // Our own decoders, from memory; the pixels they return are their own.
        const FileBytes bytes(path);
        picture.image =
            content == Content::Bmp ? decode_bmp(bytes.view()) : decode_ico(bytes.view());
        picture.format = format_name(content);
        return picture;
    }
#ifdef _WIN32
    if (content == Content::Svg) {  // libvips has no SVG loader here; Qt SVG draws them
        picture.image = decode_svg(FileBytes(path).view());
        picture.format = format_name(content);
        return picture;
    }
#endif
    const char* loader = loader_for(content);
    if (!loader) throw std::runtime_error("cannot identify image file '" + path + "'");

    Options args = own(vips::VImage::option()->set("out", &picture.image));
    const Descriptor descriptor(path);
    args->set("source", vips::VSource::new_from_descriptor(descriptor.get()));
    if (options.sequential) args->set("access", VIPS_ACCESS_SEQUENTIAL);
    if (content == Content::Jpeg && options.jpeg_shrink > 1)
        args->set("shrink", options.jpeg_shrink);
    vips::VImage::call(loader, args.release());

    const vips::VImage& image = picture.image;
    const int shrink = content == Content::Jpeg ? std::max(1, options.jpeg_shrink) : 1;
    check_pixel_limit(std::int64_t(image.width()) * shrink, std::int64_t(image.height()) * shrink);
    picture.format = format_name(content);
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
