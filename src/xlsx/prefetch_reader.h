#pragma once
// Reading a part of the package a few chunks ahead, on a thread of its own.
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "core/thread.h"
#include "xlsx/package.h"

namespace xlsx::detail {

// Inflates a part on a thread of its own, a few chunks ahead of its reader, so that inflating and
// parsing (or editing) a big sheet overlap. The package is read by that thread alone while the
// reader exists: the caller waits for its chunks and reads nothing else of the package meanwhile.
class PrefetchReader {
  public:
    PrefetchReader(const Package& package, std::size_t index)
        : reader_(package, index), thread_([this] { run(); }) {}
    ~PrefetchReader() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PrefetchReader(const PrefetchReader&) = delete;
    PrefetchReader& operator=(const PrefetchReader&) = delete;

    // The next chunk, empty at the end; rethrows what stopped the inflating. The chunk before
    // it goes back to be filled again, so no buffer is allocated per chunk.
    const std::vector<char>& next() {
        std::unique_lock lock(mutex_);
        if (!current_.empty()) {
            spare_.push_back(std::move(current_));
        }
        current_.clear();
        changed_.wait(lock, [&] { return !ready_.empty() || done_; });
        if (ready_.empty()) {
            if (error_) {
                std::rethrow_exception(error_);
            }
            return current_;
        }
        current_ = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return current_;
    }

  private:
    static constexpr std::size_t CHUNK = 1 << 18;
    static constexpr std::size_t AHEAD = 4;

    void run() {
        try {
            while (true) {
                std::vector<char> chunk;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return ready_.size() < AHEAD || quit_; });
                    if (quit_) {
                        return;
                    }
                    if (!spare_.empty()) {
                        chunk = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                chunk.resize(CHUNK);
                const std::size_t n = reader_.read(chunk.data(), chunk.size());
                if (n == 0) {
                    break;
                }
                chunk.resize(n);
                std::lock_guard lock(mutex_);
                ready_.push_back(std::move(chunk));
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }

    Package::Reader reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> ready_;
    std::vector<std::vector<char>> spare_;
    std::vector<char> current_;  // the chunk the parser holds
    std::exception_ptr error_;
    bool done_ = false;
    bool quit_ = false;
    core::Thread thread_;  // last: starts once everything it uses exists
};

}  // namespace xlsx::detail
