// Byte-stream links the system uses as a client or serial line: TCP client,
// connected UDP socket, serial port. One operation at a time per link.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <velk/async/task.hpp>
#include <velk/capture/capture.hpp>
#include <velk/core/endpoint.hpp>
#include <velk/core/error.hpp>
#include <velk/transport/options.hpp>
#include <velk/transport/stats.hpp>

namespace velk::transport {

using velk::async::Task;
using velk::core::CoreError;
using velk::core::Endpoint;
using velk::core::SocketAddress;

enum class LinkKind : std::uint8_t { Tcp, Udp, Serial };

namespace detail {
struct LinkShared;
}

// An open link. Copies share one link; every recv, send and close holds the
// link's lock for its whole duration (a waiting recv delays a send). The
// socket or port is released when the last copy goes.
class Transport {
 public:
  // Parses the text and opens it with the default options and no capture.
  static Task<std::expected<Transport, CoreError>> open(std::string_view endpoint_text);
  static Task<std::expected<Transport, CoreError>> open_with_options(
      const Endpoint& endpoint, const TransportOptions& options,
      std::optional<velk::capture::CaptureHub> capture = std::nullopt);

  // TCP/UDP wait without limit; serial fails after the link's read_timeout
  // with SerialTimeout "read timeout after {} on {}".
  Task<std::expected<std::size_t, CoreError>> recv(std::span<std::uint8_t> buf) const;
  // Returns the bytes accepted (TCP and serial: possibly fewer than given).
  Task<std::expected<std::size_t, CoreError>> send(std::span<const std::uint8_t> bytes) const;
  // TCP: shuts the sending direction down; serial: drains the output; then
  // closes the capture sinks. The descriptor stays until the last copy goes.
  Task<std::expected<void, CoreError>> close() const;
  // Serial links only: assert (true) or release (false) RTS.
  Task<std::expected<void, CoreError>> set_rts(bool level) const;
  Task<void> set_capture(std::optional<velk::capture::CaptureHub> hub) const;

  LinkKind kind() const;
  const std::shared_ptr<LinkStats>& stats() const;
  // TCP and UDP; absent for serial (and for TCP when unreadable at open).
  std::optional<SocketAddress> local_addr() const;
  std::optional<SocketAddress> peer_addr() const;
  // TCP: the endpoint's text form; UDP: "udp://" and the peer; serial: "serial://" and the port.
  const std::string& endpoint_text() const;
  // Serial: the device path; empty otherwise.
  const std::string& port_name() const;
  // Serial: the effective line settings after the endpoint's query was applied.
  const std::optional<SerialOptions>& serial_settings() const;

 private:
  explicit Transport(std::shared_ptr<detail::LinkShared> link) : link_(std::move(link)) {}
  friend struct detail::LinkShared;
  std::shared_ptr<detail::LinkShared> link_;
};

namespace serial {

// Applies the query keys of a serial endpoint (baud, data_bits, stop_bits,
// parity, flow_control, read_timeout) in that order; the first bad value gives
// InvalidConfig "invalid serial parameter '{}': {}". Other keys are ignored.
std::expected<void, CoreError> apply_query(SerialOptions& options, const Endpoint& endpoint);

}  // namespace serial

}  // namespace velk::transport
