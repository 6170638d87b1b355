// The runtime: one context per reactor thread, the blocking pool, sleep, block_on.
#include <velk/async/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <velk/log/log.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal.hpp"

namespace velk::async {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "velk_async::runtime";
// Blocking work is mostly waiting (resolver, files, HTTP): more threads than cores is right.
constexpr unsigned kBlockingThreads = 16;
}  // namespace

struct Runtime::Impl {
  // One context and the thread that runs it.
  struct Shard {
    detail::ShardContext ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
    std::thread thread;
  };

  explicit Impl(unsigned n) : blocking(kBlockingThreads) {
    shards.reserve(n);
    for (unsigned i = 0; i < n; ++i) shards.push_back(std::make_unique<Shard>());
    for (auto& s : shards) {
      s->thread = std::thread([ctx = &s->ioc] { run(*ctx); });
    }
  }

  static void run(asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        // Handlers report errors as values; one that throws must not take a reactor thread down.
        log::error(kTarget, "handler threw: {}", e.what());
      } catch (...) {
        log::error(kTarget, "handler threw an unknown exception");
      }
    }
  }

  asio::io_context& next() {
    const auto i = turn.fetch_add(1, std::memory_order_relaxed);
    return shards[i % shards.size()]->ioc;
  }

  void stop() {
    std::call_once(stopped, [this] {
      for (auto& s : shards) {
        s->work.reset();
        s->ioc.stop();
      }
      const auto self = std::this_thread::get_id();
      for (auto& s : shards) {
        if (s->thread.get_id() == self) {
          s->thread.detach();
        } else if (s->thread.joinable()) {
          s->thread.join();
        }
      }
      blocking.stop();
      blocking.join();
      // Tasks parked on our primitives are not queued in any context, so no context's destructor
      // would free them. Then every context drops its queued handlers before any context is
      // destroyed: a frame dropped by one may own a socket of another, or wake (post to) a task
      // of another. Dropping a frame can queue a wake-up elsewhere, hence a few rounds.
      for (int round = 0; round < 3; ++round) {
        for (auto& s : shards) detail::drop_parked(static_cast<const asio::execution_context*>(&s->ioc));
        for (auto& s : shards) s->ioc.shutdown();
      }
    });
  }

  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<unsigned> turn{0};
  asio::thread_pool blocking;
  std::once_flag stopped;
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return impl_->next().get_executor(); }

asio::io_context& Runtime::context() { return impl_->shards.front()->ioc; }

asio::io_context& Runtime::context(unsigned index) { return impl_->shards.at(index)->ioc; }

unsigned Runtime::threads() const { return static_cast<unsigned>(impl_->shards.size()); }

bool Runtime::runs_alone(asio::execution_context& ctx) { return detail::is_shard(ctx); }

void Runtime::post_blocking(std::function<void()> work) { asio::post(impl_->blocking, std::move(work)); }

void Runtime::shutdown() { impl_->stop(); }

Runtime& Runtime::global() {
  static Runtime rt;
  return rt;
}

asio::any_io_executor executor() { return Runtime::global().executor(); }

Task<void> sleep(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> yield_now() { return detail::yield(); }

namespace detail {

void log_task_error(std::string_view target, std::string_view what) { log::error(target, "task failed: {}", what); }

Task<void> run_blocking(std::function<void()> work) {
  auto w = make_waiter();
  Runtime::global().post_blocking([w, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      log_task_error(kTarget, e.what());
    } catch (...) {
      log_task_error(kTarget, "unknown exception in blocking work");
    }
    notify(*w);
  });
  co_await wait(w);
}

void block_on_void(Task<void> task) {
  auto& rt = Runtime::global();
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::co_spawn(rt.executor(), std::move(task), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  fut.get();
}

}  // namespace detail
}  // namespace velk::async
