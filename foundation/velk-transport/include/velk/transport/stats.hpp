// Traffic counters kept by every link and served connection. Only ever
// increased; relaxed atomic adds (no ordering with other memory is needed).
#pragma once

#include <atomic>
#include <cstdint>

namespace velk::transport {

struct LinkStats {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> errors{0};

  struct Snapshot {
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_received = 0;
    std::uint64_t errors = 0;
    bool operator==(const Snapshot&) const = default;
  };

  Snapshot snapshot() const {
    return {bytes_sent.load(std::memory_order_relaxed), bytes_received.load(std::memory_order_relaxed),
            frames_sent.load(std::memory_order_relaxed), frames_received.load(std::memory_order_relaxed),
            errors.load(std::memory_order_relaxed)};
  }

  void count_received(std::uint64_t n) {
    bytes_received.fetch_add(n, std::memory_order_relaxed);
    frames_received.fetch_add(1, std::memory_order_relaxed);
  }
  void count_sent(std::uint64_t n) {
    bytes_sent.fetch_add(n, std::memory_order_relaxed);
    frames_sent.fetch_add(1, std::memory_order_relaxed);
  }
  void count_error() { errors.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace velk::transport
