// What the traffic view reads of IEC 104: a decoded summary of any APDU, the names of type ids,
// causes and U functions, and the number and quality of a monitor element. Pure functions; the
// simulator builds its records from them.
#pragma once

#include "velk/iec104/apci.hpp"
#include "velk/iec104/asdu.hpp"

#include <cstdint>
#include <optional>
#include <span>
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

std::string type_name(std::uint8_t type_id);
std::string cause_name(std::uint8_t cause);
std::string_view u_command_name(UFunction f, bool confirm);

// Decodes one APDU (any octets) into its summary; never fails.
FrameSummary describe_apdu(std::span<const std::uint8_t> octets);
// The same written over `into` (an older summary, whose names' buffers it reuses): what a listening
// page costs per frame, so it allocates nothing once `into` has held a summary of the same shape.
void describe_apdu(std::span<const std::uint8_t> octets, FrameSummary& into);

// The number and quality the interface shows for a monitor element; no value for other kinds.
struct PointReading {
  std::optional<double> value;
  std::uint8_t quality = 0;
  bool operator==(const PointReading&) const = default;
};
PointReading read_point(const InformationElement& e);

}  // namespace velk::iec104
