#pragma once
// Working ahead while taking turns in order. The walk gives its turns in order; the work of a
// link cell starts at once on the cell threads, and every turn is taken on the walk's thread in
// the order given, as soon as the turns before it are taken and its own work is done.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "processing/pass_parts.h"
#include "processing/work_pool.h"
#include "processing/workbook_pass.h"

namespace processing {

class LookAhead {
  public:
    // Does the work of one cell ahead of its turn, on a cell thread; must not throw.
    using Prepare = std::function<void(AheadCell& cell)>;
    // Takes one turn, on the walk's thread.
    using TakeTurn = std::function<void(Turn& turn)>;

    LookAhead(const PassLimits& limits, const std::atomic<bool>* stop, StageTimings* timings,
              Prepare prepare, TakeTurn take_turn);
    // Work in flight ends; the pools then join their threads.
    ~LookAhead();
    LookAhead(const LookAhead&) = delete;
    LookAhead& operator=(const LookAhead&) = delete;

    // With one job nothing is done ahead: each turn is taken as it is given and no thread starts.
    bool side_by_side() const { return limits_.jobs > 1; }
    // Starts the threads of a pass side by side.
    void start();

    bool stop_requested() const { return stop_ && stop_->load(); }
    // Whether the work ahead should end: the pass is stopped or ends early.
    bool cancelled() const { return cancel_.load() || stop_requested(); }
    // Throws PassStopped once a stop was requested.
    void check_stop() const;

    // The next turn in walk order. Takes every turn whose work is done; when the window is full,
    // waits for the first.
    void enqueue(Turn turn);
    // Takes the turns left, in order.
    void drain();
    // Waits until the cell's work is done; throws PassStopped when stopped meanwhile.
    void wait_for(AheadCell& cell);
    // Runs `work` on the compression threads and waits for it: compressions at once are bounded
    // by the cores, not by the cells in flight.
    void compress(const std::function<void()>& work);

  private:
    bool front_ready();
    void take_front();

    const PassLimits limits_;
    const std::atomic<bool>* stop_;
    StageTimings* timings_;
    Prepare prepare_;
    TakeTurn take_turn_;

    // Turns not taken yet, in walk order, and how many of them are link cells.
    std::deque<Turn> window_;
    std::size_t cells_in_window_ = 0;
    std::size_t next_index_ = 0;

    std::mutex mutex_;
    std::condition_variable done_;  // an AheadCell became done
    std::atomic<bool> cancel_{false};
    // The cell pool is declared last so that it goes first: its tasks use the compress pool.
    std::unique_ptr<WorkPool> compress_pool_;
    std::unique_ptr<WorkPool> cell_pool_;
};

}  // namespace processing
