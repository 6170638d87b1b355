/*
 * Hands over one value through a state block that the sender and the receiver share, guarded by
 * its mutex. Sending stores the value, marks the sender as gone and wakes the waiting receiver;
 * dropping an unused sender does the same without a value, so a wait ends either way. The receiver
 * looks at the value first and at the sender's flag second, and sleeps only when neither is set. A
 * side whose pointer is null has sent, was dropped or was moved from, and its operations then do
 * nothing.
 */
#pragma once
// A single value handed from one task to another.
#include <velk/async/detail/wait_list.hpp>
#include <velk/async/task.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velk::async {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  // Set after a successful send too, so it means that no further value will come, not that none
  // was sent.
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      // The channel held until now is closed first, so its receiver wakes with nullopt instead of
      // waiting on.
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // false when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lk(state_->m);
      if (state_->receiver_gone || state_->sender_gone) return false;
      state_->value.emplace(std::move(value));
      state_->sender_gone = true;
      wake = state_->waiters.take();
    }
    // Woken with the mutex released, since a resumed receiver locks it again to look at the value.
    detail::WaitList::wake(wake);
    state_.reset();
    return true;
  }
  // The receiver is gone: nobody would see a value.
  bool is_closed() const {
    // Also true on the sender's side after its own successful send, which lets go of the state.
    if (!state_) return true;
    std::lock_guard lk(state_->m);
    return state_->receiver_gone;
  }

 private:
  void drop() {
    if (!state_) return;
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lk(state_->m);
      state_->sender_gone = true;
      wake = state_->waiters.take();
    }
    detail::WaitList::wake(wake);
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, or nullopt when the sender went away without sending.
  Task<std::optional<T>> recv() {
    // A reference of its own keeps the mutex and the wait list alive while suspended, even if the
    // receiver is dropped.
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      detail::WaiterPtr w;
      {
        std::lock_guard lk(state->m);
        // Looked at before sender_gone: after a send both are set, and the other order would lose
        // the value.
        if (state->value) {
          std::optional<T> out(std::move(state->value));
          state->value.reset();
          co_return out;
        }
        if (state->sender_gone) co_return std::nullopt;
        w = detail::make_waiter();
        // Queued under the same lock as the checks, so a send cannot slip in between and wake
        // nobody.
        state->waiters.add(w);
      }
      detail::LeaveOnExit leave(state->m, state->waiters, w.get());
      co_await detail::wait(w);
    }
  }

  // nullopt when no value is there (yet or any more).
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->m);
    std::optional<T> out(std::move(state_->value));
    // A moved-from optional still counts as holding a value; without the reset a second call would
    // return an empty shell of it.
    state_->value.reset();
    return out;
  }

 private:
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lk(state_->m);
      state_->receiver_gone = true;
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace velk::async
