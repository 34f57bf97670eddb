#pragma once
// What the pass shares with its parts and with its callers: its steps, its limits, its reports,
// its result and the clock of its stages. Below the pass, so that the parts need not include it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/thread.h"
#include "fetch/fetch.h"
#include "imaging/imaging.h"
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
    // Cells whose text or hyperlink is a web address that the pass did not place for a reason of
    // the link's own: no picture, several links, a link written so that it is not taken.
    int skipped_cells = 0;
    // Stopped from outside: the cells placed so far are saved, the rest left as they were.
    bool stopped = false;
    int handled_cells = 0;  // link cells whose turn was taken whole
};

// The link test, the download, the compression and the placement as the pass calls them (the
// subsystems' functions unless a test sets others). One rule for all: a step that cannot do its
// work throws (std::exception, what() is "{e}"), as the libraries below it do, and one handler
// for the cell takes it; what a step returns is its answer, also when that answer is no: a link
// that is no picture, a download that failed with the message for the cell, a compression that
// gave no copy (the downloaded file is placed instead).
struct PassSteps {
    std::function<bool(const std::string& url)> is_image_url;
    // A step that answers bool answers no without a reason.
    std::function<fetch::Probe(const std::string& url)> check_if_image;
    std::function<fetch::DownloadResult(const std::string& url, const std::string& image_path)>
        download_image;
    std::function<imaging::CompressResult(const std::string& image_path,
                                          const std::string& output_path,
                                          const imaging::SizeTarget& target)>
        compress_image;
    std::function<PlacedPicture(
        xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& compressed_path,
        int img_height, ColumnWidths& column_widths, const xlsx::PicturePlacement& placement,
        const std::optional<imaging::Size>& shown_size)>
        place_picture;
};

PassSteps default_steps(const fetch::FetchConfig& config);

// How much of a pass runs side by side. Every limit of the concurrent pass is here.
struct PassLimits {
    static constexpr int DEFAULT_JOBS = 8;
    static constexpr int MAX_JOBS = 32;

    // Link cells at work at once: being tested or downloaded. A cell whose download is done is
    // compressed on the compression threads and waits for its turn without counting here. 1 is
    // the pass one cell after another, with no thread started for the work.
    int jobs = DEFAULT_JOBS;

    // Requests open to one host at a time. A cell at work has at most one request open, so
    // `jobs` cells never exceed it.
    int requests_per_host() const { return jobs; }

    // Compressions running at once: one per core, whatever `jobs` is (the decode memory budget
    // bounds what they hold). While a core is left over, a compression that starts gets a second
    // libvips thread (imaging::DEFAULT_THREADS_PER_PICTURE; more bring nothing), so that a few
    // big pictures at work still keep the cores busy.
    static int compress_threads();

    // Turns taken from the walk but not yet taken in order: cells done and waiting for their
    // turn, cells not yet started, sheet starts and ends, skipped cells' lines. Each holds only
    // its lines and small results. Far above `jobs`, so that the work behind a slow cell goes on
    // (behind a link that hangs until the read time-out, hundreds of cells get done), and
    // bounded, so that memory does not follow the workbook.
    static constexpr std::size_t HELD_TURNS = 1024;
    // ... and the bytes of text they hold at most, as far as the walk can tell (a link and the
    // lines that quote it), so that long links hold fewer turns.
    static constexpr std::size_t HELD_BYTES = std::size_t{16} << 20;

    // Problems the run lists at its end, at most; past them only their number is told. Each
    // entry quotes a link and a server's text only so far (core::cut_text), so the list stays
    // within a few megabytes whatever a workbook's links answer.
    static constexpr std::size_t LISTED_PROBLEMS = 1000;

    // Heaps of the C library's allocator, shared by all threads (core::limit_allocator_heaps).
    // One heap makes the compressions side by side wait for each other's allocations; glibc's
    // own default (eight per core) keeps freed memory in every one of them. Measured on 300
    // pictures at 8 jobs: 1.3 s and 108 MiB peak with one heap, 0.96 to 1.0 s and 124 to 133 MiB
    // with four, 0.91 to 0.99 s and 135 to 140 MiB with eight, 0.93 s and 270 MiB with glibc's.
    static constexpr int ALLOCATOR_HEAPS = 4;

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

}  // namespace processing
