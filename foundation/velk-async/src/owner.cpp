// The owner: a flag taken by exchange, and a lock-free stack that callers who found it taken push
// their work to. Whoever takes the flag serves the stack before letting go, and looks again after
// letting go; a caller that pushed tries to take the flag once more. Both sides are sequentially
// consistent (push, then take; let go, then look), so either the pusher takes the owner or the one
// letting go sees the work: nothing queued is ever left with nobody to run it. A holder serves at
// most a batch of others' work; the rest goes to a turn posted to the home context.
#include <velk/async/owner.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

#include "internal.hpp"

namespace velk::async {

namespace asio = boost::asio;

namespace detail {

namespace {

thread_local HeldBy* t_held = nullptr;

}  // namespace

struct OwnerQueue : std::enable_shared_from_this<OwnerQueue> {
  explicit OwnerQueue(const asio::any_io_executor& executor) : ex(executor) {}
  ~OwnerQueue() {
    discard(backlog);
    discard(head.exchange(nullptr));
  }

  asio::any_io_executor ex;
  // Apart from what the pushers write: every caller reads the flag, the holder writes the backlog.
  alignas(64) std::atomic<bool> held{false};
  // Taken from the stack and not yet run, in arrival order: the holder's alone.
  OwnerJob* backlog = nullptr;
  std::atomic<std::uint64_t> turns{0};
  alignas(64) std::atomic<OwnerJob*> head{nullptr};
  std::atomic<std::size_t> queued{0};
  // A turn is posted and has not yet started.
  std::atomic<bool> scheduled{false};

  // A turn on the home context: it takes the owner if it is free (a holder that has it serves the
  // queue itself). One destroyed without running (the runtime shuts down) lets go of the jobs:
  // their callers' frames are parked on their waiters, which the runtime's shutdown destroys.
  struct Turn {
    std::shared_ptr<OwnerQueue> q;
    Turn(std::shared_ptr<OwnerQueue> queue) : q(std::move(queue)) {}
    Turn(Turn&& o) noexcept : q(std::move(o.q)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (!q || q->held.exchange(true)) return;
      discard(std::exchange(q->backlog, nullptr));
      discard(q->head.exchange(nullptr));
      q->held.store(false);
    }
    void operator()() {
      auto queue = std::exchange(q, nullptr);
      // Reset before the take: a holder letting go after a failed take below sees no turn
      // scheduled and posts the next.
      queue->scheduled.store(false);
      if (queue->held.exchange(true)) return;
      queue->turns.fetch_add(1, std::memory_order_relaxed);
      queue->serve(Owner::kBatch);
    }
  };

  void push(std::shared_ptr<OwnerJob> job) {
    OwnerJob* raw = job.get();
    raw->self = std::move(job);
    queued.fetch_add(1, std::memory_order_relaxed);
    raw->next = head.load();
    while (!head.compare_exchange_weak(raw->next, raw)) {
    }
  }

  void post_turn() {
    if (!scheduled.exchange(true)) asio::post(ex, Turn(shared_from_this()));
  }

  // Moves the stack into the backlog, in arrival order. Holder only.
  void take_stack() {
    OwnerJob* taken = head.exchange(nullptr);
    OwnerJob* fifo = nullptr;
    while (taken) {
      OwnerJob* next = taken->next;
      taken->next = fifo;
      fifo = taken;
      taken = next;
    }
    backlog = fifo;
  }

  // Called holding the owner: runs up to `budget` queued jobs, then lets go. Work found after
  // letting go is taken again while the budget lasts, else left to a turn.
  void serve(std::size_t budget) {
    for (;;) {
      HeldBy me{this, t_held};
      t_held = &me;
      for (;;) {
        if (!backlog) take_stack();
        if (!backlog || budget == 0) break;
        std::shared_ptr<OwnerJob> job = std::move(backlog->self);
        backlog = backlog->next;
        queued.fetch_sub(1, std::memory_order_relaxed);
        // A caller cancelled while its job waited is gone: its work must not run.
        if (job->waiter && !pin(*job->waiter)) continue;
        --budget;
        job->run();
        if (job->waiter) notify(*job->waiter);
      }
      const bool left = backlog != nullptr;
      t_held = me.outer;
      held.store(false);
      if (left) {
        post_turn();
        return;
      }
      if (head.load() == nullptr) return;
      if (budget == 0) {
        post_turn();
        return;
      }
      // Taken by someone else meanwhile: that holder serves the queue before it lets go.
      if (held.exchange(true)) return;
    }
  }

  static void discard(OwnerJob* list) {
    while (list) {
      OwnerJob* next = list->next;
      list->self.reset();
      list = next;
    }
  }
};

// A load first: a taken owner costs the caller no write to the flag's cache line.
bool try_hold(OwnerQueue& q) { return !q.held.load() && !q.held.exchange(true); }

Holding::Holding(OwnerQueue& q) : q_(q), me_{&q, t_held} { t_held = &me_; }

Holding::~Holding() {
  t_held = me_.outer;
  q_.serve(Owner::kBatch);
}

bool holds(const OwnerQueue& q) {
  for (const HeldBy* h = t_held; h; h = h->outer)
    if (h->q == &q) return true;
  return false;
}

Task<void> await_owner(const std::shared_ptr<OwnerQueue>& q, std::shared_ptr<OwnerJob> job) {
  auto w = make_waiter();
  job->waiter = w;
  q->push(std::move(job));
  // The holder may have let go between the caller's failed take and the push, and looked at the
  // queue before the push: take the owner and run the queue (this job among it) here.
  if (try_hold(*q)) q->serve(Owner::kBatch);
  if (notified(*w)) co_return;
  co_await wait(std::move(w));
}

}  // namespace detail

namespace {

struct PostedJob final : detail::OwnerJob {
  explicit PostedJob(std::function<void()> f) : fn(std::move(f)) {}
  // Nobody waits to be told: a failure is logged, and the holder goes on with the next job.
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

bool Owner::is_current() const { return detail::holds(*q_); }

void Owner::post(std::function<void()> fn) const {
  q_->push(std::make_shared<PostedJob>(std::move(fn)));
  // A holder on this thread serves it before it lets go; otherwise a turn does, or a holder that
  // takes the owner before it.
  if (!detail::holds(*q_)) q_->post_turn();
}

std::uint64_t Owner::turns() const { return q_->turns.load(std::memory_order_relaxed); }

std::size_t Owner::queued() const { return q_->queued.load(std::memory_order_relaxed); }

}  // namespace velk::async
