#pragma once
// A joinable thread whose stack size is chosen here, not by the platform: Windows gives a new
// thread 1 MiB, Linux 8 MiB, and picture decoders and the XML parsers want more than the former.
#include <cstddef>
#include <functional>
#include <memory>

namespace core {

inline constexpr std::size_t THREAD_STACK_SIZE = std::size_t{8} << 20;

// The cores the system reports, at least 1.
int core_count();

// Keeps the C library's allocator from holding memory the program has freed: `heaps` heaps shared
// by all threads instead of up to eight per core, and large blocks (picture rows and buffers)
// always given back to the system when freed, instead of kept in a heap that grows with every
// thread that decoded a picture. The first call decides, for the whole process. Does nothing
// where the allocator has no such settings.
void limit_allocator_heaps(int heaps);

class Thread {
  public:
    // Starts `body` on a new thread; throws std::system_error when no thread can be made.
    explicit Thread(std::function<void()> body, std::size_t stack_size = THREAD_STACK_SIZE);
    // Joins a thread not joined yet.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void join();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace core
