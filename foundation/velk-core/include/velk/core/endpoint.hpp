// Link texts ("tcp://0.0.0.0:502", "serial:///dev/ttyUSB0?baud=9600") and
// their parsed form. Parsing never touches the network or the file system.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velk/core/error.hpp"

namespace velk::core {

enum class EndpointScheme : std::uint8_t { Tcp, Udp, Serial, Can, Slcan };

std::string_view to_string(EndpointScheme s);

// An IPv4 or IPv6 socket address, kept without any socket header.
struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4 uses the first 4 bytes, network order.
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  static SocketAddress v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  // Parses "1.2.3.4:5" or "[::1]:5".
  static std::optional<SocketAddress> parse(std::string_view text);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  bool is_multicast() const;
  // The address without port: "127.0.0.1", "::1".
  std::string ip_text() const;
  // "127.0.0.1:502" or "[::1]:502".
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

// Whole-text IP literal readers (no name resolution).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

struct Endpoint {
  // tcp/udp: name or IP (IPv6 without brackets), "0.0.0.0" when the text gave
  // none; other schemes: the device path or interface name as written.
  std::string host;
  // Byte-wise key order; keys and values exactly as written.
  std::map<std::string, std::string, std::less<>> query;
  std::uint16_t port = 0;
  bool multicast = false;
  EndpointScheme scheme = EndpointScheme::Tcp;

  static std::expected<Endpoint, CoreError> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const Endpoint&) const = default;
};

namespace endpoint {

std::expected<Endpoint, CoreError> parse(std::string_view text);
// A tcp/udp endpoint whose host is an IP literal -> socket address.
std::expected<SocketAddress, CoreError> parse_ip(const Endpoint& ep);

}  // namespace endpoint

}  // namespace velk::core
