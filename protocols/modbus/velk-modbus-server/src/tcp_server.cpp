// Modbus TCP and RTU over TCP: the accept loop and one session per connection.
// g++ 12 at -O2 reports a std::expected held in the race result's variant as maybe uninitialized
// (a known false positive of that compiler); it is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/modbus/server.hpp"

#include "session_common.hpp"
#include "velk/async/interrupt.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/select.hpp"
#include "velk/async/spawn.hpp"
#include "velk/transport/server.hpp"
#include "velk/transport/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace velk::modbus {

namespace {

using async::CancellationToken;
using async::Task;
using core::CoreError;
using transport::StreamConnection;

constexpr std::size_t kRtuChunk = 256;
// Room for one whole MBAP frame plus the start of a pipelined one.
constexpr std::size_t kMbapBuffer = 2 * mbap::kMaxFrame;

struct SessionConfig {
  std::optional<std::chrono::nanoseconds> rtu_gap;
  std::shared_ptr<const UnitDispatch> dispatch;
  HookHandle hook;
  FramePublication frames;
};

// One connection's state; its buffers are reused for every request. The accept loop watches it:
// it bounds the wait for a request and the write of an answer, and aborts the session past them.
class TcpSession {
 public:
  TcpSession(StreamConnection conn, SessionConfig cfg, CancellationToken token, transport::SessionWatch watch)
      : conn_(std::move(conn)),
        reader_(conn_.reader()),
        cfg_(std::move(cfg)),
        token_(std::move(token)),
        watch_(std::move(watch)),
        write_interrupt_(conn_.executor()) {
    rtu_frame_.reserve(2 * rtu::kMaxFrame);
    pdu_.reserve(kMaxPduSize);
    out_.reserve(ascii::kMaxFrame);
    ctx_.raw.reserve(mbap::kMaxFrame);
    ctx_.framing = cfg_.rtu_gap ? Framing::Rtu : Framing::Mbap;
  }

  Task<std::expected<void, ModbusServerError>> run() {
    for (;;) {
      std::expected<std::span<const std::uint8_t>, ModbusServerError> frame;
      // Announce the wait to the accept loop, then look at the token.
      watch_.waiting();
      if (token_.is_cancelled()) co_return std::expected<void, ModbusServerError>{};
      if (!cfg_.rtu_gap) {
        // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
        if (auto ready = buffered_mbap_frame()) {
          frame = std::move(*ready);
        } else {
          auto read = co_await read_mbap_frame();
          frame = std::move(read);
        }
      } else {
        auto read = co_await read_rtu_frame();
        frame = std::move(read);
      }
      watch_.serving();
      if (!frame) co_return std::unexpected(std::move(frame.error()));
      auto served = co_await serve(*frame);
      if (!served) co_return std::unexpected(std::move(served.error()));
    }
  }

 private:
  void report_garbage(std::span<const std::uint8_t> raw, const ModbusError& e) {
    cfg_.frames.publish_undecodable(raw, e.message());
  }

  std::size_t buffered() const { return in_end_ - in_begin_; }
  std::span<const std::uint8_t> window(std::size_t n) const { return {in_.data() + in_begin_, n}; }

  // A whole MBAP frame at the front of the buffer, a header error, or nothing yet.
  std::optional<std::expected<std::span<const std::uint8_t>, ModbusServerError>> buffered_mbap_frame() {
    if (buffered() < mbap::kHeaderSize) return std::nullopt;
    const auto h = window(mbap::kHeaderSize);
    const std::uint16_t protocol = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
    const std::uint16_t length = static_cast<std::uint16_t>(h[4] << 8 | h[5]);
    if (protocol != 0) {
      const auto e = ModbusError::invalid_frame("MBAP protocol identifier must be zero");
      report_garbage(h, e);
      return std::unexpected(ModbusServerError::modbus(e));
    }
    if (length < 2 || length > 254) {
      const auto e = ModbusError::invalid_frame("MBAP length must be in 2..=254");
      report_garbage(h, e);
      return std::unexpected(ModbusServerError::modbus(e));
    }
    const std::size_t total = std::size_t{length} + 6;
    if (buffered() < total) return std::nullopt;
    const auto frame = window(total);
    in_begin_ += total;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    return frame;
  }

  // Reads until the buffer holds one whole frame (or its header fails). The frame stays valid
  // until the next read: compaction only happens at the start of a read.
  Task<std::expected<std::span<const std::uint8_t>, ModbusServerError>> read_mbap_frame() {
    for (;;) {
      if (auto ready = buffered_mbap_frame()) co_return std::move(*ready);
      if (in_begin_ > 0 && in_end_ + mbap::kMaxFrame > in_.size()) {
        std::memmove(in_.data(), in_.data() + in_begin_, buffered());
        in_end_ -= in_begin_;
        in_begin_ = 0;
      }
      // Checked here rather than through `abortable`: one coroutine frame less per request.
      const std::size_t room = in_.size() - in_end_;
      auto n = co_await conn_.read(std::span(in_.data() + in_end_, room));
      detail::throw_if_aborted(n);
      if (!n) co_return std::unexpected(ModbusServerError::core(std::move(n.error())));
      in_end_ += *n;
      // The read's completion resumed this session from the reactor's handling of the socket:
      // nothing of the reactor has run since (see answer_written()).
      read_emptied_ = *n < room;
    }
  }

  // Chunks until the line has been silent for the gap; the deadline starts again after every chunk.
  Task<std::expected<std::span<const std::uint8_t>, ModbusServerError>> read_rtu_frame() {
    rtu_frame_.clear();
    auto first = co_await detail::abortable(conn_.read(chunk_));
    if (!first) co_return std::unexpected(ModbusServerError::core(std::move(first.error())));
    std::size_t n = *first;
    for (;;) {
      rtu_frame_.insert(rtu_frame_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
      if (rtu_frame_.size() > rtu::kMaxFrame) {
        const auto e = ModbusError::invalid_frame("RTU ADU exceeds 256 bytes");
        report_garbage(rtu_frame_, e);
        co_return std::unexpected(ModbusServerError::modbus(e));
      }
      auto next = co_await async::race(detail::abortable(conn_.read(chunk_)), nullptr, *cfg_.rtu_gap);
      if (next.timed_out()) break;
      if (!next.value()) co_return std::unexpected(ModbusServerError::core(std::move(next.value().error())));
      n = *next.value();
    }
    co_return std::span<const std::uint8_t>(rtu_frame_);
  }

  Task<std::expected<void, ModbusServerError>> serve(std::span<const std::uint8_t> frame) {
    std::span<const std::uint8_t> pdu;
    std::uint16_t transaction_id = 0;
    std::uint8_t unit = 0;
    if (!cfg_.rtu_gap) {
      auto adu = mbap::parse_adu(frame);
      if (!adu) {
        report_garbage(frame, adu.error());
        co_return std::unexpected(ModbusServerError::modbus(adu.error()));
      }
      pdu = adu->pdu;
      transaction_id = adu->transaction_id;
      unit = adu->unit_id;
    } else {
      auto adu = rtu::parse_adu(frame);
      if (!adu) {
        report_garbage(frame, adu.error());
        co_return std::unexpected(ModbusServerError::modbus(adu.error()));
      }
      pdu = adu->pdu;
      unit = adu->unit_id;
    }

    std::optional<ModbusResponse> answer;
    std::optional<detail::ExchangeRecords> records;
    auto request = ModbusRequest::decode(pdu);
    if (!request) {
      answer = detail::decode_failure_answer(pdu, request.error());
    } else {
      ctx_.raw.assign(frame.begin(), frame.end());
      ctx_.request = std::move(*request);
      ctx_.transaction_id = transaction_id;
      ctx_.unit_id = unit;
      ctx_.function = pdu[0];
      records.emplace(cfg_.frames, ctx_);
      if (cfg_.hook) answer = cfg_.hook->before_request(ctx_);
      if (!answer) {
        const UnitDispatch& d = *cfg_.dispatch;
        if (!d.any_unit && unit != d.unit_id) {
          answer = ModbusResponse::exception(ctx_.function, ModbusException::GatewayTargetFailedToRespond);
        } else {
          auto r = execute_request(d.handle, unit, ctx_.request);
          answer = r ? std::move(*r) : ModbusResponse::exception(ctx_.function, r.error());
        }
      }
      if (cfg_.hook) {
        std::optional<ModbusResponse> kept;
        const auto wait = cfg_.hook->response_delay(ctx_);
        // The hook's steps that do not wait are plain calls: no coroutine per request.
        if (wait == std::chrono::nanoseconds::zero()) {
          kept = cfg_.hook->finish_response(ctx_, std::move(*answer));
        } else {
          // A request that has been read is answered, a stop or not: the stop waits for the delay
          // and the write (its grace runs from when the answer is due), then the session ends.
          watch_.holding_answer_for(wait);
          read_emptied_ = false;
          auto r = co_await detail::hook_after(*cfg_.hook, ctx_, std::move(*answer), nullptr, *records, wait);
          kept = std::move(*r);
        }
        if (!kept) co_return std::expected<void, ModbusServerError>{};
        answer = std::move(*kept);
      }
      records->answer(*answer);
    }

    pdu_.clear();
    answer->encode_to(pdu_);
    out_.clear();
    if (auto ok = encode_frame_to(cfg_.rtu_gap ? Framing::Rtu : Framing::Mbap, transaction_id, unit, pdu_, out_); !ok) {
      co_return std::unexpected(ModbusServerError::modbus(ok.error()));
    }
    // The records of this exchange leave after the answer (when `records` ends).
    if (records) records->wire(out_);
    // An undecodable request is reported with the exception that answers it.
    if (!request) {
      cfg_.frames.publish_undecodable(frame, request.error().message(), out_, transaction_id, unit,
                                      pdu.empty() ? std::uint8_t{0} : pdu[0]);
    }
    // A master that stops reading holds neither its connection nor a stop: the accept loop
    // aborts a session whose write has not finished within the request limit, or soon after
    // the device stops.
    watch_.writing();
    const auto write_began = transport::write_begins();
    auto taken = conn_.try_write(out_);
    if (taken && *taken == out_.size()) {
      answer_written(write_began);
    } else if (taken) {
      read_emptied_ = false;
      auto w = co_await conn_.write_rest(out_, *taken, write_interrupt_, conn_.write_timeout());
      if (!w) taken = std::unexpected(std::move(w.error()));
    }
    watch_.serving();
    if (!taken) co_return std::unexpected(ModbusServerError::core(std::move(taken.error())));
    co_return std::expected<void, ModbusServerError>{};
  }

  // A master that polls one request at a time cannot have sent its next one yet when the answer to
  // the request its read brought went out whole at once: the reactor's read would start with an
  // empty recv(). When that read left room in the buffer (the socket held nothing more), no request
  // is left in the buffer and nothing has waited since the read, the socket is told drained, so the
  // next read waits for the master at once. Safe on a context run by one thread, where nothing of
  // the reactor runs between the read's recv() and here: what the master sent after the read
  // raises an event of its own, a FIN taken with the request makes the call refuse, and a reset
  // has failed the write. A pipelining master's next request is in the buffer and keeps the try.
  void answer_written(const transport::WriteStart& write_began) {
    if (std::exchange(read_emptied_, false) && buffered() == 0 && transport::before_any_reply(write_began))
      (void)reader_.drained_after_answer();
  }

  StreamConnection conn_;
  transport::StreamReadHalf reader_;
  SessionConfig cfg_;
  CancellationToken token_;
  transport::SessionWatch watch_;
  // For the rest of an answer the socket did not take at once. It watches no token: a request that
  // has been read is answered, a stop or not; the accept loop bounds the write (see run()).
  async::Interrupt write_interrupt_;
  // The last read left room in the buffer, and nothing has waited since (see answer_written()).
  bool read_emptied_ = false;
  std::array<std::uint8_t, kMbapBuffer> in_{};
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::array<std::uint8_t, kRtuChunk> chunk_{};
  std::vector<std::uint8_t> rtu_frame_;
  std::vector<std::uint8_t> pdu_;
  std::vector<std::uint8_t> out_;
  ModbusRequestContext ctx_;
};

Task<void> run_watched_session(StreamConnection conn, SessionConfig cfg, CancellationToken token,
                               transport::SessionWatch watch) {
  TcpSession session(std::move(conn), std::move(cfg), std::move(token), std::move(watch));
  (void)co_await session.run();
}

}  // namespace

Task<std::expected<void, CoreError>> serve_tcp(ModbusTcpServer server, CancellationToken token) {
  std::optional<std::uint8_t> unit;
  if (server.dispatch && !server.dispatch->any_unit) unit = server.dispatch->unit_id;
  SessionConfig cfg{server.rtu_gap, std::move(server.dispatch), std::move(server.hook),
                    FramePublication(unit, std::move(server.frame_sink))};
  transport::SessionFactory make_session = [cfg = std::move(cfg)](StreamConnection conn, transport::SessionWatch watch,
                                                                  CancellationToken token) -> Task<void> {
    return run_watched_session(std::move(conn), cfg, std::move(token), std::move(watch));
  };
  return transport::serve(std::move(server.server), std::move(token), std::move(make_session));
}

}  // namespace velk::modbus
