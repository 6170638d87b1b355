// The records a Modbus simulator runtime publishes, and their JSON forms (relayed to the interface as
// "brask:state", "brask:frame", "brask:data" and "brask:clients"). Member order in JSON is fixed.
#pragma once

#include <velk/modbus/frames.hpp>
#include <velk/sim/clients_event.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::json {
class Writer;
}

namespace velk::modsim {

// Wall-clock milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t wall_clock_ms();

// Faulted: the device's server ended by itself (a lost serial line, a failed accept) while started.
enum class StateKind : std::uint8_t { Started, Stopped, Faulted };

struct ModbusStateEvent {
  StateKind kind = StateKind::Started;
  std::vector<std::string> device_ids;  // Started, Stopped: the runtime's device
  std::string device_id;                // Faulted
  std::string message;                  // Faulted: the error the server ended with
  bool operator==(const ModbusStateEvent&) const = default;
};

// The server's words for a frame's direction ("recv", "send") and kind ("decoded", "undecodable").
using modbus::FrameDirection;
using modbus::FrameKind;

struct ModbusFrameEvent {
  std::string device_id;
  std::vector<std::uint8_t> raw;
  std::optional<std::string> error;  // only for undecodable frames
  std::uint64_t ts_ms = 0;
  std::uint16_t transaction_id = 0;  // MBAP only; 0 for RTU / ASCII and undecodable frames
  FrameDirection direction = FrameDirection::Received;
  bool is_exception = false;
  FrameKind kind = FrameKind::Decoded;
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;  // the request's function code, also on the answer to it

  // A received frame that failed to decode: unit, transaction and function 0.
  static ModbusFrameEvent undecodable(std::string device_id, std::vector<std::uint8_t> raw, std::string error,
                                      std::uint64_t ts_ms);

  bool operator==(const ModbusFrameEvent&) const = default;
};

// Writes every field of `e`: the server's record of one frame of the device, published at `ts_ms`.
void describe(const std::string& device_id, modbus::ModbusFrameRecord&& record, std::uint64_t ts_ms,
              ModbusFrameEvent& e);

struct ModbusDataEvent {
  std::string device_id;
  std::vector<std::uint8_t> unit_ids;
  bool operator==(const ModbusDataEvent&) const = default;
};

// A device's client count as its server last reported it: the record every simulator with plain
// client counts shares.
using ClientsEvent = sim::ClientsEvent;
using sim::to_json;

std::string_view to_string(StateKind k);       // "started", "stopped"
std::string_view to_string(FrameDirection d);  // "recv", "send"
std::string_view to_string(FrameKind k);       // "decoded", "undecodable"

// Compact JSON:
// {"kind":"started","device_ids":["dev-1"]}
// {"device_id":..,"direction":..,"unit_id":..,"transaction_id":..,"function":..,"is_exception":..,
//  "raw":[..],"kind":..,"error":.. (left out when absent),"ts_ms":..}
// {"device_id":..,"unit_ids":[..]}
// {"device_id":..,"clients":..}
std::string to_json(const ModbusStateEvent& e);
std::string to_json(const ModbusFrameEvent& e);
std::string to_json(const ModbusDataEvent& e);
// The same texts appended to a writer, for callers that reuse its buffer.
void to_json(const ModbusStateEvent& e, json::Writer& w);
void to_json(const ModbusFrameEvent& e, json::Writer& w);
// Appends the record's JSON text (as to_json writes it) to `out`.
void append_json(const ModbusFrameEvent& e, std::string& out);
void to_json(const ModbusDataEvent& e, json::Writer& w);

}  // namespace velk::modsim
