// BMP writing: 24-bit for colour, 32-bit with an alpha mask (BITMAPV4HEADER) when the picture has
// alpha. Rows bottom-up, as every reader expects.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "imaging/detail.h"

namespace imaging::detail {
namespace {

void put16(std::string& out, std::uint16_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}

// Shifts put the lowest byte first whatever the host's byte order.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(char((v >> (8 * i)) & 0xFF));
    }
}

struct GFree {
    void operator()(void* p) const { g_free(p); }
};

}  // namespace

// Writes a 14-byte file header, then a 40- or 108-byte picture header, then the rows. Throws when
// the file's size would not fit its 32-bit field.
std::string bmp_bytes(const vips::VImage& image) {
    const vips::VImage rgb = to_srgb8(image);
    const bool alpha = rgb.bands() == 4;
    const std::uint64_t width = std::uint64_t(rgb.width()), height = std::uint64_t(rgb.height());
    const std::uint64_t bytes_per_pixel = alpha ? 4 : 3;
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes make 15, stored as 16.
    const std::uint64_t stride = (width * bytes_per_pixel + 3) & ~std::uint64_t(3);
    const std::uint32_t header = alpha ? 108 : 40;
    const std::uint64_t offset = 14 + header;
    const std::uint64_t file_size = offset + stride * height;
    // Sizes are computed in 64 bits so that this test sees the true value; the casts to 32 bits
    // below depend on it.
    if (file_size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("picture too large for BMP");
    }

    size_t length = 0;
    const std::unique_ptr<void, GFree> pixels(rgb.write_to_memory(&length));
    const auto* p = static_cast<const std::uint8_t*>(pixels.get());

    std::string out;
    out.reserve(size_t(file_size));
    out += "BM";
    put32(out, std::uint32_t(file_size));
    put32(out, 0);
    put32(out, std::uint32_t(offset));
    put32(out, header);
    put32(out, std::uint32_t(width));
    put32(out, std::uint32_t(height));
    put16(out, 1);
    put16(out, std::uint16_t(bytes_per_pixel * 8));
    put32(out, alpha ? 3 : 0);  // BI_BITFIELDS : BI_RGB
    put32(out, std::uint32_t(stride * height));
    put32(out, 2835);  // 72 dots per inch, in dots per metre
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    if (alpha) {
        // Masks for red, green, blue and alpha, read against a little-endian pixel: 0x00FF0000 is
        // the byte at index 2, where the row loop puts red.
        put32(out, 0x00FF0000);
        put32(out, 0x0000FF00);
        put32(out, 0x000000FF);
        put32(out, 0xFF000000);
        put32(out, 0x73524742);     // 'sRGB'
        out.append(36 + 12, '\0');  // end points and gamma, unused for sRGB
    }
    // Reused for every row; the loop never writes the padding, so it stays zero.
    std::string row(size_t(stride), '\0');
    // Testing before decrementing lets the unsigned counter reach row 0 and then stop.
    for (std::uint64_t y = height; y-- > 0;) {
        // The source rows are packed without padding, so they advance by pixel bytes, not by
        // `stride`.
        const std::uint8_t* src = p + y * width * bytes_per_pixel;
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint8_t* s = src + x * bytes_per_pixel;
            char* d = row.data() + x * bytes_per_pixel;
            d[0] = char(s[2]);
            d[1] = char(s[1]);
            d[2] = char(s[0]);
            if (alpha) {
                d[3] = char(s[3]);
            }
        }
        out += row;
    }
    return out;
}

}  // namespace imaging::detail
