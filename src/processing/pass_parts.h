#pragma once
// What the pass and its look-ahead share: the lines a turn holds back, the record of work done
// ahead of a turn, the turns themselves, and the clock of the pass's stages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "processing/pass_types.h"
#include "xlsx/workbook.h"

namespace processing {

// Adds the time spent in its scope to one stage; reads no clock without timings.
class StageClock {
  public:
    StageClock(StageTimings* timings, Stage stage) : timings_(timings), stage_(stage) {
        if (timings_) {
            start_ = std::chrono::steady_clock::now();
        }
    }
    ~StageClock() {
        if (!timings_) {
            return;
        }
        const auto index = static_cast<std::size_t>(stage_);
        timings_->spent[index] += std::chrono::steady_clock::now() - start_;
        ++timings_->calls[index];
    }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

  private:
    StageTimings* timings_;
    Stage stage_;
    std::chrono::steady_clock::time_point start_{};
};

// A line kept back until its turn: a log message or a progress line.
struct HeldLine {
    std::optional<core::HeldLogRecord> log;
    std::string progress;
};
using HeldLines = std::vector<HeldLine>;

// One step of a cell done ahead of its turn: the log lines it wrote, the time it took and the
// error it ended in.
struct StepRecord {
    std::vector<core::HeldLogRecord> lines;
    std::chrono::nanoseconds spent{0};
    std::exception_ptr error;
};

// The work of one link cell done ahead of its turn. The inputs are set before the work is handed
// out; the results are written by the work and read by the pass's thread once `done` is set
// (under the look-ahead's mutex).
struct AheadCell {
    std::size_t index = 0;  // among the run's link cells, in walk order
    std::string url;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::string sheet_title;

    StepRecord link_test;
    bool picture = false;
    std::string not_picture;  // why the probe said no, when it says
    std::optional<StepRecord> naming;
    std::string planned_name;
    std::optional<StepRecord> download;
    fetch::DownloadResult downloaded;
    std::optional<StepRecord> compress;
    std::string compress_input, compress_output;
    imaging::CompressResult compressed;
    bool done = false;
    // Under the look-ahead's mutex: the bytes of text the work holds, once done, and whether
    // its turn was taken (it no longer counts in what the window holds).
    std::size_t texts = 0;
    bool taken = false;
};

// One entry of the walk, taken in walk order.
struct Turn {
    enum class Kind { SheetStart, Cell, SheetEnd, Lines };
    Kind kind = Kind::Lines;
    xlsx::Worksheet* ws = nullptr;
    HeldLines prelude;  // the lines the walk itself wrote for this entry
    xlsx::Cell cell;
    std::string url;
    std::shared_ptr<AheadCell> ahead;  // the work of a link cell
    std::string passed_over;           // a cell with a web address the pass does not take: why
};

}  // namespace processing
