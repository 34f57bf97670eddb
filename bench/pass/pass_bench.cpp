// Runs the workbook pass over N link cells (800 x 600 JPEGs from a loopback server) and prints
// the total time, the share of each stage and the peak memory. Without arguments it measures
// 500 and 2000 cells in two child processes, so that each has its own peak, and prints both
// side by side: the pass's own work (walk, placement, save) should stay under 10 % of the total,
// and the peak should not grow with the number of pictures.
//
//   pass_bench                 both sizes
//   pass_bench --cells N       one run of N cells
#include <unistd.h>

#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "bench_support.h"
#include "pass_support.h"
#include "photo.h"
#include "processing/workbook_pass.h"

namespace fs = std::filesystem;
using processing::Stage;

namespace {

class QuietObserver final : public processing::PassObserver {
  public:
    void progress(const std::string&) override { ++lines; }
    void status(const processing::StatusReport&) override { ++reports; }
    long lines = 0, reports = 0;
};

double ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

int run_one(int cells) {
    if (VIPS_INIT("pass_bench")) {
        return 1;
    }
    pass_test::TempDir dir("veltrano-pass-bench");
    pass_test::PictureSite site;
    const std::string jpeg = bench::photo(800, 600, 25, ".jpg[Q=85]");
    // One route for all links (the query tells them apart), so the server holds one copy.
    site.add("/photo.jpg", {200, "image/jpeg", jpeg});

    std::vector<pass_test::FixtureCell> fixture;
    fixture.push_back({1, 1, "名称"});
    fixture.push_back({1, 2, "图片"});
    for (int i = 0; i < cells; ++i) {
        const auto row = static_cast<std::uint32_t>(i + 2);
        fixture.push_back({row, 1, "商品 " + std::to_string(i + 1)});
        fixture.push_back({row, 2, site.url("/photo.jpg?n=" + std::to_string(i))});
    }
    const fs::path input = dir.path() / "bench.xlsx";
    pass_test::write_workbook(input, {{"Sheet1", fixture}});
    const long peak_before = bench::self_maxrss_kb();

    // The log is part of the pass's cost; it goes to a file rather than a terminal.
    const fs::path log_file = dir.path() / "log.txt";
    std::fflush(stderr);
    const int saved_stderr = dup(2);
    if (!std::freopen(log_file.c_str(), "w", stderr)) {
        return 1;
    }

    QuietObserver observer;
    processing::WorkbookPass pass(observer);
    processing::StageTimings timings;
    pass.set_stage_timings(&timings);
    const auto start = std::chrono::steady_clock::now();
    const processing::PassResult result =
        pass.process_xlsx(input.string(), (dir.path() / "out").string(), 100);
    const auto total = std::chrono::steady_clock::now() - start;

    std::fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);

    std::uintmax_t result_size = 0;
    for (const auto& entry : fs::directory_iterator(*pass.output_dir())) {
        if (entry.is_regular_file()) {
            result_size = entry.file_size();
        }
    }

    // With cells in flight side by side (the default), the link test, download and compress run
    // on other threads: the pass's own thread spends its time loading, walking, placing, saving
    // and waiting for the cell whose turn it is.
    const bool side_by_side = pass.limits().jobs > 1;
    std::chrono::nanoseconds on_pass_thread = timings[Stage::Load] + timings[Stage::Placement] +
                                              timings[Stage::Save] + timings[Stage::Waiting];
    if (!side_by_side) {
        on_pass_thread +=
            timings[Stage::LinkTest] + timings[Stage::Download] + timings[Stage::Compress];
    }
    const auto walk = total - on_pass_thread;
    const auto own = walk + timings[Stage::Load] + timings[Stage::Placement] + timings[Stage::Save];

    std::printf("cells %d (%d in flight): placed %d of %d, result workbook %.1f MiB\n", cells,
                pass.limits().jobs, result.processed_images, result.total_cells,
                static_cast<double>(result_size) / 1048576.0);
    std::printf("  total                %9.1f ms  (%.2f ms per cell)\n", ms(total),
                ms(total) / cells);
    const char* summed = side_by_side ? " (summed over threads)" : "";
    const std::pair<std::string, std::chrono::nanoseconds> rows[] = {
        {std::string("link test") + summed, timings[Stage::LinkTest]},
        {std::string("download") + summed, timings[Stage::Download]},
        {std::string("sniff + compress") + summed, timings[Stage::Compress]},
        {"waiting for work in flight", timings[Stage::Waiting]},
        {"placement", timings[Stage::Placement]},
        {"load", timings[Stage::Load]},
        {"save", timings[Stage::Save]},
        {"walk and the rest", walk},
    };
    for (const auto& [name, d] : rows) {
        std::printf("  %-44s %9.1f ms  %5.1f %%\n", name.c_str(), ms(d), 100.0 * ms(d) / ms(total));
    }
    std::printf(
        "  pass's own work (walk, load, placement, save): %.1f %% of the total (goal < 10 %%)\n",
        100.0 * ms(own) / ms(total));
    std::printf("  peak memory %.1f MiB (%.1f MiB before the pass)\n",
                static_cast<double>(bench::self_maxrss_kb()) / 1024.0,
                static_cast<double>(peak_before) / 1024.0);
    std::printf("PEAK_KIB %ld\nOWN_SHARE %.4f\n", bench::self_maxrss_kb(), ms(own) / ms(total));
    return result.processed_images == cells ? 0 : 1;
}

// Runs this program again with --cells and returns its output (its log goes to stderr).
std::string run_child(int cells) {
    return bench::run_child({bench::self_exe(), "--cells", std::to_string(cells)}).out;
}

double figure(const std::string& out, const std::string& key) {
    const size_t at = out.find(key + " ");
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + key.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--cells") == 0) {
        return run_one(std::atoi(argv[2]));
    }
    const std::string small = run_child(500);
    const std::string large = run_child(2000);
    std::cout << small << "\n" << large << "\n";
    const double peak_small = figure(small, "PEAK_KIB"), peak_large = figure(large, "PEAK_KIB");
    std::printf("peak memory 2000 / 500 cells: %.2f (%.1f MiB vs %.1f MiB; goal: about 1)\n",
                peak_large / peak_small, peak_large / 1024, peak_small / 1024);
    std::printf("pass's own share: %.1f %% (500), %.1f %% (2000)\n",
                100 * figure(small, "OWN_SHARE"), 100 * figure(large, "OWN_SHARE"));
    return 0;
}
