#pragma once
// A periodic tick. The first tick fires at once. When ticks were missed (the consumer was late),
// Skip stays on the original schedule and drops the missed ones; Burst delivers them at once
// until it has caught up.
#include <velk/async/clock.hpp>
#include <velk/async/task.hpp>

namespace velk::async {

enum class MissedTick { Skip, Burst };

class Interval {
 public:
  Interval(Duration period, MissedTick policy = MissedTick::Skip, Clock* clock = nullptr);

  // Completes at the next tick.
  Task<void> tick();
  // The next tick comes one full period from now.
  void reset();

  Duration period() const { return period_; }
  MissedTick policy() const { return policy_; }
  TimePoint next_deadline() const { return next_; }

 private:
  Duration period_;
  MissedTick policy_;
  Clock* clock_;
  TimePoint next_;
};

}  // namespace velk::async
