// Pictures stored for the size the sheet shows them at: the size rule by resolution, and the
// compressor's road with a resolution (log line, shrink-on-load, the size the sheet keeps).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "fixtures.h"
#include "imaging/imaging.h"

namespace {

using namespace imaging_test;
using imaging::Resolution;
using imaging::Size;
using imaging::SizeTarget;
using imaging::stored_size;

TEST(ImagingStoredSize, HeightByResolutionWidthInProportionWithinTheLimits) {
    struct Case {
        Size picture;
        SizeTarget target;
        Size expected;
    };
    const Case cases[] = {
        // The default is the size limit alone, truncated as before.
        {{800, 800}, {Resolution::Original, 100}, {800, 800}},
        {{2148, 1000}, {Resolution::Original, 100}, {1919, 893}},
        {{1920, 2601}, {}, {1919, 2600}},
        {{10000, 1}, {}, {1920, 0}},
        // round(100 x 150 / 96) = round(156.25); round(20 x 220 / 96) = round(45.83).
        {{800, 800}, {Resolution::Screen, 100}, {156, 156}},
        {{800, 800}, {Resolution::Print, 100}, {229, 229}},
        {{800, 800}, {Resolution::Email, 100}, {100, 100}},
        {{640, 480}, {Resolution::Screen, 100}, {208, 156}},
        {{117, 39}, {Resolution::Print, 20}, {117, 39}},
        {{1000, 500}, {Resolution::Print, 20}, {92, 46}},
        // 300 x 220 / 96 = 687.5 rounds up.
        {{4000, 3000}, {Resolution::Print, 300}, {917, 688}},
        // Never enlarged: already smaller than the target.
        {{120, 80}, {Resolution::Email, 100}, {120, 80}},
        // The size limit still holds where it is tighter than the resolution.
        {{20000, 1000}, {Resolution::Print, 500}, {1920, 96}},
        // At least one pixel on each side.
        {{10000, 1}, {Resolution::Email, 100}, {1920, 1}},
        {{1, 5000}, {Resolution::Email, 20}, {1, 20}},
        {{3000, 1}, {Resolution::Email, 20}, {1920, 1}},
    };
    for (const Case& c : cases) {
        const Size got = stored_size(c.picture, c.target);
        EXPECT_EQ(got.width, c.expected.width)
            << c.picture.width << "x" << c.picture.height << " at " << ppi(c.target.resolution);
        EXPECT_EQ(got.height, c.expected.height)
            << c.picture.width << "x" << c.picture.height << " at " << ppi(c.target.resolution);
    }
}

TEST(ImagingStoredSize, NamesAndLabels) {
    std::vector<std::string> names, labels;
    for (const Resolution resolution : imaging::RESOLUTIONS) {
        names.emplace_back(imaging::resolution_name(resolution));
        labels.emplace_back(imaging::resolution_label(resolution));
        EXPECT_EQ(imaging::resolution_by_name(names.back()), resolution);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"original", "220", "150", "96"}));
    EXPECT_EQ(labels,
              (std::vector<std::string>{"原始尺寸（最大 1920×2600，默认）", "高清（220 ppi）",
                                        "网页（150 ppi）", "电子邮件（96 ppi）"}));
    for (const char* wrong : {"", "Original", "100", "150ppi", " 96"}) {
        EXPECT_FALSE(imaging::resolution_by_name(wrong)) << wrong;
    }
}

TEST(ImagingCompressResolution, StoresTheShownPixelsAndKeepsTheDefaultSize) {
    TempFolder folder;
    struct Case {
        const char* file;
        std::string bytes;
        SizeTarget target;
        std::vector<std::string> lines;  // expected among the log lines
        Size stored;
        std::optional<Size> shown;
    };
    const Case cases[] = {
        {"a.jpg",
         jpeg_bytes(textured(800, 800)),
         {Resolution::Screen, 100},
         {"按 150 ppi 调整图片尺寸为: 156x156", "img.resize结束", "格式1为-->JPG"},
         {156, 156},
         Size{800, 800}},
        // Sideways: measured upright, the shown size upright too.
        {"b.jpg",
         jpeg_bytes(textured(300, 200), 90, 6),
         {Resolution::Email, 50},
         {"原始图片尺寸: 200x300", "按 96 ppi 调整图片尺寸为: 33x50"},
         {33, 50},
         Size{200, 300}},
        // Beyond the size limit and the target both: shown as the default stores it.
        {"c.png",
         png_bytes(textured(4000, 1000)),
         {Resolution::Print, 100},
         {"按 220 ppi 调整图片尺寸为: 916x229", "格式1为-->PNG"},
         {916, 229},
         Size{1920, 480}},
        // Small enough already: no resize and nothing to keep.
        {"d.png",
         png_bytes(textured(60, 40)),
         {Resolution::Email, 100},
         {"格式1为-->PNG"},
         {60, 40},
         std::nullopt},
        // The default writes today's line and has no shown size.
        {"e.jpg",
         jpeg_bytes(textured(2148, 1000)),
         {Resolution::Original, 100},
         {"调整图片尺寸为: 1919x893"},
         {1919, 893},
         std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string input = folder.path(c.file);
        const std::string output = folder.path(std::string("压缩后图片/") + c.file);
        write_bytes(input, c.bytes);
        core::LogCapture log;
        const auto result = imaging::compress_image(input, output, c.target);
        ASSERT_TRUE(result.success) << c.file;
        const auto lines = log.messages();
        for (const std::string& line : c.lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
                << c.file << ": " << line << " not in " << testing::PrintToString(lines);
        }
        const Decoded written = decode(output);
        EXPECT_EQ(written.image.width(), c.stored.width) << c.file;
        EXPECT_EQ(written.image.height(), c.stored.height) << c.file;
        EXPECT_EQ(result.shown_size, c.shown) << c.file;
    }
}

TEST(ImagingCompressResolution, AvifIsStoredAtTheTargetToo) {
    TempFolder folder;
    const std::string input = folder.path("a.avif");
    write_bytes(input, avif_bytes(textured(400, 200)));
    const auto result =
        imaging::compress_image(input, folder.path("b.avif"), {Resolution::Email, 30});
    ASSERT_TRUE(result.success);
    const Decoded written = decode(result.written_path);
    EXPECT_EQ(written.loader, "jpegload_buffer");
    EXPECT_EQ(written.image.width(), 60);
    EXPECT_EQ(written.image.height(), 30);
    EXPECT_EQ(result.shown_size, (Size{400, 200}));
}

}  // namespace
