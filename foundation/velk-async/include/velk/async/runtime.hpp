#pragma once
// The process-wide task runtime: N io_contexts, each run by one thread of its own, plus a
// separate pool for blocking work (name resolution, file I/O, blocking HTTP) so that it never
// stalls a reactor. A task stays on the context it was spawned on: its completions run on the
// thread that owns its sockets, and no idle thread is woken to run them.
#include <velk/async/task.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class execution_context;
class io_context;
}

namespace velk::async {

class Runtime {
 public:
  // threads = 0: hardware threads, at least 2.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the next context in turn (round-robin), so that work spreads over cores.
  boost::asio::any_io_executor executor() const;
  // The first context, and the context `index` (less than threads()).
  boost::asio::io_context& context();
  boost::asio::io_context& context(unsigned index);
  // The number of contexts, each run by one thread.
  unsigned threads() const;
  // Whether `ctx` is a context of a runtime, so run by exactly one thread: nothing else can take
  // its reactor's events while that thread runs a task.
  static bool runs_alone(boost::asio::execution_context& ctx);

  // Runs `work` on the blocking pool.
  void post_blocking(std::function<void()> work);

  // Stops the reactor threads and the blocking pool and joins them. Idempotent.
  void shutdown();

  // The runtime of spawn(task), sleep, spawn_blocking and block_on. Started on first use; main()
  // should call global().shutdown() before returning, so no task runs while statics are torn down.
  static Runtime& global();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The global runtime's executor, its contexts in turn.
boost::asio::any_io_executor executor();

Task<void> sleep(Duration d);

// Lets other ready tasks run first (a long loop without other suspension points).
Task<void> yield_now();

namespace detail {

// Runs `work` on the blocking pool of the global runtime and resumes the awaiting task on its
// own executor afterwards. If the awaiting task is aborted the work still runs to its end.
Task<void> run_blocking(std::function<void()> work);

void block_on_void(Task<void> task);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
  T value = co_await std::move(task);
  out.emplace(std::move(value));
}

template <class F>
struct BlockingCall {
  using R = std::invoke_result_t<F&>;
  explicit BlockingCall(F f) : fn(std::move(f)) {}
  F fn;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;

  void run() {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result = true;
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
};

template <class F>
Task<typename BlockingCall<F>::R> blocking_call(std::shared_ptr<BlockingCall<F>> call) {
  std::function<void()> work = [call] { call->run(); };
  co_await run_blocking(std::move(work));
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<typename BlockingCall<F>::R>) co_return std::move(*call->result);
}

}  // namespace detail

// Runs f on the blocking pool; the returned task resumes on the runtime with f's result (or
// rethrows f's exception). f is taken by value, so the task may be stored before it is awaited.
//
// g++ 12 destroys a lambda closure (or a braced aggregate) that is created inside a co_await
// expression twice when it owns something: write
//     auto task = spawn_blocking([path] { ... });  co_await std::move(task);
// rather than  co_await spawn_blocking([path] { ... });  (captures by reference are harmless).
template <class F>
Task<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(F&& f) {
  auto call = std::make_shared<detail::BlockingCall<std::decay_t<F>>>(std::forward<F>(f));
  return detail::blocking_call(std::move(call));
}

// Runs `task` on the global runtime and waits for it. For main() and tests only: never call it
// from a runtime thread.
template <class T>
T block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on_void(detail::store_into(std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace velk::async
