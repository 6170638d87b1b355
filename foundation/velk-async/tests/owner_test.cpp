#include "support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace velk::async {
namespace {

using namespace testing;

// Contexts of the runtime other than the calling task's (the first `n` of them), so that a test
// may block them while it goes on.
std::vector<boost::asio::any_io_executor> other_contexts(const boost::asio::any_io_executor& mine, std::size_t n) {
  auto& rt = Runtime::global();
  std::vector<boost::asio::any_io_executor> out;
  for (unsigned i = 0; i < rt.threads() && out.size() < n; ++i) {
    boost::asio::any_io_executor ex = rt.context(i).get_executor();
    if (ex != mine) out.push_back(ex);
  }
  return out;
}

boost::asio::any_io_executor other_context(const boost::asio::any_io_executor& mine) {
  auto others = other_contexts(mine, 1);
  return others.empty() ? mine : others.front();
}

// The thread that runs a context.
Task<std::thread::id> thread_of(const boost::asio::any_io_executor& ex) {
  auto [tx, rx] = oneshot<std::thread::id>();
  spawn(ex, [](OneshotSender<std::thread::id> out) -> Task<void> {
    out.send(std::this_thread::get_id());
    co_return;
  }(std::move(tx)));
  co_return (co_await rx.recv()).value();
}

// Holds the owner until released, so that callers pile up in its queue: from a turn on the home
// context (post), or in place from a task on `ex`.
struct Hold {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  JoinHandle task;
  void on(const Owner& owner) {
    owner.post([this] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();
  }
  void from(Owner& owner, const boost::asio::any_io_executor& ex) {
    task = spawn(ex, [](Owner& o, Hold& h) -> Task<void> {
      co_await o.run([&] {
        h.holding.set_value();
        h.released.wait();
      });
    }(owner, *this));
    holding.get_future().wait();
  }
};

// Queues `n` callers from the calling task's context, each noting the thread its work ran on.
struct Callers {
  std::vector<JoinHandle> tasks;
  std::vector<std::thread::id> ran_on;
  Callers(Owner& owner, const boost::asio::any_io_executor& ex, int n) : ran_on(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i)
      tasks.push_back(spawn(ex, [](Owner& o, std::thread::id& on) -> Task<void> {
        co_await o.run([&] { on = std::this_thread::get_id(); });
      }(owner, ran_on[static_cast<std::size_t>(i)])));
  }
  Task<void> join() {
    for (auto& t : tasks) co_await t.join();
  }
  std::size_t count_on(std::thread::id id) const { return static_cast<std::size_t>(std::count(ran_on.begin(), ran_on.end(), id)); }
};

TEST(Owner, WorkOfEveryContextRunsOneAtATime) {
  run([]() -> Task<void> {
    Owner owner(executor());
    // Plain fields: only the owner's holder touches them.
    int inside = 0, overlaps = 0;
    long total = 0;
    constexpr int kTasks = 32, kCalls = 200;
    std::vector<JoinHandle> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(spawn([](Owner& o, int& in, int& over, long& sum, int t) -> Task<void> {
        for (int k = 0; k < kCalls; ++k) {
          const long got = co_await o.run([&] {
            if (in++ != 0) ++over;
            sum += k;
            --in;
            return static_cast<long>(t) * kCalls + k;
          });
          EXPECT_EQ(got, static_cast<long>(t) * kCalls + k);
        }
      }(owner, inside, overlaps, total, t)));
    }
    for (auto& t : tasks) co_await t.join();
    const auto seen = co_await owner.run([&] { return std::tuple(overlaps, total); });
    EXPECT_EQ(seen, std::tuple(0, static_cast<long>(kTasks) * (kCalls * (kCalls - 1) / 2)));
  }());
}

TEST(Owner, AFreeOwnerIsTakenInPlace) {
  run([]() -> Task<void> {
    const auto mine = co_await boost::asio::this_coro::executor;
    Owner owner(other_context(mine));
    const auto before = owner.turns();
    EXPECT_FALSE(owner.is_current());
    std::thread::id ran_on;
    bool nested_current = false;
    const int v = co_await owner.run([&] {
      ran_on = std::this_thread::get_id();
      nested_current = owner.is_current();
      return 7;
    });
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(nested_current);
    EXPECT_FALSE(owner.is_current());
    EXPECT_EQ(owner.turns(), before);
  }());
}

// Callers that find the owner taken are served by its holder before it lets go, in one batch, on
// the holder's thread; what is beyond the batch goes to turns on the home context.
TEST(Owner, QueuedWorkIsServedByTheHolderUpToABatchThenByTurns) {
  if (Runtime::global().threads() < 3) GTEST_SKIP() << "needs three contexts";
  run([]() -> Task<void> {
    const auto mine = co_await boost::asio::this_coro::executor;
    const auto others = other_contexts(mine, 2);
    CO_ASSERT_TRUE(others.size() == 2);
    const auto home = others[0], holder = others[1];
    const auto home_thread = co_await thread_of(home);
    const auto holder_thread = co_await thread_of(holder);
    struct Case {
      const char* name;
      int callers;
      std::size_t by_holder;
    };
    for (const Case& c : {Case{"within a batch", 20, 20},
                          Case{"beyond it", 3 * static_cast<int>(Owner::kBatch) + 5, Owner::kBatch}}) {
      SCOPED_TRACE(c.name);
      Owner owner(home);
      Hold hold;
      hold.from(owner, holder);
      Callers callers(owner, mine, c.callers);
      EXPECT_EQ(owner.queued(), static_cast<std::size_t>(c.callers));
      hold.release.set_value();
      co_await callers.join();
      co_await hold.task.join();
      EXPECT_EQ(callers.count_on(holder_thread), c.by_holder);
      EXPECT_EQ(callers.count_on(home_thread), static_cast<std::size_t>(c.callers) - c.by_holder);
      EXPECT_EQ(owner.turns() > 0, static_cast<std::size_t>(c.callers) > c.by_holder);
      EXPECT_EQ(owner.queued(), 0u);
    }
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
    EXPECT_EQ(owner.queued(), 1u);
    hold.release.set_value();
    co_await owner.run([] {});
    EXPECT_FALSE(ran);
    EXPECT_EQ(owner.queued(), 0u);
  }());
}

// Whether the caller's work runs in place or a holder took it from the queue, an abort that
// arrives while it runs waits for its end.
TEST(Owner, ACallerAbortedWhileItsWorkRunsWaitsForItsEnd) {
  if (Runtime::global().threads() < 3) GTEST_SKIP() << "needs three contexts";
  run([]() -> Task<void> {
    const auto mine = co_await boost::asio::this_coro::executor;
    const auto others = other_contexts(mine, 2);
    CO_ASSERT_TRUE(others.size() == 2);
    for (const bool queued : {false, true}) {
      SCOPED_TRACE(queued ? "taken from the queue" : "in place");
      Owner owner(others[0]);
      Hold hold;
      if (queued) hold.on(owner);
      std::promise<void> started, release;
      auto released = release.get_future().share();
      std::atomic<bool> finished{false}, after{false};
      // Queued: started here, it is in the queue once spawn returns. In place: on a thread of its
      // own, which its work then blocks.
      auto caller = spawn(queued ? mine : others[1],
                          [](Owner& o, std::promise<void>& s, std::shared_future<void> r, std::atomic<bool>& done,
                             std::atomic<bool>& later) -> Task<void> {
                            co_await o.run([&] {
                              s.set_value();
                              r.wait();
                              done = true;
                            });
                            later = true;  // still runs: the abort ends the task at a later suspension
                            // In place the abort reaches the task's context only once the work
                            // has let its thread go, after the first of these began.
                            for (int i = 0; i < 3; ++i) co_await yield_now();
                            ADD_FAILURE() << "the abort was lost";
                          }(owner, started, released, finished, after));
      if (queued) {
        EXPECT_EQ(owner.queued(), 1u);
        hold.release.set_value();
      }
      started.get_future().wait();
      caller.abort();
      co_await sleep(10ms);
      EXPECT_FALSE(caller.is_finished());
      release.set_value();
      co_await caller.join();
      EXPECT_TRUE(finished.load());
      EXPECT_TRUE(after.load());
    }
  }());
}

// A failure reaches the caller, in place or from the queue, and the owner goes on.
TEST(Owner, FailuresReachTheCallerAndTheOwnerGoesOn) {
  run([]() -> Task<void> {
    const auto mine = co_await boost::asio::this_coro::executor;
    Owner owner(other_context(mine));
    for (const bool queued : {false, true}) {
      SCOPED_TRACE(queued ? "taken from the queue" : "in place");
      Hold hold;
      if (queued) hold.on(owner);
      bool thrown = false;
      auto checked = spawn(mine, [](Owner& o, bool& t) -> Task<void> {
        try {
          co_await o.run([]() -> int { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
          t = std::string_view(e.what()) == "refused";
        }
      }(owner, thrown));
      if (queued) hold.release.set_value();
      co_await checked.join();
      EXPECT_TRUE(thrown);
      const int next = co_await owner.run([] { return 1; });
      EXPECT_EQ(next, 1);
      EXPECT_FALSE(owner.is_current());
    }
  }());
}

// Many threads taking the owner, queueing and posting at once, while holders let go: every piece of
// work runs once, never two at a time, and none is left behind (a stranded one would hang the test).
TEST(Owner, NothingQueuedIsLeftBehindWhileHoldersComeAndGo) {
  run([]() -> Task<void> {
    auto& rt = Runtime::global();
    Owner owner(executor());
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    long runs = 0, posts = 0;
    constexpr int kCalls = 3000, kPostEvery = 16;
    std::vector<JoinHandle> producers;
    for (unsigned i = 0; i < rt.threads(); ++i)
      producers.push_back(spawn(rt.context(i).get_executor(),
                                [](Owner& o, std::atomic<bool>& in, std::atomic<int>& over, long& r,
                                   long& p) -> Task<void> {
                                  for (int k = 0; k < kCalls; ++k) {
                                    if (k % kPostEvery == 0) {
                                      o.post([&] {
                                        if (in.exchange(true)) ++over;
                                        ++p;
                                        in = false;
                                      });
                                    }
                                    co_await o.run([&] {
                                      if (in.exchange(true)) ++over;
                                      ++r;
                                      in = false;
                                    });
                                  }
                                }(owner, inside, overlaps, runs, posts)));
    for (auto& p : producers) co_await p.join();
    // Queued work runs in arrival order: once this posted marker has run, every earlier post has.
    auto [tx, rx] = oneshot<long>();
    auto marker = std::make_shared<OneshotSender<long>>(std::move(tx));
    owner.post([&posts, marker] { marker->send(posts); });
    const auto posted = co_await rx.recv();
    const long expected_posts = static_cast<long>(rt.threads()) * ((kCalls + kPostEvery - 1) / kPostEvery);
    EXPECT_EQ(posted, std::optional<long>(expected_posts));
    const long ran = co_await owner.run([&] { return runs; });
    EXPECT_EQ(ran, static_cast<long>(rt.threads()) * kCalls);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(owner.queued(), 0u);
  }());
}

}  // namespace
}  // namespace velk::async
