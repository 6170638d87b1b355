// The slave side of Modbus for one simulated device: Modbus TCP and RTU over TCP (this header)
// and serial RTU/ASCII (serial.hpp). A session reads one request frame at a time, executes it
// against the device's register bank, lets the device's hook replace, delay, alter or drop the
// answer, writes the answer and waits for the next frame. Every frame, undecodable ones included,
// is published on the device's frame sink (frames.hpp). The library writes no log lines:
// everything it reports leaves through the answers, the frame sink, the client count and the
// results of its tasks.
#pragma once

#include "velk/async/broadcast.hpp"
#include "velk/async/cancel.hpp"
#include "velk/async/task.hpp"
#include "velk/async/watch.hpp"
#include "velk/core/error.hpp"
#include "velk/modbus/bank.hpp"
#include "velk/modbus/frame.hpp"
#include "velk/modbus/frames.hpp"
#include "velk/modbus/pdu.hpp"
#include "velk/transport/server.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velk::modbus {

// What the hook's steps receive for one decoded request.
struct ModbusRequestContext {
  std::vector<std::uint8_t> raw;  // the whole frame as received (MBAP header + PDU, RTU with CRC, ASCII text)
  ModbusRequest request;
  std::uint16_t transaction_id = 0;  // 0 for RTU and ASCII frames
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;  // the first PDU byte as received
  // How the frame arrived; the answer (and the record of it) is framed the same way.
  Framing framing = Framing::Mbap;
};

// The error with which a session (or a serial server) ends.
class ModbusServerError {
 public:
  enum class Kind : std::uint8_t { Core, Modbus };

  static ModbusServerError core(core::CoreError e) { return ModbusServerError(std::move(e)); }
  static ModbusServerError modbus(ModbusError e) { return ModbusServerError(std::move(e)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const core::CoreError* core_error() const { return std::get_if<core::CoreError>(&v_); }
  const ModbusError* modbus_error() const { return std::get_if<ModbusError>(&v_); }

  // The inner error's own text.
  std::string message() const;
  std::string to_string() const { return message(); }

  bool operator==(const ModbusServerError&) const = default;

 private:
  explicit ModbusServerError(core::CoreError e) : v_(std::move(e)) {}
  explicit ModbusServerError(ModbusError e) : v_(std::move(e)) {}
  std::variant<core::CoreError, ModbusError> v_;
};

// Fault injection as the servers see it: called around every decoded request for the device's
// unit. Its steps are plain calls: its only wait is a delay before the answer, which the servers
// await themselves, so a request costs no task of its own. A stop during the delay still has the
// answer written on TCP; a serial line is cut off at once and the answer is not sent.
class ModbusServerHook {
 public:
  virtual ~ModbusServerHook() = default;
  // Some answer: sent instead of executing the request (the bank is not touched).
  virtual std::optional<ModbusResponse> before_request(const ModbusRequestContext&) { return std::nullopt; }
  // The wait before the answer (zero: none). Called once per answer, before finish_response.
  virtual std::chrono::nanoseconds response_delay(const ModbusRequestContext&) { return {}; }
  // After the wait. Some answer: encoded and sent. None: nothing is sent for this request.
  virtual std::optional<ModbusResponse> finish_response(const ModbusRequestContext&, ModbusResponse answer) {
    return answer;
  }
};
using HookHandle = std::shared_ptr<ModbusServerHook>;

// The bank, its windows and the unit rule of one device.
struct UnitDispatch {
  BankHandle handle;
  std::uint8_t unit_id = 1;
  bool any_unit = false;
};

// Runs one request against the bank; an exception code when the bank refuses it.
std::expected<ModbusResponse, ModbusException> execute_request(const BankHandle& handle, std::uint8_t unit,
                                                               const ModbusRequest& request);

inline constexpr std::chrono::seconds kDefaultRequestTimeout = transport::kDefaultRequestLimit;

// The inputs of one TCP server task.
struct ModbusTcpServer {
  // The listener, the request limit (the longest a session waits for one whole request frame or
  // for its answer to leave), the client count, the accept-error report and the budget.
  transport::ServerConfig server;
  // Absent: Modbus TCP (MBAP). Present: RTU over TCP, a frame ends after this much silence.
  std::optional<std::chrono::nanoseconds> rtu_gap;
  HookHandle hook;
  // Every frame of the device's units and every undecodable frame; published once the answer
  // has left, so publishing never delays an answer (empty: nothing is published).
  FrameSink frame_sink;
  std::shared_ptr<const UnitDispatch> dispatch;
};

// Serves the listener's masters on the shared server skeleton (transport::serve) until the token is
// cancelled (then drains its sessions and succeeds) or an accept fails with an error that is not
// transient (then its sessions are aborted).
async::Task<std::expected<void, core::CoreError>> serve_tcp(ModbusTcpServer server, async::CancellationToken token);

}  // namespace velk::modbus
