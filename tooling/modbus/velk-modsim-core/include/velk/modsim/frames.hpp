// Frame publication: the records of every request the Modbus servers decode for a covered unit and
// of every answer they send, published into the device's frame sink. It does not decide what is
// answered; fault injection (fault.hpp) does that.
#pragma once

#include "velk/core/frame_sink.hpp"
#include "velk/modbus/frame.hpp"
#include "velk/modbus/pdu.hpp"
#include "velk/modsim/events.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::modsim {

// What a hook reads of the server's request context. `framing` says how the answer goes on the
// wire, so the record of a sent frame carries exactly the bytes written.
struct FrameContext {
  std::span<const std::uint8_t> raw;  // the whole frame as received
  std::uint16_t transaction_id = 0;   // MBAP; 0 for RTU and ASCII
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;  // the first PDU byte as received
  modbus::Framing framing = modbus::Framing::Mbap;
};

class FramePublication {
 public:
  struct UnitDevice {
    std::string device_id;
    std::uint8_t unit_id = 0;
  };
  // Wall-clock milliseconds for `ts_ms`; tests pass a fixed clock.
  using WallClock = std::function<std::uint64_t()>;

  // A later entry for the same unit replaces the earlier one; the catch-all device covers the
  // units no entry names. Nothing is published for a unit nothing covers.
  // A request and its answer go into `sink` as one group; nothing is built while nobody listens.
  FramePublication(std::vector<UnitDevice> units, std::optional<std::string> catch_all,
                   core::FrameSink<ModbusFrameEvent> sink, WallClock clock = wall_clock_ms);

  void publish_request(const FrameContext& ctx) const;
  // `wire`: the answer's bytes as the server wrote them; empty, the answer is framed here (the
  // bare PDU when the framing's answer checks fail).
  void publish_answer(const FrameContext& ctx, const modbus::ModbusResponse& answer,
                      std::span<const std::uint8_t> wire = {}) const;
  // publish_request then publish_answer, as one group of two records.
  void publish_exchange(const FrameContext& ctx, const modbus::ModbusResponse& answer,
                        std::span<const std::uint8_t> wire = {}) const;

 private:
  const std::string* choose(std::uint8_t unit_id) const;
  // What a request's and an answer's records share; then each record of its own.
  void fill_frame_event(ModbusFrameEvent& e, const std::string& device_id, const FrameContext& ctx) const;
  void fill_request_event(ModbusFrameEvent& e, const std::string& device_id, const FrameContext& ctx) const;
  void fill_answer_event(ModbusFrameEvent& e, const std::string& device_id, const FrameContext& ctx,
                         const modbus::ModbusResponse& answer, std::span<const std::uint8_t> wire) const;
  void publish(std::span<const ModbusFrameEvent> events) const;

  std::array<std::optional<std::string>, 256> devices_;  // by unit id: O(1) choice per request
  std::optional<std::string> catch_all_;
  core::FrameSink<ModbusFrameEvent> sink_;
  WallClock clock_;
};

}  // namespace velk::modsim
