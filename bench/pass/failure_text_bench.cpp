// Peak memory of the pass when every link fails with long texts: the server redirects each link
// to a 60 KB path and answers there 404 with a 90 KB reason phrase. Runs of 1,000 and 3,000 such
// links beside the same runs whose links fail with a plain 404 at a short path (the peer), each
// pass in a child process of its own, at --jobs 8. Printed: time, peak resident set, its ratio to
// the short failures' run, and the size of the result's problem list.
//
//   pass_failure_text_bench                          all runs
//   pass_failure_text_bench --run WORKBOOK OUT JOBS  one pass in this process (the children)
#include <vips/vips8>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pass_support.h"
#include "processing/workbook_pass.h"
#include "workbooks.h"

namespace fs = std::filesystem;

namespace {

int run_pass(const std::string& workbook, const std::string& out, int jobs) {
    if (VIPS_INIT("pass_failure_text_bench")) return 1;
    bench::QuietObserver observer;
    processing::WorkbookPass pass(observer, pass_test::quick_fetch_config());
    pass.set_limits(processing::PassLimits{.jobs = jobs});
    const processing::PassResult result = pass.process_xlsx(workbook, out, 100);
    std::size_t problem_bytes = 0;
    for (const std::string& problem : result.error_messages) problem_bytes += problem.size();
    std::printf("%zu %zu\n", result.error_messages.size(), problem_bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--run")
        return run_pass(argv[2], argv[3], std::stoi(argv[4]));

    pass_test::TempDir dir("veltrano-failure-text-bench");
    pass_test::PictureSite site;
    const std::string long_path = "/" + std::string(60 * 1024, 'p') + ".jpg";
    testhttp::Reply gone;
    gone.status = 404;
    gone.reason = std::string(90 * 1024, 'r');
    site.server().add_route(long_path, gone);
    site.server().add_redirect("/away.jpg", 302, site.url(long_path));

    const int jobs = 8;
    std::printf("load average %s; --jobs %d\n", bench::load_average().c_str(), jobs);
    std::printf("%-34s %8s %10s %12s %10s %14s\n", "links", "seconds", "peak MB", "x short texts",
                "problems", "problem bytes");
    for (const int links : {1000, 3000}) {
        long short_kb = 0;
        for (const bool hostile : {false, true}) {
            const fs::path workbook = dir.path() / (hostile ? "long.xlsx" : "short.xlsx");
            bench::write_link_workbook(workbook, site, {hostile ? "/away.jpg" : "/gone.jpg"},
                                       links);
            const fs::path out = dir.path() / "out";
            bench::ChildOptions options;
            options.stderr_to_null = std::getenv("BENCH_LOG") == nullptr;  // the log
            const bench::ChildRun run = bench::run_child(
                {bench::self_exe(), "--run", workbook.string(), out.string(), std::to_string(jobs)},
                options);
            if (!hostile) short_kb = run.peak_kb;
            std::size_t problems = 0, problem_bytes = 0;
            if (!run.ok() ||
                std::sscanf(run.out.c_str(), "%zu %zu", &problems, &problem_bytes) != 2)
                std::printf("(the run failed, exit %d)\n", run.exit_status);
            const std::string label = std::to_string(links) + (hostile ? " failing with long texts"
                                                                       : " failing with a 404");
            std::printf(
                "%-34s %8.2f %10.1f %12.2f %10zu %14zu\n", label.c_str(), run.seconds,
                run.peak_kb / 1024.0,
                short_kb ? static_cast<double>(run.peak_kb) / static_cast<double>(short_kb) : 0.0,
                problems, problem_bytes);
            std::fflush(stdout);
            fs::remove_all(out);
        }
    }
    return 0;
}
