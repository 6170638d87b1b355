/*
 * Turns log calls into events for emit, either from a format string with arguments or from a fixed
 * message with key/value fields. The helpers named after a level only fill in that level and
 * forward to log or log_fields, which both ask enabled before they call emit. enabled compares the
 * level with the shared g_max_level and consults the target through enabled_slow only when that
 * passes.
 */
#pragma once
// Logging facade: every module logs under its own target ("velk_transport::udp").
// One global filter decides; disabled levels cost one relaxed atomic load.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace velk::log {

// The numbers rise with severity, and enabled relies on that order when it compares them.
enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
std::string_view level_name(Level level);

using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

struct Field {
  std::string key;
  FieldValue value;

  Field(std::string k, FieldValue v) : key(std::move(k)), value(std::move(v)) {}
  // Keeps true a bool; the integral template below excludes bool, so it is not stored as the
  // number 1.
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  // Widens by signedness: an int8_t of -3 is held as int64_t -3, a uint8_t of 200 as uint64_t 200.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Field(std::string k, T v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<T>)
      value = static_cast<std::int64_t>(v);
    else
      value = static_cast<std::uint64_t>(v);
  }
  template <std::floating_point T>
  Field(std::string k, T v) : key(std::move(k)), value(static_cast<double>(v)) {}
  // Without this overload a string literal would pick the bool one, since pointer to bool is a
  // standard conversion and beats building a string. v must not be null.
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}

  // The held type counts too: fields made from 1 and 1u differ.
  friend bool operator==(const Field&, const Field&) = default;
};

namespace detail {
// Most verbose level any directive lets through; 5 = nothing passes.
extern std::atomic<int> g_max_level;
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

// With g_max_level at 2, Debug (1) is refused at once, while Warn (3) still needs enabled_slow
// because its target may be held to a stricter level. At 5 even Error (4) is refused.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

// Checks the filter itself; callers that already checked `enabled` may call it anyway.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  // Returning here saves the formatting, but the caller has already evaluated the arguments.
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<A>(a)...));
}

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Trace, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Error, target, f, std::forward<A>(a)...);
}

// The message goes out as given, so braces in it are plain text. The caller builds the fields,
// copying their strings, before the level is checked.
inline void log_fields(Level level, std::string_view target, std::string_view message,
                       std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  // The span borrows the caller's temporary array, so the fields must be copied to outlive the
  // call.
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void trace_fields(std::string_view t, std::string_view m, std::initializer_list<Field> f) {
  log_fields(Level::Trace, t, m, f);
}
inline void debug_fields(std::string_view t, std::string_view m, std::initializer_list<Field> f) {
  log_fields(Level::Debug, t, m, f);
}
inline void info_fields(std::string_view t, std::string_view m, std::initializer_list<Field> f) {
  log_fields(Level::Info, t, m, f);
}
inline void warn_fields(std::string_view t, std::string_view m, std::initializer_list<Field> f) {
  log_fields(Level::Warn, t, m, f);
}
inline void error_fields(std::string_view t, std::string_view m, std::initializer_list<Field> f) {
  log_fields(Level::Error, t, m, f);
}

}  // namespace velk::log
