#include "processing/look_ahead.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "core/cancel.h"
#include "core/thread.h"
#include "imaging/imaging.h"

namespace processing {
namespace {

// Room for the lines of a cell's steps until its work is done and they can be counted.
constexpr std::size_t kStepLinesBefore = 4096;

// What a turn holds while it waits, as far as the walk can tell: its lines and, for a cell, its
// texts and the link once more in its work and in each of the lines that quote it. The lines of
// a cell's steps are counted once its work is done (cell_texts), till then as kStepLinesBefore.
std::size_t held_bytes(const Turn& turn) {
    std::size_t bytes = sizeof(Turn);
    for (const HeldLine& line : turn.prelude) {
        bytes += line.progress.size() + (line.log ? line.log->message.size() : 0);
    }
    if (turn.kind == Turn::Kind::Cell) {
        constexpr std::size_t kLinkCopies = 8;
        const std::size_t hyperlink = turn.cell.hyperlink ? turn.cell.hyperlink->target.size() : 0;
        bytes +=
            sizeof(AheadCell) + turn.cell.value.size() + hyperlink + kLinkCopies * turn.url.size();
    }
    return bytes;
}

std::size_t record_bytes(const StepRecord& record) {
    std::size_t bytes = 0;
    for (const core::HeldLogRecord& line : record.lines) {
        bytes += sizeof line + line.message.size();
    }
    return bytes;
}

// The texts a cell's finished work holds until its turn: the lines of its steps, the download's
// message (a failure's quotes a server's texts) and the paths.
std::size_t cell_texts(const AheadCell& cell) {
    std::size_t bytes = record_bytes(cell.link_test) + cell.planned_name.size() +
                        cell.downloaded.message.size() + cell.downloaded.path.size() +
                        cell.compress_input.size() + cell.compress_output.size() +
                        cell.compressed.written_path.size() + cell.compressed.input_path.size();
    for (const std::optional<StepRecord>* step : {&cell.naming, &cell.download, &cell.compress}) {
        if (*step) {
            bytes += record_bytes(**step);
        }
    }
    return bytes;
}

}  // namespace

LookAhead::LookAhead(const PassLimits& limits, const std::atomic<bool>* stop, StageTimings* timings,
                     Prepare prepare, TakeTurn take_turn)
    : limits_(limits),
      stop_(stop),
      timings_(timings),
      prepare_(std::move(prepare)),
      take_turn_(std::move(take_turn)) {}

LookAhead::~LookAhead() { cancel_ = true; }

void LookAhead::end_work() {
    cancel_ = true;
    // Cell tasks hand their compressions to the compression pool: their pool goes first.
    cell_pool_.reset();
    compress_pool_.reset();
    window_.clear();
    window_bytes_ = 0;
}

void LookAhead::start() {
    if (!side_by_side()) {
        return;
    }
    compress_pool_ =
        std::make_unique<WorkPool>(PassLimits::compress_threads(), limits_.thread_stack_size);
    // One thread per cell at work: cells beyond them wait in the pool's queue, in walk order.
    cell_pool_ = std::make_unique<WorkPool>(limits_.jobs, limits_.thread_stack_size);
}

void LookAhead::check_stop() const {
    if (stop_requested()) {
        throw PassStopped();
    }
}

void LookAhead::enqueue(Turn turn) {
    check_stop();
    if (turn.kind == Turn::Kind::Cell) {
        auto ahead = std::make_shared<AheadCell>();
        ahead->index = next_index_++;
        ahead->url = turn.url;
        ahead->row = turn.cell.row;
        ahead->column = turn.cell.column;
        ahead->sheet_title = turn.ws->title();
        turn.ahead = ahead;
    }
    if (!side_by_side()) {
        // The same work as side by side, done just before the turn.
        if (turn.ahead) {
            if (const Compression compression = prepare_(*turn.ahead)) {
                compression();
            }
            turn.ahead->done = true;
        }
        take_turn_(turn);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        window_bytes_ += held_bytes(turn) + (turn.ahead ? kStepLinesBefore : 0);
    }
    if (turn.ahead) {
        cell_pool_->post([this, ahead = turn.ahead] {
            if (Compression compression = prepare_(*ahead)) {
                compress(ahead, std::move(compression));
            } else {
                mark_done(*ahead);
            }
        });
    }
    window_.push_back(std::move(turn));
    while (!window_.empty()) {
        if (!window_full() && !front_ready()) {
            break;
        }
        take_front();
    }
}

bool LookAhead::window_full() {
    std::lock_guard lock(mutex_);
    return window_.size() >= PassLimits::HELD_TURNS || window_bytes_ >= PassLimits::HELD_BYTES;
}

bool LookAhead::front_ready() {
    const Turn& front = window_.front();
    if (front.kind != Turn::Kind::Cell) {
        return true;
    }
    std::lock_guard lock(mutex_);
    return front.ahead->done;
}

void LookAhead::take_front() {
    Turn turn = std::move(window_.front());
    window_.pop_front();
    {
        std::lock_guard lock(mutex_);
        window_bytes_ -= held_bytes(turn);
        if (turn.ahead) {
            window_bytes_ -= turn.ahead->done ? turn.ahead->texts : kStepLinesBefore;
            turn.ahead->taken = true;
        }
    }
    take_turn_(turn);
}

void LookAhead::drain() {
    while (!window_.empty()) {
        check_stop();
        take_front();
    }
}

void LookAhead::wait_for(AheadCell& cell) {
    std::unique_lock lock(mutex_);
    if (cell.done) {
        return;
    }
    const StageClock timing(timings_, Stage::Waiting);
    while (!cell.done) {
        if (stop_requested()) {
            throw PassStopped();
        }
        // The stop request is a plain flag (a signal handler may set it): look at it now and then.
        done_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void LookAhead::compress(std::shared_ptr<AheadCell> cell, Compression compression) {
    compress_pool_->post([this, cell = std::move(cell), compression = std::move(compression)] {
        {
            // A picture waiting for decode memory stops waiting when the pass stops.
            const core::CancelScope cancel_scope([this] { return cancelled(); });
            const int threads = take_threads();
            {
                const imaging::PictureThreads share(threads);
                compression();
            }
            give_back_threads(threads);
        }
        mark_done(*cell);
    });
}

void LookAhead::mark_done(AheadCell& cell) {
    const std::size_t texts = cell_texts(cell);
    {
        std::lock_guard lock(mutex_);
        cell.done = true;
        cell.texts = texts;
        // Its turn may have been taken already, to make room: then it counts no more.
        if (!cell.taken) {
            window_bytes_ = window_bytes_ - kStepLinesBefore + texts;
        }
    }
    done_.notify_all();
}

int LookAhead::take_threads() {
    std::lock_guard lock(mutex_);
    const int left_over = core::core_count() - compressing_threads_;
    const int threads = left_over >= imaging::DEFAULT_THREADS_PER_PICTURE
                            ? imaging::DEFAULT_THREADS_PER_PICTURE
                            : 1;
    compressing_threads_ += threads;
    return threads;
}

void LookAhead::give_back_threads(int threads) {
    std::lock_guard lock(mutex_);
    compressing_threads_ -= threads;
}

}  // namespace processing
