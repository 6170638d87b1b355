#pragma once
// State with one owner: one context of the runtime, whose single thread alone touches the state, so
// the state needs no lock and nobody spins or queues for one. Tasks of other contexts hand the owner
// their work with run() and resume on their own context with its result; a task already on the
// owner's thread runs its work at once. Work queued while the owner was busy is taken in one turn
// (one wake-up for many callers), and each caller is woken once, on its own context.
//
//   async::Owner owner(async::executor());              // a context picked once
//   auto n = co_await owner.run([&] { return table.size(); });
//   async::spawn(owner.executor(), tick(table));        // a task that lives on the owner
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
  // On the owner's thread.
  virtual void run() = 0;
  OwnerJob* next = nullptr;
  // Notified once the work has run; none for work nobody waits for.
  WaiterPtr waiter;
  // The queue's reference while the job waits in it.
  std::shared_ptr<OwnerJob> self;
};

struct OwnerQueue;

// Queues `job` and waits until the owner has run it. A cancellation (abort, race) that arrives while
// the job still waits in the queue withdraws it (it never runs, and the wait ends with
// operation_aborted); one that arrives once the owner has taken it waits for its end, so the work
// never outlives what it refers to in the caller's frame.
Task<void> await_owner(const std::shared_ptr<OwnerQueue>& q, std::shared_ptr<OwnerJob> job);
bool on_owner(const OwnerQueue& q);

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
  // `ex`: a context of the runtime (one thread).
  explicit Owner(const boost::asio::any_io_executor& ex);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // The owner's context: tasks spawned on it may touch the state directly.
  const boost::asio::any_io_executor& executor() const;
  // True on the owner's thread.
  bool is_current() const;

  // Runs fn() on the owner and answers its result (an exception it throws is rethrown here). On
  // the owner's thread fn runs at once, without suspending. fn may refer to the caller's locals:
  // it runs before run() completes, or not at all when the caller is cancelled while it waits in
  // the queue.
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
    auto job = std::make_shared<detail::CallJob<F>>(std::move(fn));
    co_await detail::await_owner(q_, job);
    if (job->error) std::rethrow_exception(job->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->result);
  }

  // Queues fn() for the owner; nobody waits for it. It runs in queue order with the work of run().
  void post(std::function<void()> fn) const;

  // Turns the owner has taken so far (each takes every job queued at its start), and the jobs
  // waiting for the next one: for diagnostics and tests.
  std::uint64_t turns() const;
  std::size_t queued() const;

 private:
  std::shared_ptr<detail::OwnerQueue> q_;
};

}  // namespace velk::async
