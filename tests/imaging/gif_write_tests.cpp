// The GIF writer, read back by libvips' own GIF decoder (not ours): exact colours while there
// are at most 256 of them, transparency, and a large, busy picture whose codes fill the LZW
// table many times over.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace {

using namespace imaging_test;
using vips::VImage;

VImage gif_decoded(const VImage& image) {
    const std::string bytes = imaging::detail::gif_bytes(image);
    EXPECT_TRUE(bytes.starts_with("GIF89a"));
    return VImage::new_from_buffer(bytes, "").copy_memory();
}

TEST(ImagingGifWrite, KeepsFewColoursExactlyAndTransparency) {
    const VImage source = solid(40, 20, {0, 0, 0, 0})
                              .insert(solid(10, 20, {255, 0, 0, 255}), 0, 0)
                              .insert(solid(10, 20, {0, 128, 255, 255}), 10, 0)
                              .insert(solid(1, 1, {7, 7, 7, 255}), 39, 19);
    const VImage back = gif_decoded(source);
    ASSERT_EQ(back.width(), 40);
    ASSERT_EQ(back.height(), 20);
    EXPECT_EQ(pixel(back, 5, 10), (std::vector<double>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(back, 15, 3), (std::vector<double>{0, 128, 255, 255}));
    EXPECT_EQ(pixel(back, 39, 19), (std::vector<double>{7, 7, 7, 255}));
    EXPECT_EQ(pixel(back, 30, 10)[3], 0);
}

TEST(ImagingGifWrite, BusyPictureSurvivesTableResets) {
    const VImage source = textured(600, 400);
    const VImage back = gif_decoded(source);
    ASSERT_EQ(back.width(), 600);
    ASSERT_EQ(back.height(), 400);
    // 256 dithered colours for many thousands: close on average, never a garbled stream.
    const VImage rgb = back.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_INT);
    EXPECT_LT((rgb - source.cast(VIPS_FORMAT_INT)).abs().avg(), 12.0);
}

TEST(ImagingGifWrite, OneColourAndOnePixel) {
    for (const VImage& image : {solid(1, 1, {9, 8, 7}), solid(300, 2, {0})}) {
        const VImage back = gif_decoded(image);
        EXPECT_EQ(back.width(), image.width());
        EXPECT_EQ(pixel(back, 0, 0)[0], image.bands() == 1 ? 0 : 9);
    }
}

// A picture of exactly `colours` well-apart colours (the last one transparent when
// `transparent`), laid out in runs of changing length so that the coder's table fills and starts
// again many times.
VImage of_colours(int colours, bool transparent) {
    imaging::init();
    const int width = 320, height = 160;
    const std::size_t size = std::size_t(width) * height * 4;
    // Owned by the picture from the start: libvips frees it with g_free.
    auto* pixels = static_cast<std::uint8_t*>(g_malloc(size));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int i = ((x / (1 + y % 5)) * 31 + y * 17 + (x * y) % 7) % colours;
            std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
            const bool clear = transparent && i == colours - 1;
            p[0] = clear ? 0 : std::uint8_t(i * 37);
            p[1] = clear ? 0 : std::uint8_t(i * 101 + 50);
            p[2] = clear ? 0 : std::uint8_t(i * 173 + 100);
            p[3] = clear ? 0 : 255;
        }
    }
    return VImage::new_from_memory_steal(pixels, size, width, height, 4, VIPS_FORMAT_UCHAR);
}

// Palettes of 2 to 256 entries (the colours, and the transparent index the writer always
// declares), around each power of two where the first code size changes: the picture comes back
// pixel for pixel. 255 colours are the most the writer keeps exactly, 254 beside transparency.
TEST(ImagingGifWrite, EveryPaletteSizeComesBackExactly) {
    const struct {
        int colours;
        bool transparent;
    } cases[] = {{1, false},   {2, false},  {3, false},   {4, false},   {5, false},   {8, false},
                 {9, false},   {16, false}, {17, false},  {31, false},  {32, false},  {33, false},
                 {64, false},  {65, false}, {127, false}, {128, false}, {129, false}, {200, false},
                 {255, false}, {2, true},   {254, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.colours) + (c.transparent ? " with transparency" : ""));
        const VImage source = of_colours(c.colours, c.transparent);
        const VImage back = gif_decoded(source);
        ASSERT_EQ(back.width(), source.width());
        ASSERT_EQ(back.height(), source.height());
        ASSERT_EQ(back.bands(), 4);
        EXPECT_EQ((back.cast(VIPS_FORMAT_INT) - source.cast(VIPS_FORMAT_INT)).abs().max(), 0.0);
    }
}

}  // namespace
