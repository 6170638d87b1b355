// Node identifiers and names: NodeId, ExpandedNodeId, QualifiedName, LocalizedText, their UA Binary
// readers and writers, and the text form "ns=1;s=Name" with its error.
#pragma once

#include "velk/opcua/codec.hpp"

#include <functional>
#include <variant>

namespace velk::opcua {

// Numeric, String (never null), Guid, ByteString (never null; a shared slice when read).
using NodeIdentifier = std::variant<std::uint32_t, std::string, Guid, Bytes>;

struct NodeId {
  std::uint16_t namespace_index = 0;
  NodeIdentifier identifier = std::uint32_t{0};

  static NodeId numeric(std::uint16_t ns, std::uint32_t id) { return {ns, id}; }
  static NodeId string(std::uint16_t ns, std::string id) { return {ns, std::move(id)}; }
  bool is_null() const {
    const auto* n = std::get_if<std::uint32_t>(&identifier);
    return namespace_index == 0 && n && *n == 0;
  }
  // The number of a namespace-0 numeric identifier, none otherwise.
  std::optional<std::uint32_t> ns0_numeric() const {
    const auto* n = std::get_if<std::uint32_t>(&identifier);
    if (namespace_index != 0 || !n) return std::nullopt;
    return *n;
  }

  bool operator==(const NodeId&) const = default;
};

struct ExpandedNodeId {
  NodeId node_id;
  String namespace_uri;
  std::uint32_t server_index = 0;
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  std::uint16_t namespace_index = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  String locale;
  String text;
  bool operator==(const LocalizedText&) const = default;
};

class NodeIdParseError {
 public:
  enum class Kind : std::uint8_t { Empty, Invalid, NamespaceOutOfRange, NumericOutOfRange };
  static NodeIdParseError empty() { return {Kind::Empty, {}}; }
  static NodeIdParseError invalid(std::string why) { return {Kind::Invalid, std::move(why)}; }
  static NodeIdParseError namespace_out_of_range() { return {Kind::NamespaceOutOfRange, {}}; }
  static NodeIdParseError numeric_out_of_range() { return {Kind::NumericOutOfRange, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "empty NodeId text", "invalid NodeId text: {}", "namespace index out of range",
  // "numeric identifier out of range".
  std::string to_string() const;
  bool operator==(const NodeIdParseError&) const = default;

 private:
  NodeIdParseError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// Text form: optional "ns=<u16>;" then "i=<u32>", "s=<text>", "g=<8-4-4-4-12 hex>" or "b=<base64>".
std::expected<NodeId, NodeIdParseError> parse_node_id(std::string_view text);
// The same text form; the inverse of parse_node_id.
std::string to_text(const NodeId& id);

namespace binary {

inline constexpr std::uint8_t kMaxNodeIdEncoding = 5;

Result<NodeId> read_node_id(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string);
// For an encoding byte already read and below 6.
Result<NodeId> read_node_id_body(std::uint8_t encoding, Reader& in, std::uint64_t max_byte_string,
                                 std::uint64_t max_string);
// Always the shortest form; Numeric and Guid identifiers never fail.
Status write_node_id(Buffer& out, const NodeId& id);
// ns=0;i=id in its shortest form, which cannot fail.
void write_ns0_numeric(Buffer& out, std::uint32_t id);

Result<ExpandedNodeId> read_expanded_node_id(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string);
Status write_expanded_node_id(Buffer& out, const ExpandedNodeId& id);

// A null name becomes the empty name.
Result<QualifiedName> read_qualified_name(Reader& in, std::uint64_t max_string);
Status write_qualified_name(Buffer& out, const QualifiedName& name);

Result<LocalizedText> read_localized_text(Reader& in, std::uint64_t max_string);
Status write_localized_text(Buffer& out, const LocalizedText& text);

}  // namespace binary
}  // namespace velk::opcua

template <>
struct std::hash<velk::opcua::NodeId> {
  std::size_t operator()(const velk::opcua::NodeId& id) const noexcept;
};

// The debug rendering: "Numeric { namespace: 0, identifier: 85 }", "String { namespace: 1, identifier: \"x\" }".
template <>
struct fmt::formatter<velk::opcua::NodeId> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const velk::opcua::NodeId& id, fmt::format_context& ctx) const;
};
