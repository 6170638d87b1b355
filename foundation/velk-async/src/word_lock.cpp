#include <velk/async/word_lock.hpp>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velk::async {
namespace {

// A holder keeps the word for a few dozen instructions; a sleep and its wake-up cost thousands and
// two switches. A few looks first, but no more: on a machine with every processor taken the holder
// may be off its processor, and looking longer only burns the time it needs.
constexpr int kLooks = 4;

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

inline std::uint32_t* futex_word(std::atomic<std::uint32_t>& w) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&w);
}

}  // namespace

void WordLock::lock_contended() noexcept {
  for (int i = 0; i < kLooks; ++i) {
    relax();
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    if (seen == kHeldWaited) break;  // others sleep on it already: queue behind them
    if (seen == kFree && word_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  // From here the word says someone may sleep on it, so the release that frees it wakes one. A
  // thread that takes it this way keeps that mark (it cannot know whether others still sleep), at
  // the cost of one spare wake-up call at its own release.
  while (word_.exchange(kHeldWaited, std::memory_order_acquire) != kFree)
    ::syscall(SYS_futex, futex_word(word_), FUTEX_WAIT_PRIVATE, kHeldWaited, nullptr, nullptr, 0);
}

void WordLock::wake_one() noexcept {
  ::syscall(SYS_futex, futex_word(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace velk::async
