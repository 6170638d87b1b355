#include "velk/iec104sim/events.hpp"

#include "velk/json/writer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace velk::iec104sim {

using iec104::Asdu;
using iec104::LinkFrameRecord;

IecFrameEvent describe_frame(std::string_view device_id, const LinkFrameRecord& r) {
  IecFrameEvent e;
  describe_frame(device_id, LinkFrameRecord(r), e);
  return e;
}

// Every APDU a station sends or receives passes here while a page listens: the event is the
// ring's older record, so its device id and octets keep their buffers from lap to lap, and the
// octets are swapped with the session's record rather than copied.
void describe_frame(std::string_view device_id, LinkFrameRecord&& r, IecFrameEvent& e) {
  e.device_id.assign(device_id);
  e.direction.assign(r.received ? "rx" : "tx");
  e.raw.swap(r.raw);
  e.summary = iec104::describe_apdu(e.raw);
  e.error = std::move(r.error);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count();
  e.ts_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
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

// Written by hand rather than through a JSON library: the relays write one record per APDU, at the
// rate of the traffic (hundreds for one interrogation).
void append_json(const IecFrameEvent& e, std::string& out) {
  using json::append_string;
  using json::append_uint;
  const auto boolean = [&](const char* key, bool v) {
    out += key;
    out += v ? "true" : "false";
  };
  out += R"({"deviceId":)";
  append_string(out, e.device_id);
  out += R"(,"direction":)";
  append_string(out, e.direction);
  out += R"(,"raw":)";
  json::append_byte_array(out, e.raw);
  out += R"(,"summary":{"format":)";
  append_string(out, e.summary.format);
  if (e.summary.send_seq) {
    out += R"(,"sendSeq":)";
    append_uint(out, *e.summary.send_seq);
  }
  if (e.summary.recv_seq) {
    out += R"(,"recvSeq":)";
    append_uint(out, *e.summary.recv_seq);
  }
  if (e.summary.u_command) {
    out += R"(,"uCommand":)";
    append_string(out, *e.summary.u_command);
  }
  if (const auto& a = e.summary.asdu) {
    out += R"(,"asdu":{"typeId":)";
    append_uint(out, a->type_id);
    out += R"(,"typeName":)";
    append_string(out, a->type_name);
    out += R"(,"cause":)";
    append_uint(out, a->cause);
    out += R"(,"causeName":)";
    append_string(out, a->cause_name);
    boolean(R"(,"negative":)", a->negative);
    boolean(R"(,"test":)", a->test);
    boolean(R"(,"sq":)", a->sq);
    out += R"(,"commonAddr":)";
    append_uint(out, a->common_addr);
    out += R"(,"objects":)";
    append_uint(out, a->objects);
    if (a->first_ioa) {
      out += R"(,"firstIoa":)";
      append_uint(out, *a->first_ioa);
    }
    boolean(R"(,"decoded":)", a->decoded);
    out += '}';
  }
  if (e.summary.error) {
    out += R"(,"error":)";
    append_string(out, *e.summary.error);
  }
  out += '}';
  if (e.error) {
    out += R"(,"error":)";
    append_string(out, *e.error);
  }
  out += R"(,"tsMs":)";
  append_uint(out, e.ts_ms);
  out += '}';
}

std::string to_json(const IecFrameEvent& e) {
  std::string text;
  text.reserve(256 + 4 * e.raw.size());
  append_json(e, text);
  return text;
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
