// What the traffic view shows of IEC 104: a decoded summary of every APDU a session received or
// sent, one data record per spontaneous information object, the client count. Pure functions; the
// runtime's forwarding tasks call them and emit the records.
#pragma once

#include "velk/iec104/asdu.hpp"
#include "velk/iec104/link.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::iec104 {

struct AsduSummary {
    std::uint8_t type_id = 0;
    std::string type_name;
    std::uint8_t cause = 0;
    std::string cause_name;
    bool negative = false;
    bool test = false;
    bool sq = false;
    std::uint16_t common_addr = 0;
    std::uint32_t objects = 0;
    std::optional<std::uint32_t> first_ioa;
    bool decoded = false;
    bool operator==(const AsduSummary&) const = default;
};

struct FrameSummary {
    std::string_view format;  // "I", "S", "U" or "BAD" (static texts)
    std::optional<std::uint16_t> send_seq;
    std::optional<std::uint16_t> recv_seq;
    std::optional<std::string> u_command;
    std::optional<AsduSummary> asdu;
    std::optional<std::string> error;
    bool operator==(const FrameSummary&) const = default;
};

// The IEC 104 frame event of the traffic view (JSON event "brask:iec:frame").
struct IecFrameEvent {
    std::string device_id;
    std::string direction;  // "rx" or "tx"
    std::vector<std::uint8_t> raw;
    FrameSummary summary;
    std::optional<std::string> error;
    std::uint64_t ts_ms = 0;
    bool operator==(const IecFrameEvent&) const = default;
};

// One information object of a spontaneous ASDU (JSON event "brask:iec:data").
struct IecDataEvent {
    std::string device_id;
    std::uint32_t ioa = 0;
    std::uint8_t ti = 0;
    std::optional<double> value;
    std::uint8_t quality = 0;
    std::uint8_t cot = 0;
    bool operator==(const IecDataEvent&) const = default;
};

// The number of connected masters (JSON event "brask:iec:clients").
struct IecClientsEvent {
    std::string device_id;
    std::uint32_t clients = 0;
    bool operator==(const IecClientsEvent&) const = default;
};

std::string type_name(std::uint8_t type_id);
std::string cause_name(std::uint8_t cause);
std::string_view u_command_name(UFunction f, bool confirm);

// Decodes one APDU (any octets) into its summary; never fails.
FrameSummary describe_apdu(std::span<const std::uint8_t> octets);
IecFrameEvent describe_frame(std::string_view device_id, const LinkFrameRecord& record);

// The number and quality the interface shows for a monitor element; no value for other kinds.
struct PointReading {
    std::optional<double> value;
    std::uint8_t quality = 0;
    bool operator==(const PointReading&) const = default;
};
PointReading read_point(const InformationElement& e);

// One record per object, in order.
std::vector<IecDataEvent> data_events(std::string_view device_id, const Asdu& asdu);

// The JSON texts the relays emit (keys in the order the interface expects; optional members left out).
std::string to_json(const IecFrameEvent& e);
std::string to_json(const IecDataEvent& e);
std::string to_json(const IecClientsEvent& e);

}  // namespace velk::iec104
