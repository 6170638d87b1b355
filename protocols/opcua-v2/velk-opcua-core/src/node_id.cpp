/*
 * Converts node ids between their text form, their binary form and the NodeId value, and does the
 * same in binary for the types built around them. Text goes through parse_node_id and to_text,
 * which share the base64 and GUID helpers. Binary readers check the remaining length before the
 * unchecked loads, and read_expanded_node_id strips its flag bits before it shares
 * read_node_id_body with read_node_id. Writers choose the shortest numeric form that fits and
 * report oversized strings as errors. The hash at the end lets a NodeId serve as a key in
 * unordered containers.
 */
#include "velk/opcua/node_id.hpp"

#include "velk/opcua/debug.hpp"

#include <charconv>

namespace velk::opcua {

std::string NodeIdParseError::to_string() const {
  switch (kind_) {
    case Kind::Empty:
      return "empty NodeId text";
    case Kind::Invalid:
      return fmt::format("invalid NodeId text: {}", detail_);
    case Kind::NamespaceOutOfRange:
      return "namespace index out of range";
    case Kind::NumericOutOfRange:
      return "numeric identifier out of range";
  }
  return {};
}

namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gathers six bits per character and emits a byte whenever eight are held. For "QQ==", Q is 16, so
// acc becomes 16 * 64 + 16 = 1040 with 12 bits held, and 1040 >> 4 gives 65. Older bits that shift
// out of acc have already been emitted.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != '='; ++i) {
    const auto pos = kBase64.find(s[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Once the first '=' is seen, only more '=' may follow. Padding carries no data, so unpadded
  // text decodes as well.
  for (; i < s.size(); ++i)
    if (s[i] != '=') return std::nullopt;
  return out;
}

// Three bytes become four characters; a tail of one byte gives two characters and "==", a tail of
// two gives three and "=". The single byte 65 gives "QQ==", the reverse of the decoder's example.
std::string base64_encode(std::span<const std::uint8_t> b) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kBase64[(v >> k) & 63]);
  }
  if (b.size() - i == 1) {
    const std::uint32_t v = b[i] << 16;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], '=', '='};
  } else if (b.size() - i == 2) {
    const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
  }
  return out;
}

// Fails alike for empty text, a non-digit and a value too large for T, and callers use all_digits
// to tell the last case from the others.
template <class T>
bool parse_unsigned(std::string_view s, T& v) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Separates overflow from bad syntax after parse_unsigned fails: "70000" is all digits but too
// large for a 16-bit namespace, while "7x" is no number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Guid> parse_guid(std::string_view s) {
  // 8-4-4-4-12 hex digits; Data1..Data3 are stored little-endian as on the wire.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  // Holds the bytes in the order they are written in the text, before the swap below.
  std::array<std::uint8_t, 16> be{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '-') {
      ++i;
      continue;
    }
    std::uint8_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // A pair with only one valid hex digit stops the conversion early, so the end pointer is
    // checked too.
    if (ec != std::errc{} || p != s.data() + i + 2) return std::nullopt;
    be[k++] = v;
    i += 2;
  }
  Guid g;
  // Reverses the first three groups and keeps the rest: text starting 00112233-4455-6677 is stored
  // as 33 22 11 00 55 44 77 66. guid_text applies the same swap when printing, so the two must
  // change together.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g.bytes[i] = be[order[i]];
  return g;
}

// Prints upper-case digits, while parse_guid takes either case, so a GUID parsed from lower-case
// text prints differently from its source.
std::string guid_text(const Guid& g) {
  const auto& b = g.bytes;
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[3],
      b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace

// Reads an optional "ns=N;" prefix, then one letter, '=' and the value. Without the prefix the
// namespace stays at its default.
std::expected<NodeId, NodeIdParseError> parse_node_id(std::string_view text) {
  if (text.empty()) return std::unexpected(NodeIdParseError::empty());
  NodeId id;
  std::string_view rest = text;
  if (rest.starts_with("ns=")) {
    // Only the first ';' ends the prefix, so "ns=2;s=a;b=c" keeps "a;b=c" as its string
    // identifier.
    const auto semi = rest.find(';');
    if (semi == std::string_view::npos)
      return std::unexpected(NodeIdParseError::invalid("missing ';' after namespace"));
    const auto ns = rest.substr(3, semi - 3);
    if (!parse_unsigned(ns, id.namespace_index)) {
      if (!all_digits(ns)) return std::unexpected(NodeIdParseError::invalid("namespace index is not a number"));
      return std::unexpected(NodeIdParseError::namespace_out_of_range());
    }
    rest = rest.substr(semi + 1);
  }
  // Two characters are enough here, so "s=" yields an empty string identifier, while "i=" fails
  // later because a number needs a digit.
  if (rest.size() < 2 || rest[1] != '=') return std::unexpected(NodeIdParseError::invalid("expected i=, s=, g= or b="));
  const auto value = rest.substr(2);
  switch (rest[0]) {
    case 'i': {
      std::uint32_t n = 0;
      if (!parse_unsigned(value, n)) {
        if (!all_digits(value)) return std::unexpected(NodeIdParseError::invalid("numeric identifier is not a number"));
        return std::unexpected(NodeIdParseError::numeric_out_of_range());
      }
      id.identifier = n;
      return id;
    }
    case 's':
      id.identifier = std::string(value);
      return id;
    case 'g': {
      auto g = parse_guid(value);
      if (!g) return std::unexpected(NodeIdParseError::invalid("malformed GUID"));
      id.identifier = *g;
      return id;
    }
    case 'b': {
      auto b = base64_decode(value);
      if (!b) return std::unexpected(NodeIdParseError::invalid("malformed base64"));
      id.identifier = Bytes::from_vector(std::move(*b));
      return id;
    }
    default:
      return std::unexpected(NodeIdParseError::invalid("expected i=, s=, g= or b="));
  }
}

// Namespace 0 is left out, so "ns=0;i=5" parses and then prints as "i=5".
std::string to_text(const NodeId& id) {
  std::string out = id.namespace_index ? fmt::format("ns={};", id.namespace_index) : std::string{};
  struct V {
    std::string& out;
    void operator()(std::uint32_t n) const { out += fmt::format("i={}", n); }
    void operator()(const std::string& s) const { out += "s=" + s; }
    void operator()(const Guid& g) const { out += "g=" + guid_text(g); }
    void operator()(const Bytes& b) const { out += "b=" + base64_encode(b.span()); }
  };
  std::visit(V{out}, id.identifier);
  return out;
}

namespace binary {

// The encoding byte must be checked here because read_node_id_body takes any value it does not
// list as a byte string. Expanded flag bits are not masked off, so a byte such as 0x80 is judged
// whole.
Result<NodeId> read_node_id(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string) {
  auto enc = in.u8();
  if (!enc) return std::unexpected(enc.error());
  if (*enc > kMaxNodeIdEncoding) return std::unexpected(CodecError::invalid_length(*enc));
  return read_node_id_body(*enc, in, max_byte_string, max_string);
}

// Expects an encoding no greater than kMaxNodeIdEncoding, already consumed from the reader. Each
// length check covers the fixed fields that follow: 3 is a one-byte namespace and a two-byte id, 6
// is two and four, and 18 is two and a 16-byte GUID. Without these checks the loads would run past
// the input.
Result<NodeId> read_node_id_body(std::uint8_t encoding, Reader& in, std::uint64_t max_byte_string,
                                 std::uint64_t max_string) {
  NodeId id;
  switch (encoding) {
    case 0x00:
      if (in.remaining() < 1) return std::unexpected(CodecError::truncated());
      id.identifier = std::uint32_t{in.load<std::uint8_t>()};
      return id;
    case 0x01:
      if (in.remaining() < 3) return std::unexpected(CodecError::truncated());
      id.namespace_index = in.load<std::uint8_t>();
      id.identifier = std::uint32_t{in.load<std::uint16_t>()};
      return id;
    case 0x02:
      if (in.remaining() < 6) return std::unexpected(CodecError::truncated());
      id.namespace_index = in.load<std::uint16_t>();
      id.identifier = in.load<std::uint32_t>();
      return id;
    case 0x04:
      if (in.remaining() < 18) return std::unexpected(CodecError::truncated());
      id.namespace_index = in.load<std::uint16_t>();
      // The result is dereferenced without a test because the check for 18 bytes has already
      // covered the GUID.
      id.identifier = *read_guid(in);
      return id;
    case 0x03: {
      if (in.remaining() < 2) return std::unexpected(CodecError::truncated());
      id.namespace_index = in.load<std::uint16_t>();
      auto s = read_required_string(in, max_string);
      if (!s) return std::unexpected(s.error());
      id.identifier = std::move(*s);
      return id;
    }
    default: {  // 0x05
      if (in.remaining() < 2) return std::unexpected(CodecError::truncated());
      id.namespace_index = in.load<std::uint16_t>();
      auto b = read_required_byte_string(in, max_byte_string);
      if (!b) return std::unexpected(b.error());
      id.identifier = std::move(*b);
      return id;
    }
  }
}

// Picks the shortest form: 255 takes two bytes, 256 takes four and 65536 takes seven.
void write_ns0_numeric(Buffer& out, std::uint32_t id) {
  if (id < 256) {
    put_u8(out, 0x00);
    put_u8(out, static_cast<std::uint8_t>(id));
  } else if (id <= 0xFFFF) {
    put_u8(out, 0x01);
    put_u8(out, 0x00);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(id));
  } else {
    put_u8(out, 0x02);
    put<std::uint16_t>(out, 0);
    put<std::uint32_t>(out, id);
  }
}

Status write_node_id(Buffer& out, const NodeId& id) {
  struct V {
    Buffer& out;
    std::uint16_t ns;
    Status operator()(std::uint32_t n) const {
      if (ns == 0) {
        write_ns0_numeric(out, n);
      } else if (ns < 256 && n <= 0xFFFF) {
        put_u8(out, 0x01);
        put_u8(out, static_cast<std::uint8_t>(ns));
        put<std::uint16_t>(out, static_cast<std::uint16_t>(n));
      } else {
        put_u8(out, 0x02);
        put<std::uint16_t>(out, ns);
        put<std::uint32_t>(out, n);
      }
      return {};
    }
    Status operator()(const std::string& s) const {
      // Tested before the first byte is put, so an oversized string leaves the buffer as it was.
      if (s.size() > kMaxInt32) return std::unexpected(CodecError::too_large());
      put_u8(out, 0x03);
      put<std::uint16_t>(out, ns);
      return write_required_string(out, s);
    }
    Status operator()(const Guid& g) const {
      put_u8(out, 0x04);
      put<std::uint16_t>(out, ns);
      write_guid(out, g);
      return {};
    }
    Status operator()(const Bytes& b) const {
      if (b.size() > kMaxInt32) return std::unexpected(CodecError::too_large());
      put_u8(out, 0x05);
      put<std::uint16_t>(out, ns);
      return write_byte_string(out, b.span());
    }
  };
  return std::visit(V{out, id.namespace_index}, id.identifier);
}

Result<ExpandedNodeId> read_expanded_node_id(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string) {
  auto flags = in.u8();
  if (!flags) return std::unexpected(flags.error());
  // The low six bits are the NodeId encoding and the top two are flags: 0x83 is encoding 3
  // followed by a namespace URI. The URI comes before the server index, and both follow the node.
  const std::uint8_t form = *flags & 0x3F;
  if (form > kMaxNodeIdEncoding) return std::unexpected(CodecError::invalid_length(form));
  auto node = read_node_id_body(form, in, max_byte_string, max_string);
  if (!node) return std::unexpected(node.error());
  ExpandedNodeId out{std::move(*node), {}, 0};
  if (*flags & 0x80) {
    auto uri = read_required_string(in, max_string);
    if (!uri) return std::unexpected(uri.error());
    out.namespace_uri = std::move(*uri);
  }
  if (*flags & 0x40) {
    auto idx = in.u32();
    if (!idx) return std::unexpected(idx.error());
    out.server_index = *idx;
  }
  return out;
}

Status write_expanded_node_id(Buffer& out, const ExpandedNodeId& id) {
  // The NodeId lands in place; its first byte is its encoding byte, to which the flags are added.
  const auto start = out.size();
  if (auto s = write_node_id(out, id.node_id); !s) return s;
  // The flags can be set only after write_node_id has chosen the encoding byte. It is reached by
  // index because the buffer may grow while the node is written.
  if (id.namespace_uri) out[start] |= 0x80;
  if (id.server_index != 0) out[start] |= 0x40;
  if (id.namespace_uri)
    if (auto s = write_required_string(out, *id.namespace_uri); !s) return s;
  if (id.server_index != 0) put<std::uint32_t>(out, id.server_index);
  return {};
}

Result<QualifiedName> read_qualified_name(Reader& in, std::uint64_t max_string) {
  auto ns = in.u16();
  if (!ns) return std::unexpected(ns.error());
  auto name = read_string(in, max_string);
  if (!name) return std::unexpected(name.error());
  // A null name becomes an empty one, so the difference is lost when the value is written again.
  return QualifiedName{*ns, std::move(*name).value_or(std::string{})};
}

Status write_qualified_name(Buffer& out, const QualifiedName& name) {
  // Checked ahead of the namespace so that an oversized name writes nothing.
  if (name.name.size() > kMaxInt32) return std::unexpected(CodecError::too_large());
  put<std::uint16_t>(out, name.namespace_index);
  return write_required_string(out, name.name);
}

Result<LocalizedText> read_localized_text(Reader& in, std::uint64_t max_string) {
  auto mask = in.u8();
  if (!mask) return std::unexpected(mask.error());
  // Only bits 0 and 1 have a meaning here, so any mask of 4 or more has an unknown bit set and is
  // rejected.
  if (*mask >= 4) return std::unexpected(CodecError::invalid_length(*mask));
  LocalizedText t;
  if (*mask & 0x01) {
    auto s = read_string(in, max_string);
    if (!s) return std::unexpected(s.error());
    // A field that is flagged but null is stored as absent, so writing the text again clears its
    // mask bit.
    t.locale = std::move(*s);
  }
  if (*mask & 0x02) {
    auto s = read_string(in, max_string);
    if (!s) return std::unexpected(s.error());
    t.text = std::move(*s);
  }
  return t;
}

// The mask announces which fields follow, locale first: both present gives 3, text alone gives 2.
Status write_localized_text(Buffer& out, const LocalizedText& text) {
  put_u8(out, static_cast<std::uint8_t>((text.locale ? 0x01 : 0) | (text.text ? 0x02 : 0)));
  if (text.locale)
    if (auto s = write_required_string(out, *text.locale); !s) return s;
  if (text.text)
    if (auto s = write_required_string(out, *text.text); !s) return s;
  return {};
}

}  // namespace binary
}  // namespace velk::opcua

std::size_t std::hash<velk::opcua::NodeId>::operator()(const velk::opcua::NodeId& id) const noexcept {
  using namespace velk::opcua;
  // The index of the held alternative is mixed in, so a string and a byte string with the same
  // content start from different seeds.
  std::size_t h = std::hash<std::uint16_t>{}(id.namespace_index) * 31 + id.identifier.index();
  struct V {
    std::size_t operator()(std::uint32_t n) const { return std::hash<std::uint32_t>{}(n); }
    std::size_t operator()(const std::string& s) const { return std::hash<std::string>{}(s); }
    std::size_t operator()(const Guid& g) const {
      // Hashes all 16 bytes by explicit length, since a GUID may contain zero bytes.
      return std::hash<std::string_view>{}({reinterpret_cast<const char*>(g.bytes.data()), 16});
    }
    std::size_t operator()(const Bytes& b) const { return std::hash<std::string_view>{}(b.view()); }
  };
  // Folds the identifier's hash into the seed with shifts and a constant, so namespace and
  // identifier both affect the result.
  return h ^ (std::visit(V{}, id.identifier) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

fmt::format_context::iterator fmt::formatter<velk::opcua::NodeId>::format(const velk::opcua::NodeId& id,
                                                                          fmt::format_context& ctx) const {
  std::string text;
  velk::opcua::debug::fmt_node_id(text, id);
  return std::copy(text.begin(), text.end(), ctx.out());
}
