#pragma once
// A lock in one 32-bit word, for data held for a few dozen instructions by threads that seldom meet
// there (a ring slot's record). Uncontended, lock and unlock are one atomic instruction each, inline.
// A thread that finds it held sleeps in the kernel on the word (futex) at once, never spinning or
// yielding, until the holder hands it on: it costs no processor while it waits, however long the
// holder is kept off one. Not recursive, not fair.
//
// Under ThreadSanitizer it tells the sanitizer it is a mutex, so lock-order and data-race reports
// treat it as one.
#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VELK_WORD_LOCK_TSAN 1
#endif

namespace velk::async {

class WordLock {
 public:
  constexpr WordLock() noexcept = default;
  WordLock(const WordLock&) = delete;
  WordLock& operator=(const WordLock&) = delete;
#ifdef VELK_WORD_LOCK_TSAN
  ~WordLock() { __tsan_mutex_destroy(this, 0); }
#endif

  void lock() noexcept {
#ifdef VELK_WORD_LOCK_TSAN
    __tsan_mutex_pre_lock(this, 0);
#endif
    std::uint32_t free = kFree;
    if (!word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        [[unlikely]]
      lock_contended();
#ifdef VELK_WORD_LOCK_TSAN
    __tsan_mutex_post_lock(this, 0, 0);
#endif
  }

  bool try_lock() noexcept {
#ifdef VELK_WORD_LOCK_TSAN
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
#endif
    std::uint32_t free = kFree;
    const bool got = word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
#ifdef VELK_WORD_LOCK_TSAN
    __tsan_mutex_post_lock(this, got ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
    return got;
  }

  void unlock() noexcept {
#ifdef VELK_WORD_LOCK_TSAN
    __tsan_mutex_pre_unlock(this, 0);
#endif
    if (word_.exchange(kFree, std::memory_order_release) == kHeldWaited) [[unlikely]]
      wake_one();
#ifdef VELK_WORD_LOCK_TSAN
    __tsan_mutex_post_unlock(this, 0);
#endif
  }

  // Held with a thread that may be asleep on it, waiting for the release: for diagnostics and tests.
  bool contended() const noexcept { return word_.load(std::memory_order_relaxed) == kHeldWaited; }

 private:
  // kHeldWaited: held, and a thread may be asleep on the word, so its release wakes one.
  static constexpr std::uint32_t kFree = 0, kHeld = 1, kHeldWaited = 2;
  void lock_contended() noexcept;
  void wake_one() noexcept;

  std::atomic<std::uint32_t> word_{kFree};
};

static_assert(sizeof(WordLock) == 4);

}  // namespace velk::async
