// Tasks, task sets, cancellation tokens and the biased select.
#include <velk/async/cancel.hpp>
#include <velk/async/interrupt.hpp>
#include <velk/async/detail/wait_list.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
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
  // The task's executor: its runtime context (one thread), or a strand on any other context.
  asio::any_io_executor ex;
  // Emitted only through `ex`, which serialises it with the task itself.
  asio::cancellation_signal signal;
  WaitList joiners;
  std::weak_ptr<TaskSetState> set;
  std::size_t set_index = 0;  // position in the set's `running`, guarded by the set's mutex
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
  if (e) {
    bool aborted;
    {
      std::lock_guard lk(st->m);
      aborted = st->abort_requested;
    }
    // Reported before the task counts as finished: a joiner that finds it finished without waiting
    // must also find its failure logged.
    if (!(aborted && is_abort(e))) report(*st, e);
  }
  std::vector<WaiterPtr> wake;
  {
    std::lock_guard lk(st->m);
    st->finished = true;
    wake = st->joiners.take();
  }
  WaitList::wake(wake);
  if (auto set = st->set.lock()) {
    std::vector<WaiterPtr> set_wake;
    {
      std::lock_guard lk(set->m);
      const std::size_t i = st->set_index;
      if (i < set->running.size() && set->running[i] == st) {
        if (i + 1 != set->running.size()) {
          set->running[i] = std::move(set->running.back());
          set->running[i]->set_index = i;
        }
        set->running.pop_back();
        ++set->finished;
      }
      set_wake = set->waiters.take();
    }
    WaitList::wake(set_wake);
  }
}

// The bottom of a task's coroutine thread. Unlike co_spawn's, it reports the end inline: no
// extra trip through the scheduler for a task that never suspended.
EntryPoint task_entry(std::shared_ptr<TaskState> st, Task<void> task) {
  bool skip;
  {
    std::lock_guard lk(st->m);
    skip = st->abort_requested;
  }
  std::exception_ptr e;
  if (!skip) {
    try {
      co_await std::move(task);
    } catch (...) {
      e = std::current_exception();
    }
  } else {
    // A task aborted before it ran still owns its frame: it goes (and what its parameters hold
    // is given back) before a joiner is told the task has finished.
    [[maybe_unused]] auto dropped = std::move(task);
  }
  on_finished(st, e);
}

// Holds a task until its executor runs it.
struct StartTask {
  std::shared_ptr<TaskState> st;
  Task<void> task;
  void operator()() {
    auto* s = st.get();
    launch_inline(task_entry(std::move(st), std::move(task)), s->ex, s->signal.slot());
  }
};

// A runtime context has one thread, which serialises everything on it: a task there needs no
// strand. On any other context (possibly run by several threads) the task gets a strand of its
// own, never one stacked on a strand it was handed.
asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) {
    if (is_shard(io->context())) return ex;
    return asio::make_strand(*io);
  }
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    auto inner = s->get_inner_executor();
    if (is_shard(inner.context())) return inner;
    return asio::make_strand(inner);
  }
  return asio::make_strand(ex);
}

std::shared_ptr<TaskState> make_task(const asio::any_io_executor& ex, std::string_view target) {
  auto st = std::make_shared<TaskState>();
  st->target = target;
  st->ex = task_executor(ex);
  return st;
}

// Runs at once on the calling thread when that is the thread of the task's context (as co_spawn
// did), otherwise on that thread once it gets to it.
void launch(std::shared_ptr<TaskState> st, Task<void> task) {
  auto ex = st->ex;
  asio::dispatch(ex, StartTask{std::move(st), std::move(task)});
}

void abort_task(const std::shared_ptr<TaskState>& st) {
  {
    std::lock_guard lk(st->m);
    if (st->finished || st->abort_requested) return;
    st->abort_requested = true;
  }
  asio::post(st->ex, [st] {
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
  LeaveOnExit leave(st->m, st->joiners, w.get());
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

JoinHandle spawn(Task<void> task, std::string_view target) { return spawn(executor(), std::move(task), target); }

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
  spawn(state_->ex ? state_->ex : executor(), std::move(task), target);
}

void TaskSet::spawn(const asio::any_io_executor& ex, Task<void> task, std::string_view target) {
  if (!state_) state_ = std::make_shared<detail::TaskSetState>();  // moved-from set, reused
  auto st = detail::make_task(ex, target);
  st->set = state_;
  {
    std::lock_guard lk(state_->m);
    st->set_index = state_->running.size();
    state_->running.push_back(st);
  }
  detail::launch(std::move(st), std::move(task));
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
    detail::LeaveOnExit leave(s->m, s->waiters, w.get());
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
  CancelHook* hooks = nullptr;  // run (under m) when cancelled
};

struct TokenAccess {
  static CancelNode& node(const CancellationToken& t) { return *t.node_; }
};

namespace {

// False when the token is already cancelled (the hook is not installed).
bool hook_cancel(CancelNode& node, CancelHook& h) {
  std::lock_guard lk(node.m);
  if (node.cancelled.load(std::memory_order_relaxed)) return false;
  h.prev = nullptr;
  h.next = node.hooks;
  if (node.hooks) node.hooks->prev = &h;
  node.hooks = &h;
  h.linked = true;
  return true;
}

// After this returns the hook is not running and will not run.
void unhook_cancel(CancelNode& node, CancelHook& h) {
  std::lock_guard lk(node.m);
  if (!h.linked) return;
  if (h.prev) {
    h.prev->next = h.next;
  } else {
    node.hooks = h.next;
  }
  if (h.next) h.next->prev = h.prev;
  h.prev = h.next = nullptr;
  h.linked = false;
}

}  // namespace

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
    for (CancelHook* h = std::exchange(node->hooks, nullptr); h;) {
      CancelHook* next = h->next;
      h->prev = h->next = nullptr;
      h->linked = false;
      h->fire(h);
      h = next;
    }
  }
  WaitList::wake(wake);
  for (auto& c : children) {
    if (auto child = c.lock()) cancel_node(child);
  }
}
}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::CancelNode>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancelNode> node) : node_(std::move(node)) {}

void CancellationToken::cancel() const { detail::cancel_node(node_); }

bool CancellationToken::is_cancelled() const { return node_->cancelled.load(std::memory_order_acquire); }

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
  detail::LeaveOnExit leave(node->m, node->waiters, w.get());
  co_await detail::wait(w);
}

// ---- race ----
//
// The operation runs in place: as a coroutine thread of its own on the racing task's executor,
// started and finished inline (no task, no trip through the scheduler), with a cancellation
// signal of its own. The token and the deadline only post to that executor, which emits that
// signal; the racing coroutine parks until the operation's thread has ended, so the operation
// is always over, and whatever value it produced kept, when race() returns.

namespace detail {
namespace {

struct RaceState : std::enable_shared_from_this<RaceState> {
  explicit RaceState(asio::any_io_executor ex) : ex(std::move(ex)) {}

  // On the task's executor: cancels the operation for the token or the deadline.
  void trigger() {
    if (op_done || fired) return;
    fired = true;
    signal.emit(asio::cancellation_type::terminal);
  }

  static void post_trigger(RaceState* self) {
    // The owner is parked and still holds a reference while a hook or deadline is installed.
    asio::post(self->ex, [s = self->shared_from_this()] { s->trigger(); });
  }

  asio::any_io_executor ex;  // the racing task's
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool op_done = false;
  bool fired = false;                      // the token or the deadline cancelled the operation
  bool outer_cancelled = false;            // the racing task itself was cancelled (abort)
  std::move_only_function<void()> resume;  // the parked racing coroutine

  struct Hook : CancelHook {
    RaceState* self;
  };
  struct Deadline : DeadlineEntry {
    RaceState* self;
  };
  Hook hook{{[](CancelHook* h) { post_trigger(static_cast<Hook*>(h)->self); }}, this};
  Deadline deadline{{TimePoint{}, [](DeadlineEntry* e) { post_trigger(static_cast<Deadline*>(e)->self); }}, this};
};

// The operation's frames destroyed unfinished (the runtime going away): the parked racing
// coroutine goes with them instead of waiting forever.
struct RaceFinish {
  RaceState* st;  // kept alive by race_entry's parameter
  ~RaceFinish() {
    if (!st) return;
    st->op_done = true;
    auto parked = std::exchange(st->resume, nullptr);
  }
};

EntryPoint race_entry(Task<void> op, std::shared_ptr<RaceState> st) {
  RaceFinish finish{st.get()};
  try {
    co_await std::move(op);
  } catch (...) {
    st->error = std::current_exception();
  }
  finish.st = nullptr;
  st->op_done = true;
  // Resumes the racing coroutine inline, on the task's executor.
  if (auto resume = std::exchange(st->resume, nullptr)) resume();
}

// Forwards a cancellation of the racing task (abort) to the operation.
struct OuterCancel {
  RaceState* st;
  void operator()(asio::cancellation_type_t type) {
    if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) st->outer_cancelled = true;
    st->signal.emit(type);
  }
};

struct ParkRace {
  RaceState* st;
  template <class Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<OuterCancel>(OuterCancel{st});
    st->resume = [h = std::forward<Handler>(handler)]() mutable { std::move(h)(); };
  }
};

}  // namespace

Task<RaceEnd> race_erased(Task<void> op, const CancellationToken* token, std::optional<Duration> timeout) {
  if (token && token->is_cancelled()) co_return RaceEnd::Cancelled;
  if (!token && !timeout) {
    co_await std::move(op);
    co_return RaceEnd::Completed;
  }
  std::optional<TimePoint> due;
  if (timeout) due = std::chrono::steady_clock::now() + *timeout;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RaceState>(std::move(ex));
  launch_inline(race_entry(std::move(op), st), st->ex, st->signal.slot());
  if (!st->op_done) {
    // Taken out again however this frame is left.
    struct Armed {
      RaceState* st;
      CancelNode* node = nullptr;
      Deadlines* queue = nullptr;
      ~Armed() {
        if (node) unhook_cancel(*node, st->hook);
        if (queue) remove_deadline(*queue, st->deadline);
      }
    } armed{st.get()};
    if (token) {
      armed.node = &TokenAccess::node(*token);
      if (!hook_cancel(*armed.node, st->hook)) st->trigger();
    }
    if (due && !st->fired) {
      st->deadline.at = *due;
      armed.queue = &deadlines_for(st->ex);
      add_deadline(*armed.queue, st->deadline, st->ex);
    }
    // Nothing else of this task runs until we are parked: the operation cannot end before.
    ParkRace park{st.get()};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
  }
  if (!st->error) co_return RaceEnd::Completed;
  // The operation failed. Its own failure counts, and so does the end of the racing task. An
  // operation cancelled while the token is cancelled lost to the token (even when its
  // cancellation came another way, as closing its socket); one this race cancelled at its
  // deadline lost to the time.
  if (st->outer_cancelled || !is_abort(st->error)) std::rethrow_exception(st->error);
  if (token && token->is_cancelled()) co_return RaceEnd::Cancelled;
  if (st->fired) co_return RaceEnd::TimedOut;
  std::rethrow_exception(st->error);
}

}  // namespace detail

// ---- Interrupt ----

namespace detail {

struct InterruptState : std::enable_shared_from_this<InterruptState> {
  explicit InterruptState(asio::any_io_executor e) : ex(std::move(e)) {}

  // On the task's executor.
  void emit() {
    if (bound) signal.emit(asio::cancellation_type::terminal);
  }
  // The hook and the deadline fire on other threads, holding their locks: they only post. The
  // interrupt is alive while they fire (its destructor takes them out first); the post keeps the
  // state for itself.
  void post_token() {
    asio::post(ex, [s = shared_from_this()] {
      // A token replaced since is not what fired.
      if (s->token && s->token->is_cancelled()) s->emit();
    });
  }
  void post_deadline() {
    asio::post(ex, [s = shared_from_this(), r = round] {
      if (r != s->round) return;
      s->passed = true;
      s->emit();
    });
  }
  void unhook() {
    if (!token) return;
    unhook_cancel(TokenAccess::node(*token), hook);
  }
  void disarm() {
    if (queue) remove_deadline(*std::exchange(queue, nullptr), deadline);
  }

  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  std::optional<CancellationToken> token;
  bool bound = false;   // an operation holds the slot
  bool outer = false;   // the awaiting task's abort was passed on to the bound operation
  bool passed = false;  // the deadline set last passed
  std::optional<TimePoint> due;
  Deadlines* queue = nullptr;  // while the deadline is queued
  // Which deadline a fire belongs to: written on the executor after the entry left the queue,
  // read by its fire under the queue's lock.
  std::uint64_t round = 0;

  struct Hook : CancelHook {
    InterruptState* self;
  };
  struct Deadline : DeadlineEntry {
    InterruptState* self;
  };
  Hook hook{{[](CancelHook* h) { static_cast<Hook*>(h)->self->post_token(); }}, this};
  Deadline deadline{{TimePoint{}, [](DeadlineEntry* e) { static_cast<Deadline*>(e)->self->post_deadline(); }},
                    this};
};

namespace {
// An abort of the awaiting task, passed on to the bound operation. It cannot outlive the
// interrupt: the awaiting task's completion handler (use_awaitable) clears the task's slot when the
// operation completes.
struct ForwardOuter {
  InterruptState* st;
  void operator()(asio::cancellation_type_t type) {
    if (type != asio::cancellation_type::none) st->outer = true;
    st->signal.emit(type);
  }
};
}  // namespace

}  // namespace detail

Interrupt::Interrupt(asio::any_io_executor ex) : state_(std::make_shared<detail::InterruptState>(std::move(ex))) {}

Interrupt::~Interrupt() {
  state_->unhook();
  state_->disarm();
  state_->bound = false;
}

void Interrupt::watch(const CancellationToken& token) {
  auto& st = *state_;
  st.unhook();
  st.token = token;
  // Not installed when the token is cancelled already: the caller looks at it before each operation.
  (void)detail::hook_cancel(detail::TokenAccess::node(token), st.hook);
}

void Interrupt::set_deadline(std::optional<TimePoint> at) {
  auto& st = *state_;
  if (at == st.due) return;
  st.disarm();
  ++st.round;
  st.passed = false;
  st.due = at;
  if (!at) return;
  st.deadline.at = *at;
  st.queue = &detail::deadlines_for(st.ex);
  detail::add_deadline(*st.queue, st.deadline, st.ex);
}

bool Interrupt::deadline_passed() const { return state_->passed; }

void Interrupt::fire() { state_->emit(); }

namespace {
// A wait that never completes by itself, on the interrupt's slot.
struct StartWait {
  asio::steady_timer& timer;
  Interrupt& interrupt;
  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = interrupt.bind(asio::get_associated_cancellation_slot(handler));
    timer.async_wait(asio::bind_cancellation_slot(slot, std::forward<Handler>(handler)));
  }
};
}  // namespace

Task<void> Interrupt::wait() {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(asio::steady_timer::time_point::max());
  struct Unbind {
    Interrupt& interrupt;
    ~Unbind() { interrupt.unbind(); }
  };
  {
    StartWait start{timer, *this};
    const Unbind unbind{*this};
    (void)co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                        void(boost::system::error_code)>(start, asio::as_tuple(asio::use_awaitable));
  }
  // The task's own abort ends it here, as it would have ended any other wait.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::cancellation_slot Interrupt::bind(asio::cancellation_slot outer) {
  auto& st = *state_;
  if (outer.is_connected()) outer.template emplace<detail::ForwardOuter>(detail::ForwardOuter{&st});
  st.bound = true;
  st.outer = false;
  return st.signal.slot();
}

bool Interrupt::outer_fired() const { return state_->outer; }

void Interrupt::unbind() {
  auto& st = *state_;
  st.bound = false;
  // The completed operation's handler stays in the slot otherwise; the next binds its own.
  st.signal.slot().clear();
}

}  // namespace velk::async
