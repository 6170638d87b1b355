/*
 * Checks which transport options are accepted and, where several are wrong, which fault is
 * reported first. Rows change a fresh set of defaults, validate it and compare the message, with
 * "ok" standing for success. The option groups and the reconnect policy are also validated on
 * their own, where the rules differ slightly from those of the whole set.
 */
#include "velk/transport/options.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using velk::transport::ReconnectPolicy;
using velk::transport::SerialOptions;
using velk::transport::TcpOptions;
using velk::transport::TransportOptions;
using velk::transport::UdpOptions;

namespace {

// Turns success into "ok", so accepted and refused settings fit the same table column.
std::string outcome(const velk::transport::ValidationResult& r) { return r ? "ok" : r.error().message(); }

}  // namespace

TEST(TransportOptions, ValidationTable) {
  struct Row {
    const char* name;
    // Edits a default set built anew for the row, so nothing carries over from one row to the
    // next.
    std::function<void(TransportOptions&)> edit;
    const char* expected;
  };
  // The connect timeout is held twice, at the top level and in the TCP group, and the two must
  // agree. Writing only the TCP one to 5s is refused, while the with_ helpers keep both in step.
  // That is also why a zero set through with_connect_timeout gets past the match check and reaches
  // the non-zero one.
  const Row rows[] = {
      {"defaults", [](TransportOptions&) {}, "ok"},
      {"tcp timeout alone", [](TransportOptions& o) { o.tcp.connect_timeout = 5s; },
       "invalid configuration: top-level and TCP connect timeouts must match; use with_connect_timeout or with_tcp"},
      {"with_connect_timeout", [](TransportOptions& o) { o.with_connect_timeout(5s); }, "ok"},
      {"with_tcp",
       [](TransportOptions& o) {
         TcpOptions t;
         // Differs from the default on purpose: unless with_tcp copied it to the top level,
         // validation would report a mismatch.
         t.connect_timeout = 3s;
         o.with_tcp(t);
       },
       "ok"},
      {"both connect zero", [](TransportOptions& o) { o.with_connect_timeout(0s); },
       "invalid configuration: connect timeout must be non-zero"},
      {"read buffer zero", [](TransportOptions& o) { o.read_buffer_size = 0; },
       "invalid configuration: read buffer size must be non-zero"},
      {"max message zero", [](TransportOptions& o) { o.max_message_size = 0; },
       "invalid configuration: maximum message size must be non-zero"},
      {"shutdown zero", [](TransportOptions& o) { o.shutdown_timeout = 0s; },
       "invalid configuration: shutdown timeout must be non-zero"},
      {"tcp send buffer 0", [](TransportOptions& o) { o.tcp.send_buffer_size = 0; },
       "invalid configuration: TCP socket buffer sizes must be non-zero"},
      {"tcp send buffer 1", [](TransportOptions& o) { o.tcp.send_buffer_size = 1; }, "ok"},
      {"tcp max connections 0", [](TransportOptions& o) { o.tcp.max_connections = 0; },
       "invalid configuration: TCP maximum connections must be non-zero"},
      {"udp recv buffer 0", [](TransportOptions& o) { o.udp.recv_buffer_size = 0; },
       "invalid configuration: UDP socket buffer sizes must be non-zero"},
      {"invalid tcp reported before udp",
       [](TransportOptions& o) {
         // The UDP fault is set first, yet the TCP one is expected, so the result shows the order
         // of validation and not that of the assignments.
         o.udp.recv_buffer_size = 0;
         o.tcp.max_connections = 0;
       },
       "invalid configuration: TCP maximum connections must be non-zero"},
      {"serial baud first",
       [](TransportOptions& o) {
         // Two faults in one group: the baud rate is checked before the timeouts.
         o.serial.baud_rate = 0;
         o.serial.read_timeout = 0s;
       },
       "invalid configuration: serial baud rate must be non-zero"},
      {"serial write timeout zero", [](TransportOptions& o) { o.serial.write_timeout = 0s; },
       "invalid configuration: serial read and write timeouts must be non-zero"},
      {"serial reconnect", [](TransportOptions& o) { o.serial.reconnect.min_delay = 0s; },
       "invalid configuration: reconnect minimum delay must be non-zero"},
      // Durations are never negative: a negative one is refused like zero (a
      // negative serial read timeout would spin a receive loop just the same).
      {"negative connect", [](TransportOptions& o) { o.with_connect_timeout(-1s); },
       "invalid configuration: connect timeout must be non-zero"},
      {"negative shutdown", [](TransportOptions& o) { o.shutdown_timeout = -1ns; },
       "invalid configuration: shutdown timeout must be non-zero"},
      {"negative serial read timeout", [](TransportOptions& o) { o.serial.read_timeout = -1ms; },
       "invalid configuration: serial read and write timeouts must be non-zero"},
      {"negative reconnect delay", [](TransportOptions& o) { o.tcp.reconnect.min_delay = -1ms; },
       "invalid configuration: reconnect minimum delay must be non-zero"},
  };
  for (const auto& r : rows) {
    TransportOptions o;
    r.edit(o);
    EXPECT_EQ(outcome(o.validate()), r.expected) << r.name;
  }
}

TEST(TransportOptions, GroupsAlone) {
  TcpOptions t;
  // On its own the group has no top-level value to match, so a zero timeout gets a message of its
  // own that names TCP.
  t.connect_timeout = 0s;
  EXPECT_EQ(outcome(t.validate()), "invalid configuration: TCP connect timeout must be non-zero");
  EXPECT_EQ(outcome(UdpOptions{}.validate()), "ok");
  EXPECT_EQ(outcome(SerialOptions{}.validate()), "ok");
  // Keepalive is on unless a caller clears it.
  EXPECT_TRUE(TcpOptions{}.keepalive_interval.has_value());
}

TEST(ReconnectPolicy, Table) {
  struct Row {
    // Nanoseconds hold every row exactly. Compared in whole seconds, 1500ms would shrink to 1s and
    // pass against a 1s maximum.
    std::chrono::nanoseconds min, max;
    std::uint32_t retries;
    const char* expected;
  };
  // With 0 retries the delays are not held to the rule, so a minimum of 0s passes; one retry is
  // enough to refuse it. Equal minimum and maximum are allowed.
  const Row rows[] = {
      {0s, 30s, 0, "ok"},
      {0s, 30s, 1, "invalid configuration: reconnect minimum delay must be non-zero"},
      {2s, 1s, 10, "invalid configuration: reconnect minimum delay exceeds maximum delay"},
      {1s, 1s, 10, "ok"},
      {1500ms, 1s, 10, "invalid configuration: reconnect minimum delay exceeds maximum delay"},
  };
  for (const auto& r : rows) {
    ReconnectPolicy p{r.min, r.max, r.retries};
    EXPECT_EQ(outcome(p.validate()), r.expected);
  }
}
