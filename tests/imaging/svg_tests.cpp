// SVG pictures as placement and compression meet them: their size as the picture declares it,
// the pixel limit before anything is drawn, and nothing outside the file ever read or expanded.
// The same table holds on every platform, whatever draws the picture there.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/picture_format.h"
#include "fixtures.h"
#include "imaging/imaging.h"

namespace {

using namespace imaging_test;
using namespace std::string_literals;

struct Probe {
    int x;
    int y;
    std::vector<double> rgba;
};

// A refused picture throws when it is opened; one whose drawing is refused may still tell its
// size, but is never drawn.
enum class Outcome { Drawn, Refused, DrawingRefused };

struct SvgCase {
    const char* name;
    std::string svg;  // "@blue@" stands for the path of a blue PNG beside the file
    Outcome outcome;
    int width = 0;
    int height = 0;
    std::vector<Probe> probes = {};
};
void PrintTo(const SvgCase& c, std::ostream* os) { *os << c.name; }

const std::vector<double> kRed{255, 0, 0, 255};
const std::vector<double> kBlue{0, 0, 255, 255};
const std::vector<double> kClear{0, 0, 0, 0};

std::string svg(const std::string& root_attributes, const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           "\n"
           R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )" +
           root_attributes + ">" + body + "</svg>";
}

// An entity that doubles ten times over, the classic way to make a few bytes of XML expand to
// gigabytes.
std::string entity_bomb() {
    std::string dtd = R"(<!DOCTYPE svg [<!ENTITY e0 "lollollollollollollollollollol">)";
    for (int i = 1; i <= 10; ++i) {
        dtd += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) {
            dtd += "&e" + std::to_string(i - 1) + ";";
        }
        dtd += "\">";
    }
    dtd += "]>";
    return R"(<?xml version="1.0"?>)" + dtd +
           R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><text>&e10;</text></svg>)";
}

// Eight levels of ten <use> each of the level below: a hundred million rectangles to draw.
std::string use_bomb() {
    std::string body = R"(<defs><rect id="u0" width="1" height="1" fill="#ff0000"/>)";
    for (int i = 1; i <= 8; ++i) {
        body += "<g id=\"u" + std::to_string(i) + "\">";
        for (int k = 0; k < 10; ++k) {
            body += "<use xlink:href=\"#u" + std::to_string(i - 1) + "\"/>";
        }
        body += "</g>";
    }
    return svg(R"(width="20" height="20")", body + R"(</defs><use xlink:href="#u8"/>)");
}

class ImagingSvg : public testing::TestWithParam<SvgCase> {};

TEST_P(ImagingSvg, SizeLimitAndIsolation) {
    const SvgCase& c = GetParam();
    TempFolder folder;
    const std::string blue = folder.path("blue.png");
    write_bytes(blue, png_bytes(solid(8, 8, {0, 0, 255})));
    std::string text = c.svg;
    for (size_t at; (at = text.find("@blue@")) != std::string::npos;) {
        text.replace(at, 6, blue);
    }
    const std::string path = folder.path("p.svg");
    write_bytes(path, text);

    if (c.outcome != Outcome::Drawn) {
        if (c.outcome == Outcome::Refused) {
            EXPECT_THROW(imaging::read_picture_info(path), std::runtime_error);
        }
        EXPECT_THROW(imaging::encode_as_png(path), std::runtime_error);
        return;
    }
    const imaging::PictureInfo info = imaging::read_picture_info(path);
    EXPECT_EQ(info.format, core::PictureFormat::Svg);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);

    const std::string png_path = folder.path("drawn.png");
    write_bytes(png_path, imaging::encode_as_png(path));
    const Decoded drawn = decode(png_path);
    ASSERT_EQ(drawn.image.width(), c.width);
    ASSERT_EQ(drawn.image.height(), c.height);
    ASSERT_EQ(drawn.image.bands(), 4);
    for (const Probe& p : c.probes) {
        const std::vector<double> got = pixel(drawn.image, p.x, p.y);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(got[i], p.rgba[i], 8) << "(" << p.x << "," << p.y << ") channel " << i;
        }
    }
}

const std::string kRedLeftHalf = R"(<rect x="0" y="0" width="30" height="40" fill="#ff0000"/>)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagingSvg,
    testing::Values(
        SvgCase{"width_height",
                svg(R"(width="30" height="17")",
                    R"(<rect x="0" y="0" width="15" height="17" fill="#ff0000"/>)"),
                Outcome::Drawn,
                30,
                17,
                {{5, 8, kRed}, {25, 8, kClear}}},
        // 72 pixels to the inch, as the library on Linux counts.
        SvgCase{"units", svg(R"(width="45pt" height="0.25in")", ""), Outcome::Drawn, 45, 18},
        SvgCase{"viewbox_only",
                svg(R"(viewBox="0 0 60 40")", kRedLeftHalf),
                Outcome::Drawn,
                60,
                40,
                {{10, 20, kRed}, {50, 20, kClear}}},
        SvgCase{"percent_sizes_take_the_viewbox",
                svg(R"(width="100%" height="50%" viewBox="0 0 60 40")", kRedLeftHalf),
                Outcome::Drawn,
                60,
                40,
                {{10, 20, kRed}, {50, 20, kClear}}},
        // One side given: the other follows from the viewBox's proportions; drawn to scale.
        SvgCase{"width_and_viewbox",
                svg(R"(width="120" viewBox="0 0 60 40")", kRedLeftHalf),
                Outcome::Drawn,
                120,
                80,
                {{20, 40, kRed}, {55, 40, kRed}, {65, 40, kClear}, {100, 40, kClear}}},
        // No usable size: that of the drawing's extent, drawn from the origin unscaled.
        SvgCase{
            "no_size_takes_the_drawing_extent",
            svg(R"(width="30")", R"(<rect x="10" y="5" width="30" height="15" fill="#ff0000"/>)"),
            Outcome::Drawn,
            30,
            15,
            {{5, 2, kClear}, {20, 12, kRed}}},
        SvgCase{"huge_declared_size", svg(R"(width="100000" height="100000")", ""),
                Outcome::Refused},
        SvgCase{"zero_size", svg(R"(width="0" height="10")", ""), Outcome::Refused},
        // Pictures the file points at, by path and by file URL, are never read; one carried in
        // the file itself is drawn.
        SvgCase{"external_image_not_read",
                svg(R"(width="30" height="10")",
                    R"(<image x="0" y="0" width="10" height="10" xlink:href="@blue@"/>)"
                    R"(<image x="10" y="0" width="10" height="10" xlink:href="file://@blue@"/>)"
                    R"(<image x="20" y="0" width="10" height="10" href="blue.png"/>)"),
                Outcome::Drawn,
                30,
                10,
                {{5, 5, kClear}, {15, 5, kClear}, {25, 5, kClear}}},
        SvgCase{
            "embedded_image_drawn",
            svg(R"(width="20" height="10")",
                R"(<image x="0" y="0" width="10" height="10" xlink:href="data:image/png;base64,)"
                "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAFElEQVR4nGNkYPjPgA0wYRUdtBIAy0MB"
                "D1YkjLoAAAAASUVORK5CYII="
                R"("/>)"),
            Outcome::Drawn,
            20,
            10,
            {{5, 5, kBlue}, {15, 5, kClear}}},
        SvgCase{"internal_entities_expanded",
                R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY w "30"><!ENTITY red "#ff0000">]>)"
                R"(<svg xmlns="http://www.w3.org/2000/svg" width="&w;" height="20">)"
                R"(<rect width="10" height="20" fill="&red;"/></svg>)",
                Outcome::Drawn,
                30,
                20,
                {{5, 10, kRed}, {20, 10, kClear}}},
        SvgCase{"entity_bomb", entity_bomb(), Outcome::Refused},
        SvgCase{"use_bomb", use_bomb(), Outcome::DrawingRefused}),
    [](const testing::TestParamInfo<SvgCase>& info) { return std::string(info.param.name); });

// The compressor draws an SVG at the size it stores, never at its declared canvas first; what
// its filters would take at that size is weighed before anything is drawn.
struct FilterCase {
    const char* name;
    std::string svg;
    int width = 0;  // of the copy; 0: the compression fails
    int height = 0;
    const char* error = "";  // in the compressor's error line
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// `count` rectangles of `width` x `height` user units, each blurred.
std::string blurred(const std::string& size_attributes, int width, int height, int count,
                    const std::string& filter) {
    std::string body = "<filter id=\"f\">" + filter + "</filter>";
    for (int i = 0; i < count; ++i) {
        body += "<rect width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
                R"x(" fill="#ff0000" filter="url(#f)"/>)x";
    }
    return svg(size_attributes, body);
}

const std::string kBlur = R"(<feGaussianBlur stdDeviation="50"/>)";

class ImagingSvgFilters : public testing::TestWithParam<FilterCase> {};

TEST_P(ImagingSvgFilters, DrawnAtTheStoredSizeWithinTheFilterBudget) {
    const FilterCase& c = GetParam();
    TempFolder folder;
    const std::string input = folder.path("p.svg");
    const std::string output = folder.path("out/p.svg");
    write_bytes(input, c.svg);
    core::LogCapture log;
    const imaging::CompressResult result = imaging::compress_image(input, output);
#ifdef _WIN32
    // Qt SVG draws no filters: they cost nothing there.
    if (c.width == 0) {
        EXPECT_TRUE(result.success);
        return;
    }
#endif
    if (c.width == 0) {
        EXPECT_FALSE(result.success);
        const std::vector<std::string> errors = log.messages(core::LogLevel::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        // Placement, which falls back to the original, is refused alike.
        EXPECT_THROW(imaging::encode_as_png(input), std::runtime_error);
        return;
    }
    ASSERT_TRUE(result.success);
    const Decoded copy = decode(output);
    EXPECT_EQ(copy.image.width(), c.width);
    EXPECT_EQ(copy.image.height(), c.height);
    // Red drawn at the middle, through the blur.
    const std::vector<double> middle = pixel(copy.image, c.width / 2, c.height / 2);
    EXPECT_GT(middle[0], 200);
    EXPECT_LT(middle[1], 60);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagingSvgFilters,
    testing::Values(
        // 233 bytes that once took 4.7 GB and minutes: drawn at 1920 x 1920 directly.
        FilterCase{"huge_canvas_blurred",
                   blurred(R"(width="13000" height="13000")", 13000, 13000, 1, kBlur), 1920, 1920},
        FilterCase{"viewbox_canvas_blurred",
                   blurred(R"(viewBox="0 0 10000 13000")", 10000, 13000, 1, kBlur), 1920, 2496},
        FilterCase{"small_blurred_kept_at_its_size",
                   blurred(R"(width="300" height="200")", 300, 200, 3, kBlur), 300, 200},
        // Two hundred blurs over the whole stored picture, each drawn on its own.
        FilterCase{"many_blurs_over_the_budget",
                   blurred(R"(width="4000" height="4000")", 4000, 4000, 200, kBlur), 0, 0,
                   "filters would take too long"},
        // Ten thousand uses of one blurred rectangle.
        FilterCase{"blur_used_over_and_over",
                   svg(R"(width="1000" height="1000")",
                       R"(<defs><filter id="f"><feGaussianBlur stdDeviation="5"/></filter>)"
                       R"x(<rect id="r" width="1000" height="1000" filter="url(#f)"/>)x"
                       R"(<g id="a"><use href="#r"/><use href="#r"/><use href="#r"/>)"
                       R"(<use href="#r"/><use href="#r"/><use href="#r"/><use href="#r"/>)"
                       R"(<use href="#r"/><use href="#r"/><use href="#r"/></g>)"
                       R"(<g id="b"><use href="#a"/><use href="#a"/><use href="#a"/>)"
                       R"(<use href="#a"/><use href="#a"/><use href="#a"/><use href="#a"/>)"
                       R"(<use href="#a"/><use href="#a"/><use href="#a"/></g></defs>)"
                       R"(<use href="#b"/>)"),
                   0, 0, "filters would take too long"},
        // librsvg ends the process on kernels beyond 20 x 20.
        FilterCase{"convolution_beyond_the_renderer",
                   blurred(R"(width="100" height="100")", 100, 100, 1,
                           R"(<feConvolveMatrix order="25" kernelMatrix="1"/>)"),
                   0, 0, "convolution kernel"},
        FilterCase{
            "css_filter_functions_count",
            svg(R"(width="2000" height="2000")",
                [] {
                    std::string body;
                    for (int i = 0; i < 100; ++i) {
                        body +=
                            R"x(<rect width="2000" height="2000" style="filter: blur(9px) drop-shadow(1px 1px 2px black)"/>)x";
                    }
                    return body;
                }()),
            0, 0, "filters would take too long"}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

}  // namespace
