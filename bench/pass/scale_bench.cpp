// How the pass's cost grows with the work: 1,000, 4,000 and 16,000 links to distinct 800 x 800
// product photos (no two alike, so every one is downloaded, decoded, re-encoded and stored as a
// picture of its own), answered at once by a loopback site, in the floating form and in Excel's
// in-cell form, at the default number of jobs.
//
// Every pass is a child process of its own. Printed for each size and form (median of the rounds):
// time per link, peak memory, the result workbook's size and where the time goes (the save on its
// own line, since its cost is the one most likely to grow faster than the links); then the growth
// of the largest size over the smallest: time per link (goal: at most 1.15) and peak memory
// (goal: at most 2 for 16 times the links).
//
// The photos are made once and kept in the build tree (SCALE_PHOTOS_DIR); the first run takes a
// while longer.
//
//   pass_scale_bench [--rounds R] [--sizes 1000,4000,16000] [--forms floating,excel]
//   pass_scale_bench --run WORKBOOK OUT FORM     one pass in this process (what the children run)
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pass_run.h"
#include "pass_support.h"
#include "photo.h"
#include "processing/placement.h"
#include "processing/workbook_pass.h"
#include "workbooks.h"

namespace fs = std::filesystem;

namespace {

using bench::figure;
using bench::median;

constexpr int kSide = 800;

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The figures of one size and form over the rounds.
struct Runs {
    std::vector<double> seconds, peak_mib, result_mib, save_s, placement_s, waiting_s;
    int placed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT("pass_scale_bench")) return 1;
    if (argc == 5 && std::strcmp(argv[1], "--run") == 0) {
        return bench::print_pass(argv[2], argv[3], argv[4]);
    }
    int rounds = 3;
    std::vector<int> sizes = {1000, 4000, 16000};
    std::vector<std::string> forms = {"floating", "excel"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--sizes") == 0) {
            sizes.clear();
            for (const std::string& s : split(argv[i + 1])) sizes.push_back(std::atoi(s.c_str()));
        } else if (std::strcmp(argv[i], "--forms") == 0) {
            forms = split(argv[i + 1]);
        }
    }
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    const auto made = std::chrono::steady_clock::now();
    const std::vector<fs::path> photos =
        bench::distinct_photos(SCALE_PHOTOS_DIR, largest, kSide, kSide);
    std::uintmax_t photo_bytes = 0;
    pass_test::PictureSite site;
    std::vector<std::string> routes;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        routes.push_back("/p/" + std::to_string(i) + ".jpg");
        std::string bytes = read_bytes(photos[i]);
        photo_bytes += bytes.size();
        site.add(routes.back(), {200, "image/jpeg", std::move(bytes)});
    }
    std::printf(
        "%d distinct %d x %d photos, %.1f KiB each on average, ready in %.1f s (kept in %s)\n",
        largest, kSide, kSide, static_cast<double>(photo_bytes) / 1024.0 / largest,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count(),
        SCALE_PHOTOS_DIR);
    std::printf("every pass a child process of its own, --jobs %d, %d rounds (load average %s)\n",
                processing::PassLimits::DEFAULT_JOBS, rounds, bench::load_average().c_str());

    pass_test::TempDir dir("veltrano-scale-bench");
    std::map<int, fs::path> workbooks;
    for (const int links : sizes) {
        workbooks[links] = dir.path() / ("links" + std::to_string(links) + ".xlsx");
        bench::write_link_workbook(workbooks[links], site, routes, links);
    }
    std::map<std::pair<std::string, int>, Runs> runs;
    for (int round = 0; round < rounds; ++round) {
        for (const int links : sizes) {
            for (const std::string& form : forms) {
                const fs::path out = dir.path() / "out";
                fs::create_directories(out);
                bench::ChildOptions options;
                options.stderr_to_null = true;  // the log
                const bench::ChildRun run = bench::run_child(
                    {bench::self_exe(), "--run", workbooks[links].string(), out.string(), form},
                    options);
                Runs& r = runs[{form, links}];
                r.placed = run.ok() ? static_cast<int>(figure(run.out, "placed")) : -1;
                r.seconds.push_back(run.seconds);
                r.peak_mib.push_back(static_cast<double>(run.peak_kb) / 1024.0);
                r.result_mib.push_back(figure(run.out, "result") / 1048576.0);
                r.save_s.push_back(figure(run.out, "save") / 1000.0);
                r.placement_s.push_back(figure(run.out, "placement") / 1000.0);
                r.waiting_s.push_back(figure(run.out, "waiting") / 1000.0);
                std::printf("  round %d: %-9s %6d links %8.2f s (save %.2f s), peak %.1f MiB\n",
                            round + 1, form.c_str(), links, run.seconds, r.save_s.back(),
                            r.peak_mib.back());
                std::fflush(stdout);  // a long run shows how far it is
                std::error_code ec;
                fs::remove_all(out, ec);  // 16,000 pictures fill a few GB
            }
        }
    }

    std::printf("\n  %-9s %7s %7s %9s %9s %9s %11s %9s %10s %9s\n", "form", "links", "placed",
                "seconds", "ms/link", "save s", "placement s", "waiting s", "peak MiB",
                "result MiB");
    for (const std::string& form : forms) {
        for (const int links : sizes) {
            const Runs& r = runs[{form, links}];
            const double s = median(r.seconds);
            std::printf("  %-9s %7d %7d %9.2f %9.3f %9.2f %11.2f %9.2f %10.1f %9.1f%s\n",
                        form.c_str(), links, r.placed, s, 1000.0 * s / links, median(r.save_s),
                        median(r.placement_s), median(r.waiting_s), median(r.peak_mib),
                        median(r.result_mib),
                        r.placed == links ? "" : "  !! not every picture placed");
        }
    }
    const int smallest = *std::min_element(sizes.begin(), sizes.end());
    if (smallest == largest) return 0;
    const double scale = static_cast<double>(largest) / smallest;
    std::printf("\n  growth of %d links over %d (x%.0f the links):\n", largest, smallest, scale);
    for (const std::string& form : forms) {
        const Runs& small = runs[{form, smallest}];
        const Runs& large = runs[{form, largest}];
        const double per_link = median(large.seconds) / median(small.seconds) / scale;
        const double without_save = (median(large.seconds) - median(large.save_s)) /
                                    (median(small.seconds) - median(small.save_s)) / scale;
        std::printf(
            "  %-9s time per link x%.2f (goal: at most 1.15), without the save x%.2f; peak memory "
            "x%.2f (goal: at most 2); result size per link x%.2f\n",
            form.c_str(), per_link, without_save, median(large.peak_mib) / median(small.peak_mib),
            median(large.result_mib) / median(small.result_mib) / scale);
    }
    std::printf("\nload average at the end: %s\n", bench::load_average().c_str());
    return 0;
}
