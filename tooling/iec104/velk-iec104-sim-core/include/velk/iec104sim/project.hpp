// The IEC 104 simulator's project: stations ("devices"), their points and each point's optional
// value curve. `from_json` reads the interface's text (exact reader messages, camel-case keys),
// `to_json` writes the canonical text stored beside the typed project, and the `validate` members
// give the first failing check as one Chinese message. Reading never validates; writing never
// fails.
#pragma once

#include "velk/json/error.hpp"
#include "velk/sim/curve.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::iec104sim {

// The information type of a point; the order is the order of the texts in messages.
enum class PointKind : std::uint8_t { Single, Double, Step, Normalized, Scaled, Float, Bitstring, Counter };

// "single", "double", ... (the project text).
std::string_view kind_text(PointKind k);
// "Single", "Double", ... (how validation messages name the kind).
std::string_view kind_message_name(PointKind k);
// The monitor type id without time tag: 1, 3, 5, 9, 11, 13, 7, 15.
std::uint8_t kind_type_id(PointKind k);

// The curve parameters are the simulators' shared ones; this format keeps its own keys and texts.
namespace curve = ::velk::sim;

// A value curve applied on every tick.
struct Iec104Simulation {
  sim::Curve curve;

  // Success, or the bare detail text of the curve's rule ("正弦需要 period>0 且幅值/偏置有限").
  std::expected<void, std::string> validate() const;
  bool operator==(const Iec104Simulation&) const = default;
};

struct Iec104SimPoint {
  std::uint32_t ioa = 0;
  PointKind kind = PointKind::Single;
  double value = 0.0;
  bool writable = false;
  std::optional<Iec104Simulation> simulation;

  // IOA range, the kind's value domain, then the curve.
  std::expected<void, std::string> validate() const;
  bool operator==(const Iec104SimPoint&) const = default;
};

inline constexpr std::string_view kDefaultDeviceName = "模拟终端";
inline constexpr std::uint16_t kDefaultPort = 2404;

struct Iec104SimDevice {
  std::string id;
  std::string name{kDefaultDeviceName};
  std::uint16_t port = kDefaultPort;
  std::uint16_t common_addr = 1;
  std::vector<Iec104SimPoint> points;

  std::expected<void, std::string> validate() const;
  bool operator==(const Iec104SimDevice&) const = default;
};

inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::string_view kDefaultProjectName = "IEC 60870-5-104 模拟工程";
inline constexpr std::uint64_t kDefaultTickIntervalMs = 500;

struct Iec104SimProject {
  std::uint32_t format_version = kFormatVersion;
  std::string name{kDefaultProjectName};
  std::uint64_t tick_interval_ms = kDefaultTickIntervalMs;
  std::vector<Iec104SimDevice> devices;

  // The error renders as "{message} at line {} column {}" (the message alone without position).
  static std::expected<Iec104SimProject, json::Error> from_json(std::string_view text);
  // Two-space indentation, fixed member order, no line feed after the final brace; "{}" should
  // the writer ever fail.
  std::string to_json() const;
  // The same text, written into room made at once for `room` bytes (what it is expected to reach).
  std::string to_json_in(std::size_t room) const;
  std::expected<void, std::string> validate() const;
  bool operator==(const Iec104SimProject&) const = default;
};

// Whether `value` lies in the domain of `kind` (single: 0 or 1; double: 1 or 2; float: within single
// precision; ...).
bool in_domain(PointKind kind, double value);

}  // namespace velk::iec104sim
