#pragma once
// An asynchronous mutex that serves waiters in arrival order. A waiting lock() that is abandoned
// (task aborted, deadline passed) never takes the lock and never loses a hand-off.
#include <velk/async/task.hpp>

#include <deque>
#include <mutex>
#include <optional>

#include <velk/async/detail/waiter.hpp>

namespace velk::async {

class Mutex;

class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard();
  void unlock();  // releases early

 private:
  friend class Mutex;
  explicit MutexGuard(Mutex* m) : mutex_(m) {}
  Mutex* mutex_;
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();
  Task<std::optional<MutexGuard>> lock_for(Duration timeout);
  bool is_locked() const;
  // Tasks queued in lock() (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  friend class MutexGuard;
  bool try_acquire_or_enqueue(const detail::WaiterPtr& w);
  void release();
  void abandon(const detail::WaiterPtr& w);

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<detail::WaiterPtr> queue_;
};

}  // namespace velk::async
