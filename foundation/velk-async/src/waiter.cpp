// The waiter state machine behind every suspension point of the kit.
//
// A waiter leaves Pending exactly once, under its own mutex: to Notified (a wake), Cancelled
// (the task's cancellation slot fired, or the owner abandoned the wait) or TimedOut. Whoever
// makes the transition owns the stored completion. The completion is always queued to the
// awaiting task's executor, never run inline, so no primitive's lock is ever held while a task
// resumes, and cancellation slots are only touched in the task's own context.
#include <velk/async/detail/waiter.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <mutex>
#include <vector>

#include "internal.hpp"

namespace velk::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct Waiter : std::enable_shared_from_this<Waiter> {
  enum class State : std::uint8_t { Pending, Notified, Cancelled, TimedOut };

  mutable std::mutex m;
  State state = State::Pending;
  std::uint64_t value = 0;
  // The waker has promised its wake (pin): a cancellation of the awaiting task no longer ends the
  // wait.
  bool pinned = false;
  std::move_only_function<void(error_code)> complete;  // set while armed
  // While armed the waiter is listed in the registry (under the registry's mutex).
  const void* context = nullptr;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool listed = false;
  std::uint8_t shard = 0;  // which registry list holds it while listed
};

WaiterPtr make_waiter() { return std::make_shared<Waiter>(); }

namespace {

// Every armed waiter, so that a runtime shutting down can destroy the tasks parked on the kit's
// primitives (their frames own the waiter that owns their completion: nobody else would).
// Lock order: Waiter::m, then Registry::m. Never destroyed: runtimes may stop during exit.
struct Registry {
  std::mutex m;
  Waiter* head = nullptr;

  void add(Waiter& w) {
    std::lock_guard lk(m);
    w.prev = nullptr;
    w.next = head;
    if (head) head->prev = &w;
    head = &w;
    w.listed = true;
  }
  void remove(Waiter& w) {
    if (!w.listed) return;
    std::lock_guard lk(m);
    if (w.prev) {
      w.prev->next = w.next;
    } else {
      head = w.next;
    }
    if (w.next) w.next->prev = w.prev;
    w.prev = w.next = nullptr;
    w.listed = false;
  }
};

// Sharded by waiter address: every wait and wake passes through here, from every thread.
constexpr std::size_t kShards = 16;

Registry* registries() {
  static auto* r = new Registry[kShards];
  return r;
}

Registry& registry_of(Waiter& w) { return registries()[w.shard]; }

// Leaves Pending for `to`; runs the armed completion (if any) with `ec` after unlocking. A task's
// cancellation (`by_task`) leaves a pinned waiter pending.
bool transition(Waiter& w, Waiter::State to, error_code ec, std::uint64_t value = 0, bool by_task = false) {
  std::move_only_function<void(error_code)> complete;
  {
    std::lock_guard lk(w.m);
    if (w.state != Waiter::State::Pending || (by_task && w.pinned)) return false;
    w.state = to;
    w.value = value;
    complete = std::move(w.complete);
    registry_of(w).remove(w);
  }
  if (complete) complete(ec);
  return true;
}

error_code code_for(Waiter::State s) {
  switch (s) {
    case Waiter::State::Notified:
      return {};
    case Waiter::State::TimedOut:
      return asio::error::timed_out;
    default:
      return asio::error::operation_aborted;
  }
}

struct CancelHandler {
  WaiterPtr w;
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      transition(*w, Waiter::State::Cancelled, asio::error::operation_aborted, 0, true);
    }
  }
};

template <class Handler>
void arm(const WaiterPtr& w, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto post_to_owner = [](Handler h, error_code ec) {
    auto ex = asio::get_associated_executor(h);
    // A continuation of the waker: on a runtime thread it is queued to that thread rather than
    // waking an idle one, which costs more than the wait it ends.
    asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  };
  std::unique_lock lk(w->m);
  if (w->state != Waiter::State::Pending) {
    const error_code ec = code_for(w->state);
    lk.unlock();
    post_to_owner(std::move(handler), ec);
    return;
  }
  // Installed before the completion is published: both run on this task's executor, so the
  // slot cannot fire before this function returns.
  if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{w});
  w->context = &asio::query(asio::get_associated_executor(handler), asio::execution::context);
  w->complete = [h = std::move(handler), post_to_owner](error_code ec) mutable { post_to_owner(std::move(h), ec); };
  w->shard = static_cast<std::uint8_t>((reinterpret_cast<std::uintptr_t>(w.get()) >> 6) % kShards);
  registry_of(*w).add(*w);
}

struct ArmWaiter {
  WaiterPtr w;
  template <class Handler>
  void operator()(Handler&& h) const {
    arm(w, std::forward<Handler>(h));
  }
};

}  // namespace

bool notify(Waiter& w, std::uint64_t value) { return transition(w, Waiter::State::Notified, {}, value); }

bool cancel(Waiter& w) { return transition(w, Waiter::State::Cancelled, asio::error::operation_aborted); }

bool pin(Waiter& w) {
  std::lock_guard lk(w.m);
  if (w.state != Waiter::State::Pending) return false;
  w.pinned = true;
  return true;
}

std::uint64_t value(const Waiter& w) {
  std::lock_guard lk(w.m);
  return w.value;
}

bool notified(const Waiter& w) {
  std::lock_guard lk(w.m);
  return w.state == Waiter::State::Notified;
}

Task<void> wait(WaiterPtr w) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  ArmWaiter init{w};  // named: see the note on closures in co_await in runtime.hpp
  co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
  if (ec) throw boost::system::system_error(ec);
}

Task<bool> wait_unless_cancelled(WaiterPtr w) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  ArmWaiter init{w};  // named: see the note on closures in co_await in runtime.hpp
  co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
  co_return !ec;
}

Task<bool> wait_for(WaiterPtr w, Duration timeout) {
  // The runtime's deadline queue rather than a timer per wait: lock_for and friends run often.
  struct Deadline : DeadlineEntry {
    Waiter* w;
  };
  struct Armed {
    Deadline d;
    Deadlines* queue = nullptr;
    ~Armed() {
      if (queue) remove_deadline(*queue, d);
    }
  } armed{Deadline{{std::chrono::steady_clock::now() + timeout,
                    [](DeadlineEntry* e) {
                      transition(*static_cast<Deadline*>(e)->w, Waiter::State::TimedOut, asio::error::timed_out);
                    }},
                   w.get()}};
  auto ex = co_await asio::this_coro::executor;
  armed.queue = &deadlines_for(ex);
  add_deadline(*armed.queue, armed.d, ex);
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  ArmWaiter init{w};  // named: see the note on closures in co_await in runtime.hpp
  co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
  if (ec && ec != asio::error::timed_out) throw boost::system::system_error(ec);
  co_return !ec;
}

void drop_parked(const void* context) {
  for (;;) {
    std::vector<WaiterPtr> batch;
    for (std::size_t i = 0; i < kShards; ++i) {
      auto& r = registries()[i];
      std::lock_guard lk(r.m);
      for (Waiter* w = r.head; w; w = w->next) {
        if (w->context != context) continue;
        if (auto p = w->weak_from_this().lock()) batch.push_back(std::move(p));
      }
    }
    if (batch.empty()) return;
    for (auto& w : batch) {
      std::move_only_function<void(error_code)> complete;
      {
        std::lock_guard lk(w->m);
        if (w->state != Waiter::State::Pending) continue;
        w->state = Waiter::State::Cancelled;
        complete = std::move(w->complete);
        registry_of(*w).remove(*w);
      }
      // Destroying the completion destroys the parked coroutine frames; their destructors run.
      complete = nullptr;
    }
  }
}

Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace velk::async::detail
