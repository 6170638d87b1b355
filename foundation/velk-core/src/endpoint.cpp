/*
 * Turns link texts into endpoints and back, and IP literals into socket addresses. Parsing trims
 * white space, splits at "://", lower-cases the scheme and then reads either host and port or a
 * bare device or interface name, followed by the query pairs. A parsed endpoint keeps its host as
 * text, and parse_ip converts it in a separate step that looks up no names. Bad input comes back
 * as an empty optional or a CoreError, and the results own their strings, so they may outlive the
 * text they came from.
 */
#include "velk/core/endpoint.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace velk::core {

namespace {

// Decodes one UTF-8 code point starting at i; returns its length (1 for an
// invalid byte, which then never counts as white space).
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller must pass i below s.size(); only the bytes after the first are checked against the
  // end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the low six bits of the k-th following byte, or -1 when the text ends before it or it is
  // no continuation byte.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) {
      // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space, with length 2.
      cp = (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
      return 2;
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
      return 3;
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      cp = (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
      return 4;
    }
  }
  // A sequence cut short ends here too, and its bytes are then taken one at a time. The length 1
  // tells this case from a real U+FFFD in the text, which takes 3 bytes.
  cp = 0xFFFD;
  return 1;
}

// Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims both ends by whole code points and returns a view into s, so the result lives no longer
// than the caller's text.
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = utf8_decode(s, start, cp);
    if (!is_white_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    std::size_t n = utf8_decode(s, k, cp);
    // The decoded character must reach exactly to the end. For a space followed by a stray 0x80, k
    // lands on the space, but its length 1 falls short of the end, so trimming stops and the stray
    // byte stays.
    if (k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC takes this branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower-casing for scheme texts: ASCII exactly, plus the simple one-to-one
// mappings of the Latin-1, Greek and Cyrillic capitals (only ASCII can match a
// scheme; the rest only shows up in the error text).
char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // 0x3A2 is an unassigned gap in the Greek capitals.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // This row lies 80 below its small letters, not 32: U+0401 becomes U+0451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c == 0x212A) return 'k';  // KELVIN SIGN
  return c;
}

std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = utf8_decode(s, i, cp);
    // Writing the replacement character here would change the bytes that the error text shows, so
    // the original byte is copied instead.
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // keep invalid bytes as they are
    } else {
      append_utf8(out, to_lower(cp));
    }
    i += n;
  }
  return out;
}

// Decimal u16 with at most one leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view t) {
  // "+502" reads as 502. In "++502" the second sign fails the digit test, and a lone "+" is
  // refused as empty. Leading zeros are accepted.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps v at 655359 or less before the test, so a text of any length
    // cannot overflow it.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Cuts at each '&' and then at the first '=' of a piece. Pieces without '=' are skipped, and a
// later pair replaces an earlier one of the same key: "a=1&b&a=2=3" leaves only a with the value
// "2=3". Nothing is percent-decoded.
void split_query(std::string_view q, std::map<std::string, std::string, std::less<>>& out) {
  std::size_t pos = 0;
  while (true) {
    std::size_t amp = q.find('&', pos);
    std::string_view piece = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      out.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
}

}  // namespace

std::string_view to_string(EndpointScheme s) {
  switch (s) {
    case EndpointScheme::Tcp:
      return "tcp";
    case EndpointScheme::Udp:
      return "udp";
    case EndpointScheme::Serial:
      return "serial";
    case EndpointScheme::Can:
      return "can";
    case EndpointScheme::Slcan:
      return "slcan";
  }
  // Reached only by a value that is none of the enumerators.
  return "tcp";
}

// The C reader stops at a NUL byte: refuse one so the whole text must be the address.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 4> a{};
  if (inet_pton(AF_INET, buf, a.data()) != 1) return std::nullopt;
  return a;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // Six groups of four digits with their colons plus a full dotted IPv4 tail make 45 characters,
  // the longest form. A zone such as "%2" is not accepted by inet_pton.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 16> a{};
  if (inet_pton(AF_INET6, buf, a.data()) != 1) return std::nullopt;
  return a;
}

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  SocketAddress s;
  s.family = Family::V4;
  // The other 12 bytes stay zero, so two equal IPv4 addresses also compare equal over the whole
  // array.
  std::memcpy(s.addr.data(), a.data(), 4);
  s.port = port;
  return s;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon starts the port, as an IPv6 address has colons of its own: "[::1]:5" splits
  // into "[::1]" and 5. Without brackets the host must be IPv4, so "::1:5" is refused.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = parse_ipv6(host.substr(1, host.size() - 2));
    if (!a) return std::nullopt;
    SocketAddress s;
    s.family = Family::V6;
    s.addr = *a;
    s.port = *port;
    return s;
  }
  auto a = parse_ipv4(host);
  if (!a) return std::nullopt;
  return v4(*a, *port);
}

bool SocketAddress::is_multicast() const {
  // The top four bits 1110 cover first bytes 224 to 239. For IPv6 a first byte of 0xFF marks
  // multicast.
  if (is_v4()) return (addr[0] & 0xF0) == 0xE0;
  return addr[0] == 0xFF;
}

std::string SocketAddress::ip_text() const {
  // Large enough for either family, since IPv4 texts are shorter.
  char buf[INET6_ADDRSTRLEN];
  const int af = is_v4() ? AF_INET : AF_INET6;
  if (inet_ntop(af, addr.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string SocketAddress::to_string() const {
  if (is_v4()) return fmt::format("{}:{}", ip_text(), port);
  // A scope goes inside the brackets as a number: "[fe80::1%2]:502".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip_text(), scope_id, port);
  return fmt::format("[{}]:{}", ip_text(), port);
}

namespace endpoint {

std::expected<Endpoint, CoreError> parse(std::string_view text) {
  // From here on the error texts quote the trimmed input.
  const std::string_view trimmed = trim_unicode(text);
  const std::size_t sep = trimmed.find("://");
  if (sep == std::string_view::npos) {
    return std::unexpected(CoreError::invalid_endpoint(fmt::format("missing '://' in URI: {}", trimmed)));
  }
  const std::string scheme_text = lower_unicode(trimmed.substr(0, sep));
  Endpoint ep;
  if (scheme_text == "tcp") {
    ep.scheme = EndpointScheme::Tcp;
  } else if (scheme_text == "udp") {
    ep.scheme = EndpointScheme::Udp;
  } else if (scheme_text == "serial" || scheme_text == "com") {
    ep.scheme = EndpointScheme::Serial;
  } else if (scheme_text == "can") {
    ep.scheme = EndpointScheme::Can;
  } else if (scheme_text == "slcan") {
    ep.scheme = EndpointScheme::Slcan;
  } else {
    // The error carries the scheme in its lower-cased form.
    return std::unexpected(CoreError::unsupported_protocol(scheme_text));
  }
  const std::string_view rest = trimmed.substr(sep + 3);
  const std::size_t qmark = rest.find('?');

  if (ep.scheme == EndpointScheme::Tcp || ep.scheme == EndpointScheme::Udp) {
    // Without a '?', qmark is npos and substr takes the whole rest.
    const std::string_view authority = rest.substr(0, qmark);
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(CoreError::invalid_endpoint(fmt::format("missing port in URL: {}", rest)));
    }
    const std::string_view port_text = authority.substr(colon + 1);
    const auto port = parse_port(port_text);
    if (!port) {
      return std::unexpected(CoreError::invalid_endpoint(fmt::format("invalid port: {}", port_text)));
    }
    ep.port = *port;
    const std::string_view host = authority.substr(0, colon);
    const bool opens = !host.empty() && host.front() == '[';
    const bool closes = !host.empty() && host.back() == ']';
    if (host.empty()) {
      ep.host = "0.0.0.0";
    } else if (opens && closes && host.size() >= 2) {
      ep.host = std::string(host.substr(1, host.size() - 2));
    } else if (opens || closes) {
      return std::unexpected(CoreError::invalid_endpoint(fmt::format("unmatched IPv6 brackets in URL: {}", rest)));
    } else {
      ep.host = std::string(host);
    }
    if (qmark != std::string_view::npos) {
      // The flag is set by any multicast=true pair, even one a later pair overrides in the map.
      const std::string_view q = rest.substr(qmark + 1);
      std::size_t pos = 0;
      while (true) {
        std::size_t amp = q.find('&', pos);
        std::string_view piece = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        // The match is exact, including case. With "multicast=true&multicast=false" the flag is
        // set while the map ends up holding "false".
        if (piece == "multicast=true") ep.multicast = true;
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
      }
      split_query(q, ep.query);
    }
  } else {
    ep.host = std::string(rest.substr(0, qmark));
    if (qmark != std::string_view::npos) split_query(rest.substr(qmark + 1), ep.query);
  }
  return ep;
}

// The scheme is not looked at, so the caller must pass a tcp or udp endpoint. A host name fails
// here even if it could be resolved.
std::expected<SocketAddress, CoreError> parse_ip(const Endpoint& ep) {
  if (auto v4 = parse_ipv4(ep.host)) return SocketAddress::v4(*v4, ep.port);
  if (auto v6 = parse_ipv6(ep.host)) {
    SocketAddress s;
    s.family = SocketAddress::Family::V6;
    s.addr = *v6;
    s.port = ep.port;
    return s;
  }
  return std::unexpected(CoreError::invalid_endpoint(fmt::format("cannot parse IP: {}", ep.host)));
}

}  // namespace endpoint

std::expected<Endpoint, CoreError> Endpoint::parse(std::string_view text) { return endpoint::parse(text); }

std::string Endpoint::to_string() const {
  std::string out;
  switch (scheme) {
    case EndpointScheme::Tcp:
    case EndpointScheme::Udp: {
      // Parsing took the brackets off, so an IPv6 literal gets them back here.
      const bool v6 = parse_ipv6(host).has_value();
      out = v6 ? fmt::format("{}://[{}]:{}", velk::core::to_string(scheme), host, port)
               : fmt::format("{}://{}:{}", velk::core::to_string(scheme), host, port);
      break;
    }
    default:
      // These schemes have no port in their text, so ep.port is left out.
      out = fmt::format("{}://{}", velk::core::to_string(scheme), host);
      break;
  }
  bool first = true;
  auto add = [&](std::string_view k, std::string_view v) {
    out += first ? '?' : '&';
    first = false;
    out += k;
    out += '=';
    out += v;
  };
  const bool ip_scheme = scheme == EndpointScheme::Tcp || scheme == EndpointScheme::Udp;
  const bool lead_multicast = ip_scheme && multicast;
  if (lead_multicast) add("multicast", "true");
  // The map yields its pairs in key order, so "?b=1&a=2" is written as "?a=2&b=1".
  for (const auto& [k, v] : query) {
    if (lead_multicast && k == "multicast") continue;
    add(k, v);
  }
  return out;
}

}  // namespace velk::core
