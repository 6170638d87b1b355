// Clocks and intervals.
#include <velk/async/clock.hpp>
#include <velk/async/interval.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velk::async {

namespace asio = boost::asio;

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(TimePoint deadline) override {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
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
    auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [this](const auto& s) { return s.first > now_; });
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

}  // namespace velk::async
