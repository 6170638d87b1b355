#pragma once
// Module-private pieces shared between the translation units.
#include <velk/async/detail/waiter.hpp>

#include <string_view>

namespace velk::async::detail {

// Leaves Pending as cancelled: true when this call won (no wake can arrive any more), false when
// the waiter was already notified, cancelled or timed out.
bool cancel(Waiter& w);

// Destroys the tasks parked on the kit's primitives whose executor belongs to `context` (an
// execution_context). Only for a runtime whose threads have stopped.
void drop_parked(const void* context);

// Reports an exception that escaped a task.
void log_task_error(std::string_view target, std::string_view what);

// Undoes a parked wait whose coroutine left without being woken normally: `on_woken` runs when a
// wake had already been handed to the waiter (the caller must pass it on), `on_left` (owner's
// lock not held) otherwise, to take the waiter out of the owner's queue.
template <class OnWoken, class OnLeft>
void abandon_wait(Waiter& w, OnWoken on_woken, OnLeft on_left) {
  if (!cancel(w) && notified(w)) {
    on_woken();
    return;
  }
  on_left();
}

}  // namespace velk::async::detail
