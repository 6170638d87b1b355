// Modbus RTU and ASCII on one serial line, for one simulated device. One task owns the link: it
// cuts the received bytes into frames (RTU by silence, ASCII by CR LF), answers requests for the
// device's unit, carries out broadcast writes (unit 0) without answering, and ignores other units.
#pragma once

#include "velk/modbus/server.hpp"
#include "velk/transport/transport.hpp"

namespace velk::modbus {

inline constexpr std::size_t kSerialChunk = 256;
inline constexpr std::chrono::seconds kAsciiGap{1};

// The inputs of the serial server task.
struct ModbusSerialServer {
  transport::Transport link;
  // RTU: the silence that ends a frame. ASCII: the longest pause allowed inside a frame.
  std::chrono::nanoseconds gap = kAsciiGap;
  Framing mode = Framing::Rtu;  // Rtu or Ascii
  std::uint8_t unit_id = 1;     // 1 to 247
  HookHandle hook;
  FrameSink frame_sink;  // the unit's frames and every undecodable frame (empty: nothing is published)
  BankHandle handle;
};

enum class SerialWrite : std::uint8_t { Sent, Cancelled };

// Serves the line until the token is cancelled (the link is then closed) or a receive fails with
// anything but the port's idle time-out.
async::Task<std::expected<void, ModbusServerError>> run_serial_session(ModbusSerialServer server,
                                                                       async::CancellationToken token);

// Encodes, checks, frames and sends one answer; the whole operation races the token.
async::Task<std::expected<SerialWrite, ModbusServerError>> write_serial_response(const transport::Transport& link,
                                                                                 Framing mode, std::uint8_t unit_id,
                                                                                 const ModbusResponse& answer,
                                                                                 const async::CancellationToken& token);

}  // namespace velk::modbus
