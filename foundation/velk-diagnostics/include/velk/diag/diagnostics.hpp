#pragma once
// The diagnostics state: created first at start-up, shared by one cheap handle by everything
// that counts events, records errors, writes the blackbox or reads health. Diagnostics never
// fails the program: every file or parse problem falls back to an empty or default value.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/diag/blackbox.hpp"
#include "velk/diag/figures.hpp"
#include "velk/diag/probe.hpp"
#include "velk/diag/verdict.hpp"
#include "velk/log/setup.hpp"

namespace velk::diag {

inline constexpr std::string_view kAppName = "brask-one";
inline constexpr std::string_view kAppVersion = "0.1.9";
inline constexpr std::string_view kProbeFileName = ".velk-diag-writable";
inline constexpr std::string_view kFallbackDirName = "velk-diagnostics";
inline constexpr std::string_view kRulesFileName = "diag-rules.json";
// Each running program's marker: "<name>.<pid>.running", written under a hidden name ending in
// ".new" first.
inline constexpr std::string_view kMarkerSuffix = ".running";
inline constexpr std::string_view kFreshMarkerSuffix = ".new";
// The log file is rotated at this size into "<name>.log.1"; the two files are all there is.
inline constexpr std::uint64_t kLogFileMaxBytes = std::uint64_t{4} << 20;
inline constexpr std::size_t kMaxErrorTimes = 1024;

struct DiagConfig {
  std::string name{kAppName};
  std::string version{kAppVersion};
  std::optional<std::filesystem::path> dir;
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(5);
  std::size_t ring_capacity = 4096;
  std::uint64_t max_file_bytes = 524'288;
  std::uint32_t keep_rotated = 1;
  // Tests inject a probe; empty = the platform's.
  std::shared_ptr<PlatformProbe> probe;
};

struct RuleConfig {
  std::uint32_t webview2_min_major = 110;
  double mem_warn_slope_mb_s = 2.0;
  double mem_warn_floor_mb = 512.0;
  double mem_crit_slope_mb_s = 4.0;
  double mem_crit_floor_mb = 1536.0;
  double cpu_warn_frac = 0.4;
  double cpu_crit_frac = 1.0;
  double storm_hz = 200.0;
  std::uint64_t error_warn_per_min = 10;
  std::uint64_t error_crit_per_min = 30;
  double stall_floor_secs = 3.0;
  double stall_interval_mult = 5.0;
  friend bool operator==(const RuleConfig&, const RuleConfig&) = default;
};

// The text of "diag-rules.json" as thresholds; any fault gives all defaults.
RuleConfig parse_rules(std::string_view text);

class DiagError {
 public:
  enum class Kind { Json, Io, SubscriberInit };
  DiagError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  // "json: {}", "io: {}", "subscriber init: {}"
  std::string message() const;

 private:
  Kind kind_;
  std::string cause_;
};

struct EventCount {
  std::uint64_t total = 0;
  std::uint64_t seen = 0;
};

// One watched event stream (no producer registers streams yet; the tables stay empty).
struct StreamWatch {
  std::string key;
  std::optional<std::string> gate;
  std::chrono::nanoseconds expected_interval{0};
  std::optional<std::chrono::steady_clock::time_point> last_event;
  std::uint64_t count = 0;
  std::uint64_t count_prev = 0;
};

class DeviceSummaryProvider;  // velk/diag/providers.hpp

// The shared state. Each container has its own short blocking lock, held for one update.
struct DiagState {
  std::string name;
  std::string version;
  std::filesystem::path dir;
  std::unique_ptr<Blackbox> blackbox;
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds poll_interval{};
  double poll_secs = 0;
  std::shared_ptr<PlatformProbe> env_probe;
  std::shared_ptr<PlatformProbe> proc_probe;

  struct Sampler {
    std::mutex mu;
    std::deque<std::pair<double, double>> history;  // (tree cpu %, tree rss MiB)
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> prev;
    std::uint32_t own_pid = 0;
  } sampler;

  struct EnvCache {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> at;
    std::optional<Environment> env;
  } env_cache;

  std::mutex streams_mu;
  std::map<std::string, StreamWatch> streams;
  std::mutex gates_mu;
  std::map<std::string, bool> gates;

  std::mutex event_counts_mu;
  std::unordered_map<std::string, EventCount> event_counts;

  RuleConfig rules;

  mutable std::shared_mutex providers_mu;
  std::vector<std::pair<std::string, std::shared_ptr<const DeviceSummaryProvider>>> providers;

  std::uint64_t started_at_ms = 0;

  std::mutex error_times_mu;
  std::deque<std::uint64_t> error_times;

  std::mutex last_verdict_mu;
  std::optional<Verdict> last_verdict;

  std::atomic<bool> panicked{false};
  std::atomic<bool> dirty_prev_run{false};

  // This program's run marker, open and locked from its writing to the exit.
  struct MarkerLock {
    std::mutex mu;
    int fd = -1;
    ~MarkerLock();
  } marker;
};

struct MarkerInfo {
  std::uint32_t pid = 0;
  std::uint64_t epoch_ms = 0;
  friend bool operator==(const MarkerInfo&, const MarkerInfo&) = default;
};
// The run marker's bytes: "<pid> <epoch_ms>\n"; nullopt when there is no valid process id.
std::optional<MarkerInfo> parse_run_marker(std::string_view bytes);

// How far apart a process's start and its marker's time may lie: the marker is written early in
// start-up, and the system's boot time is known to the second only.
inline constexpr std::chrono::milliseconds kSameRunTolerance{5000};
// Whether the run that wrote `marker` still runs: never when the marker names this process
// (`own_pid`); a live process only when it started within kSameRunTolerance of the marker's time
// (unknown when its start time cannot be read).
Liveness previous_run_liveness(const PlatformProbe& probe, std::uint32_t own_pid, const MarkerInfo& marker);

// Whether `file_name` is a per-program run marker of `app_name`: "<app_name>.<digits>.running".
bool is_run_marker_name(std::string_view app_name, std::string_view file_name);

// Chooses the diagnostics directory: the executable's directory when a probe file can be
// written there, else "velk-diagnostics" under the per-user state directory.
std::filesystem::path choose_diag_dir(const std::optional<std::filesystem::path>& exe_dir);
// $XDG_STATE_HOME (absolute) or ~/.local/state.
std::filesystem::path user_state_dir();

class Diagnostics {
 public:
  // Creates the state: directory, blackbox with the previous run's facts, rules. Never fails.
  static Diagnostics init(DiagConfig config);

  Diagnostics() = default;  // empty handle; only for late assignment
  explicit Diagnostics(std::shared_ptr<DiagState> s) : s_(std::move(s)) {}
  explicit operator bool() const { return s_ != nullptr; }

  // ---- used by everyone ----
  // Adds n skipped records to the event's counter (relays whose receiver lagged).
  void count_event(std::string_view name, std::uint64_t n = 1) const;
  // Remembers an error time and writes an ERROR "snapshot_timeout" record with {"detail"}.
  void record_error(std::string_view detail) const;
  // A blackbox record straight from code (INFO, WARN, ERROR; ERROR flushes at once).
  void record(log::Level level, std::string_view target, std::string_view msg,
              std::optional<json::Value> fields = std::nullopt) const;
  void register_provider(std::string name, DeviceSummaryProvider provider) const;
  std::vector<std::pair<std::string, std::shared_ptr<const DeviceSummaryProvider>>> providers() const;

  // ---- start-up and exit (the shell) ----
  // Every running program has its own marker, "<name>.<pid>.running", which it holds under an
  // exclusive lock from start-up to its exit: the lock ends with the process however it ends,
  // so a marker whose lock is free belongs to a run that ended without its exit handling, and
  // a live program's marker is never mistaken for one. This is this process's marker.
  std::filesystem::path marker_path() const;
  std::filesystem::path blackbox_path() const;
  // Judges the runs before this one: every marker that no live program holds (and a marker
  // "<name>.running" of earlier versions whose process the probe does not know alive) gives
  // one "abnormal_exit" record and sets dirty_prev_run. The records are on disk when this
  // returns; then the markers are removed. Answers the records' fields, oldest run first.
  std::vector<json::Value> check_previous_run() const;
  // Writes "<pid> <now_ms>\n" as this process's marker and keeps it locked; failures ignored.
  void write_run_marker() const;
  // Clean exit: flush the blackbox under its writer lock, delete this process's marker.
  void on_exit() const;
  // The panic path: sets `panicked` and writes "PANIC last words: {}" to the blackbox file.
  void panic(std::string_view text) const;

  // ---- read access ----
  const std::string& name() const { return s_->name; }
  const std::string& version() const { return s_->version; }
  const std::filesystem::path& dir() const { return s_->dir; }
  Blackbox& blackbox() const { return *s_->blackbox; }
  std::chrono::steady_clock::time_point started() const { return s_->started; }
  std::uint64_t started_at_ms() const { return s_->started_at_ms; }
  std::chrono::nanoseconds poll_interval() const { return s_->poll_interval; }
  double poll_secs() const { return s_->poll_secs; }
  const RuleConfig& rules() const { return s_->rules; }
  const PlatformProbe& env_probe() const { return *s_->env_probe; }
  const PlatformProbe& proc_probe() const { return *s_->proc_probe; }
  bool panicked() const { return s_->panicked.load(); }
  bool dirty_prev_run() const { return s_->dirty_prev_run.load(); }
  void set_dirty_prev_run() const { s_->dirty_prev_run.store(true); }
  void set_panicked() const { s_->panicked.store(true); }
  std::optional<Verdict> last_verdict() const;
  std::unordered_map<std::string, EventCount> event_counts() const;
  std::vector<std::uint64_t> error_times() const;
  // Cached for 600 s.
  Environment environment() const;
  std::uint64_t uptime_s() const;

  // Tests replace the probes after init.
  void set_probes(std::shared_ptr<PlatformProbe> env, std::shared_ptr<PlatformProbe> proc) const;
  DiagState& state() const { return *s_; }

 private:
  std::shared_ptr<DiagState> s_;
};

// Installs the logging set-up: filter from VELK_LOG (default "velk=info"), the log file
// "<name>.log" in the diagnostics directory (bounded by kLogFileMaxBytes) and the blackbox
// layer (INFO and above). Answers
// (log file path, blackbox file path). Called once per process.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, DiagError> init_logging(const Diagnostics& diag);
// The blackbox layer as a log sink.
void blackbox_layer(const Diagnostics& diag, const log::Record& record);

// The program's start-up of diagnostics, in this order: the state, the judgement of the runs
// before (their records on disk), this run's marker, the panic hooks, logging. Never fails;
// `logging` tells how the last step went.
struct StartUp {
  Diagnostics diag;
  std::expected<std::pair<std::filesystem::path, std::filesystem::path>, DiagError> logging;
};
StartUp start_up(DiagConfig config);

// Process-wide panic hooks: std::terminate (with the exception's text) and the fatal signals
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT. The signal path is async-signal-safe: it sets the
// panicked flag and appends a pre-formatted "PANIC last words: {}" line with write(2), then
// hands the signal on to the handler installed before. Call once, after write_run_marker.
void install_panic_hook(const Diagnostics& diag, bool fatal_signals = true);

}  // namespace velk::diag
