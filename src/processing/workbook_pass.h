#pragma once
// The workbook pass, free of Qt: the GUI worker and the command-line front end both run it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/thread.h"
#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "processing/display_heights.h"
#include "processing/placement.h"
#include "processing/status_report.h"

namespace processing {

class PassObserver {
  public:
    virtual ~PassObserver() = default;
    virtual void progress(const std::string& line) = 0;
    virtual void status(const StatusReport& report) = 0;
};

struct PassResult {
    int processed_images = 0;
    int total_cells = 0;
    std::vector<std::string> error_messages;
};

// The link test, the download, the compression and the placement as the pass calls them: the
// subsystems' functions, or the worker's operations that delegate to them.
struct PassSteps {
    std::function<bool(const std::string& url)> is_image_url;
    std::function<bool(const std::string& url)> check_if_image;
    std::function<fetch::DownloadResult(const std::string& url, const std::string& image_path)>
        download_image;
    std::function<imaging::CompressResult(const std::string& image_path,
                                          const std::string& output_path)>
        compress_image;
    std::function<PlacedPicture(
        xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& compressed_path,
        int img_height, ColumnWidths& column_widths, const xlsx::PicturePlacement& placement)>
        place_picture;
};

PassSteps default_steps(const fetch::FetchConfig& config);

// How much of a pass runs side by side. Every limit of the concurrent pass is here.
struct PassLimits {
    static constexpr int DEFAULT_JOBS = 8;
    static constexpr int MAX_JOBS = 32;

    // Link cells in flight: tested, fetched and prepared ahead of their turn, at most this many
    // between the cell whose turn it is and the walk. 1 is the pass one cell after another, with
    // no thread started for the work.
    int jobs = DEFAULT_JOBS;

    // Requests open to one host at a time. A cell in flight has at most one request open, so
    // `jobs` cells never exceed it.
    int requests_per_host() const { return jobs; }

    // Compressions running at once: the cores are the bound, and `jobs` when smaller.
    int compress_threads() const;

    // Turns waiting behind the cell whose turn it is that hold no work (sheet starts and ends,
    // skipped cells' lines): bounded too, so that memory does not follow the workbook.
    std::size_t held_turns() const { return static_cast<std::size_t>(jobs) * 4 + 8; }

    // Stack of every thread the pass starts; platform defaults differ (1 MiB on Windows).
    std::size_t thread_stack_size = core::THREAD_STACK_SIZE;
};

// Thrown by a pass that was asked to stop; what() is "处理已停止".
class PassStopped : public std::runtime_error {
  public:
    PassStopped();
};

// Where a pass spends its time, for the benchmark. The pass reads no clock unless it is given
// one of these. With cells in flight side by side, the link test, download and compress figures
// add up the time of every thread; Waiting is the time the pass's own thread waited for them.
enum class Stage : std::size_t {
    Load,
    LinkTest,
    Download,
    Compress,
    Placement,
    Save,
    Waiting,
    Count
};

struct StageTimings {
    std::array<std::chrono::nanoseconds, static_cast<std::size_t>(Stage::Count)> spent{};
    std::array<std::int64_t, static_cast<std::size_t>(Stage::Count)> calls{};

    std::chrono::nanoseconds operator[](Stage stage) const {
        return spent[static_cast<std::size_t>(stage)];
    }
};

class WorkbookPass {
  public:
    explicit WorkbookPass(PassObserver& observer,
                          const fetch::FetchConfig& config = fetch::default_config());

    // `output_file` is the output folder the user chose (named as the worker's field is); the
    // job folder is made inside it. Failures outside the per-cell handlers are thrown
    // (std::exception, what() is "{e}").
    PassResult process_xlsx(const std::string& input_file, const std::string& output_file,
                            int img_height = DEFAULT_DISPLAY_HEIGHT);

    // The job folder, once the pass has chosen it.
    const std::optional<std::string>& output_dir() const { return output_dir_; }

    // With more than one job the steps are called from several threads at once.
    void set_steps(PassSteps steps) { steps_ = std::move(steps); }
    void set_limits(const PassLimits& limits) { limits_ = limits; }
    // Where the pictures go; over their cells unless set.
    void set_placement(xlsx::Placement placement) { placement_ = placement; }
    const PassLimits& limits() const { return limits_; }
    void set_stage_timings(StageTimings* timings) { timings_ = timings; }
    // A flag set from outside (another thread, a signal handler) to stop the pass: requests in
    // flight are ended, no new work starts and process_xlsx throws PassStopped.
    void set_stop_request(const std::atomic<bool>* stop) { stop_ = stop; }

  private:
    class Run;
    PassObserver& observer_;
    PassSteps steps_;
    PassLimits limits_;
    xlsx::Placement placement_ = xlsx::Placement::Floating;
    std::optional<std::string> output_dir_;
    StageTimings* timings_ = nullptr;
    const std::atomic<bool>* stop_ = nullptr;
};

// `placement` of the run parameters by its name: floating when the key is missing. Throws
// std::invalid_argument for any other name.
xlsx::Placement placement_from_params(const std::map<std::string, std::string>& params);

// `img_height` of the run parameters: DEFAULT_DISPLAY_HEIGHT when the key is missing. Throws
// std::invalid_argument for a text that is no positive decimal whole number.
int img_height_from_params(const std::map<std::string, std::string>& params);

// The outcome of one run, as the worker reports it.
struct RunOutcome {
    bool success = false;
    std::string message;     // "任务完成", or {e}: the window puts "处理失败" before it
    std::string error;       // {e} of a failed run
    std::string output_dir;  // the job folder of a successful run, else empty
};

// The frame of one run around its pass: takes the height from `params`, calls `pass` with it
// (which returns the job folder) and turns the end into the run's outcome. Never throws.
RunOutcome run_pass(const std::map<std::string, std::string>& params,
                    const std::function<std::string(int img_height)>& pass);

}  // namespace processing
