#include "velk/modsim/events.hpp"

// Event texts are exact, so they go through our own streaming writer (velk-json), not nlohmann.
#include "velk/json/writer.hpp"

#include <chrono>

namespace velk::modsim {

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ModbusFrameEvent ModbusFrameEvent::undecodable(std::string device_id, std::vector<std::uint8_t> raw, std::string error,
                                               std::uint64_t ts_ms) {
    ModbusFrameEvent e;
    e.device_id = std::move(device_id);
    e.raw = std::move(raw);
    e.error = std::move(error);
    e.ts_ms = ts_ms;
    e.direction = FrameDirection::Received;
    e.kind = FrameKind::Undecodable;
    return e;
}

std::string_view to_string(StateKind k) { return k == StateKind::Started ? "started" : "stopped"; }
std::string_view to_string(FrameDirection d) { return d == FrameDirection::Sent ? "send" : "recv"; }
std::string_view to_string(FrameKind k) { return k == FrameKind::Decoded ? "decoded" : "undecodable"; }

void to_json(const ModbusStateEvent& e, json::Writer& w) {
    w.begin_object();
    w.key("kind");
    w.string(to_string(e.kind));
    w.key("device_ids");
    w.begin_array();
    for (const auto& id : e.device_ids) w.string(id);
    w.end_array();
    w.end_object();
}

std::string to_json(const ModbusStateEvent& e) {
    json::Writer w;
    to_json(e, w);
    return w.take();
}

void to_json(const ModbusFrameEvent& e, json::Writer& w) {
    w.begin_object();
    w.key("device_id");
    w.string(e.device_id);
    w.key("direction");
    w.string(to_string(e.direction));
    w.key("unit_id");
    w.number(std::uint64_t{e.unit_id});
    w.key("transaction_id");
    w.number(std::uint64_t{e.transaction_id});
    w.key("function");
    w.number(std::uint64_t{e.function});
    w.key("is_exception");
    w.boolean(e.is_exception);
    w.key("raw");
    w.begin_array();
    for (auto b : e.raw) w.number(std::uint64_t{b});
    w.end_array();
    w.key("kind");
    w.string(to_string(e.kind));
    if (e.error) {
        w.key("error");
        w.string(*e.error);
    }
    w.key("ts_ms");
    w.number(e.ts_ms);
    w.end_object();
}

std::string to_json(const ModbusFrameEvent& e) {
    json::Writer w;
    w.reserve(160 + 4 * e.raw.size());
    to_json(e, w);
    return w.take();
}

void to_json(const ModbusDataEvent& e, json::Writer& w) {
    w.begin_object();
    w.key("device_id");
    w.string(e.device_id);
    w.key("unit_ids");
    w.begin_array();
    for (auto u : e.unit_ids) w.number(std::uint64_t{u});
    w.end_array();
    w.end_object();
}

std::string to_json(const ModbusDataEvent& e) {
    json::Writer w;
    to_json(e, w);
    return w.take();
}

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

}  // namespace velk::modsim
