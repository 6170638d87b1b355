#pragma once
// Runs test bodies on the global runtime, each bounded in time.
#include <velk/async/async.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace velk::async::testing {

using namespace std::chrono_literals;

// gtest's ASSERT_* returns, which a coroutine may not do.
#define CO_ASSERT_TRUE(cond)                        \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #cond; \
    co_return;                                      \
  }

inline void run(Task<void> body, Duration limit = std::chrono::seconds(30)) {
  auto r = block_on(race(std::move(body), nullptr, limit));
  ASSERT_TRUE(r.completed()) << "test body did not finish in time";
}

// Polls `cond` until it holds; false when `limit` passed first.
inline Task<bool> eventually(std::function<bool()> cond, Duration limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep(1ms);
  }
  co_return true;
}

}  // namespace velk::async::testing
