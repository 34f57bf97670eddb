/*
 * Worker threads share one mutex-guarded queue: post() appends a task and wakes one thread, and
 * serve() on each thread takes from the front until closing_ is set.
 */
#include "processing/work_pool.h"

#include <utility>

namespace processing {

WorkPool::WorkPool(int threads, std::size_t stack_size) {
    threads_.reserve(static_cast<std::size_t>(threads));
    try {
        for (int i = 0; i < threads; ++i) {
            threads_.push_back(std::make_unique<core::Thread>([this] { serve(); }, stack_size));
        }
    } catch (...) {
        {
            // No destructor runs when the constructor throws; without this flag, joining the
            // threads already started would hang.
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        threads_.clear();
        throw;
    }
}

WorkPool::~WorkPool() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        dropped.swap(tasks_);
    }
    ready_.notify_all();
    dropped.clear();
    threads_.clear();  // joins
}

void WorkPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void WorkPool::serve() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
            // Tested before the queue is read, so a closing pool starts no waiting task.
            if (closing_) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so other threads can post and take tasks meanwhile.
        task();
    }
}

}  // namespace processing
