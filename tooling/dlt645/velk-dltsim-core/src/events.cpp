/*
 * Turns a meter's frame records into events, writes events as compact JSON and steps the curves of
 * simulated items. A frame record passes through frame_event, which decodes it, and to_json then
 * writes the result; members appear in the order of the key calls. Curve arithmetic is left to
 * sim::evaluate, while SimulatedItem carries the state from one call to the next.
 */
#include "velk/dltsim/events.hpp"

#include <velk/json/writer.hpp>

#include <fmt/format.h>

namespace velk::dltsim {

namespace {

void put_octets(json::Writer& w, std::span<const std::uint8_t> raw) {
  w.begin_array();
  for (auto b : raw) w.number(static_cast<std::uint64_t>(b));
  w.end_array();
}

void put_optional(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// Octets are held lowest first, so the loop runs down from the highest index: six octets for a
// 2007 meter, four for a 1997 one. Octets 01 00 00 00 00 00 print as "000000000001".
std::string meter_text(const dlt645::MeterAddress& a, bool wide) {
  std::string out;
  for (int i = wide ? 5 : 3; i >= 0; --i) out += fmt::format("{:02X}", a.octets[static_cast<std::size_t>(i)]);
  return out;
}

// A time before the epoch becomes 0, so tsMs is never negative.
std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

std::string to_json(const DltStateEvent& e) {
  json::Writer w;
  w.begin_object();
  switch (e.kind) {
    case DltStateEvent::Kind::Started:
    case DltStateEvent::Kind::Stopped:
      w.key("kind");
      w.string(e.kind == DltStateEvent::Kind::Started ? "started" : "stopped");
      w.key("device_ids");
      w.begin_array();
      for (const auto& id : e.device_ids) w.string(id);
      w.end_array();
      break;
    case DltStateEvent::Kind::Faulted:
      w.key("kind");
      w.string("faulted");
      w.key("device_id");
      w.string(e.device_id);
      w.key("message");
      w.string(e.message);
      break;
  }
  w.end_object();
  return w.take();
}

std::string to_json(const DltFrameEvent& e) {
  json::Writer w;
  // An octet takes at most four characters in the array, three digits and a comma.
  w.reserve(128 + e.raw.size() * 4);
  w.begin_object();
  w.key("deviceId");
  w.string(e.device_id);
  w.key("direction");
  w.string(e.direction == Direction::Recv ? "recv" : "send");
  w.key("meter");
  w.string(e.meter);
  w.key("version");
  w.string(dltproject::version_text(e.version));
  w.key("control");
  w.number(static_cast<std::uint64_t>(e.control));
  w.key("di");
  put_optional(w, e.di);
  w.key("raw");
  put_octets(w, e.raw);
  w.key("error");
  put_optional(w, e.error);
  w.key("tsMs");
  w.number(static_cast<std::int64_t>(e.ts_ms));
  w.end_object();
  return w.take();
}

std::string to_json(const DltDataEvent& e) {
  json::Writer w;
  w.begin_object();
  w.key("device_id");
  w.string(e.device_id);
  w.end_object();
  return w.take();
}

DltFrameEvent frame_event(const std::string& device_id, dltproject::DltVersion version, dlt645::MeterFrameRecord record,
                          std::optional<std::string> error) {
  DltFrameEvent e;
  e.device_id = device_id;
  e.direction = record.direction == dlt645::FrameDirection::Received ? Direction::Recv : Direction::Send;
  e.version = version;
  e.ts_ms = unix_ms(record.time);
  e.error = std::move(error);
  const bool wide = version == dltproject::DltVersion::V2007;
  // Decoding reads record.raw, so the move into the event has to wait until this is done.
  auto frame = dlt645::decode_frame(record.raw, wide ? dlt645::AddressWidth::V2007 : dlt645::AddressWidth::V1997);
  if (frame) {
    e.meter = meter_text(frame->address, wide);
    e.control = frame->control;
    const auto data = frame->data();
    const std::size_t need = wide ? 4 : 3;
    // A shorter data field holds no whole identifier; di then stays empty and is written as null.
    if (data.size() >= need) e.di = dlt645::DataIdentifier::from_wire(wide, data.first(need)).to_text();
  }
  e.raw = std::move(record.raw);
  return e;
}

SimulatedItem::SimulatedItem(dlt645::DataIdentifier id, dltproject::DltSimulation curve, double initial)
    : di(id), simulation(std::move(curve)) {
  // The curve has already been moved into the member, so the start state must be read from
  // simulation.
  const auto state = sim::start_state(simulation, initial);
  generator = state.generator;
  last = state.position;
}

// Both state fields are written back after evaluation, so a random curve depends on how often this
// is called and one call must be made per tick.
double SimulatedItem::next(std::uint64_t t) {
  sim::CurveState state{generator, last};
  const double v = sim::evaluate(simulation, state, t, sim::Rules::Stepped);
  generator = state.generator;
  last = state.position;
  return v;
}

}  // namespace velk::dltsim
