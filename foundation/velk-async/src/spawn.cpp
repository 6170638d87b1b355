// Tasks, task sets, cancellation tokens and the biased select.
#include <velk/async/cancel.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/async/detail/wait_list.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal.hpp"

namespace velk::async {

namespace asio = boost::asio;

namespace detail {

struct TaskState {
  std::mutex m;
  bool finished = false;
  bool abort_requested = false;
  std::string target;
  asio::any_io_executor strand;
  // Emitted only on the strand, which serialises it with the task itself.
  asio::cancellation_signal signal;
  WaitList joiners;
  std::weak_ptr<TaskSetState> set;
};

struct TaskSetState {
  std::mutex m;
  asio::any_io_executor ex;  // empty: the global runtime
  std::vector<std::shared_ptr<TaskState>> running;
  std::size_t finished = 0;  // finished and not yet reaped by join_next
  WaitList waiters;
};

namespace {

bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void report(const TaskState& st, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log_task_error(st.target, ex.what());
  } catch (...) {
    log_task_error(st.target, "unknown exception");
  }
}

void on_finished(const std::shared_ptr<TaskState>& st, std::exception_ptr e) {
  std::vector<WaiterPtr> wake;
  bool aborted;
  {
    std::lock_guard lk(st->m);
    st->finished = true;
    aborted = st->abort_requested;
    wake = st->joiners.take();
  }
  if (e && !(aborted && is_abort(e))) report(*st, e);
  WaitList::wake(wake);
  if (auto set = st->set.lock()) {
    std::vector<WaiterPtr> set_wake;
    {
      std::lock_guard lk(set->m);
      auto it = std::find(set->running.begin(), set->running.end(), st);
      if (it != set->running.end()) {
        *it = std::move(set->running.back());
        set->running.pop_back();
        ++set->finished;
      }
      set_wake = set->waiters.take();
    }
    WaitList::wake(set_wake);
  }
}

Task<void> run_task(std::shared_ptr<TaskState> st, Task<void> task) {
  {
    std::lock_guard lk(st->m);
    if (st->abort_requested) co_return;
  }
  co_await std::move(task);
}

asio::any_io_executor make_task_strand(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

std::shared_ptr<TaskState> make_task(const asio::any_io_executor& ex, std::string_view target) {
  auto st = std::make_shared<TaskState>();
  st->target = target;
  st->strand = make_task_strand(ex);
  return st;
}

void launch(const std::shared_ptr<TaskState>& st, Task<void> task) {
  asio::co_spawn(st->strand, run_task(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   on_finished(st, e);
                 }));
}

void abort_task(const std::shared_ptr<TaskState>& st) {
  {
    std::lock_guard lk(st->m);
    if (st->finished || st->abort_requested) return;
    st->abort_requested = true;
  }
  asio::post(st->strand, [st] {
    {
      std::lock_guard lk(st->m);
      if (st->finished) return;
    }
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

Task<void> join_task(std::shared_ptr<TaskState> st) {
  WaiterPtr w;
  {
    std::lock_guard lk(st->m);
    if (st->finished) co_return;
    w = make_waiter();
    st->joiners.add(w);
  }
  struct Leave {
    TaskState* s;
    Waiter* w;
    ~Leave() {
      std::lock_guard lk(s->m);
      s->joiners.remove(w);
    }
  } leave{st.get(), w.get()};
  co_await wait(w);
}

}  // namespace
}  // namespace detail

// ---- JoinHandle ----

JoinHandle::JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

JoinHandle::~JoinHandle() = default;

void JoinHandle::abort() {
  if (state_) detail::abort_task(state_);
}

Task<void> JoinHandle::join() {
  if (!state_) co_return;
  co_await detail::join_task(state_);
}

Task<bool> JoinHandle::join_for(Duration timeout) {
  if (!state_) co_return true;
  auto r = co_await race(detail::join_task(state_), nullptr, timeout);
  co_return r.completed();
}

bool JoinHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lk(state_->m);
  return state_->finished;
}

bool JoinHandle::is_aborted() const {
  if (!state_) return false;
  std::lock_guard lk(state_->m);
  return state_->abort_requested;
}

JoinHandle spawn(Task<void> task, std::string_view target) {
  return spawn(executor(), std::move(task), target);
}

JoinHandle spawn(const asio::any_io_executor& ex, Task<void> task, std::string_view target) {
  auto st = detail::make_task(ex, target);
  detail::launch(st, std::move(task));
  return JoinHandle(std::move(st));
}

// ---- TaskSet ----

TaskSet::TaskSet() : state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::TaskSet(asio::any_io_executor ex) : TaskSet() { state_->ex = std::move(ex); }

TaskSet::TaskSet(TaskSet&&) noexcept = default;

TaskSet& TaskSet::operator=(TaskSet&& o) noexcept {
  if (this != &o) {
    abort_all();
    state_ = std::move(o.state_);
  }
  return *this;
}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(Task<void> task, std::string_view target) {
  if (!state_) state_ = std::make_shared<detail::TaskSetState>();  // moved-from set, reused
  auto st = detail::make_task(state_->ex ? state_->ex : executor(), target);
  st->set = state_;
  {
    std::lock_guard lk(state_->m);
    state_->running.push_back(st);
  }
  detail::launch(st, std::move(task));
}

Task<bool> TaskSet::join_next() {
  auto s = state_;
  if (!s) co_return false;
  for (;;) {
    detail::WaiterPtr w;
    {
      std::lock_guard lk(s->m);
      if (s->finished > 0) {
        --s->finished;
        co_return true;
      }
      if (s->running.empty()) co_return false;
      w = detail::make_waiter();
      s->waiters.add(w);
    }
    struct Leave {
      detail::TaskSetState* s;
      detail::Waiter* w;
      ~Leave() {
        std::lock_guard lk(s->m);
        s->waiters.remove(w);
      }
    } leave{s.get(), w.get()};
    co_await detail::wait(w);
  }
}

void TaskSet::abort_all() {
  if (!state_) return;
  std::vector<std::shared_ptr<detail::TaskState>> tasks;
  {
    std::lock_guard lk(state_->m);
    tasks = state_->running;
  }
  for (auto& t : tasks) detail::abort_task(t);
}

std::size_t TaskSet::size() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->m);
  return state_->running.size() + state_->finished;
}

bool TaskSet::empty() const { return size() == 0; }

// ---- CancellationToken ----

namespace detail {

struct CancelNode {
  std::mutex m;
  std::atomic<bool> cancelled{false};
  std::vector<std::weak_ptr<CancelNode>> children;
  std::size_t prune_at = 16;
  WaitList waiters;
};

namespace {
void cancel_node(const std::shared_ptr<CancelNode>& node) {
  std::vector<std::weak_ptr<CancelNode>> children;
  std::vector<WaiterPtr> wake;
  {
    std::lock_guard lk(node->m);
    if (node->cancelled.load(std::memory_order_relaxed)) return;
    node->cancelled.store(true, std::memory_order_release);
    children = std::move(node->children);
    wake = node->waiters.take();
  }
  WaitList::wake(wake);
  for (auto& c : children) {
    if (auto child = c.lock()) cancel_node(child);
  }
}
}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::CancelNode>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancelNode> node)
    : node_(std::move(node)) {}

void CancellationToken::cancel() const { detail::cancel_node(node_); }

bool CancellationToken::is_cancelled() const {
  return node_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  auto node = std::make_shared<detail::CancelNode>();
  std::lock_guard lk(node_->m);
  if (node_->cancelled.load(std::memory_order_relaxed)) {
    node->cancelled.store(true, std::memory_order_relaxed);
  } else {
    auto& kids = node_->children;
    // Short-lived children are common (one per connection): drop the dead ones now and then.
    if (kids.size() >= node_->prune_at) {
      std::erase_if(kids, [](const std::weak_ptr<detail::CancelNode>& w) { return w.expired(); });
      node_->prune_at = std::max<std::size_t>(16, kids.size() * 2);
    }
    kids.push_back(node);
  }
  return CancellationToken(std::move(node));
}

Task<void> CancellationToken::cancelled() const {
  auto node = node_;
  detail::WaiterPtr w;
  {
    std::lock_guard lk(node->m);
    if (node->cancelled.load(std::memory_order_relaxed)) co_return;
    w = detail::make_waiter();
    node->waiters.add(w);
  }
  struct Leave {
    detail::CancelNode* n;
    detail::Waiter* w;
    ~Leave() {
      std::lock_guard lk(n->m);
      n->waiters.remove(w);
    }
  } leave{node.get(), w.get()};
  co_await detail::wait(w);
}

// ---- race ----

namespace detail {
namespace {

// The op lost (or the whole race was cancelled): an exception of its own still counts.
RaceEnd lost_race(std::exception_ptr e_op, const CancellationToken* token) {
  if (e_op && !is_abort(e_op)) std::rethrow_exception(e_op);
  if (token && token->is_cancelled()) return RaceEnd::Cancelled;
  return RaceEnd::TimedOut;
}

}  // namespace

Task<RaceEnd> race_erased(Task<void> op, const CancellationToken* token,
                          std::optional<Duration> timeout) {
  if (token && token->is_cancelled()) co_return RaceEnd::Cancelled;
  if (!token && !timeout) {
    co_await std::move(op);
    co_return RaceEnd::Completed;
  }
  namespace ex = asio::experimental;
  auto strand = co_await asio::this_coro::executor;
  // All children run on this task's strand; the group cancels the losers and waits for them, so
  // `op` has ended (and stored any value it produced) when the group completes. Only the
  // contenders present are spawned: a race runs around every read of a session.
  std::size_t first;
  std::exception_ptr e_op;
  if (token && timeout) {
    auto [order, e0, e1, e2] =
        co_await ex::make_parallel_group(asio::co_spawn(strand, std::move(op), asio::deferred),
                                         asio::co_spawn(strand, token->cancelled(), asio::deferred),
                                         asio::co_spawn(strand, sleep(*timeout), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    first = order[0];
    e_op = e0;
  } else {
    Task<void> other = token ? token->cancelled() : sleep(*timeout);
    auto [order, e0, e1] =
        co_await ex::make_parallel_group(asio::co_spawn(strand, std::move(op), asio::deferred),
                                         asio::co_spawn(strand, std::move(other), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    first = order[0];
    e_op = e0;
  }
  if (first == 0) {
    if (e_op) std::rethrow_exception(e_op);
    co_return RaceEnd::Completed;
  }
  co_return lost_race(e_op, token);
}

}  // namespace detail
}  // namespace velk::async
