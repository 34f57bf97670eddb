#include "processing/look_ahead.h"

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "core/cancel.h"

namespace processing {

LookAhead::LookAhead(const PassLimits& limits, const std::atomic<bool>* stop, StageTimings* timings,
                     Prepare prepare, TakeTurn take_turn)
    : limits_(limits),
      stop_(stop),
      timings_(timings),
      prepare_(std::move(prepare)),
      take_turn_(std::move(take_turn)) {}

LookAhead::~LookAhead() { cancel_ = true; }

void LookAhead::start() {
    if (!side_by_side()) {
        return;
    }
    compress_pool_ =
        std::make_unique<WorkPool>(limits_.compress_threads(), limits_.thread_stack_size);
    cell_pool_ = std::make_unique<WorkPool>(limits_.jobs, limits_.thread_stack_size);
}

void LookAhead::check_stop() const {
    if (stop_requested()) {
        throw PassStopped();
    }
}

void LookAhead::enqueue(Turn turn) {
    check_stop();
    if (!side_by_side()) {
        take_turn_(turn);
        return;
    }
    if (turn.kind == Turn::Kind::Cell) {
        auto ahead = std::make_shared<AheadCell>();
        ahead->index = next_index_++;
        ahead->url = turn.url;
        ahead->row = turn.cell.row;
        ahead->column = turn.cell.column;
        ahead->sheet_title = turn.ws->title();
        turn.ahead = ahead;
        cell_pool_->post([this, ahead] {
            prepare_(*ahead);
            {
                std::lock_guard lock(mutex_);
                ahead->done = true;
            }
            done_.notify_all();
        });
        ++cells_in_window_;
    }
    window_.push_back(std::move(turn));
    const std::size_t max_cells = static_cast<std::size_t>(limits_.jobs);
    while (!window_.empty()) {
        const bool full = cells_in_window_ >= max_cells ||
                          window_.size() - cells_in_window_ >= limits_.held_turns();
        if (!full && !front_ready()) {
            break;
        }
        take_front();
    }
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
    if (turn.kind == Turn::Kind::Cell) {
        --cells_in_window_;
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

void LookAhead::compress(const std::function<void()>& work) {
    // The task keeps the promise: the wait may end, and this frame go, while set_value is still
    // returning on the pool's thread.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> compressed = finished->get_future();
    compress_pool_->post([this, &work, finished] {
        // A picture waiting for decode memory stops waiting when the pass stops.
        const core::CancelScope cancel_scope([this] { return cancelled(); });
        work();
        finished->set_value();
    });
    compressed.wait();
}

}  // namespace processing
