#pragma once
// A fixed set of threads that run posted tasks first come, first served.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/thread.h"

namespace processing {

class WorkPool {
  public:
    WorkPool(int threads, std::size_t stack_size);
    // Lets the tasks already running end, drops those still waiting and joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Tasks must not throw.
    void post(std::function<void()> task);

  private:
    void serve();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    std::vector<std::unique_ptr<core::Thread>> threads_;
};

}  // namespace processing
