#pragma once
// A thread's "stop what you are doing" question, asked by whatever waits for long on that thread
// (a request to a server, a picture waiting for decode memory).
#include <functional>

namespace core {

// While it lives, cancelled() on the thread that made it asks `cancelled`. Scopes nest; the
// innermost one counts.
class CancelScope {
  public:
    explicit CancelScope(std::function<bool()> cancelled);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    bool cancelled() const { return cancelled_(); }

  private:
    std::function<bool()> cancelled_;
    CancelScope* outer_;
};

// Whether this thread's innermost scope says stop; false without a scope.
bool cancel_requested();

// Whether this thread has a scope at all (waits then look at it now and then).
bool in_cancel_scope();

}  // namespace core
