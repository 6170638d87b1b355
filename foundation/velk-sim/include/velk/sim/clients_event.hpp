// The client-count record of the Modbus and DL/T 645 simulators: how many peers a device's server
// holds, as it last reported it. Pure: no tasks, no I/O.
#pragma once

#include <cstdint>
#include <string>

namespace velk::json {
class Writer;
}

namespace velk::sim {

struct ClientsEvent {
  std::string device_id;
  std::uint32_t clients = 0;
  bool operator==(const ClientsEvent&) const = default;
};

// Compact JSON in snake case: {"device_id":"…","clients":N}.
void to_json(const ClientsEvent& e, json::Writer& w);
std::string to_json(const ClientsEvent& e);

}  // namespace velk::sim
