// BMP and ICO/CUR decoding from memory. Every size and offset in the headers comes from a
// download, so each is checked against the bytes actually present before it is used, and the
// picture's size against the pixel limit before anything is allocated.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace imaging::detail {
namespace {

using Bytes = std::string_view;

std::uint16_t le16(Bytes b, size_t at) {
    return std::uint16_t(std::uint8_t(b[at]) | (std::uint8_t(b[at + 1]) << 8));
}

std::uint32_t le32(Bytes b, size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// One channel of a packed pixel: where its bits are and how to widen them to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit Channel(std::uint32_t m = 0) : mask(m) {
        if (!mask) {
            return;
        }
        while (!((mask >> shift) & 1u)) {
            ++shift;
        }
        // The run of bits from the lowest set one up to the highest (holes count as bits).
        bits = 32 - shift - __builtin_clz(mask);
    }
    std::uint8_t value(std::uint32_t pixel) const {
        if (bits == 0) {
            return 0;  // a channel the file gives no bits
        }
        const std::uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8) {
            return std::uint8_t(v >> (bits - 8));
        }
        return std::uint8_t(v * 255u / ((1u << bits) - 1u));
    }
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// What the DIB header says, checked.
struct Dib {
    std::int64_t width = 0;
    std::int64_t height = 0;  // rows of the picture (an icon's double height already halved)
    bool top_down = false;
    int bpp = 0;
    std::uint32_t compression = kRgb;
    std::vector<Rgba> palette;
    Channel red, green, blue, alpha;
    size_t pixels_at = 0;  // offset of the first row within the DIB
};

// RGBA pixels being filled; alpha says whether the source carried any.
class Canvas {
  public:
    Canvas(std::int64_t width, std::int64_t height) : width_(width), height_(height) {
        check_pixel_limit(width, height);
        const size_t size = size_t(width) * size_t(height) * 4;
        data_.reset(static_cast<std::uint8_t*>(g_try_malloc0(size)));
        if (!data_) {
            throw std::bad_alloc();
        }
    }
    std::uint8_t* row(std::int64_t y) { return data_.get() + size_t(y) * size_t(width_) * 4; }
    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }

    // The finished picture: RGBA when some pixel is not opaque, else RGB.
    vips::VImage finish() {
        const size_t count = size_t(width_) * size_t(height_);
        std::uint8_t* p = data_.get();
        bool opaque = true;
        for (size_t i = 0; i < count && opaque; ++i) {
            opaque = p[i * 4 + 3] == 255;
        }
        int bands = 4;
        if (opaque) {
            // In place: each RGB triple lands at or before where its RGBA quad was read.
            for (size_t i = 0; i < count; ++i) {
                std::memmove(p + i * 3, p + i * 4, 3);
            }
            bands = 3;
        }
        const size_t size = count * size_t(bands);
        vips::VImage image = vips::VImage::new_from_memory_steal(
            data_.release(), size, int(width_), int(height_), bands, VIPS_FORMAT_UCHAR);
        return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    }

    // All alpha bytes zero means the fourth byte was padding, not transparency.
    void make_opaque_if_all_clear() {
        const size_t count = size_t(width_) * size_t(height_);
        std::uint8_t* p = data_.get();
        for (size_t i = 0; i < count; ++i) {
            if (p[i * 4 + 3] != 0) {
                return;
            }
        }
        for (size_t i = 0; i < count; ++i) {
            p[i * 4 + 3] = 255;
        }
    }

  private:
    struct Free {
        void operator()(std::uint8_t* p) const { g_free(p); }
    };
    std::int64_t width_, height_;
    std::unique_ptr<std::uint8_t, Free> data_;
};

void put(std::uint8_t* at, const Rgba& c) {
    at[0] = c.r;
    at[1] = c.g;
    at[2] = c.b;
    at[3] = c.a;
}

// Parses the DIB header at the start of `dib`. `pixels_at` is where a file header put the
// pixels (0: right after the palette, as in icons); `icon` halves the height (colour rows
// followed by the transparency mask).
Dib parse_dib(Bytes dib, size_t pixels_at, bool icon) {
    if (dib.size() < 4) {
        fail("BMP header is truncated");
    }
    const std::uint32_t header = le32(dib, 0);
    if (header != 12 && header != 16 && header != 40 && header != 52 && header != 56 &&
        header != 64 && header != 108 && header != 124) {
        fail("BMP header of unknown size " + std::to_string(header));
    }
    if (dib.size() < header) {
        fail("BMP header is truncated");
    }

    Dib d;
    std::int64_t raw_height = 0;
    int planes = 0;
    std::uint32_t colours_used = 0;
    if (header == 12) {
        d.width = le16(dib, 4);
        raw_height = le16(dib, 6);
        planes = le16(dib, 8);
        d.bpp = le16(dib, 10);
    } else {
        d.width = std::int32_t(le32(dib, 4));
        raw_height = std::int32_t(le32(dib, 8));
        planes = le16(dib, 12);
        d.bpp = le16(dib, 14);
        if (header >= 20) {
            d.compression = le32(dib, 16);
        }
        if (header >= 36) {
            colours_used = le32(dib, 32);
        }
        // OS/2's values 3 and 4 mean Huffman and RLE24, not bit fields.
        if (header == 16 || header == 64) {
            if (d.compression != kRgb && d.compression != kRle8 && d.compression != kRle4) {
                fail("BMP compression of OS/2 kind " + std::to_string(d.compression) +
                     " is not supported");
            }
        }
    }
    if (planes != 1) {
        fail("BMP header has " + std::to_string(planes) + " planes");
    }
    if (raw_height < 0) {
        d.top_down = true;
        raw_height = -raw_height;  // from a 32-bit value, so no overflow in 64 bits
    }
    if (icon) {
        raw_height /= 2;
    }
    d.height = raw_height;
    if (d.width <= 0 || d.height <= 0) {
        fail("BMP picture has no pixels");
    }
    check_pixel_limit(d.width, d.height);

    switch (d.bpp) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            break;
        default:
            fail("BMP with " + std::to_string(d.bpp) + " bits per pixel is not supported");
    }
    const std::uint32_t c = d.compression;
    const bool valid = c == kRgb || (c == kRle8 && d.bpp == 8) || (c == kRle4 && d.bpp == 4) ||
                       ((c == kBitfields || c == kAlphaBitfields) && (d.bpp == 16 || d.bpp == 32));
    if (!valid) {
        fail("BMP compression " + std::to_string(c) + " with " + std::to_string(d.bpp) +
             " bits per pixel is not supported");
    }
    if ((c == kRle8 || c == kRle4) && d.top_down) {
        fail("BMP: a compressed picture is bottom-up");
    }
    if ((c == kRle8 || c == kRle4) && icon) {
        fail("ICO entry is compressed");
    }

    size_t at = header;
    if (c == kBitfields || c == kAlphaBitfields) {
        // The masks follow a 40-byte header; later headers hold them inside.
        const size_t masks = c == kAlphaBitfields ? 16 : 12;
        if (header == 40) {
            if (dib.size() < at + masks) {
                fail("BMP colour masks are truncated");
            }
            d.red = Channel(le32(dib, at));
            d.green = Channel(le32(dib, at + 4));
            d.blue = Channel(le32(dib, at + 8));
            if (masks == 16) {
                d.alpha = Channel(le32(dib, at + 12));
            }
            at += masks;
        } else {
            d.red = Channel(le32(dib, 40));
            d.green = Channel(le32(dib, 44));
            d.blue = Channel(le32(dib, 48));
            if (header >= 56) {
                d.alpha = Channel(le32(dib, 52));
            }
        }
    } else if (d.bpp == 16) {
        d.red = Channel(0x7C00);
        d.green = Channel(0x03E0);
        d.blue = Channel(0x001F);
    } else if (d.bpp == 32) {
        d.red = Channel(0x00FF0000);
        d.green = Channel(0x0000FF00);
        d.blue = Channel(0x000000FF);
        d.alpha = Channel(0xFF000000);
    }

    if (d.bpp <= 8) {
        const size_t most = size_t(1) << d.bpp;
        size_t count = colours_used == 0 ? most : std::min<size_t>(colours_used, most);
        const size_t entry = header == 12 ? 3 : 4;
        if (pixels_at == 0) {
            // In an icon the pixels follow the palette, so it must be there in full.
            if ((dib.size() - at) / entry < count) {
                fail("BMP palette is truncated");
            }
        } else {
            // Some writers claim more colours than they store before the pixels: keep those.
            const size_t end = std::min<size_t>(std::max(pixels_at, at), dib.size());
            count = std::min(count, (end - at) / entry);
        }
        if (count == 0) {
            fail("BMP palette is missing");
        }
        d.palette.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const size_t e = at + i * entry;
            d.palette[i] = {std::uint8_t(dib[e + 2]), std::uint8_t(dib[e + 1]),
                            std::uint8_t(dib[e]), 255};
        }
        at += count * entry;
    }
    // Pixels may not start inside the header or its colour masks.
    const size_t header_end = d.bpp <= 8 ? at - d.palette.size() * (header == 12 ? 3 : 4) : at;
    if (pixels_at && pixels_at < header_end) {
        fail("BMP pixel data offset lies inside the header");
    }
    d.pixels_at = pixels_at ? pixels_at : at;
    if (d.pixels_at > dib.size()) {
        fail("BMP pixel data lies beyond the end of the file");
    }
    return d;
}

size_t row_stride(std::int64_t width, int bpp) { return size_t((width * bpp + 31) / 32) * 4; }

// The first stored row of an uncompressed DIB, once its rows are known to be all there.
const std::uint8_t* stored_rows(Bytes dib, const Dib& d) {
    const size_t stride = row_stride(d.width, d.bpp);
    const size_t last_row = size_t((d.width * d.bpp + 7) / 8);
    // The final row's padding may be missing; its pixels may not.
    const size_t needed = stride * size_t(d.height - 1) + last_row;
    if (dib.size() - d.pixels_at < needed) {
        fail("BMP pixel data is truncated");
    }
    return reinterpret_cast<const std::uint8_t*>(dib.data()) + d.pixels_at;
}

// One stored row of an uncompressed DIB (any bit depth) as RGBA.
void stored_row(const std::uint8_t* src, const Dib& d, std::uint8_t* out) {
    const Rgba black{0, 0, 0, 255};
    for (std::int64_t x = 0; x < d.width; ++x, out += 4) {
        if (d.bpp <= 8) {
            const std::int64_t bit = x * d.bpp;
            const unsigned shift = unsigned(8 - d.bpp - bit % 8);
            const size_t index = (src[bit / 8] >> shift) & ((1u << d.bpp) - 1u);
            put(out, index < d.palette.size() ? d.palette[index] : black);
        } else if (d.bpp == 24) {
            put(out, {src[x * 3 + 2], src[x * 3 + 1], src[x * 3], 255});
        } else {
            const std::uint32_t p =
                d.bpp == 16 ? std::uint32_t(src[x * 2] | (src[x * 2 + 1] << 8))
                            : le32(Bytes(reinterpret_cast<const char*>(src + x * 4), 4), 0);
            put(out, {d.red.value(p), d.green.value(p), d.blue.value(p),
                      d.alpha.mask ? d.alpha.value(p) : std::uint8_t(255)});
        }
    }
}

// Uncompressed rows (all bit depths) into the canvas.
void read_rows(Bytes dib, const Dib& d, Canvas& canvas) {
    const std::uint8_t* base = stored_rows(dib, d);
    const size_t stride = row_stride(d.width, d.bpp);
    for (std::int64_t r = 0; r < d.height; ++r) {
        stored_row(base + size_t(r) * stride, d, canvas.row(d.top_down ? r : d.height - 1 - r));
    }
    if (d.alpha.mask) {
        canvas.make_opaque_if_all_clear();
    }
}

// Follows an RLE8 or RLE4 stream from `at` (an offset in the DIB) with the pen at (x, y), rows
// counted from the bottom: `plot(x, y, colour)` for every pixel it paints, `enter(y, at, x)` each
// time it reaches another row. With `one_row` it stops on leaving the row it began in.
template <class Enter, class Plot>
void walk_rle(Bytes dib, const Dib& d, size_t at, std::int64_t x, std::int64_t y, bool one_row,
              Enter enter, Plot plot) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(dib.data());
    const auto* p = base + at;
    const auto* end = base + dib.size();
    const bool four = d.compression == kRle4;
    const Rgba black{0, 0, 0, 255};
    const std::int64_t first_row = y;
    auto colour = [&](size_t index) { return index < d.palette.size() ? d.palette[index] : black; };
    while (y < d.height && (!one_row || y == first_row)) {
        if (end - p < 2) {
            fail("BMP compressed data is truncated");
        }
        const unsigned count = p[0], value = p[1];
        p += 2;
        if (count > 0) {
            for (unsigned i = 0; i < count && x < d.width; ++i, ++x) {
                plot(x, y, colour(four ? (i % 2 ? value & 0x0F : value >> 4) : value));
            }
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
            enter(y, size_t(p - base), x);
        } else if (value == 1) {  // end of picture
            break;
        } else if (value == 2) {  // move right and up
            if (end - p < 2) {
                fail("BMP compressed data is truncated");
            }
            x += p[0];
            const unsigned up = p[1];
            p += 2;
            if (up > 0) {
                y += up;
                enter(y, size_t(p - base), x);
            }
        } else {  // `value` pixels stored as they are, padded to a whole 16-bit word
            const size_t bytes = four ? (value + 1) / 2 : value;
            const size_t padded = (bytes + 1) & ~size_t(1);
            if (size_t(end - p) < padded) {
                fail("BMP compressed data is truncated");
            }
            for (unsigned i = 0; i < value && x < d.width; ++i, ++x) {
                plot(x, y, colour(four ? (i % 2 ? p[i / 2] & 0x0F : p[i / 2] >> 4) : p[i]));
            }
            p += padded;
        }
    }
}

// Where an RLE stream enters each row, found in one pass over it, and how many pixels it paints.
struct RleRows {
    struct Start {
        size_t at = 0;
        std::int64_t x = 0;
        bool entered = false;  // rows a move jumps over hold nothing
    };
    std::vector<Start> rows;  // counted from the bottom
    std::uint64_t painted = 0;
};

RleRows index_rle(Bytes dib, const Dib& d) {
    RleRows index;
    index.rows.resize(size_t(d.height));
    index.rows[0] = {d.pixels_at, 0, true};
    walk_rle(
        dib, d, d.pixels_at, 0, 0, false,
        [&](std::int64_t y, size_t at, std::int64_t x) {
            if (y < d.height) {
                index.rows[size_t(y)] = {at, x, true};
            }
        },
        [&](std::int64_t, std::int64_t, const Rgba&) { ++index.painted; });
    return index;
}

// A BMP file's picture, decoded a few rows at a time as libvips asks for them: nothing of the
// size of the picture is allocated, whatever the headers declare. Rows are independent, so
// libvips' threads may ask for several at once.
class BmpRows {
  public:
    BmpRows(Bytes dib, size_t pixels_at) : dib_(dib), d_(parse_dib(dib, pixels_at, false)) {
        if (d_.compression == kRle8 || d_.compression == kRle4) {
            rle_ = index_rle(dib_, d_);
            bands_ = rle_.painted == std::uint64_t(d_.width) * std::uint64_t(d_.height) ? 3 : 4;
            return;
        }
        stored_ = stored_rows(dib_, d_);
        if (!d_.alpha.mask) {
            return;
        }
        // Alpha that is zero everywhere was padding; anything else below opaque is transparency.
        bool any_set = false, all_opaque = true;
        std::vector<std::uint8_t> row(size_t(d_.width) * 4);
        for (std::int64_t r = 0; r < d_.height; ++r) {
            stored_row(stored_ + size_t(r) * stride(), d_, row.data());
            for (std::int64_t x = 0; x < d_.width; ++x) {
                const std::uint8_t a = row[size_t(x) * 4 + 3];
                any_set = any_set || a != 0;
                all_opaque = all_opaque && a == 255;
            }
        }
        alpha_is_padding_ = !any_set;
        bands_ = all_opaque || alpha_is_padding_ ? 3 : 4;
    }

    std::int64_t width() const { return d_.width; }
    std::int64_t height() const { return d_.height; }
    int bands() const { return bands_; }

    // Row `y` of the picture, top down, as RGBA.
    void rgba_row(std::int64_t y, std::uint8_t* out) const {
        if (stored_) {
            const std::int64_t r = d_.top_down ? y : d_.height - 1 - y;
            stored_row(stored_ + size_t(r) * stride(), d_, out);
            if (alpha_is_padding_) {
                for (std::int64_t x = 0; x < d_.width; ++x) {
                    out[size_t(x) * 4 + 3] = 255;
                }
            }
            return;
        }
        std::memset(out, 0, size_t(d_.width) * 4);  // pixels the stream skips stay transparent
        const std::int64_t from_bottom = d_.height - 1 - y;
        const RleRows::Start& start = rle_.rows[size_t(from_bottom)];
        if (!start.entered) {
            return;
        }
        walk_rle(
            dib_, d_, start.at, start.x, from_bottom, true,
            [](std::int64_t, size_t, std::int64_t) {},
            [&](std::int64_t x, std::int64_t, const Rgba& c) { put(out + size_t(x) * 4, c); });
    }

  private:
    size_t stride() const { return row_stride(d_.width, d_.bpp); }

    Bytes dib_;
    Dib d_;
    RleRows rle_;
    const std::uint8_t* stored_ = nullptr;  // uncompressed rows
    bool alpha_is_padding_ = false;
    int bands_ = 3;
};

void* start_rows(VipsImage*, void* rows, void*) { return rows; }
int stop_rows(void*, void*, void*) { return 0; }

int generate_rows(VipsRegion* region, void*, void* a, void*, gboolean*) {
    const auto& rows = *static_cast<const BmpRows*>(a);
    const VipsRect& r = region->valid;
    const int bands = rows.bands();
    try {
        std::vector<std::uint8_t> rgba(size_t(rows.width()) * 4);
        for (int y = r.top; y < VIPS_RECT_BOTTOM(&r); ++y) {
            rows.rgba_row(y, rgba.data());
            VipsPel* out = VIPS_REGION_ADDR(region, r.left, y);
            for (int x = r.left; x < VIPS_RECT_RIGHT(&r); ++x, out += bands) {
                std::memcpy(out, rgba.data() + size_t(x) * 4, size_t(bands));
            }
        }
    } catch (const std::exception& e) {
        vips_error("bmpload", "%s", e.what());
        return -1;
    }
    return 0;
}

// The picture of a BMP file's DIB, read from `dib` as it is asked for: the bytes must outlive the
// image and every image made from it.
vips::VImage lazy_bmp(Bytes dib, size_t pixels_at) {
    auto rows = std::make_unique<BmpRows>(dib, pixels_at);
    VipsImage* image = vips_image_new();
    vips_image_init_fields(image, int(rows->width()), int(rows->height()), rows->bands(),
                           VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    BmpRows* held = rows.release();
    g_object_set_data_full(G_OBJECT(image), "veltrano-bmp-rows", held,
                           [](gpointer p) { delete static_cast<BmpRows*>(p); });
    if (vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0 ||
        vips_image_generate(image, start_rows, generate_rows, stop_rows, held, nullptr) != 0) {
        g_object_unref(image);
        fail("BMP picture cannot be set up");
    }
    return vips::VImage(image);
}

// An icon's DIB: colour rows, then the transparency mask.
vips::VImage decode_icon_dib(Bytes dib) {
    const Dib d = parse_dib(dib, 0, true);
    Canvas canvas(d.width, d.height);
    read_rows(dib, d, canvas);
    // The transparency mask: one bit per pixel, rows as the colour rows, 1 = transparent.
    // A 32-bit entry with real alpha has no use for it; a missing mask leaves all opaque.
    const size_t stride = row_stride(d.width, 1);
    const size_t at = d.pixels_at + row_stride(d.width, d.bpp) * size_t(d.height);
    bool has_alpha = false;
    if (d.bpp == 32) {
        for (std::int64_t y = 0; y < d.height && !has_alpha; ++y) {
            for (std::int64_t x = 0; x < d.width && !has_alpha; ++x) {
                has_alpha = canvas.row(y)[x * 4 + 3] != 255;
            }
        }
    }
    if (!has_alpha && at <= dib.size() && dib.size() - at >= stride * size_t(d.height)) {
        const auto* mask = reinterpret_cast<const std::uint8_t*>(dib.data()) + at;
        for (std::int64_t r = 0; r < d.height; ++r) {
            std::uint8_t* out = canvas.row(d.top_down ? r : d.height - 1 - r);
            for (std::int64_t x = 0; x < d.width; ++x) {
                if ((mask[size_t(r) * stride + size_t(x / 8)] >> (7 - x % 8)) & 1) {
                    out[x * 4 + 3] = 0;
                }
            }
        }
    }
    return canvas.finish();
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1A\n", 8};

// A PNG held in an icon, decoded by libvips' PNG loader into pixels of its own.
vips::VImage decode_png_entry(Bytes png) {
    VipsBlob* blob = vips_blob_new(nullptr, png.data(), png.size());
    vips::VImage image;
    try {
        vips::VImage::call("pngload_buffer",
                           vips::VImage::option()->set("buffer", blob)->set("out", &image));
    } catch (...) {
        vips_area_unref(VIPS_AREA(blob));
        throw;
    }
    vips_area_unref(VIPS_AREA(blob));
    check_pixel_limit(image.width(), image.height());
    // The entry's bytes belong to the caller: the pixels are copied out before returning.
    return image.copy_memory();
}

struct Entry {
    Bytes bytes;
    std::int64_t width = 0, height = 0;
    int depth = 0;
    bool png = false;
};

std::uint32_t be32(Bytes b, size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// The size an entry really holds (its payload's header, not the directory's byte-sized claim).
bool measure(Entry& e) {
    if (e.bytes.substr(0, 8) == kPngSignature) {
        if (e.bytes.size() < 26) {
            return false;
        }
        e.png = true;
        e.width = be32(e.bytes, 16);
        e.height = be32(e.bytes, 20);
        e.depth = std::uint8_t(e.bytes[24]);
        return true;
    }
    if (e.bytes.size() < 16) {
        return false;
    }
    const std::uint32_t header = le32(e.bytes, 0);
    if (header == 12) {
        e.width = le16(e.bytes, 4);
        e.height = le16(e.bytes, 6) / 2;
        e.depth = le16(e.bytes, 10);
    } else if (header >= 16) {
        e.width = std::int32_t(le32(e.bytes, 4));
        e.height = std::abs(std::int64_t(std::int32_t(le32(e.bytes, 8)))) / 2;
        e.depth = le16(e.bytes, 14);
    } else {
        return false;
    }
    return true;
}

// The DIB of a BMP file and where its pixels start within it.
std::pair<Bytes, size_t> bmp_dib(Bytes bytes) {
    if (bytes.size() < 14 + 4 || bytes.substr(0, 2) != "BM") {
        fail("not a BMP file");
    }
    const std::uint32_t offset = le32(bytes, 10);
    if (offset < 14 + 12) {
        fail("BMP pixel data offset " + std::to_string(offset) + " is out of range");
    }
    return {bytes.substr(14), offset - 14};
}

}  // namespace

PixelSize bmp_size(std::string_view bytes) {
    const auto [dib, pixels_at] = bmp_dib(bytes);
    const Dib d = parse_dib(dib, pixels_at, false);
    return {d.width, d.height};
}

vips::VImage bmp_image(std::string_view bytes) {
    init();
    const auto [dib, pixels_at] = bmp_dib(bytes);
    return lazy_bmp(dib, pixels_at);
}

vips::VImage decode_bmp(std::string_view bytes) { return bmp_image(bytes).copy_memory(); }

IcoEntry ico_entry(std::string_view bytes) {
    if (bytes.size() < 6 || le16(bytes, 0) != 0 || (le16(bytes, 2) != 1 && le16(bytes, 2) != 2)) {
        fail("not an ICO file");
    }
    const bool cursor = le16(bytes, 2) == 2;
    const size_t count = le16(bytes, 4);
    if (count == 0) {
        fail("ICO file holds no picture");
    }
    if (bytes.size() < 6 + count * 16) {
        fail("ICO directory is truncated");
    }

    std::vector<Entry> entries;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = 6 + i * 16;
        const std::uint32_t size = le32(bytes, at + 8), offset = le32(bytes, at + 12);
        if (size == 0 || offset > bytes.size() || size > bytes.size() - offset) {
            continue;
        }
        Entry e;
        e.bytes = bytes.substr(offset, size);
        if (!measure(e) || e.width > INT32_MAX || e.height > INT32_MAX) {
            continue;
        }
        // A cursor's directory holds its hot spot where an icon's holds the bit depth.
        if (cursor && !e.png) {
            e.depth = 0;
        }
        if (e.width > 0 && e.height > 0) {
            entries.push_back(e);
        }
    }
    if (entries.empty()) {
        fail("ICO file holds no readable picture");
    }
    // The largest picture, the deepest of equal ones, the first of equal depth.
    const Entry& best = *std::max_element(entries.begin(), entries.end(), [](auto& a, auto& b) {
        const std::int64_t area_a = a.width * a.height, area_b = b.width * b.height;
        return area_a != area_b ? area_a < area_b : a.depth < b.depth;
    });
    check_pixel_limit(best.width, best.height);
    return {best.bytes, {best.width, best.height}, best.png};
}

vips::VImage decode_ico(std::string_view bytes) {
    init();
    const IcoEntry entry = ico_entry(bytes);
    return entry.png ? decode_png_entry(entry.bytes) : decode_icon_dib(entry.bytes);
}

}  // namespace imaging::detail
