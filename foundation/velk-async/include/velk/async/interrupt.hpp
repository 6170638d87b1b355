#pragma once
// What race() sets up for one operation, set up once for a loop of many: a cancellation signal
// that a watched token and a deadline emit on, for the Asio operations a task starts one after the
// other. The token's hook and the deadline stay armed between operations (the deadline is moved
// only when it changes), and each operation binds the interrupt's slot instead of running as a
// coroutine of its own: no frame, shared state or handler is made per operation.
//
// Only what happens while an operation is bound cancels it: the caller looks at the token and at
// deadline_passed() before each operation, on the task's thread, where the interrupt's own
// handlers run too, so nothing can fall between that look and the operation's start. An
// operation cancelled this way leaves its object as it was (a socket read reads nothing); one
// that completed at the same moment keeps its result. An abort of the awaiting task reaches the
// bound operation as well.
#include <velk/async/cancel.hpp>
#include <velk/async/task.hpp>

#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <optional>

namespace velk::async {

namespace detail {
struct InterruptState;
}

class Interrupt {
 public:
  // `ex`: the executor of the task whose operations it cancels.
  explicit Interrupt(boost::asio::any_io_executor ex);
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
  ~Interrupt();

  // The token whose cancellation cancels the bound operation, in place of the one watched before.
  void watch(const CancellationToken& token);
  // The instant at which the bound operation is cancelled (none: never). Re-armed only when it
  // moves; a deadline that passed stays passed until it is moved.
  void set_deadline(std::optional<TimePoint> at);
  // The deadline set last has passed (as the runtime's deadline queue saw it).
  bool deadline_passed() const;

  // On the task's thread only (another task of its context, say): ends the bound operation as the
  // watched token would, and does nothing when none is bound. A waker that shares the task's thread
  // needs no token of its own: it looks at the state they share (is there work, is the task
  // waiting) before it fires, and the task looks at the same state before each operation, with no
  // suspension between that look and the operation's start.
  void fire();
  // An operation that only the interrupt ends (its token, its deadline, fire()); an abort of the
  // awaiting task ends it by its exception. For a task that must wait without touching its socket.
  Task<void> wait();

  // For an operation's initiation, on the task's thread: the slot to bind the operation to, with
  // `outer` (the awaiting task's own slot, may be unconnected) passed on to it. One operation at a
  // time; `unbind()` once it has completed, before the next.
  boost::asio::cancellation_slot bind(boost::asio::cancellation_slot outer);
  void unbind();
  // The awaiting task's abort reached the operation bound last (looked at once it has completed,
  // before the next bind): its completion handler may end the task without a frame of its own.
  bool outer_fired() const;

 private:
  std::shared_ptr<detail::InterruptState> state_;
};

}  // namespace velk::async
