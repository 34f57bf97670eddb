// The BMP and ICO decoders on files built byte by byte here: each bit depth and layout they
// accept, and damaged or hostile headers, which must fail with a message and never read or
// allocate beyond what the file holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace {

using namespace imaging_test;
using imaging::detail::decode_bmp;
using imaging::detail::decode_ico;
using Pixel = std::vector<double>;

void put(std::string& out, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// A DIB header of `header` bytes (12 for the OS/2 core header), followed by `extra` (colour
// masks, palette).
std::string dib_header(std::uint32_t header, std::int32_t width, std::int32_t height, int bpp,
                       std::uint32_t compression, const std::string& extra = {}, int planes = 1) {
    std::string h;
    put(h, header, 4);
    if (header == 12) {
        put(h, std::uint32_t(width), 2);
        put(h, std::uint32_t(height), 2);
        put(h, planes, 2);
        put(h, bpp, 2);
    } else {
        put(h, std::uint32_t(width), 4);
        put(h, std::uint32_t(height), 4);
        put(h, planes, 2);
        put(h, bpp, 2);
        put(h, compression, 4);
        h.append(header - 20, '\0');
    }
    return h + extra;
}

// A BMP file: file header, DIB header (with masks and palette) and the pixel bytes.
std::string bmp_file(const std::string& dib, const std::string& pixels) {
    std::string out = "BM";
    put(out, std::uint32_t(14 + dib.size() + pixels.size()), 4);
    put(out, 0, 4);
    put(out, std::uint32_t(14 + dib.size()), 4);
    return out + dib + pixels;
}

std::string palette(const std::vector<std::vector<int>>& rgb, int entry = 4) {
    std::string p;
    for (const auto& c : rgb) {
        p += {char(c[2]), char(c[1]), char(c[0])};
        if (entry == 4) {
            p += '\0';
        }
    }
    return p;
}

std::string bytes(const std::vector<int>& values) {
    return std::string(values.begin(), values.end());
}

std::string masks(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    std::string m;
    put(m, r, 4);
    put(m, g, 4);
    put(m, b, 4);
    return m;
}

// A V4 header (108 bytes) with bit fields, alpha included.
std::string v4_header(std::int32_t width, std::int32_t height, int bpp, std::uint32_t r,
                      std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    std::string h = dib_header(108, width, height, bpp, 3);
    std::string m = masks(r, g, b);
    put(m, a, 4);
    h.replace(40, 16, m);
    return h;
}

// A V2 (52 bytes: colour masks) or V3 (56 bytes: alpha mask too) header with bit fields, the
// masks inside the header.
std::string masks_in_header(std::uint32_t header, std::int32_t width, std::int32_t height, int bpp,
                            std::uint32_t r, std::uint32_t g, std::uint32_t b,
                            std::uint32_t a = 0) {
    std::string h = dib_header(header, width, height, bpp, 3);
    std::string m = masks(r, g, b);
    if (header >= 56) {
        put(m, a, 4);
    }
    h.replace(40, m.size(), m);
    return h;
}

vips::VImage decode_bytes(const std::string& file) {
    return file.starts_with("BM") ? decode_bmp(file) : decode_ico(file);
}

// The header's count of palette colours (0: as many as the depth allows).
std::string with_colours(std::string dib, std::uint32_t colours) {
    std::string c;
    put(c, colours, 4);
    return dib.replace(32, 4, c);
}

const std::string kRedGreenBlue = palette({{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}});

struct Valid {
    const char* name;
    std::string file;
    int width, height, bands;
    // (x, y, expected value) with y counted from the top.
    std::vector<std::tuple<int, int, Pixel>> pixels;
};
void PrintTo(const Valid& c, std::ostream* os) { *os << c.name; }

class ImagingBmpDecode : public testing::TestWithParam<Valid> {};

TEST_P(ImagingBmpDecode, DecodesEveryLayout) {
    const Valid& c = GetParam();
    const vips::VImage image = decode_bytes(c.file);
    ASSERT_EQ(image.width(), c.width);
    ASSERT_EQ(image.height(), c.height);
    ASSERT_EQ(image.bands(), c.bands);
    for (const auto& [x, y, value] : c.pixels) {
        EXPECT_EQ(pixel(image, x, y), value) << "at " << x << "," << y;
    }
}

// An ICO (type 1) or CUR (type 2) file holding `payloads`.
std::string ico_file(int type, const std::vector<std::string>& payloads) {
    std::string out;
    put(out, 0, 2);
    put(out, type, 2);
    put(out, payloads.size(), 2);
    std::uint32_t offset = 6 + 16 * payloads.size();
    for (const auto& p : payloads) {
        out += std::string(8, '\0');  // the sizes here are only claims; the payload decides
        put(out, p.size(), 4);
        put(out, offset, 4);
        offset += p.size();
    }
    for (const auto& p : payloads) {
        out += p;
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ImagingBmpDecode,
    testing::Values(
        // 3x2, bottom-up: the first stored row is the bottom one. 1 bit: rows padded to 4 bytes.
        Valid{"bpp1",
              bmp_file(dib_header(40, 3, 2, 1, 0, palette({{0, 0, 0}, {255, 255, 255}})),
                       bytes({0b10100000, 0, 0, 0, 0b01000000, 0, 0, 0})),
              3,
              2,
              3,
              {{0, 1, {255, 255, 255}}, {1, 1, {0, 0, 0}}, {1, 0, {255, 255, 255}}}},
        Valid{"bpp4_palette_index_beyond_colours_is_black",
              bmp_file(dib_header(40, 3, 1, 4, 0, kRedGreenBlue), bytes({0x12, 0x90, 0, 0})),
              3,
              1,
              3,
              {{0, 0, {255, 0, 0}}, {1, 0, {0, 255, 0}}, {2, 0, {0, 0, 0}}}},
        Valid{"bpp8_top_down",
              bmp_file(dib_header(40, 2, -2, 8, 0, kRedGreenBlue), bytes({1, 2, 0, 0, 3, 0, 0, 0})),
              2,
              2,
              3,
              {{0, 0, {255, 0, 0}}, {1, 0, {0, 255, 0}}, {0, 1, {0, 0, 255}}}},
        Valid{"os2_core_header_palette_of_three_byte_entries",
              bmp_file(dib_header(12, 2, 1, 8, 0, palette({{0, 0, 0}, {10, 20, 30}}, 3)),
                       bytes({1, 0, 0, 0})),
              2,
              1,
              3,
              {{0, 0, {10, 20, 30}}, {1, 0, {0, 0, 0}}}},
        Valid{"bpp16_555",
              bmp_file(dib_header(40, 2, 1, 16, 0), bytes({0x00, 0x7C, 0x1F, 0x00})),
              2,
              1,
              3,
              {{0, 0, {255, 0, 0}}, {1, 0, {0, 0, 255}}}},
        Valid{"bpp16_565_bit_fields",
              bmp_file(dib_header(40, 2, 1, 16, 3, masks(0xF800, 0x07E0, 0x001F)),
                       bytes({0xE0, 0x07, 0x00, 0xF8})),
              2,
              1,
              3,
              {{0, 0, {0, 255, 0}}, {1, 0, {255, 0, 0}}}},
        Valid{"bit_fields_with_an_empty_mask",
              bmp_file(dib_header(40, 1, 1, 16, 3, masks(0xF800, 0, 0x001F)), bytes({0xFF, 0xFF})),
              1,
              1,
              3,
              {{0, 0, {255, 0, 255}}}},
        Valid{"bpp24",
              bmp_file(dib_header(40, 1, 2, 24, 0), bytes({30, 20, 10, 0, 3, 2, 1, 0})),
              1,
              2,
              3,
              {{0, 1, {10, 20, 30}}, {0, 0, {1, 2, 3}}}},
        Valid{"bpp32_unused_fourth_byte_is_opaque",
              bmp_file(dib_header(40, 1, 1, 32, 0), bytes({3, 2, 1, 0})),
              1,
              1,
              3,
              {{0, 0, {1, 2, 3}}}},
        Valid{"bpp32_v4_alpha",
              bmp_file(v4_header(2, 1, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                       bytes({0, 0, 255, 255, 255, 0, 0, 128})),
              2,
              1,
              4,
              {{0, 0, {255, 0, 0, 255}}, {1, 0, {0, 0, 255, 128}}}},
        Valid{"v2_header_52_bytes_bit_fields_inside",
              bmp_file(masks_in_header(52, 2, 1, 16, 0xF800, 0x07E0, 0x001F),
                       bytes({0xE0, 0x07, 0x00, 0xF8})),
              2,
              1,
              3,
              {{0, 0, {0, 255, 0}}, {1, 0, {255, 0, 0}}}},
        Valid{"v3_header_56_bytes_alpha_mask_inside",
              bmp_file(masks_in_header(56, 2, 1, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                       bytes({0, 0, 255, 255, 255, 0, 0, 128})),
              2,
              1,
              4,
              {{0, 0, {255, 0, 0, 255}}, {1, 0, {0, 0, 255, 128}}}},
        // RLE8: two red, end of line; delta (+1, +0); one green, end of picture. The skipped
        // pixel stays transparent.
        Valid{"rle8_with_delta",
              bmp_file(dib_header(40, 2, 2, 8, 1, kRedGreenBlue),
                       bytes({2, 1, 0, 0, 0, 2, 1, 0, 1, 2, 0, 1})),
              2,
              2,
              4,
              {{0, 1, {255, 0, 0, 255}},
               {1, 1, {255, 0, 0, 255}},
               {0, 0, {0, 0, 0, 0}},
               {1, 0, {0, 255, 0, 255}}}},
        // Moves and runs that reach past the picture draw nothing there. Bottom row: a move
        // past the right edge, a run of red there, end of line; top row: one green, then a move
        // past the top, which ends the picture without its end marker.
        Valid{"rle8_skips_past_the_picture",
              bmp_file(dib_header(40, 2, 2, 8, 1, kRedGreenBlue),
                       bytes({0, 2, 3, 0, 2, 1, 0, 0, 1, 2, 0, 2, 0, 9})),
              2,
              2,
              4,
              {{0, 1, {0, 0, 0, 0}},
               {1, 1, {0, 0, 0, 0}},
               {0, 0, {0, 255, 0, 255}},
               {1, 0, {0, 0, 0, 0}}}},
        // A run and a stored stretch longer than the row keep to the row.
        Valid{"rle4_runs_longer_than_the_row",
              bmp_file(dib_header(40, 3, 2, 4, 2, kRedGreenBlue),
                       bytes({9, 0x12, 0, 0, 0, 6, 0x33, 0x32, 0x11, 0, 0, 1})),
              3,
              2,
              3,
              {{0, 1, {255, 0, 0}},
               {1, 1, {0, 255, 0}},
               {2, 1, {255, 0, 0}},
               {0, 0, {0, 0, 255}},
               {2, 0, {0, 0, 255}}}},
        // RLE4: a run of alternating 1 and 2, then three stored as they are (padded).
        Valid{"rle4_run_and_absolute",
              bmp_file(dib_header(40, 6, 1, 4, 2, kRedGreenBlue),
                       bytes({3, 0x12, 0, 3, 0x33, 0x30, 0, 1})),
              6,
              1,
              3,
              {{0, 0, {255, 0, 0}}, {1, 0, {0, 255, 0}}, {2, 0, {255, 0, 0}}, {5, 0, {0, 0, 255}}}},
        // Icons: the largest entry wins, whatever the directory claims; a PNG entry goes
        // through the PNG loader.
        Valid{"ico_largest_entry_png",
              ico_file(1, {dib_header(40, 1, 2, 24, 0) + bytes({0, 0, 255, 0, 0, 0, 0, 0}),
                           png_bytes(solid(3, 2, {0, 255, 0}))}),
              3,
              2,
              3,
              {{2, 1, {0, 255, 0}}}},
        // A 2x1 palette entry whose transparency mask (after the colour rows) clears the
        // second pixel.
        Valid{"ico_dib_with_transparency_mask",
              ico_file(1, {with_colours(dib_header(40, 2, 2, 8, 0, kRedGreenBlue), 4) +
                           bytes({1, 3, 0, 0, 0b01000000, 0, 0, 0})}),
              2,
              1,
              4,
              {{0, 0, {255, 0, 0, 255}}, {1, 0, {0, 0, 255, 0}}}},
        Valid{"ico_cursor_dib_32bit_alpha_wins_over_mask",
              ico_file(2, {dib_header(40, 1, 2, 32, 0) + bytes({0, 255, 0, 64, 0, 0, 0, 0})}),
              1,
              1,
              4,
              {{0, 0, {0, 255, 0, 64}}}}),
    [](const testing::TestParamInfo<Valid>& info) { return std::string(info.param.name); });

struct Hostile {
    const char* name;
    std::string file;
    const char* message;  // part of the error's text
};
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

class ImagingBmpHostile : public testing::TestWithParam<Hostile> {};

TEST_P(ImagingBmpHostile, FailsWithAMessage) {
    const Hostile& c = GetParam();
    try {
        decode_bytes(c.file);
        FAIL() << "decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Placement stores a BMP as it is, after reading its size: a file cut short is refused there
    // too, or it would be placed undecodable.
    if (c.file.starts_with("BM")) {
        TempFolder folder;
        const std::string path = folder.path("p.bmp");
        write_bytes(path, c.file);
        EXPECT_THROW(imaging::read_picture_info(path), std::runtime_error);
    }
}

std::string with_offset(std::string file, std::uint32_t offset) {
    std::string o;
    put(o, offset, 4);
    return file.replace(10, 4, o);
}

const std::string kGood24 = bmp_file(dib_header(40, 1, 2, 24, 0), bytes({1, 2, 3, 0, 4, 5, 6, 0}));

INSTANTIATE_TEST_SUITE_P(
    Headers, ImagingBmpHostile,
    testing::Values(
        Hostile{"truncated_header", kGood24.substr(0, 30), "truncated"},
        Hostile{"unknown_header_size", bmp_file(dib_header(40, 1, 1, 24, 0), "").replace(14, 1, "\x29"),
                "unknown size"},
        Hostile{"pixels_truncated", kGood24.substr(0, kGood24.size() - 4), "truncated"},
        // A size claimed, the header (and palette) complete, and not one pixel stored.
        Hostile{"size_claimed_no_pixels", bmp_file(dib_header(40, 4, 4, 24, 0), ""), "truncated"},
        Hostile{"palette_but_no_pixels", bmp_file(dib_header(40, 4, 4, 8, 0, kRedGreenBlue), ""),
                "truncated"},
        Hostile{"rle_size_claimed_no_pixels",
                bmp_file(dib_header(40, 4, 4, 8, 1, kRedGreenBlue), ""), "truncated"},
        Hostile{"bit_fields_header_no_pixels",
                bmp_file(masks_in_header(56, 3, 3, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), ""),
                "truncated"},
        Hostile{"ico_entry_no_pixels", ico_file(1, {dib_header(40, 2, 4, 24, 0)}), "truncated"},
        Hostile{"last_row_short_of_its_pixels", kGood24.substr(0, kGood24.size() - 2),
                "truncated"},
        Hostile{"bomb_claimed_in_a_tiny_file", bmp_file(dib_header(40, 100000, 100000, 24, 0), ""),
                "decompression bomb"},
        Hostile{"most_negative_height", bmp_file(dib_header(40, 2, INT32_MIN, 24, 0), ""),
                "decompression bomb"},
        Hostile{"rle_bomb", bmp_file(dib_header(40, 50000, 50000, 8, 1, kRedGreenBlue), bytes({0, 1})),
                "decompression bomb"},
        Hostile{"zero_width", bmp_file(dib_header(40, 0, 5, 24, 0), ""), "no pixels"},
        Hostile{"negative_width", bmp_file(dib_header(40, -3, 5, 24, 0), ""), "no pixels"},
        Hostile{"offset_beyond_the_file", with_offset(kGood24, 0x7FFFFFF0), "beyond the end"},
        Hostile{"offset_inside_the_header", with_offset(kGood24, 40), "inside the header"},
        Hostile{"odd_bit_depth", bmp_file(dib_header(40, 1, 1, 7, 0), bytes({0, 0, 0, 0})),
                "bits per pixel"},
        Hostile{"rle_with_wrong_depth", bmp_file(dib_header(40, 1, 1, 24, 1), bytes({0, 1})),
                "compression"},
        Hostile{"jpeg_inside", bmp_file(dib_header(40, 1, 1, 24, 4), bytes({0, 1})), "compression"},
        Hostile{"rle_stream_cut", bmp_file(dib_header(40, 4, 2, 8, 1, kRedGreenBlue), bytes({2, 1, 0})),
                "truncated"},
        Hostile{"rle_absolute_run_cut",
                bmp_file(dib_header(40, 8, 1, 8, 1, kRedGreenBlue), bytes({0, 8, 1, 1})), "truncated"},
        Hostile{"ico_palette_cut",
                ico_file(1, {dib_header(40, 2, 2, 8, 0, kRedGreenBlue) + bytes({1, 3})}),
                "palette is truncated"},
        Hostile{"bit_fields_masks_cut", bmp_file(dib_header(40, 1, 1, 16, 3, "\xFF"), ""),
                "masks are truncated"},
        Hostile{"two_planes", bmp_file(dib_header(40, 1, 1, 24, 0, "", 2), bytes({0, 0, 0, 0})),
                "planes"},
        Hostile{"ico_without_entries", ico_file(1, {}), "no picture"},
        Hostile{"ico_directory_cut", ico_file(1, {kGood24}).substr(0, 12), "directory is truncated"},
        Hostile{"ico_entry_beyond_the_file",
                ico_file(1, {dib_header(40, 1, 2, 24, 0)}).substr(0, 22 + 20), "no readable picture"},
        // Offset plus size wraps past 2^32: never a reason to read anywhere.
        Hostile{"ico_entry_size_wraps", [] {
                    std::string f = ico_file(1, {dib_header(40, 1, 2, 24, 0)});
                    std::string wrap;
                    put(wrap, 0xFFFFFFF0, 4);
                    return f.replace(14, 4, wrap);
                }(),
                "no readable picture"},
        Hostile{"ico_png_entry_bomb", ico_file(1, {png_claiming(60000, 60000)}),
                "decompression bomb"}),
    [](const testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// What the BMP writer makes, read back: colour as 24-bit, alpha kept as 32-bit.
TEST(ImagingBmpWrite, RoundTripsColourAndAlpha) {
    const vips::VImage colour = solid(5, 3, {10, 20, 30}).insert(solid(2, 1, {200, 100, 0}), 3, 2);
    const vips::VImage clear =
        solid(4, 2, {0, 0, 255, 255}).insert(solid(1, 1, {9, 9, 9, 0}), 0, 0);
    for (const vips::VImage& image : {colour, clear}) {
        const vips::VImage back = decode_bmp(imaging::detail::bmp_bytes(image));
        ASSERT_EQ(back.bands(), image.bands());
        EXPECT_EQ(back.width(), image.width());
        EXPECT_EQ(back.height(), image.height());
        EXPECT_EQ((back - image).abs().max(), 0.0);
    }
}

}  // namespace
