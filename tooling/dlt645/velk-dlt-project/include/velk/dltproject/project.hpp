// The DL/T 645 simulator project: meters with their link, edition, address rule, password and
// data items, each item with an optional value curve. Read from and written to its JSON text
// through velk-json's mapping layer; `validate` holds every rule on values.
#pragma once

#include <velk/dlt645/item.hpp>
#include <velk/json/error.hpp>
#include <velk/sim/curve.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::dltproject {

inline constexpr std::uint32_t kProjectFormatVersion = 1;
inline constexpr std::uint64_t kDefaultTickIntervalMs = 500;

enum class DltVersion : std::uint8_t { V1997, V2007 };
std::string_view version_text(DltVersion v);

struct TcpConnection {
  std::uint16_t port = 0;
  friend bool operator==(const TcpConnection&, const TcpConnection&) = default;
};
struct SerialConnection {
  std::string uri;
  friend bool operator==(const SerialConnection&, const SerialConnection&) = default;
};
using MeterConnection = std::variant<TcpConnection, SerialConnection>;

struct FixedAddress {
  std::string meter;
  friend bool operator==(const FixedAddress&, const FixedAddress&) = default;
};
struct AnyAddress {
  friend bool operator==(const AnyAddress&, const AnyAddress&) = default;
};
using AddressMode = std::variant<FixedAddress, AnyAddress>;

// The curve parameters are the simulators' shared ones; this format keeps its own keys and texts.
namespace curve = ::velk::sim;

using DltSimulation = sim::Curve;

// The first parameter rule a curve breaks ("period must be non-zero", ...), or success.
std::expected<void, std::string> check_simulation(const DltSimulation& sim);

// A format as a compact JSON object, keys in the project file's order:
// {"kind":"bcd","int_digits":6,"frac_digits":2,"signed":false}.
std::string format_json(const dlt645::ItemFormat& format);

struct DataItem {
  std::string di;
  dlt645::ItemFormat format;
  double value = 0.0;
  bool writable = false;
  std::optional<DltSimulation> simulation;

  dlt645::ItemDef def() const { return {di, format, value, writable}; }
  friend bool operator==(const DataItem&, const DataItem&) = default;
};

struct MeterDevice {
  std::string id;
  std::string name;
  MeterConnection connection;
  DltVersion version = DltVersion::V2007;
  AddressMode address;
  std::string password;
  std::vector<DataItem> items;
  friend bool operator==(const MeterDevice&, const MeterDevice&) = default;
};

class DltProjectError {
 public:
  enum class Kind : std::uint8_t { Invalid, Json };
  static DltProjectError invalid(std::string message) { return DltProjectError(Kind::Invalid, std::move(message)); }
  static DltProjectError json(const json::Error& e) { return DltProjectError(Kind::Json, e.message()); }

  Kind kind() const { return kind_; }
  // "invalid DL/T 645 simulation project: {}", or the reader's text with its position.
  std::string message() const;

 private:
  DltProjectError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct DltsimProject {
  std::uint32_t format_version = kProjectFormatVersion;
  std::string name;
  std::uint64_t tick_interval_ms = kDefaultTickIntervalMs;
  std::vector<MeterDevice> devices;

  // Shape and types only.
  static std::expected<DltsimProject, DltProjectError> from_json(std::string_view text);
  // Validates, then writes the canonical pretty text.
  std::expected<std::string, DltProjectError> to_json() const;
  // The first rule the project breaks, as its message.
  std::expected<void, std::string> validate() const;

  const MeterDevice* find(std::string_view id) const;
  friend bool operator==(const DltsimProject&, const DltsimProject&) = default;
};

}  // namespace velk::dltproject
