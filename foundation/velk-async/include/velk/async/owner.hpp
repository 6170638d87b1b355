#pragma once
// State with one owner: whoever holds the owner alone touches the state, so the state needs no
// lock, and nobody spins, sleeps or blocks a thread to get it. A task takes the owner where it runs
// when nobody holds it (one atomic exchange) and does its work at once; when someone does, its
// work is queued and the holder runs it before letting go, and the caller resumes on its own
// context with the result. A holder runs a bounded batch of others' work; the rest goes to a turn
// posted to the owner's home context, so nothing is left behind and no caller is kept long.
//
//   async::Owner owner(async::executor());              // the home context: posted work runs there
//   auto n = co_await owner.run([&] { return table.size(); });
//   owner.post([&] { table.clear(); });                 // queued, never run inside post()
#include <velk/async/detail/waiter.hpp>
#include <velk/async/task.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velk::async {

namespace detail {

// One piece of work queued for an owner.
struct OwnerJob {
  virtual ~OwnerJob() = default;
  // By the owner's holder.
  virtual void run() = 0;
  OwnerJob* next = nullptr;
  // Notified once the work has run; none for work nobody waits for.
  WaiterPtr waiter;
  // The queue's reference while the job waits in it.
  std::shared_ptr<OwnerJob> self;
};

struct OwnerQueue;

// Takes the owner for this thread if nobody holds it; never waits.
bool try_hold(OwnerQueue& q);

// The owners a thread holds, innermost first (work of one owner may call run() on another).
struct HeldBy {
  const OwnerQueue* q;
  HeldBy* outer;
};

// This thread's hold of an owner taken by try_hold(). Its end runs a bounded batch of the work
// others queued meanwhile, then lets the owner go (and looks at the queue once more, so that work
// queued while it let go is not left behind).
class Holding {
 public:
  explicit Holding(OwnerQueue& q);
  ~Holding();
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  OwnerQueue& q_;
  HeldBy me_;
};

// Queues `job` and waits until a holder of the owner has run it (this task itself, when the owner
// is free once the job is queued). A cancellation (abort, race) that arrives while the job still
// waits in the queue withdraws it (it never runs, and the wait ends with operation_aborted); one
// that arrives once a holder has taken it waits for its end, so the work never outlives what it
// refers to in the caller's frame.
Task<void> await_owner(const std::shared_ptr<OwnerQueue>& q, std::shared_ptr<OwnerJob> job);
bool holds(const OwnerQueue& q);

template <class F>
struct CallJob final : OwnerJob {
  using R = std::invoke_result_t<F&>;
  explicit CallJob(F f) : fn(std::move(f)) {}
  void run() override {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  F fn;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
};

}  // namespace detail

class Owner {
 public:
  // Work a holder runs for others before it lets go; what is left goes to a turn on the home context.
  static constexpr std::size_t kBatch = 32;

  // `ex`: the home context (one thread), where turns run the work posted or left over.
  explicit Owner(const boost::asio::any_io_executor& ex);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // The home context: tasks that mostly work on the state live there (they still use run()).
  const boost::asio::any_io_executor& executor() const;
  // True while this thread holds the owner (inside work run by run(), post() or a turn).
  bool is_current() const;

  // Runs fn() holding the owner and answers its result (an exception it throws is rethrown here).
  // Without suspending when this thread holds it already or nobody does: fn runs at once, on the
  // caller's thread. fn may refer to the caller's locals: it runs before run() completes, or not at
  // all when the caller is cancelled while it waits in the queue.
  template <class F>
  Task<std::invoke_result_t<F&>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    if (is_current()) {
      if constexpr (std::is_void_v<R>) {
        fn();
        co_return;
      } else {
        co_return fn();
      }
    }
    if (detail::try_hold(*q_)) {
      detail::CallJob<F> here(std::move(fn));
      {
        detail::Holding holding(*q_);
        here.run();
      }
      if (here.error) std::rethrow_exception(here.error);
      if constexpr (std::is_void_v<R>) {
        co_return;
      } else {
        co_return std::move(*here.result);
      }
    }
    auto job = std::make_shared<detail::CallJob<F>>(std::move(fn));
    co_await detail::await_owner(q_, job);
    // Taken out of the job, not copied: the exception then lives on this thread alone. A copy would
    // share its count with the owner's thread, which lets go of the job when it likes.
    if (job->error) std::rethrow_exception(std::exchange(job->error, nullptr));
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->result);
  }

  // run() for a caller that can do without a coroutine when the owner is at hand: fn() runs at
  // once, holding the owner, when this thread holds it already or nobody does (true), and is not
  // run at all otherwise (false: the caller goes through run()). An exception fn throws is
  // rethrown once the owner is let go.
  template <class F>
  bool try_run(F& fn) {
    static_assert(std::is_void_v<std::invoke_result_t<F&>>, "try_run() takes work without a result");
    if (is_current()) {
      fn();
      return true;
    }
    if (!detail::try_hold(*q_)) return false;
    std::exception_ptr error;
    {
      detail::Holding holding(*q_);
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
    return true;
  }

  // Queues fn() for the owner; nobody waits for it. It runs in queue order with the work of run(),
  // by the current holder or a turn on the home context, never inside post() itself.
  void post(std::function<void()> fn) const;

  // Turns taken on the home context so far, and the jobs queued and not yet run: for diagnostics
  // and tests.
  std::uint64_t turns() const;
  std::size_t queued() const;

 private:
  std::shared_ptr<detail::OwnerQueue> q_;
};

}  // namespace velk::async
