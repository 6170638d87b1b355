// The OPC UA simulator project: devices (simulated servers) with their security settings, test
// users and points; its reader (strict JSON, velk-json's mapping messages), its canonical writer
// and its checks (one English message, the first failing check).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/core/error.hpp"
#include "velk/json/text.hpp"
#include "velk/json/value.hpp"
#include "velk/sim/curve.hpp"

namespace velk::opcuasim {

// The seven point data types, in ordinal order.
enum class OpcuaPointDataType : std::uint8_t { Boolean, Int32, UInt32, Int64, Float, Double, String };

// "boolean", "int32", ...: the project word.
std::string_view data_type_word(OpcuaPointDataType t);
// "Boolean", "Int32", ...: the name shown in messages.
std::string_view data_type_display(OpcuaPointDataType t);

// The value sources are velk-sim's time curves.
namespace source {
using Constant = sim::Constant;
using Sine = sim::SineBetween;
using Gradient = sim::Gradient;  // a triangle wave from min up to max and back
using Pulse = sim::OnOff;
using Noise = sim::Noise;  // a fixed sum of three sines: deterministic, never random
}  // namespace source

struct OpcuaSimValue;

// A point's value source. Evaluation lives in value.hpp (it needs the conversions).
struct SimSource {
  sim::TimeCurve kind{};

  // "constant", "sine", ...: the project word of the kind.
  std::string_view word() const;
  bool operator==(const SimSource&) const = default;
};

struct OpcuaSimUser {
  std::string username;
  std::string password;
  bool operator==(const OpcuaSimUser&) const = default;
};

// Security words are kept as written; validation decides which are accepted.
struct OpcuaServerSecurity {
  std::string policy = "none";
  std::string mode = "none";
  std::string identity = "anonymous";
  std::vector<OpcuaSimUser> users;
  bool operator==(const OpcuaServerSecurity&) const = default;

  // An empty policy counts as "none".
  bool secured() const { return !policy.empty() && policy != "none"; }
};

struct OpcuaSimPoint {
  std::string name;
  OpcuaPointDataType data_type = OpcuaPointDataType::Double;
  // Any JSON value but null, held as read (object members sorted by key, last repeat kept).
  std::optional<json::Value> initial;
  bool writable = false;
  bool historizing = false;
  SimSource simulation;
  bool operator==(const OpcuaSimPoint&) const = default;
};

struct OpcuaSimDevice {
  std::string id;
  std::string name;
  std::string bind = "0.0.0.0";
  std::uint16_t port = 4840;
  std::uint32_t max_sessions = 10;
  OpcuaServerSecurity security;
  // Empty or blank: the server build derives one.
  std::string application_uri;
  std::vector<OpcuaSimPoint> points;
  bool operator==(const OpcuaSimDevice&) const = default;
};

struct OpcuaSimProject {
  std::uint32_t format_version = 1;
  std::string name = "OPC UA Simulation";
  std::uint64_t tick_interval_ms = 500;
  std::vector<OpcuaSimDevice> devices;
  bool operator==(const OpcuaSimProject&) const = default;

  const OpcuaSimDevice* find_device(std::string_view id) const;
};

// The URI a device's server advertises: `applicationUri` as written when it holds anything but
// white space, else "urn:velk:braskone:opcua-sim:{id}".
std::string application_uri(const OpcuaSimDevice& device);
// The URI of a device that has no project entry, or none given.
std::string default_application_uri(std::string_view device_id);
// The device's name, or its id when the name is empty.
std::string server_name(const OpcuaSimDevice& device);
// "opc.tcp://{host}:{port}", the host being "localhost" for an empty or wildcard `bind`.
std::string endpoint_url(const OpcuaSimDevice& device);
inline constexpr std::string_view kProductUri = "urn:velk:braskone:opcua-sim";

namespace opcua_project {

// Reads the project text. The error is "{message} at line {l} column {c}".
std::expected<OpcuaSimProject, std::string> from_json(std::string_view text);
// The canonical text: fixed key order, camel-case keys, two-space indentation, no final line feed.
std::string to_json(const OpcuaSimProject& project);
// The first failing check's message, or success.
std::expected<void, std::string> validate(const OpcuaSimProject& project);

}  // namespace opcua_project

// The device-id rule shared by validation and the pairing-material directory:
// 1 to 64 bytes of [A-Za-z0-9_-].
bool is_valid_device_id(std::string_view id);
// The blank rule of every project format: Unicode white space only.
using json::is_blank;
using json::trim_white_space;

// The error of the simulator's run-time operations (server build, device start, point writes,
// event raising); `message()` is the text answered to the interface.
class OpcuaSimError {
 public:
  enum class Kind : std::uint8_t {
    Transport,
    NamespaceNotRegistered,
    AddressSpace,
    ValueDoesNotFit,
    PointNotFound,
    WriteRefused,
    ServerTaskDidNotStart,
    Security,
    Certificate,
  };

  static OpcuaSimError transport(core::CoreError e) { return {Kind::Transport, e.message()}; }
  static OpcuaSimError namespace_not_registered() { return {Kind::NamespaceNotRegistered, {}}; }
  static OpcuaSimError address_space(std::string text) { return {Kind::AddressSpace, std::move(text)}; }
  static OpcuaSimError value_does_not_fit() { return {Kind::ValueDoesNotFit, {}}; }
  static OpcuaSimError point_not_found(std::string point) { return {Kind::PointNotFound, std::move(point)}; }
  // `status_name`: the refusing status code's symbolic name.
  static OpcuaSimError write_refused(std::string status_name) { return {Kind::WriteRefused, std::move(status_name)}; }
  static OpcuaSimError server_task_did_not_start() { return {Kind::ServerTaskDidNotStart, {}}; }
  static OpcuaSimError security(std::string text) { return {Kind::Security, std::move(text)}; }
  static OpcuaSimError certificate(std::string text) { return {Kind::Certificate, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text (the transport error's text for Transport); empty for the kinds without one.
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const OpcuaSimError&) const = default;

 private:
  OpcuaSimError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace velk::opcuasim
