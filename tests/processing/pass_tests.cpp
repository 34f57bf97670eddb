/*
 * Runs WorkbookPass from end to end over small generated workbooks and a test picture site, then
 * checks the saved workbook, the progress lines, status reports, log and job folder. PassTest
 * supplies a temporary folder, the site and the output path; a PassRun holds one observer, one
 * pass and its result. A test first registers what the site serves and writes a workbook whose
 * cells hold the site's links, and only then calls process_xlsx. Several tests change files from
 * inside the run, through the observer's on_progress hook, so they depend on the exact wording of
 * the progress lines. PassOutcome puts a table of single-cell cases through one common set of
 * checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <string_view>

#include "core/log.h"
#include "core/path_limits.h"
#include "core/paths.h"
#include "core/text.h"
#include "net/proxy.h"
#include "pass_support.h"
#include "processing/workbook_pass.h"
#include "xlsx/workbook.h"

namespace processing {
namespace {

using pass_test::FixtureCell;
using pass_test::FixtureSheet;
using pass_test::PictureSite;
using pass_test::RecordingObserver;
using pass_test::Resource;
using pass_test::TempDir;
using pass_test::with_site;
namespace fs = std::filesystem;

// A folder nobody may create folders in; empty where the platform has none.
#ifdef _WIN32
constexpr std::string_view kUnwritableFolder;
#else
constexpr std::string_view kUnwritableFolder = "/sys";
#endif

// One run with what it leaves behind. Members are initialised in the order of their declaration
// and the pass is constructed from the observer, so the observer must stay above it.
struct PassRun {
    RecordingObserver observer;
    WorkbookPass pass{observer, pass_test::quick_fetch_config()};
    PassResult result;

    // Works only while the pass has an output folder. After a failed load output_dir() is empty,
    // so a test that needs the path of a failed run notes it from a hook while the run is still
    // going.
    fs::path job() const { return core::to_path(pass.output_dir().value()); }
    // Runs the pass and returns what it threw, or "" where it did not throw.
    std::string failure(const std::string& input, const std::string& output) {
        // Only exceptions derived from std::exception are turned into text; anything else still
        // reaches gtest as an error. The PassResult is dropped here, so a test that needs the
        // counters calls process_xlsx itself.
        try {
            pass.process_xlsx(input, output);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    // The result workbook in the job folder.
    fs::path result_file() const {
        // Looks at the top level of the job folder only and takes the first match. Directory order
        // is unspecified, so this suits runs that leave a single file with the marker in its name;
        // a test that plants more of them has to search by contents.
        for (const auto& entry : fs::directory_iterator(job())) {
            if (entry.is_regular_file() &&
                core::to_utf8(entry.path().filename()).find("_处理完成_") != std::string::npos) {
                return entry.path();
            }
        }
        // Throwing stops the test at the real cause, instead of handing on an empty path that
        // would fail later as an unreadable workbook.
        throw std::runtime_error("no result workbook");
    }
};

// Cell texts of a sheet as our own reader sees them.
std::map<std::string, std::string> cell_texts(const fs::path& workbook, std::size_t sheet = 0) {
    xlsx::Workbook wb = xlsx::Workbook::load(workbook);
    std::map<std::string, std::string> out;
    wb.sheet(sheet).walk([&](const xlsx::Cell& cell) {
        // Empty cells are left out of the map, and the tests build on that: count("B2") == 0 means
        // the cell lost its text to a picture, while at("B2") throws, and so fails the test, when
        // a text that should have stayed is gone.
        if (cell.kind != xlsx::CellKind::Empty) {
            out[cell.coordinate()] = cell.value;
        }
    });
    return out;
}

// True when `expected` occurs in `lines` in this order (other lines may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& expected) {
    // Index of the next expected line. It moves only on an exact match, so with expected {b, a}
    // and lines {a, b} the first a is passed by, b is matched and a is then reported missing.
    // Taking the earliest match is enough, since it leaves the most lines for the rest.
    size_t at = 0;
    for (const std::string& line : lines) {
        if (at < expected.size() && line == expected[at]) {
            ++at;
        }
    }
    if (at == expected.size()) {
        return ::testing::AssertionSuccess();
    }
    // The index is in range here, because it stopped short of the end. The line it names may still
    // occur in the list, only before its predecessor.
    return ::testing::AssertionFailure() << "missing in order: " << expected[at];
}

// gtest constructs a new fixture object for each test, so folder and site are not shared between
// tests. The folder is declared before the output path because that path is derived from it.
// Nothing here creates the output folder; that is left to the run.
class PassTest : public ::testing::Test {
  protected:
    TempDir dir{"veltrano-pass"};
    PictureSite site;
    fs::path out = dir.path() / "out";

    // The default name matters beyond this helper: the job folder and the result take their names
    // from it, and many tests match patterns that begin with "book_".
    fs::path workbook(const std::vector<FixtureSheet>& sheets,
                      const std::string& name = "book.xlsx") {
        fs::path path = dir / name;
        pass_test::write_workbook(path, sheets);
        return path;
    }
};

// Each row ends in a different way: row 1 is a link in the text, row 2 a link behind the text, row
// 3 a web page, row 4 an empty 204 answer that fails at the download, and row 5 two links in one
// cell. The second sheet is empty and shows that such a sheet still gets its opening line.
TEST_F(PassTest, GoldenProgressLinesStatusReportsAndLogOfASmallRun) {
    site.add("/a.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(64, 48)});
    site.add("/pic", {200, "image/png", pass_test::png_bytes(40, 40)});
    site.add("/page", {200, "text/html", "<html></html>"});
    site.add("/empty.jpg", {204, "", ""});
    const std::string a = site.url("/a.jpg"), pic = site.url("/pic"), page = site.url("/page"),
                      empty = site.url("/empty.jpg");
    const std::string multi = "http://x.example/a.jpg?u=http://y.example/b.jpg";
    const fs::path input = workbook(
        {{"My Sheet", {{1, 1, a}, {2, 2, "图片", pic}, {3, 1, page}, {4, 1, empty}, {5, 1, multi}}},
         {"Empty", {}}});

    core::LogCapture log;
    PassRun run;
    run.result = run.pass.process_xlsx(input.string(), out.string(), 100);
    const std::string job = run.job().string();
    const std::string downloads = core::join_path(job, "原图");
    const std::string result_name = core::to_utf8(run.result_file().filename());
    EXPECT_TRUE(std::regex_match(result_name, std::regex("book_处理完成_\\d{8}_\\d{6}\\.xlsx")));
    EXPECT_TRUE(
        std::regex_match(core::to_utf8(run.job().filename()), std::regex("book_\\d{8}_\\d{6}")));

    // Compared as a whole, so an added, missing or moved line fails the test. The page is turned
    // down by its content type and gets no download lines. The empty answer passes that check and
    // fails one step later. The cell with two links never reaches the check, so its URL is not
    // announced either.
    const std::vector<std::string> golden = {
        "开始处理Excel文件: " + input.string(),
        "输出目录: " + out.string(),
        net::start_proxy_run(),  // "不使用代理" unless the environment names a proxy
        "图片放置方式: " + std::string(placement_label(xlsx::Placement::Floating)),
        "创建输出目录: " + job,
        "Excel文件包含 2 个工作表: My Sheet, Empty",
        "\n开始处理工作表: My Sheet",
        "判断URL是否为图片" + a,
        "确认为图片URL准备下载",
        "准备下载图片: " + a + " 保存到: " + core::join_path(downloads, "1_1_My_Sheet.jpg"),
        "下载图片成功",
        "成功压缩图片",
        "判断URL是否为图片" + pic,
        "确认为图片URL准备下载",
        "准备下载图片: " + pic + " 保存到: " + core::join_path(downloads, "2_2_My_Sheet.jpg"),
        "下载图片成功",
        "成功压缩图片",
        "判断URL是否为图片" + page,
        "非图片URL，跳过处理，原因: 不是图片（Content-Type: text/html）",
        "判断URL是否为图片" + empty,
        "确认为图片URL准备下载",
        "准备下载图片: " + empty + " 保存到: " + core::join_path(downloads, "4_1_My_Sheet.jpg"),
        "下载图片失败: " + empty + ", 原因: 下载图片失败，HTTP状态码: 204",
        "检测到单元格含有多个图片链接，跳过处理",
        "\n开始处理工作表: Empty",
        "\n开始保存Excel文件...",
        "Excel文件已保存为: " + result_name,
        "\n处理完成:\n- 成功处理图片: 2 张\n- 处理失败: 1 张\n- 总计处理: 3 张\n- 跳过的链接: 2 "
        "个\n- 输出目录: " +
            job,
    };
    EXPECT_EQ(run.observer.lines(), golden);

    // The failed download counts and is reported like a placed picture; so is each link passed
    // over, in its own figure.
    const std::vector<StatusReport> reports = run.observer.reports();
    ASSERT_EQ(reports.size(), 5u);
    // The figures are placed, failed, their sum and links passed over. Row 4 gives 2 + 1 = 3 with
    // the page from row 3 still counted as 1, and row 5 raises only the last figure. The sheet
    // already appears with its underscore in the first report.
    EXPECT_EQ(reports[0], (StatusReport{"1/5", "My_Sheet", 1, 0, 1, 0}));
    EXPECT_EQ(reports[1], (StatusReport{"2/5", "My_Sheet", 2, 0, 2, 0}));
    EXPECT_EQ(reports[2], (StatusReport{"3/5", "My_Sheet", 2, 0, 2, 1}));
    EXPECT_EQ(reports[3], (StatusReport{"4/5", "My_Sheet", 2, 1, 3, 1}));
    EXPECT_EQ(reports[4], (StatusReport{"5/5", "My_Sheet", 2, 1, 3, 2}));

    const std::string problem =
        "工作表 [My_Sheet] 单元格 [4, 1] 下载图片失败: 下载图片失败，HTTP状态码: 204";
    const std::string problems =
        "工作表 [My_Sheet] 单元格 [3, 1] 跳过的链接: 不是图片（Content-Type: text/html）: " + page +
        "\n" + problem +
        "\n工作表 [My_Sheet] 单元格 [5, 1] 跳过的链接: 单元格含有多个图片链接: " + multi;
    EXPECT_EQ(run.result.processed_images, 2);
    // Four of the five link cells, because the one with two links is dropped before it is counted.
    // The page counts here and among the skipped ones too, so the figures overlap: 2 placed + 1
    // failed + 1 page make 4, while page and double link make 2 skipped.
    EXPECT_EQ(run.result.total_cells, 4);
    EXPECT_EQ(run.result.skipped_cells, 2);
    EXPECT_FALSE(run.result.stopped);
    EXPECT_EQ(finish_message(run.result), "任务完成");

    const std::string bar = "--------------";
    // Only the order is checked, as other log lines come between. The display size keeps the
    // proportions of the 64x48 picture at the height of 100: 100 * 64 / 48 = 133.3, hence 133x100.
    EXPECT_TRUE(in_order(
        log.messages(),
        {"处理xlsx格式", "Excel文件包含 2 个工作表: My Sheet, Empty",
         "\n---------------共计[2] 个工作表，当前工作表 [My Sheet]，当前处理表格行数[1/5]" + bar,
         "确认工作表 [My Sheet] 单元格 [1, 1] 包含图片URL: " + a,
         "成功处理图片(1/1): " + a + ", 显示尺寸: 133x100, 原始尺寸: 64x48",
         "当前处理行数1/5，当前sheet名称My_Sheet，成功数量1，失败数量0，共计1", "超链接值为" + pic,
         "\n---------------共计[2] 个工作表，当前工作表 [My_Sheet]，当前处理表格行数[2/5]" + bar,
         "工作表 [My_Sheet] 单元格 [3, 1] 包含非图片URL，跳过处理: " + page,
         "下载图片失败: " + empty + ", 原因: 下载图片失败，HTTP状态码: 204",
         "当前处理行数4/5，当前sheet名称My_Sheet，成功数量2，失败数量1，共计3",
         "这个单元格含有多个图片链接，跳过处理", "完成处理工作表: My_Sheet",
         "完成处理工作表: Empty", "开始保存文件", "处理过程中遇到以下问题：\n" + problems}));
    // The ordered check above ignores levels, so they are pinned here: the collected problems go
    // out as a single warning, a failed download as an error of its own.
    EXPECT_TRUE(log.contains(core::LogLevel::Warning, "处理过程中遇到以下问题：\n" + problems));
    EXPECT_TRUE(log.contains(core::LogLevel::Error,
                             "下载图片失败: " + empty + ", 原因: 下载图片失败，HTTP状态码: 204"));

    const auto texts = cell_texts(run.result_file());
    // A placed picture takes the text out of its cell, also where the text was only a label in
    // front of a hyperlink. A skipped cell keeps its text, and a failed one has it replaced by the
    // reason with the link at the end.
    EXPECT_EQ(texts.count("A1"), 0u);
    EXPECT_EQ(texts.count("B2"), 0u);
    EXPECT_EQ(texts.at("A3"), page);
    EXPECT_EQ(texts.at("A4"),
              "[下载图片失败], 原因: 下载图片失败，HTTP状态码: "
              "204，请添加客服微信获取本地处理工具，可无限制处理" +
                  empty);
    EXPECT_EQ(texts.at("A5"), multi);
}

// What a pass does with one link cell at B2 of sheet "S", case by case.
struct OutcomeCase {
    const char* name;
    FixtureCell cell;  // {row, column, text, hyperlink}, with "{site}" replaced
    // Registered on the site before the run. A path that is not listed is answered with 404, which
    // the cases about missing pictures rely on.
    std::vector<std::pair<std::string, Resource>> resources = {};
    // The line chosen decides which step finds its file gone. Emptying the folder of downloads
    // after the download line leaves nothing to compress, and the cell ends neither placed nor
    // failed. Emptying the folder of compressed pictures after the compression line makes the
    // placement fail, which counts as a failure.
    const char* hook_line = "";    // when this progress line is sent, the hook runs
    const char* hook_folder = "";  // ... and empties this folder of the job folder
    // The defaults fit a cell that was counted and then had no other effect, as in
    // DownloadedFileMissing. A link dropped before the URL check, such as one in capitals, has to
    // set total_cells to 0.
    int total_cells = 1, processed = 0, failed = 0, skipped = 0;
    const char* cell_text = "{same}";  // expected text afterwards ("" = none; "{same}" = unchanged)
    const char* problem_prefix = "";   // expected problem entry prefix ("" = none)
    const char* window_line = "";      // a progress line that must be sent ("" = none)
    // Each case of the table sets this to 1, also where the cell is passed over: one link cell
    // gives one status report, whatever becomes of it.
    size_t reports = 0;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Joins the folder, site and workbook helper of PassTest with the table's parameter. As each case
// gets its own fixture object, resources registered for one case are not served in the next.
class PassOutcome : public PassTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Puts a single cell at B2 through a complete run and compares its traces with the table row:
// counters, summary line, number of reports, an optional progress line, the text left in the cell
// and the problem list.
TEST_P(PassOutcome, CountersCellProblemListAndWindow) {
    const OutcomeCase& c = GetParam();
    for (const auto& [path, resource] : c.resources) {
        site.add(path, resource);
    }
    FixtureCell cell = c.cell;
    // gtest builds the table before it creates any fixture, so the site does not exist yet when
    // the rows are written. They carry a placeholder instead, filled in here before the workbook
    // is saved.
    cell.text = with_site(cell.text, site);
    cell.hyperlink = with_site(cell.hyperlink, site);
    const fs::path input = workbook({{"S", {cell}}});

    PassRun run;
    // Runs inside process_xlsx, between two steps of the same cell. The comparison is exact: if
    // the progress line is reworded, the folder is no longer emptied and the case sees an ordinary
    // successful run instead.
    run.observer.on_progress = [&](const std::string& line) {
        if (line != c.hook_line) {
            return;
        }
        for (const auto& entry : fs::directory_iterator(run.job() / core::to_path(c.hook_folder))) {
            fs::remove(entry.path());
        }
    };
    run.result = run.pass.process_xlsx(input.string(), out.string(), 100);

    EXPECT_EQ(run.result.total_cells, c.total_cells);
    EXPECT_EQ(run.result.processed_images, c.processed);
    const std::vector<std::string> lines = run.observer.lines();
    // The total in the summary is placed plus failed and not total_cells: the NoPicture case has
    // total_cells 1 but a summary total of 0. The line about skipped links is expected only when
    // there is at least one of them.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "\n处理完成:\n- 成功处理图片: " + std::to_string(c.processed) +
                            " 张\n- 处理失败: " + std::to_string(c.failed) +
                            " 张\n- 总计处理: " + std::to_string(c.processed + c.failed) + " 张" +
                            (c.skipped ? "\n- 跳过的链接: " + std::to_string(c.skipped) + " 个"
                                       : std::string()) +
                            "\n- 输出目录: " + run.job().string()),
              lines.end());
    EXPECT_EQ(run.result.skipped_cells, c.skipped);
    EXPECT_EQ(run.observer.reports().size(), c.reports);
    if (*c.window_line) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), with_site(c.window_line, site)),
                  lines.end());
    }

    // The link the run worked with: the text if it starts with "http", otherwise the hyperlink
    // behind it. Calling rfind with position 0 can match only at the very start, so comparing its
    // result with 0 is a prefix test; the same idiom is used throughout these tests.
    const std::string original = cell.text.rfind("http", 0) == 0 ? cell.text : cell.hyperlink;
    const auto texts = cell_texts(run.result_file());
    // Three kinds of expectation meet here. An empty text means the cell must be gone from the
    // map. The unchanged text, or one that contains the site placeholder, is compared in full.
    // Anything else is a failure text, of which only the beginning and the link at the end are
    // pinned, because the error wording in between may vary.
    const std::string expected_text =
        std::string(c.cell_text) == "{same}" ? cell.text : with_site(c.cell_text, site);
    if (expected_text.empty()) {
        EXPECT_EQ(texts.count("B2"), 0u);
    } else if (std::string(c.cell_text).find("{site}") != std::string::npos ||
               std::string(c.cell_text) == "{same}") {
        EXPECT_EQ(texts.at("B2"), expected_text);
    } else {
        EXPECT_EQ(texts.at("B2").rfind(c.cell_text, 0), 0u) << texts.at("B2");
        EXPECT_TRUE(core::ends_with(texts.at("B2"), original)) << texts.at("B2");
    }
    if (*c.problem_prefix) {
        // An ASSERT and not an EXPECT, since the next check reads element 0 and must not run on an
        // empty list.
        ASSERT_EQ(run.result.error_messages.size(), 1u);
        EXPECT_EQ(run.result.error_messages[0].rfind(with_site(c.problem_prefix, site), 0), 0u)
            << run.result.error_messages[0];
    } else {
        EXPECT_TRUE(run.result.error_messages.empty());
    }
}

// A valid picture for tests in which its own size plays no part. Where a size is checked, the test
// builds its own.
const std::string kJpeg = pass_test::jpeg_bytes(80, 60);

// A 4 x 2 RLE8 BMP whose stream ends inside its first run.
std::string cut_rle_bmp() {
    // Appends the lowest bytes of a value, least significant first, as BMP fields are stored: 40
    // written with 4 bytes gives 28 00 00 00 in hex.
    auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    // Both literals contain zero bytes, at which a string built from the bare literal would end,
    // so their lengths are passed along. They must agree with the 8 and the 3 added up in the
    // header below.
    const std::string palette("\0\0\0\0\0\0\xFF\0", 8);
    const std::string stream("\2\1\0", 3);
    std::string bmp = "BM";
    // File size: 14 bytes of file header, 40 of info header, 8 of palette and 3 of stream, 65 in
    // all. The pixel offset below leaves out the stream and is 62. Both figures are true to the
    // bytes present, so the decoder can object only to the stream itself.
    le(bmp, 14 + 40 + 8 + 3, 4);
    le(bmp, 0, 4);
    le(bmp, 14 + 40 + 8, 4);
    // The info header begins with its own size, 40, then width 4 and height 2. The two 16-bit
    // fields after this loop are one plane and 8 bits per pixel.
    for (std::uint32_t v : {40u, 4u, 2u}) {
        le(bmp, v, 4);
    }
    le(bmp, 1, 2);
    le(bmp, 8, 2);
    // Compression 1 is RLE8 and 3 is the size of the stream. After two unset resolutions come the
    // 2 palette colours in use and 0 for the important ones.
    for (std::uint32_t v : {1u, 3u, 0u, 0u, 2u, 0u}) {
        le(bmp, v, 4);
    }
    return bmp + palette + stream;
}

// Complete as it stands. The table serves its first half, so the header announces more pixel rows
// than the data holds.
const std::string kBmp = pass_test::bmp_bytes(40, 20);

// Rows name only the fields that differ from the defaults, and designated initialisers have to
// follow the order in which OutcomeCase declares them. The last argument takes the test name from
// the row, and gtest requires such names to be unique and made of letters, digits and underscores.
// A row that is placed expects an empty cell text; one whose picture fails after the download
// keeps the link in its cell, whereas a failed download or an error in the link itself replaces
// the text.
INSTANTIATE_TEST_SUITE_P(
    PassOutcomeTable, PassOutcome,
    ::testing::Values(
        OutcomeCase{
            .name = "MoreThanOneLink",
            .cell = {2, 2, "{site}/a.jpg?next={site}/b.jpg"},
            .total_cells = 0,
            .skipped = 1,
            .problem_prefix = "工作表 [S] 单元格 [2, 2] 跳过的链接: 单元格含有多个图片链接: ",
            .window_line = "检测到单元格含有多个图片链接，跳过处理",
            .reports = 1},
        OutcomeCase{
            .name = "NoPicture",
            .cell = {2, 2, "{site}/page"},
            .resources = {{"/page", {200, "text/html", "<p>hi</p>"}}},
            .skipped = 1,
            .problem_prefix = "工作表 [S] 单元格 [2, 2] 跳过的链接: 不是图片（Content-Type: ",
            .window_line = "非图片URL，跳过处理，原因: 不是图片（Content-Type: text/html）",
            .reports = 1},
        OutcomeCase{
            .name = "NoPictureAt404",
            .cell = {2, 2, "{site}/gone"},
            .skipped = 1,
            .problem_prefix =
                "工作表 [S] 单元格 [2, 2] 跳过的链接: HEAD请求失败，HTTP状态码: 404 Not Found",
            .reports = 1},
        // The exact test is case-sensitive and takes no blanks, on purpose: such a cell stays as
        // it is, passed over with what to fix.
        OutcomeCase{
            .name = "LinkInCapitals",
            .cell = {2, 2, "HTTPS://x.example/a.jpg"},
            .total_cells = 0,
            .skipped = 1,
            .problem_prefix =
                "工作表 [S] 单元格 [2, 2] 跳过的链接: 链接须以小写 http:// 或 https:// 开头: "
                "HTTPS://x.example/a.jpg",
            .window_line = "链接须以小写 http:// 或 https:// 开头，跳过处理",
            .reports = 1},
        OutcomeCase{.name = "LinkWithBlanks",
                    .cell = {2, 2, " http://x.example/a.jpg"},
                    .total_cells = 0,
                    .skipped = 1,
                    .problem_prefix = "工作表 [S] 单元格 [2, 2] 跳过的链接: 链接前后有空格: ",
                    .window_line = "链接前后有空格，跳过处理",
                    .reports = 1},
        OutcomeCase{.name = "DownloadFailedKeepsHyperlink",
                    .cell = {2, 2, "查看", "{site}/gone.jpg"},
                    .failed = 1,
                    .cell_text = "[下载图片失败], 原因: 下载图片时出错: ",
                    .problem_prefix = "工作表 [S] 单元格 [2, 2] 下载图片失败: 下载图片时出错: ",
                    .reports = 1},
        OutcomeCase{.name = "DownloadedFileMissing",
                    .cell = {2, 2, "{site}/a.jpg"},
                    .resources = {{"/a.jpg", {200, "image/jpeg", kJpeg}}},
                    .hook_line = "下载图片成功",
                    .hook_folder = "原图",
                    .window_line = "下载图片成功",
                    .reports = 1},
        OutcomeCase{.name = "CompressionError",
                    .cell = {2, 2, "{site}/bad.avif"},
                    .resources = {{"/bad.avif",
                                   {200, "image/avif",
                                    std::string("\0\0\0\x18"
                                                "ftypavif\0\0\0\0avifmif1garbage",
                                                31)}}},
                    .failed = 1,
                    .problem_prefix = "图片处理出错: ",
                    .reports = 1},
        OutcomeCase{.name = "PlacementError",
                    .cell = {2, 2, "{site}/a.jpg"},
                    .resources = {{"/a.jpg", {200, "image/jpeg", kJpeg}}},
                    .hook_line = "成功压缩图片",
                    .hook_folder = "压缩后图片",
                    .failed = 1,
                    .problem_prefix = "图片处理出错: ",
                    .reports = 1},
        // The compressor cannot read it, and the original it falls back to is no picture
        // either: placed undecodable, it would count as a success.
        OutcomeCase{.name = "BmpWithRowsMissing",
                    .cell = {2, 2, "{site}/a.bmp"},
                    .resources = {{"/a.bmp", {200, "image/bmp", kBmp.substr(0, kBmp.size() / 2)}}},
                    .failed = 1,
                    .problem_prefix = "图片处理出错: BMP pixel data is truncated",
                    .reports = 1},
        OutcomeCase{.name = "BmpWithItsStreamCutShort",
                    .cell = {2, 2, "{site}/a.bmp"},
                    .resources = {{"/a.bmp", {200, "image/bmp", cut_rle_bmp()}}},
                    .failed = 1,
                    .problem_prefix = "图片处理出错: BMP compressed data is truncated",
                    .reports = 1},
        OutcomeCase{.name = "OtherErrorInTheSequence",
                    .cell = {2, 2, "http://[bad/x.jpg"},
                    .failed = 1,
                    .cell_text = "处理图片时出错 ",
                    .problem_prefix = "处理图片时出错 http://[bad/x.jpg: ",
                    .reports = 1},
        OutcomeCase{
            .name = "CursorServedAsIconIsPlaced",
            .cell = {2, 2, "{site}/pointer.cur"},
            .resources = {{"/pointer.cur", {200, "image/x-icon", pass_test::cur_bytes(24, 24)}}},
            .processed = 1,
            .cell_text = "",
            .window_line = "成功压缩图片",
            .reports = 1},
        OutcomeCase{.name = "PicturePlaced",
                    .cell = {2, 2, "{site}/a.jpg"},
                    .resources = {{"/a.jpg", {200, "image/jpeg", kJpeg}}},
                    .processed = 1,
                    .cell_text = "",
                    .window_line = "成功压缩图片",
                    .reports = 1}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// A run that met no link cell says, last, what counts as one; a run that met one does not
// (the golden run above), also when the link was no picture.
TEST_F(PassTest, RunWithoutLinkCellsEndsWithWhatALinkIs) {
    // Repeated here word for word, since the last progress line is compared with it as a whole.
    const std::string hint =
        "未找到图片链接：只有以 http:// 或 https:// 开头的单元格文字或超链接才会被当作图片链接处理"
        "（每个单元格一个链接）。";
    site.add("/page", {200, "text/html", "<p>hi</p>"});
    // The flag says whether the hint is due. Near misses count as no link at all: capitals, a
    // leading blank, another scheme, or two links in one cell. The last row has a link that
    // reaches the URL check, and this alone holds the hint back although nothing is placed.
    const std::vector<std::pair<std::vector<FixtureCell>, bool>> cases = {
        {{}, true},
        {{{1, 1, "www.example.com/a.jpg"}, {2, 1, "ftp://example.com/a.jpg"}}, true},
        {{{1, 1, "HTTP://EXAMPLE.COM/A.JPG"}, {2, 1, " http://example.com/a.jpg"}}, true},
        {{{1, 1, "查看", "mailto:a@example.com"}}, true},
        {{{1, 1, "http://x.example/a.jpg?u=https://y.example/b.jpg"}}, true},
        {{{1, 1, site.url("/page")}}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [cells, hinted] = cases[i];
        // Job folders are named after the workbook and the second. Without a number in the name,
        // two quick rounds could end up in the same folder.
        const fs::path input = workbook({{"S", cells}}, "book" + std::to_string(i) + ".xlsx");
        PassRun run;
        run.result = run.pass.process_xlsx(input.string(), out.string(), 100);
        const std::vector<std::string> lines = run.observer.lines();
        ASSERT_FALSE(lines.empty());
        // Compares two truth values, so the hint must be last when it is due and must not be last
        // otherwise. The count below also rules out a second copy further up.
        EXPECT_EQ(lines.back() == hint, hinted) << lines.back();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), hint), hinted ? 1 : 0);
        // The summary is the last line, or the last but one when the hint follows it: of 10 lines,
        // index 9 without a hint and index 8 with it.
        EXPECT_EQ(lines[lines.size() - (hinted ? 2 : 1)].rfind("\n处理完成:\n", 0), 0u);
    }
}

// A refusal by the server is a failed download for the cell, which gets the reason and the link,
// yet it is kept out of the problem list. The other download failures tested here appear in both
// places.
TEST_F(PassTest, DownloadRefusalWritesTheCellButNoProblemEntry) {
    const std::string link = "http://127.0.0.1:9/a.jpg";
    const fs::path input = workbook({{"S", {{2, 2, "查看", link}}}});
    PassRun run;
    PassSteps steps = default_steps(pass_test::quick_fetch_config());
    // Only the download step is replaced; the remaining steps are the defaults, so the link still
    // passes through the picture check first. The steps have to be set before process_xlsx is
    // called.
    steps.download_image = [](const std::string&, const std::string& path) {
        return fetch::DownloadResult{false, "服务器禁止下载此图片", path};
    };
    run.pass.set_steps(steps);
    run.result = run.pass.process_xlsx(input.string(), out.string());
    EXPECT_EQ(run.result.total_cells, 1);
    EXPECT_TRUE(run.result.error_messages.empty());
    EXPECT_EQ(
        cell_texts(run.result_file()).at("B2"),
        "[下载图片失败], 原因: 服务器禁止下载此图片，请添加客服微信获取本地处理工具，可无限制处理" +
            link);
}

TEST_F(PassTest, FailureTextsOfAnOverlongLinkQuoteItOnlySoFar) {
    // The cell holds the link itself; the failure text quotes it twice over. The cell, the log
    // and the problem list quote the link within 1 KB and the error within 4 KB, cut with "…".
    const std::string link = "http://127.0.0.1:9/" + std::string(32000, 'a') + ".jpg";
    // The cell below shows that the overlong failure text does not disturb what follows it in the
    // sheet.
    const fs::path input = workbook({{"S", {{1, 1, link}, {2, 1, "后面的单元格"}}}});
    PassRun run;
    PassSteps steps = default_steps(pass_test::quick_fetch_config());
    steps.download_image = [&](const std::string&, const std::string& path) {
        // Quoting the link again inside the error would make an uncut cell text of more than
        // 64,000 characters, about twice the 32,767 that Excel allows in one cell.
        return fetch::DownloadResult{false, "下载图片时出错: " + link, path};
    };
    run.pass.set_steps(steps);
    core::LogCapture log;
    run.result = run.pass.process_xlsx(input.string(), out.string());
    // The expected texts come from cut_text itself, the error with four times the usual room. The
    // checks for the closing "…" keep this honest: if the limits grew beyond the length of the
    // link, nothing would be cut and the comparisons would still agree.
    const std::string error =
        core::cut_text("下载图片时出错: " + link, 4 * core::QUOTED_TEXT_BYTES);
    const std::string quoted_link = core::cut_text(link);
    EXPECT_TRUE(core::ends_with(error, "aaa…"));
    EXPECT_TRUE(core::ends_with(quoted_link, "aaa…"));
    const auto texts = cell_texts(run.result_file());
    EXPECT_EQ(texts.at("A1"), "[下载图片失败], 原因: " + error +
                                  "，请添加客服微信获取本地处理工具，可无限制处理" + quoted_link);
    EXPECT_EQ(texts.at("A2"), "后面的单元格");
    EXPECT_EQ(run.result.error_messages,
              std::vector<std::string>{"工作表 [S] 单元格 [1, 1] 下载图片失败: " + error});
    EXPECT_TRUE(
        log.contains(core::LogLevel::Error, "下载图片失败: " + quoted_link + ", 原因: " + error));
}

// Past its limit the problem list only counts the problems it leaves out.
TEST_F(PassTest, ProblemListEndsWithTheCountOfTheProblemsItLeavesOut) {
    // Three cells more than the list takes, so the closing entry has something to count.
    const int cells = int(PassLimits::LISTED_PROBLEMS) + 3;
    std::vector<FixtureCell> column;
    for (int row = 1; row <= cells; ++row) {
        column.push_back(
            {std::uint32_t(row), 1, "http://127.0.0.1:9/" + std::to_string(row) + ".jpg"});
    }
    const fs::path input = workbook({{"S", column}});
    PassRun run;
    PassSteps steps = default_steps(pass_test::quick_fetch_config());
    steps.download_image = [&](const std::string&, const std::string& path) {
        return fetch::DownloadResult{false, "下载图片时出错: gone", path};
    };
    run.pass.set_steps(steps);
    run.result = run.pass.process_xlsx(input.string(), out.string());
    const std::vector<std::string>& problems = run.result.error_messages;
    ASSERT_EQ(problems.size(), PassLimits::LISTED_PROBLEMS + 1);
    // The row number is written out and ties the test to a limit of 1000. The 1003 failures give
    // 1000 entries, index 999 being row 1000, and one closing entry that stands for rows 1001 to
    // 1003.
    EXPECT_EQ(problems[PassLimits::LISTED_PROBLEMS - 1],
              "工作表 [S] 单元格 [1000, 1] 下载图片失败: 下载图片时出错: gone");
    EXPECT_EQ(problems.back(), "另有 3 个问题未列出");
}

TEST_F(PassTest, LinkExtractionTakesTextFirstThenHyperlinkWithExactPrefixes) {
    site.add("/t.jpg", {200, "image/jpeg", kJpeg});
    site.add("/h.jpg", {200, "image/jpeg", kJpeg});
    const std::string t = site.url("/t.jpg"), h = site.url("/h.jpg");
    std::string capital = t;
    // Changes the scheme alone, so nothing but the case-sensitive prefix test can turn this text
    // down. The cell is then expected to fall back on its hyperlink.
    capital.replace(0, 4, "HTTP");
    const fs::path input =
        workbook({{"S",
                   {{1, 1, t, h},                                 // text wins, hyperlink ignored
                    {2, 1, capital, h},                           // capitals: no link as text
                    {3, 1, " " + t, h},                           // leading blank: likewise
                    {4, 1, t + " " + t, h},                       // two links in the text: skipped
                    {5, 1, "", "", "=HYPERLINK(\"" + t + "\")"},  // formula: not taken
                    {6, 1, "内部", "internal:S!A1"},              // link into the workbook
                    {7, 1, "", "", "", 42.0},
                    {8, 1, "ftp://x/y.jpg"}}}});
    core::LogCapture log;
    PassRun run;
    run.result = run.pass.process_xlsx(input.string(), out.string(), 50);
    // Rows 1 to 3 are the three: the first by its text, the next two by the hyperlink after their
    // text was refused. Row 4 has a usable hyperlink as well, but two links in the text end the
    // search before it is considered.
    EXPECT_EQ(run.result.total_cells, 3);
    EXPECT_EQ(run.result.processed_images, 3);
    const std::vector<std::string> messages = log.messages();
    // Logged only where the hyperlink is really used, which is in rows 2 and 3. A third entry
    // would mean that row 1 or row 4 had looked past its text.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "超链接值为" + h), 2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "这个单元格含有多个图片链接，跳过处理"),
              1);
    EXPECT_TRUE(
        log.contains(core::LogLevel::Info, "确认工作表 [S] 单元格 [1, 1] 包含图片URL: " + t));
    EXPECT_TRUE(
        log.contains(core::LogLevel::Info, "确认工作表 [S] 单元格 [2, 1] 包含图片URL: " + h));
    EXPECT_TRUE(
        log.contains(core::LogLevel::Info, "确认工作表 [S] 单元格 [3, 1] 包含图片URL: " + h));
    const auto texts = cell_texts(run.result_file());
    EXPECT_EQ(texts.at("A4"), t + " " + t);
    EXPECT_EQ(texts.at("A6"), "内部");
    // All three cells must be empty, since the counts can only add up to 0 if each of them is 0.
    EXPECT_EQ(texts.count("A1") + texts.count("A2") + texts.count("A3"), 0u);
}

// Log lines carry the title as written until a file name is first planned for the sheet, and the
// underscored title from then on. "My Sheet" changes between its first and second row. "Other
// Sheet" has only a page, so no name is ever planned and its closing line still shows the blank.
TEST_F(PassTest, SheetNameUnderscoresAfterTheFirstNamingStepOnly) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    site.add("/page", {200, "text/html", "x"});
    const fs::path input =
        workbook({{"My Sheet", {{1, 1, site.url("/p.jpg")}, {2, 1, site.url("/p.jpg")}}},
                  {"Other Sheet", {{1, 1, site.url("/page")}}}});
    core::LogCapture log;
    PassRun run;
    run.pass.process_xlsx(input.string(), out.string(), 100);
    const std::string bar = "--------------";
    const std::string head = "\n---------------共计[2] 个工作表，当前工作表 [";
    EXPECT_TRUE(in_order(
        log.messages(),
        {head + "My Sheet]，当前处理表格行数[1/2]" + bar,
         head + "My_Sheet]，当前处理表格行数[2/2]" + bar, "完成处理工作表: My_Sheet",
         "工作表 [Other Sheet] 单元格 [1, 1] 包含非图片URL，跳过处理: " + site.url("/page"),
         "完成处理工作表: Other Sheet"}));
    EXPECT_EQ(pass_test::file_names(run.job() / core::to_path("原图")),
              (std::vector<std::string>{"1_1_My_Sheet.jpg", "2_1_My_Sheet.jpg"}));
}

TEST_F(PassTest, PlannedNamesTakeTheLinkExtensionAndTheMillisecondSuffix) {
    site.add("/dir/photo.PNG", {200, "image/png", pass_test::png_bytes(30, 30)});
    site.add("/dir/", {200, "image/jpeg", kJpeg});
    // The .gif in the query must not be taken for the extension. It comes from the path and keeps
    // its capitals, hence .PNG in the names below.
    const std::string photo = site.url("/dir/photo.PNG") + "?size=large.gif";
    const fs::path input =
        workbook({{"My Sheet", {{5, 3, photo}, {6, 3, site.url("/dir/")}, {7, 3, photo}}}});
    PassRun run;
    // One cell after another, so that the file below turns up between two cells' work.
    run.pass.set_limits(PassLimits{.jobs = 1});
    // At the end of C6's turn, before the work of C7 begins, a file of C7's planned name turns up
    // in "原图".
    int compressions = 0;
    // With one job the cells are handled in the order C5, C6, C7, so the second compression line
    // belongs to C6. The count has to be exact: planted one cell later, the file would come after
    // C7's download and block nothing.
    run.observer.on_progress = [&](const std::string& line) {
        if (line == "成功压缩图片" && ++compressions == 2) {
            pass_test::write_file(run.job() / core::to_path("原图") / "7_3_My_Sheet.PNG", "taken");
        }
    };
    // Noted before the run because the suffix is a time in milliseconds since the epoch. Whatever
    // the run adds to the name can then not be smaller, as long as the system clock is not set
    // back.
    const auto before = std::chrono::system_clock::now();
    run.pass.process_xlsx(input.string(), out.string(), 100);
    const std::vector<std::string> names = pass_test::file_names(run.job() / core::to_path("原图"));
    // Three downloads and the planted file. The indexes below rely on sorted names, in which
    // "7_3_My_Sheet.PNG" comes before "7_3_My_Sheet_...", as a dot sorts before an underscore.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "5_3_My_Sheet.PNG");
    EXPECT_EQ(names[1], "6_3_My_Sheet.jpg");
    EXPECT_EQ(names[2], "7_3_My_Sheet.PNG");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[3], m, std::regex("7_3_My_Sheet_(\\d+)\\.PNG"))) << names[3];
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(std::stoll(m[1]), ms);
    EXPECT_EQ(pass_test::read_file(run.job() / core::to_path("原图") / "7_3_My_Sheet.PNG"),
              "taken");
}

TEST_F(PassTest, HostileSheetTitlesStayInsideTheJobFolder) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    const fs::path input = workbook({{"Evil1", {{1, 1, site.url("/p.jpg")}}},
                                     {"Evil2", {{1, 1, site.url("/p.jpg")}}},
                                     {"Evil3", {{1, 1, site.url("/p.jpg")}}}});
    // Excel does not allow slashes, colons or asterisks in a sheet name, so the workbook is
    // written with plain names that are exchanged in its XML afterwards. If a plain name were not
    // found, replace would throw for the position and the test would stop here.
    pass_test::patch_package_entry(input, "xl/workbook.xml", [](std::string xml) {
        xml.replace(xml.find("Evil1"), 5, "../../x y");
        xml.replace(xml.find("Evil2"), 5, "..");
        xml.replace(xml.find("Evil3"), 5, "a:b*c");
        return xml;
    });
    PassRun run;
    run.result = run.pass.process_xlsx(input.string(), out.string(), 100);
    EXPECT_EQ(run.result.processed_images, 3);
    // The stem is the row, the column and the cleaned title. For the title ".." this gives "1_1_"
    // and one more underscore, and the blank in "../../x y" becomes an underscore as well.
    EXPECT_EQ(pass_test::file_names(run.job() / core::to_path("原图")),
              (std::vector<std::string>{"1_1_.._.._x_y.jpg", "1_1__.jpg", "1_1_a_b_c.jpg"}));
    const std::vector<StatusReport> reports = run.observer.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].sheet, "../../x_y");  // messages show the title itself
    // Nothing was written beside the job folder or the output folder.
    EXPECT_EQ(pass_test::file_names(out).size(), 1u);
    EXPECT_EQ(pass_test::file_names(dir.path()), (std::vector<std::string>{"book.xlsx", "out"}));
}

TEST_F(PassTest, SheetsWhoseTitlesGiveTheSameFileNamesDoNotShareFiles) {
    // "A B" and "A_B" both give the file-name part "A_B"; the first picture's file must not be
    // overwritten by the second's before the save stores it.
    site.add("/one", {200, "image/png", pass_test::png_bytes(30, 10)});
    site.add("/two", {200, "image/png", pass_test::png_bytes(10, 30)});
    const fs::path input =
        workbook({{"A B", {{1, 1, site.url("/one")}}}, {"A_B", {{1, 1, site.url("/two")}}}});
    PassRun run;
    run.result = run.pass.process_xlsx(input.string(), out.string(), 30);
    EXPECT_EQ(run.result.processed_images, 2);
    const nlohmann::json book = xlsx_fixtures::openpyxl_dump(run.result_file());
    EXPECT_EQ(book["sheets"][0]["images"][0]["size"], nlohmann::json::array({30, 10}));
    EXPECT_EQ(book["sheets"][1]["images"][0]["size"], nlohmann::json::array({10, 30}));
}

// A workbook without sheets ends with an ordinary result that holds one problem, not with an
// exception. The job folder with its two picture folders therefore stays, unlike after a workbook
// that cannot be loaded.
TEST_F(PassTest, WorkbookWithoutSheetsEndsWithTheOneProblemAndNoResult) {
    const fs::path input = dir.path() / "nosheets.xlsx";
    pass_test::write_workbook_without_sheets(input);
    PassRun run;
    run.result = run.pass.process_xlsx(input.string(), out.string());
    EXPECT_EQ(run.result.processed_images, 0);
    EXPECT_EQ(run.result.total_cells, 0);
    EXPECT_EQ(run.result.error_messages, std::vector<std::string>{"无法读取到工作表"});
    const std::vector<std::string> lines = run.observer.lines();
    // Five opening lines, then the sheet count and the problem. There is neither a saving line nor
    // a summary. The ASSERT protects the indexes below.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[5], "Excel文件包含 0 个工作表: ");
    EXPECT_EQ(lines[6], "无法读取到工作表");
    EXPECT_EQ(pass_test::file_names(run.job()), (std::vector<std::string>{"压缩后图片", "原图"}));
    EXPECT_TRUE(fs::is_empty(run.job() / core::to_path("原图")));
    EXPECT_TRUE(fs::is_empty(run.job() / core::to_path("压缩后图片")));
}

// A run that fails before it wrote anything takes its empty job folder away again.
TEST_F(PassTest, UnloadableWorkbookFailsAndLeavesNoEmptyJobFolder) {
    const fs::path input = dir.path() / "broken.xlsx";
    pass_test::write_file(input, "this is no zip");
    PassRun run;
    std::string job;
    // The announcement of the folder is the moment to note its path. Once the run has failed,
    // output_dir() is empty and the folder's name, which contains a time stamp, could not be
    // worked out again.
    run.observer.on_progress = [&](const std::string& line) {
        if (line.rfind("创建输出目录: ", 0) == 0) {
            job = run.pass.output_dir().value();
        }
    };
    EXPECT_ANY_THROW(run.pass.process_xlsx(input.string(), out.string()));
    EXPECT_FALSE(run.pass.output_dir());
    ASSERT_FALSE(job.empty());
    EXPECT_FALSE(fs::exists(core::to_path(job)));
    // The output folder was created by the run too, but it stays. Only the job folder inside it is
    // taken away.
    EXPECT_TRUE(fs::is_empty(out));
    // start, output folder, proxy, placement, job folder created
    EXPECT_EQ(run.observer.lines().size(), 5u);
    EXPECT_EQ(pass_test::read_file(input), "this is no zip");
}

// Failures before the first cell say what the user can do, then the technical text; a result
// name the platform cannot hold fails before any download.
TEST_F(PassTest, OpeningFailuresSayWhatToDo) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    const std::string cell = site.url("/p.jpg");
    // A package whose shared strings say they are more than any workbook holds.
    auto refused_workbook = [&] {
        // The package is read back and its file deleted, so that this case can be a plain string
        // of bytes like the others and be written by the same loop. Its table holds a single empty
        // string item, which leaves the count it declares as the reason for the refusal.
        const fs::path path = dir / "refused.xlsx";
        xlsx_fixtures::write_package(
            path, xlsx_fixtures::minimal_package(
                      xlsx_fixtures::worksheet_xml("<sheetData/>"),
                      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                      "uniqueCount=\"999999999\"><si/></sst>"));
        std::string bytes = pass_test::read_file(path);
        fs::remove(path);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;  // the workbook file; empty: a real workbook with one link
        // Empty for the usual output folder of the test.
        std::string output;
        // The message must begin with this text, while the next field may stand anywhere in it.
        // Together they check that the advice to the user comes before the technical part.
        std::string says;
        const char* then;
        bool folder = false;  // the workbook's path is a folder
    };
    // The long name is chosen to fail only for the result. With 230 letters the input name has 235
    // characters and the job folder 246, both within the usual 255. The result adds 26 characters,
    // the marker, stamp and extension, and reaches 256.
    std::vector<Case> cases = {
        {"legacy or encrypted", "old.xlsx",
         std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "x", "",
         "这是加密的工作簿或旧版 .xls 文件", " 技术信息: "},
        {"text renamed", "notes.xlsx", "just some text", "", "这个文件不是 .xlsx 工作簿",
         " 技术信息: "},
        {"truncated", "cut.xlsx", "PK\x03\x04 cut short", "", "Excel文件已损坏或不完整",
         " 技术信息: "},
        {"beyond any real workbook", "dense.xlsx", refused_workbook(), "",
         "这个工作簿的内容远超真实工作簿的规模", " 技术信息: the workbook is refused"},
        {"result name too long", std::string(230, 'n') + ".xlsx", "", "",
         "工作簿的文件名过长，无法保存结果文件 ", "请缩短工作簿的文件名"},
        {"a folder", "表格 文件夹.xlsx", "", "",
         "这是一个文件夹，不是Excel工作簿文件: " + (dir / "表格 文件夹.xlsx").string(),
         "请选择一个 .xlsx 文件", true},
    };
    // Not even root may make a folder in /sys. Windows has no folder that every account is
    // refused (an elevated administrator may write anywhere, and so may Wine's user), so the
    // row is left out there.
    if (!kUnwritableFolder.empty()) {
        const std::string output = core::join_path(kUnwritableFolder, "veltrano-out");
        cases.push_back({"output folder not writable", "book.xlsx", "", output,
                         "无法创建输出目录 " + output + "/", "没有写入权限"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The input takes one of three forms: a folder, a real workbook when no bytes are given,
        // or the bytes as they are. It is removed at the end of the round.
        const fs::path input = dir / c.name;
        if (c.folder) {
            fs::create_directories(input);
        } else if (c.bytes.empty()) {
            pass_test::write_workbook(input, {{"S", {{1, 1, cell}}}});
        } else {
            pass_test::write_file(input, c.bytes);
        }
        PassRun run;
        const std::string message =
            run.failure(input.string(), c.output.empty() ? out.string() : c.output);
        EXPECT_EQ(message.rfind(c.says, 0), 0u) << message;
        EXPECT_NE(message.find(c.then), std::string::npos) << message;
        fs::remove_all(input);
    }
    // The site serves this picture throughout, and the cases with a real workbook link to it. No
    // request at all means that even those failed before the first download.
    EXPECT_EQ(site.count("/p.jpg"), 0);
}

// A save that the file system refuses says what to do, then the technical text, as the job
// folder's failures do.
TEST_F(PassTest, SaveFailureSaysWhatToDo) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    const fs::path input = workbook({{"S", {{1, 1, site.url("/p.jpg")}}}});
    PassRun run;
    // The job folder goes away just before the save.
    run.observer.on_progress = [&](const std::string& line) {
        if (line == "\n开始保存Excel文件...") {
            // Removing the whole folder makes the target of the save disappear, after the picture
            // has already been downloaded and placed.
            fs::remove_all(run.job());
        }
    };
    const std::string message = run.failure(input.string(), out.string());
    const std::string job = run.pass.output_dir().value();
    // The stamp in the file name cannot be foreseen, so the message is checked in two pieces: its
    // beginning up to the marker, and then everything from the extension on.
    EXPECT_EQ(
        message.rfind(
            "无法保存结果文件 " + core::display_path(core::join_path(job, "book_处理完成_")), 0),
        0u)
        << message;
    EXPECT_NE(message.find(".xlsx：请确认输出位置存在且可以写入，或选择其他输出目录后重试。 "
                           "技术信息: cannot save the workbook: the folder does not exist"),
              std::string::npos)
        << message;
}

// A result name of 250 units fits the usual per-name limit of 255, and so does everything the
// save writes to put it in place. Where the whole path is the tighter limit (Windows' 259 units),
// the name is the longest whose full path still fits: the job folder's name repeats it.
TEST_F(PassTest, ResultNameThatFitsIsSaved) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    const core::PathLimits limits = core::path_limits();
    // Each stamp has the same number of digits, so the date written here is only a measure. The
    // length is taken with path_length, in the same units as the limits it is compared with.
    const std::size_t suffix = core::path_length("_处理完成_20261218_203000.xlsx");
    // The fixed part of the path: output folder, separator, the stamp behind the job folder's base
    // name, separator. The base name is left out because it occurs twice, in the folder and in the
    // file.
    const std::size_t job_folder =
        core::path_length(core::to_utf8(out)) + 1 + std::string("_20261218_203000").size() + 1;
    std::size_t base = 250 - suffix;
    // Each step shortens the whole path by two units. With a fixed part of 60, a suffix of 26 and
    // a limit of 259, the loop ends at a base of 86: 60 + 86 + 86 + 26 = 258, whereas 87 would
    // give 260.
    while (job_folder + base + base + suffix > limits.whole) {
        --base;
    }
    const fs::path input =
        workbook({{"S", {{1, 1, site.url("/p.jpg")}}}}, std::string(base, 'n') + ".xlsx");
    PassRun run;
    run.result = run.pass.process_xlsx(input.string(), out.string());
    EXPECT_EQ(run.result.processed_images, 1);
    EXPECT_EQ(core::path_length(core::to_utf8(run.result_file().filename())), base + suffix);
    // Longer than Excel opens (218 characters, Windows): the run log warns, and the result is
    // saved all the same.
    const std::size_t result_length = core::path_length(core::to_utf8(run.result_file()));
    const std::vector<std::string> lines = run.observer.lines();
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("注意: 结果文件的完整路径有 ", 0) == 0;
    });
    // A spreadsheet limit of 0 stands for a platform without one, and no warning may appear there.
    // The comparison below works both ways, so a needless warning fails as much as a missing one.
    const bool too_long_for_excel =
        limits.spreadsheet_whole > 0 && result_length > limits.spreadsheet_whole;
    EXPECT_EQ(warning != lines.end(), too_long_for_excel);
    if (warning != lines.end()) {
        EXPECT_NE(warning->find(std::to_string(result_length) +
                                " 个字符，超过了 Excel 能打开的 218 个字符"),
                  std::string::npos)
            << *warning;
    }
}

TEST_F(PassTest, ResultKeepsTheExtensionCaseAndTheInputIsNeverWritten) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    const fs::path input = workbook({{"S", {{1, 1, site.url("/p.jpg")}}}}, "Book1.XLSX");
    // Contents and time are both noted, as a rewrite with identical bytes would show only in the
    // modification time.
    const std::string before = pass_test::read_file(input);
    const auto mtime = fs::last_write_time(input);
    const fs::path nested = dir.path() / "new" / "deeper";  // created with the job folder
    PassRun run;
    run.pass.process_xlsx(input.string(), nested.string());
    EXPECT_TRUE(std::regex_match(core::to_utf8(run.result_file().filename()),
                                 std::regex("Book1_处理完成_\\d{8}_\\d{6}\\.XLSX")));
    EXPECT_EQ(run.job().parent_path(), nested);
    EXPECT_EQ(pass_test::read_file(input), before);
    EXPECT_EQ(fs::last_write_time(input), mtime);
}

TEST_F(PassTest, JobFolderAndResultTakeTheirOwnTimeStamps) {
    // A download that takes over a second makes the run span a change of second.
    site.add("/slow.jpg", {200, "image/jpeg", kJpeg, std::chrono::milliseconds(1100)});
    // The delay matters because stamps count whole seconds: a quick run could give folder and
    // result the same stamp, and the strict comparison at the end would fail.
    const fs::path input = workbook({{"S", {{1, 1, site.url("/slow.jpg")}}}});
    PassRun run;
    run.pass.process_xlsx(input.string(), out.string());
    const std::string job_stamp =
        core::to_utf8(run.job().filename()).substr(std::string("book_").size());
    const std::string result = core::to_utf8(run.result_file().filename());
    // Offset and length are counted in bytes, and the file name is UTF-8 just like the literal, so
    // the cut begins right after the second underscore. Taking the length of the folder's stamp
    // leaves the extension out.
    const std::string result_stamp =
        result.substr(std::string("book_处理完成_").size(), job_stamp.size());
    // Stamps of this fixed form sort as text in the order of time: "20261218_203000" comes before
    // "20261218_203001".
    EXPECT_LT(job_stamp, result_stamp);
}

TEST_F(PassTest, FailedSaveLeavesNoFileUnderTheResultName) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    const fs::path input = workbook({{"S", {{1, 1, site.url("/p.jpg")}}}});
    PassRun run;
    // The save streams the placed picture from its file: without it, the save fails.
    fs::path job;
    run.observer.on_progress = [&](const std::string& line) {
        if (line != "\n开始保存Excel文件...") {
            return;
        }
        // Noted for the checks after the run. Both picture folders are then emptied, so the test
        // does not depend on which of them the placed file is read from.
        job = run.job();
        for (const char* folder : {"原图", "压缩后图片"}) {
            for (const auto& entry : fs::directory_iterator(job / core::to_path(folder))) {
                fs::remove(entry.path());
            }
        }
    };
    EXPECT_ANY_THROW(run.pass.process_xlsx(input.string(), out.string()));
    // No partial or temporary file left: the folders, emptied, went with the failure.
    ASSERT_FALSE(job.empty());
    EXPECT_FALSE(fs::exists(job));
    const std::vector<std::string> lines = run.observer.lines();
    EXPECT_EQ(lines.back(), "\n开始保存Excel文件...");  // no summary
}

TEST_F(PassTest, ResultNeverReplacesAFileAndTakesTheNextFreeName) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    const fs::path input = workbook({{"S", {{1, 1, site.url("/p.jpg")}}}});
    PassRun run;
    // Files under the plain and the first numbered name for every stamp the save may take.
    std::vector<fs::path> earlier;
    run.observer.on_progress = [&](const std::string& line) {
        if (line != "\n开始保存Excel文件...") {
            return;
        }
        // The save picks its stamp shortly after this line, and the exact second is not known.
        // Names for a whole minute are therefore occupied, two for each second, 120 files in all.
        // A save that began later than that would find its plain name free and fail the pattern
        // below.
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now; t < now + 60; ++t) {
            char stamp[32];
            // The planted names must match the run's own stamp in format and in time zone,
            // otherwise they would block nothing.
            std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", std::localtime(&t));
            for (const char* suffix : {"", "_1"}) {
                earlier.push_back(run.job() / core::to_path("book_处理完成_" + std::string(stamp) +
                                                            suffix + ".xlsx"));
                pass_test::write_file(earlier.back(), "earlier");
            }
        }
    };
    run.pass.process_xlsx(input.string(), out.string());
    for (const fs::path& path : earlier) {
        EXPECT_EQ(pass_test::read_file(path), "earlier");
    }
    std::vector<std::string> results;
    // The planted files carry the marker in their names too, so result_file() could return one of
    // them. The real result is told apart by its contents.
    for (const auto& entry : fs::directory_iterator(run.job())) {
        const std::string name = core::to_utf8(entry.path().filename());
        if (entry.is_regular_file() && pass_test::read_file(entry.path()) != "earlier") {
            results.push_back(name);
        }
    }
    ASSERT_EQ(results.size(), 1u);
    // The plain name and the one ending in _1 are taken, so the first free number is 2.
    EXPECT_TRUE(std::regex_match(results[0], std::regex("book_处理完成_\\d{8}_\\d{6}_2\\.xlsx")))
        << results[0];
    EXPECT_TRUE(in_order(run.observer.lines(), {"Excel文件已保存为: " + results[0]}));
}

TEST_F(PassTest, ResultOpensOnTheFirstVisibleSheet) {
    struct Case {
        // One entry for each sheet in order; an empty string is a visible sheet.
        std::vector<std::string> states;
        std::size_t active;
    };
    // The expected index is that of the first visible sheet. In the first case sheets 2 and 3 are
    // both visible, and 2 is right.
    const std::vector<Case> cases = {
        {{"hidden", "veryHidden", "", ""}, 2},
        {{"", "hidden"}, 0},
        {{"hidden", "hidden", "", "veryHidden"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.active));
        std::vector<FixtureSheet> sheets;
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            sheets.push_back({"S" + std::to_string(i), {{1, 1, "text"}}});
        }
        // The input is set to open on its first sheet, which is hidden in two of the three cases,
        // so there the run has to move the active sheet itself. The middle case shows that a
        // visible one is left alone.
        sheets[0].active = true;
        const fs::path input = workbook(sheets);
        pass_test::patch_package_entry(input, "xl/workbook.xml", [&](std::string xml) {
            for (std::size_t i = 0; i < c.states.size(); ++i) {
                if (c.states[i].empty()) {
                    continue;
                }
                const std::string tag = "<sheet name=\"S" + std::to_string(i) + "\"";
                const std::size_t at = xml.find(tag);
                // Without this check a changed layout of the sheet tag would go unnoticed: the
                // sheets would all stay visible and the case would test nothing.
                if (at == std::string::npos) {
                    throw std::runtime_error("no " + tag);
                }
                xml.insert(at + tag.size(), " state=\"" + c.states[i] + "\"");
            }
            return xml;
        });
        PassRun run;
        run.pass.process_xlsx(input.string(), out.string());
        const nlohmann::json dump = xlsx_fixtures::openpyxl_dump(run.result_file());
        EXPECT_EQ(dump["active"], c.active);
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            // The flag is checked on each sheet and not just on the active one, because Excel
            // treats several selected tabs as a group and applies edits to all of them.
            EXPECT_EQ(dump["sheets"][i]["tab_selected"], i == c.active) << i;
        }
        // The rounds share a workbook name. If the next run started within the same second it
        // would reuse this job folder, and result_file() could pick the older result.
        fs::remove_all(out);
    }
}

TEST_F(PassTest, ExistingJobFolderIsUsedAgainWithoutTheCreationLine) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    const fs::path input = workbook({{"S", {{1, 1, site.url("/p.jpg")}}}});
    // The job folder a run made earlier, laid out for every stamp the run below can take, so the
    // test does not depend on when a second begins however slow the machine is.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 120; ++t) {
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", std::localtime(&t));
        const fs::path earlier =
            out / core::to_path(std::string("book_") + stamp) / core::to_path("原图");
        fs::create_directories(earlier);
        // Occupies the name planned for cell A1 of sheet S. The run must then store its own
        // download under another name, which shows that it really worked inside the existing
        // folder.
        pass_test::write_file(earlier / "1_1_S.jpg", kJpeg);
    }
    PassRun second;
    second.pass.process_xlsx(input.string(), out.string());
    const std::vector<std::string> lines = second.observer.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("创建输出目录: ", 0) == 0; }),
              0);
    const std::vector<std::string> names =
        pass_test::file_names(second.job() / core::to_path("原图"));
    ASSERT_EQ(names.size(), 2u);
    // Of the two files the last in sorted order is the new one, since the dot of "1_1_S.jpg" sorts
    // before the underscore in front of the number.
    EXPECT_TRUE(std::regex_match(names.back(), std::regex("1_1_S_\\d+\\.jpg"))) << names.back();
}

// A job folder, or a folder of a reused one, that exists as a link to elsewhere is refused before
// anything is downloaded, and nothing is written where it points.
TEST_F(PassTest, JobFolderThatIsALinkIsRefusedBeforeAnyDownload) {
    site.add("/p.jpg", {200, "image/jpeg", kJpeg});
    const fs::path input = workbook({{"S", {{1, 1, site.url("/p.jpg")}}}});
    struct Case {
        const char* what;
        const char* linked;  // inside the job folder; empty: the job folder itself
    };
    for (const Case& c :
         {Case{"job folder", ""}, Case{"originals", "原图"}, Case{"compressed", "压缩后图片"}}) {
        SCOPED_TRACE(c.what);
        // The target of the links. It is made once more in each round if needed and must still be
        // empty at the end, which proves that nothing was written through a link.
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directories(elsewhere);
        // Laid out for every stamp the run below can take, however slow the machine is.
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now; t < now + 120; ++t) {
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", std::localtime(&t));
            fs::path link = out / core::to_path(std::string("book_") + stamp);
            // For the two inner cases the job folder is a real folder and only the picture folder
            // inside it is a link. The run has to check each level, not just the outermost one.
            if (*c.linked) {
                fs::create_directories(link);
                link /= core::to_path(c.linked);
            } else {
                fs::create_directories(out);
            }
            // The overload with an error code does not throw. Creating symbolic links can need
            // special rights on Windows, and the test is then skipped instead of failed.
            std::error_code ec;
            fs::create_directory_symlink(elsewhere, link, ec);
            if (ec) {
                GTEST_SKIP() << "no symbolic links here: " << ec.message();
            }
        }
        PassRun run;
        const std::string message = run.failure(input.string(), out.string());
        const std::string job = run.pass.output_dir().value();
        // The message has to name the path that is the link, which for the inner cases lies one
        // level below the job folder.
        const std::string linked = *c.linked ? core::join_path(job, c.linked) : job;
        EXPECT_EQ(
            message.rfind(
                "无法使用输出目录 " + core::display_path(linked) + "：它是指向其他位置的链接", 0),
            0u)
            << message;
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_EQ(site.count("/p.jpg"), 0);
        // remove_all deletes symbolic links without following them, so the target folder survives
        // for the next round while the links of this one are gone.
        fs::remove_all(out);
    }
}

// A link over the whole sheet is walked within the layer's limit, and the run log says so.
TEST_F(PassTest, WholeSheetHyperlinkRangeIsReportedInTheRunLog) {
    const fs::path input = dir.path() / "whole.xlsx";
    // The range covers 16384 columns by 1048576 rows, which makes the 17179869184 cells in the
    // expected line. The link points into the workbook itself, so none of the cells visited counts
    // as a picture link and total_cells stays 0.
    const std::string sheet = xlsx_fixtures::worksheet_xml(
        "<sheetData><row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"A1:XFD1048576\" location=\"Sheet1!A1\"/></hyperlinks>");
    xlsx_fixtures::write_package(input, xlsx_fixtures::minimal_package(sheet));
    PassRun run;
    run.result = run.pass.process_xlsx(input.string(), out.string());
    EXPECT_EQ(run.result.total_cells, 0);
    EXPECT_TRUE(in_order(run.observer.lines(),
                         {"\n开始处理工作表: Sheet1",
                          "工作表 [Sheet1] 的超链接 A1:XFD1048576 覆盖 17179869184 个单元格，只处理"
                          "其中前 1048576 个只有超链接的单元格"}));
}

// A link shown by a cell inside an array formula's range (a value the formula spilled there):
// in WPS's form the picture would be a formula of the cell, which such a cell cannot hold, so the
// cell is passed over and stays as it was; the other forms place it.
TEST_F(PassTest, LinkInsideAnArrayFormulaIsPassedOverInTheWpsForm) {
    site.add("/a.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(40, 30)});
    // The differing queries make two distinct texts for the same picture, so the problem entry and
    // the kept cell can be traced to A2 and not to its neighbours.
    const std::string one = site.url("/a.jpg?n=1"), two = site.url("/a.jpg?n=2");
    for (const xlsx::Placement placement : {xlsx::Placement::Wps, xlsx::Placement::Floating}) {
        // The text in C1 only gives the sheet some content to begin with. The patch below replaces
        // the whole cell data, so it does not occur in the workbook the run reads.
        const fs::path input = workbook({{"S", {{1, 3, "x"}}}});
        pass_test::patch_package_entry(
            input, "xl/worksheets/sheet1.xml", [&](const std::string& xml) {
                const std::size_t begin = xml.find("<sheetData");
                const std::size_t end = xml.find("</sheetData>");
                // Keeps what precedes the cell data and what follows its closing tag, which is 12
                // characters long. In between come A1 with the array formula over A1:A2, A2 with a
                // value but no formula of its own, and B1 and B2 with the links as plain text.
                return xml.substr(0, begin) +
                       "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><f t=\"array\" "
                       "ref=\"A1:A2\">B1:B2</f><v>" +
                       one + "</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>" + one +
                       "</t></is></c></row><row r=\"2\"><c r=\"A2\" t=\"str\"><v>" + two +
                       "</v></c><c r=\"B2\" t=\"inlineStr\"><is><t>" + two +
                       "</t></is></c></row></sheetData>" + xml.substr(end + 12);
            });
        PassRun run;
        run.result = run.pass.process_xlsx(input.string(), out.string(),
                                           RunSettings{.jobs = 1, .placement = placement});
        const bool wps = placement == xlsx::Placement::Wps;
        // Four cells show a link, but A1 holds the formula itself and is not taken, which leaves
        // B1, A2 and B2. Floating pictures work for all three. In the WPS form A2 is passed over,
        // so 2 are placed and 1 is skipped.
        EXPECT_EQ(run.result.processed_images, wps ? 2 : 3);
        EXPECT_EQ(run.result.skipped_cells, wps ? 1 : 0);
        if (wps) {
            EXPECT_EQ(run.result.error_messages,
                      std::vector<std::string>{
                          "工作表 [S] 单元格 [2, 1] 跳过的链接: 单元格位于数组公式的区域内，"
                          "无法放入图片: " +
                          two});
            EXPECT_EQ(cell_texts(run.result_file()).at("A2"), two);
            const std::string sheet =
                pass_test::package_entry(run.result_file(), "xl/worksheets/sheet1.xml");
            // Compares the stored XML and not just the text read back, so a changed cell type or
            // an added formula in A2 would be noticed as well.
            EXPECT_NE(sheet.find("<c r=\"A2\" t=\"str\"><v>" + two + "</v></c>"),
                      std::string::npos);
        }
        // Both placements use the same workbook name, so the folder is cleared to keep the second
        // run out of the first one's job folder.
        fs::remove_all(out);
    }
}

}  // namespace
}  // namespace processing
