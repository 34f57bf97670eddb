// The pass with link cells at work side by side gives what the pass one cell after another
// gives, a slow cell holds up no work behind it, and a stop request ends it promptly.
#include <gtest/gtest.h>
#include <zip.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>

#include "core/log.h"
#include "core/paths.h"
#include "imaging/decode_budget.h"
#include "pass_support.h"
#include "processing/look_ahead.h"
#include "processing/process_thread.h"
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
using std::chrono::milliseconds;

// Everything a run shows, with what differs between two runs by nature (the job folder's and the
// result's time stamps, the millisecond suffixes) written the same way.
struct Observed {
    std::vector<std::string> lines;
    std::vector<std::string> log;  // "LEVEL message", in order
    std::vector<StatusReport> reports;
    std::map<std::string, std::string> cells;         // "sheet!A1" -> text
    std::map<std::string, std::string> job_files;     // path in the job folder -> bytes
    std::map<std::string, std::string> result_parts;  // zip entry -> bytes
    PassResult result;
};

std::map<std::string, std::string> zip_entries(const fs::path& path) {
    std::map<std::string, std::string> out;
    int error = 0;
    zip_t* archive =
        zip_open(core::to_utf8(path).c_str(), ZIP_RDONLY, &error);  // libzip takes UTF-8
    if (!archive) {
        throw std::runtime_error("cannot open " + core::to_utf8(path));
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        std::string bytes(st.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, bytes.data(), st.size);
        zip_fclose(file);
        out[st.name] = std::move(bytes);
    }
    zip_discard(archive);
    return out;
}

Observed run_pass(const fs::path& input, const fs::path& out, int jobs) {
    core::LogCapture log;
    RecordingObserver observer;
    WorkbookPass pass(observer, pass_test::quick_fetch_config());
    pass.set_limits(PassLimits{.jobs = jobs});
    Observed seen;
    seen.result = pass.process_xlsx(input.string(), out.string(), 50);

    const std::string job = pass.output_dir().value();
    std::string result_name;
    for (const auto& entry : fs::directory_iterator(core::to_path(job))) {
        if (entry.is_regular_file()) {
            result_name = core::to_utf8(entry.path().filename());
        }
    }
    const std::regex stamp_suffix("_\\d{13}\\b");
    // libcurl says how long a refused connection took ("after 0 ms"), which no run repeats.
    const std::regex elapsed("after \\d+ ms");
    auto same = [&](std::string text) {
        for (const auto& [from, to] :
             {std::pair{job, std::string("{job}")}, std::pair{out.string(), std::string("{out}")},
              std::pair{result_name, std::string("{result}")}}) {
            for (size_t at; !from.empty() && (at = text.find(from)) != std::string::npos;) {
                text.replace(at, from.size(), to);
            }
        }
        return std::regex_replace(std::regex_replace(text, stamp_suffix, "_{ms}"), elapsed,
                                  "after {n} ms");
    };
    for (const std::string& line : observer.lines()) {
        seen.lines.push_back(same(line));
    }
    for (const core::LogRecord& record : log.records()) {
        seen.log.push_back(std::string(core::level_name(record.level)) + " " +
                           same(record.message));
    }
    seen.reports = observer.reports();
    for (std::string& message : seen.result.error_messages) {
        message = same(message);
    }
    for (const auto& entry : fs::recursive_directory_iterator(core::to_path(job))) {
        if (entry.is_regular_file() && core::to_utf8(entry.path().filename()) != result_name) {
            // Keyed as "folder/name" on every platform.
            std::string key;
            for (const fs::path& part : fs::relative(entry.path(), core::to_path(job))) {
                key += (key.empty() ? "" : "/") + core::to_utf8(part);
            }
            seen.job_files[same(key)] = pass_test::read_file(entry.path());
        }
    }
    const fs::path result = core::to_path(job) / core::to_path(result_name);
    seen.result_parts = zip_entries(result);
    for (auto& [name, bytes] : seen.result_parts) {
        bytes = same(bytes);
    }
    xlsx::Workbook book = xlsx::Workbook::load(result);
    for (std::size_t i = 0; i < book.sheet_count(); ++i) {
        book.sheet(i).walk([&](const xlsx::Cell& cell) {
            seen.cells[book.sheet(i).title() + "!" + cell.coordinate()] = same(cell.value);
        });
    }
    return seen;
}

// One link cell of the workbook: where it is, what it links to and what the site answers.
struct LinkCase {
    const char* what;
    std::string sheet;
    FixtureCell cell;  // "{site}" in text or hyperlink is the site's address
    std::string path;  // the route, when the site serves one
    Resource resource;
};

TEST(SideBySide, SameLinesLogReportsCellsFilesAndResultAsOneAfterAnother) {
    TempDir dir("veltrano-side-by-side");
    PictureSite site;
    const std::string jpeg = pass_test::jpeg_bytes(120, 80);
    const std::string png = pass_test::png_bytes(60, 90, true);
    const std::string bad_avif(
        "\0\0\0\x18"
        "ftypavif\0\0\0\0avifmif1garbage",
        31);
    const std::string refused = "http://127.0.0.1:" + std::to_string(testhttp::unused_port());
    // Slow answers come first, so that with cells in flight later cells finish before them.
    const std::vector<LinkCase> cases = {
        {"slowest picture",
         "商品 列表",
         {2, 2, "{site}/slow.jpg"},
         "/slow.jpg",
         {200, "image/jpeg", jpeg, milliseconds(400)}},
        {"slow failure",
         "商品 列表",
         {3, 2, "{site}/slow-gone.jpg"},
         "/slow-gone.jpg",
         {404, "text/plain", "gone", milliseconds(250)}},
        {"fast picture", "商品 列表", {4, 2, "{site}/a.png"}, "/a.png", {200, "image/png", png}},
        {"picture found by its type",
         "商品 列表",
         {5, 2, "{site}/pic"},
         "/pic",
         {200, "image/png", png}},
        {"redirect to a picture", "商品 列表", {6, 2, "{site}/moved.jpg"}, "", {}},
        {"hyperlink only",
         "商品 列表",
         {7, 2, "看图", "{site}/h.jpg"},
         "/h.jpg",
         {200, "image/jpeg", jpeg, milliseconds(100)}},
        {"no picture", "商品 列表", {8, 2, "{site}/page"}, "/page", {200, "text/html", "<p/>"}},
        {"body that is no picture",
         "商品 列表",
         {9, 2, "{site}/fake.jpg"},
         "/fake.jpg",
         {200, "application/octet-stream", "<html>not a picture</html>"}},
        {"server error",
         "商品 列表",
         {10, 2, "{site}/broken.jpg"},
         "/broken.jpg",
         {500, "text/plain", "oops"}},
        {"no content", "商品 列表", {11, 2, "{site}/empty.jpg"}, "/empty.jpg", {204, "", ""}},
        {"connection refused", "商品 列表", {12, 2, refused + "/x.jpg"}, "", {}},
        {"compression error",
         "商品 列表",
         {13, 2, "{site}/bad.avif"},
         "/bad.avif",
         {200, "image/avif", bad_avif}},
        {"placement error",
         "商品 列表",
         {14, 2, "{site}/damaged.png"},
         "/damaged.png",
         {200, "image/png", png.substr(0, 40)}},
        {"link the URL parser rejects", "商品 列表", {15, 2, "http://[bad/x.jpg"}, "", {}},
        {"more than one link", "商品 列表", {16, 2, "{site}/a.png?u={site}/b.png"}, "", {}},
        {"sheet whose title gives the same file names",
         "商品_列表",
         {2, 2, "{site}/b.jpg"},
         "/b.jpg",
         {200, "image/jpeg", pass_test::jpeg_bytes(40, 40), milliseconds(150)}},
        {"its neighbour", "商品_列表", {4, 2, "{site}/a.png"}, "", {}},
        // 17_2_商品_列表.php gains ".jpg" in the download: the name the next sheet's cell plans.
        {"picture whose name gains an extension",
         "商品 列表",
         {17, 2, "{site}/x.php"},
         "/x.php",
         {200, "image/jpeg", jpeg, milliseconds(300)}},
        {"cell planning that very name",
         "商品 列表.php",
         {17, 2, "{site}/y.jpg"},
         "/y.jpg",
         {200, "image/jpeg", jpeg}},
    };
    site.server().add_redirect("/moved.jpg", 302, site.url("/a.png"));
    std::vector<FixtureSheet> sheets = {
        {"商品 列表", {{1, 1, "名称"}, {1, 2, "图片"}}}, {"商品_列表", {}}, {"商品 列表.php", {}}};
    for (const LinkCase& c : cases) {
        if (!c.path.empty()) {
            site.add(c.path, c.resource);
        }
        FixtureCell cell = c.cell;
        cell.text = with_site(cell.text, site);
        cell.hyperlink = with_site(cell.hyperlink, site);
        for (FixtureSheet& sheet : sheets) {
            if (sheet.title == c.sheet) {
                sheet.cells.push_back(cell);
            }
        }
    }
    const fs::path input = dir.path() / "book.xlsx";
    pass_test::write_workbook(input, sheets);

    const Observed one = run_pass(input, dir.path() / "one", 1);
    const Observed eight = run_pass(input, dir.path() / "eight", 8);

    EXPECT_EQ(eight.lines, one.lines);
    EXPECT_EQ(eight.log, one.log);
    EXPECT_EQ(eight.reports, one.reports);
    EXPECT_EQ(eight.result.processed_images, one.result.processed_images);
    EXPECT_EQ(eight.result.total_cells, one.result.total_cells);
    EXPECT_EQ(eight.result.error_messages, one.result.error_messages);
    EXPECT_EQ(eight.cells, one.cells);
    EXPECT_EQ(eight.job_files, one.job_files);
    EXPECT_EQ(eight.result_parts, one.result_parts);

    // The workbook does hold what it was made for.
    EXPECT_EQ(one.result.processed_images, 9);
    EXPECT_EQ(one.result.total_cells, 18);
    EXPECT_EQ(one.reports.size(), 19u);  // 9 placed, 8 failed, 2 passed over
    EXPECT_EQ(one.reports.back(), (StatusReport{"17/17", "商品_列表.php", 9, 8, 17, 2}));
    EXPECT_EQ(one.job_files.count("原图/2_2_商品_列表_{ms}.jpg"), 1u);
    EXPECT_EQ(one.job_files.count("原图/17_2_商品_列表.php_{ms}.jpg"), 1u);
}

// A pass over `links` (column A, a row each) with `jobs` cells at work whose first cell's
// download ends only once every other cell is downloaded or no download began for `quiet`: how
// far the work went behind it, and the most downloads at once.
struct HeldUp {
    int downloaded_behind = 0;  // when the first cell's download ended
    int most_at_work = 0;
    PassResult result;
};

// A workbook in `dir` with one sheet of `links` down column A.
fs::path write_link_column(const fs::path& dir, const std::vector<std::string>& links) {
    std::vector<FixtureCell> cells;
    for (std::uint32_t row = 1; row <= links.size(); ++row) {
        cells.push_back({row, 1, links[row - 1]});
    }
    fs::path input = dir / "book.xlsx";
    pass_test::write_workbook(input, {{"S", cells}});
    return input;
}

HeldUp run_with_slow_first_cell(const std::vector<std::string>& links, int jobs,
                                std::chrono::seconds quiet) {
    TempDir dir("veltrano-held-up");
    const fs::path input = write_link_column(dir.path(), links);

    RecordingObserver observer;
    const fetch::FetchConfig config = pass_test::quick_fetch_config();
    WorkbookPass pass(observer, config);
    pass.set_limits(PassLimits{.jobs = jobs});
    PassSteps steps = default_steps(config);
    std::mutex mutex;
    std::condition_variable changed;
    HeldUp seen;
    int downloaded = 0;  // cells after the first
    int at_work = 0;
    const int behind = static_cast<int>(links.size()) - 1;
    steps.download_image = [&, real = steps.download_image](const std::string& url,
                                                            const std::string& path) {
        {
            const std::lock_guard lock(mutex);
            seen.most_at_work = std::max(seen.most_at_work, ++at_work);
        }
        fetch::DownloadResult result = real(url, path);
        std::unique_lock lock(mutex);
        if (url == links[0]) {
            for (int before = -1; downloaded != before && downloaded != behind;) {
                before = downloaded;
                changed.wait_for(lock, quiet,
                                 [&] { return downloaded != before || downloaded == behind; });
            }
            seen.downloaded_behind = downloaded;
        } else {
            ++downloaded;
            changed.notify_all();
        }
        --at_work;
        return result;
    };
    pass.set_steps(steps);
    seen.result = pass.process_xlsx(input.string(), (dir.path() / "out").string());
    return seen;
}

// A cell whose work is done waits for its turn without counting against the jobs: a first cell
// whose download cannot end before every cell behind it is downloaded holds none of them up,
// and no more than `jobs` cells are at work at any time.
TEST(SideBySide, FinishedCellsWaitForTheirTurnWithoutTakingAPlace) {
    PictureSite site;
    site.add("/p.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(20, 20)});
    std::vector<std::string> links;
    for (int n = 1; n <= 40; ++n) {
        links.push_back(site.url("/p.jpg?n=" + std::to_string(n)));
    }
    // A minute of no progress means the pass holds the cells up: it then ends, and fails here.
    const HeldUp seen = run_with_slow_first_cell(links, 3, std::chrono::seconds(60));

    EXPECT_EQ(seen.downloaded_behind, 39);
    EXPECT_EQ(seen.result.processed_images, 40);
    EXPECT_LE(seen.most_at_work, 3);
    EXPECT_LE(site.server().max_in_flight(), 3);
}

// A cell's place bounds its requests, not its compression: compressions that cannot end before
// every picture is downloaded hold no download up, more of them run at once than there are jobs
// (one per core), and the requests in flight stay within the jobs.
TEST(SideBySide, CompressionsHoldNoPlaceOfTheCellsAtWork) {
    TempDir dir("veltrano-compress-aside");
    PictureSite site;
    site.add("/p.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(20, 20)});
    constexpr int kCells = 12;
    constexpr int kJobs = 2;
    std::vector<std::string> links;
    for (int n = 1; n <= kCells; ++n) {
        links.push_back(site.url("/p.jpg?n=" + std::to_string(n)));
    }
    const fs::path input = write_link_column(dir.path(), links);

    RecordingObserver observer;
    const fetch::FetchConfig config = pass_test::quick_fetch_config();
    WorkbookPass pass(observer, config);
    pass.set_limits(PassLimits{.jobs = kJobs});
    PassSteps steps = default_steps(config);
    std::mutex mutex;
    std::condition_variable changed;
    int downloaded = 0, compressing = 0, most_compressing = 0, downloaded_when_first_ended = -1;
    steps.download_image = [&, real = steps.download_image](const std::string& url,
                                                            const std::string& path) {
        fetch::DownloadResult result = real(url, path);
        const std::lock_guard lock(mutex);
        ++downloaded;
        changed.notify_all();
        return result;
    };
    steps.compress_image = [&, real = steps.compress_image](const std::string& from,
                                                            const std::string& to,
                                                            const imaging::SizeTarget& target) {
        {
            std::unique_lock lock(mutex);
            most_compressing = std::max(most_compressing, ++compressing);
            // A minute without every download means the compressions hold them up.
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return downloaded == kCells; });
            if (downloaded_when_first_ended < 0) {
                downloaded_when_first_ended = downloaded;
            }
        }
        imaging::CompressResult result = real(from, to, target);
        const std::lock_guard lock(mutex);
        --compressing;
        return result;
    };
    pass.set_steps(steps);
    const PassResult result = pass.process_xlsx(input.string(), (dir.path() / "out").string());

    EXPECT_EQ(result.processed_images, kCells);
    EXPECT_EQ(downloaded_when_first_ended, kCells);
    EXPECT_EQ(most_compressing, std::min(kCells, PassLimits::compress_threads()));
    EXPECT_LE(site.server().max_in_flight(), kJobs);
}

// ... but the turns waiting are bounded: behind a cell that does not end, the walk stops taking
// cells long before the workbook's end.
TEST(SideBySide, TurnsWaitingBehindASlowCellAreBounded) {
    PictureSite site;  // nothing served: every download fails at once
    const int cells = static_cast<int>(PassLimits::HELD_TURNS) + 200;
    std::vector<std::string> links;
    for (int n = 1; n <= cells; ++n) {
        links.push_back(site.url("/missing.jpg?n=" + std::to_string(n)));
    }
    const HeldUp seen = run_with_slow_first_cell(links, 3, std::chrono::seconds(1));

    EXPECT_GE(seen.downloaded_behind, 3);
    EXPECT_LT(seen.downloaded_behind, static_cast<int>(PassLimits::HELD_TURNS));
    EXPECT_EQ(seen.result.total_cells, cells);
}

// The turns waiting count the texts their work holds once it is done: behind a cell whose work
// does not end, cells that each hold a megabyte of failure text fill the window after a few of
// them, not after a thousand turns.
TEST(SideBySide, TurnsWaitingCountTheTextsTheirWorkHolds) {
    TempDir dir("veltrano-held-texts");
    const fs::path input = dir.path() / "book.xlsx";
    pass_test::write_workbook(input, {{"S", {{1, 1, "x"}}}});
    xlsx::Workbook book = xlsx::Workbook::load(input);

    std::mutex mutex;
    std::condition_variable changed;
    bool release_first = false;
    std::size_t done = 0;
    std::size_t given = 0;
    std::size_t given_when_first_taken = 0;
    LookAhead ahead(
        PassLimits{.jobs = 3}, nullptr, nullptr,
        [&](AheadCell& cell) -> LookAhead::Compression {
            std::unique_lock lock(mutex);
            if (cell.index == 0) {
                changed.wait(lock, [&] { return release_first; });
                return {};
            }
            cell.downloaded.message = std::string(std::size_t{1} << 20, 'x');
            ++done;
            changed.notify_all();
            return {};
        },
        [&](Turn& turn) {
            if (turn.ahead->index == 0) {
                given_when_first_taken = given;
            }
        });
    ahead.start();
    for (given = 1; given <= 200 && given_when_first_taken == 0; ++given) {
        Turn turn;
        turn.kind = Turn::Kind::Cell;
        turn.ws = &book.sheet(0);
        turn.url = "http://127.0.0.1:9/" + std::to_string(given) + ".jpg";
        ahead.enqueue(std::move(turn));
        // Each cell's work done before the next is given.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done + 1 >= given; });
    }
    {
        const std::lock_guard lock(mutex);
        release_first = true;
    }
    changed.notify_all();
    ahead.drain();

    EXPECT_GT(given_when_first_taken, 3u);
    EXPECT_LE(given_when_first_taken, (PassLimits::HELD_BYTES >> 20) + 4);
}

// A worker asked to stop while downloads are in flight ends soon, saves the workbook as it is (no
// cell was placed) and leaves nothing outside its job folder.
TEST(SideBySide, StopRequestEndsWorkInFlight) {
    TempDir dir("veltrano-stop");
    PictureSite site;
    site.add("/stall.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(20, 20), milliseconds(30000)});
    std::vector<FixtureCell> cells;
    for (std::uint32_t row = 1; row <= 20; ++row) {
        cells.push_back({row, 1, site.url("/stall.jpg?n=" + std::to_string(row))});
    }
    const fs::path input = dir.path() / "book.xlsx";
    pass_test::write_workbook(input, {{"S", cells}});
    const std::string before = pass_test::read_file(input);

    ProcessThread worker(QString::fromStdString(input.string()),
                         QString::fromStdString((dir.path() / "out").string()));
    fetch::FetchConfig config = pass_test::quick_fetch_config();
    // Only the stop may end these downloads, also on a slow (sanitized) build.
    config.get = {std::chrono::seconds(20), std::chrono::seconds(60)};
    worker.set_fetch_config(config);
    bool success = true;
    QString message;
    QObject::connect(
        &worker, &ProcessThread::finish_signal, &worker,
        [&](bool ok, const QString& text, const QString&) {
            success = ok;
            message = text;
        },
        Qt::DirectConnection);
    worker.start();
    while (site.count("/stall.jpg", "GET") < PassLimits::DEFAULT_JOBS) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    worker.request_stop();
    ASSERT_TRUE(worker.wait(20000));  // the stalls last 30 s
    EXPECT_TRUE(success);
    EXPECT_EQ(message, "已停止：已处理 0 个单元格，其余单元格保持原样");
    EXPECT_EQ(site.count("/stall.jpg", "GET"), PassLimits::DEFAULT_JOBS);  // no new work began
    EXPECT_EQ(pass_test::file_names(dir.path()), (std::vector<std::string>{"book.xlsx", "out"}));
    const fs::path job = pass_test::only_subfolder(dir.path() / "out");
    const std::vector<std::string> names = pass_test::file_names(job);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(core::to_path(names[0]).extension(), ".xlsx");
    EXPECT_EQ(pass_test::read_file(input), before);
}

// Pictures waiting for decode memory stop waiting when the pass is stopped: the run ends while
// the memory they wait for is still taken.
TEST(SideBySide, StopRequestEndsPicturesWaitingForDecodeMemory) {
    TempDir dir("veltrano-stop-decode");
    PictureSite site;
    site.add("/a.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(20, 20)});
    std::vector<FixtureCell> cells;
    for (std::uint32_t row = 1; row <= 4; ++row) {
        cells.push_back({row, 1, site.url("/a.jpg?n=" + std::to_string(row))});
    }
    const fs::path input = dir.path() / "book.xlsx";
    pass_test::write_workbook(input, {{"S", cells}});

    auto& budget = imaging::detail::DecodeBudget::process();
    auto taken = budget.reserve(budget.total());
    std::atomic<bool> stop{false}, ended{false}, given_back{false};
    // Should the stop not reach the waiters, the memory comes back late and the test says so
    // instead of hanging.
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !ended; ++i) {
            std::this_thread::sleep_for(milliseconds(50));
        }
        if (!ended) {
            given_back = true;
            taken.release();
        }
    });
    RecordingObserver observer;
    WorkbookPass pass(observer, pass_test::quick_fetch_config());
    pass.set_limits(PassLimits{.jobs = 4});
    pass.set_stop_request(&stop);
    std::thread stopper([&] {
        while (site.count("/a.jpg", "GET") < 4) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        std::this_thread::sleep_for(milliseconds(100));  // the compressions are waiting by now
        stop = true;
    });
    EXPECT_TRUE(pass.process_xlsx(input.string(), (dir.path() / "out").string()).stopped);
    ended = true;
    stopper.join();
    watchdog.join();
    EXPECT_FALSE(given_back);
    const fs::path job = pass_test::only_subfolder(dir.path() / "out");
    EXPECT_TRUE(pass_test::file_names(job / core::to_path("压缩后图片")).empty());
}

}  // namespace
}  // namespace processing
