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
// costs its senders no wake-up for the records that arrive between two batches, and senders on
// different threads take no common lock.
//
// A ring may also be bounded by bytes (ByteBound): past the bound its oldest records are dropped, and
// a receiver behind them gets Lagged for them as for records overwritten. A ring of thousands of
// slots then stays small even when every record is large.
#include <velk/async/detail/wait_list.hpp>
#include <velk/async/task.hpp>
#include <velk/async/word_lock.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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

// What a ring's records may hold in all: `measure` tells the bytes one record holds (its buffers'
// capacity, which a slot keeps from lap to lap). The newest record is always kept.
template <class T>
struct ByteBound {
  std::size_t max_bytes = 0;
  std::size_t (*measure)(const T&) = nullptr;
};

// Rings of frame records are held to this many bytes besides their count, so that a device's frames
// cost a few MiB however large the frames a peer sends.
inline constexpr std::size_t kFrameRingBytes = 2 * 1024 * 1024;

// The bound of a ring of frame records, each measured as the record and its `raw` byte buffer.
template <class T>
ByteBound<T> frame_ring_bound() {
  return {kFrameRingBytes, [](const T& r) -> std::size_t { return sizeof(T) + r.raw.capacity(); }};
}

namespace detail {

// A sender claims a sequence number (an atomic counter), writes its record into that number's
// slot under the slot's own lock and stamps it; no lock is shared between senders, so sessions on
// different threads publishing at once do not wait for each other. A receiver reads the record
// `next` once its slot bears that stamp; records are stamped in any order, and a receiver waits
// for the one it is at. `m` guards only the parked receivers; `parked` lets senders skip it.
//
// The ring's slots come in chunks of about 8 KiB, each allocated by the first sender to reach it:
// a channel holds memory for the records it has held, up to its capacity, not for its capacity (a
// device has several channels of thousands of slots, mostly idle). A chunk stays until the channel
// goes, so a slot once found never moves; a receiver at a slot whose chunk is not there yet sees no
// record, as at a slot never written.
template <class T>
struct BroadcastState {
  struct Slot {
    // Exclusive for readers too: a slot has one writer a lap, and its readers are a channel's few
    // receivers, which seldom visit the same slot at the same moment. Held for the record's fill or
    // visit only, so the word lock's inline uncontended path is most of what a record's lock costs.
    mutable WordLock m;
    // The sequence number of the record held, plus one; 0 while nothing was ever written.
    std::atomic<std::uint64_t> stamp{0};
    std::optional<T> value;
  };

  static constexpr std::size_t kChunk = std::bit_floor(std::clamp<std::size_t>(8192 / sizeof(Slot), 8, 256));

  explicit BroadcastState(std::size_t cap, ByteBound<T> b = {})
      : capacity(cap == 0 ? 1 : cap), bound(b), chunks((capacity + kChunk - 1) / kChunk) {}
  BroadcastState(const BroadcastState&) = delete;
  BroadcastState& operator=(const BroadcastState&) = delete;
  ~BroadcastState() {
    for (auto& c : chunks) std::unique_ptr<Slot[]> owned(c.load(std::memory_order_relaxed));
  }

  const std::size_t capacity;
  const ByteBound<T> bound;
  std::vector<std::atomic<Slot*>> chunks;  // each owns its slots once set
  // Senders on several threads write `tail` and `bytes` with every group; what they only read
  // (`receivers`, `parked`) and what receivers read is kept off those lines, so a sender's look at
  // the receivers does not wait for another sender's increment.
  alignas(64) std::atomic<std::uint64_t> tail{0};  // the sequence number the next sender claims
  // With a byte bound: the bytes the held records measure, and the first record not dropped for them.
  alignas(64) std::atomic<std::int64_t> bytes{0};
  alignas(64) std::atomic<std::uint64_t> floor{0};
  std::atomic<std::size_t> senders{1};
  std::atomic<std::size_t> receivers{1};
  std::atomic<std::size_t> parked{0};  // waiters.size(), for senders that look without `m`
  alignas(64) std::mutex m;
  WaitList waiters;
  std::mutex trim_m;  // one trimmer at a time

  // The slot of `seq`, its chunk allocated if this is the first record to reach it.
  Slot& slot(std::uint64_t seq) {
    const std::size_t i = seq % capacity;
    Slot* chunk = chunks[i / kChunk].load(std::memory_order_acquire);
    if (chunk == nullptr) [[unlikely]]
      chunk = add_chunk(i / kChunk);
    return chunk[i % kChunk];
  }

  // Senders racing to the same new chunk: one installs its own, the others take it.
  Slot* add_chunk(std::size_t k) {
    auto fresh = std::make_unique<Slot[]>(std::min(kChunk, capacity - k * kChunk));
    Slot* installed = nullptr;
    if (chunks[k].compare_exchange_strong(installed, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return fresh.release();
    return installed;
  }

  // The slot of `seq`, or nullptr when no record has reached its chunk yet.
  const Slot* find(std::uint64_t seq) const {
    const std::size_t i = seq % capacity;
    const Slot* chunk = chunks[i / kChunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + i % kChunk;
  }

  // Records before this one are overwritten (or claimed for overwriting), or dropped for bytes.
  std::uint64_t oldest(std::uint64_t t) const {
    return std::max<std::uint64_t>(t > capacity ? t - capacity : 0, floor.load(std::memory_order_acquire));
  }

  // Writes the record `seq` with `fill(T&)`, which overwrites the slot's previous record (or a
  // default one) in place. A slot that already holds a later lap's record is left alone: this
  // record is then lost to every receiver, which count it as lagged. Returns the change in the
  // bytes the ring holds, for the caller to add once for all the records it writes.
  template <class F>
  std::int64_t write(std::uint64_t seq, F& fill) {
    Slot& s = slot(seq);
    std::unique_lock lk(s.m);
    if (s.stamp.load(std::memory_order_relaxed) > seq) return 0;
    const std::size_t before = bound.measure != nullptr && s.value ? bound.measure(*s.value) : 0;
    if (!s.value) s.value.emplace();
    fill(*s.value);
    const std::int64_t grown = bound.measure != nullptr ? static_cast<std::int64_t>(bound.measure(*s.value)) -
                                                              static_cast<std::int64_t>(before)
                                                        : 0;
    s.stamp.store(seq + 1, std::memory_order_release);
    return grown;
  }

  // Counts what the records just written grew the ring by. A slot trimmed or released between
  // its write and this count subtracts its whole measure at once, so the sum may dip below the
  // truth for that moment only; the next trim sees the settled figure.
  void count_bytes(std::int64_t grown) {
    if (grown != 0) bytes.fetch_add(grown, std::memory_order_acq_rel);
  }

  // Drops the oldest records until the rest fit the byte bound, the newest always kept. A dropped
  // slot loses its stamp, so a receiver that reaches it sees the loss (`floor`), not the record.
  void trim() {
    if (bound.measure == nullptr || bytes.load(std::memory_order_acquire) <= static_cast<std::int64_t>(bound.max_bytes))
      return;
    std::lock_guard lk(trim_m);
    const std::uint64_t t = tail.load(std::memory_order_acquire);
    std::uint64_t seq = oldest(t);
    while (seq + 1 < t && bytes.load(std::memory_order_acquire) > static_cast<std::int64_t>(bound.max_bytes)) {
      if (Slot* s = const_cast<Slot*>(find(seq))) {
        std::unique_lock sl(s->m);
        if (s->stamp.load(std::memory_order_relaxed) == seq + 1 && s->value) {
          bytes.fetch_sub(static_cast<std::int64_t>(bound.measure(*s->value)), std::memory_order_acq_rel);
          s->value.reset();
          s->stamp.store(0, std::memory_order_release);
        }
      }
      ++seq;
      floor.store(seq, std::memory_order_release);
    }
  }

  // Frees the values of the records before `next` when the one receiver there is has read every
  // record sent (its cursor is `next`): nobody can still read them, and a ring that went quiet
  // after a busy spell then holds only its slots, not the buffers of its last lap. The next lap
  // allocates them anew. Senders may run meanwhile: a slot is freed only while it still holds the
  // record it is freed for.
  bool release_read(std::uint64_t next) {
    if (receivers.load(std::memory_order_acquire) != 1) return false;
    std::lock_guard lk(trim_m);
    const std::uint64_t t = tail.load(std::memory_order_acquire);
    if (next != t) return false;
    for (std::uint64_t seq = oldest(t); seq < t; ++seq) {
      Slot* s = const_cast<Slot*>(find(seq));
      if (s == nullptr) continue;
      std::unique_lock sl(s->m);
      if (s->stamp.load(std::memory_order_relaxed) != seq + 1 || !s->value) continue;
      if (bound.measure != nullptr)
        bytes.fetch_sub(static_cast<std::int64_t>(bound.measure(*s->value)), std::memory_order_acq_rel);
      s->value.reset();
      s->stamp.store(0, std::memory_order_release);
    }
    floor.store(std::max(floor.load(std::memory_order_acquire), t), std::memory_order_release);
    return true;
  }

  template <class F>
  std::size_t send(F& fill) {
    const std::size_t n = receivers.load(std::memory_order_acquire);
    if (n == 0) return 0;
    count_bytes(write(tail.fetch_add(1, std::memory_order_acq_rel), fill));
    trim();
    after_send();
    return n;
  }

  // `count` records with consecutive sequence numbers, claimed at once: `fill(i, T&)` writes the
  // i-th. Senders on several threads then meet at the shared counter once per group, not per record.
  template <class F>
  std::size_t send_group(std::size_t count, F& fill) {
    const std::size_t n = receivers.load(std::memory_order_acquire);
    if (n == 0 || count == 0) return 0;
    const std::uint64_t first = tail.fetch_add(count, std::memory_order_acq_rel);
    std::int64_t grown = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto one = [&fill, i](T& slot) { fill(i, slot); };
      grown += write(first + i, one);
    }
    count_bytes(grown);
    trim();
    after_send();
    return n;
  }

  void after_send() {
    // Pairs with the fence of a parking receiver: it sees this record, or this sees it parked.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (parked.load(std::memory_order_relaxed) != 0) wake_all();
  }

  void wake_all() {
    std::vector<WaiterPtr> wake;
    {
      std::lock_guard lk(m);
      wake = waiters.take();
      parked.store(0, std::memory_order_relaxed);
    }
    WaitList::wake(wake);
  }

  void park(const WaiterPtr& w) {
    {
      std::lock_guard lk(m);
      waiters.add(w);
      parked.store(waiters.size(), std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  // Without a lock: visits the record `next` in its slot; false when it is not there.
  template <class F>
  bool visit_fast(std::uint64_t& next, F& visit) {
    const Slot* s = find(next);
    if (s == nullptr || s->stamp.load(std::memory_order_acquire) != next + 1) return false;
    std::lock_guard lk(s->m);
    if (s->stamp.load(std::memory_order_relaxed) != next + 1) return false;
    visit(static_cast<const T&>(*s->value));
    ++next;
    return true;
  }

  // Something for a receiver at `next`: its record, a loss to report, or the end.
  bool has_news(std::uint64_t next) const {
    if (const Slot* s = find(next); s != nullptr && s->stamp.load(std::memory_order_acquire) == next + 1) return true;
    // The senders first: once they are all gone, the sequence read after is the final one.
    const bool closed = senders.load(std::memory_order_acquire) == 0;
    const std::uint64_t t = tail.load(std::memory_order_acquire);
    return next < oldest(t) || (next >= t && closed);
  }

  // Nothing at `next` right now: Lagged (moving `next` to the oldest record held), Closed, or Empty
  // (nothing sent yet, or the record is being written).
  RecvError no_record(std::uint64_t& next) const {
    // The senders first: a sequence read before them could predate records sent just before the
    // last sender left, and the receiver would see the end ahead of them.
    const bool closed = senders.load(std::memory_order_acquire) == 0;
    const std::uint64_t t = tail.load(std::memory_order_acquire);
    if (next < oldest(t)) {
      const std::uint64_t lost = oldest(t) - next;
      next = oldest(t);
      return RecvError{RecvError::Lagged, lost};
    }
    if (next >= t && closed) return RecvError{RecvError::Closed, 0};
    return RecvError{RecvError::Empty, 0};
  }

  // The record `next`, a loss, the end, or nullopt when nothing is there yet.
  std::optional<std::expected<T, RecvError>> poll(std::uint64_t& next) {
    std::optional<std::expected<T, RecvError>> out;
    auto copy = [&](const T& v) { out.emplace(v); };
    if (visit_fast(next, copy)) return out;
    const RecvError e = no_record(next);
    if (e.kind == RecvError::Empty) {
      // Stamped since the first look?
      if (visit_fast(next, copy)) return out;
      return std::nullopt;
    }
    return std::expected<T, RecvError>(std::unexpect, e);
  }
};

// Takes a parked receiver off the list however its wait ends.
template <class T>
class LeaveBroadcast {
 public:
  LeaveBroadcast(BroadcastState<T>& s, const Waiter* w) : s_(s), w_(w) {}
  LeaveBroadcast(const LeaveBroadcast&) = delete;
  LeaveBroadcast& operator=(const LeaveBroadcast&) = delete;
  ~LeaveBroadcast() {
    std::lock_guard lk(s_.m);
    s_.waiters.remove(w_);
    s_.parked.store(s_.waiters.size(), std::memory_order_relaxed);
  }

 private:
  BroadcastState<T>& s_;
  const Waiter* w_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_acq_rel);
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
    auto fill = [&value](T& slot) { slot = std::move(value); };
    return state_->send(fill);
  }

  // As send, with the record written in place by `fill(T&)`, which must set every field it
  // publishes (the slot holds an older record). Runs under the slot's lock: keep it short.
  template <class F>
  std::size_t send_with(F&& fill) {
    return state_->send(fill);
  }

  // `count` records that follow each other with no other sender's record between them, each
  // written in place by `fill(i, T&)` as send_with does; one claim of the shared counter for all.
  template <class F>
  std::size_t send_group_with(std::size_t count, F&& fill) {
    return state_->send_group(count, fill);
  }

  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const { return state_->receivers.load(std::memory_order_acquire); }

 private:
  void drop() {
    if (!state_) return;
    // The last sender gone: parked receivers wake to see Closed (once they have drained).
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->wake_all();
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
  BroadcastReceiver(const BroadcastReceiver& o) : state_(o.state_), next_(o.next_) {
    if (state_) state_->receivers.fetch_add(1, std::memory_order_acq_rel);
  }
  BroadcastReceiver& operator=(const BroadcastReceiver& o) {
    if (this != &o) {
      BroadcastReceiver copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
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
    for (;;) {
      if (auto r = state->poll(next_)) co_return std::move(*r);
      auto w = detail::make_waiter();
      state->park(w);
      detail::LeaveBroadcast<T> leave(*state, w.get());
      if (auto r = state->poll(next_)) co_return std::move(*r);
      co_await detail::wait(w);
    }
  }

  // Waits until a record can be taken, or the channel is closed or lagged for this receiver;
  // takes nothing.
  Task<void> ready() {
    auto state = state_;
    for (;;) {
      if (state->has_news(next_)) co_return;
      auto w = detail::make_waiter();
      state->park(w);
      detail::LeaveBroadcast<T> leave(*state, w.get());
      if (state->has_news(next_)) co_return;
      co_await detail::wait(w);
    }
  }

  // As ready(), for a task that ends itself when aborted rather than by the exception (which costs
  // tens of thousands of instructions): false once the awaiting task is aborted, before or during
  // the wait. Such a task turns off this_coro::throw_if_cancelled, and looks here (or at its
  // cancellation state) before anything else it awaits.
  Task<bool> ready_unless_aborted() {
    auto state = state_;
    for (;;) {
      const auto cancel = co_await boost::asio::this_coro::cancellation_state;
      if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return false;
      if (state->has_news(next_)) co_return true;
      auto w = detail::make_waiter();
      state->park(w);
      detail::LeaveBroadcast<T> leave(*state, w.get());
      if (state->has_news(next_)) co_return true;
      const bool woken = co_await detail::wait_unless_cancelled(w);
      if (!woken) co_return false;
    }
  }

  // ready() would not wait now: a record to take, a loss to report, or the end.
  bool has_news() const { return state_->has_news(next_); }

  // Visits up to `max` records in order, in place (`visit(const T&)`, under the record's slot lock:
  // no waiting inside). The number visited; Lagged when records were lost first (the cursor then
  // is at the oldest record held); Closed or Empty when there was none.
  template <class F>
  std::expected<std::size_t, RecvError> drain(F&& visit, std::size_t max) {
    std::size_t n = 0;
    while (n < max && state_->visit_fast(next_, visit)) ++n;
    if (n > 0) return n;
    const RecvError e = state_->no_record(next_);
    if (e.kind == RecvError::Empty) {
      while (n < max && state_->visit_fast(next_, visit)) ++n;
      if (n > 0) return n;
    }
    return std::unexpected(e);
  }

  // Moves past all but the newest `keep` records sent: the number passed, the records a lagged
  // receiver had already lost included (0 when no more than `keep` are left to read).
  std::uint64_t skip_to_newest(std::size_t keep) {
    const std::uint64_t t = state_->tail.load(std::memory_order_acquire);
    if (t <= keep || next_ + keep >= t) return 0;
    const std::uint64_t passed = t - keep - next_;
    next_ = t - keep;
    return passed;
  }

  std::expected<T, RecvError> try_recv() {
    if (auto r = state_->poll(next_)) return std::move(*r);
    return std::unexpected(RecvError{RecvError::Empty, 0});
  }

  // When this is the channel's only receiver and it has read every record sent, the ring lets go of
  // those records' buffers (see BroadcastState::release_read): what a relay calls once its channel
  // went quiet. False when it could not (another receiver, or records left to read).
  bool release_read() { return state_->release_read(next_); }

  // A new receiver that sees records sent from now on.
  BroadcastReceiver resubscribe() const {
    state_->receivers.fetch_add(1, std::memory_order_acq_rel);
    return BroadcastReceiver(state_, state_->tail.load(std::memory_order_acquire));
  }

 private:
  void drop() {
    if (!state_) return;
    state_->receivers.fetch_sub(1, std::memory_order_acq_rel);
    state_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  state_->receivers.fetch_add(1, std::memory_order_acq_rel);
  return BroadcastReceiver<T>(state_, state_->tail.load(std::memory_order_acquire));
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity, ByteBound<T> bound = {}) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity, bound);
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace velk::async
