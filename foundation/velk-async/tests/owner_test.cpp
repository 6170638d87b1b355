#include "support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace velk::async {
namespace {

using namespace testing;

// A context of the runtime other than the calling task's, so that the test may hold it.
boost::asio::any_io_executor other_context(const boost::asio::any_io_executor& mine) {
  auto& rt = Runtime::global();
  for (unsigned i = 0; i < rt.threads(); ++i) {
    boost::asio::any_io_executor ex = rt.context(i).get_executor();
    if (ex != mine) return ex;
  }
  return mine;
}

// Holds the owner's thread until released, so that callers pile up in its queue.
struct Hold {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  void on(const Owner& owner) {
    owner.post([this] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();
  }
};

TEST(Owner, WorkOfEveryContextRunsOnTheOwnerOneAtATime) {
  run([]() -> Task<void> {
    Owner owner(executor());
    std::thread::id owner_thread;
    co_await owner.run([&] { owner_thread = std::this_thread::get_id(); });
    // Plain fields: only the owner touches them.
    int inside = 0, overlaps = 0, elsewhere = 0;
    long total = 0;
    constexpr int kTasks = 32, kCalls = 200;
    std::vector<JoinHandle> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(
          spawn([](Owner& o, int& in, int& over, int& away, long& sum, std::thread::id id, int t) -> Task<void> {
            for (int k = 0; k < kCalls; ++k) {
              const long got = co_await o.run([&] {
                if (in++ != 0) ++over;
                if (std::this_thread::get_id() != id) ++away;
                sum += k;
                --in;
                return static_cast<long>(t) * kCalls + k;
              });
              EXPECT_EQ(got, static_cast<long>(t) * kCalls + k);
            }
          }(owner, inside, overlaps, elsewhere, total, owner_thread, t)));
    }
    for (auto& t : tasks) co_await t.join();
    const auto seen = co_await owner.run([&] { return std::tuple(overlaps, elsewhere, total); });
    EXPECT_EQ(seen, std::tuple(0, 0, static_cast<long>(kTasks) * (kCalls * (kCalls - 1) / 2)));
  }());
}

TEST(Owner, CallersQueuedWhileTheOwnerIsBusyAreServedInOneTurn) {
  run([]() -> Task<void> {
    const auto mine = co_await boost::asio::this_coro::executor;
    Owner owner(other_context(mine));
    Hold hold;
    hold.on(owner);
    const auto before = owner.turns();
    constexpr int kCallers = 20;
    std::atomic<int> served{0};
    std::vector<JoinHandle> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.push_back(spawn(
          mine, [](Owner& o, std::atomic<int>& n) -> Task<void> { co_await o.run([&] { ++n; }); }(owner, served)));
    EXPECT_EQ(owner.queued(), static_cast<std::size_t>(kCallers));
    EXPECT_EQ(served.load(), 0);
    hold.release.set_value();
    for (auto& c : callers) co_await c.join();
    EXPECT_EQ(served.load(), kCallers);
    // The held turn's end, then one turn for everything queued meanwhile.
    EXPECT_LE(owner.turns() - before, 2u);
  }());
}

TEST(Owner, ACallerCancelledWhileQueuedLeavesItsWorkUndone) {
  run([]() -> Task<void> {
    const auto mine = co_await boost::asio::this_coro::executor;
    Owner owner(other_context(mine));
    Hold hold;
    hold.on(owner);
    bool ran = false;
    auto r = co_await race(owner.run([&] { ran = true; }), nullptr, 20ms);
    EXPECT_TRUE(r.timed_out());
    hold.release.set_value();
    co_await owner.run([] {});
    EXPECT_FALSE(ran);
  }());
}

TEST(Owner, ACallerAbortedWhileItsWorkRunsWaitsForItsEnd) {
  run([]() -> Task<void> {
    const auto mine = co_await boost::asio::this_coro::executor;
    Owner owner(other_context(mine));
    std::promise<void> started, release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false}, after{false};
    auto caller = spawn(mine,
                        [](Owner& o, std::promise<void>& s, std::shared_future<void> r, std::atomic<bool>& done,
                           std::atomic<bool>& later) -> Task<void> {
                          co_await o.run([&] {
                            s.set_value();
                            r.wait();
                            done = true;
                          });
                          later = true;  // still runs: the abort ends the task at its next suspension
                          co_await yield_now();
                          ADD_FAILURE() << "the abort was lost";
                        }(owner, started, released, finished, after));
    started.get_future().wait();
    caller.abort();
    co_await sleep(10ms);
    EXPECT_FALSE(caller.is_finished());
    release.set_value();
    co_await caller.join();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(after.load());
  }());
}

TEST(Owner, OnItsOwnThreadWorkRunsAtOnceAndFailuresReachTheCaller) {
  run([]() -> Task<void> {
    const auto mine = co_await boost::asio::this_coro::executor;
    Owner owner(mine);
    EXPECT_TRUE(owner.is_current());
    const auto before = owner.turns();
    const int v = co_await owner.run([] { return 7; });
    EXPECT_EQ(v, 7);
    EXPECT_EQ(owner.turns(), before);
    Owner away(other_context(mine));
    EXPECT_FALSE(away.is_current());
    bool thrown = false;
    try {
      co_await away.run([]() -> int { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string_view(e.what()) == "refused";
    }
    EXPECT_TRUE(thrown);
    const int next = co_await away.run([] { return 1; });
    EXPECT_EQ(next, 1);  // the owner goes on
  }());
}

}  // namespace
}  // namespace velk::async
