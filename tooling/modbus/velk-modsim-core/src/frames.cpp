#include "velk/modsim/frames.hpp"

namespace velk::modsim {

using modbus::ModbusResponse;

namespace {

// The records being built, per thread and reused: once their buffers have grown, building a record
// allocates nothing. Nothing suspends between filling them and publishing them.
std::array<ModbusFrameEvent, 2>& scratch_events() {
  thread_local std::array<ModbusFrameEvent, 2> events;
  return events;
}

}  // namespace

FramePublication::FramePublication(std::vector<UnitDevice> units, std::optional<std::string> catch_all,
                                   core::FrameSink<ModbusFrameEvent> sink, WallClock clock)
    : catch_all_(std::move(catch_all)), sink_(std::move(sink)), clock_(std::move(clock)) {
  for (auto& u : units) devices_[u.unit_id] = std::move(u.device_id);
}

const std::string* FramePublication::choose(std::uint8_t unit_id) const {
  if (const auto& d = devices_[unit_id]) return &*d;
  return catch_all_ ? &*catch_all_ : nullptr;
}

void FramePublication::fill_frame_event(ModbusFrameEvent& e, const std::string& device_id,
                                        const FrameContext& ctx) const {
  e.device_id.assign(device_id);
  e.raw.clear();
  e.error.reset();
  e.ts_ms = clock_ ? clock_() : wall_clock_ms();
  e.transaction_id = ctx.transaction_id;
  e.direction = FrameDirection::Received;
  e.is_exception = false;
  e.kind = FrameKind::Decoded;
  e.unit_id = ctx.unit_id;
  e.function = ctx.function;
}

void FramePublication::fill_request_event(ModbusFrameEvent& e, const std::string& device_id,
                                          const FrameContext& ctx) const {
  fill_frame_event(e, device_id, ctx);
  e.raw.assign(ctx.raw.begin(), ctx.raw.end());
}

void FramePublication::fill_answer_event(ModbusFrameEvent& e, const std::string& device_id, const FrameContext& ctx,
                                         const ModbusResponse& answer, std::span<const std::uint8_t> wire) const {
  fill_frame_event(e, device_id, ctx);
  if (!wire.empty()) {
    e.raw.assign(wire.begin(), wire.end());
  } else {
    // The PDU goes through a per-thread scratch buffer too.
    thread_local std::vector<std::uint8_t> pdu;
    pdu.clear();
    answer.encode_to(pdu);
    if (!modbus::encode_frame_to(ctx.framing, ctx.transaction_id, ctx.unit_id, pdu, e.raw)) {
      e.raw.assign(pdu.begin(), pdu.end());
    }
  }
  e.direction = FrameDirection::Sent;
  e.is_exception = answer.is_exception();
}

// Copied into the channel's older records, whose buffers have room once the ring has gone round:
// no allocation per frame. A request and its answer take their two places in one claim.
void FramePublication::publish(std::span<const ModbusFrameEvent> events) const {
  sink_.send_group_with(events.size(), [events](std::size_t i, ModbusFrameEvent& slot) { slot = events[i]; });
}

void FramePublication::publish_request(const FrameContext& ctx) const {
  const auto* d = choose(ctx.unit_id);
  if (!d || sink_.receiver_count() == 0) return;
  auto& e = scratch_events()[0];
  fill_request_event(e, *d, ctx);
  publish(std::span(&e, 1));
}

void FramePublication::publish_answer(const FrameContext& ctx, const ModbusResponse& answer,
                                      std::span<const std::uint8_t> wire) const {
  const auto* d = choose(ctx.unit_id);
  if (!d || sink_.receiver_count() == 0) return;
  auto& e = scratch_events()[0];
  fill_answer_event(e, *d, ctx, answer, wire);
  publish(std::span(&e, 1));
}

void FramePublication::publish_exchange(const FrameContext& ctx, const ModbusResponse& answer,
                                        std::span<const std::uint8_t> wire) const {
  const auto* d = choose(ctx.unit_id);
  if (!d || sink_.receiver_count() == 0) return;
  auto& pair = scratch_events();
  fill_request_event(pair[0], *d, ctx);
  fill_answer_event(pair[1], *d, ctx, answer, wire);
  publish(std::span(pair));
}

}  // namespace velk::modsim
