/*
 * Sender and receivers share one mutex-guarded state: the value, a version number and the parked
 * waiters. A send overwrites the value, raises the version and wakes whoever is parked, so values
 * are never queued and a slow receiver finds just the latest. A wake carries no data: the receiver
 * looks at the state again and compares the version with the one it last saw.
 */
#pragma once
// A latest-value channel. The value present when a receiver subscribes counts as seen;
// changed() completes once per burst of changes and returns false when the sender is gone.
#include <velk/async/detail/wait_list.hpp>
#include <velk/async/task.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace velk::async {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lk(state_->m);
    seen_ = state_->version;
    ++state_->receivers;
  }
  // The copy inherits the seen version, not the current one: copied from a receiver at 3 while the
  // state is at 5, its changed() completes at once, whereas subscribe() would start at 5.
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {
    std::lock_guard lk(state_->m);
    ++state_->receivers;
  }
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      WatchReceiver copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  // The receiver count stays as it is: the registration travels with the pointer, and the null
  // left in `o` turns its drop() into a no-op.
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { drop(); }

  T borrow() const {
    std::lock_guard lk(state_->m);
    return state_->value;
  }
  // The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lk(state_->m);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(state_->m);
    return state_->version != seen_;
  }

  // true: the value changed since last seen (now marked seen); false: the sender is gone.
  Task<bool> changed() {
    // Keeps the mutex and wait list alive for `leave` below across the suspension. `seen_` is
    // still a member, so the receiver itself must outlive the call.
    auto state = state_;
    for (;;) {
      detail::WaiterPtr w;
      {
        std::lock_guard lk(state->m);
        // Tested before the sender's end, so a last value is not lost: seen 3, version 6, sender
        // gone gives true once, then false.
        if (state->version != seen_) {
          seen_ = state->version;
          co_return true;
        }
        if (!state->sender_alive) co_return false;
        w = detail::make_waiter();
        // Queued under the same lock as the checks, so no send can slip in between unnoticed.
        state->waiters.add(w);
      }
      detail::LeaveOnExit leave(state->m, state->waiters, w.get());
      co_await detail::wait(w);
    }
  }

 private:
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lk(state_->m);
      --state_->receivers;
    }
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { drop(); }

  void send(T value) {
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lk(state_->m);
      state_->value = std::move(value);
      ++state_->version;
      // Emptied under the lock but woken after it, so a woken receiver does not run into a mutex
      // still held here.
      wake = state_->waiters.take();
    }
    detail::WaitList::wake(wake);
  }
  // Stores the value only when it differs; returns whether it did.
  bool send_if_changed(T value) {
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lk(state_->m);
      if (state_->value == value) return false;
      state_->value = std::move(value);
      ++state_->version;
      wake = state_->waiters.take();
    }
    detail::WaitList::wake(wake);
    return true;
  }
  T borrow() const {
    std::lock_guard lk(state_->m);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  std::size_t receiver_count() const {
    std::lock_guard lk(state_->m);
    return state_->receivers;
  }

 private:
  void drop() {
    if (!state_) return;
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lk(state_->m);
      // Set before the waiters are taken, under one lock: each either wakes to find it false or
      // sees it before parking.
      state_->sender_alive = false;
      wake = state_->waiters.take();
    }
    detail::WaitList::wake(wake);
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace velk::async
