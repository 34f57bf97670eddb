#pragma once
// The workbook pass, free of Qt: the GUI worker and the command-line front end both run it.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "fetch/fetch.h"
#include "processing/display_heights.h"
#include "processing/pass_types.h"
#include "processing/run_settings.h"
#include "xlsx/types.h"

namespace processing {

class WorkbookPass {
  public:
    explicit WorkbookPass(PassObserver& observer,
                          const fetch::FetchConfig& config = fetch::default_config());

    // `output_file` is the output folder the user chose (named as the worker's field is); the
    // job folder is made inside it. Failures outside the per-cell handlers are thrown
    // (std::exception, what() is "{e}").
    PassResult process_xlsx(const std::string& input_file, const std::string& output_file,
                            int img_height = DEFAULT_DISPLAY_HEIGHT);
    // The same with all that a run is asked for: the height, and the jobs, the placement and the
    // resolution in place of those set below.
    PassResult process_xlsx(const std::string& input_file, const std::string& output_file,
                            const RunSettings& settings);

    // The job folder, once the pass has chosen it.
    const std::optional<std::string>& output_dir() const { return output_dir_; }

    // With more than one job the steps are called from several threads at once.
    void set_steps(PassSteps steps) { steps_ = std::move(steps); }
    void set_limits(const PassLimits& limits) { limits_ = limits; }
    // Where the pictures go; over their cells unless set.
    void set_placement(xlsx::Placement placement) { placement_ = placement; }
    // The resolution the pictures are stored at; original unless set.
    void set_resolution(imaging::Resolution resolution) { resolution_ = resolution; }
    const PassLimits& limits() const { return limits_; }
    void set_stage_timings(StageTimings* timings) { timings_ = timings; }
    // A flag set from outside (another thread, a signal handler) to stop the pass: requests in
    // flight are ended, no new work starts and process_xlsx throws PassStopped.
    // With `discard` set as well when the stop comes, nothing is saved: PassStopped is thrown.
    void set_stop_request(const std::atomic<bool>* stop,
                          const std::atomic<bool>* discard = nullptr) {
        stop_ = stop;
        discard_ = discard;
    }

  private:
    class Run;
    PassObserver& observer_;
    PassSteps steps_;
    PassLimits limits_;
    xlsx::Placement placement_ = xlsx::Placement::Floating;
    imaging::Resolution resolution_ = imaging::Resolution::Original;
    std::optional<std::string> output_dir_;
    StageTimings* timings_ = nullptr;
    const std::atomic<bool>* stop_ = nullptr;
    const std::atomic<bool>* discard_ = nullptr;
};

// The outcome of one run, as the worker reports it.
struct RunOutcome {
    bool success = false;
    std::string message;     // "任务完成", or {e}: the window puts "处理失败" before it
    std::string error;       // {e} of a failed run
    std::string output_dir;  // the job folder of a successful run, else empty
};

// What the run reports of a pass that returned: "任务完成"; for a stopped run
// "已停止：已处理 {k} 个单元格，其余单元格保持原样"; for a workbook without link cells, what counts
// as one.
std::string finish_message(const PassResult& result);

// The frame of one run around its pass: calls `pass` (which returns the job folder) and turns
// the end into the run's outcome. Never throws.
RunOutcome run_pass(const std::function<std::string()>& pass);

}  // namespace processing
