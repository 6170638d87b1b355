/*
 * Limits errors to a per-window quota; frames without one always pass but still use it up.
 */
#include "velk/sim/frame_window.hpp"

#include <utility>

namespace velk::sim {

std::optional<std::optional<std::string>> FrameWindow::admit(Clock::time_point now, std::optional<std::string> error) {
  if (now - start_ >= std::chrono::seconds(1)) {
    start_ = now;
    count_ = 0;
  }
  // An empty outer optional means drop; an empty inner one means admitted without an error.
  if (error && count_ >= kPerWindow) {
    ++dropped_;
    return std::nullopt;
  }
  if (count_ == 0 && dropped_ > 0) {
    const std::string note = "[dropped " + std::to_string(dropped_) + "]";
    error = error ? *error + " " + note : note;
    dropped_ = 0;
  }
  ++count_;
  return std::optional<std::optional<std::string>>(std::in_place, std::move(error));
}

}  // namespace velk::sim
