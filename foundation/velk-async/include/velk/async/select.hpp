#pragma once
// A biased select of one operation against a cancellation token and a timeout. The token is
// checked first. When the operation completes at the same moment as the token or the timer, its
// result is never lost: the operation is cancelled and awaited, and a value it still produced
// is returned (a frame delimited by silence must not lose its last read).
#include <velk/async/cancel.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/task.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace velk::async {

struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

template <class T>
class Raced {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  Raced(Value v) : v_(std::in_place_index<0>, std::move(v)) {}
  Raced(Cancelled) : v_(std::in_place_index<1>) {}
  Raced(TimedOut) : v_(std::in_place_index<2>) {}

  bool completed() const { return v_.index() == 0; }
  bool cancelled() const { return v_.index() == 1; }
  bool timed_out() const { return v_.index() == 2; }
  explicit operator bool() const { return completed(); }

  Value& value() & { return std::get<0>(v_); }
  const Value& value() const& { return std::get<0>(v_); }
  Value&& value() && { return std::get<0>(std::move(v_)); }
  Value& operator*() & { return value(); }
  Value* operator->() { return &value(); }

 private:
  std::variant<Value, Cancelled, TimedOut> v_;
};

namespace detail {

enum class RaceEnd { Completed, Cancelled, TimedOut };

// `op` records its own completion; the result tells which of token or timer ended the race when
// `op` did not complete. `op` has always ended when this returns.
Task<RaceEnd> race_erased(Task<void> op, const CancellationToken* token, std::optional<Duration> timeout);

inline Task<void> store_flag(Task<void> task, bool& done) {
  co_await std::move(task);
  done = true;
}

}  // namespace detail

template <class T>
Task<Raced<T>> race(Task<T> op, const CancellationToken* token, std::optional<Duration> timeout) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    const auto end = co_await detail::race_erased(detail::store_flag(std::move(op), done), token, timeout);
    if (done) co_return Raced<T>(std::monostate{});
    if (end == detail::RaceEnd::Cancelled) co_return Raced<T>(Cancelled{});
    co_return Raced<T>(TimedOut{});
  } else {
    std::optional<T> out;
    const auto end = co_await detail::race_erased(detail::store_into(std::move(op), out), token, timeout);
    if (out) co_return Raced<T>(std::move(*out));
    if (end == detail::RaceEnd::Cancelled) co_return Raced<T>(Cancelled{});
    co_return Raced<T>(TimedOut{});
  }
}

template <class T>
Task<Raced<T>> race(Task<T> op, const CancellationToken& token, std::optional<Duration> timeout = std::nullopt) {
  return race(std::move(op), &token, timeout);
}

// nullopt when the time ran out first.
template <class T>
Task<std::optional<typename Raced<T>::Value>> timeout(Duration limit, Task<T> op) {
  auto r = co_await race(std::move(op), nullptr, limit);
  if (!r.completed()) co_return std::nullopt;
  co_return std::move(r).value();
}

}  // namespace velk::async
