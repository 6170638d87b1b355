// The owner's queue: a lock-free stack that producers on any thread push to, taken whole by the
// owner's thread in turns. Only the push that finds no turn scheduled posts one, so a busy owner is
// woken once for everything queued meanwhile.
#include <velk/async/owner.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

#include "internal.hpp"

namespace velk::async {

namespace asio = boost::asio;

namespace detail {

struct OwnerQueue : std::enable_shared_from_this<OwnerQueue> {
  explicit OwnerQueue(const asio::any_io_executor& executor) : ex(executor) {}
  ~OwnerQueue() { discard(head.exchange(nullptr)); }

  asio::any_io_executor ex;
  std::atomic<OwnerJob*> head{nullptr};
  // A turn is posted and has not yet taken the stack.
  std::atomic<bool> scheduled{false};
  std::atomic<std::uint64_t> turns{0};
  std::atomic<std::size_t> queued{0};

  // A turn of the owner, posted to its context. One destroyed without running (the runtime shuts
  // down) lets go of the jobs: their callers' frames are parked on their waiters, which the
  // runtime's shutdown destroys.
  struct Turn {
    std::shared_ptr<OwnerQueue> q;
    Turn(std::shared_ptr<OwnerQueue> queue) : q(std::move(queue)) {}
    Turn(Turn&& o) noexcept : q(std::move(o.q)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (q) q->discard(q->head.exchange(nullptr));
    }
    void operator()() { std::exchange(q, nullptr)->take_turn(); }
  };

  void push(std::shared_ptr<OwnerJob> job) {
    OwnerJob* raw = job.get();
    raw->self = std::move(job);
    queued.fetch_add(1, std::memory_order_relaxed);
    raw->next = head.load();
    while (!head.compare_exchange_weak(raw->next, raw)) {
    }
    // Sequentially consistent with the turn's reset-then-look: either this push sees no turn
    // scheduled and posts one, or the turn sees the job.
    if (!scheduled.exchange(true)) asio::post(ex, Turn(shared_from_this()));
  }

  void take_turn() {
    turns.fetch_add(1, std::memory_order_relaxed);
    OwnerJob* taken = head.exchange(nullptr);
    scheduled.store(false);
    // In arrival order.
    OwnerJob* fifo = nullptr;
    std::size_t n = 0;
    while (taken) {
      OwnerJob* next = taken->next;
      taken->next = fifo;
      fifo = taken;
      taken = next;
      ++n;
    }
    queued.fetch_sub(n, std::memory_order_relaxed);
    while (fifo) {
      OwnerJob* next = fifo->next;
      std::shared_ptr<OwnerJob> job = std::move(fifo->self);
      // A caller cancelled while its job waited is gone: its work must not run.
      if (!job->waiter || pin(*job->waiter)) {
        job->run();
        if (job->waiter) notify(*job->waiter);
      }
      fifo = next;
    }
    // Work queued during this turn gets the next one, after the context's other handlers: a stream
    // of callers cannot keep the owner's own tasks waiting.
    if (head.load() != nullptr && !scheduled.exchange(true)) asio::post(ex, Turn(shared_from_this()));
  }

  static void discard(OwnerJob* list) {
    while (list) {
      OwnerJob* next = list->next;
      list->self.reset();
      list = next;
    }
  }
};

bool on_owner(const OwnerQueue& q) {
  if (const auto* io = q.ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

Task<void> await_owner(const std::shared_ptr<OwnerQueue>& q, std::shared_ptr<OwnerJob> job) {
  auto w = make_waiter();
  job->waiter = w;
  q->push(std::move(job));
  co_await wait(std::move(w));
}

}  // namespace detail

namespace {

struct PostedJob final : detail::OwnerJob {
  explicit PostedJob(std::function<void()> f) : fn(std::move(f)) {}
  // Nobody waits to be told: a failure is logged, and the turn goes on with the next job.
  void run() override {
    try {
      fn();
    } catch (const std::exception& e) {
      detail::log_task_error("velk_async::owner", e.what());
    } catch (...) {
      detail::log_task_error("velk_async::owner", "unknown exception");
    }
  }
  std::function<void()> fn;
};

}  // namespace

Owner::Owner(const asio::any_io_executor& ex) : q_(std::make_shared<detail::OwnerQueue>(ex)) {}

Owner::~Owner() = default;

const asio::any_io_executor& Owner::executor() const { return q_->ex; }

bool Owner::is_current() const { return detail::on_owner(*q_); }

void Owner::post(std::function<void()> fn) const { q_->push(std::make_shared<PostedJob>(std::move(fn))); }

std::uint64_t Owner::turns() const { return q_->turns.load(std::memory_order_relaxed); }

std::size_t Owner::queued() const { return q_->queued.load(std::memory_order_relaxed); }

}  // namespace velk::async
