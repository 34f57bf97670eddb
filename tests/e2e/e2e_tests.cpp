/*
 * Sends one workbook through the whole pass, from links in cells to a saved result, and checks
 * everything that comes out. The fixture serves pictures of several formats from a local site,
 * next to links that fail or lead to a web page. After the pass the test compares the counters,
 * the log, the observer's reports and the job folder. It then reads the result twice, through
 * openpyxl and through the program's own reader, so that an error shared by writer and reader
 * would still be noticed.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "pass_support.h"
#include "processing/workbook_pass.h"
#include "xlsx/workbook.h"

namespace processing {
namespace {

using nlohmann::json;
using pass_test::FixtureSheet;
using pass_test::PictureSite;
using pass_test::RecordingObserver;
using pass_test::TempDir;
namespace fs = std::filesystem;

// Drawing units per pixel: an inch has 914400 of them and 96 pixels, and 914400 / 96 = 9525.
constexpr std::int64_t EMU = 9525;

// Column and row count from zero here, so a picture on C2 is found at column 2, row 1. The pointer
// leads into the given sheet and is valid only as long as that lives.
const json* picture_at(const json& sheet, int col, int row) {
    for (const json& pic : sheet["images"]) {
        if (pic["col"] == col && pic["row"] == row) {
            return &pic;
        }
    }
    return nullptr;
}

bool in_log(const core::LogCapture& log, const std::string& line) {
    return log.contains(core::LogLevel::Info, line);
}

class E2eRun : public ::testing::Test {
  protected:
    TempDir dir{"veltrano-e2e"};
    PictureSite site;
    // The space becomes an underscore in file names, reports and messages, while the sheet in the
    // workbook keeps its title.
    const std::string sheet1 = "商品 列表";
    const std::string file_part = "商品_列表";
    // Set by fixture(), so it has no meaning before that call.
    bool with_avif = false;

    // missing.jpg and gone.png are not registered with the site, so their downloads fail. fake.jpg
    // has the name of a picture but delivers HTML.
    fs::path fixture() {
        site.add("/p/photo1.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(640, 480)});
        site.add("/p/alpha.png", {200, "image/png", pass_test::png_bytes(320, 480, true)});
        site.add("/p/wide.webp", {200, "image/webp", pass_test::webp_bytes(1000, 500)});
        site.add("/p/anim.gif", {200, "image/gif", pass_test::gif_bytes(100, 50)});
        site.add("/p/page.html", {200, "text/html; charset=utf-8", "<html>hello</html>"});
        site.add("/p/fake.jpg", {200, "text/html", "<html>no picture here</html>"});
        // An empty result means that no AVIF data could be made here. Its cell is then left out,
        // and the expectations below shrink with it.
        const std::string avif = pass_test::avif_bytes(200, 100);
        with_avif = !avif.empty();
        if (with_avif) {
            site.add("/p/pic.avif", {200, "image/avif", avif});
        }

        // Row, column, text and, for some, a separate hyperlink target. C3 and C6 show a caption
        // and carry the URL only in the hyperlink, while the other links are the cell text itself.
        std::vector<pass_test::FixtureCell> cells = {
            {1, 1, "标题"},
            {2, 3, site.url("/p/photo1.jpg")},
            {3, 3, "查看图片", site.url("/p/alpha.png")},
            {4, 3, site.url("/p/wide.webp")},
            {2, 4, site.url("/p/anim.gif")},
            {5, 3, site.url("/p/missing.jpg")},
            {6, 3, "失效链接", site.url("/p/gone.png")},
            {7, 3, site.url("/p/page.html?lang=zh")},
            {8, 3, site.url("/p/fake.jpg")},
        };
        if (with_avif) {
            cells.push_back({3, 4, site.url("/p/pic.avif")});
        }
        // Column 3 starts at width 10 and row 2 at height 200, so the pass has to widen the one
        // and lower the other.
        FixtureSheet first{sheet1, cells, {{3, 10.0}}, {{2, 200.0}}};
        FixtureSheet second{"Sheet2", {{2, 3, site.url("/p/photo1.jpg")}}};
        // The second sheet is active, has D4 selected and is scrolled to B3, which gives the pass
        // a view to reset.
        second.active = true;
        second.selection = "D4";
        // The extension is in capitals to check that it is accepted and carried over to the
        // result's name.
        fs::path input = dir.path() / "Book1.XLSX";
        pass_test::write_workbook(input, {first, second});
        pass_test::patch_package_entry(input, "xl/worksheets/sheet2.xml", [](std::string xml) {
            const size_t at = xml.find("<sheetView ");
            // "<sheetView " has 11 characters, so the attribute lands right behind the blank that
            // follows the tag name.
            return xml.insert(at + 11, "topLeftCell=\"B3\" ");
        });
        return input;
    }
};

TEST_F(E2eRun, WholePassReadBackByOpenpyxlAndOurReader) {
    const fs::path input = fixture();
    // Kept for comparison after the pass, which must not change the user's file.
    const std::string input_bytes = pass_test::read_file(input);
    RecordingObserver observer;
    WorkbookPass pass(observer, pass_test::quick_fetch_config());
    core::LogCapture log;
    const PassResult result = pass.process_xlsx(input.string(), (dir.path() / "out").string(), 100);
    // Four or five pictures on the first sheet, depending on AVIF, and one on the second.
    const int pictures = with_avif ? 6 : 5;

    // Counters and the problem list.
    EXPECT_EQ(result.processed_images, pictures);
    // The four others are the two missing files, the web page and the false JPEG. The page counts
    // as a cell although it is skipped and not failed.
    EXPECT_EQ(result.total_cells, pictures + 4);
    // The page is passed over and named too.
    ASSERT_EQ(result.error_messages.size(), 4u);
    EXPECT_EQ(result.skipped_cells, 1);
    // rfind with position 0 tests the beginning only; the rest is the transport's own error text.
    EXPECT_EQ(result.error_messages[0].rfind(
                  "工作表 [商品_列表] 单元格 [5, 3] 下载图片失败: 下载图片时出错: ", 0),
              0u);
    EXPECT_EQ(result.error_messages[1].rfind(
                  "工作表 [商品_列表] 单元格 [6, 3] 下载图片失败: 下载图片时出错: ", 0),
              0u);
    EXPECT_EQ(
        result.error_messages[2].rfind(
            "工作表 [商品_列表] 单元格 [7, 3] 跳过的链接: 不是图片（Content-Type: text/html", 0),
        0u);
    EXPECT_EQ(result.error_messages[3],
              "工作表 [商品_列表] 单元格 [8, 3] 下载图片失败: 下载的内容不是图片");
    // The log gets the whole list as one warning, a heading followed by one problem per line in
    // the order of error_messages.
    std::string problems = "处理过程中遇到以下问题：";
    for (const std::string& m : result.error_messages) {
        problems += "\n" + m;
    }
    EXPECT_TRUE(log.contains(core::LogLevel::Warning, problems));

    const std::vector<StatusReport> reports = observer.reports();
    // One report after every placed picture, every failed download and the passed-over page.
    ASSERT_EQ(reports.size(), static_cast<size_t>(pictures) + 4);
    for (size_t i = 0; i < reports.size(); ++i) {
        // Reports arrive one cell at a time: total and skipped together grow by exactly one from
        // each to the next. Total leaves the skipped page out, so it must equal success plus
        // failed.
        EXPECT_EQ(*reports[i].total + *reports[i].skipped, static_cast<int>(i) + 1);
        EXPECT_EQ(*reports[i].success + *reports[i].failed, *reports[i].total);
    }
    EXPECT_EQ(reports.back().skipped, 1);
    EXPECT_EQ(reports.back().success, pictures);
    EXPECT_EQ(reports.back().failed, 3);
    // The first report comes from row 2 of 8, since the heading in A1 is no link and is not
    // reported.
    EXPECT_EQ(reports.front().row, "2/8");
    EXPECT_EQ(reports.front().sheet, "商品_列表");
    EXPECT_EQ(reports.back().row, "2/2");
    EXPECT_EQ(reports.back().sheet, "Sheet2");

    // The job folder.
    const fs::path job = core::to_path(*pass.output_dir());
    EXPECT_TRUE(std::regex_match(job.filename().string(), std::regex("Book1_\\d{8}_\\d{6}")));
    // Names consist of row, column and sheet. The false JPEG leaves its content in a .debug.txt
    // file instead of a picture, and the two failed downloads leave nothing.
    std::vector<std::string> originals = {"2_3_商品_列表.jpg", "2_4_商品_列表.gif",
                                          "3_3_商品_列表.png", "4_3_商品_列表.webp",
                                          "8_3_商品_列表.jpg.debug.txt"};
    // The WebP copy keeps its .webp name although the picture placed in the workbook is a JPEG.
    std::vector<std::string> compressed = {"2_3_商品_列表.jpg", "2_4_商品_列表.gif",
                                           "3_3_商品_列表.png", "4_3_商品_列表.webp"};
    if (with_avif) {
        originals.push_back(
            "3_4_商品_列表.avif.avif");             // ".jpg" added by the download, then corrected
        compressed.push_back("3_4_商品_列表.jpg");  // AVIF copies are JPEG
    }
    originals.push_back("2_3_Sheet2.jpg");
    compressed.push_back("2_3_Sheet2.jpg");
    // The listings are compared as sorted names, so the entries appended above have to be brought
    // into order first.
    std::sort(originals.begin(), originals.end());
    std::sort(compressed.begin(), compressed.end());
    EXPECT_EQ(pass_test::file_names(job / "原图"), originals);
    EXPECT_EQ(pass_test::file_names(job / "压缩后图片"), compressed);
    EXPECT_EQ(pass_test::read_file(job / "原图" / "8_3_商品_列表.jpg.debug.txt"),
              "<html>no picture here</html>");
    std::string result_name;
    for (const std::string& name : pass_test::file_names(job)) {
        if (name.find("_处理完成_") != std::string::npos) {
            result_name = name;
        }
    }
    EXPECT_TRUE(std::regex_match(result_name, std::regex("Book1_处理完成_\\d{8}_\\d{6}\\.XLSX")))
        << result_name;
    EXPECT_EQ(pass_test::read_file(input), input_bytes);

    // Read back by openpyxl.
    const json book = xlsx_fixtures::openpyxl_dump(job / result_name);
    // The first sheet must be the active one, although the input was saved with the second in
    // front.
    EXPECT_EQ(book["sheetnames"][book["active"].get<int>()], sheet1);
    ASSERT_EQ(book["sheets"].size(), 2u);
    const json& s1 = book["sheets"][0];
    const json& s2 = book["sheets"][1];
    for (const json* s : {&s1, &s2}) {
        EXPECT_EQ((*s)["top_left"], "A1");
        EXPECT_EQ((*s)["selection"].at(0)["activeCell"], "A1");
        EXPECT_EQ((*s)["selection"].at(0)["sqref"], "A1");
    }
    EXPECT_TRUE(s1["tab_selected"].get<bool>());
    EXPECT_FALSE(s2["tab_selected"].get<bool>());

    // Column and row from zero, width in pixels. The height is not listed because it is 100 for
    // all of them.
    struct Expected {
        int col, row;
        std::int64_t width;
        const char* format;
    };
    // Widths follow from the height of 100 and are cut, not rounded: 640 x 480 gives 133.3 and so
    // 133, 320 x 480 gives 66.7 and so 66. The 100 x 50 GIF is enlarged to 200.
    std::vector<Expected> placed = {
        {2, 1, 133, "jpeg"}, {2, 2, 66, "png"}, {2, 3, 200, "jpeg"}, {3, 1, 200, "gif"}};
    if (with_avif) {
        placed.push_back({3, 2, 200, "jpeg"});
    }
    EXPECT_EQ(s1["images"].size(), placed.size());
    for (const Expected& e : placed) {
        SCOPED_TRACE(std::to_string(e.col) + "," + std::to_string(e.row));
        const json* pic = picture_at(s1, e.col, e.row);
        ASSERT_NE(pic, nullptr);
        EXPECT_EQ((*pic)["anchor"], "OneCellAnchor");
        EXPECT_EQ((*pic)["cx"], e.width * EMU);
        EXPECT_EQ((*pic)["cy"], 100 * EMU);
        EXPECT_EQ((*pic)["format"], e.format);
    }
    for (const char* row : {"2", "3", "4"}) {
        // Row heights are in points: 100 pixels at 96 per inch are 75 points. Row 2 comes down
        // from 200.
        EXPECT_DOUBLE_EQ(s1["row_heights"][row].get<double>(), 75.0);
    }
    // C: from its stored 10.7109375 (libxlsxwriter's form of 10) to 19.0, kept at 66 px,
    // widened to 200 px.
    EXPECT_DOUBLE_EQ(s1["column_widths"]["C"].get<double>(), 200 / 7.0);
    EXPECT_DOUBLE_EQ(s1["column_widths"]["D"].get<double>(), 200 / 7.0);
    EXPECT_TRUE(in_log(log, "更新列 C 宽度: 10.7109375 -> 19.0"));
    EXPECT_TRUE(in_log(log, "保持列 C 现有宽度: 19.0，当前图片所需宽度: 9.428571428571429"));
    EXPECT_TRUE(in_log(log, "更新列 C 宽度: 19.0 -> 28.571428571428573"));
    // The next sheet starts with no recorded widths.
    EXPECT_DOUBLE_EQ(s2["column_widths"]["C"].get<double>(), 19.0);
    ASSERT_EQ(s2["images"].size(), 1u);
    EXPECT_EQ(s2["images"][0]["cx"], 133 * EMU);

    // The photo both sheets show is stored once: one media part per distinct compressed file.
    std::set<std::string> distinct;
    for (const std::string& name : compressed) {
        distinct.insert(pass_test::read_file(job / "压缩后图片" / core::to_path(name)));
    }
    // Only the photo occurs twice with equal content; with AVIF that makes five distinct contents
    // among six files.
    EXPECT_EQ(distinct.size(), compressed.size() - 1);
    std::size_t media = 0;
    for (const auto& [name, content] : xlsx_fixtures::read_entries(job / result_name)) {
        if (name.rfind("xl/media/", 0) == 0) {
            ++media;
            // Each media part must match a compressed file byte for byte. Together with the equal
            // counts below, this rules out a picture stored twice.
            EXPECT_EQ(distinct.count(content), 1u) << name;
        }
    }
    EXPECT_EQ(media, distinct.size());

    const json& cells = s1["stored_cells"];
    EXPECT_EQ(cells["A1"]["value"], "标题");
    EXPECT_FALSE(cells.contains("C2"));  // no value and no hyperlink left
    EXPECT_FALSE(cells.contains("C4"));
    // C3 loses its caption but keeps its hyperlink, so the cell still exists. C2 held nothing
    // except the URL text and is gone.
    EXPECT_TRUE(cells["C3"]["value"].is_null());
    EXPECT_EQ(cells["C3"]["hyperlink"]["target"], site.url("/p/alpha.png"));
    const std::string c5 = cells["C5"]["value"];
    EXPECT_EQ(c5.rfind("[下载图片失败], 原因: 下载图片时出错: ", 0), 0u) << c5;
    // The original URL closes the message, so the user can still find the link whose text was
    // overwritten.
    EXPECT_TRUE(core::ends_with(
        c5, "，请添加客服微信获取本地处理工具，可无限制处理" + site.url("/p/missing.jpg")));
    EXPECT_TRUE(core::ends_with(cells["C6"]["value"].get<std::string>(), site.url("/p/gone.png")));
    EXPECT_EQ(cells["C6"]["hyperlink"]["target"], site.url("/p/gone.png"));
    // A link that was passed over keeps its cell exactly as it was.
    EXPECT_EQ(cells["C7"]["value"], site.url("/p/page.html?lang=zh"));
    EXPECT_EQ(
        cells["C8"]["value"],
        "[下载图片失败], 原因: 下载的内容不是图片，请添加客服微信获取本地处理工具，可无限制处理" +
            site.url("/p/fake.jpg"));

    // Read back by our own layer.
    xlsx::Workbook ours = xlsx::Workbook::load(job / result_name);
    EXPECT_EQ(ours.sheet_titles(), (std::vector<std::string>{sheet1, "Sheet2"}));
    std::map<std::string, std::string> texts;
    ours.sheet(0).walk([&](const xlsx::Cell& cell) {
        // Cells without a value, such as the emptied C3, stay out of the map, so the counts below
        // can treat them like removed cells.
        if (cell.kind != xlsx::CellKind::Empty) {
            texts[cell.coordinate()] = cell.value;
        }
    });
    EXPECT_EQ(texts.count("C2") + texts.count("C3") + texts.count("C4") + texts.count("D2"), 0u);
    EXPECT_EQ(texts.at("C5"), c5);
    EXPECT_EQ(texts.at("C7"), site.url("/p/page.html?lang=zh"));
}

}  // namespace
}  // namespace processing
