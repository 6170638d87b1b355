#pragma once
// A closable counting semaphore with FIFO waiters. A pending acquire that is dropped takes no
// permit; closing wakes every waiter with nullopt.
#include <velk/async/task.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace velk::async {

namespace detail {
struct SemaphoreState;
}

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }
  // Drops the permits without returning them to the semaphore.
  void forget();

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n) : state_(std::move(s)), count_(n) {}
  void release();
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // nullopt when the semaphore is (or gets) closed.
  Task<std::optional<SemaphorePermit>> acquire(std::size_t n = 1);
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  void close();
  bool is_closed() const;
  void add_permits(std::size_t n);
  std::size_t available() const;
  // Tasks queued in acquire() (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace velk::async
