// The limit on error-carrying frame records every simulator applies, so that a peer flooding a
// device with bad frames cannot flood the interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velk::sim {

// Error-carrying records are limited to kPerWindow per one-second window; error-free records
// always pass (and fill the window). The first record forwarded in a later window carries how
// many were discarded: "<error> [dropped N]", or "[dropped N]" on a record without an error.
class FrameWindow {
 public:
  static constexpr std::size_t kPerWindow = 10;
  using Clock = std::chrono::steady_clock;

  explicit FrameWindow(Clock::time_point start) : start_(start) {}
  // None: discard the record. Otherwise the record's error text (possibly with the note).
  std::optional<std::optional<std::string>> admit(Clock::time_point now, std::optional<std::string> error);

 private:
  Clock::time_point start_;
  std::size_t count_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace velk::sim
