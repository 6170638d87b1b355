// The engine tick's schedule: a grid of 10 ms from the engine's start that late ticks neither shift
// nor crowd.
#include "velk/opcua/runtime.hpp"

#include <gtest/gtest.h>

namespace velk::opcua {
namespace {

using namespace std::chrono_literals;

TEST(EngineTick, KeepsTheGridAndSkipsOverrunTicks) {
  const SteadyTime origin{5s};
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> last;  // since origin
    std::chrono::nanoseconds now;                  // since origin
    std::chrono::nanoseconds next;                 // since origin
  };
  const Case cases[] = {
      {"first, before the origin", std::nullopt, -3ms, 0ms},
      {"first, on a grid instant", std::nullopt, 20ms, 20ms},
      {"first, between two", std::nullopt, 20ms + 1ns, 30ms},
      {"after a tick that woke late and ran short", 20ms, 21ms + 300us, 30ms},
      {"after a tick done at its own instant", 20ms, 20ms, 30ms},
      {"after a tick that overran one", 20ms, 30ms + 1us, 40ms},
      {"after a tick that overran several", 20ms, 57ms, 60ms},
      {"woken early for the next", 20ms, 25ms, 30ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SteadyTime> last;
    if (c.last) last = origin + *c.last;
    EXPECT_EQ(next_tick(origin, last, origin + c.now, 10ms) - origin, c.next);
  }
}

}  // namespace
}  // namespace velk::opcua
