// Modbus RTU and ASCII serial slave.
// g++ 12 at -O2 reports a std::expected held in the race result's variant as maybe uninitialized
// (a known false positive of that compiler); it is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/modbus/serial.hpp"

#include "session_common.hpp"
#include "velk/async/select.hpp"

#include <algorithm>
#include <array>

namespace velk::modbus {

namespace {

using async::CancellationToken;
using async::Task;
using core::CoreError;

// How long a stopping device waits for its line to drain before it lets go of it: output held
// off by flow control would otherwise hold the stop for good.
constexpr std::chrono::seconds kCloseLimit{1};

// The outcome of one frame read that did not fail the task.
enum class ReadOutcome : std::uint8_t { Frame, Dropped };

bool is_broadcast_write(const ModbusRequest& r) {
  return r.is<request::WriteSingleCoil>() || r.is<request::WriteSingleRegister>() ||
         r.is<request::WriteMultipleCoils>() || r.is<request::WriteMultipleRegisters>() ||
         r.is<request::MaskWriteRegister>() || r.is<request::WriteFileRecord>();
}

class SerialSession {
 public:
  SerialSession(ModbusSerialServer server, CancellationToken token)
      : s_(std::move(server)), token_(std::move(token)), frames_(s_.unit_id, std::move(s_.frame_sink)) {
    limit_ = s_.mode == Framing::Ascii ? ascii::kMaxFrame : rtu::kMaxFrame;
    buf_.reserve(limit_);
    ctx_.raw.reserve(limit_);
    ctx_.framing = s_.mode;
  }

  Task<std::expected<void, ModbusServerError>> run() {
    for (;;) {
      if (token_.is_cancelled()) co_return co_await close_link();
      auto r = co_await async::race(read_frame(), &token_, std::nullopt);
      if (!r.completed()) co_return co_await close_link();
      auto& outcome = r.value();
      if (!outcome) co_return std::unexpected(ModbusServerError::core(std::move(outcome.error())));
      if (*outcome == ReadOutcome::Dropped) continue;
      auto served = co_await serve();
      if (!served) co_return std::unexpected(std::move(served.error()));
      if (*served == SerialWrite::Cancelled) co_return co_await close_link();
    }
  }

 private:
  Task<std::expected<void, ModbusServerError>> close_link() {
    auto closed = co_await async::race(detail::abortable(s_.link.close()), nullptr, kCloseLimit);
    if (closed.completed() && !closed.value())
      co_return std::unexpected(ModbusServerError::core(std::move(closed.value().error())));
    co_return std::expected<void, ModbusServerError>{};
  }

  // A receive error other than the idle time-out ends the task; a time-out drops the buffer.
  static std::expected<ReadOutcome, CoreError> receive_failure(CoreError e) {
    if (e.kind() == CoreError::Kind::SerialTimeout) return ReadOutcome::Dropped;
    return std::unexpected(std::move(e));
  }

  Task<std::expected<ReadOutcome, CoreError>> read_frame() {
    buf_.clear();
    auto first = co_await detail::abortable(s_.link.recv(chunk_));
    if (!first) co_return receive_failure(std::move(first.error()));
    std::size_t n = *first;
    for (;;) {
      // Bytes that never form a frame are dropped without a trace.
      if (buf_.size() + n > limit_) co_return ReadOutcome::Dropped;
      buf_.insert(buf_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
      if (s_.mode == Framing::Ascii) {
        const auto crlf = std::search(buf_.begin(), buf_.end(), kCrLf.begin(), kCrLf.end());
        if (crlf != buf_.end()) {
          if (crlf + 2 == buf_.end()) co_return ReadOutcome::Frame;
          co_return ReadOutcome::Dropped;  // trailing bytes after the CR LF
        }
      }
      auto next = co_await async::race(detail::abortable(s_.link.recv(chunk_)), nullptr, s_.gap);
      // A receive cut off by the gap timer may report the link's own time-out instead of
      // the cancellation; either way the line was silent for the gap.
      const bool silent =
          next.timed_out() || (!next.value() && next.value().error().kind() == CoreError::Kind::SerialTimeout);
      if (silent) co_return s_.mode == Framing::Rtu ? ReadOutcome::Frame : ReadOutcome::Dropped;
      if (!next.value()) co_return receive_failure(std::move(next.value().error()));
      n = *next.value();
    }
  }

  void report_garbage(const ModbusError& e) { frames_.publish_undecodable(buf_, e.message()); }

  Task<std::expected<SerialWrite, ModbusServerError>> serve() {
    auto adu = s_.mode == Framing::Ascii ? ascii::decode_adu(buf_) : rtu::decode_adu(buf_);
    if (!adu) {
      report_garbage(adu.error());
      co_return SerialWrite::Sent;
    }
    const std::uint8_t unit = adu->unit_id;
    if (unit != 0 && unit != s_.unit_id) co_return SerialWrite::Sent;
    auto request = ModbusRequest::decode(adu->pdu);
    if (!request) {
      if (unit == 0) co_return SerialWrite::Sent;
      const auto answer = detail::decode_failure_answer(adu->pdu, request.error());
      {
        // Reported with the exception that answers it, framed as it is written.
        std::vector<std::uint8_t> pdu;
        answer.encode_to(pdu);
        std::vector<std::uint8_t> written;
        if (encode_frame_to(s_.mode, 0, unit, pdu, written)) {
          frames_.publish_undecodable(buf_, request.error().message(), written, 0, unit,
                                      adu->pdu.empty() ? std::uint8_t{0} : adu->pdu[0]);
        }
      }
      co_return co_await write_serial_response(s_.link, s_.mode, unit, answer, token_);
    }
    if (unit == 0) {
      // Broadcast: writes are carried out under the device's own unit (its windows apply);
      // nothing is ever answered to unit 0.
      if (is_broadcast_write(*request)) (void)execute_request(s_.handle, s_.unit_id, *request);
      co_return SerialWrite::Sent;
    }
    ctx_.raw.assign(buf_.begin(), buf_.end());
    ctx_.request = std::move(*request);
    ctx_.transaction_id = 0;
    ctx_.unit_id = unit;
    ctx_.function = adu->pdu[0];
    std::optional<ModbusResponse> answer;
    detail::ExchangeRecords records(frames_, ctx_);
    if (s_.hook) answer = s_.hook->before_request(ctx_);
    if (!answer) {
      auto r = execute_request(s_.handle, s_.unit_id, ctx_.request);
      answer = r ? std::move(*r) : ModbusResponse::exception(ctx_.function, r.error());
    }
    if (s_.hook) {
      // A stop cuts the line off at once: an answer it would have held back is not sent.
      const auto wait = s_.hook->response_delay(ctx_);
      auto r = co_await detail::hook_after(*s_.hook, ctx_, std::move(*answer), &token_, records, wait);
      if (!r) co_return SerialWrite::Cancelled;
      if (!*r) co_return SerialWrite::Sent;
      answer = std::move(**r);
    }
    records.answer(*answer);
    co_return co_await write_serial_response(s_.link, s_.mode, unit, *answer, token_);
  }

  static constexpr std::array<std::uint8_t, 2> kCrLf{0x0D, 0x0A};

  ModbusSerialServer s_;
  CancellationToken token_;
  FramePublication frames_;
  std::size_t limit_;
  std::array<std::uint8_t, kSerialChunk> chunk_{};
  std::vector<std::uint8_t> buf_;
  ModbusRequestContext ctx_;
};

Task<std::expected<SerialWrite, ModbusServerError>> send_frame(const transport::Transport& link,
                                                               std::vector<std::uint8_t> frame) {
  std::size_t sent = 0;
  while (sent < frame.size()) {
    auto n = co_await detail::abortable(link.send(std::span<const std::uint8_t>(frame).subspan(sent)));
    if (!n) co_return std::unexpected(ModbusServerError::core(std::move(n.error())));
    if (*n == 0)
      co_return std::unexpected(ModbusServerError::core(CoreError::connection_closed("zero-byte serial write")));
    sent += *n;
  }
  co_return SerialWrite::Sent;
}

}  // namespace

Task<std::expected<SerialWrite, ModbusServerError>> write_serial_response(const transport::Transport& link,
                                                                          Framing mode, std::uint8_t unit_id,
                                                                          const ModbusResponse& answer,
                                                                          const CancellationToken& token) {
  if (token.is_cancelled()) co_return SerialWrite::Cancelled;
  std::vector<std::uint8_t> pdu;
  answer.encode_to(pdu);
  std::vector<std::uint8_t> frame;
  if (auto ok = encode_frame_to(mode, 0, unit_id, pdu, frame); !ok)
    co_return std::unexpected(ModbusServerError::modbus(ok.error()));
  auto r = co_await async::race(send_frame(link, std::move(frame)), &token, std::nullopt);
  if (!r.completed()) co_return SerialWrite::Cancelled;
  co_return std::move(r).value();
}

Task<std::expected<void, ModbusServerError>> run_serial_session(ModbusSerialServer server, CancellationToken token) {
  SerialSession session(std::move(server), std::move(token));
  co_return co_await session.run();
}

}  // namespace velk::modbus
