#include "velk/modbus/frames.hpp"

namespace velk::modbus {

namespace {

// What a request's and an answer's records share; each fill sets every field, since the sink may
// hand over an older record whose buffers it reuses.
void fill_frame(ModbusFrameRecord& r, const ExchangeFrame& frame) {
  r.raw.clear();
  r.error.reset();
  r.transaction_id = frame.transaction_id;
  r.direction = FrameDirection::Received;
  r.is_exception = false;
  r.kind = FrameKind::Decoded;
  r.unit_id = frame.unit_id;
  r.function = frame.function;
}

void fill_request(ModbusFrameRecord& r, const ExchangeFrame& frame) {
  fill_frame(r, frame);
  r.raw.assign(frame.raw.begin(), frame.raw.end());
}

void fill_answer(ModbusFrameRecord& r, const ExchangeFrame& frame, const ModbusResponse& answer,
                 std::span<const std::uint8_t> wire) {
  fill_frame(r, frame);
  if (!wire.empty()) {
    r.raw.assign(wire.begin(), wire.end());
  } else {
    // The PDU goes through a per-thread scratch buffer, reused.
    thread_local std::vector<std::uint8_t> pdu;
    pdu.clear();
    answer.encode_to(pdu);
    if (!encode_frame_to(frame.framing, frame.transaction_id, frame.unit_id, pdu, r.raw)) {
      r.raw.assign(pdu.begin(), pdu.end());
    }
  }
  r.direction = FrameDirection::Sent;
  r.is_exception = answer.is_exception();
}

}  // namespace

void FramePublication::publish_request(const ExchangeFrame& frame) const {
  if (!covers(frame.unit_id) || sink_.receiver_count() == 0) return;
  sink_.send_with([&](ModbusFrameRecord& r) { fill_request(r, frame); });
}

void FramePublication::publish_answer(const ExchangeFrame& frame, const ModbusResponse& answer,
                                      std::span<const std::uint8_t> wire) const {
  if (!covers(frame.unit_id) || sink_.receiver_count() == 0) return;
  sink_.send_with([&](ModbusFrameRecord& r) { fill_answer(r, frame, answer, wire); });
}

// A request and its answer take their two places in one claim.
void FramePublication::publish_exchange(const ExchangeFrame& frame, const ModbusResponse& answer,
                                        std::span<const std::uint8_t> wire) const {
  if (!covers(frame.unit_id) || sink_.receiver_count() == 0) return;
  sink_.send_group_with(2, [&](std::size_t i, ModbusFrameRecord& r) {
    if (i == 0) {
      fill_request(r, frame);
    } else {
      fill_answer(r, frame, answer, wire);
    }
  });
}

void FramePublication::publish_undecodable(std::span<const std::uint8_t> raw, std::string error,
                                           std::span<const std::uint8_t> answer, std::uint16_t transaction_id,
                                           std::uint8_t unit_id, std::uint8_t function) const {
  if (sink_.receiver_count() == 0) return;
  sink_.send_group_with(answer.empty() ? 1 : 2, [&](std::size_t i, ModbusFrameRecord& r) {
    if (i == 0) {
      fill_frame(r, ExchangeFrame{});
      r.raw.assign(raw.begin(), raw.end());
      r.error = std::move(error);
      r.kind = FrameKind::Undecodable;
    } else {
      // The exception written back is traffic like any answer: shown as sent.
      fill_frame(r, ExchangeFrame{{}, transaction_id, unit_id, function});
      r.raw.assign(answer.begin(), answer.end());
      r.direction = FrameDirection::Sent;
      r.is_exception = true;
    }
  });
}

}  // namespace velk::modbus
