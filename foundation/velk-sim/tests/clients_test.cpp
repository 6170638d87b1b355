/*
 * Checks the JSON form of a clients event and the life of the count-following task. The second
 * test runs that task through the runtime, with a mutex and condition variable carrying its counts
 * back to the test thread.
 */
#include "velk/sim/client_count.hpp"
#include "velk/sim/clients_event.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velk::sim {
namespace {

using namespace std::chrono_literals;

TEST(ClientsEvent, JsonInSnakeCase) {
  EXPECT_EQ(to_json(ClientsEvent{"dev-\"q\"", 3}), R"({"device_id":"dev-\"q\"","clients":3})");
  EXPECT_EQ(to_json(ClientsEvent{"a", 0}), R"({"device_id":"a","clients":0})");
}

// Counts are handed over until the server drops its sender, or until the token is cancelled while
// the sender still lives.
TEST(FollowClientCount, HandsOverCountsUntilTheSenderGoesOrTheTokenIsCancelled) {
  for (const bool by_token : {false, true}) {
    auto [tx, rx] = async::watch<std::uint32_t>(0);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint32_t> seen;
    auto on_count = [&](std::uint32_t n) {
      std::lock_guard lock(m);
      seen.push_back(n);
      cv.notify_all();
    };
    auto wait_for_count = [&](std::size_t count) {
      std::unique_lock lock(m);
      // The predicate is checked under the lock, so a count that arrived before the wait is still
      // noticed.
      return cv.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    };
    async::CancellationToken token;
    std::optional<async::CancellationToken> given;
    if (by_token) given = token;
    auto task = async::spawn(follow_client_count(std::move(rx), on_count, given));
    tx.send(2);
    // Waits before sending again, because a watch holds just the latest value and the 1 could
    // otherwise replace an unseen 2.
    ASSERT_TRUE(wait_for_count(1)) << by_token;
    tx.send(1);
    ASSERT_TRUE(wait_for_count(2)) << by_token;
    if (by_token) {
      token.cancel();
    } else {
      // The sender moves into a local that dies at the closing brace, which closes the channel.
      auto gone = std::move(tx);
    }
    EXPECT_TRUE(async::block_on(task.join_for(5s))) << by_token;
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{2, 1})) << by_token;
  }
}

}  // namespace
}  // namespace velk::sim
