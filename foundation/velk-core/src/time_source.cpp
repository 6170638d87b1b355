/*
 * Gives callers one shared TimeSource, built on first use, that reads the monotonic steady clock.
 */
#include "velk/core/time_source.hpp"

namespace velk::core {

namespace {

class SystemTime final : public TimeSource {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const TimeSource& system_time() {
  static const SystemTime time;
  return time;
}

}  // namespace velk::core
