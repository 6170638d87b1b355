/*
 * Builds the simulator's event records and turns them into compact JSON. A decoded or failed frame
 * becomes an event through describe or undecodable, and append_json writes its text. Both frame
 * to_json overloads go through append_json, so their texts cannot drift apart. For state and data
 * events the writer overload holds the layout, and the string overload runs it on a local writer.
 * These functions keep no state between calls.
 */
#include "velk/modsim/events.hpp"

// Event texts are exact, so they go through our own streaming writer (velk-json), not nlohmann.
#include "velk/json/writer.hpp"

#include <chrono>

namespace velk::modsim {

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Clamped before the cast: a count of -1 would otherwise turn into 2^64 - 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ModbusFrameEvent ModbusFrameEvent::undecodable(std::string device_id, std::vector<std::uint8_t> raw, std::string error,
                                               std::uint64_t ts_ms) {
  // Unit, transaction, function and the exception flag keep their zero defaults, since nothing
  // could be decoded to fill them.
  ModbusFrameEvent e;
  e.device_id = std::move(device_id);
  e.raw = std::move(raw);
  e.error = std::move(error);
  e.ts_ms = ts_ms;
  e.direction = FrameDirection::Received;
  e.kind = FrameKind::Undecodable;
  return e;
}

void describe(const std::string& device_id, modbus::ModbusFrameRecord&& record, std::uint64_t ts_ms,
              ModbusFrameEvent& e) {
  // Each field is overwritten, so an event reused from an earlier frame keeps nothing of it;
  // assign can also reuse the string's capacity.
  e.device_id.assign(device_id);
  // Copied, not moved: the record's buffer stays with the sink for its next frame.
  e.raw.assign(record.raw.begin(), record.raw.end());
  e.error = std::move(record.error);
  e.ts_ms = ts_ms;
  e.transaction_id = record.transaction_id;
  e.direction = record.direction;
  e.is_exception = record.is_exception;
  e.kind = record.kind;
  e.unit_id = record.unit_id;
  e.function = record.function;
}

std::string_view to_string(StateKind k) {
  switch (k) {
    case StateKind::Started:
      return "started";
    case StateKind::Stopped:
      return "stopped";
    case StateKind::Faulted:
      return "faulted";
  }
  // Reached only for a value outside the enumerators.
  return "stopped";
}
std::string_view to_string(FrameDirection d) { return d == FrameDirection::Sent ? "send" : "recv"; }
std::string_view to_string(FrameKind k) { return k == FrameKind::Decoded ? "decoded" : "undecodable"; }

void to_json(const ModbusStateEvent& e, json::Writer& w) {
  w.begin_object();
  w.key("kind");
  w.string(to_string(e.kind));
  // A fault names one device and its error; the other kinds carry a list, written as [] when
  // empty.
  if (e.kind == StateKind::Faulted) {
    w.key("device_id");
    w.string(e.device_id);
    w.key("message");
    w.string(e.message);
  } else {
    w.key("device_ids");
    w.begin_array();
    for (const auto& id : e.device_ids) w.string(id);
    w.end_array();
  }
  w.end_object();
}

std::string to_json(const ModbusStateEvent& e) {
  json::Writer w;
  to_json(e, w);
  return w.take();
}

using json::append_uint;

// Written by hand rather than through json::Writer, into room made once: the relays write one
// record per Modbus frame, at the rate of the traffic. Room: the member names, punctuation and
// fixed texts (at most 150 characters), five numbers, the strings and the octets.
void append_json(const ModbusFrameEvent& e, std::string& out) {
  // This bound must cover the longest record, so a member added below needs its share here too.
  std::size_t room =
      160 + 5 * json::kNumberRoom + json::string_room(e.device_id.size()) + json::byte_array_room(e.raw.size());
  if (e.error) room += json::string_room(e.error->size());
  json::append_with_room(out, room, [&e](json::TextCursor& c) {
    c.literal(R"({"device_id":)");
    c.string(e.device_id);
    // Fixed words bring no quotes of their own: this literal opens them and the next one closes
    // them, giving "direction":"recv".
    c.literal(R"(,"direction":")");
    c.literal(to_string(e.direction));
    c.literal(R"(","unit_id":)");
    c.uint(e.unit_id);
    c.literal(R"(,"transaction_id":)");
    c.uint(e.transaction_id);
    c.literal(R"(,"function":)");
    c.uint(e.function);
    c.literal(e.is_exception ? R"(,"is_exception":true,"raw":)" : R"(,"is_exception":false,"raw":)");
    c.byte_array(e.raw);
    c.literal(R"(,"kind":")");
    c.literal(to_string(e.kind));
    c.character('"');
    if (e.error) {
      c.literal(R"(,"error":)");
      c.string(*e.error);
    }
    c.literal(R"(,"ts_ms":)");
    c.uint(e.ts_ms);
    c.character('}');
  });
}

void to_json(const ModbusFrameEvent& e, json::Writer& w) {
  w.raw_appended([&](std::string& out) { append_json(e, out); });
}

std::string to_json(const ModbusFrameEvent& e) {
  std::string text;
  // An octet takes at most three digits and a comma, so 8 octets reserve 160 + 32 = 192.
  text.reserve(160 + 4 * e.raw.size());
  append_json(e, text);
  return text;
}

void to_json(const ModbusDataEvent& e, json::Writer& w) {
  w.begin_object();
  w.key("device_id");
  w.string(e.device_id);
  w.key("unit_ids");
  w.begin_array();
  // Widened so the octet is passed as an integer, not a character type.
  for (auto u : e.unit_ids) w.number(std::uint64_t{u});
  w.end_array();
  w.end_object();
}

std::string to_json(const ModbusDataEvent& e) {
  json::Writer w;
  to_json(e, w);
  return w.take();
}

}  // namespace velk::modsim
