// GIF writing: the picture reduced to at most 255 colours by libimagequant (the quantiser libvips
// itself uses, with its settings), pixels with alpha below one half made transparent, and the
// indices LZW-coded into one GIF89a frame.
#include <libimagequant.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/c_handle.h"
#include "imaging/detail.h"

namespace imaging::detail {
namespace {

void put16(std::string& out, unsigned v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

// Variable-width LZW codes packed least significant bit first, in sub-blocks of up to 255 bytes.
class CodeWriter {
  public:
    explicit CodeWriter(std::string& out) : out_(out) {}
    void write(unsigned code, int width) {
        bits_ |= std::uint32_t(code) << count_;
        count_ += width;
        while (count_ >= 8) {
            byte(std::uint8_t(bits_ & 0xFF));
            bits_ >>= 8;
            count_ -= 8;
        }
    }
    void finish() {
        if (count_ > 0) {
            byte(std::uint8_t(bits_ & 0xFF));
        }
        flush();
        out_.push_back('\0');  // block terminator
    }

  private:
    void byte(std::uint8_t b) {
        block_.push_back(char(b));
        if (block_.size() == 255) {
            flush();
        }
    }
    void flush() {
        if (block_.empty()) {
            return;
        }
        out_.push_back(char(block_.size()));
        out_ += block_;
        block_.clear();
    }
    std::string& out_;
    std::string block_;
    std::uint32_t bits_ = 0;
    int count_ = 0;
};

// GIF's LZW: codes of min_size + 1 to 12 bits, a clear code when the table is full.
void lzw(const std::uint8_t* indices, size_t count, int min_size, std::string& out) {
    out.push_back(char(min_size));
    CodeWriter writer(out);
    const unsigned clear = 1u << min_size, end = clear + 1;
    // The table maps (prefix code, next index) to a code. Each entry carries the generation it
    // was made in, so starting afresh after a clear code costs nothing.
    std::vector<std::uint32_t> table(std::size_t{4096} * 256, 0);
    std::uint32_t generation = 1;
    unsigned next = end + 1;
    int width = min_size + 1;
    writer.write(clear, width);
    if (count == 0) {
        writer.write(end, width);
        writer.finish();
        return;
    }
    unsigned prefix = indices[0];
    for (size_t i = 1; i < count; ++i) {
        const unsigned k = indices[i];
        std::uint32_t& entry = table[prefix * 256 + k];
        if (entry >> 12 == generation) {
            prefix = entry & 0xFFF;
            continue;
        }
        writer.write(prefix, width);
        if (next < 4096) {
            entry = generation << 12 | next;
            // The decoder widens its codes one code later than the table grows.
            if (next == (1u << width) && width < 12) {
                ++width;
            }
            ++next;
        } else {
            writer.write(clear, width);
            ++generation;
            next = end + 1;
            width = min_size + 1;
        }
        prefix = k;
    }
    writer.write(prefix, width);
    writer.write(end, width);
    writer.finish();
}

}  // namespace

std::string gif_bytes(const vips::VImage& image) {
    vips::VImage rgba = to_srgb8(image);
    if (rgba.bands() == 3) {
        rgba = rgba.bandjoin_const({255});
    }
    const int width = rgba.width(), height = rgba.height();
    if (width > 65535 || height > 65535) {
        throw std::runtime_error("picture too large for GIF");
    }
    size_t length = 0;
    const core::CHandle<void, g_free> pixels(rgba.write_to_memory(&length));
    // GIF has only on and off: threshold alpha first, and give every transparent pixel the same
    // colour so the quantiser spends no palette entries on them (as libvips' writer does).
    auto* p = static_cast<std::uint8_t*>(pixels.get());
    for (size_t i = 0; i + 3 < length; i += 4) {
        if (p[i + 3] >= 128) {
            p[i + 3] = 255;
        } else {
            p[i] = p[i + 1] = p[i + 2] = p[i + 3] = 0;
        }
    }

    const core::CHandle<liq_attr, liq_attr_destroy> attr(liq_attr_create());
    if (!attr) {
        throw std::bad_alloc();
    }
    // libvips' own GIF settings: full quality range, speed for its default effort, and 255
    // colours, which leaves an index for transparency (and quantises in well under half the
    // time of 256).
    liq_set_max_colors(attr.get(), 255);
    liq_set_quality(attr.get(), 0, 100);
    liq_set_speed(attr.get(), 4);
    const core::CHandle<liq_image, liq_image_destroy> liq_image(
        liq_image_create_rgba(attr.get(), pixels.get(), width, height, 0));
    if (!liq_image) {
        throw std::runtime_error("cannot quantise the picture for GIF");
    }
    liq_result* raw = nullptr;
    if (liq_image_quantize(liq_image.get(), attr.get(), &raw) != LIQ_OK || !raw) {
        throw std::runtime_error("cannot quantise the picture for GIF");
    }
    const core::CHandle<liq_result, liq_result_destroy> result(raw);
    liq_set_dithering_level(result.get(), 1.0f);
    std::vector<std::uint8_t> indices(size_t(width) * size_t(height));
    if (liq_write_remapped_image(result.get(), liq_image.get(), indices.data(), indices.size()) !=
        LIQ_OK) {
        throw std::runtime_error("cannot quantise the picture for GIF");
    }
    const liq_palette* palette = liq_get_palette(result.get());

    // One transparent index stands for every entry below half opacity.
    int transparent = -1;
    std::vector<std::uint8_t> remap(256);
    for (unsigned i = 0; i < palette->count; ++i) {
        remap[i] = std::uint8_t(i);
        if (palette->entries[i].a < 128) {
            if (transparent < 0) {
                transparent = int(i);
            }
            remap[i] = std::uint8_t(transparent);
        }
    }
    if (transparent >= 0) {
        for (auto& index : indices) {
            index = remap[index];
        }
    }

    // Like libvips' own writer, declare a transparent index even when no pixel uses it (a spare
    // one past the colours), so readers see the same kind of GIF either way.
    unsigned colours = palette->count;
    if (transparent < 0 && colours < 256) {
        transparent = int(colours++);
    }
    int bits = 1;
    while ((1u << bits) < colours) {
        ++bits;
    }
    std::string out = "GIF89a";
    put16(out, unsigned(width));
    put16(out, unsigned(height));
    out.push_back(char(0x80 | ((bits - 1) << 4) | (bits - 1)));  // global table of 2^bits
    out.push_back('\0');                                         // background index
    out.push_back('\0');                                         // square pixels
    for (unsigned i = 0; i < (1u << bits); ++i) {
        const liq_color c = i < palette->count ? palette->entries[i] : liq_color{0, 0, 0, 0};
        out += {char(c.r), char(c.g), char(c.b)};
    }
    if (transparent >= 0) {
        out += {'\x21', '\xF9', '\x04', '\x01'};  // graphic control: transparency on
        put16(out, 0);
        out.push_back(char(transparent));
        out.push_back('\0');
    }
    out.push_back(',');
    put16(out, 0);
    put16(out, 0);
    put16(out, unsigned(width));
    put16(out, unsigned(height));
    out.push_back('\0');  // no local table, not interlaced
    lzw(indices.data(), indices.size(), std::max(bits, 2), out);
    out.push_back(';');
    return out;
}

}  // namespace imaging::detail
