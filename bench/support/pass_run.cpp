/*
 * Runs one pass over a workbook and prints its measurements as text lines, which the parent
 * process takes apart again. print_pass is the writing end; figure looks a value up by its key in
 * that text, and median reduces a set of values to one. The keys in the printf formats are
 * therefore a contract with the callers of figure.
 */
#include "pass_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "processing/placement.h"
#include "processing/workbook_pass.h"

namespace bench {

namespace {

class QuietObserver final : public processing::PassObserver {
  public:
    void progress(const std::string&) override {}
    void status(const processing::StatusReport&) override {}
};

}  // namespace

int print_pass(const std::string& workbook, const std::string& out, const std::string& form) {
    namespace fs = std::filesystem;
    using processing::Stage;
    const auto placement = processing::placement_by_name(form);
    // 2 tells an unknown form name apart from success, and nothing has been printed by then.
    if (!placement) return 2;
    QuietObserver observer;
    processing::WorkbookPass pass(observer);
    pass.set_placement(*placement);
    processing::StageTimings timings;
    pass.set_stage_timings(&timings);
    const auto start = std::chrono::steady_clock::now();
    const processing::PassResult result = pass.process_xlsx(workbook, out, 100);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    // Stays 0 when the folder cannot be listed or holds no .xlsx file; with several, the last one
    // listed counts.
    std::uintmax_t result_bytes = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*pass.output_dir(), ec))
        if (entry.is_regular_file() && entry.path().extension() == ".xlsx")
            result_bytes = entry.file_size();
    const auto ms = [&](Stage stage) {
        return std::chrono::duration<double, std::milli>(timings[stage]).count();
    };
    std::printf("placed %d\nseconds %.4f\nresult %ju\n", result.processed_images, seconds.count(),
                result_bytes);
    std::printf("load %.1f\nplacement %.1f\nsave %.1f\nwaiting %.1f\ncompress %.1f\n",
                ms(Stage::Load), ms(Stage::Placement), ms(Stage::Save), ms(Stage::Waiting),
                ms(Stage::Compress));
    return 0;
}

double figure(const std::string& out, const std::string& key) {
    const size_t at = out.find(key + " ");
    // atof starts just past the blank: "save 12.5" with the key "save" gives 12.5.
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + key.size() + 1);
}

// Taken by value, as sorting reorders it: 1, 2, 3, 10 gives 2.5, an empty set 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
