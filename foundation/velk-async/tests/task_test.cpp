/*
 * Exercises the task layer end to end: blocking on a task, spawning, joining and aborting, runtime
 * shutdown, task sets, blocking work, cancellation tokens and races against a token or a deadline.
 * The asynchronous cases hand one coroutine to run(), which spawns further tasks and checks what
 * they left behind. Since those tasks may run on other threads, results travel through shared
 * atomics, and a test waits for a task to report that it has started before it aborts it. Objects
 * whose destructor sets a flag or bumps a counter show that a coroutine frame was really
 * destroyed. One-hour sleeps stand for work that can only end by abort, cancellation, deadline or
 * shutdown.
 */
#include "support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <velk/log/setup.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velk::async {
namespace {

using namespace testing;

// Lives as a local in a coroutine, so the flag turns true exactly when that frame's locals are
// destroyed, be it by a normal end or by an abort. The flag is shared because the test reads it
// after the frame is gone, and it must not be null.
struct SetOnDestroy {
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnDestroy() { flag->store(true); }
};

TEST(BlockOn, ReturnsTheValueOrRethrows) {
  EXPECT_EQ(block_on([]() -> Task<int> {
              co_await sleep(1ms);
              co_return 42;
            }()),
            42);
  // The throw comes after a suspension, so the exception has to travel from a resumed coroutine
  // back to the thread blocked in block_on().
  EXPECT_THROW(block_on([]() -> Task<void> {
                 co_await yield_now();
                 throw std::runtime_error("x");
               }()),
               std::runtime_error);
}

TEST(Spawn, JoinWaitsForTheEnd) {
  run([]() -> Task<void> {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // State goes in as a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures stay in the lambda object, a temporary that dies at the end of this
    // statement, long before the task does.
    auto h = spawn([](std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
      co_await sleep(5ms);
      done->store(true);
    }(done));
    // Relies on the 5 ms sleep not being over yet; a shorter sleep would make this check a matter
    // of luck.
    EXPECT_FALSE(h.is_finished());
    co_await h.join();
    EXPECT_TRUE(done->load());
    EXPECT_TRUE(h.is_finished());
    // A task that runs to its end must not be reported as aborted, even though it is finished.
    EXPECT_FALSE(h.is_aborted());
    co_await h.join();  // again: at once
  }());
}

TEST(Spawn, AbortEndsAtSuspensionAndRunsDestructors) {
  run([]() -> Task<void> {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn([](std::shared_ptr<std::atomic<bool>> destroyed, std::shared_ptr<std::atomic<bool>> reached,
                      std::shared_ptr<std::atomic<bool>> started) -> Task<void> {
      SetOnDestroy guard{destroyed};
      started->store(true);
      // The hour far exceeds the test's run, so the store below could only happen if the abort
      // resumed the body instead of destroying it.
      co_await sleep(1h);
      reached->store(true);
    }(destroyed, reached, started));
    // The task runs on another thread: abort it once it is parked, not before it starts.
    CO_ASSERT_TRUE(co_await eventually([&] { return started->load(); }));
    // The flag is set just before the sleep, so seeing it does not prove the task has suspended;
    // the pause gives it time to get there.
    co_await sleep(2ms);
    // From a foreign thread, as a shutdown path would.
    std::thread([&h] { h.abort(); }).join();
    // The join must precede the checks: abort() is only a request here, and the destructor may
    // still be running on the task's own thread.
    co_await h.join();
    EXPECT_TRUE(destroyed->load());
    EXPECT_FALSE(reached->load());
    EXPECT_TRUE(h.is_aborted());
  }());
}

// The value of the ran flag is deliberately not checked: the task may start on another thread
// before the abort arrives or never start, and both outcomes are valid.
TEST(Spawn, AbortBeforeStartAndAfterEndAreHarmless) {
  run([]() -> Task<void> {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn([](std::shared_ptr<std::atomic<bool>> ran) -> Task<void> {
      ran->store(true);
      co_return;
    }(ran));
    h.abort();
    co_await h.join();
    h.abort();
    EXPECT_TRUE(h.is_finished());
    // A default-constructed handle refers to no task; both calls on it must simply return, and a
    // join that waited would hang the test.
    JoinHandle empty;
    empty.abort();
    co_await empty.join();
  }());
}

TEST(Spawn, DetachedTaskKeepsRunning) {
  run([]() -> Task<void> {
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      // The handle dies at the end of this block, while the task is still in its 2 ms sleep.
      // Dropping a handle must neither abort the task nor wait for it.
      auto h = spawn([](std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
        co_await sleep(2ms);
        done->store(true);
      }(done));
    }
    EXPECT_TRUE(co_await eventually([&] { return done->load(); }));
  }());
}

// A task spawned on an executor stays on that executor's context (its thread), yet is a task of
// its own: it runs while its parent is suspended and an abort of one leaves the other alone.
TEST(Spawn, TaskOnAnExecutorStaysOnItsContext) {
  run([]() -> Task<void> {
    const auto parent = std::this_thread::get_id();
    // A plain, non-atomic id is enough, because it is read only after the join, when the child's
    // write is done.
    auto child_thread = std::make_shared<std::thread::id>();
    auto h = spawn(co_await boost::asio::this_coro::executor, [](std::shared_ptr<std::thread::id> out) -> Task<void> {
      co_await sleep(1ms);
      *out = std::this_thread::get_id();
    }(child_thread));
    co_await h.join();
    EXPECT_EQ(*child_thread, parent);
    EXPECT_EQ(std::this_thread::get_id(), parent);

    auto sleeper = spawn(co_await boost::asio::this_coro::executor, sleep(1h));
    sleeper.abort();
    co_await sleeper.join();
    EXPECT_TRUE(sleeper.is_aborted());
    co_await sleep(1ms);  // the parent goes on
  }());
}

// spawn() without an executor deals tasks out to the contexts in turn, so sessions spread over
// the cores.
TEST(Spawn, TasksWithoutAnExecutorSpreadOverTheThreads) {
  const unsigned n = Runtime::global().threads();
  // With a single thread the count below would be right without any spreading, so the test demands
  // at least two.
  ASSERT_GE(n, 2u);
  // Two slots per thread, so dealing in turn visits each context twice. The vector is never
  // resized while tasks run, which keeps the references handed to them valid, and each task writes
  // only its own slot, so no lock is needed.
  auto seen = std::make_shared<std::vector<std::thread::id>>(2 * n);
  run([](std::shared_ptr<std::vector<std::thread::id>> seen) -> Task<void> {
    std::vector<JoinHandle> hs;
    for (std::size_t i = 0; i < seen->size(); ++i) {
      hs.push_back(spawn([](std::thread::id& out) -> Task<void> {
        co_await yield_now();
        out = std::this_thread::get_id();
      }((*seen)[i])));
    }
    // All tasks must end before this coroutine returns, since they hold bare references into the
    // vector.
    for (auto& h : hs) co_await h.join();
  }(seen));
  // std::unique drops only adjacent duplicates, hence the sort. With n = 2 the ids A B A B become
  // A A B B, two remain, and the distance equals n.
  std::sort(seen->begin(), seen->end());
  EXPECT_EQ(static_cast<unsigned>(std::unique(seen->begin(), seen->end()) - seen->begin()), n);
}

TEST(Spawn, JoinForLimitsTheWait) {
  run([]() -> Task<void> {
    auto h = spawn(sleep(1h));
    // Running out of time only ends the wait: the handle stays usable, so the task can still be
    // aborted and joined below.
    EXPECT_FALSE(co_await h.join_for(10ms));
    h.abort();
    EXPECT_TRUE(co_await h.join_for(5s));
  }());
}

TEST(Spawn, EscapingExceptionIsLoggedAndEndsOnlyThatTask) {
  // The mutex is needed because the sink runs on whichever thread logs the record, while the test
  // reads the lines from its own.
  struct Seen {
    std::mutex m;
    std::vector<std::string> lines;
  };
  // Static storage also lets the sink lambda use the pointer without capturing it.
  static auto* seen = new Seen;  // the sink outlives the test
  log::set_filter(*log::Filter::parse("velk_async=trace"));
  log::add_sink(log::Level::Error, [](const log::Record& r) {
    std::lock_guard lk(seen->m);
    // Target and message are joined with a bar, so the check for "velk_async::test|" below proves
    // the name is the whole end of the target and not part of the message.
    seen->lines.push_back(std::string(r.target) + "|" + std::string(r.message));
  });
  run([]() -> Task<void> {
    auto bad = spawn(
        []() -> Task<void> {
          co_await sleep(1ms);
          throw std::runtime_error("boom");
        }(),
        "velk_async::test");
    // Sleeps longer than the failing task, so it is normally still parked when the exception
    // escapes and shows that its neighbour's failure does not end it.
    auto good = spawn(sleep(5ms));
    co_await bad.join();
    co_await good.join();
    EXPECT_TRUE(good.is_finished());
  }());
  std::lock_guard lk(seen->m);
  // Exactly one line: the exception must be logged, and neither join may cause it to be logged a
  // second time.
  ASSERT_EQ(seen->lines.size(), 1u);
  EXPECT_NE(seen->lines[0].find("velk_async::test|"), std::string::npos);
  EXPECT_NE(seen->lines[0].find("boom"), std::string::npos);
}

// A task parked on a kit primitive (not on an Asio operation) is still destroyed when its
// runtime goes away, so nothing it owns leaks.
TEST(Runtime, ShutdownDestroysTasksParkedOnPrimitives) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto mutex = std::make_shared<Mutex>();
  // The test keeps the lock throughout, so the task can get no further than the queue of waiters.
  auto held = mutex->try_lock();
  ASSERT_TRUE(held.has_value());
  {
    Runtime rt(2);
    auto h = spawn(rt.executor(), [](std::shared_ptr<Mutex> m, std::shared_ptr<std::atomic<bool>> d) -> Task<void> {
      SetOnDestroy g{d};
      auto guard = co_await m->lock();
    }(mutex, destroyed));
    // This is a plain thread and not a coroutine, so it polls with a real sleep; the 5 s bound
    // turns a task that never parks into a failed assertion instead of a hang.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (mutex->waiting() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(mutex->waiting(), 1u);
    rt.shutdown();
  }
  EXPECT_TRUE(destroyed->load());
  EXPECT_EQ(mutex->waiting(), 0u);  // the abandoned wait left the queue
  // With the queue empty, the release has nobody to hand the lock to, so it must end up free. A
  // stale entry of the destroyed task would show here.
  held.reset();
  EXPECT_FALSE(mutex->is_locked());
}

// Tasks parked on one context while owning a socket or a timer of another are destroyed at
// shutdown without touching a context that is already gone.
TEST(Runtime, ShutdownDestroysTasksHoldingObjectsOfAnotherContext) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(2);
    // Picks the opposite context: 1 - 0 = 1 and 1 - 1 = 0. This works only for a runtime of
    // exactly two contexts.
    auto other = [&rt](unsigned i) { return rt.context(1 - i).get_executor(); };
    for (unsigned i = 0; i < 2; ++i) {
      // The two tasks cross over, each running on one context with objects of the other, so
      // whichever context is torn down first, some task owns an object belonging to it.
      auto h = spawn(rt.context(i).get_executor(),
                     [](boost::asio::any_io_executor other, std::shared_ptr<std::atomic<int>> d,
                        std::shared_ptr<std::atomic<int>> started) -> Task<void> {
                       // Declared before the socket and the timer, so it is destroyed after them:
                       // the counter rises only once both of their destructors have returned.
                       struct Count {
                         std::shared_ptr<std::atomic<int>> d;
                         ~Count() { d->fetch_add(1); }
                       } c{d};
                       boost::asio::ip::tcp::socket socket(other);
                       // Opening gives the socket a real descriptor, so its destructor has
                       // something to close.
                       socket.open(boost::asio::ip::tcp::v4());
                       boost::asio::steady_timer timer(other, 1h);
                       started->fetch_add(1);
                       co_await timer.async_wait(boost::asio::use_awaitable);
                     }(other(i), destroyed, started));
    }
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (started->load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    // Both tasks must have built their objects first; shutting down earlier could destroy a task
    // that owns nothing yet.
    ASSERT_EQ(started->load(), 2);
    rt.shutdown();
  }
  EXPECT_EQ(destroyed->load(), 2);
}

TEST(TaskSet, JoinNextReportsEachTaskThenFalse) {
  run([]() -> Task<void> {
    TaskSet set;
    // An empty set has nothing to wait for, so the answer is false and not a suspension without
    // end.
    EXPECT_FALSE(co_await set.join_next());
    for (int i = 0; i < 5; ++i) set.spawn(sleep(std::chrono::milliseconds(i)));
    // Finished tasks count until join_next() collects them: the 0 ms sleep may already be over,
    // yet the size is still 5.
    EXPECT_EQ(set.size(), 5u);
    int joined = 0;
    while (co_await set.join_next()) ++joined;
    EXPECT_EQ(joined, 5);
    EXPECT_TRUE(set.empty());
  }());
}

TEST(TaskSet, AbortAllAndDestructionEndEveryTask) {
  run([]() -> Task<void> {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    auto body = [](std::shared_ptr<std::atomic<int>> d, std::shared_ptr<std::atomic<int>> started) -> Task<void> {
      struct Count {
        std::shared_ptr<std::atomic<int>> d;
        ~Count() { d->fetch_add(1); }
      } c{d};
      // Counted after the guard exists, so each task seen as started is certain to raise the
      // destroyed counter too.
      started->fetch_add(1);
      co_await sleep(1h);
    };
    {
      // Tasks land on other threads: each batch is aborted once it runs, not before it starts.
      TaskSet set;
      for (int i = 0; i < 3; ++i) set.spawn(body(destroyed, started));
      // The ASSERT macros of GoogleTest leave with a plain return, which a coroutine may not
      // contain, hence the CO_ form.
      CO_ASSERT_TRUE(co_await eventually([&] { return started->load() == 3; }));
      set.abort_all();
      int joined = 0;
      while (co_await set.join_next()) ++joined;
      // Aborted tasks are reported by join_next() just like finished ones, so the loop drains the
      // set and leaves it ready for the second batch.
      EXPECT_EQ(joined, 3);
      // Both counters run on across the batches: 3 + 3 gives the 6 awaited below. This batch is
      // left running so that the set's destructor has to end it.
      for (int i = 0; i < 3; ++i) set.spawn(body(destroyed, started));
      CO_ASSERT_TRUE(co_await eventually([&] { return started->load() == 6; }));
    }
    // A destructor cannot co_await the end of the tasks, so their frames may go a little later on
    // other threads; the test polls instead of checking at once.
    EXPECT_TRUE(co_await eventually([&] { return destroyed->load() == 6; }));
  }());
}

TEST(SpawnBlocking, RunsOffTheRuntimeAndReturnsOrThrows) {
  run([]() -> Task<void> {
    const auto here = std::this_thread::get_id();
    auto id = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, here);
    // Owning closure built outside the co_await expression (see runtime.hpp).
    auto append = spawn_blocking([x = std::string("abc")] { return x + "d"; });
    auto s = co_await std::move(append);
    EXPECT_EQ(s, "abcd");
    int side = 0;
    // Capturing a local by reference is sound only because the call is awaited right here, so the
    // local outlives the callable.
    co_await spawn_blocking([&side] { side = 7; });
    EXPECT_EQ(side, 7);
    bool thrown = false;
    try {
      // The return type is spelled out because a body that only throws would be deduced as void;
      // this way the value-returning path has to carry the exception.
      co_await spawn_blocking([]() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    // Stored before it is awaited: the callable is held by value.
    auto later = spawn_blocking([v = std::vector<int>{1, 2, 3}] { return v.size(); });
    EXPECT_EQ(co_await std::move(later), 3u);
  }());
}

// The tree is root over a and sibling, with b under a; clone is a copy of a and shares its state.
// Cancelling from the leaf upwards lets each step show that nothing above or beside it is
// affected.
TEST(Cancellation, ChildrenFollowParentsNotTheOtherWay) {
  CancellationToken root;
  auto a = root.child();
  auto b = a.child();
  auto clone = a;
  auto sibling = root.child();
  b.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(a.is_cancelled());
  a.cancel();
  EXPECT_TRUE(clone.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made after the cancellation must be born cancelled, or work started late would miss
  // it.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(Cancellation, CancelledWakesWaitersAndIsItselfAbortable) {
  run([]() -> Task<void> {
    CancellationToken root;
    auto child = root.child();
    auto waiter = spawn([](CancellationToken t) -> Task<void> { co_await t.cancelled(); }(child));
    auto abandoned = spawn([](CancellationToken t) -> Task<void> { co_await t.cancelled(); }(root));
    co_await sleep(2ms);
    abandoned.abort();
    co_await abandoned.join();
    // Aborting one waiter must not wake the other, which waits on a child of the same root.
    EXPECT_FALSE(waiter.is_finished());
    root.cancel();
    co_await waiter.join();
    co_await root.cancelled();  // already cancelled: at once
  }());
}

TEST(Race, TokenFirstTimeoutAndValue) {
  run([]() -> Task<void> {
    CancellationToken token;
    // Finishes without ever suspending, so its result is ready at once. That makes the cancelled
    // case below a real test of which side is looked at first.
    auto value = [](int v) -> Task<int> { co_return v; };
    auto r = co_await race(value(1), &token, 1s);
    EXPECT_TRUE(r.completed());
    EXPECT_EQ(*r, 1);
    auto slow = co_await race(sleep(1h), &token, 10ms);
    EXPECT_TRUE(slow.timed_out());
    token.cancel();
    auto c = co_await race(value(2), &token, 1s);  // biased: the token is checked first
    EXPECT_TRUE(c.cancelled());
    // Both limits are optional: a null token and an empty deadline leave the operation as the only
    // thing that can end the race.
    auto n = co_await race(value(3), nullptr, std::nullopt);
    EXPECT_EQ(*n, 3);
    auto t = co_await timeout(10ms, sleep(1h));
    EXPECT_FALSE(t.has_value());
  }());
}

// The value and the cancellation land from another thread back to back. Whichever wins, the
// value is never lost: either race() returns it, or it was never taken from the channel.
TEST(Race, CancellationArrivingWithTheResultNeverLosesIt) {
  run([]() -> Task<void> {
    int completed = 0;
    for (int i = 0; i < 300; ++i) {
      CancellationToken token;
      auto [tx, rx] = oneshot<int>();
      // The thread borrows the token by reference, so it must be joined before the loop body ends;
      // the sender is moved in because the thread is to own it.
      std::thread t([&token, tx = std::move(tx), i]() mutable {
        // The delay sweeps 0 to 49 microseconds, six times over the 300 rounds, to shift the
        // moment of arrival against the start of the race.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
        // Sent before the cancel, so a race that ends as cancelled implies the value is already in
        // the channel, where try_recv() must find it.
        tx.send(i);
        token.cancel();
      });
      auto r = co_await race(rx.recv(), &token, std::nullopt);
      // Joined before any assertion: an early exit with a joinable std::thread would terminate the
      // program.
      t.join();
      if (r.completed()) {
        ++completed;
        // The first star unwraps the race's outcome, the second the optional that recv() delivers.
        CO_ASSERT_TRUE(**r == i);
      } else {
        CO_ASSERT_TRUE(r.cancelled());
        CO_ASSERT_TRUE(rx.try_recv() == std::optional<int>(i));
      }
    }
    // Guards against a test that proves nothing about delivery because every round ended in
    // cancellation.
    EXPECT_GT(completed, 0);
  }());
}

TEST(Race, AbortingTheRacingTaskEndsTheOperation) {
  run([]() -> Task<void> {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn([](std::shared_ptr<std::atomic<bool>> d, std::shared_ptr<std::atomic<bool>> started) -> Task<void> {
      // The guard sits in the frame of the raced operation, not of the task, so the flag proves
      // that the abort reaches through race() into the operation.
      auto op = [](std::shared_ptr<std::atomic<bool>> d, std::shared_ptr<std::atomic<bool>> started) -> Task<void> {
        SetOnDestroy g{d};
        started->store(true);
        co_await sleep(1h);
      };
      (void)co_await race(op(d, started), nullptr, 1h);
    }(destroyed, started));
    CO_ASSERT_TRUE(co_await eventually([&] { return started->load(); }));
    co_await sleep(2ms);
    h.abort();
    co_await h.join();
    EXPECT_TRUE(destroyed->load());
  }());
}

// Deadlines share one timer per runtime: each race still ends at its own time, whatever the order
// they were armed in, and one that ends early leaves the others armed.
TEST(Race, DeadlinesArmedInAnyOrderEachFireOnTime) {
  run([]() -> Task<void> {
    // Later limits are shorter than earlier ones, so the shared timer has to be moved forward, and
    // the two long ones must stay armed while the others fire.
    const std::vector<Duration> limits = {40ms, 10ms, 1h, 25ms, 5ms, 1h};
    // Taken before any race is armed, so the elapsed time of a race that timed out cannot come out
    // below its limit.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<std::atomic<std::int64_t>>> ended;
    TaskSet set;
    CancellationToken stop;
    for (auto limit : limits) {
      // Minus one means not ended yet, so a race that never recorded its end fails the final
      // check, whose lowest bound is 0.
      auto at = std::make_shared<std::atomic<std::int64_t>>(-1);
      ended.push_back(at);
      set.spawn([](Duration limit, CancellationToken stop, std::chrono::steady_clock::time_point start,
                   std::shared_ptr<std::atomic<std::int64_t>> at) -> Task<void> {
        auto r = co_await race(sleep(1h), &stop, limit);
        if (r.timed_out() || r.cancelled()) {
          at->store(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        }
      }(limit, stop, start, at));
    }
    EXPECT_TRUE(co_await eventually([&] { return ended[1]->load() >= 0 && ended[0]->load() >= 0; }));
    stop.cancel();  // ends the two 1 h races at once
    while (co_await set.join_next()) {
    }
    for (std::size_t i = 0; i < limits.size(); ++i) {
      const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits[i]).count();
      // A 40 ms race must have ended at 40 or later. The one-hour races equal 3600000 ms and are
      // cut short by the token, so for them any recorded time of 0 or more will do.
      EXPECT_GE(ended[i]->load(), limit_ms < 3600000 ? limit_ms : 0) << i;
    }
  }());
}

// An operation raced with a deadline (or a lock_for), parked on a lock when its runtime shuts
// down, is destroyed with its task: nothing leaks, the lock's queue is left clean, and the next
// runtime's deadlines work.
TEST(Race, ShutdownDestroysATaskRacingAParkedOperation) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto mutex = std::make_shared<Mutex>();
  auto held = mutex->try_lock();
  ASSERT_TRUE(held.has_value());
  // Round 0 parks in race() and round 1 in lock_for(), both behind the same held lock, so an entry
  // left in the queue by the first runtime would disturb the second.
  for (int round = 0; round < 2; ++round) {  // the second runtime gets a fresh deadline queue
    {
      Runtime rt(2);
      auto h = spawn(rt.executor(),
                     [](std::shared_ptr<Mutex> m, std::shared_ptr<std::atomic<bool>> d, bool raced) -> Task<void> {
                       SetOnDestroy g{d};
                       if (raced) {
                         auto r = co_await race(m->lock(), nullptr, 1h);
                       } else {
                         auto r = co_await m->lock_for(1h);
                       }
                     }(mutex, destroyed, round == 0));
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (mutex->waiting() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(mutex->waiting(), 1u);
      rt.shutdown();
    }
    // Reads and clears the flag in one step, so the second round cannot pass on the first round's
    // result.
    EXPECT_TRUE(destroyed->exchange(false));
    EXPECT_EQ(mutex->waiting(), 0u);
  }
}

// A race inside the operation of another race: aborting the task ends both, and a token of the
// inner race still only ends the inner one.
TEST(Race, NestedRacesFollowTheirOwnTokensAndTheTaskAbort) {
  run([]() -> Task<void> {
    CancellationToken inner_token;
    auto inner = [](CancellationToken& t) -> Task<int> {
      // Yields 7 only if the token ended this race; a deadline would give 0. The outer race then
      // has to report a normal completion with that 7.
      auto r = co_await race(sleep(1h), &t, 1h);
      co_return r.cancelled() ? 7 : 0;
    };
    // The token is passed by copy, and copies share their state, so cancelling it here ends the
    // inner race that refers to the original.
    auto canceller = spawn([](CancellationToken t) -> Task<void> {
      co_await sleep(2ms);
      t.cancel();
    }(inner_token));
    auto r = co_await race(inner(inner_token), nullptr, 1h);
    EXPECT_TRUE(r.completed());
    EXPECT_EQ(*r, 7);
    co_await canceller.join();

    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn([](std::shared_ptr<std::atomic<bool>> d, std::shared_ptr<std::atomic<bool>> started) -> Task<void> {
      // Passed to both races but not cancelled, so the abort is the only thing that can end them
      // within the test.
      CancellationToken never;
      auto deep = [](std::shared_ptr<std::atomic<bool>> d, std::shared_ptr<std::atomic<bool>> started,
                     CancellationToken& never) -> Task<void> {
        SetOnDestroy g{d};
        started->store(true);
        (void)co_await race(sleep(1h), &never, 1h);
      };
      (void)co_await race(deep(d, started, never), &never, 1h);
    }(destroyed, started));
    CO_ASSERT_TRUE(co_await eventually([&] { return started->load(); }));
    co_await sleep(2ms);
    h.abort();
    co_await h.join();
    EXPECT_TRUE(destroyed->load());
    EXPECT_TRUE(h.is_aborted());
  }());
}

}  // namespace
}  // namespace velk::async
