// Link settings grouped by link kind, each with defaults and a validation that
// runs before any socket, name look-up or device is touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include <velk/core/error.hpp>

namespace velk::transport {

using Nanos = std::chrono::nanoseconds;
using ValidationResult = std::expected<void, velk::core::CoreError>;

struct ReconnectPolicy {
  Nanos min_delay = std::chrono::milliseconds(100);
  Nanos max_delay = std::chrono::seconds(30);
  std::uint32_t max_retries = 10;

  ValidationResult validate() const;
  bool operator==(const ReconnectPolicy&) const = default;
};

struct TcpOptions {
  std::optional<std::uint64_t> send_buffer_size;
  std::optional<std::uint64_t> recv_buffer_size;
  std::optional<std::uint32_t> keepalive_retries;
  // Server side: connections a listener serves at once; absent = no limit.
  std::optional<std::uint32_t> max_connections;
  Nanos connect_timeout = std::chrono::seconds(10);
  ReconnectPolicy reconnect;
  // Server side: per-call limits on served connections.
  std::optional<Nanos> read_timeout;
  std::optional<Nanos> write_timeout;
  std::optional<Nanos> keepalive_time;
  std::optional<Nanos> keepalive_interval = std::chrono::seconds(60);
  bool nodelay = true;

  ValidationResult validate() const;
  bool operator==(const TcpOptions&) const = default;
};

struct UdpOptions {
  std::optional<std::uint64_t> send_buffer_size;
  std::optional<std::uint64_t> recv_buffer_size;
  std::optional<std::uint32_t> multicast_ttl;
  bool broadcast = false;
  bool multicast_loopback = true;

  ValidationResult validate() const;
  bool operator==(const UdpOptions&) const = default;
};

enum class Parity : std::uint8_t { None, Even, Odd };
enum class FlowControl : std::uint8_t { None, Hardware, Software };

struct SerialOptions {
  Nanos read_timeout = std::chrono::seconds(1);
  Nanos write_timeout = std::chrono::seconds(5);
  ReconnectPolicy reconnect;
  std::optional<Nanos> rts_delay;
  std::uint32_t baud_rate = 9600;
  std::uint8_t stop_bits = 1;
  Parity parity = Parity::None;
  FlowControl flow_control = FlowControl::None;
  // When present (whatever its value) every send raises RTS around the write.
  std::optional<bool> rts_control;
  std::uint8_t data_bits = 8;

  ValidationResult validate() const;
  bool operator==(const SerialOptions&) const = default;
};

struct TransportOptions {
  TcpOptions tcp;
  UdpOptions udp;
  // Must equal tcp.connect_timeout: change both through with_connect_timeout or with_tcp.
  Nanos connect_timeout = std::chrono::seconds(10);
  Nanos shutdown_timeout = std::chrono::seconds(5);
  SerialOptions serial;
  std::uint64_t read_buffer_size = 65536;
  std::uint64_t max_message_size = 16 * 1024 * 1024;

  TransportOptions& with_connect_timeout(Nanos timeout);
  TransportOptions& with_tcp(TcpOptions tcp_options);

  ValidationResult validate() const;
  bool operator==(const TransportOptions&) const = default;
};

}  // namespace velk::transport
