// The Modbus simulator project: the one document that configures the simulated slave devices.
//
// Records are plain values that own their texts and lists. `ModsimProject::from_json` reads the
// project's JSON text (velk-json, exact texts), `validate` runs the project checks and `to_json`
// writes the pretty text that `get_project` answers. None of them takes a lock or logs.
#pragma once

#include "velk/modbus/bank.hpp"
#include "velk/modbus/value.hpp"
#include "velk/modsim/fault.hpp"
#include "velk/modsim/simulate.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::modsim {

inline constexpr std::uint32_t kProjectFormatVersion = 2;
inline constexpr std::uint64_t kDefaultTickIntervalMs = 100;
inline constexpr std::uint32_t kDefaultRtuGapMs = 20;
inline constexpr std::uint32_t kAreaLimit = 10000;

enum class SerialMode : std::uint8_t { Rtu, Ascii };
std::string_view to_string(SerialMode m);  // "rtu", "ascii"

namespace connection {
struct Tcp {
  std::uint16_t port = 0;
  bool operator==(const Tcp&) const = default;
};
struct RtuOverTcp {
  std::uint16_t port = 0;
  std::optional<std::uint32_t> baud_rate;  // of the RTU framing; none: use gap_ms
  std::uint32_t gap_ms = kDefaultRtuGapMs;
  bool operator==(const RtuOverTcp&) const = default;
};
struct Serial {
  std::string uri;  // "serial://" link text with its line settings
  SerialMode mode = SerialMode::Rtu;
  std::uint32_t baud_rate = 0;  // serves only the RTU inter-frame gap
  bool operator==(const Serial&) const = default;
};
}  // namespace connection

// The link a device serves; JSON tag `type`: "tcp", "rtu_over_tcp", "serial".
struct SlaveConnection {
  using Tcp = connection::Tcp;
  using RtuOverTcp = connection::RtuOverTcp;
  using Serial = connection::Serial;

  std::variant<Tcp, RtuOverTcp, Serial> kind;

  bool is_tcp_family() const { return !std::holds_alternative<Serial>(kind); }
  // The listening port of a TCP-family connection.
  std::optional<std::uint16_t> tcp_port() const;

  bool operator==(const SlaveConnection&) const = default;
};

namespace unit_mode {
struct Any {
  bool operator==(const Any&) const = default;
};
struct Fixed {
  std::uint8_t unit_id = 1;
  bool operator==(const Fixed&) const = default;
};
}  // namespace unit_mode

// Which unit identifiers a device answers; JSON tag `mode`: "any", "fixed".
struct UnitMode {
  using Any = unit_mode::Any;
  using Fixed = unit_mode::Fixed;

  std::variant<Any, Fixed> kind;

  bool is_any() const { return std::holds_alternative<Any>(kind); }
  // The fixed unit id; 0 in any-unit mode.
  std::uint8_t unit_id() const;

  bool operator==(const UnitMode&) const = default;
};

enum class RegisterMode : std::uint8_t { Full, Custom };
std::string_view to_string(RegisterMode m);  // "full", "custom"

struct WindowDef {
  std::string id;  // shown by the interface; not required to be unique
  DataArea area = DataArea::HoldingRegisters;
  std::optional<std::uint8_t> unit_id;  // absent: every unit of the device
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool operator==(const WindowDef&) const = default;

  modbus::AccessWindow access() const { return modbus::AccessWindow{area, address, quantity, unit_id}; }
};

struct PointSimulation {
  DataArea area = DataArea::HoldingRegisters;
  std::uint16_t address = 0;
  std::optional<modbus::RegisterFormat> format;  // absent for the bit areas
  Simulation sim;
  bool operator==(const PointSimulation&) const = default;
};

struct SimulationDevice {
  std::string id;
  std::string name;
  SlaveConnection connection;
  UnitMode unit;
  RegisterMode registers = RegisterMode::Full;
  std::vector<WindowDef> windows;
  std::vector<PointSimulation> simulations;
  std::optional<FaultProfile> fault;
  bool operator==(const SimulationDevice&) const = default;
};

class ModsimProjectError {
 public:
  enum class Kind : std::uint8_t { Json, Invalid };

  // The JSON reader's message; line 0 when found while mapping an already parsed value.
  static ModsimProjectError json(std::string message, std::size_t line = 0, std::size_t column = 0);
  static ModsimProjectError invalid(std::string message);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // "{} at line {} column {}" (the message alone at line 0), or "invalid project: {}".
  std::string message() const;
  std::string to_string() const { return message(); }

  bool operator==(const ModsimProjectError&) const = default;

 private:
  ModsimProjectError(Kind k, std::string m, std::size_t l, std::size_t c)
      : kind_(k), message_(std::move(m)), line_(l), column_(c) {}
  Kind kind_;
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

struct ModsimProject {
  std::uint32_t format_version = kProjectFormatVersion;
  std::string name;
  std::uint64_t tick_interval_ms = kDefaultTickIntervalMs;
  std::vector<SimulationDevice> devices;

  // Parse, refuse format version 1, map onto the records, then `validate`.
  static std::expected<ModsimProject, ModsimProjectError> from_json(std::string_view text);
  // The project checks; the first failing one is answered as the invalid-project case.
  std::expected<void, ModsimProjectError> validate() const;
  // `validate`, then the pretty text (two-space indent, no final newline).
  std::expected<std::string, ModsimProjectError> to_json() const;

  bool operator==(const ModsimProject&) const = default;
};

// The RTU inter-frame gap in microseconds for a line speed: 3.5 character times of 11 bits,
// rounded up, and 1750 above 19200 baud.
std::uint64_t rtu_gap_micros(std::uint32_t baud_rate);

}  // namespace velk::modsim
