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
// short writes continued and EINTR retried, failures dropped silently.
class LogFile {
public:
    // Opens (creating, mode 0666 before umask) for appending, close-on-exec, not following
    // a symlink in the last component. Error: the system text ("Permission denied (os error 13)").
    static std::expected<std::shared_ptr<LogFile>, std::string> open(const std::filesystem::path& path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(std::string_view bytes);
    const std::filesystem::path& path() const { return path_; }

private:
    LogFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
    std::mutex mu_;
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
