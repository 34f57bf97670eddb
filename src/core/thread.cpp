/*
 * Runs a function on a native thread whose stack size the caller chooses, and tunes glibc's
 * allocator on request. The constructor stores the function in a heap-allocated Impl and hands its
 * address to start, which calls it on the new thread. Impl must therefore outlive the thread,
 * which the destructor ensures by joining.
 */
#include "core/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace core {

// hardware_concurrency may return 0 when the count is unknown; callers then get 1.
int core_count() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

struct Thread::Impl {
    std::function<void()> body;
    bool joined = false;
#ifdef _WIN32
    HANDLE handle = nullptr;
#else
    pthread_t handle{};
#endif
};

namespace {

#ifdef _WIN32
unsigned __stdcall start(void* arg) {
    static_cast<Thread::Impl*>(arg)->body();
    return 0;
}
#else
void* start(void* arg) {
    static_cast<Thread::Impl*>(arg)->body();
    return nullptr;
}
#endif

}  // namespace

void limit_allocator_heaps(int heaps) {
#if defined(__GLIBC__)
    // The static initialiser runs once per process, so the first call decides: 2 followed by 8
    // leaves the limit at 2.
    static const bool done = [heaps] {
        constexpr int kLargeBlock = 128 * 1024;  // glibc's own starting threshold, kept fixed
        mallopt(M_ARENA_MAX, heaps);
        mallopt(M_MMAP_THRESHOLD, kLargeBlock);
        mallopt(M_TRIM_THRESHOLD, kLargeBlock);
        return true;
    }();
    (void)done;
#else
    (void)heaps;
#endif
}

Thread::Thread(std::function<void()> body, std::size_t stack_size)
    : impl_(std::make_unique<Impl>()) {
    impl_->body = std::move(body);
#ifdef _WIN32
    // The size is the reservation, not only the first commit.
    const std::uintptr_t handle =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_size), &start, impl_.get(),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        throw std::system_error(errno, std::generic_category(), "could not start a thread");
    }
    impl_->handle = reinterpret_cast<HANDLE>(handle);
#else
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attributes, stack_size);
        if (rc == 0) {
            rc = pthread_create(&impl_->handle, &attributes, &start, impl_.get());
        }
        pthread_attr_destroy(&attributes);
    }
    // The pthread calls return their error instead of setting errno. Throwing here skips the
    // destructor, so join never sees a handle that was not created.
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "could not start a thread");
    }
#endif
}

Thread::~Thread() { join(); }

void Thread::join() {
    if (!impl_ || impl_->joined) {
        return;
    }
    // Marks the handle as used up, so the destructor after an explicit join does not wait on it
    // again.
    impl_->joined = true;
#ifdef _WIN32
    WaitForSingleObject(impl_->handle, INFINITE);
    CloseHandle(impl_->handle);
#else
    pthread_join(impl_->handle, nullptr);
#endif
}

}  // namespace core
