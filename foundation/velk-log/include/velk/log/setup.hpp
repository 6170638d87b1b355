#pragma once
// Set-up of the global logging state: the directive filter and the output layers.
// Events pass the one global filter first; each layer then sees those at or above its own
// minimum level, in the order the layers were added.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/log/log.hpp"

namespace velk::log {

inline constexpr std::string_view kDefaultFilter = "velk=info";
inline constexpr const char* kFilterEnvVar = "VELK_LOG";

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
  std::int64_t unix_ms;  // wall clock, milliseconds since 1970
};

using Sink = std::function<void(const Record&)>;

// One directive: events whose target begins with `target` (empty = every target) pass at
// `level` or more severe; `level` empty means "off".
struct Directive {
  std::string target;
  std::optional<Level> level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// A set of directives. The directive with the longest matching target decides; a target
// no directive matches is off. Directive text: comma-separated pieces, each "level",
// "target" (= trace) or "target=level"; levels trace|debug|info|warn|error|off or 0..5,
// any case.
class Filter {
 public:
  Filter() = default;  // no directive: nothing passes

  // Strict: any malformed piece fails the whole text (the message names the piece).
  static std::expected<Filter, std::string> parse(std::string_view text);
  // "velk=info".
  static Filter default_filter();
  // Unset or not UTF-8 or malformed: the default; empty value: a filter with no directive.
  static Filter from_env(const char* var = kFilterEnvVar);
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const;
  // Most verbose level any directive lets through; nullopt when nothing can pass.
  std::optional<Level> max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
};

// Replaces the global filter (before set-up nothing passes).
void set_filter(Filter filter);

// Adds a layer that receives every event that passes the filter with level >= min.
void add_sink(Level min, Sink sink);

// Installs filter and layers as the process-wide logging set-up. Only the first call
// succeeds; a later one fails with "a global default trace dispatcher has already been set"
// and changes nothing.
std::expected<void, std::string> set_global_default(Filter filter, std::vector<std::pair<Level, Sink>> layers);
bool is_installed();

// One log line: "2026-01-02T03:04:05.123456Z  INFO velk_x::y: message key=value\n".
// Text field values are written in their quoted, escaped form; numbers and booleans plain.
std::string format_line(const Record& record, bool colour = false);
// Appends " key=value" for each field; values of secret-like keys are written as <redacted>.
void append_fields(std::string& out, std::span<const Field> fields);
// A key whose value is a credential: it contains "password", "passwd", "passphrase",
// "secret", "credential", "private_key", "api_key" or "authorization" (any ASCII case), or
// it is "token" or ends with "_token".
bool is_secret_key(std::string_view key);

// An append-only log file shared by its layers; lines are written whole under one lock,
// short writes continued and EINTR retried, failures dropped silently. With a size limit the
// file is bounded: a line that would take it past the limit first renames it to "<path>.1"
// (replacing the previous one) and starts a new file, so at most two files exist.
class LogFile {
 public:
  // Opens (creating, mode 0666 before umask) for appending, close-on-exec, not following
  // a symlink in the last component; `max_bytes` 0 means no limit. Error: the system text
  // ("Permission denied (os error 13)").
  static std::expected<std::shared_ptr<LogFile>, std::string> open(const std::filesystem::path& path,
                                                                   std::uint64_t max_bytes = 0);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void write(std::string_view bytes);
  const std::filesystem::path& path() const { return path_; }
  // "<path>.1"
  static std::filesystem::path previous_path(const std::filesystem::path& path);

 private:
  LogFile(int fd, std::filesystem::path path, std::uint64_t max_bytes, std::uint64_t size)
      : fd_(fd), path_(std::move(path)), max_bytes_(max_bytes), size_(size) {}
  void make_room(std::size_t line);
  int fd_;
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  std::uint64_t size_;
  std::mutex mu_;
};

// Repeated warnings and errors of one kind (level, target and message; the fields may differ)
// are summarised: within a window of kRepeatWindow from the first event of a kind, the first
// kRepeatBurst events pass and the others are only counted; when the window ends, one event of
// that kind with the fields repeated=<count> and window_s stands for them. A hostile peer that
// makes an error per connection thus costs a few lines per window, not one per connection.
inline constexpr std::chrono::seconds kRepeatWindow{10};
inline constexpr std::uint32_t kRepeatBurst = 3;
// Kinds watched at once; beyond them events pass unsummarised.
inline constexpr std::size_t kRepeatKinds = 256;

// Replaces the process-wide summariser's window and burst (tests; kinds being counted are
// forgotten).
void set_repeat_limits(std::chrono::steady_clock::duration window, std::uint32_t burst);

class RepeatGate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Pass, Counted, FirstCounted };
  struct Summary {
    Level level;
    std::string target;
    std::string message;
    std::uint64_t repeated;
    friend bool operator==(const Summary&, const Summary&) = default;
  };

  explicit RepeatGate(Clock::duration window = kRepeatWindow, std::uint32_t burst = kRepeatBurst,
                      std::size_t kinds = kRepeatKinds)
      : window_(window), burst_(burst), max_kinds_(kinds) {}

  // Call take_due(now) first: a kind whose window ended must be summarised before it starts
  // afresh. FirstCounted: the kind now has a summary due (at next_due()).
  Verdict admit(Level level, std::string_view target, std::string_view message, Clock::time_point now);
  // The summaries of the windows that ended by `now`, in the order the windows began.
  std::vector<Summary> take_due(Clock::time_point now);
  // When the next summary falls due; nullopt when no event is being counted.
  std::optional<Clock::time_point> next_due() const;
  std::chrono::seconds window_seconds() const;

 private:
  struct Kind {
    Level level;
    std::string target;
    std::string message;
    Clock::time_point start;
    std::uint32_t seen = 0;
    std::uint64_t counted = 0;
  };
  Clock::duration window_;
  std::uint32_t burst_;
  std::size_t max_kinds_;
  std::vector<Kind> kinds_;  // few: a linear search beats hashing every warning's text
};

// The layer that formats lines (no colour) into the file.
Sink file_sink(std::shared_ptr<LogFile> file);
// The stderr layer; colours unless NO_COLOR is set non-empty or stderr is not a terminal.
Sink console_sink();
bool console_wants_colour();

// For tools and tests: filter from VELK_LOG plus a console layer (if nothing installed yet).
void init_console_from_env();

// The text of an OS error: "Connection refused (os error 111)".
std::string os_error_text(int err);

}  // namespace velk::log
