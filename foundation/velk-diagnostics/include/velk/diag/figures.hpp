#pragma once
// The figures that the health verdict judges and the commands show: the machine's environment,
// the resource use of the own process tree with a short history, and watched event streams.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/diag/probe.hpp"
#include "velk/json/value.hpp"

namespace velk::diag {

class Diagnostics;

struct Environment {
  std::optional<std::uint64_t> cores;
  std::optional<std::uint64_t> ram_total_mb;
  std::vector<std::string> gpu_adapters;
  std::optional<std::string> os;
  std::optional<Webview2Info> webview2;
  bool webview2_possible = true;  // false: no WebView2 on this platform, reported as webkitgtk
  std::optional<std::string> webkitgtk;
  std::string arch;
  std::uint64_t collected_at_ms = 0;
  bool software_rendering_suspect = false;
  std::optional<bool> rdp_session;
  friend bool operator==(const Environment&, const Environment&) = default;
};

struct ChildGroup {
  std::string name;
  std::uint64_t procs = 0;
  double rss_mb = 0;
  double cpu_pct = 0;
};

struct ProcessFigures {
  std::uint32_t self_pid = 0;
  std::string self_name;
  double self_rss_mb = 0;
  double self_cpu_pct = 0;
  std::uint64_t tree_proc_count = 0;
  double tree_rss_mb = 0;
  double tree_cpu_pct = 0;
  std::vector<ChildGroup> children;
  std::vector<double> history_cpu_pct;
  std::vector<double> history_rss_mb;
};

struct StreamGate {
  std::string key;
  std::optional<double> expected_hz;
  double actual_hz = 0;
  std::optional<std::string> gate;
  std::optional<bool> gate_open;
  std::optional<double> stalled_for_s;
};

inline constexpr std::size_t kHistoryLen = 60;
inline constexpr std::size_t kMaxChildGroups = 12;
inline constexpr double kMaxCpuPct = 6400.0;
inline constexpr std::uint64_t kEnvCacheSecs = 600;

// x * 10 rounded half away from zero, / 10.
double round1(double x);
// True when every adapter name looks like a software or remote display (empty list: the RDP
// answer decides).
bool software_rendering_suspect(const std::vector<std::string>& adapters, std::optional<bool> rdp);

ProcessFigures sample_process_figures(const Diagnostics& diag);
std::vector<StreamGate> collect_stream_figures(const Diagnostics& diag);

namespace report {
json::Value environment(const Environment& env);
json::Value process(const ProcessFigures& p);
json::Value streams(const StreamGate& s);
json::Value streams(const std::vector<StreamGate>& list);
// A finite number, or null.
json::Value number(double d);
}  // namespace report

}  // namespace velk::diag
