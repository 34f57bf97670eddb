/*
 * Makes synthetic pictures with libvips, encodes them into the bytes of one format or another, and
 * moves those bytes to and from disk. A test typically goes from solid or textured through an
 * encoder to write_bytes on a path from TempFolder, then reads pixels back with decode and pixel.
 * The BMP file and the icon's directory are laid out by hand in little-endian order, while the PNG
 * header patching is big-endian.
 */
#include "fixtures.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

#include "core/paths.h"
#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace imaging_test {
namespace {

using vips::VImage;

// Consumes the caller's reference to the blob: the bytes are copied out before the unref, which
// may free them, so the blob must not be used afterwards.
std::string take(VipsBlob* blob) {
    size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    std::string bytes(static_cast<const char*>(data), length);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// Overwrites four bytes in place, most significant first: 6000 becomes 00 00 17 70. The string
// must already reach at + 4, since the indexing is unchecked.
void put_be32(std::string& bytes, size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    }
}

}  // namespace

// Created up front because write_bytes opens files but makes no folders; its name puts non-ASCII
// characters into every path handed out.
TempFolder::TempFolder() { std::filesystem::create_directories(dir_ / "原图"); }

std::string TempFolder::path(std::string_view name) const {
    return dir_.file("原图/" + std::string(name));
}

VImage solid(int width, int height, const std::vector<double>& colour) {
    imaging::init();
    // One or two values mean grey, the second being alpha; three or more mean sRGB.
    const VipsInterpretation interpretation =
        colour.size() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    return VImage::black(width, height)
        .new_from_image(colour)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", interpretation));
}

VImage textured(int width, int height) {
    imaging::init();
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy.extract_band(0), y = xy.extract_band(1);
    // One noise image is added to all three bands, so it shifts brightness rather than hue. No
    // seed is given, so tests can't count on fixed pixel values.
    const VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 20.0));
    const VImage r = (x * (255.0 / width)) + noise;
    const VImage g = (y * (255.0 / height)) + noise;
    // A diagonal sawtooth that wraps at 256: x = 200, y = 100 gives 44 before noise.
    const VImage b = ((x + y) % 256) + noise;
    // The cast clips to 0..255 what the noise pushed outside that range.
    return VImage::bandjoin(std::vector<VImage>{r, g, b})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string jpeg_bytes(const VImage& image, int quality, int orientation) {
    // Tagging a copy keeps the orientation off the caller's image.
    VImage tagged = image.copy();
    if (orientation != 1) {
        tagged.set("orientation", orientation);
    }
    // Stripping would drop the orientation tag as well, so metadata is removed only when there is
    // none to keep.
    return take(tagged.jpegsave_buffer(
        VImage::option()->set("Q", quality)->set("strip", orientation == 1)));
}

std::string png_bytes(const VImage& image, bool palette, int compression) {
    vips::VOption* options = VImage::option()->set("compression", compression);
    if (palette) {
        options->set("palette", true)->set("dither", 0.0)->set("Q", 100);
    }
    return take(image.pngsave_buffer(options));
}

std::string webp_bytes(const VImage& image) {
    return take(image.webpsave_buffer(VImage::option()->set("lossless", true)));
}

// Through the program's own GIF writer: libvips has none on every platform (it needs cgif), and
// what matters here is what libvips' GIF decoder makes of the file.
std::string gif_bytes(const VImage& image) { return imaging::detail::gif_bytes(image); }

std::string tiff_bytes(const VImage& image) { return take(image.tiffsave_buffer()); }

// Written here byte by byte (24-bit, bottom-up), not by the code under test.
std::string bmp_bytes(const VImage& image) {
    const VImage rgb =
        image.bands() >= 3
            ? image.extract_band(0, VImage::option()->set("n", 3))
            : image.extract_band(0).bandjoin({image.extract_band(0), image.extract_band(0)});
    const int width = rgb.width(), height = rgb.height();
    // BMP rows are padded to a multiple of four bytes: width 5 gives 15 bytes of pixels and a
    // stride of 16.
    const int stride = (width * 3 + 3) / 4 * 4;
    std::string bytes = "BM";
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    put(54 + stride * height, 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(width, 4);
    // A positive height declares the rows bottom-up, which is why the loop below starts at the
    // last one.
    put(height, 4);
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(stride * height, 4);
    bytes.append(16, '\0');  // resolution and colour counts: none
    // Rendered into one unpadded block, so plain index arithmetic works; `pixels` must outlive
    // `data`.
    const VImage pixels = rgb.cast(VIPS_FORMAT_UCHAR).copy_memory();
    const auto* data = static_cast<const std::uint8_t*>(pixels.data());
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = data + (static_cast<size_t>(y) * width + x) * 3;
            bytes.push_back(static_cast<char>(p[2]));
            bytes.push_back(static_cast<char>(p[1]));
            bytes.push_back(static_cast<char>(p[0]));
        }
        bytes.append(stride - width * 3, '\0');
    }
    return bytes;
}

// An icon holding one PNG entry.
std::string ico_bytes(const VImage& image) {
    const std::string png = png_bytes(image);
    // The explicit length is needed because the literal starts with a NUL and would otherwise give
    // an empty string.
    std::string bytes("\0\0\1\0\1\0", 6);
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    // The field is one byte, so 256 and above are stored as 0; the PNG entry carries the real
    // size.
    put(image.width() >= 256 ? 0 : image.width(), 1);
    put(image.height() >= 256 ? 0 : image.height(), 1);
    put(0, 2);
    put(1, 2);
    put(32, 2);
    put(static_cast<std::uint32_t>(png.size()), 4);
    // The PNG starts right after the 6-byte header and the single 16-byte entry.
    put(6 + 16, 4);
    return bytes + png;
}

std::string avif_bytes(const VImage& image) {
    return take(image.heifsave_buffer(VImage::option()
                                          ->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1)
                                          ->set("Q", 90)
                                          ->set("effort", 0)));
}

// The pixel data stays that of an 8 by 8 picture; only the size in the header changes.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    std::string bytes = png_bytes(solid(8, 8, {0}));
    // IHDR is the first chunk: length at 8, type at 12, width and height at 16 and 20, CRC at 29.
    put_be32(bytes, 16, width);
    put_be32(bytes, 20, height);
    // Covers the 4-byte type and 13 bytes of data, so it must be computed after both sizes are
    // patched.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
    put_be32(bytes, 29, static_cast<std::uint32_t>(crc));
    return bytes;
}

void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(core::to_path(path), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, since writing to such a stream leaves it failed.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(core::to_path(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Decoded decode(const std::string& path) {
    imaging::init();
    const std::string bytes = read_bytes(path);
    // BMP goes through the program's own decoder and gets a fixed name; everything else is left to
    // libvips to recognise.
    if (bytes.starts_with("BM")) {
        return {imaging::detail::decode_bmp(bytes), "bmp"};
    }
    // Copied into the image, so the pixels outlive `bytes`.
    VImage image = VImage::new_from_buffer(bytes, "").copy_memory();
    return {image, image.get_string("vips-loader")};
}

std::vector<double> pixel(const VImage& image, int x, int y) { return image.getpoint(x, y); }

}  // namespace imaging_test
