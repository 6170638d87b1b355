#pragma once
// Module-private pieces shared between the translation units.
#include <velk/async/detail/waiter.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/version.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

// launch_inline() starts a coroutine thread the way co_spawn does internally, minus co_spawn's
// extra hops through the scheduler. It leans on Asio's awaitable internals: check them again
// before moving to another Asio release.
static_assert(BOOST_ASIO_VERSION == 102600, "launch_inline relies on Asio 1.26 internals");

namespace velk::async::detail {

// Marks a context of a runtime.
class ShardMark final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ShardMark(boost::asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override {}
};

// One context of a runtime, run by exactly one thread (concurrency hint 1: Asio keeps its locks,
// since other threads post to it and use its sockets, but queues the thread's own continuations
// privately). Everything on it is serialised by that thread, so its tasks need no strand.
class ShardContext final : public boost::asio::io_context {
 public:
  ShardContext() : boost::asio::io_context(1) { boost::asio::make_service<ShardMark>(*this); }
  // Destroys every queued handler and shuts the services down, before any context of the
  // runtime is destroyed: a handler dropped here may own a socket of another context.
  using boost::asio::io_context::shutdown;
};

// True for a context of a runtime (single-threaded): no strand needed.
inline bool is_shard(boost::asio::execution_context& ctx) { return boost::asio::has_service<ShardMark>(ctx); }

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

// ---- coroutine threads ----

using EntryPoint =
    boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor>;

// Runs `entry` as a new coroutine thread on the calling thread until its first suspension. The
// caller must be running in `ex` (the task's executor): everything the thread does later is
// dispatched through `ex`. Emitting on `parent`'s signal cancels the thread's current operation
// (and every later one: the thread's cancellation state remembers it).
inline void launch_inline(EntryPoint entry, const boost::asio::any_io_executor& ex,
                          boost::asio::cancellation_slot parent) {
  boost::asio::cancellation_state state(parent);
  boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>(std::move(entry), ex, parent, state).launch();
}

// ---- deadlines ----

// One deadline of the runtime-wide deadline queue (a min-heap served by one timer per
// execution context), embedded in its owner: no allocation per deadline.
struct DeadlineEntry {
  static constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);
  DeadlineEntry(TimePoint t, void (*f)(DeadlineEntry*)) : at(t), fire(f) {}
  TimePoint at;
  // Index in the heap, written under the queue's mutex. Atomic so that an owner destroyed after
  // its context (whose queue then already let go of every entry) can tell without the queue.
  std::atomic<std::size_t> pos{kNotQueued};
  // Called with the queue's mutex held when the deadline passes: keep it short (a post).
  void (*fire)(DeadlineEntry*);
};

class Deadlines;

// The deadline queue of the execution context behind `ex`.
Deadlines& deadlines_for(const boost::asio::any_io_executor& ex);
// `ex`: the owner's executor, for a context that is not an io_context.
void add_deadline(Deadlines& q, DeadlineEntry& e, const boost::asio::any_io_executor& ex);
// After this returns, `e` is out of the queue and its fire() is not running nor will run.
void remove_deadline(Deadlines& q, DeadlineEntry& e);

// ---- cancellation hooks ----

// A callback run when a token is cancelled, embedded in its owner.
struct CancelHook {
  // Called with the token's mutex held: keep it short (a post).
  void (*fire)(CancelHook*) = nullptr;
  CancelHook* prev = nullptr;
  CancelHook* next = nullptr;
  bool linked = false;
};

}  // namespace velk::async::detail
