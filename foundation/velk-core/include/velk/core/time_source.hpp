// Reading the time, behind an interface so that tests can drive it. Pure: code that only reads the
// time (state machines with timers, like a link session) takes a TimeSource; code that also waits
// takes velk-async's Clock, which is one.
#pragma once

#include <chrono>

namespace velk::core {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wall_now() const { return std::chrono::system_clock::now(); }
};

// steady_clock and the system clock.
const TimeSource& system_time();

}  // namespace velk::core
