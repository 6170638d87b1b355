#pragma once
// A bounded multi-receiver channel. send() never waits: a full ring overwrites its oldest record.
// Each receiver has its own cursor and sees only records sent after it subscribed; a receiver
// that fell behind gets Lagged(n), n being the records it lost, then resumes at the oldest record
// still held. Receivers see Closed once every sender is gone and they have drained the ring.
//
// For high rates there is a batch form on both ends: send_with() fills the record in its ring slot
// (a record that owns buffers keeps their capacity from lap to lap: no allocation per send), and a
// receiver waits with ready() only when it has nothing to read, then visits what is there in place
// with drain(). A sender wakes only parked receivers, so a receiver that takes its records in batches
// costs its senders no wake-up for the records that arrive between two batches.
#include <velk/async/task.hpp>
#include <velk/async/detail/wait_list.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace velk::async {

struct RecvError {
  enum Kind { Lagged, Closed, Empty } kind;
  std::uint64_t skipped = 0;  // Lagged only
  friend bool operator==(const RecvError&, const RecvError&) = default;
  std::string message() const;
};

namespace detail {

// Senders, counts and waiters are guarded by `m`; each slot has its own lock, so receivers
// reading records already sent do not contend with each other or with the sender's mutex.
template <class T>
struct BroadcastState {
  struct Slot {
    mutable std::shared_mutex m;
    std::uint64_t seq = 0;
    bool filled = false;
    std::optional<T> value;
  };

  explicit BroadcastState(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}

  std::mutex m;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // sequence number of the next record
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList waiters;

  Slot& slot(std::uint64_t seq) { return ring[seq % ring.size()]; }

  // Without `m`: the record `next` if it is in its slot.
  std::optional<T> try_fast(std::uint64_t& next) {
    const Slot& s = slot(next);
    std::shared_lock lk(s.m);
    if (!s.filled || s.seq != next) return std::nullopt;
    std::optional<T> out(*s.value);
    ++next;
    return out;
  }

  // `m` held. nullopt: nothing to read yet and senders remain.
  std::optional<std::expected<T, RecvError>> poll(std::uint64_t& next) {
    if (next < tail) {
      const Slot& s = slot(next);
      std::shared_lock lk(s.m);
      if (s.seq != next) {
        // Overwritten: the ring holds [tail - capacity, tail).
        const std::uint64_t oldest = tail - ring.size();
        const std::uint64_t lost = oldest - next;
        next = oldest;
        return std::unexpected(RecvError{RecvError::Lagged, lost});
      }
      std::expected<T, RecvError> out(*s.value);
      ++next;
      return out;
    }
    if (senders == 0) return std::unexpected(RecvError{RecvError::Closed, 0});
    return std::nullopt;
  }

  // `m` held.
  void push(T&& v) {
    Slot& s = slot(tail);
    std::unique_lock lk(s.m);
    s.seq = tail;
    s.filled = true;
    s.value = std::move(v);
    ++tail;
  }

  // `m` held. `fill` overwrites the slot's previous record (or a default one) in place.
  template <class F>
  void push_with(F& fill) {
    Slot& s = slot(tail);
    std::unique_lock lk(s.m);
    if (!s.value) s.value.emplace();
    fill(*s.value);
    s.seq = tail;
    s.filled = true;
    ++tail;
  }

  // Without `m`: visits the record `next` in its slot; false when it is not there.
  template <class F>
  bool visit_fast(std::uint64_t& next, F& visit) {
    const Slot& s = slot(next);
    std::shared_lock lk(s.m);
    if (!s.filled || s.seq != next) return false;
    visit(static_cast<const T&>(*s.value));
    ++next;
    return true;
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lk(state_->m);
      ++state_->senders;
    }
  }
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) {
      BroadcastSender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // Never waits. Returns how many receivers will see the value; 0 = nobody listens (dropped).
  std::size_t send(T value) {
    std::vector<detail::WaiterPtr> wake;
    std::size_t n;
    {
      std::lock_guard lk(state_->m);
      n = state_->receivers;
      if (n == 0) return 0;
      state_->push(std::move(value));
      if (!state_->waiters.empty()) wake = state_->waiters.take();
    }
    detail::WaitList::wake(wake);
    return n;
  }

  // As send, with the record written in place by `fill(T&)`, which must set every field it
  // publishes (the slot holds an older record). Runs under the channel's lock: keep it short.
  template <class F>
  std::size_t send_with(F&& fill) {
    std::vector<detail::WaiterPtr> wake;
    std::size_t n;
    {
      std::lock_guard lk(state_->m);
      n = state_->receivers;
      if (n == 0) return 0;
      state_->push_with(fill);
      if (!state_->waiters.empty()) wake = state_->waiters.take();
    }
    detail::WaitList::wake(wake);
    return n;
  }

  BroadcastReceiver<T> subscribe() const;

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
      if (--state_->senders == 0) wake = state_->waiters.take();
    }
    detail::WaitList::wake(wake);
    state_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {}
  // A copy gets its own cursor at the same position.
  BroadcastReceiver(const BroadcastReceiver& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lk(state_->m);
      ++state_->receivers;
      next_ = o.next_;
    }
  }
  BroadcastReceiver& operator=(const BroadcastReceiver& o) {
    if (this != &o) {
      BroadcastReceiver copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  Task<std::expected<T, RecvError>> recv() {
    auto state = state_;  // the frame keeps the ring alive while parked
    if (auto v = state->try_fast(next_)) co_return std::move(*v);
    for (;;) {
      detail::WaiterPtr w;
      {
        std::lock_guard lk(state->m);
        if (auto r = state->poll(next_)) co_return std::move(*r);
        w = detail::make_waiter();
        state->waiters.add(w);
      }
      detail::LeaveOnExit leave(state->m, state->waiters, w.get());
      co_await detail::wait(w);
    }
  }

  // Waits until a record can be taken, or the channel is closed or lagged for this receiver;
  // takes nothing.
  Task<void> ready() {
    auto state = state_;
    for (;;) {
      detail::WaiterPtr w;
      {
        std::lock_guard lk(state->m);
        if (next_ < state->tail || state->senders == 0) co_return;
        w = detail::make_waiter();
        state->waiters.add(w);
      }
      detail::LeaveOnExit leave(state->m, state->waiters, w.get());
      co_await detail::wait(w);
    }
  }

  // Visits up to `max` records in order, in place (`visit(const T&)`, under the record's slot lock:
  // no waiting inside). The number visited; Lagged when records were lost first (the cursor then
  // is at the oldest record held); Closed or Empty when there was none.
  template <class F>
  std::expected<std::size_t, RecvError> drain(F&& visit, std::size_t max) {
    std::size_t n = 0;
    while (n < max && state_->visit_fast(next_, visit)) ++n;
    if (n > 0) return n;
    std::lock_guard lk(state_->m);
    if (next_ < state_->tail) {
      const std::uint64_t oldest = state_->tail > state_->ring.size() ? state_->tail - state_->ring.size() : 0;
      if (next_ < oldest) {
        const std::uint64_t lost = oldest - next_;
        next_ = oldest;
        return std::unexpected(RecvError{RecvError::Lagged, lost});
      }
      while (n < max && state_->visit_fast(next_, visit)) ++n;
      return n;
    }
    if (state_->senders == 0) return std::unexpected(RecvError{RecvError::Closed, 0});
    return std::unexpected(RecvError{RecvError::Empty, 0});
  }

  std::expected<T, RecvError> try_recv() {
    if (auto v = state_->try_fast(next_)) return std::move(*v);
    std::lock_guard lk(state_->m);
    if (auto r = state_->poll(next_)) return std::move(*r);
    return std::unexpected(RecvError{RecvError::Empty, 0});
  }

  // A new receiver that sees records sent from now on.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lk(state_->m);
    ++state_->receivers;
    return BroadcastReceiver(state_, state_->tail);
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
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lk(state_->m);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->tail);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace velk::async
