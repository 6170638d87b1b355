#include "velk/iec104sim/events.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace velk::iec104sim {

using iec104::Asdu;
using iec104::LinkFrameRecord;

IecFrameEvent describe_frame(std::string_view device_id, const LinkFrameRecord& r) {
  IecFrameEvent e;
  e.device_id = std::string(device_id);
  e.direction = r.received ? "rx" : "tx";
  e.raw = r.raw;
  e.summary = iec104::describe_apdu(r.raw);
  e.error = r.error;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count();
  e.ts_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return e;
}

std::vector<IecDataEvent> data_events(std::string_view device_id, const Asdu& asdu) {
  std::vector<IecDataEvent> out;
  out.reserve(asdu.objects.size());
  for (const auto& o : asdu.objects) {
    const auto r = iec104::read_point(o.element);
    out.push_back({std::string(device_id), o.ioa, iec104::object_type_id(o).value_or(asdu.type_id), r.value, r.quality,
                   asdu.cause});
  }
  return out;
}

std::string to_json(const ServerStatusEvent& e) {
  nlohmann::ordered_json j;
  j["deviceId"] = e.device_id;
  j["running"] = e.running;
  j["port"] = e.port;
  j["detail"] = e.detail;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json(const IecFrameEvent& e) {
  nlohmann::ordered_json s;
  s["format"] = std::string(e.summary.format);
  if (e.summary.send_seq) s["sendSeq"] = *e.summary.send_seq;
  if (e.summary.recv_seq) s["recvSeq"] = *e.summary.recv_seq;
  if (e.summary.u_command) s["uCommand"] = *e.summary.u_command;
  if (const auto& a = e.summary.asdu) {
    nlohmann::ordered_json j;
    j["typeId"] = a->type_id;
    j["typeName"] = a->type_name;
    j["cause"] = a->cause;
    j["causeName"] = a->cause_name;
    j["negative"] = a->negative;
    j["test"] = a->test;
    j["sq"] = a->sq;
    j["commonAddr"] = a->common_addr;
    j["objects"] = a->objects;
    if (a->first_ioa) j["firstIoa"] = *a->first_ioa;
    j["decoded"] = a->decoded;
    s["asdu"] = std::move(j);
  }
  if (e.summary.error) s["error"] = *e.summary.error;
  nlohmann::ordered_json j;
  j["deviceId"] = e.device_id;
  j["direction"] = e.direction;
  j["raw"] = e.raw;
  j["summary"] = std::move(s);
  if (e.error) j["error"] = *e.error;
  j["tsMs"] = e.ts_ms;
  return j.dump();
}

std::string to_json(const IecDataEvent& e) {
  nlohmann::ordered_json j;
  j["deviceId"] = e.device_id;
  j["ioa"] = e.ioa;
  j["ti"] = e.ti;
  j["value"] = e.value ? nlohmann::ordered_json(*e.value) : nlohmann::ordered_json(nullptr);
  j["quality"] = e.quality;
  j["cot"] = e.cot;
  return j.dump();
}

std::string to_json(const IecClientsEvent& e) {
  nlohmann::ordered_json j;
  j["deviceId"] = e.device_id;
  j["clients"] = e.clients;
  return j.dump();
}

}  // namespace velk::iec104sim
