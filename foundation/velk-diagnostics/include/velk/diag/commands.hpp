#pragma once
// Bodies of the diagnostic commands and the health task. The shell's router decodes arguments
// and encodes answers; these answer JSON values or text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velk/async/task.hpp"
#include "velk/diag/diagnostics.hpp"
#include "velk/json/value.hpp"

namespace velk::async {
class Clock;
}

namespace velk::diag {

inline constexpr std::string_view kPrivacyNote =
    "environment, metrics and error text only; no project config, no frame/register data";
inline constexpr std::uint32_t kBlackboxTailMax = 500;
inline constexpr std::size_t kReportTail = 200;
inline constexpr std::chrono::seconds kEmitInterval{10};
inline constexpr std::string_view kDiagUpdateEvent = "diag:update";

// "diag_snapshot": the live diagnostics object.
async::Task<json::Value> diag_snapshot(Diagnostics diag);
// "diag_report": the pretty report text (the router answers it as a JSON string value);
// error "json: {}" when it cannot be written.
async::Task<std::expected<std::string, std::string>> diag_report(Diagnostics diag);
// "diag_blackbox": the newest records (tail 0 gives 1, at most 500), oldest first.
json::Value diag_blackbox(const Diagnostics& diag, std::uint32_t tail);

// The "diag:update" payload of a verdict (fixed member order).
std::string diag_update_payload(const Verdict& v);
// "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z" of a wall-clock time in ms.
std::string utc_text(std::uint64_t unix_ms);
// "no issues detected" or "{} crit, {} warn, {} info: {ids}".
std::string verdict_summary(const Verdict& v);

// When a health cycle emits: the first time, on a level change, or 10 s after the last event.
class EmitGate {
 public:
  bool should_emit(std::chrono::steady_clock::time_point now, HealthLevel level);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_at_;
  std::optional<HealthLevel> last_level_;
};

// Emits one event to every web view; the result is not looked at.
using EmitFn = std::function<void(std::string_view event, std::string payload)>;

// The health task: sleep one poll interval, evaluate, emit "diag:update" when the gate says so;
// forever. Spawn it once from the setup step. `clock` (tests) paces the sleeps and the emit
// gate; nullptr is the system clock.
async::Task<void> health_task(Diagnostics diag, EmitFn emit, async::Clock* clock = nullptr);
// Spawns health_task on the global runtime (the handle is dropped: the task runs until exit).
void spawn_health_task(const Diagnostics& diag, EmitFn emit);

}  // namespace velk::diag
