/*
 * Links each thread's cancel scopes into a chain through a thread-local pointer, so scopes must
 * end in reverse order on the thread that made them.
 */
#include "core/cancel.h"

#include <utility>

namespace core {
namespace {

thread_local CancelScope* t_scope = nullptr;

}  // namespace

CancelScope::CancelScope(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), outer_(t_scope) {
    t_scope = this;
}

CancelScope::~CancelScope() { t_scope = outer_; }

bool cancel_requested() { return t_scope != nullptr && t_scope->cancelled(); }

bool in_cancel_scope() { return t_scope != nullptr; }

}  // namespace core
