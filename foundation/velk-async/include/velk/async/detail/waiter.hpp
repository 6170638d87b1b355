#pragma once
// One suspended task waiting to be woken from any thread. Every primitive of the kit parks
// its waiters on this: the waiter's state machine decides exactly once whether a wake, a
// cancellation or a deadline wins, so a wake can be handed on when its waiter already left.
#include <velk/async/task.hpp>

#include <cstdint>
#include <memory>

namespace velk::async::detail {

struct Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

WaiterPtr make_waiter();

// Wakes a waiter that is still pending (armed or not yet armed) and stores `value` for it.
// Returns false when the waiter was already cancelled or timed out: the caller passes the
// wake on to someone else.
bool notify(Waiter& w, std::uint64_t value = 0);

// Promises the wake of a waiter still pending: from then on a cancellation of the awaiting task
// leaves it waiting for the notify. False when the waiter was already cancelled or timed out.
bool pin(Waiter& w);

// The value stored by the notify that won.
std::uint64_t value(const Waiter& w);

// True once notify() has won.
bool notified(const Waiter& w);

// Suspends until notified. Cancellation of the awaiting task (abort, race) ends the wait with
// boost::system::system_error(operation_aborted).
Task<void> wait(WaiterPtr w);

// As wait(), for a task that ends itself on an abort: false, with no exception, when the wait was
// cancelled. The caller looks at its task's cancellation state first (a cancellation that came
// before the wait is armed would not end it).
Task<bool> wait_unless_cancelled(WaiterPtr w);

// As wait(), but gives up after `timeout`: true when notified, false when the time ran out.
Task<bool> wait_for(WaiterPtr w, Duration timeout);

// Resumes on the current executor after other ready work has run.
Task<void> yield();

}  // namespace velk::async::detail
