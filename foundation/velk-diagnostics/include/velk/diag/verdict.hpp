#pragma once
// The health verdict: eleven rules over the figures, counters and flags of the diagnostics
// state, with the thresholds of "diag-rules.json".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velk/diag/figures.hpp"
#include "velk/json/value.hpp"

namespace velk::diag {

enum class Severity { Info = 0, Warn = 1, Crit = 2 };
enum class HealthLevel { Ok = 0, Warn = 1, Err = 2 };

std::string_view to_string(Severity s);     // "info", "warn", "crit"
std::string_view to_string(HealthLevel l);  // "ok", "warn", "err"

struct Finding {
  std::string id;
  Severity severity = Severity::Info;
  json::Value detail;  // an object (members by ascending key), or null
};

struct Verdict {
  std::vector<Finding> findings;
  HealthLevel level = HealthLevel::Ok;
  ProcessFigures process;
  std::vector<StreamGate> streams;
  std::chrono::steady_clock::time_point evaluated_at{};
  std::uint64_t errors_60s = 0;
  std::uint64_t timeouts_60s = 0;
  std::uint64_t lagged_recent = 0;
  bool panicked = false;
  bool dirty_prev_run = false;
  bool had_panic = false;
};

struct RuleConfig;

// Everything the rules look at, gathered by `evaluate`; rules are a pure function of it.
struct RuleInputs {
  const ProcessFigures* process = nullptr;
  const std::vector<StreamGate>* streams = nullptr;
  const Environment* env = nullptr;
  double poll_secs = 5.0;
  std::uint64_t errors_60s = 0;
  std::uint64_t timeouts_60s = 0;
  std::uint64_t lagged_recent = 0;
  bool panicked = false;
  bool dirty_prev_run = false;
  bool had_panic = false;
  double capacity = 100.0;
};

// Applies the rules in table order, sorts by severity (stable) and derives the level.
std::vector<Finding> apply_rules(const RuleInputs& in, const RuleConfig& rules);
HealthLevel level_of(const std::vector<Finding>& findings);
// Least-squares slope of the RSS history per second (0 below four points).
double rss_slope(const std::vector<double>& history, double poll_secs);

// One evaluation; advances the shared history, counters and error ring, flushes the blackbox
// and stores a copy as the latest verdict.
Verdict evaluate(const Diagnostics& diag);

namespace report {
// {"findings": [...], "level": "..."} with generic (sorted) objects.
json::Value health(const Verdict& v);
json::Value finding(const Finding& f);
}  // namespace report

}  // namespace velk::diag
