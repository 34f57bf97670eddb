// The pass with N link cells in flight (N = 1, 4, 8, 16) against the plain openpyxl + requests +
// Pillow script, on two loopback sites:
//
//   far:  200 links to 800 x 800 product photos, every answer 150 ms after the request;
//   near: 300 links answered at once: 70 % 640 x 480 JPEG, 20 % 1000 x 500 PNG, 10 % 4000 x 3000
//         noisy photo JPEG.
//
// Each run is a child process of its own (its own peak memory); the site lives in this process,
// which also counts the most requests it answered at one time. Printed: time, peak memory, the
// site's requests in flight, the ratios to N = 1 and to the peer, and where the pass's own
// thread spends its time.
//
//   pass_jobs_bench                          both sites
//   pass_jobs_bench --site far|near          one
//   pass_jobs_bench --run WORKBOOK OUT N     one pass in this process (what the children run)
#include <unistd.h>

#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pass_support.h"
#include "photo.h"
#include "processing/workbook_pass.h"
#include "workbooks.h"

namespace fs = std::filesystem;
using processing::Stage;

namespace {

class QuietObserver final : public processing::PassObserver {
  public:
    void progress(const std::string&) override {}
    void status(const processing::StatusReport&) override {}
};

double ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The child: one pass, its stages on the last line.
int run_pass(const std::string& workbook, const std::string& out, int jobs) {
    if (VIPS_INIT("pass_jobs_bench")) {
        return 1;
    }
    QuietObserver observer;
    processing::WorkbookPass pass(observer);
    processing::PassLimits limits;
    limits.jobs = jobs;
    pass.set_limits(limits);
    processing::StageTimings timings;
    pass.set_stage_timings(&timings);
    const auto start = std::chrono::steady_clock::now();
    const processing::PassResult result = pass.process_xlsx(workbook, out, 100);
    const auto total = std::chrono::steady_clock::now() - start;
    std::printf("PLACED %d\n", result.processed_images);
    std::printf(
        "STAGES %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n", ms(total), ms(timings[Stage::Load]),
        ms(timings[Stage::LinkTest]), ms(timings[Stage::Download]), ms(timings[Stage::Compress]),
        ms(timings[Stage::Placement]), ms(timings[Stage::Save]), ms(timings[Stage::Waiting]));
    return 0;
}

struct Site {
    const char* name;
    int links;
    std::chrono::milliseconds delay;
};

struct Row {
    std::string who;
    double seconds = 0;
    long peak_kb = 0;
    int in_flight = 0;
    int placed = 0;
    std::vector<double>
        stages;  // total, load, link test, download, compress, placement, save, wait
};

std::vector<double> numbers_after(const std::string& out, const std::string& key) {
    std::vector<double> values;
    const size_t at = out.find(key + " ");
    if (at == std::string::npos) {
        return values;
    }
    const char* p = out.c_str() + at + key.size();
    char* end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
        values.push_back(v);
        p = end;
        if (*p == '\n') {
            break;
        }
    }
    return values;
}

void bench_site(const Site& s) {
    pass_test::TempDir dir(std::string("veltrano-jobs-bench-") + s.name);
    pass_test::PictureSite site;
    std::vector<std::string> routes;
    if (std::strcmp(s.name, "far") == 0) {
        site.add("/photo.jpg", {200, "image/jpeg", bench::photo(800, 800, 25, ".jpg"), s.delay});
        routes = {"/photo.jpg"};
    } else {
        routes = bench::add_near_pictures(site);
    }
    const fs::path workbook = dir.path() / "bench.xlsx";
    bench::write_link_workbook(workbook, site, routes, s.links);

    std::vector<Row> rows;
    for (const int jobs : {1, 4, 8, 16}) {
        site.server().reset_counts();
        const fs::path out = dir.path() / ("out" + std::to_string(jobs));
        bench::ChildOptions options;
        options.stderr_to_null = true;  // the log
        const bench::ChildRun run = bench::run_child(
            {bench::self_exe(), "--run", workbook.string(), out.string(), std::to_string(jobs)},
            options);
        Row row{"pass --jobs " + std::to_string(jobs), run.seconds, run.peak_kb,
                site.server().max_in_flight()};
        const std::vector<double> placed = numbers_after(run.out, "PLACED");
        row.placed = placed.empty() ? -1 : static_cast<int>(placed[0]);
        row.stages = numbers_after(run.out, "STAGES");
        if (!run.ok()) {
            row.placed = -1;
        }
        rows.push_back(row);
    }
    Row peer{"openpyxl + requests + Pillow"};
    if (!bench::python_interpreter().empty()) {
        site.server().reset_counts();
        const fs::path out = dir.path() / "peer";
        fs::create_directories(out);
        const bench::ChildRun run = bench::run_child(
            {bench::python_interpreter(), PEER_SCRIPT, workbook.string(), out.string(), "100"});
        peer.seconds = run.seconds;
        peer.peak_kb = run.peak_kb;
        peer.in_flight = site.server().max_in_flight();
        peer.placed = run.ok() ? std::atoi(run.out.c_str()) : -1;
    }

    std::printf("\n%s site: %d links%s\n", s.name, s.links,
                s.delay.count()
                    ? (", each answered after " + std::to_string(s.delay.count()) + " ms").c_str()
                    : ", answered at once");
    std::printf("  %-30s %8s %9s %10s %7s %8s %8s\n", "", "seconds", "peak MiB", "in flight",
                "placed", "vs N=1", "vs peer");
    for (const Row& r : rows) {
        std::printf("  %-30s %8.2f %9.1f %10d %7d %7.2fx %7.2fx\n", r.who.c_str(), r.seconds,
                    r.peak_kb / 1024.0, r.in_flight, r.placed, rows[0].seconds / r.seconds,
                    peer.seconds > 0 ? peer.seconds / r.seconds : 0.0);
    }
    if (peer.seconds > 0) {
        std::printf("  %-30s %8.2f %9.1f %10d %7d\n", peer.who.c_str(), peer.seconds,
                    peer.peak_kb / 1024.0, peer.in_flight, peer.placed);
        const Row& eight = rows[2];
        std::printf(
            "  --jobs 8: %.2fx faster than --jobs 1, %.2fx faster than the peer, peak "
            "memory %.2f of the peer's, at most %d requests in flight\n",
            rows[0].seconds / eight.seconds, peer.seconds / eight.seconds,
            static_cast<double>(eight.peak_kb) / static_cast<double>(peer.peak_kb),
            eight.in_flight);
    } else {
        std::printf("  (no Python with openpyxl, Pillow and requests: peer not run)\n");
    }
    std::printf(
        "  where the pass's own thread spends its time (ms; link test, download and "
        "compress summed over every thread):\n");
    std::printf("  %-14s %8s %8s %9s %9s %9s %9s %7s %9s\n", "", "pass", "load", "link test",
                "download", "compress", "placement", "save", "waiting");
    for (const Row& r : rows) {
        if (r.stages.size() != 8) {
            continue;
        }
        std::printf("  %-14s %8.0f %8.0f %9.0f %9.0f %9.0f %9.0f %7.0f %9.0f\n",
                    r.who.substr(5).c_str(), r.stages[0], r.stages[1], r.stages[2], r.stages[3],
                    r.stages[4], r.stages[5], r.stages[6], r.stages[7]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--run") == 0) {
        return run_pass(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (VIPS_INIT("pass_jobs_bench")) {
        return 1;
    }
    const std::string only = argc == 3 && std::strcmp(argv[1], "--site") == 0 ? argv[2] : "";
    const Site sites[] = {{"far", 200, std::chrono::milliseconds(150)},
                          {"near", 300, std::chrono::milliseconds(0)}};
    for (const Site& s : sites) {
        if (only.empty() || only == s.name) {
            bench_site(s);
        }
    }
    return 0;
}
