// A pass stopped from outside keeps what it placed, saves it, and leaves every other cell exactly
// as it was; a stop during the save comes too late to change the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "pass_support.h"
#include "processing/workbook_pass.h"
#include "xlsx/openpyxl.h"
#include "xlsx/workbook.h"

namespace processing {
namespace {

using namespace std::chrono_literals;
using namespace pass_test;

// The stored element of one cell in the first sheet's markup, as written.
std::string cell_markup(const fs::path& workbook, const std::string& ref) {
    const std::string sheet = package_entry(workbook, "xl/worksheets/sheet1.xml");
    const std::regex element("<c r=\"" + ref + "\"[^>]*?(/>|>.*?</c>)");
    std::smatch m;
    return std::regex_search(sheet, m, element) ? m.str(0) : std::string();
}

bool has_openpyxl() {
    const char* python = xlsx_fixtures::python_interpreter();
    return python && *python;
}

class PassStop : public ::testing::Test {
  protected:
    TempDir dir{"veltrano-stop"};
    PictureSite site;
    fs::path out = dir.path() / "out";

    fs::path result_file() const {
        for (const auto& entry : fs::directory_iterator(only_subfolder(out))) {
            if (entry.path().extension() == ".xlsx") {
                return entry.path();
            }
        }
        return {};
    }
};

// Three pictures placed, then links that hang: the stop ends the run, the three stay placed and
// the result opens in openpyxl and in our reader; every other cell is byte for byte the input's.
TEST_F(PassStop, KeepsPlacedCellsAndLeavesTheRestAsTheyWere) {
    site.add("/a.jpg", {200, "image/jpeg", jpeg_bytes(40, 30)});
    site.add("/hang.jpg", {200, "image/jpeg", jpeg_bytes(40, 30), 30000ms});
    std::vector<FixtureCell> cells;
    for (std::uint32_t row = 1; row <= 3; ++row) {
        cells.push_back({row, 1, site.url("/a.jpg?n=" + std::to_string(row))});
    }
    for (std::uint32_t row = 4; row <= 12; ++row) {
        cells.push_back({row, 1, site.url("/hang.jpg?n=" + std::to_string(row))});
    }
    cells.push_back({4, 2, "备注", "", "", std::nullopt});
    const fs::path input = dir.path() / "book.xlsx";
    write_workbook(input, {{"S", cells}});
    const std::string before = read_file(input);

    std::atomic<bool> stop{false};
    RecordingObserver observer;
    WorkbookPass pass(observer, quick_fetch_config());
    pass.set_stop_request(&stop);
    std::thread stopper([&] {
        while (site.count("/hang.jpg", "GET") < 1 || observer.reports().size() < 3) {
            std::this_thread::sleep_for(10ms);
        }
        stop = true;
    });
    const PassResult result = pass.process_xlsx(input.string(), out.string());
    stopper.join();

    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.processed_images, 3);
    EXPECT_EQ(result.handled_cells, 3);
    EXPECT_EQ(finish_message(result), "已停止：已处理 3 个单元格，其余单元格保持原样");
    EXPECT_EQ(read_file(input), before);
    const fs::path saved = result_file();
    ASSERT_FALSE(saved.empty());

    for (std::uint32_t row = 4; row <= 12; ++row) {
        const std::string ref = "A" + std::to_string(row);
        EXPECT_EQ(cell_markup(saved, ref), cell_markup(input, ref)) << ref;
        EXPECT_FALSE(cell_markup(input, ref).empty());
    }
    EXPECT_EQ(cell_markup(saved, "B4"), cell_markup(input, "B4"));

    xlsx::Workbook ours = xlsx::Workbook::load(saved);
    std::map<std::string, std::string> texts;
    ours.sheet(0).walk([&](const xlsx::Cell& cell) {
        if (cell.kind != xlsx::CellKind::Empty) {
            texts[cell.coordinate()] = cell.value;
        }
    });
    EXPECT_EQ(texts.count("A1") + texts.count("A2") + texts.count("A3"), 0u);
    EXPECT_EQ(texts.at("A4"), site.url("/hang.jpg?n=4"));

    if (has_openpyxl()) {
        const auto dump = xlsx_fixtures::openpyxl_dump(saved);
        const auto& sheet = dump["sheets"][0];
        EXPECT_EQ(sheet["images"].size(), 3u);
        for (const auto& image : sheet["images"]) {
            EXPECT_LE(image["row"].get<int>(), 2);
        }
        EXPECT_EQ(sheet["cells"]["A12"], site.url("/hang.jpg?n=12"));
        EXPECT_EQ(sheet["cells"]["B4"], "备注");
    }
}

// A stop before the first cell: nothing placed, the result saved all the same, the cells the
// input's.
TEST_F(PassStop, BeforeTheFirstCellSavesTheWorkbookUnchanged) {
    site.add("/a.jpg", {200, "image/jpeg", jpeg_bytes(40, 30)});
    const fs::path input = dir.path() / "book.xlsx";
    write_workbook(input, {{"S", {{1, 1, site.url("/a.jpg")}, {2, 1, "文字"}}}});
    std::atomic<bool> stop{false};
    RecordingObserver observer;
    observer.on_progress = [&](const std::string& line) {
        if (line.rfind("开始处理Excel文件", 0) == 0) {
            stop = true;
        }
    };
    WorkbookPass pass(observer, quick_fetch_config());
    pass.set_stop_request(&stop);
    const PassResult result = pass.process_xlsx(input.string(), out.string());
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.handled_cells, 0);
    EXPECT_EQ(site.count("/a.jpg"), 0);
    EXPECT_EQ(finish_message(result), "已停止：已处理 0 个单元格，其余单元格保持原样");
    const fs::path saved = result_file();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(cell_markup(saved, "A1"), cell_markup(input, "A1"));
    EXPECT_EQ(cell_markup(saved, "A2"), cell_markup(input, "A2"));
    if (has_openpyxl()) {
        EXPECT_TRUE(xlsx_fixtures::openpyxl_dump(saved)["sheets"][0]["images"].empty());
    }
}

// A stop that comes while the result is being saved: the save goes through whole and the run is
// complete.
TEST_F(PassStop, DuringTheSaveComesTooLate) {
    site.add("/a.jpg", {200, "image/jpeg", jpeg_bytes(40, 30)});
    const fs::path input = dir.path() / "book.xlsx";
    write_workbook(input,
                   {{"S", {{1, 1, site.url("/a.jpg?n=1")}, {2, 1, site.url("/a.jpg?n=2")}}}});
    std::atomic<bool> stop{false};
    RecordingObserver observer;
    observer.on_progress = [&](const std::string& line) {
        if (line == "\n开始保存Excel文件...") {
            stop = true;
        }
    };
    WorkbookPass pass(observer, quick_fetch_config());
    pass.set_stop_request(&stop);
    const PassResult result = pass.process_xlsx(input.string(), out.string());
    EXPECT_TRUE(stop);
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.processed_images, 2);
    EXPECT_EQ(finish_message(result), "任务完成");
    const fs::path saved = result_file();
    ASSERT_FALSE(saved.empty());
    if (has_openpyxl()) {
        EXPECT_EQ(xlsx_fixtures::openpyxl_dump(saved)["sheets"][0]["images"].size(), 2u);
    }
}

}  // namespace
}  // namespace processing
