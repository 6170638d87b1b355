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
// ring's older record, so its device id, octets and names keep their buffers from lap to lap, and
// the octets are swapped with the session's record rather than copied.
void describe_frame(std::string_view device_id, LinkFrameRecord&& r, IecFrameEvent& e) {
  e.device_id.assign(device_id);
  e.direction.assign(r.received ? "rx" : "tx");
  e.raw.swap(r.raw);
  iec104::describe_apdu(e.raw, e.summary);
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

namespace {

// At least the member names, punctuation and booleans of a frame record with every optional member
// present (about 260 characters).
constexpr std::size_t kFrameLiterals = 320;

std::size_t frame_room(const IecFrameEvent& e) {
  const auto str = [](std::string_view s) { return json::string_room(s.size()); };
  std::size_t room = kFrameLiterals + 8 * json::kNumberRoom + str(e.device_id) + str(e.direction) +
                     json::byte_array_room(e.raw.size()) + str(e.summary.format);
  if (e.summary.u_command) room += str(*e.summary.u_command);
  if (const auto& a = e.summary.asdu) room += str(a->type_name) + str(a->cause_name);
  if (e.summary.error) room += str(*e.summary.error);
  if (e.error) room += str(*e.error);
  return room;
}

}  // namespace

// Written by hand rather than through a JSON library, into room made once: the relays write one
// record per APDU, at the rate of the traffic (hundreds for one interrogation).
void append_json(const IecFrameEvent& e, std::string& out) {
  json::append_with_room(out, frame_room(e), [&e](json::TextCursor& c) {
    const auto member = [&c](std::string_view key, std::uint64_t v) {
      c.literal(key);
      c.uint(v);
    };
    const auto flag = [&c](std::string_view key, bool v) {
      c.literal(key);
      c.boolean(v);
    };
    c.literal(R"({"deviceId":)");
    c.string(e.device_id);
    c.literal(R"(,"direction":)");
    c.string(e.direction);
    c.literal(R"(,"raw":)");
    c.byte_array(e.raw);
    c.literal(R"(,"summary":{"format":)");
    c.string(e.summary.format);
    if (e.summary.send_seq) member(R"(,"sendSeq":)", *e.summary.send_seq);
    if (e.summary.recv_seq) member(R"(,"recvSeq":)", *e.summary.recv_seq);
    if (e.summary.u_command) {
      c.literal(R"(,"uCommand":)");
      c.string(*e.summary.u_command);
    }
    if (const auto& a = e.summary.asdu) {
      member(R"(,"asdu":{"typeId":)", a->type_id);
      c.literal(R"(,"typeName":)");
      c.string(a->type_name);
      member(R"(,"cause":)", a->cause);
      c.literal(R"(,"causeName":)");
      c.string(a->cause_name);
      flag(R"(,"negative":)", a->negative);
      flag(R"(,"test":)", a->test);
      flag(R"(,"sq":)", a->sq);
      member(R"(,"commonAddr":)", a->common_addr);
      member(R"(,"objects":)", a->objects);
      if (a->first_ioa) member(R"(,"firstIoa":)", *a->first_ioa);
      flag(R"(,"decoded":)", a->decoded);
      c.character('}');
    }
    if (e.summary.error) {
      c.literal(R"(,"error":)");
      c.string(*e.summary.error);
    }
    c.character('}');
    if (e.error) {
      c.literal(R"(,"error":)");
      c.string(*e.error);
    }
    member(R"(,"tsMs":)", e.ts_ms);
    c.character('}');
  });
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
