#pragma once
// Working ahead while taking turns in order. The walk gives its turns in order; the work of a
// link cell starts on the cell threads, one per cell at work, in the order given; every turn is
// taken on the walk's thread in that order, as soon as the turns before it are taken and its own
// work is done. A cell whose work is done waits for its turn without holding a cell thread, so
// a slow cell holds up the turns behind it but not their work.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "processing/pass_parts.h"
#include "processing/pass_types.h"
#include "processing/work_pool.h"

namespace processing {

class LookAhead {
  public:
    // Does the work of one cell ahead of its turn, on a cell thread (with one job, on the walk's
    // thread); must not throw. What it returns, when anything, is the cell's compression: it runs
    // on the compression threads once the cell thread has gone on to the next cell, and the
    // cell's work is done when it ends. It must not throw either.
    using Compression = std::function<void()>;
    using Prepare = std::function<Compression(AheadCell& cell)>;
    // Takes one turn, on the walk's thread.
    using TakeTurn = std::function<void(Turn& turn)>;

    LookAhead(const PassLimits& limits, const std::atomic<bool>* stop, StageTimings* timings,
              Prepare prepare, TakeTurn take_turn);
    // Work in flight ends; the pools then join their threads.
    ~LookAhead();
    LookAhead(const LookAhead&) = delete;
    LookAhead& operator=(const LookAhead&) = delete;

    // With one job no thread starts: each turn is taken as it is given, a cell's work done just
    // before its turn.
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
    // After a stop: the work in flight ends and its threads are joined; the turns not taken are
    // dropped. Nothing of the pass runs elsewhere afterwards.
    void end_work();
    // Waits until the cell's work is done; throws PassStopped when stopped meanwhile.
    void wait_for(AheadCell& cell);

  private:
    // Runs the cell's compression on the compression threads, then marks the cell done: the
    // compressions at once are bounded by the cores, not by the cells at work, and each takes a
    // second libvips thread while a core is left over.
    void compress(std::shared_ptr<AheadCell> cell, Compression compression);
    void mark_done(AheadCell& cell);
    bool front_ready();
    bool window_full();
    void take_front();
    int take_threads();
    void give_back_threads(int threads);

    const PassLimits limits_;
    const std::atomic<bool>* stop_;
    StageTimings* timings_;
    Prepare prepare_;
    TakeTurn take_turn_;

    // Turns not taken yet, in walk order, and the bytes they hold (as held_bytes tells, with
    // the texts of each cell whose work is done; under the mutex).
    std::deque<Turn> window_;
    std::size_t window_bytes_ = 0;
    std::size_t next_index_ = 0;
    int compressing_threads_ = 0;  // libvips threads the compressions running take; under the mutex

    std::mutex mutex_;
    std::condition_variable done_;  // an AheadCell became done
    std::atomic<bool> cancel_{false};
    // The cell pool is declared last so that it goes first: its tasks use the compress pool.
    std::unique_ptr<WorkPool> compress_pool_;
    std::unique_ptr<WorkPool> cell_pool_;
};

}  // namespace processing
