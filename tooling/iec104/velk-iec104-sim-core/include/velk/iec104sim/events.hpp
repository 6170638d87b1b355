// The records a running station shows the interface: its status, a described record of every APDU
// its sessions received or sent, one data record per spontaneous information object, the client
// count; and their JSON texts. The runtime describes them from the link sessions' frame records
// and the station's changes as those are published.
#pragma once

#include "velk/iec104/asdu.hpp"
#include "velk/iec104/describe.hpp"
#include "velk/iec104/link.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::iec104sim {

// Status of one station (event "brask:iec:state").
struct ServerStatusEvent {
  std::string device_id;
  bool running = false;
  std::uint16_t port = 0;
  std::string detail;
  bool operator==(const ServerStatusEvent&) const = default;
};

// The IEC 104 frame event of the traffic view (event "brask:iec:frame").
struct IecFrameEvent {
  std::string device_id;
  std::string direction;  // "rx" or "tx"
  std::vector<std::uint8_t> raw;
  iec104::FrameSummary summary;
  std::optional<std::string> error;
  std::uint64_t ts_ms = 0;
  bool operator==(const IecFrameEvent&) const = default;
};

// One information object of a spontaneous ASDU (event "brask:iec:data").
struct IecDataEvent {
  std::string device_id;
  std::uint32_t ioa = 0;
  std::uint8_t ti = 0;
  std::optional<double> value;
  std::uint8_t quality = 0;
  std::uint8_t cot = 0;
  bool operator==(const IecDataEvent&) const = default;
};

// The number of connected masters (event "brask:iec:clients").
struct IecClientsEvent {
  std::string device_id;
  std::uint32_t clients = 0;
  bool operator==(const IecClientsEvent&) const = default;
};

// Decodes the record's octets into the summary the traffic view shows; never fails.
IecFrameEvent describe_frame(std::string_view device_id, const iec104::LinkFrameRecord& record);
// The same written over `event` (a ring's older record, whose buffers it reuses); `record` keeps
// the event's former octets buffer.
void describe_frame(std::string_view device_id, iec104::LinkFrameRecord&& record, IecFrameEvent& event);
// One record per object, in order.
std::vector<IecDataEvent> data_events(std::string_view device_id, const iec104::Asdu& asdu);

// The JSON texts the relays emit (keys in the order the interface expects; optional members left out).
std::string to_json(const ServerStatusEvent& e);
std::string to_json(const IecFrameEvent& e);
// Appends the text of to_json: what the relays write, once per APDU.
void append_json(const IecFrameEvent& e, std::string& out);
std::string to_json(const IecDataEvent& e);
std::string to_json(const IecClientsEvent& e);

}  // namespace velk::iec104sim
