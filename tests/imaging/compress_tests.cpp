// The compressor: early checks, decoding with its resize rule and the encoding chosen by format,
// the AVIF conversion, and the size report. Written files are checked by decoding them.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "core/log.h"
#include "core/paths.h"
#include "fixtures.h"
#include "imaging/imaging.h"

namespace {

using namespace std::string_literals;
using namespace imaging_test;
using core::LogLevel;
using imaging::compress_image;
using vips::VImage;

// Goes through core::to_path because the tests pass UTF-8 text with Chinese folder names, which
// should not be handed to std::filesystem as plain bytes.
bool exists(const std::string& path) { return std::filesystem::exists(core::to_path(path)); }

// This overload of std::filesystem::file_size throws when the file is missing, so a caller must
// ask before the compressor renames the input, or ask for the new name.
std::uintmax_t file_size(const std::string& path) {
    return std::filesystem::file_size(core::to_path(path));
}

std::string two_decimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Rebuilds the compressor's last log line from the two files on disk, so it can only be called
// once the output is written, and with the input's name after any rename. The percentage is
// relative to the input: 2048 bytes down to 1024 gives "2.00KB -> 1.00KB (减少 50.00%)", and a
// larger output gives a negative number. An empty input would divide by zero.
std::string size_report(const std::string& input, const std::string& output) {
    const double s = static_cast<double>(file_size(input));
    const double w = static_cast<double>(file_size(output));
    return "文件大小: " + two_decimals(s / 1024) + "KB -> " + two_decimals(w / 1024) + "KB (减少 " +
           two_decimals((s - w) / s * 100) + "%)";
}

// Compares whole lines, so a line that merely contains the text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Compares the number of channels before the values, so a lost or added alpha channel fails too.
// The ASSERT keeps the loop inside both vectors, but it leaves only this helper: the calling test
// carries on.
void expect_near(const std::vector<double>& actual, const std::vector<double>& expected,
                 double tolerance, const char* where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << where << " channel " << i;
    }
}

// Left half one colour, right half another.
VImage halves(int width, int height, const std::vector<double>& left,
              const std::vector<double>& right) {
    // Fills the whole picture with the right colour and lays the left one over it. width / 2
    // truncates, so an odd width gives the extra column to the right: 1921 becomes 960 and 961.
    return solid(width, height, right).insert(solid(width / 2, height, left), 0, 0);
}

// Both inputs must be refused with exactly one line in the log. Comparing the full list proves
// that no later step, such as format detection, logged anything.
TEST(ImagingCompress, MissingOrEmptyInputStopsBeforeTheSniffer) {
    TempFolder folder;
    const std::string output = folder.path("压缩后图片/a.jpg");
    {
        const std::string input = folder.path("missing.jpeg");
        core::LogCapture log;
        const auto result = compress_image(input, output);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.written_path, "");
        EXPECT_EQ(result.input_path, input);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"图片文件不存在: " + input});
        EXPECT_TRUE(log.contains(LogLevel::Error, "图片文件不存在: " + input));
    }
    {
        const std::string input = folder.path("empty.jpeg");
        write_bytes(input, "");
        core::LogCapture log;
        const auto result = compress_image(input, output);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.written_path, "");
        EXPECT_EQ(result.input_path, input);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"图片文件大小为0: " + input});
        EXPECT_TRUE(log.contains(LogLevel::Error, "图片文件大小为0: " + input));
        EXPECT_TRUE(exists(input));  // not renamed: the sniffer never ran
    }
    // Checked once for both blocks, since they share the output name.
    EXPECT_FALSE(exists(output));
}

// JPEG data under the name .jpeg is renamed to .jpg before it is opened. The result must report
// the new input name, while the output keeps the .jpeg name the caller asked for.
TEST(ImagingCompress, JpegLogsEveryStepAndUsesTheCorrectedPath) {
    TempFolder folder;
    const std::string input = folder.path("4_2_Sheet1.jpeg");
    const std::string moved = folder.path("4_2_Sheet1.jpg");
    const std::string output = folder.path("压缩后图片/4_2_Sheet1.jpeg");
    write_bytes(input, jpeg_bytes(textured(300, 200), 95));
    // Taken before the call: afterwards the file has its new name and asking for the old one would
    // throw.
    const auto input_size = file_size(input);
    core::LogCapture log;

    const auto result = compress_image(input, output);

    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.written_path, output);
    EXPECT_EQ(result.input_path, moved);
    // The whole log in order, so a missing, extra or moved line fails. The report at the end is
    // computed from the renamed input, because the original name no longer exists.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "原始图片文件大小: " + std::to_string(input_size) + " 字节",
                                  "检测到图片格式: JPEG",
                                  "文件扩展名不匹配实际格式，修正: .jpeg -> .jpg",
                                  "已重命名文件: " + input + " -> " + moved,
                                  "即将打开图片--->" + moved,
                                  "原始图片尺寸: 300x200",
                                  "格式1为-->JPEG",
                                  "格式2为-->JPEG",
                                  "以JPEG格式压缩，质量=70",
                                  "图片压缩完成: " + moved + " -> " + output,
                                  size_report(moved, output),
                              }));
    EXPECT_TRUE(log.messages(LogLevel::Error).empty());
    const Decoded written = decode(output);
    EXPECT_EQ(written.loader, "jpegload_buffer");
    EXPECT_EQ(written.image.width(), 300);
    EXPECT_EQ(written.image.height(), 200);
    EXPECT_EQ(written.image.get_typeof("exif-data"), 0u);  // metadata is not passed on
}

// One picture format: the file to write, the encoding expected back, and a few log lines and
// pixels to look for. Every row's picture must be 40x20, because the test checks that size for all
// of them.
struct FormatCase {
    const char* name;
    const char* file;
    // A function rather than the bytes themselves, so the picture is encoded only when the test
    // body calls it and not while the table is being built.
    std::function<std::string()> bytes;
    const char* loader;  // of the written file
    // Lines that must be present at the given level. Other lines in the log are allowed, unlike in
    // the tests that compare the full list.
    std::vector<std::pair<LogLevel, std::string>> lines;
    // (x, y, expected pixel) of the written picture
    std::vector<std::tuple<int, int, std::vector<double>>> pixels;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ImagingCompressFormat : public testing::TestWithParam<FormatCase> {};

// Runs one row of the table from input file to decoded output. None of these rows may rename its
// input, not even the BMP stored as b.jpg, which is why input_path is compared with the original
// name.
TEST_P(ImagingCompressFormat, WritesTheEncodingOfItsFormat) {
    const FormatCase& c = GetParam();
    TempFolder folder;
    const std::string input = folder.path(c.file);
    const std::string output = folder.path("压缩后图片/"s + c.file);
    write_bytes(input, c.bytes());
    core::LogCapture log;

    const auto result = compress_image(input, output);

    // Prints the captured log on failure, since the reason for a failed compression is found there
    // and not in the result.
    ASSERT_TRUE(result.success) << testing::PrintToString(log.messages());
    EXPECT_EQ(result.written_path, output);
    EXPECT_EQ(result.input_path, input);
    for (const auto& [level, line] : c.lines) {
        EXPECT_TRUE(log.contains(level, line)) << line << "\n"
                                               << testing::PrintToString(log.messages());
    }
    const Decoded written = decode(output);
    EXPECT_EQ(written.loader, c.loader);
    EXPECT_EQ(written.image.width(), 40);
    EXPECT_EQ(written.image.height(), 20);
    for (const auto& [x, y, value] : c.pixels) {
        // A tolerance of 3 leaves room for the lossy JPEG rows and is used for the lossless ones
        // as well. The text built for the label lives until the call returns, so passing its
        // c_str() is fine.
        expect_near(pixel(written.image, x, y), value, 3.0, ("pixel " + std::to_string(x)).c_str());
    }
}

const std::vector<double> kRed{255, 0, 0};
const std::vector<double> kWhite{255, 255, 255};
// Only the left half is painted. The right half has no background, so it is transparent and has to
// come out white once the picture is written as JPEG.
const char* kSvg = R"(<?xml version="1.0"?>
<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">
  <rect x="0" y="0" width="20" height="20" fill="#ff0000"/>
</svg>)";

// The number of values in an expected pixel matters as much as the values: the grey PNG must keep
// its single channel, the RGBA one its alpha, and the GIF is read back with four channels although
// its source had three. WEBP and SVG change to JPEG; the other rows keep their encoding.
INSTANTIATE_TEST_SUITE_P(
    Rows, ImagingCompressFormat,
    testing::Values(
        FormatCase{
            "jpeg",
            "a.jpg",
            [] {
                return jpeg_bytes(halves(40, 20, kRed, {0, 0, 255}));
            },
            "jpegload_buffer",
            {{LogLevel::Info, "格式1为-->JPEG"}, {LogLevel::Info, "以JPEG格式压缩，质量=70"}},
            {{5, 10, kRed}}},
        FormatCase{"png_rgba",
                   "a.png",
                   [] {
                       return png_bytes(halves(40, 20, {255, 0, 0, 255}, {0, 0, 0, 0}));
                   },
                   "pngload_buffer",
                   {{LogLevel::Info, "格式1为-->PNG"},
                    {LogLevel::Info, "格式2为-->PNG"},
                    {LogLevel::Info, "以PNG格式压缩，压缩级别=3"}},
                   {{5, 10, {255, 0, 0, 255}}, {35, 10, {0, 0, 0, 0}}}},
        FormatCase{"png_grey",
                   "g.png",
                   [] { return png_bytes(solid(40, 20, {77})); },
                   "pngload_buffer",
                   {{LogLevel::Info, "以PNG格式压缩，压缩级别=3"}},
                   {{5, 5, {77}}}},
        FormatCase{
            "webp_alpha_on_white",
            "a.webp",
            [] {
                // Columns 0 to 7 are opaque red, 8 to 31 black with alpha 128, and 32 to 39 fully
                // transparent. On white, the middle strip becomes 255 * (255 - 128) / 255 = 127,
                // the grey expected at x = 19.
                return webp_bytes(solid(40, 20, {0, 0, 0, 0})
                                      .insert(solid(8, 20, {255, 0, 0, 255}), 0, 0)
                                      .insert(solid(24, 20, {0, 0, 0, 128}), 8, 0));
            },
            "jpegload_buffer",
            {{LogLevel::Info, "格式1为-->WEBP"}, {LogLevel::Info, "将WEBP转换为JPEG格式，质量=70"}},
            // opaque red stays, half-transparent black is grey, transparent is white
            {{3, 10, kRed}, {19, 10, {127, 127, 127}}, {36, 10, kWhite}}},
        FormatCase{"webp_opaque",
                   "o.webp",
                   [] {
                       // Without an alpha channel there is nothing to flatten, but the conversion
                       // to JPEG has to happen all the same.
                       return webp_bytes(solid(40, 20, {0, 128, 0}));
                   },
                   "jpegload_buffer",
                   {{LogLevel::Info, "将WEBP转换为JPEG格式，质量=70"}},
                   {{20, 10, {0, 128, 0}}}},
        FormatCase{"gif",
                   "a.gif",
                   [] {
                       return gif_bytes(halves(40, 20, kRed, {0, 0, 255}));
                   },
                   "gifload_buffer",
                   {{LogLevel::Info, "格式1为-->GIF"}, {LogLevel::Info, "保存为原始格式: GIF"}},
                   {{5, 10, {255, 0, 0, 255}}, {35, 10, {0, 0, 255, 255}}}},
        FormatCase{"tiff",
                   "a.tif",
                   [] {
                       return tiff_bytes(solid(40, 20, {10, 20, 30}));
                   },
                   "tiffload_buffer",
                   {{LogLevel::Info, "保存为原始格式: TIFF"}, {LogLevel::Info, "格式2为-->"}},
                   {{1, 1, {10, 20, 30}}}},
        FormatCase{"bmp_named_jpg",
                   "b.jpg",
                   [] {
                       // BMP data under a .jpg name stays BMP and keeps its name as long as it
                       // needs no resize. The resize table has the counterpart, where such a file
                       // ends up as JPEG.
                       return bmp_bytes(halves(40, 20, kRed, {0, 0, 255}));
                   },
                   "bmp",
                   {{LogLevel::Info, "格式1为-->BMP"},
                    {LogLevel::Info, "格式2为-->"},
                    {LogLevel::Info, "保存为原始格式: BMP"}},
                   {{5, 10, kRed}, {35, 10, {0, 0, 255}}}},
        FormatCase{"svg_to_jpeg",
                   "s.svg",
                   [] { return std::string(kSvg); },
                   "jpegload_buffer",
                   {{LogLevel::Info, "格式1为-->SVG"},
                    {LogLevel::Warning, "不支持的图片格式: SVG，将转换为JPEG保存"},
                    {LogLevel::Info, "以JPEG格式压缩，质量=70"}},
                   {{5, 10, kRed}, {35, 10, kWhite}}}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// A PNG with a palette must not grow into a true colour one. The picture is red in columns 0 to 9,
// blue in 10 to 19 and transparent from 20 on, and one pixel of each strip is checked.
TEST(ImagingCompress, PalettePngStaysPaletteWithItsTransparency) {
    TempFolder folder;
    const std::string input = folder.path("p.png");
    const std::string output = folder.path("out/p.png");
    // Two colours and a fully transparent third: a palette PNG with a tRNS chunk.
    const VImage source = solid(40, 20, {0, 0, 0, 0})
                              .insert(solid(10, 20, {255, 0, 0, 255}), 0, 0)
                              .insert(solid(10, 20, {0, 0, 255, 255}), 10, 0);
    write_bytes(input, png_bytes(source, true));
    // Makes sure the input really was written with a palette; otherwise the checks on the output
    // would say nothing about keeping it.
    ASSERT_EQ(decode(input).image.get_typeof("palette-bit-depth") != 0, true);

    ASSERT_TRUE(compress_image(input, output).success);

    const Decoded written = decode(output);
    EXPECT_EQ(written.loader, "pngload_buffer");
    ASSERT_NE(written.image.get_typeof("palette-bit-depth"), 0u) << "written as true colour";
    EXPECT_EQ(pixel(written.image, 5, 5), (std::vector<double>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(written.image, 15, 5), (std::vector<double>{0, 0, 255, 255}));
    // Only alpha is compared here, as the colour under a fully transparent pixel is never seen.
    EXPECT_EQ(pixel(written.image, 30, 5)[3], 0);
    // Chunk names stand uncompressed in a PNG, so a plain search of the file shows whether the
    // palette (PLTE) and its transparency (tRNS) were written.
    const std::string bytes = read_bytes(output);
    EXPECT_NE(bytes.find("PLTE"), std::string::npos);
    EXPECT_NE(bytes.find("tRNS"), std::string::npos);
}

// One source size with the size expected after the limits of 1920 wide and 2600 high. A row that
// expects no resize repeats the source size.
struct ResizeCase {
    const char* name;
    int width, height;
    const char* file;
    // Called with the two-coloured picture the test draws, so each row chooses only the encoding.
    std::function<std::string(const VImage&)> encode;
    int expected_width, expected_height;
    // The name expected after "格式1为-->". In the rows that are resized it follows the file's
    // extension, JPG for a .jpg; the row that is kept expects the decoder's name, JPEG.
    const char* format;  // F
    const char* loader;  // of the written file
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class ImagingCompressResize : public testing::TestWithParam<ResizeCase> {};

TEST_P(ImagingCompressResize, FitsWithinTheLimitsByTheTruncatedRatio) {
    const ResizeCase& c = GetParam();
    TempFolder folder;
    const std::string input = folder.path(c.file);
    const std::string output = folder.path("压缩后图片/"s + c.file);
    write_bytes(input, c.encode(halves(c.width, c.height, kRed, {0, 0, 255})));
    core::LogCapture log;

    const auto result = compress_image(input, output);

    ASSERT_TRUE(result.success) << testing::PrintToString(log.messages());
    const auto lines = log.messages();
    // The width alone is enough to tell, because it changes in every row that is resized: even
    // 1920x2601, which is only too high, shrinks to 1919. A new row that changed just the height
    // would need a different test here.
    const bool resized = c.expected_width != c.width;
    EXPECT_TRUE(has_line(
        lines, "原始图片尺寸: " + std::to_string(c.width) + "x" + std::to_string(c.height)));
    const std::string resize_line = "调整图片尺寸为: " + std::to_string(c.expected_width) + "x" +
                                    std::to_string(c.expected_height);
    // Works in both directions: the line must appear when the picture is resized and must be
    // absent when it already fits.
    EXPECT_EQ(has_line(lines, resize_line), resized) << testing::PrintToString(lines);
    EXPECT_EQ(has_line(lines, "img.resize结束"), resized);
    EXPECT_TRUE(has_line(lines, "格式1为-->"s + c.format)) << testing::PrintToString(lines);
    const Decoded written = decode(output);
    EXPECT_EQ(written.loader, c.loader);
    EXPECT_EQ(written.image.width(), c.expected_width);
    EXPECT_EQ(written.image.height(), c.expected_height);
    // Lanczos keeps the halves where they were.
    const int y = c.expected_height / 2;
    // The third column from each edge, well away from the seam in the middle where the resize
    // blends the two colours.
    std::vector<double> left = pixel(written.image, 2, y),
                        right = pixel(written.image, c.expected_width - 3, y);
    // Drops alpha where the output has it, as with GIF, so that one expectation of three channels
    // serves every format.
    left.resize(3);
    right.resize(3);
    expect_near(left, kRed, 8.0, "left");
    expect_near(right, {0, 0, 255}, 8.0, "right");
}

// jpeg_bytes and png_bytes take further optional arguments, and a function pointer does not carry
// default arguments, so neither fits the table's one-argument function type directly. The other
// encoders are passed as they are.
std::string as_jpeg(const VImage& image) { return jpeg_bytes(image); }
std::string as_png(const VImage& image) { return png_bytes(image); }

// Two rows pin down floating point: 2148 * (1920 / 2148) lands just under 1920 and is cut to 1919,
// and 4158 * (2600 / 4158) is cut to 2599 in the same way. Rounding instead of truncating would
// break both. The .jpg files holding a BMP and an icon come out as JPEG, because they are resized.
INSTANTIATE_TEST_SUITE_P(
    Examples, ImagingCompressResize,
    testing::Values(ResizeCase{"exactly_at_the_limit_kept", 1920, 2600, "k.jpg", as_jpeg, 1920,
                               2600, "JPEG", "jpegload_buffer"},
                    ResizeCase{"one_too_wide", 1921, 2600, "w.png", as_png, 1920, 2598, "PNG",
                               "pngload_buffer"},
                    ResizeCase{"wide_one_short_of_limit", 2148, 1000, "s.jpg", as_jpeg, 1919, 893,
                               "JPG", "jpegload_buffer"},
                    ResizeCase{"one_too_high", 1920, 2601, "h.gif", gif_bytes, 1919, 2600, "GIF",
                               "gifload_buffer"},
                    ResizeCase{"tall_webp", 1000, 4158, "t.webp", webp_bytes, 625, 2599, "WEBP",
                               "jpegload_buffer"},
                    ResizeCase{"photo_decoded_at_half_scale", 4000, 3000, "p.jpg", as_jpeg, 1920,
                               1440, "JPG", "jpegload_buffer"},
                    ResizeCase{"portrait_photo", 3000, 4000, "q.jpg", as_jpeg, 1920, 2560, "JPG",
                               "jpegload_buffer"},
                    ResizeCase{"bmp_named_jpg_resized_to_jpeg", 2000, 100, "b.jpg", bmp_bytes, 1920,
                               96, "JPG", "jpegload_buffer"},
                    ResizeCase{"icon_png_entry_read_row_by_row", 3000, 200, "i.jpg", ico_bytes,
                               1920, 128, "JPG", "jpegload_buffer"}),
    [](const testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

// A line of 10000x1 pixels is scaled by 0.192, so its height of 0.192 is cut to 0. The size is
// logged first and then refused, and the failure comes back in the result instead of as an
// exception.
TEST(ImagingCompress, EmptyResizeFailsTheCompression) {
    TempFolder folder;
    const std::string input = folder.path("line.png");
    const std::string output = folder.path("压缩后图片/line.png");
    write_bytes(input, png_bytes(solid(10000, 1, {0, 0, 0})));
    core::LogCapture log;

    const auto result = compress_image(input, output);

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.written_path, "");
    EXPECT_EQ(result.input_path, input);
    EXPECT_TRUE(log.contains(LogLevel::Info, "调整图片尺寸为: 1920x0"));
    EXPECT_EQ(log.messages(LogLevel::Error),
              std::vector<std::string>{"压缩图片时出错: height and width must be > 0"});
    EXPECT_FALSE(exists(output));
}

// Each file must fail with a single error line and leave no exception to the caller. The PNG only
// claims 30000x30000 pixels, 900 million, so it has to be refused from its header; the other two
// carry picture names but hold a document and a web page.
TEST(ImagingCompress, RefusesBombsAndNonPictures) {
    TempFolder folder;
    struct Case {
        const char* file;
        std::string bytes;
        const char* error;
    };
    for (const Case& c :
         {Case{"bomb.png", png_claiming(30000, 30000), "decompression bomb"},
          Case{"doc.jpg", "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n",
               "cannot identify image file"},
          Case{"page.jpg", "<html><body>404</body></html>", "cannot identify image file"}}) {
        const std::string input = folder.path(c.file);
        write_bytes(input, c.bytes);
        core::LogCapture log;
        const auto result = compress_image(input, folder.path("out/"s + c.file));
        EXPECT_FALSE(result.success) << c.file;
        EXPECT_EQ(result.input_path, input);
        const auto errors = log.messages(LogLevel::Error);
        // Must stop the test when it fails, since the lines after it read errors[0].
        ASSERT_EQ(errors.size(), 1u) << c.file;
        EXPECT_TRUE(errors[0].starts_with("压缩图片时出错: ")) << errors[0];
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    }
}

// Asks libvips directly instead of going through the compressor, so init() has to come first: this
// test may be run on its own. A PDF and a text matrix are formats libvips can have loaders for,
// and both must be turned down, while a PNG still opens.
TEST(ImagingCompress, OnlyPictureLoadersAreOpen) {
    imaging::init();
    const std::string pdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";
    EXPECT_THROW(VImage::new_from_buffer(pdf, ""), vips::VError);
    const std::string matrix = "2 2\n1 2\n3 4\n";
    EXPECT_THROW(VImage::new_from_buffer(matrix, ""), vips::VError);
    // Picture loaders stay usable.
    EXPECT_EQ(VImage::new_from_buffer(png_bytes(solid(2, 2, {1})), "").width(), 2);
}

// Counts the entries of /proc/self/fd, so it works only where that folder exists, as on Linux.
// Listing the folder opens a descriptor of its own, but it does so in every call and cancels out
// when two counts are compared.
size_t open_descriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// The sniffer renames files and the caller reads them afterwards (on Windows an open file cannot
// be renamed): no call may leave a descriptor behind, whichever way it went.
TEST(ImagingCompress, LeavesNoFileOpen) {
    TempFolder folder;
    // The inputs take different roads: a JPEG wide enough to be resized, pictures with alpha, a
    // BMP under a .jpg name, the AVIF conversion and an SVG. None of them is renamed, which the
    // later calls on the same input name rely on.
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"a.jpg", jpeg_bytes(textured(3000, 200))},
        {"b.png", png_bytes(solid(50, 40, {1, 2, 3, 4}))},
        {"c.webp", webp_bytes(solid(30, 20, {9, 9, 9, 9}))},
        {"d.jpg", bmp_bytes(solid(10, 10, {1, 2, 3}))},
        {"e.avif", avif_bytes(solid(16, 16, {5, 6, 7}))},
        {"f.svg", kSvg}};
    imaging::init();
    // Counted after init(), so that whatever the library keeps open for itself is part of the
    // baseline and not taken for a leak.
    const size_t before = open_descriptors();
    for (const auto& [name, bytes] : inputs) {
        const std::string input = folder.path(name);
        write_bytes(input, bytes);
        ASSERT_TRUE(compress_image(input, folder.path("out/"s + name)).success) << name;
        // The results of this call and the next are dropped on purpose: only the descriptors they
        // might leave open matter here.
        imaging::read_picture_info(input);
        imaging::encode_as_png(input);
        EXPECT_EQ(open_descriptors(), before) << name;
    }
}

// The turn has to come before the limits are applied. The second photo is stored as 4000x3000 but
// shown as 3000x4000, so it shrinks by 0.64 to 1920x2560; limiting it as stored would give
// 1920x1440 instead.
TEST(ImagingCompress, TurnsExifRotatedPhotosUpright) {
    TempFolder folder;
    struct Case {
        int width, height;  // as stored
        int expected_width, expected_height;
    };
    for (const Case& c : {Case{200, 100, 100, 200}, Case{4000, 3000, 1920, 2560}}) {
        const std::string input = folder.path("r.jpg");
        const std::string output = folder.path("out/r.jpg");
        // Orientation 6: the stored picture is shown turned 90 degrees clockwise, so its left
        // (red) half ends up on top.
        write_bytes(input, jpeg_bytes(halves(c.width, c.height, kRed, {0, 0, 255}), 90, 6));
        core::LogCapture log;

        ASSERT_TRUE(compress_image(input, output).success);

        // Height and width are swapped on purpose: the log gives the size as shown, not as stored.
        EXPECT_TRUE(log.contains(LogLevel::Info, "原始图片尺寸: " + std::to_string(c.height) + "x" +
                                                     std::to_string(c.width)));
        const Decoded written = decode(output);
        EXPECT_EQ(written.image.width(), c.expected_width);
        EXPECT_EQ(written.image.height(), c.expected_height);
        // The tag must be gone or say 1. If the old value stayed in the file, a viewer would turn
        // the already upright picture a second time.
        EXPECT_EQ(
            written.image.get_typeof("orientation") ? written.image.get_int("orientation") : 1, 1);
        expect_near(pixel(written.image, c.expected_width / 2, 3), kRed, 8.0, "top");
        expect_near(pixel(written.image, c.expected_width / 2, c.expected_height - 3), {0, 0, 255},
                    8.0, "bottom");
    }
}

// Growing is no failure: the copy is kept and the report shows the reduction with a minus sign.
TEST(ImagingCompress, LargerCopyReportsANegativeReduction) {
    TempFolder folder;
    const std::string input = folder.path("stripes.png");
    const std::string output = folder.path("out/stripes.png");
    // Regular stripes deflate far better at level 9 than at the copy's level 3.
    const VImage xy = VImage::xyz(400, 300);
    // The value depends only on x and repeats every 14 columns, so all rows are equal and deflate
    // has much to gain. The cast is needed because the arithmetic leaves a wider number type than
    // the 8 bits wanted for the PNG.
    const VImage stripes = ((xy.extract_band(0) / 7) % 2 * 255).cast(VIPS_FORMAT_UCHAR);
    write_bytes(input, png_bytes(stripes, false, 9));
    core::LogCapture log;

    ASSERT_TRUE(compress_image(input, output).success);

    // Checks the premise first: if the copy were not larger, the minus sign looked for below would
    // be missing for a reason that has nothing to do with the report.
    ASSERT_GT(file_size(output), file_size(input));
    const std::string report = size_report(input, output);
    EXPECT_NE(report.find("(减少 -"), std::string::npos) << report;
    EXPECT_EQ(log.messages().back(), report);
}

// --- the AVIF conversion ------------------------------------------------------------------------

TEST(ImagingCompressAvif, WritesALimitedJpegBesideTheOutputName) {
    // Limited like every other picture, with the AVIF road's own lines only.
    const struct {
        // Stored size and expected size. 2100x64 is scaled by 1920 / 2100, so 58.5 becomes 58;
        // 600x2700 by 2600 / 2700, so 577.8 becomes 577; 1920x40 already fits and is kept.
        int width, height, want_width, want_height;
    } cases[] = {{2100, 64, 1920, 58}, {600, 2700, 577, 2600}, {1920, 40, 1920, 40}};
    for (const auto& c : cases) {
        // Adds the size to every failure below, as all three cases run the same checks.
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        TempFolder folder;
        const std::string input = folder.path("3_4_Sheet1.avif");
        std::filesystem::create_directories(core::to_path(folder.path("压缩后图片")));
        const std::string output = folder.path("压缩后图片/3_4_Sheet1.avif");
        const std::string written = folder.path("压缩后图片/3_4_Sheet1.jpg");
        write_bytes(input, avif_bytes(halves(c.width, c.height, kRed, {0, 0, 255})));
        const auto input_size = file_size(input);
        core::LogCapture log;

        const auto result = compress_image(input, output);

        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.written_path, written);
        EXPECT_EQ(result.input_path, input);
        // The same four lines whether or not the picture was resized: no original dimensions, no
        // resize lines and no size report on this road.
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      "原始图片文件大小: " + std::to_string(input_size) + " 字节",
                                      "检测到图片格式: AVIF",
                                      "格式为AVIF，转换为jpeg",
                                      "AVIF转换为全新路径-->" + written,
                                  }));
        // The JPEG goes to the .jpg name, so nothing may appear under the .avif name that was
        // asked for. Callers have to use written_path.
        EXPECT_FALSE(exists(output));
        const Decoded jpeg = decode(written);
        EXPECT_EQ(jpeg.loader, "jpegload_buffer");
        EXPECT_EQ(jpeg.image.width(), c.want_width);
        EXPECT_EQ(jpeg.image.height(), c.want_height);
        EXPECT_EQ(jpeg.image.bands(), 3);
        // Lanczos keeps the halves where they were.
        expect_near(pixel(jpeg.image, c.want_width / 4, c.want_height / 2), kRed, 12.0, "left");
        // Taken at three quarters of the width, as the left sample is at one quarter, far from the
        // seam. The tolerance is wider than for the other formats because the colours went through
        // AVIF and then JPEG, both lossy.
        expect_near(pixel(jpeg.image, c.want_width * 3 / 4, c.want_height / 2), {0, 0, 255}, 12.0,
                    "right");
    }
}

// AVIF data named .jpg is first renamed to .avif, and input_path has to follow. The output name
// already ends in .jpg, so it is used unchanged.
TEST(ImagingCompressAvif, FlattensAlphaOntoWhiteAndFollowsTheRename) {
    TempFolder folder;
    const std::string input = folder.path("7_1_Sheet1.jpg");
    const std::string moved = folder.path("7_1_Sheet1.avif");
    const std::string output = folder.path("7_1_Sheet1_out.jpg");
    write_bytes(input, avif_bytes(halves(64, 32, {255, 0, 0, 255}, {0, 0, 0, 0})));

    const auto result = compress_image(input, output);

    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.input_path, moved);
    EXPECT_EQ(result.written_path, output);
    const Decoded jpeg = decode(output);
    EXPECT_EQ(jpeg.image.bands(), 3);
    expect_near(pixel(jpeg.image, 5, 16), kRed, 12.0, "opaque");
    // The right half was stored as transparent black, so white here shows that it was laid on
    // white and alpha was not simply dropped, which would have left it black.
    expect_near(pixel(jpeg.image, 58, 16), kWhite, 6.0, "transparent");
}

// Unlike other formats, whose failures come back as success == false with a logged error, a failed
// AVIF conversion throws and logs no error. Whoever calls compress_image has to catch it.
TEST(ImagingCompressAvif, FailuresReachTheCaller) {
    TempFolder folder;
    std::string bomb = avif_bytes(solid(64, 64, {9, 9, 9}));
    // The box that holds the picture's size in an AVIF file. Its name is followed by four bytes of
    // version and flags, then width and height as four big-endian bytes each, so the size starts 8
    // bytes after the name.
    const size_t ispe = bomb.find("ispe");
    ASSERT_NE(ispe, std::string::npos);
    for (size_t i = 0; i < 8; ++i) {
        // Writes 00 9C 40 00 into both width and height, a claim of 10,240,000 pixels each way,
        // while the coded picture stays 64x64.
        bomb[ispe + 8 + i] = i % 4 == 1 ? '\x9C' : i % 4 == 2 ? '\x40' : '\0';
    }
    // The first input has an AVIF signature and nothing usable after it. Its literal is split
    // after \x1C because the f of ftyp would otherwise be read as another hex digit, and the s
    // suffix keeps the zero bytes that would end a C string.
    for (const std::string& bytes : {"\0\0\0\x1C"
                                     "ftypavif\0\0\0\0avifmif1 broken picture"s,
                                     bomb}) {
        const std::string input = folder.path("x.avif");
        write_bytes(input, bytes);
        core::LogCapture log;
        EXPECT_THROW(compress_image(input, folder.path("x_out.avif")), std::exception);
        EXPECT_TRUE(log.messages(LogLevel::Error).empty());
        // Neither failure may leave a half-written JPEG behind, and the input must still be there
        // under its own name.
        EXPECT_FALSE(exists(folder.path("x_out.jpg")));
        EXPECT_TRUE(exists(input));
    }
}

}  // namespace
