// Steps the TCP and serial sessions share.
#pragma once

#include "velk/async/runtime.hpp"
#include "velk/async/select.hpp"
#include "velk/modbus/server.hpp"
#include "velk/transport/abortable.hpp"

#include <optional>
#include <span>

namespace velk::modbus::detail {

// A cancelled read or write turned back into the abort it is (see velk/transport/abortable.hpp).
using transport::abortable;
using transport::throw_if_aborted;

// The answer to a PDU that does not decode: exception 1 for an unsupported function code,
// exception 3 for every other decoding error.
inline ModbusResponse decode_failure_answer(std::span<const std::uint8_t> pdu, const ModbusError& e) {
  const std::uint8_t function = pdu.empty() ? 0 : pdu[0];
  return ModbusResponse::exception(function, e.kind() == ModbusError::Kind::UnsupportedFunction
                                                 ? ModbusException::IllegalFunction
                                                 : ModbusException::IllegalDataValue);
}

inline ExchangeFrame exchange_frame(const ModbusRequestContext& ctx) {
  return {ctx.raw, ctx.transaction_id, ctx.unit_id, ctx.function, ctx.framing};
}

// The records of one exchange, published when the exchange ends however it ends (answer written,
// answer dropped, device stopped, session aborted): the request, then the answer given, if any.
// Declare it after the answer it points to.
class ExchangeRecords {
 public:
  ExchangeRecords(const FramePublication& frames, const ModbusRequestContext& ctx) : frames_(frames), ctx_(ctx) {}
  ExchangeRecords(const ExchangeRecords&) = delete;
  ExchangeRecords& operator=(const ExchangeRecords&) = delete;
  ~ExchangeRecords() {
    if (answer_ && !request_published_) {
      frames_.publish_exchange(exchange_frame(ctx_), *answer_, wire_);
      return;
    }
    publish_request();
    if (answer_) frames_.publish_answer(exchange_frame(ctx_), *answer_, wire_);
  }

  // Before a wait: the request is shown while its answer is held back.
  void publish_request() {
    if (request_published_) return;
    request_published_ = true;
    frames_.publish_request(exchange_frame(ctx_));
  }
  void answer(const ModbusResponse& a) { answer_ = &a; }
  void wire(std::span<const std::uint8_t> bytes) { wire_ = bytes; }

 private:
  const FramePublication& frames_;
  const ModbusRequestContext& ctx_;
  bool request_published_ = false;
  const ModbusResponse* answer_ = nullptr;
  std::span<const std::uint8_t> wire_;
};

// The hook's answer after `wait` (its response_delay, asked once per answer: a uniform delay
// draws). With a token the delay races it, and a stop drops the delayed answer (outer none);
// without one the delay runs its course whatever happens to the device.
inline async::Task<std::optional<std::optional<ModbusResponse>>> hook_after(
    ModbusServerHook& hook, const ModbusRequestContext& ctx, ModbusResponse answer,
    const async::CancellationToken* token, ExchangeRecords& records, std::chrono::nanoseconds wait) {
  if (wait > std::chrono::nanoseconds::zero()) {
    records.publish_request();
    if (token) {
      auto slept = co_await async::race(async::sleep(wait), token, std::nullopt);
      if (!slept.completed()) co_return std::nullopt;
    } else {
      co_await async::sleep(wait);
    }
  }
  co_return std::optional<std::optional<ModbusResponse>>(hook.finish_response(ctx, std::move(answer)));
}

}  // namespace velk::modbus::detail
