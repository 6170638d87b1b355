/*
 * Pins down how endpoint URIs are parsed, written back and turned into socket addresses. Tables of
 * inputs drive endpoint::parse: accepted rows are compared field by field and then through
 * to_string(), rejected rows by their exact error message. Parsed endpoints are also fed to
 * parse_ip, which takes only literal addresses, and a last test sends SocketAddress through its
 * own parse and to_string(). The tests share no state, so their order does not matter.
 */
#include "velk/core/endpoint.hpp"

#include <gtest/gtest.h>

using velk::core::CoreError;
using velk::core::Endpoint;
using velk::core::EndpointScheme;
using velk::core::SocketAddress;
namespace endpoint = velk::core::endpoint;

namespace {

using Query = std::map<std::string, std::string, std::less<>>;

struct Good {
  const char* input;
  EndpointScheme scheme;
  const char* host;
  // Taken after the last colon, which is how the unbracketed ::1:502 yields host ::1 and port 502.
  // One leading plus sign is accepted, and serial and CAN endpoints hold 0.
  std::uint16_t port;
  // A repeated key keeps its last value, a part without '=' such as flag is dropped, and a=1=2
  // splits at the first '='.
  Query query;
  // Can differ from the query: multicast=true&multicast=false leaves "false" in the map but the
  // flag set, and to_string() then writes multicast=true. Case matters, so TRUE does not set it,
  // and serial endpoints leave it false.
  bool multicast;
  const char* written;
};

}  // namespace

TEST(Endpoint, ParsesAndWritesBack) {
  const Good rows[] = {
      {" \t TCP://10.0.0.5:502 \n", EndpointScheme::Tcp, "10.0.0.5", 502, {}, false, "tcp://10.0.0.5:502"},
      // U+3000 IDEOGRAPHIC SPACE and U+00A0 are White_Space too.
      {"\u3000tcp://1.2.3.4:1\u00a0", EndpointScheme::Tcp, "1.2.3.4", 1, {}, false, "tcp://1.2.3.4:1"},
      {"tcp://:502", EndpointScheme::Tcp, "0.0.0.0", 502, {}, false, "tcp://0.0.0.0:502"},
      {"tcp://[::1]:502", EndpointScheme::Tcp, "::1", 502, {}, false, "tcp://[::1]:502"},
      {"tcp://::1:502", EndpointScheme::Tcp, "::1", 502, {}, false, "tcp://[::1]:502"},
      {"tcp://host:+502", EndpointScheme::Tcp, "host", 502, {}, false, "tcp://host:502"},
      {"tcp://host:0", EndpointScheme::Tcp, "host", 0, {}, false, "tcp://host:0"},
      {"tcp://[]:502", EndpointScheme::Tcp, "", 502, {}, false, "tcp://:502"},
      {"udp://239.1.2.3:5000?multicast=true&ttl=4",
       EndpointScheme::Udp,
       "239.1.2.3",
       5000,
       {{"multicast", "true"}, {"ttl", "4"}},
       true,
       "udp://239.1.2.3:5000?multicast=true&ttl=4"},
      {"udp://h:1?ttl=4&multicast=true",
       EndpointScheme::Udp,
       "h",
       1,
       {{"multicast", "true"}, {"ttl", "4"}},
       true,
       "udp://h:1?multicast=true&ttl=4"},
      {"udp://h:1?multicast=TRUE",
       EndpointScheme::Udp,
       "h",
       1,
       {{"multicast", "TRUE"}},
       false,
       "udp://h:1?multicast=TRUE"},
      {"udp://h:1?multicast=true&multicast=false",
       EndpointScheme::Udp,
       "h",
       1,
       {{"multicast", "false"}},
       true,
       "udp://h:1?multicast=true"},
      {"tcp://10.0.0.5:502?multicast=true&x=1",
       EndpointScheme::Tcp,
       "10.0.0.5",
       502,
       {{"multicast", "true"}, {"x", "1"}},
       true,
       "tcp://10.0.0.5:502?multicast=true&x=1"},
      // Byte-wise key order: shorter key first on a common prefix, upper case before lower.
      {"udp://h:1?ab=1&a=2&B=3",
       EndpointScheme::Udp,
       "h",
       1,
       {{"B", "3"}, {"a", "2"}, {"ab", "1"}},
       false,
       "udp://h:1?B=3&a=2&ab=1"},
      {"serial:///dev/ttyUSB0?baud=19200&parity=even",
       EndpointScheme::Serial,
       "/dev/ttyUSB0",
       0,
       {{"baud", "19200"}, {"parity", "even"}},
       false,
       "serial:///dev/ttyUSB0?baud=19200&parity=even"},
      {"com://COM3", EndpointScheme::Serial, "COM3", 0, {}, false, "serial://COM3"},
      {"serial://", EndpointScheme::Serial, "", 0, {}, false, "serial://"},
      {"serial://x?flag&a=1=2&=3",
       EndpointScheme::Serial,
       "x",
       0,
       {{"", "3"}, {"a", "1=2"}},
       false,
       "serial://x?=3&a=1=2"},
      {"serial://x?multicast=true",
       EndpointScheme::Serial,
       "x",
       0,
       {{"multicast", "true"}},
       false,
       "serial://x?multicast=true"},
      {"can://can0", EndpointScheme::Can, "can0", 0, {}, false, "can://can0"},
      {"SLCAN:///dev/ttyACM0", EndpointScheme::Slcan, "/dev/ttyACM0", 0, {}, false, "slcan:///dev/ttyACM0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto ep = endpoint::parse(r.input);
    // ASSERT ends the test here, because the checks below read a value that a failed parse does
    // not have.
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    EXPECT_EQ(ep->scheme, r.scheme);
    EXPECT_EQ(ep->host, r.host);
    EXPECT_EQ(ep->port, r.port);
    EXPECT_EQ(ep->query, r.query);
    EXPECT_EQ(ep->multicast, r.multicast);
    EXPECT_EQ(ep->to_string(), r.written);
  }
}

TEST(Endpoint, Failures) {
  struct Bad {
    const char* input;
    const char* message;
  };
  // The messages also fix the order of work: whitespace is trimmed before the URI is echoed, the
  // scheme is lower-cased before it is rejected, and the query is cut off before the port is
  // looked for, so host?x=1:5 has no port.
  const Bad rows[] = {
      {"  10.0.0.5:502 ", "invalid endpoint URI: missing '://' in URI: 10.0.0.5:502"},
      {"FOO://x", "unsupported protocol: foo"},
      {"ftp://x", "unsupported protocol: ftp"},
      {"://x", "unsupported protocol: "},
      {"tcp://[::1:502", "invalid endpoint URI: unmatched IPv6 brackets in URL: [::1:502"},
      {"tcp://::1]:502", "invalid endpoint URI: unmatched IPv6 brackets in URL: ::1]:502"},
      {"tcp://host", "invalid endpoint URI: missing port in URL: host"},
      {"tcp://10.0.0.5", "invalid endpoint URI: missing port in URL: 10.0.0.5"},
      {"tcp://host?x=1:5", "invalid endpoint URI: missing port in URL: host?x=1:5"},
      {"tcp://host:", "invalid endpoint URI: invalid port: "},
      {"tcp://host:-1", "invalid endpoint URI: invalid port: -1"},
      {"tcp://host:+", "invalid endpoint URI: invalid port: +"},
      {"tcp://host:++1", "invalid endpoint URI: invalid port: ++1"},
      {"tcp://host:65536", "invalid endpoint URI: invalid port: 65536"},
      {"tcp://host:502/x", "invalid endpoint URI: invalid port: 502/x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto ep = endpoint::parse(r.input);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().message(), r.message);
  }
  // The table checks wording only; these two make sure that the kind callers can branch on agrees
  // with it.
  EXPECT_EQ(endpoint::parse("ftp://x").error().kind(), CoreError::Kind::UnsupportedProtocol);
  EXPECT_EQ(endpoint::parse("tcp://h").error().kind(), CoreError::Kind::InvalidEndpoint);
}

TEST(Endpoint, ParseIp) {
  auto ep = endpoint::parse("tcp://0.0.0.0:502").value();
  auto addr = endpoint::parse_ip(ep);
  ASSERT_TRUE(addr.has_value());
  EXPECT_TRUE(addr->is_v4());
  EXPECT_EQ(addr->to_string(), "0.0.0.0:502");

  auto v6 = endpoint::parse_ip(endpoint::parse("udp://[::1]:5000").value());
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->is_v6());
  EXPECT_EQ(v6->to_string(), "[::1]:5000");

  // Names are not resolved: localhost is a valid endpoint host but not a literal address.
  auto bad = endpoint::parse_ip(endpoint::parse("tcp://localhost:502").value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid endpoint URI: cannot parse IP: localhost");
  // Leading zeros and partial literals are not IP addresses.
  EXPECT_FALSE(endpoint::parse_ip(endpoint::parse("tcp://01.2.3.4:1").value()).has_value());
  EXPECT_FALSE(endpoint::parse_ip(endpoint::parse("tcp://1.2.3:1").value()).has_value());
  // A host with a NUL byte inside is not an address, whatever precedes the NUL.
  for (std::string host : {std::string("127.0.0.1\0junk", 14), std::string("::1\0x", 5)}) {
    // The explicit lengths 14 and 5 keep the bytes after the NUL; built from a plain literal, each
    // string would end there and be a valid address.
    Endpoint ep;
    ep.host = host;
    ep.port = 1;
    EXPECT_FALSE(endpoint::parse_ip(ep).has_value());
    // The second host starts like an IPv6 address, so a check that stopped at the NUL would see
    // ::1 and add brackets.
    EXPECT_EQ(ep.to_string().find('['), std::string::npos);
  }
}

TEST(SocketAddress, TextRoundTrip) {
  for (const char* t : {"127.0.0.1:502", "[::1]:502", "[ff02::1]:0"}) {
    auto a = SocketAddress::parse(t);
    ASSERT_TRUE(a.has_value()) << t;
    EXPECT_EQ(a->to_string(), t);
  }
  EXPECT_TRUE(SocketAddress::parse("239.1.2.3:1")->is_multicast());
  EXPECT_FALSE(SocketAddress::parse("10.0.0.5:1")->is_multicast());
  EXPECT_FALSE(SocketAddress::parse("[fe80::1]:1")->is_multicast());
  EXPECT_FALSE(SocketAddress::parse("localhost:1").has_value());
}
