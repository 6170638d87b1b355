/*
 * Feeds a rate limiter explicit time points instead of waiting, and checks which records it admits
 * and how it reports the dropped ones.
 */
#include "velk/sim/frame_window.hpp"

#include <gtest/gtest.h>

namespace velk::sim {
namespace {

using namespace std::chrono_literals;

TEST(FrameWindow, ErrorRecordsAreLimitedPerWindow) {
  const auto t0 = FrameWindow::Clock::time_point(100s);
  FrameWindow w(t0);
  int forwarded = 0;
  for (int i = 0; i < 15; ++i) {
    if (w.admit(t0 + 1s + std::chrono::milliseconds(i * 30), "bad")) ++forwarded;
  }
  EXPECT_EQ(forwarded, 10);
  // A record without an error carries the pending note alone, which clears the count, so the next
  // "bad" arrives without a suffix.
  auto note = w.admit(t0 + 2200ms, std::nullopt);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "[dropped 5]");
  auto next = w.admit(t0 + 2300ms, "bad");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "bad");

  // Error-free records fill the window but are never discarded themselves.
  FrameWindow v(t0);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(v.admit(t0, std::nullopt));
  EXPECT_FALSE(v.admit(t0, "bad"));
  EXPECT_TRUE(v.admit(t0, std::nullopt));
  // Exactly one second after the start already counts as a new window.
  auto later = v.admit(t0 + 1s, "worse");
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, "worse [dropped 1]");
}

}  // namespace
}  // namespace velk::sim
