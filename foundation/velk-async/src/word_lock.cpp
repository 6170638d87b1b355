#include <velk/async/word_lock.hpp>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velk::async {
namespace {

inline std::uint32_t* futex_word(std::atomic<std::uint32_t>& w) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&w);
}

}  // namespace

void WordLock::lock_contended() noexcept {
  // No looking again before sleeping: on a machine with every processor taken the holder may be off
  // its processor, and any time spent looking is time it needs. From here the word says someone may
  // sleep on it, so the release that frees it wakes one. A thread that takes it this way keeps that
  // mark (it cannot know whether others still sleep), at the cost of one spare wake-up call at its
  // own release.
  while (word_.exchange(kHeldWaited, std::memory_order_acquire) != kFree)
    ::syscall(SYS_futex, futex_word(word_), FUTEX_WAIT_PRIVATE, kHeldWaited, nullptr, nullptr, 0);
}

void WordLock::wake_one() noexcept {
  ::syscall(SYS_futex, futex_word(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace velk::async
