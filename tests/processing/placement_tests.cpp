/*
 * Checks what place_picture does to a sheet, its log and the column width map it is handed. Each
 * test builds a small workbook on disk, loads it, places generated pictures, then saves the result
 * and judges it through openpyxl's reading of the saved file as JSON. The map carries column
 * widths from one placement to the next, so pictures sharing a column must share the map. Covered
 * are size arithmetic, column widening, the stored picture format and pictures that cannot be
 * read.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/double_text.h"
#include "core/log.h"
#include "pass_support.h"
#include "processing/placement.h"
#include "xlsx/workbook.h"

namespace processing {
namespace {

using pass_test::TempDir;
namespace fs = std::filesystem;

// EMUs per pixel at 96 dpi: 914400 to the inch / 96 = 9525.
constexpr std::int64_t EMU = 9525;

// A workbook with one sheet and a hyperlink in C5, loaded by our layer.
struct PlacementFixture {
    // Declared first because the two paths below are built from it; it is also destroyed last,
    // after the workbook.
    TempDir dir{"veltrano-placement"};
    fs::path input = dir.path() / "in.xlsx";
    fs::path output = dir.path() / "out.xlsx";
    // Empty until the constructor body has written the input file, since there is nothing to load
    // before that.
    std::optional<xlsx::Workbook> workbook;

    // `widths` maps a 1-based column to its width, none by default. Row 5 starts at 120 points, so
    // a test can tell a changed row height from an untouched one.
    explicit PlacementFixture(std::map<std::uint32_t, double> widths = {}) {
        pass_test::write_workbook(
            input,
            {{"Sheet1",
              {{5, 3, "http://127.0.0.1:1/a.jpg", "http://127.0.0.1:1/a.jpg"}, {1, 1, "keep me"}},
              widths,
              {{5, 120.0}}}});
        workbook = xlsx::Workbook::load(input);
    }
    xlsx::Worksheet& ws() { return workbook->sheet(0); }
    fs::path picture(const std::string& name, const std::string& bytes) {
        fs::path path = dir.path() / name;
        pass_test::write_file(path, bytes);
        return path;
    }
    // Goes through a real save, so the tests see what reached the file rather than what the loaded
    // sheet holds in memory.
    nlohmann::json saved() {
        workbook->save(output);
        return xlsx_fixtures::openpyxl_dump(output)["sheets"][0];
    }
};

// Sets the position only; the cell's text and link stay at their defaults.
xlsx::Cell cell_at(std::uint32_t row, std::uint32_t column) {
    xlsx::Cell cell;
    cell.row = row;
    cell.column = column;
    return cell;
}

// One source size and display height, with the display width in pixels and the exact column log
// line they must give. For 640 x 480 at 100: 640 * 100 / 480 = 133.3, cut to 133, and 133 / 7 =
// 19.0 column units.
struct SizeCase {
    int w, h, img_height;
    std::int64_t new_width;
    const char* column_line;
};

TEST(PlacementSize, DisplayWidthRowHeightColumnWidthAndLogLines) {
    const SizeCase cases[] = {
        {117, 39, 20, 59,
         "更新列 C 宽度: 0 -> 8.428571428571429"},  // 20 / 39 * 117 falls short of 60
        {640, 480, 100, 133, "更新列 C 宽度: 0 -> 19.0"},
        {1000, 500, 100, 200, "更新列 C 宽度: 0 -> 28.571428571428573"},
        {1, 300, 100, 0, "保持列 C 现有宽度: 0，当前图片所需宽度: 0.0"},
        {1920, 200, 500, 4800, "更新列 C 宽度: 0 -> 685.7142857142857"},
        {300, 300, 30, 30, "更新列 C 宽度: 0 -> 4.285714285714286"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" +
                     std::to_string(c.img_height));
        // A fresh workbook and width map for each case, so column C starts at 0 every time and no
        // case sees the width an earlier one set.
        PlacementFixture fx;
        const fs::path file = fx.picture("p.png", pass_test::png_bytes(c.w, c.h));
        ColumnWidths widths;
        core::LogCapture log;
        const PlacedPicture placed =
            place_picture(fx.ws(), cell_at(5, 3), file.string(), c.img_height, widths);
        EXPECT_EQ(placed.new_width, c.new_width);
        EXPECT_EQ(placed.width, c.w);
        EXPECT_EQ(placed.height, c.h);
        // The whole captured log is compared: exactly these two messages, the size before the
        // column.
        const std::vector<std::string> expected = {
            "计算显示尺寸: 原始 " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                " -> 显示尺寸 " + std::to_string(c.new_width) + "x" + std::to_string(c.img_height),
            c.column_line};
        EXPECT_EQ(log.messages(), expected);
        // The 1 x 300 picture comes out 0 wide (100 / 300 cut down), and a column that was not
        // widened gets no entry.
        EXPECT_EQ(widths.count("C"), c.new_width > 0 ? 1u : 0u);

        const nlohmann::json sheet = fx.saved();
        // Row heights are in points, 0.75 to the pixel at 96 dpi: 100 px gives 75.
        EXPECT_DOUBLE_EQ(sheet["row_heights"]["5"].get<double>(), c.img_height * 0.75);
        ASSERT_EQ(sheet["images"].size(), 1u);
        const nlohmann::json& pic = sheet["images"][0];
        EXPECT_EQ(pic["anchor"], "OneCellAnchor");
        // Anchors count from 0, so C5 is column 2, row 4.
        EXPECT_EQ(pic["col"], 2);
        EXPECT_EQ(pic["row"], 4);
        EXPECT_EQ(pic["col_off"], 0);
        EXPECT_EQ(pic["row_off"], 0);
        EXPECT_EQ(pic["cx"], c.new_width * EMU);
        EXPECT_EQ(pic["cy"], c.img_height * EMU);
        if (c.new_width > 0) {
            EXPECT_DOUBLE_EQ(sheet["column_widths"]["C"].get<double>(), c.new_width / 7.0);
        }
        // The cell's text is gone once its picture is placed, but its hyperlink stays.
        EXPECT_TRUE(sheet["stored_cells"]["C5"]["value"].is_null());
        EXPECT_EQ(sheet["stored_cells"]["C5"]["hyperlink"]["target"], "http://127.0.0.1:1/a.jpg");
        EXPECT_EQ(sheet["stored_cells"]["A1"]["value"], "keep me");
    }
}

TEST(PlacementColumns, ColumnStartsAtItsStoredWidthThenNarrowerKeepsAndWiderWidens) {
    PlacementFixture fx({{3, 20.0}});  // wider than 640 x 480 at 100 asks for, narrower than 1000
    // Read back instead of assuming 20.0, because the log lines below must show the stored number.
    const std::optional<double> stored = fx.ws().column_width(3);
    ASSERT_TRUE(stored);
    const std::string start = core::format_double(*stored);  // libxlsxwriter adds its padding
    const fs::path wide = fx.picture("a.jpg", pass_test::jpeg_bytes(640, 480));
    const fs::path wider = fx.picture("c.jpg", pass_test::jpeg_bytes(1000, 500));
    const fs::path narrow = fx.picture("b.jpg", pass_test::jpeg_bytes(320, 480));
    ColumnWidths widths;
    core::LogCapture log;
    place_picture(fx.ws(), cell_at(5, 3), wide.string(), 100, widths);
    place_picture(fx.ws(), cell_at(6, 3), wider.string(), 100, widths);
    place_picture(fx.ws(), cell_at(7, 3), narrow.string(), 100, widths);
    // A column with no width of its own starts at 0.
    place_picture(fx.ws(), cell_at(7, 4), wide.string(), 100, widths);
    const std::vector<std::string> lines = log.messages();
    // Two lines per picture, the size at even indexes and the column at odd ones.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "保持列 C 现有宽度: " + start + "，当前图片所需宽度: 19.0");
    EXPECT_EQ(lines[3], "更新列 C 宽度: " + start + " -> 28.571428571428573");
    EXPECT_EQ(lines[5],
              "保持列 C 现有宽度: 28.571428571428573，当前图片所需宽度: 9.428571428571429");
    EXPECT_EQ(lines[7], "更新列 D 宽度: 0 -> 19.0");
    EXPECT_DOUBLE_EQ(widths.at("C"), 200 / 7.0);
    const nlohmann::json sheet = fx.saved();
    EXPECT_DOUBLE_EQ(sheet["column_widths"]["C"].get<double>(), 200 / 7.0);
    EXPECT_DOUBLE_EQ(sheet["column_widths"]["D"].get<double>(), 19.0);
    ASSERT_EQ(sheet["images"].size(), 4u);
    // The third picture, in row 7: 320 * 100 / 480 = 66.7, cut to 66 pixels, although its column
    // stays wider.
    EXPECT_EQ(sheet["images"][2]["row"], 6);
    EXPECT_EQ(sheet["images"][2]["cx"], 66 * EMU);
}

TEST(PlacementFormats, StoredFormatFollowsTheBytesNotTheName) {
    struct FormatCase {
        const char* name;  // names lie on purpose
        std::string bytes;
        const char* stored_format;  // as Pillow reads the stored bytes
    };
    std::vector<FormatCase> cases = {
        {"a.png", pass_test::jpeg_bytes(40, 20), "jpeg"},
        {"b.jpg", pass_test::png_bytes(40, 20, true), "png"},
        {"c.jpg", pass_test::gif_bytes(40, 20), "gif"},
        {"d.jpg", pass_test::bmp_bytes(40, 20), "bmp"},
        {"e.jpg", pass_test::webp_bytes(40, 20), "png"},
        {"f.webp", pass_test::tiff_bytes(40, 20), "png"},
        {"h.ico", pass_test::cur_bytes(40, 20), "png"},
    };
    const std::string avif = pass_test::avif_bytes(40, 20);
    // The AVIF case joins only when the helper returned bytes for it.
    if (!avif.empty()) {
        cases.push_back({"g.jpg", avif, "png"});
    }

    PlacementFixture fx;
    ColumnWidths widths;
    std::uint32_t row = 10;
    for (const FormatCase& c : cases) {
        place_picture(fx.ws(), cell_at(row++, 2), fx.picture(c.name, c.bytes).string(), 50, widths);
    }
    const nlohmann::json sheet = fx.saved();
    ASSERT_EQ(sheet["images"].size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const nlohmann::json& pic = sheet["images"][i];
        EXPECT_EQ(pic["format"], cases[i].stored_format);
        EXPECT_EQ(pic["size"], nlohmann::json::array({40, 20}));  // same pixel size
        // 40 x 20 shown 50 high is 100 wide: the extent grows while the stored pixels stay as they
        // were.
        EXPECT_EQ(pic["cx"], 100 * EMU);
        EXPECT_EQ(pic["cy"], 50 * EMU);
    }
}

// A file that is no picture and a missing file must both throw before anything is touched: no
// width entry, no image, and C5's text and row 5's height as the fixture wrote them.
TEST(PlacementFailures, UnreadablePictureThrowsAndLeavesTheCell) {
    PlacementFixture fx;
    const fs::path junk = fx.picture("x.jpg", "<html>no picture</html>");
    ColumnWidths widths;
    EXPECT_ANY_THROW(place_picture(fx.ws(), cell_at(5, 3), junk.string(), 100, widths));
    EXPECT_ANY_THROW(place_picture(fx.ws(), cell_at(5, 3), (fx.dir.path() / "missing.png").string(),
                                   100, widths));
    EXPECT_TRUE(widths.empty());
    const nlohmann::json sheet = fx.saved();
    EXPECT_TRUE(sheet["images"].empty());
    EXPECT_EQ(sheet["stored_cells"]["C5"]["value"], "http://127.0.0.1:1/a.jpg");
    EXPECT_DOUBLE_EQ(sheet["row_heights"]["5"].get<double>(), 120.0);
}

}  // namespace
}  // namespace processing
