// What a Modbus server publishes of its traffic: one record per frame received or sent, on the
// device's core::FrameSink, as every protocol's server publishes its frames. The request as it
// arrived, the answer as it was written (or framed as it would be, when nothing was written), and
// every frame that did not decode with the reason and the exception that answered it.
#pragma once

#include "velk/core/frame_sink.hpp"
#include "velk/modbus/frame.hpp"
#include "velk/modbus/pdu.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::modbus {

enum class FrameDirection : std::uint8_t { Received, Sent };
enum class FrameKind : std::uint8_t { Decoded, Undecodable };

struct ModbusFrameRecord {
  std::vector<std::uint8_t> raw;     // the whole frame as on the wire
  std::optional<std::string> error;  // why a received frame did not decode
  std::uint16_t transaction_id = 0;  // MBAP; 0 for RTU and ASCII frames and for undecodable frames
  FrameDirection direction = FrameDirection::Received;
  bool is_exception = false;
  FrameKind kind = FrameKind::Decoded;
  std::uint8_t unit_id = 0;   // 0 for undecodable frames
  std::uint8_t function = 0;  // the request's function code, also on the answer to it; 0 when undecodable
  bool operator==(const ModbusFrameRecord&) const = default;
};

using FrameSink = core::FrameSink<ModbusFrameRecord>;

// The request of one exchange as the records describe it. `framing` says how the answer goes on
// the wire, so the record of an answer that was not written carries the bytes it would have had.
struct ExchangeFrame {
  std::span<const std::uint8_t> raw;  // the whole frame as received
  std::uint16_t transaction_id = 0;   // MBAP; 0 for RTU and ASCII
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;  // the first PDU byte as received
  Framing framing = Framing::Mbap;
};

// Publishes the records of a device's exchanges on its sink: those of the units it answers for (one
// unit, or every unit), nothing for the others. Nothing is built while nobody listens.
class FramePublication {
 public:
  FramePublication() = default;
  // `unit`: the device's unit; none: the device answers for every unit.
  FramePublication(std::optional<std::uint8_t> unit, FrameSink sink) : unit_(unit), sink_(std::move(sink)) {}

  void publish_request(const ExchangeFrame& frame) const;
  // `wire`: the answer's bytes as the server wrote them; empty, the answer is framed here (the
  // bare PDU when the framing's answer checks fail).
  void publish_answer(const ExchangeFrame& frame, const ModbusResponse& answer,
                      std::span<const std::uint8_t> wire = {}) const;
  // publish_request then publish_answer, as one group of two records.
  void publish_exchange(const ExchangeFrame& frame, const ModbusResponse& answer,
                        std::span<const std::uint8_t> wire = {}) const;
  // A received frame that did not decode, with the reason, and the exception written back to it
  // (`answer`, framed as sent; none when nothing was written) in the same group. Every unit's.
  void publish_undecodable(std::span<const std::uint8_t> raw, std::string error,
                           std::span<const std::uint8_t> answer = {}, std::uint16_t transaction_id = 0,
                           std::uint8_t unit_id = 0, std::uint8_t function = 0) const;

 private:
  bool covers(std::uint8_t unit) const { return !unit_ || *unit_ == unit; }

  std::optional<std::uint8_t> unit_;
  FrameSink sink_;
};

}  // namespace velk::modbus
