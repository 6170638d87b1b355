// The record of one new value of a simulated point ("brask:opcua:data").
#pragma once

#include <velk/opcuasim/value.hpp>

#include <cstdint>
#include <string>

namespace velk::opcuasim {

struct OpcuaDataEvent {
  std::string device_id;
  std::string name;     // point name
  std::string node_id;  // the point's node id in text form
  OpcuaSimValue value;
  std::int64_t ts_ms = 0;
  bool operator==(const OpcuaDataEvent&) const = default;
};

// {"deviceId","name","nodeId","value":<value JSON>,"tsMs"}
std::string to_json(const OpcuaDataEvent& e);

}  // namespace velk::opcuasim
