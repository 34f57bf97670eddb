// The GIF writer, read back by libvips' own GIF decoder (not ours): exact colours while there
// are at most 256 of them, transparency, and a large, busy picture whose codes fill the LZW
// table many times over.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "imaging/detail.h"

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

}  // namespace
