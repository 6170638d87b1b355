/*
 * Checks the option groups and keeps the connect timeout, which is stored twice, in step. Each
 * validate returns the first rule broken, so the order of the checks decides which message appears
 * when several values are bad. The top-level check runs its own rules, then the TCP, UDP and
 * serial ones, whichever kind of link is wanted.
 */
#include "velk/transport/options.hpp"

namespace velk::transport {

using velk::core::CoreError;

namespace {

std::unexpected<CoreError> refuse(const char* phrase) { return std::unexpected(CoreError::invalid_config(phrase)); }

// An absent size passes; only an explicit 0 is refused.
bool zero_if_present(const std::optional<std::uint64_t>& v) { return v.has_value() && *v == 0; }

// Durations are non-negative by contract; a negative one (possible in the
// signed type) is refused like zero instead of giving deadlines in the past.
bool zero(Nanos d) { return d <= Nanos::zero(); }

}  // namespace

ValidationResult ReconnectPolicy::validate() const {
  if (max_retries != 0 && zero(min_delay)) return refuse("reconnect minimum delay must be non-zero");
  // This holds even when max_retries is 0: delays of 2 s minimum and 1 s maximum fail although the
  // zero check above was skipped.
  if (min_delay > max_delay) return refuse("reconnect minimum delay exceeds maximum delay");
  return {};
}

ValidationResult TcpOptions::validate() const {
  if (zero(connect_timeout)) return refuse("TCP connect timeout must be non-zero");
  if (zero_if_present(send_buffer_size) || zero_if_present(recv_buffer_size)) {
    return refuse("TCP socket buffer sizes must be non-zero");
  }
  if (max_connections.has_value() && *max_connections == 0) return refuse("TCP maximum connections must be non-zero");
  return reconnect.validate();
}

ValidationResult UdpOptions::validate() const {
  if (zero_if_present(send_buffer_size) || zero_if_present(recv_buffer_size)) {
    return refuse("UDP socket buffer sizes must be non-zero");
  }
  return {};
}

ValidationResult SerialOptions::validate() const {
  if (baud_rate == 0) return refuse("serial baud rate must be non-zero");
  if (zero(read_timeout) || zero(write_timeout)) {
    return refuse("serial read and write timeouts must be non-zero");
  }
  return reconnect.validate();
}

TransportOptions& TransportOptions::with_connect_timeout(Nanos timeout) {
  connect_timeout = timeout;
  tcp.connect_timeout = timeout;
  return *this;
}

TransportOptions& TransportOptions::with_tcp(TcpOptions tcp_options) {
  tcp = std::move(tcp_options);
  // The group's timeout replaces one set earlier through with_connect_timeout, so the setter
  // called last decides both copies.
  connect_timeout = tcp.connect_timeout;
  return *this;
}

ValidationResult TransportOptions::validate() const {
  // Catches a direct write to one copy only, say 5 s at the top while TCP still has 10 s. It comes
  // first because the checks below assume one agreed value.
  if (connect_timeout != tcp.connect_timeout) {
    return refuse("top-level and TCP connect timeouts must match; use with_connect_timeout or with_tcp");
  }
  if (zero(connect_timeout)) return refuse("connect timeout must be non-zero");
  if (read_buffer_size == 0) return refuse("read buffer size must be non-zero");
  if (max_message_size == 0) return refuse("maximum message size must be non-zero");
  if (zero(shutdown_timeout)) return refuse("shutdown timeout must be non-zero");
  if (auto r = tcp.validate(); !r) return r;
  if (auto r = udp.validate(); !r) return r;
  return serial.validate();
}

}  // namespace velk::transport
