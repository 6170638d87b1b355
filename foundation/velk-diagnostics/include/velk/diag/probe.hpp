#pragma once
// The one object through which diagnostics asks the operating system about the machine and
// about processes. Every operation answers; a fact that cannot be read is none, unknown or
// empty. The base class answers "nothing known" everywhere; the Linux probe overrides what
// /proc and sysconf can tell. Tests derive fakes from either.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::diag {

enum class TriState { No, Yes, Unknown };
enum class Liveness { Dead, Alive, Unknown };

struct ProcessEntry {
  std::string name;
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

struct ProcessSample {
  std::uint64_t rss_bytes = 0;
  std::uint64_t cpu_time_100ns = 0;  // user + system
  friend bool operator==(const ProcessSample&, const ProcessSample&) = default;
};

struct Webview2Info {
  std::string pv;
  std::string hive;
  friend bool operator==(const Webview2Info&, const Webview2Info&) = default;
};

class PlatformProbe {
 public:
  virtual ~PlatformProbe() = default;
  virtual TriState query_rdp_session() const { return TriState::Unknown; }
  virtual std::optional<std::uint64_t> query_total_memory() const { return std::nullopt; }
  virtual std::optional<std::uint64_t> query_cpu_cores() const { return std::nullopt; }
  virtual std::vector<std::string> query_gpu_adapters() const { return {}; }
  virtual std::optional<Webview2Info> query_webview2() const { return std::nullopt; }
  // False on platforms whose desktop window has no WebView2 runtime: its figure cannot exist,
  // so its absence is no finding.
  virtual bool webview2_possible() const { return true; }
  // The WebKitGTK version of the desktop window ("2.44.3"); none without that window.
  virtual std::optional<std::string> query_webkitgtk() const { return std::nullopt; }
  virtual std::optional<std::string> query_os_text() const { return std::nullopt; }
  virtual std::vector<ProcessEntry> query_process_table() const { return {}; }
  virtual std::optional<ProcessSample> sample_process(std::uint32_t /*pid*/) const { return std::nullopt; }
  virtual Liveness process_alive(std::uint32_t /*pid*/) const { return Liveness::Unknown; }
  // When the process started, in milliseconds since the Unix epoch (to the second or so).
  virtual std::optional<std::uint64_t> process_start_ms(std::uint32_t /*pid*/) const { return std::nullopt; }
};

// Reads /proc and sysconf. Remote-desktop session and GPU adapters have no source here and answer
// unknown / empty; the desktop window's WebKitGTK version is handed in by the program that opens it.
class LinuxProbe : public PlatformProbe {
 public:
  LinuxProbe() = default;
  explicit LinuxProbe(std::optional<std::string> webkitgtk) : webkitgtk_(std::move(webkitgtk)) {}
  bool webview2_possible() const override { return false; }
  std::optional<std::string> query_webkitgtk() const override { return webkitgtk_; }
  std::optional<std::uint64_t> query_total_memory() const override;
  std::optional<std::uint64_t> query_cpu_cores() const override;
  std::optional<std::string> query_os_text() const override;
  // This process and its descendants (all that the figures look at), from the kernel's children
  // lists; every process where the kernel keeps none.
  std::vector<ProcessEntry> query_process_table() const override;
  std::optional<ProcessSample> sample_process(std::uint32_t pid) const override;
  Liveness process_alive(std::uint32_t pid) const override;
  // From the start tick in /proc/<pid>/stat and the boot time in /proc/stat.
  std::optional<std::uint64_t> process_start_ms(std::uint32_t pid) const override;

 private:
  std::optional<std::string> webkitgtk_;
};

std::shared_ptr<PlatformProbe> default_probe();

// The machine architecture as the kernel names it ("x86_64"); "x86_64" when unknown.
std::string machine_arch();

// Parses the text of /proc/<pid>/stat. Exposed for tests.
struct ProcStat {
  std::string comm;
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  std::int64_t rss_pages = 0;
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

}  // namespace velk::diag
