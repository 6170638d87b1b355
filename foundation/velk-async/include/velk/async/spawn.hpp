#pragma once
// Spawned tasks. A task stays on one context of the runtime, whose single thread runs it, so an
// abort requested from any thread is delivered in the task's own context: the task ends at its
// next suspension point and unwinds normally, releasing every lock, permit and socket it holds.
// Everything in the kit (abort, race, the wake-ups of locks and channels) relies on that: start
// tasks with these functions, not with a bare co_spawn.
#include <velk/async/task.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace velk::async {

namespace detail {
struct TaskState;
struct TaskSetState;
}  // namespace detail

class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState> state);
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();  // detaches: the task keeps running

  // Ends the task at its next suspension point. Safe from any thread, any number of times.
  void abort();
  // Completes when the task has ended (normally, by exception or by abort).
  Task<void> join();
  // As join(), with a time limit: false when the task was still running at the deadline.
  Task<bool> join_for(Duration timeout);
  bool is_finished() const;
  // True when the task ended because of abort().
  bool is_aborted() const;
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on the global runtime, on its contexts in turn. An exception escaping the task is
// logged at ERROR under `target` and ends only that task.
JoinHandle spawn(Task<void> task, std::string_view target = "velk_async");
// Starts `task` on the context of `ex` (a session on the context of its socket: its completions
// then need no hop between threads). A task that blocks its thread holds up the other tasks of
// that context.
JoinHandle spawn(const boost::asio::any_io_executor& ex, Task<void> task, std::string_view target = "velk_async");

// A group of tasks awaited as they finish and aborted as a whole (also on destruction).
class TaskSet {
 public:
  TaskSet();
  explicit TaskSet(boost::asio::any_io_executor ex);
  TaskSet(TaskSet&&) noexcept;
  TaskSet& operator=(TaskSet&&) noexcept;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  void spawn(Task<void> task, std::string_view target = "velk_async");
  // On the context of `ex` rather than the set's.
  void spawn(const boost::asio::any_io_executor& ex, Task<void> task, std::string_view target = "velk_async");
  // Waits for one task to finish and forgets it: false when the set is empty.
  Task<bool> join_next();
  void abort_all();
  // Tasks not yet reaped by join_next (running or finished).
  std::size_t size() const;
  bool empty() const;

 private:
  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace velk::async
