#pragma once
// Monotonic time and the wall clock behind an interface, so that tests can drive time.
#include <velk/async/detail/waiter.hpp>
#include <velk/async/task.hpp>
#include <velk/core/time_source.hpp>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace velk::async {

using WallTime = core::WallTime;

// A time source that can also be waited on.
class Clock : public core::TimeSource {
 public:
  virtual Task<void> sleep_until(TimePoint deadline) = 0;
  Task<void> sleep(Duration d) { return sleep_until(now() + d); }
};

// steady_clock and the runtime's timers.
Clock& system_clock();

// Time stands still until advance(); sleepers whose deadline is reached are woken then.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1),
                       WallTime wall_start = WallTime{} + std::chrono::hours(24 * 365 * 56));
  TimePoint now() const override;
  Task<void> sleep_until(TimePoint deadline) override;
  WallTime wall_now() const override;

  void advance(Duration d);
  // Tasks currently parked in sleep_until (lets a test wait until its subject is asleep).
  std::size_t sleepers() const;

 private:
  void leave(const detail::Waiter* w);

  mutable std::mutex m_;
  TimePoint now_;
  WallTime wall_;
  std::vector<std::pair<TimePoint, detail::WaiterPtr>> sleepers_;
};

}  // namespace velk::async
