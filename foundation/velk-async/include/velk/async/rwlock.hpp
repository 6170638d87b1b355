#pragma once
// A fair asynchronous read-write lock: requests are served in arrival order, consecutive readers
// together; a queued writer holds back readers that arrive after it. Abandoned waits never take
// or lose the lock.
#include <velk/async/task.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <velk/async/detail/waiter.hpp>

namespace velk::async {

class RwLock;

class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard();
  void unlock();

 private:
  friend class RwLock;
  explicit ReadGuard(RwLock* l) : lock_(l) {}
  RwLock* lock_;
};

class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard();
  void unlock();

 private:
  friend class RwLock;
  explicit WriteGuard(RwLock* l) : lock_(l) {}
  RwLock* lock_;
};

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  Task<std::optional<ReadGuard>> read_for(Duration timeout);
  Task<std::optional<WriteGuard>> write_for(Duration timeout);
  // Tasks queued (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  friend class ReadGuard;
  friend class WriteGuard;
  struct Entry {
    detail::WaiterPtr waiter;
    bool writer;
  };
  bool try_acquire_or_enqueue(const detail::WaiterPtr& w, bool writer);
  void release_read();
  void release_write();
  void abandon_as(const detail::WaiterPtr& w, bool writer);
  // Hands the lock to the head of the queue as far as it can; called with m_ held.
  void grant_locked();

  mutable std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Entry> queue_;
};

}  // namespace velk::async
