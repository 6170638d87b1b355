// Projects of many devices for the benchmarks that measure the program whole: a protocol's demo
// device copied, each copy on a port of its own.
#pragma once

#include "loopback.hpp"
#include "program.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::bench {

// The commands of a protocol's project and of all its devices at once, and the prefix of the ids
// its copied devices take.
struct ProtocolCommands {
  const char* name;
  const char* get;
  const char* set;
  const char* start_all;
  const char* stop_all;
  const char* id_prefix;
};

inline constexpr ProtocolCommands kProtocolCommands[] = {
    {"Modbus", "get_project", "set_project", "start", "stop", "mb"},
    {"DL/T 645", "get_dlt_project", "set_dlt_project", "dlt_start", "dlt_stop", "dl"},
    {"OPC UA", "get_opcua_project", "set_opcua_project", "opcua_start", "opcua_stop", "ua"},
    {"IEC 104", "get_iec_project", "set_iec_project", "iec_start", "iec_stop", "ie"},
};

// Every "port" member under `v` set to `port`.
inline void set_ports(nlohmann::ordered_json& v, std::uint16_t port) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      if (key == "port" && member.is_number()) {
        member = port;
      } else {
        set_ports(member, port);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) set_ports(e, port);
  }
}

// The protocol's demo project (as the program answers `get`) with its first device copied `n`
// times ("<prefix>-1", ...), each on a port no earlier copy took (`taken`, which grows); `ports`
// gets the copies' ports in order. `adjust` may change the device before it is copied.
inline std::optional<nlohmann::ordered_json> many_devices(
    const Program& p, const ProtocolCommands& proto, int n, std::vector<std::uint16_t>& ports,
    std::vector<std::uint16_t>& taken, const std::function<void(nlohmann::ordered_json&)>& adjust = {}) {
  using Json = nlohmann::ordered_json;
  auto answer = p.call(proto.get, "{}");
  if (!answer) return std::nullopt;
  Json project = Json::parse(Json::parse(*answer).get<std::string>());
  Json device = project["devices"].at(0);
  if (adjust) adjust(device);
  Json devices = Json::array();
  for (int i = 0; i < n; ++i) {
    Json d = device;
    d["id"] = fmt::format("{}-{}", proto.id_prefix, i + 1);
    std::uint16_t port = free_port();
    while (std::find(taken.begin(), taken.end(), port) != taken.end()) port = free_port();
    taken.push_back(port);
    ports.push_back(port);
    set_ports(d, port);
    devices.push_back(std::move(d));
  }
  project["devices"] = std::move(devices);
  return project;
}

}  // namespace velk::bench
