/*
 * Builds a point-value record's JSON text in a local writer, then moves on to no shared state.
 */
#include <velk/opcuasim/data_event.hpp>

namespace velk::opcuasim {

std::string to_json(const OpcuaDataEvent& e) {
  json::Writer w;
  w.reserve(128);
  w.begin_object();
  w.key("deviceId");
  w.string(e.device_id);
  w.key("name");
  w.string(e.name);
  w.key("nodeId");
  w.string(e.node_id);
  w.key("value");
  // Must write exactly one JSON value, since its key is already out.
  e.value.write_json(w);
  w.key("tsMs");
  w.number(std::int64_t{e.ts_ms});
  w.end_object();
  return w.take();
}

}  // namespace velk::opcuasim
