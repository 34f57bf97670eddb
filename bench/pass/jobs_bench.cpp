// The pass with N link cells at work (N = 1, 4, 8, 16, 32) on three loopback sites, against two
// peers: the plain openpyxl + requests + Pillow script (one picture after another) and the
// strong one (8 download threads, Pillow's draft() shrink-on-load, compressions in a process
// pool over every core):
//
//   far:  200 links to 800 x 800 product photos, every answer 150 ms after the request;
//   hung: the far site with four links, 50 cells apart, that answer only after the read time-out;
//   near: 300 links answered at once: 240 640 x 480 JPEGs, 30 1000 x 500 PNGs and 30 noisy
//         4000 x 3000 photos, one big photo every tenth row.
//
// Each run is a child process of its own (its own peak memory; the strong peer's is that of its
// whole process tree). The sites live in this process, which counts the most requests it
// answered at one time. Printed: time, CPU time, peak memory, requests in flight, the ratios to
// N = 1, to the peers and to each site's limit (near: the one-thread compress time of all its
// pictures over the cores; far: links x answer time / N; hung: one read time-out plus the far
// site's time), where the pass's own thread spends its time, and the machine's load.
//
//   pass_jobs_bench                          every site
//   pass_jobs_bench --site far|hung|near     one (hung runs far too: its time is hung's base)
//   pass_jobs_bench ... --jobs N             that N only, without the peers (for repeats)
//   pass_jobs_bench --run WORKBOOK OUT N     one pass in this process (what the children run)
#include <unistd.h>

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/log.h"
#include "imaging/imaging.h"
#include "pass_support.h"
#include "photo.h"
#include "processing/workbook_pass.h"
#include "workbooks.h"

namespace fs = std::filesystem;
using processing::Stage;

namespace {

// What to run: every N and the peers, unless the command line narrows it.
std::vector<int> g_jobs = {1, 4, 8, 16, 32};
bool g_peers = true;
constexpr int kPeerDownloadThreads = 8;

class QuietObserver final : public processing::PassObserver {
  public:
    void progress(const std::string&) override {}
    void status(const processing::StatusReport&) override {}
};

double ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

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

struct Row {
    std::string who;
    int jobs = 0;
    double seconds = 0;
    double cpu_seconds = 0;
    double system_seconds = 0;
    long peak_kb = 0;
    int in_flight = 0;
    int placed = 0;
    std::vector<double> stages;  // total, load, link test, download, compress, placement, save,
                                 // waiting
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

std::vector<Row> run_passes(pass_test::PictureSite& site, const fs::path& workbook,
                            const fs::path& dir) {
    std::vector<Row> rows;
    for (const int jobs : g_jobs) {
        site.server().reset_counts();
        const fs::path out = dir / ("out" + std::to_string(jobs));
        bench::ChildOptions options;
        options.stderr_to_null = true;  // the log
        const bench::ChildRun run = bench::run_child(
            {bench::self_exe(), "--run", workbook.string(), out.string(), std::to_string(jobs)},
            options);
        Row row{"pass --jobs " + std::to_string(jobs),
                jobs,
                run.seconds,
                run.cpu_seconds,
                run.system_seconds,
                run.peak_kb,
                site.server().max_in_flight()};
        const std::vector<double> placed = numbers_after(run.out, "PLACED");
        row.placed = run.ok() && !placed.empty() ? static_cast<int>(placed[0]) : -1;
        row.stages = numbers_after(run.out, "STAGES");
        rows.push_back(row);
    }
    return rows;
}

// The plain peer, then the strong one (memory: its whole process tree); none without Python.
std::vector<Row> run_peers(pass_test::PictureSite& site, const fs::path& workbook,
                           const fs::path& dir) {
    std::vector<Row> peers;
    if (!g_peers) {
        return peers;
    }
    if (bench::python_interpreter().empty()) {
        std::printf("  (no Python with openpyxl, Pillow and requests: no peers)\n");
        return peers;
    }
    const struct {
        const char* who;
        const char* script;
        bool tree;
    } kinds[] = {{"plain peer (one after another)", PLAIN_PEER, false},
                 {"strong peer (threads + pool)", POOLED_PEER, true}};
    for (const auto& kind : kinds) {
        site.server().reset_counts();
        const fs::path out = dir / (kind.tree ? "strong" : "plain");
        fs::create_directories(out);
        bench::ChildOptions options;
        options.whole_tree = kind.tree;
        const bench::ChildRun run =
            bench::run_child({bench::python_interpreter(), kind.script, workbook.string(),
                              out.string(), "100", std::to_string(kPeerDownloadThreads)},
                             options);
        peers.push_back(Row{kind.who, 0, run.seconds, run.cpu_seconds, run.system_seconds,
                            run.peak_kb, site.server().max_in_flight(),
                            run.ok() ? std::atoi(run.out.c_str()) : -1});
    }
    return peers;
}

void print_table(const std::vector<Row>& rows, const std::vector<Row>& peers) {
    const double strong = peers.size() == 2 ? peers[1].seconds : 0;
    std::printf("  %-32s %8s %8s %6s %6s %9s %9s %7s %8s %10s\n", "", "seconds", "CPU s", "sys s",
                "cores", "peak MiB", "in flight", "placed", "vs N=1", "vs strong");
    auto line = [&](const Row& r, bool ours) {
        std::printf("  %-32s %8.2f %8.2f %6.2f %6.1f %9.1f %9d %7d", r.who.c_str(), r.seconds,
                    r.cpu_seconds, r.system_seconds, r.cpu_seconds / r.seconds, r.peak_kb / 1024.0,
                    r.in_flight, r.placed);
        if (ours) {
            std::printf(" %7.2fx", rows[0].seconds / r.seconds);
            if (strong > 0) std::printf(" %9.2fx", strong / r.seconds);
        }
        std::printf("\n");
    };
    for (const Row& r : rows) line(r, true);
    for (const Row& r : peers) line(r, false);
}

void print_stages(const std::vector<Row>& rows) {
    std::printf(
        "  where the pass's time goes (ms; link test, download and compress summed over every "
        "thread, waiting: the pass's own thread waiting for the front cell):\n");
    std::printf("  %-9s %8s %8s %9s %9s %9s %9s %7s %9s\n", "", "pass", "load", "link test",
                "download", "compress", "placement", "save", "waiting");
    for (const Row& r : rows) {
        if (r.stages.size() != 8) {
            continue;
        }
        std::printf("  --jobs %-2d %8.0f %8.0f %9.0f %9.0f %9.0f %9.0f %7.0f %9.0f\n", r.jobs,
                    r.stages[0], r.stages[1], r.stages[2], r.stages[3], r.stages[4], r.stages[5],
                    r.stages[6], r.stages[7]);
    }
}

const Row* jobs_row(const std::vector<Row>& rows, int jobs) {
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.jobs == jobs; });
    return row == rows.end() ? nullptr : &*row;
}

// Memory of --jobs 8 against the strong peer's whole tree.
void print_memory(const std::vector<Row>& rows, const std::vector<Row>& peers) {
    const Row* eight_row = jobs_row(rows, 8);
    if (peers.size() != 2 || !eight_row) {
        return;
    }
    const Row& eight = *eight_row;
    std::printf(
        "  memory: --jobs 8 peaks at %.1f MiB (its resident set), the strong peer's whole tree at "
        "%.1f MiB (proportional sets summed): %.2f of it, 1/%.1f (goal: at most 1/3)\n",
        eight.peak_kb / 1024.0, peers[1].peak_kb / 1024.0,
        static_cast<double>(eight.peak_kb) / static_cast<double>(peers[1].peak_kb),
        static_cast<double>(peers[1].peak_kb) / static_cast<double>(eight.peak_kb));
}

// The peers' output folders compared (same edits, same pictures).
void print_peers_agree(const fs::path& dir) {
    if (!g_peers || bench::python_interpreter().empty()) {
        return;
    }
    const bench::ChildRun check =
        bench::run_child({bench::python_interpreter(), PEERS_AGREE, (dir / "plain").string(),
                          (dir / "strong").string()});
    std::printf("  the two peers' results: %s", check.out.empty() ? "(no answer)\n" : "");
    std::printf("%s", check.out.c_str());
}

// The one-thread time of compressing every picture of `links` links taking `routes` in turn
// (each kind timed on its own, best of three, times the links to it): the CPU work no schedule
// can avoid.
double one_thread_compress_seconds(const std::vector<bench::NearPicture>& pictures,
                                   const std::vector<std::string>& routes, int links,
                                   const fs::path& dir) {
    imaging::set_threads_per_picture(1);
    const core::LogHold quiet([](const core::HeldLogRecord&) {});
    double total = 0;
    for (const bench::NearPicture& picture : pictures) {
        const std::string ext = picture.content_type == "image/png" ? ".png" : ".jpg";
        const std::string input = (dir / ("cpu" + ext)).string();
        pass_test::write_file(input, picture.bytes);
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            imaging::compress_image(input, (dir / ("cpu_out" + ext)).string());
            best = std::min(
                best,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        int count = 0;
        for (int i = 0; i < links; ++i) {
            count += routes[static_cast<size_t>(i) % routes.size()] == picture.route ? 1 : 0;
        }
        total += best * count;
    }
    imaging::set_threads_per_picture(imaging::DEFAULT_THREADS_PER_PICTURE);
    return total;
}

// The workbook of `links` links taking `routes` in turn.
fs::path link_workbook(const fs::path& dir, const pass_test::PictureSite& site,
                       const std::vector<std::string>& routes, int links) {
    const fs::path workbook = dir / "bench.xlsx";
    bench::write_link_workbook(workbook, site, routes, links);
    return workbook;
}

void heading(const char* title) {
    std::printf("\n%s (load average %s)\n", title, bench::load_average().c_str());
}

std::string far_photo() { return bench::photo(800, 800, 25, ".jpg"); }

constexpr auto kAnswer = std::chrono::milliseconds(150);
constexpr int kFarLinks = 200;

std::vector<Row> bench_far() {
    pass_test::TempDir dir("veltrano-jobs-bench-far");
    pass_test::PictureSite site;
    site.add("/photo.jpg", {200, "image/jpeg", far_photo(), kAnswer});
    const fs::path workbook = link_workbook(dir.path(), site, {"/photo.jpg"}, kFarLinks);

    heading("far site: 200 links to 800 x 800 photos, each answered after 150 ms");
    const std::vector<Row> rows = run_passes(site, workbook, dir.path());
    const std::vector<Row> peers = run_peers(site, workbook, dir.path());
    print_table(rows, peers);
    for (const Row& r : rows) {
        const double limit = kFarLinks * (kAnswer.count() / 1000.0) / r.jobs;
        const bool goal = r.jobs >= 4 && r.jobs <= 16;
        // No schedule does better than the answers in whole rounds of N.
        const double rounds = kFarLinks / r.jobs + (kFarLinks % r.jobs ? 1 : 0);
        const double floor = rounds * (kAnswer.count() / 1000.0);
        std::printf(
            "  --jobs %-2d %6.2f s, in-flight limit %d x 0.15 s / %d = %6.2f s: %.2fx of it%s "
            "(%.0f whole rounds: %.2f s, %.2fx of them); at most %d requests in flight (N = "
            "%d)%s\n",
            r.jobs, r.seconds, kFarLinks, r.jobs, limit, r.seconds / limit,
            goal ? " (goal: at most 1.10x)" : "", rounds, floor, r.seconds / floor, r.in_flight,
            r.jobs, r.in_flight > r.jobs ? "  MORE THAN N" : "");
    }
    print_memory(rows, peers);
    print_stages(rows);
    return rows;
}

void bench_hung(const std::vector<Row>& far) {
    pass_test::TempDir dir("veltrano-jobs-bench-hung");
    pass_test::PictureSite site;
    const fetch::FetchConfig config = fetch::default_config();
    const auto read_timeout = config.get.read;
    site.add("/photo.jpg", {200, "image/jpeg", far_photo(), kAnswer});
    // Answered two seconds past the time-out: the server counts each in flight until then, also
    // after the pass has given it up.
    site.add("/hung.jpg", {200, "image/jpeg", far_photo(), read_timeout + std::chrono::seconds(2)});
    // Four links that hang, 50 cells apart.
    std::vector<std::string> routes(50, "/photo.jpg");
    routes[20] = "/hung.jpg";
    const fs::path workbook = link_workbook(dir.path(), site, routes, kFarLinks);
    const double timeout_s = std::chrono::duration<double>(read_timeout).count();

    heading(
        "hung site: the far site's 200 links, four of them 50 cells apart answering only after "
        "the read time-out");
    const std::vector<Row> rows = run_passes(site, workbook, dir.path());
    print_table(rows, {});
    for (const Row& r : rows) {
        const double base = timeout_s + jobs_row(far, r.jobs)->seconds;
        std::printf(
            "  --jobs %-2d %6.2f s, one time-out + the far site's time = %.0f + %.2f s: %.2fx of "
            "it "
            "(goal: at most 1.5x); at most %d requests in flight (given-up ones included)\n",
            r.jobs, r.seconds, timeout_s, base - timeout_s, r.seconds / base, r.in_flight);
    }
    print_stages(rows);
}

void bench_near() {
    pass_test::TempDir dir("veltrano-jobs-bench-near");
    pass_test::PictureSite site;
    const std::vector<bench::NearPicture> pictures = bench::near_pictures();
    for (const bench::NearPicture& p : pictures) {
        site.add(p.route, {200, p.content_type, p.bytes, std::chrono::milliseconds(0)});
    }
    const std::vector<std::string> routes = bench::near_routes();
    constexpr int kNearLinks = 300;
    const fs::path workbook = link_workbook(dir.path(), site, routes, kNearLinks);

    heading("near site: 300 links answered at once (240 small JPEGs, 30 PNGs, 30 4000 x 3000)");
    const double one_thread = one_thread_compress_seconds(pictures, routes, kNearLinks, dir.path());
    const double cpu_limit = one_thread / cores();
    const std::vector<Row> rows = run_passes(site, workbook, dir.path());
    const std::vector<Row> peers = run_peers(site, workbook, dir.path());
    print_table(rows, peers);
    std::printf("  CPU limit: %.2f s (one-thread compress of all 300 pictures %.2f s / %d cores)\n",
                cpu_limit, one_thread, cores());
    for (const Row& r : rows) {
        std::printf("  --jobs %-2d %6.2f s: %.2fx of the CPU limit (goal at --jobs 8: at most 3x)",
                    r.jobs, r.seconds, r.seconds / cpu_limit);
        if (peers.size() == 2) {
            std::printf(", %.2fx faster than the strong peer (goal at --jobs 8: at least 3x)",
                        peers[1].seconds / r.seconds);
        }
        std::printf("\n");
    }
    print_memory(rows, peers);
    print_peers_agree(dir.path());
    print_stages(rows);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--run") == 0) {
        return run_pass(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (VIPS_INIT("pass_jobs_bench")) {
        return 1;
    }
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--site") == 0) {
            only = argv[i + 1];
        } else if (std::strcmp(argv[i], "--jobs") == 0) {
            g_jobs = {std::atoi(argv[i + 1])};
            g_peers = false;
        }
    }
    std::printf("%d cores\n", cores());
    if (only.empty() || only == "far" || only == "hung") {
        const std::vector<Row> far = bench_far();
        if (only != "far") {
            bench_hung(far);
        }
    }
    if (only.empty() || only == "near") {
        bench_near();
    }
    std::printf("\nload average at the end: %s\n", bench::load_average().c_str());
    return 0;
}
