// Mutex, read-write lock, semaphore and doorbell. Each hands the lock (or permits) directly to the waiter it
// wakes, under the primitive's own mutex, so a new arrival can never overtake a woken waiter. A
// wake that reaches a waiter which already left (aborted, timed out) is passed on at once; a
// waiter that leaves after its wake arrived passes the lock on itself (abandon_wait).
#include <velk/async/broadcast.hpp>
#include <velk/async/doorbell.hpp>
#include <velk/async/mutex.hpp>
#include <velk/async/rwlock.hpp>
#include <velk/async/select.hpp>
#include <velk/async/semaphore.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

#include "internal.hpp"

namespace velk::async {

// Grants locks and permits to coroutines: an attempt that cannot succeed at once queues a waiter
// in the same step under the primitive's mutex, and the coroutine then suspends with an OnUnwind
// armed. A release or other state change walks the queue from its head and gives ownership away
// before the waiter runs, so a resumed coroutine merely wraps what it already owns in a guard or
// permit. Mutex and read-write guards point at their lock, which must outlive them and its
// waiters; semaphore permits share ownership of their state instead. The doorbell keeps a flag and
// wakes all its sleepers together.
std::string RecvError::message() const {
  switch (kind) {
    case Lagged:
      return "channel lagged by " + std::to_string(skipped);
    case Closed:
      return "channel closed";
    case Empty:
      return "channel empty";
  }
  return "channel error";
}

namespace {

// Runs `leave` unless dismissed: the coroutine left its wait without the normal wake.
template <class F>
struct OnUnwind {
  F leave;
  // Cleared after a normal wake. From then on the returned guard or permit gives the grant back,
  // and running `leave` too would give it back twice.
  bool armed = true;
  // Also runs when the coroutine frame is destroyed while still suspended, as its locals are
  // destroyed with it.
  ~OnUnwind() {
    if (armed) leave();
  }
};
template <class F>
OnUnwind(F) -> OnUnwind<F>;

}  // namespace

// ---- Mutex ----

MutexGuard& MutexGuard::operator=(MutexGuard&& o) noexcept {
  if (this != &o) {
    // The lock held so far is given up first; overwriting the pointer would leave that mutex
    // locked for good.
    unlock();
    mutex_ = std::exchange(o.mutex_, nullptr);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
  // Clearing the pointer first makes a second call do nothing, so an explicit unlock followed by
  // the destructor releases once.
  if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

// True means the caller owns the mutex and `w` was not queued. Trying again and queueing under one
// lock closes the gap after a failed try_lock: a release in between is either seen here or comes
// later and finds `w`.
bool Mutex::try_acquire_or_enqueue(const detail::WaiterPtr& w) {
  std::lock_guard lk(m_);
  if (!locked_ && queue_.empty()) {
    locked_ = true;
    return true;
  }
  queue_.push_back(w);
  return false;
}

// With A and B queued and A already gone, notify(A) returns false, A is dropped and B becomes the
// owner. The mutex is marked free only once the queue has run empty.
void Mutex::release() {
  std::lock_guard lk(m_);
  while (!queue_.empty()) {
    auto w = std::move(queue_.front());
    queue_.pop_front();
    if (detail::notify(*w)) return;  // ownership handed over; locked_ stays true
  }
  locked_ = false;
}

// Either the handover already reached `w`, and the ownership must be released again, or `w` has to
// leave the queue. It may be missing there, because release() pops a waiter before notifying it.
// Both paths lock m_, so the caller must not hold it.
void Mutex::abandon(const detail::WaiterPtr& w) {
  detail::abandon_wait(
      *w, [this] { release(); },
      [this, &w] {
        std::lock_guard lk(m_);
        if (auto it = std::find(queue_.begin(), queue_.end(), w); it != queue_.end()) {
          queue_.erase(it);
        }
      });
}

Task<MutexGuard> Mutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  auto w = detail::make_waiter();
  if (try_acquire_or_enqueue(w)) co_return MutexGuard(this);
  // Declared after `w`, which it captures by reference, so it is destroyed while `w` is still
  // alive.
  OnUnwind guard{[this, &w] { abandon(w); }};
  co_await detail::wait(w);
  guard.armed = false;
  co_return MutexGuard(this);
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_ || !queue_.empty()) return std::nullopt;
  locked_ = true;
  return MutexGuard(this);
}

Task<std::optional<MutexGuard>> Mutex::lock_for(Duration timeout) {
  // A free mutex is taken whatever the timeout, even a zero one.
  if (auto g = try_lock()) co_return std::move(g);
  auto w = detail::make_waiter();
  if (try_acquire_or_enqueue(w)) co_return MutexGuard(this);
  OnUnwind guard{[this, &w] { abandon(w); }};
  if (!co_await detail::wait_for(w, timeout)) co_return std::nullopt;  // guard leaves the queue
  guard.armed = false;
  co_return MutexGuard(this);
}

bool Mutex::is_locked() const {
  std::lock_guard lk(m_);
  return locked_;
}

std::size_t Mutex::waiting() const {
  std::lock_guard lk(m_);
  return queue_.size();
}

// ---- RwLock ----

ReadGuard& ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::exchange(o.lock_, nullptr);
  }
  return *this;
}
ReadGuard::~ReadGuard() { unlock(); }
void ReadGuard::unlock() {
  if (auto* l = std::exchange(lock_, nullptr)) l->release_read();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::exchange(o.lock_, nullptr);
  }
  return *this;
}
WriteGuard::~WriteGuard() { unlock(); }
void WriteGuard::unlock() {
  if (auto* l = std::exchange(lock_, nullptr)) l->release_write();
}

// A null `w` makes this a pure attempt that leaves nothing in the queue. Readers also need an
// empty queue: with two readers inside and a writer waiting, a third reader queues behind the
// writer, so a stream of readers cannot starve it.
bool RwLock::try_acquire_or_enqueue(const detail::WaiterPtr& w, bool writer) {
  std::lock_guard lk(m_);
  if (queue_.empty() && !writer_ && (!writer || readers_ == 0)) {
    if (writer) {
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }
  if (w) queue_.push_back(Entry{w, writer});
  return false;
}

// Requires m_ held. Lets in either one writer or a run of readers: with R1, R2, W, R3 queued and
// the lock free, R1 and R2 enter, readers_ becomes 2, and W stops the loop with R3 still behind
// it.
void RwLock::grant_locked() {
  while (!queue_.empty()) {
    Entry& head = queue_.front();
    if (writer_ || (head.writer && readers_ > 0)) return;
    auto w = std::move(head.waiter);
    const bool writer = head.writer;
    queue_.pop_front();
    // Ownership is recorded only for a waiter that accepted the wake; counting one that had left
    // would keep the lock held with nobody to release it.
    if (!detail::notify(*w)) continue;
    if (writer) {
      writer_ = true;
      return;
    }
    ++readers_;
  }
}

void RwLock::release_read() {
  std::lock_guard lk(m_);
  --readers_;
  grant_locked();
}

void RwLock::release_write() {
  std::lock_guard lk(m_);
  writer_ = false;
  grant_locked();
}

// `writer` must match the kind `w` was queued with, since it selects which hold is given back. If
// a writer times out at the head while one reader is inside, a reader queued behind it enters at
// once and readers_ becomes 2.
void RwLock::abandon_as(const detail::WaiterPtr& w, bool writer) {
  detail::abandon_wait(
      *w,
      [this, writer] {
        if (writer) {
          release_write();
        } else {
          release_read();
        }
      },
      [this, &w] {
        std::lock_guard lk(m_);
        auto it = std::find_if(queue_.begin(), queue_.end(), [&w](const Entry& e) { return e.waiter == w; });
        if (it != queue_.end()) queue_.erase(it);
        // A writer leaving the head may let the readers queued behind it in.
        grant_locked();
      });
}

Task<ReadGuard> RwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  auto w = detail::make_waiter();
  if (try_acquire_or_enqueue(w, false)) co_return ReadGuard(this);
  OnUnwind guard{[this, &w] { abandon_as(w, false); }};
  co_await detail::wait(w);
  guard.armed = false;
  co_return ReadGuard(this);
}

Task<WriteGuard> RwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  auto w = detail::make_waiter();
  if (try_acquire_or_enqueue(w, true)) co_return WriteGuard(this);
  OnUnwind guard{[this, &w] { abandon_as(w, true); }};
  co_await detail::wait(w);
  guard.armed = false;
  co_return WriteGuard(this);
}

std::optional<ReadGuard> RwLock::try_read() {
  if (try_acquire_or_enqueue(nullptr, false)) return ReadGuard(this);
  return std::nullopt;
}

std::optional<WriteGuard> RwLock::try_write() {
  if (try_acquire_or_enqueue(nullptr, true)) return WriteGuard(this);
  return std::nullopt;
}

Task<std::optional<ReadGuard>> RwLock::read_for(Duration timeout) {
  auto w = detail::make_waiter();
  if (try_acquire_or_enqueue(w, false)) co_return ReadGuard(this);
  OnUnwind guard{[this, &w] { abandon_as(w, false); }};
  if (!co_await detail::wait_for(w, timeout)) co_return std::nullopt;
  guard.armed = false;
  co_return ReadGuard(this);
}

Task<std::optional<WriteGuard>> RwLock::write_for(Duration timeout) {
  auto w = detail::make_waiter();
  if (try_acquire_or_enqueue(w, true)) co_return WriteGuard(this);
  OnUnwind guard{[this, &w] { abandon_as(w, true); }};
  if (!co_await detail::wait_for(w, timeout)) co_return std::nullopt;
  guard.armed = false;
  co_return WriteGuard(this);
}

std::size_t RwLock::waiting() const {
  std::lock_guard lk(m_);
  return queue_.size();
}

// ---- Semaphore ----

namespace detail {

// Shared by the semaphore, its permits and suspended acquires, so permits can be returned after
// the Semaphore object is gone.
struct SemaphoreState {
  struct Entry {
    WaiterPtr waiter;
    std::size_t n;
  };
  static constexpr std::uint64_t kGranted = 1;  // waiter value: permits handed over

  explicit SemaphoreState(std::size_t p) : permits(p) {}

  // m held. FIFO: a large request at the head holds back smaller ones behind it.
  void grant_locked() {
    // With 3 permits and requests for 2, 4 and 1, the first is granted, 1 permit remains and the
    // request for 4 stops the loop, although the last request would fit.
    while (!queue.empty() && permits >= queue.front().n) {
      Entry e = std::move(queue.front());
      queue.pop_front();
      if (notify(*e.waiter, kGranted)) permits -= e.n;
    }
  }

  // Serves returned permits and add_permits alike, with no upper limit at the initial count.
  void release(std::size_t n) {
    std::lock_guard lk(m);
    permits += n;
    grant_locked();
  }

  void abandon(const WaiterPtr& w, std::size_t n) {
    abandon_wait(
        *w,
        [this, &w, n] {
          // A waiter woken by close() carries 0 and holds no permits; releasing `n` for it would
          // create permits from nothing.
          if (value(*w) == kGranted) release(n);
        },
        [this, &w] {
          std::lock_guard lk(m);
          auto it = std::find_if(queue.begin(), queue.end(), [&w](const Entry& e) { return e.waiter == w; });
          if (it != queue.end()) queue.erase(it);
          // With 1 permit free and requests for 4 and 1 queued, the departure of the first lets
          // the second through.
          grant_locked();
        });
  }

  mutable std::mutex m;
  std::size_t permits;
  bool closed = false;
  std::deque<Entry> queue;
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept
    : state_(std::move(o.state_)), count_(std::exchange(o.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

// The permits are not returned on destruction, which lowers the semaphore's capacity until
// add_permits makes up for it.
void SemaphorePermit::forget() { count_ = 0; }

void SemaphorePermit::release() {
  if (state_ && count_ > 0) state_->release(count_);
  count_ = 0;
  // Dropped last, as this may be the final reference to the state just used.
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() { close(); }

// A request larger than the permits that ever become free waits until close() and holds back those
// queued behind it. An empty result means the semaphore was closed.
Task<std::optional<SemaphorePermit>> Semaphore::acquire(std::size_t n) {
  auto st = state_;  // permits and waiters may outlive this object
  detail::WaiterPtr w;
  {
    std::lock_guard lk(st->m);
    if (st->closed) co_return std::nullopt;
    if (st->queue.empty() && st->permits >= n) {
      st->permits -= n;
      co_return SemaphorePermit(st, n);
    }
    w = detail::make_waiter();
    st->queue.push_back({w, n});
  }
  OnUnwind guard{[&st, &w, n] { st->abandon(w, n); }};
  co_await detail::wait(w);
  guard.armed = false;
  if (detail::value(*w) != detail::SemaphoreState::kGranted) co_return std::nullopt;  // closed
  co_return SemaphorePermit(st, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(state_->m);
  if (state_->closed || !state_->queue.empty() || state_->permits < n) return std::nullopt;
  state_->permits -= n;
  return SemaphorePermit(state_, n);
}

// Fails the queued acquires and later ones, but permits already handed out stay valid and still
// return to the count. Repeating it is harmless, so the destructor may follow an explicit close.
void Semaphore::close() {
  std::deque<detail::SemaphoreState::Entry> waiters;
  {
    std::lock_guard lk(state_->m);
    if (state_->closed) return;
    state_->closed = true;
    waiters = std::move(state_->queue);
    // A moved-from deque has unspecified contents, so it is emptied explicitly; a later
    // grant_locked must not find old entries.
    state_->queue.clear();
  }
  for (auto& e : waiters) detail::notify(*e.waiter, 0);
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(state_->m);
  return state_->closed;
}

void Semaphore::add_permits(std::size_t n) { state_->release(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lk(state_->m);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lk(state_->m);
  return state_->queue.size();
}

// ---- Doorbell ----

void detail::DoorbellState::ring() {
  std::vector<WaiterPtr> wake;
  {
    std::lock_guard lk(m);
    // A bell already rung has nobody to wake: sleepers park only while `rung` is false, and the
    // ring that set it took them all.
    if (rung) return;
    rung = true;
    wake = sleepers.take();
  }
  WaitList::wake(wake);
}

namespace {

// The look at `rung` and the parking are one step under the bell's lock: a ring either came before
// (seen here) or finds the sleeper parked.
Task<void> sleep_until_rung(std::shared_ptr<detail::DoorbellState> state) {
  detail::WaiterPtr w;
  {
    std::lock_guard lk(state->m);
    // The ring is not consumed here, so one ring lets any number of sleepers through.
    if (state->rung) co_return;
    w = detail::make_waiter();
    state->sleepers.add(w);
  }
  detail::LeaveOnExit leave(state->m, state->sleepers, w.get());
  co_await detail::wait(w);
}

}  // namespace

Task<bool> Doorbell::wait(const CancellationToken& token) {
  // False means the token ended the sleep. An abort of the waiting task is rethrown by the race
  // instead of being reported as false.
  auto slept = co_await race(sleep_until_rung(state_), &token, std::nullopt);
  co_return slept.completed();
}

}  // namespace velk::async
