// The pass with each placement: floating over the cell (the default), in the cell in Excel's
// form and in WPS's, on two workbooks:
//
//   near:  300 links answered at once by a loopback site (7 in 10 640 x 480 JPEGs, 2 in 10
//          1000 x 500 PNGs, 1 in 10 a 4000 x 3000 photo), the work dominated by the pictures;
//   large: 100,000 rows x 10 columns, a link into the workbook every other row and 20 picture
//          links, the work dominated by the workbook.
//
// Every run is a child process of its own; the forms take turns round after round, and each
// form's median and best pass time are printed with their ratios to floating (goal: an in-cell
// form at most 5 % slower), beside the median of the work the form changes (placement and save,
// with the load for scale), which the waiting for downloads and compression does not blur. On a
// busy machine the best time is the steadier figure.
//
//   placement_bench [rounds]                    both workbooks, 6 rounds unless given
//   placement_bench --run WORKBOOK OUT FORM     one pass in this process (what the children run)
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pass_run.h"
#include "pass_support.h"
#include "processing/placement.h"
#include "processing/workbook_pass.h"
#include "workbooks.h"

namespace fs = std::filesystem;

namespace {

using bench::figure;
using bench::median;

void bench_workbook(const char* title, const fs::path& workbook, const fs::path& scratch,
                    int expected, int rounds) {
    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, std::vector<double>> own;  // ms
    std::map<std::string, int> placed;
    for (int round = 0; round < rounds; ++round) {
        // Each round starts with another form, so that no form always runs first.
        for (std::size_t turn = 0; turn < std::size(processing::PLACEMENTS); ++turn) {
            const xlsx::Placement placement =
                processing::PLACEMENTS[(turn + static_cast<std::size_t>(round)) %
                                       std::size(processing::PLACEMENTS)];
            const std::string form(processing::placement_name(placement));
            const fs::path out = scratch / (form + std::to_string(round));
            fs::create_directories(out);
            bench::ChildOptions options;
            options.stderr_to_null = true;  // the log
            const bench::ChildRun run = bench::run_child(
                {bench::self_exe(), "--run", workbook.string(), out.string(), form}, options);
            placed[form] = run.ok() ? static_cast<int>(figure(run.out, "placed")) : -1;
            seconds[form].push_back(run.ok() ? figure(run.out, "seconds") : 0);
            // What the form changes: the placement steps and the save (the load, for scale).
            own[form].push_back(run.ok() ? figure(run.out, "load") + figure(run.out, "placement") +
                                               figure(run.out, "save")
                                         : 0);
            std::error_code ec;
            fs::remove_all(out, ec);  // the job folders of the large workbook add up
        }
    }
    std::printf("\n%s\n", title);
    std::printf("  %-10s %9s %9s %12s %7s   %-9s %-9s %s\n", "placement", "median s", "best s",
                "own work ms", "placed", "median", "best", "own work   (vs floating)");
    const double floating = median(seconds["floating"]);
    const double floating_best =
        *std::min_element(seconds["floating"].begin(), seconds["floating"].end());
    const double floating_own = median(own["floating"]);
    for (const xlsx::Placement placement : processing::PLACEMENTS) {
        const std::string form(processing::placement_name(placement));
        const double m = median(seconds[form]);
        const double best = *std::min_element(seconds[form].begin(), seconds[form].end());
        const double o = median(own[form]);
        std::printf("  %-10s %9.3f %9.3f %12.1f %7d   %-9.3f %-9.3f %.3f%s\n", form.c_str(), m,
                    best, o, placed[form], floating > 0 ? m / floating : 0.0,
                    floating_best > 0 ? best / floating_best : 0.0,
                    floating_own > 0 ? o / floating_own : 0.0,
                    placement == xlsx::Placement::Floating ? "" : "   (goal: time <= 1.05)");
        if (placed[form] != expected)
            std::printf("  !! %s placed %d of %d pictures\n", form.c_str(), placed[form], expected);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT("placement_bench")) return 1;
    if (argc == 5 && std::strcmp(argv[1], "--run") == 0) {
        return bench::print_pass(argv[2], argv[3], argv[4]);
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;

    pass_test::TempDir dir("veltrano-placement-bench");
    pass_test::PictureSite site;
    const std::vector<std::string> routes = bench::add_near_pictures(site);
    const fs::path near = dir.path() / "near.xlsx";
    bench::write_link_workbook(near, site, routes, 300);
    const fs::path large = dir.path() / "large.xlsx";
    bench::write_large_workbook(large.string(), 100000, site.url("/small.jpg"));

    std::printf("each form run %d times, in turns; the pass's own time in its child process\n",
                rounds);
    bench_workbook("near site: 300 picture links answered at once", near, dir.path() / "near", 300,
                   rounds);
    bench_workbook("large data: 100,000 x 10 cells, 50,000 internal links, 20 picture links", large,
                   dir.path() / "large", bench::LARGE_PICTURES, rounds);
    return 0;
}
