// Clocks and intervals.
#include <velk/async/clock.hpp>
#include <velk/async/interval.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "internal.hpp"

namespace velk::async {

namespace asio = boost::asio;

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(TimePoint deadline) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, deadline);
    co_await t.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// ---- ManualClock ----

ManualClock::ManualClock(TimePoint start, WallTime wall_start) : now_(start), wall_(wall_start) {}

TimePoint ManualClock::now() const {
  std::lock_guard lk(m_);
  return now_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lk(m_);
  return wall_;
}

Task<void> ManualClock::sleep_until(TimePoint deadline) {
  detail::WaiterPtr w;
  {
    std::lock_guard lk(m_);
    if (deadline <= now_) co_return;
    w = detail::make_waiter();
    sleepers_.emplace_back(deadline, w);
  }
  struct Leave {
    ManualClock* c;
    detail::Waiter* w;
    ~Leave() { c->leave(w); }
  } leave{this, w.get()};
  co_await detail::wait(w);
}

void ManualClock::leave(const detail::Waiter* w) {
  std::lock_guard lk(m_);
  std::erase_if(sleepers_, [w](const auto& s) { return s.second.get() == w; });
}

void ManualClock::advance(Duration d) {
  std::vector<detail::WaiterPtr> due;
  {
    std::lock_guard lk(m_);
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    auto split =
        std::stable_partition(sleepers_.begin(), sleepers_.end(), [this](const auto& s) { return s.first > now_; });
    for (auto it = split; it != sleepers_.end(); ++it) due.push_back(std::move(it->second));
    sleepers_.erase(split, sleepers_.end());
  }
  for (auto& w : due) detail::notify(*w);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(m_);
  return sleepers_.size();
}

// ---- Interval ----

Interval::Interval(Duration period, MissedTick policy, Clock* clock)
    : period_(period > Duration::zero() ? period : Duration(1)),
      policy_(policy),
      clock_(clock ? clock : &system_clock()),
      next_(clock_->now()) {}

Task<void> Interval::tick() {
  if (clock_->now() < next_) co_await clock_->sleep_until(next_);
  const TimePoint due = next_;
  const TimePoint now = clock_->now();
  if (policy_ == MissedTick::Burst || now <= due) {
    next_ = due + period_;
  } else {
    // Stay on the original schedule: the next multiple of the period after now.
    next_ = now + period_ - (now - due) % period_;
  }
}

void Interval::reset() { next_ = clock_->now() + period_; }

// ---- the deadline queue ----
//
// Timeouts are armed and disarmed around every read of every session and almost never fire. One
// Asio timer per deadline costs a timer-queue update (and often a timerfd syscall) each way;
// here a deadline is a heap insertion under one mutex, and the context's single timer is re-armed
// only when a deadline earlier than the one it waits for arrives. A deadline removed before it
// passes leaves the timer as it is: the timer then wakes once for nothing and re-arms.

namespace detail {

class Deadlines final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static inline std::atomic<std::uint64_t> generation{1};  // bumped as queues go away

  explicit Deadlines(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(DeadlineEntry& e, const asio::any_io_executor& ex) {
    std::lock_guard lk(m_);
    if (stopped_) return;  // the context is going away: the owner ends with it
    e.pos.store(heap_.size(), std::memory_order_relaxed);
    heap_.push_back(&e);
    sift_up(heap_.size() - 1);
    if (e.at < armed_) arm_locked(e.at, ex);
  }

  void remove(DeadlineEntry& e) {
    // Fired, never queued, or let go at shutdown: then this queue may be gone already.
    if (e.pos.load(std::memory_order_acquire) == DeadlineEntry::kNotQueued) return;
    std::lock_guard lk(m_);
    const auto pos = e.pos.load(std::memory_order_relaxed);
    if (pos != DeadlineEntry::kNotQueued) erase_at(pos);
  }

 private:
  void shutdown() override {
    generation.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lk(m_);
    stopped_ = true;
    for (auto* e : heap_) e->pos.store(DeadlineEntry::kNotQueued, std::memory_order_release);
    heap_.clear();
    timer_.reset();
  }

  void arm_locked(TimePoint at, const asio::any_io_executor& ex) {
    if (!timer_) {
      // The timer's handler runs on the bare context, not on the strand of the task that
      // happened to come first.
      using IoStrand = asio::strand<asio::io_context::executor_type>;
      if (auto* s = ex.target<IoStrand>()) {
        timer_.emplace(s->get_inner_executor());
      } else {
        timer_.emplace(ex);
      }
    }
    armed_ = at;
    timer_->expires_at(at);  // cancels the wait for a later time, if any
    timer_->async_wait([this](const boost::system::error_code& ec) { on_timer(ec); });
  }

  void on_timer(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // replaced by an earlier wait, or stopping
    std::lock_guard lk(m_);
    if (stopped_) return;
    const auto now = std::chrono::steady_clock::now();
    while (!heap_.empty() && heap_.front()->at <= now) {
      // Fired while still queued: an owner that finds its entry gone knows fire() is over.
      DeadlineEntry* e = heap_.front();
      e->fire(e);
      erase_at(0);
    }
    armed_ = TimePoint::max();
    if (!heap_.empty()) arm_locked(heap_.front()->at, asio::any_io_executor(timer_->get_executor()));
  }

  void erase_at(std::size_t i) {
    heap_[i]->pos.store(DeadlineEntry::kNotQueued, std::memory_order_release);
    const std::size_t last = heap_.size() - 1;
    if (i != last) {
      heap_[i] = heap_[last];
      heap_[i]->pos.store(i, std::memory_order_relaxed);
    }
    heap_.pop_back();
    if (i < heap_.size()) {
      sift_up(i);
      sift_down(heap_[i]->pos.load(std::memory_order_relaxed));
    }
  }

  void sift_up(std::size_t i) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(heap_[i]->at < heap_[parent]->at)) break;
      swap_at(i, parent);
      i = parent;
    }
  }

  void sift_down(std::size_t i) {
    for (;;) {
      const std::size_t l = 2 * i + 1;
      const std::size_t r = l + 1;
      std::size_t least = i;
      if (l < heap_.size() && heap_[l]->at < heap_[least]->at) least = l;
      if (r < heap_.size() && heap_[r]->at < heap_[least]->at) least = r;
      if (least == i) return;
      swap_at(i, least);
      i = least;
    }
  }

  void swap_at(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->pos.store(a, std::memory_order_relaxed);
    heap_[b]->pos.store(b, std::memory_order_relaxed);
  }

  std::mutex m_;
  std::vector<DeadlineEntry*> heap_;
  std::optional<asio::steady_timer> timer_;
  TimePoint armed_ = TimePoint::max();
  bool stopped_ = false;
};

asio::execution_context::id Deadlines::id;

Deadlines& deadlines_for(const asio::any_io_executor& ex) {
  // use_service() takes the context's registry lock: remember the last answer per thread, as
  // long as no queue has gone away since (a new context may reuse a dead one's address).
  struct Cache {
    const asio::execution_context* ctx = nullptr;
    Deadlines* queue = nullptr;
    std::uint64_t generation = 0;
  };
  thread_local Cache cache;
  auto& ctx = asio::query(ex, asio::execution::context);
  const auto gen = Deadlines::generation.load(std::memory_order_acquire);
  if (cache.ctx != &ctx || cache.generation != gen) {
    cache = Cache{&ctx, &asio::use_service<Deadlines>(ctx), gen};
  }
  return *cache.queue;
}

void add_deadline(Deadlines& q, DeadlineEntry& e, const asio::any_io_executor& ex) { q.add(e, ex); }

void remove_deadline(Deadlines& q, DeadlineEntry& e) { q.remove(e); }

}  // namespace detail
}  // namespace velk::async
