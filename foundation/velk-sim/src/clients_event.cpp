/*
 * Serialises a clients event as a JSON object with snake case keys; the string overload wraps the
 * writer one.
 */
#include "velk/sim/clients_event.hpp"

#include <velk/json/writer.hpp>

namespace velk::sim {

void to_json(const ClientsEvent& e, json::Writer& w) {
  w.begin_object();
  w.key("device_id");
  w.string(e.device_id);
  w.key("clients");
  w.number(std::uint64_t{e.clients});
  w.end_object();
}

std::string to_json(const ClientsEvent& e) {
  json::Writer w;
  to_json(e, w);
  return w.take();
}

}  // namespace velk::sim
