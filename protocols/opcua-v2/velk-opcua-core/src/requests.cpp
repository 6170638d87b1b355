/*
 * Decodes request bodies, identity tokens and filter structures from binary into plain structs.
 * Each decoder reads its fields in wire order, and VELK_TAKE returns the first error to the
 * caller. Decoders that own a complete body finish with whole_body to reject trailing bytes,
 * whereas those sharing a caller's Reader, such as ReadValueId and RegisteredServer, leave the
 * rest for the next read. Counts come from the input, so they are bounded before they size memory.
 * Event filters are decoded in two stages, with the where clause kept as raw bytes until
 * EventFilter::decode is called.
 */
#include "velk/opcua/requests.hpp"

#include "velk/opcua/type_ids.hpp"

#include <cmath>

// Takes a Result into `var` or returns its error from the enclosing reader.
#define VELK_TAKE(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(var.error())

namespace velk::opcua {
namespace {

// Bounds each string and byte string in the identity tokens, whose decoders receive no
// DecodeLimits.
constexpr std::uint64_t kTokenLimit = 16'777'216;

// Reports the number of unread bytes as the invalid length, so a body with three extra bytes fails
// with 3.
Status whole_body(const Reader& in) {
  if (in.remaining() != 0)
    return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(in.remaining())));
  return {};
}

// Int32 count: -1 → 0; other negatives and counts above max_array → InvalidLength(count); above cap → TooLarge.
Result<std::size_t> bounded_count(Reader& in, std::uint64_t max_array, std::size_t cap) {
  VELK_TAKE(count, binary::read_array_count(in, max_array));
  // The fixed cap applies on top of the caller's max_array, which lets callers reserve the
  // returned count directly.
  if (*count > cap) return std::unexpected(CodecError::too_large());
  return *count;
}

}  // namespace

Result<PublishRequest> PublishRequest::decode(Reader& in, const DecodeLimits& limits) {
  VELK_TAKE(header, RequestHeader::decode(in, limits.max_byte_string, limits.max_string));
  VELK_TAKE(count, binary::read_array_count(in, limits.max_array));
  // Each acknowledgement takes 8 bytes, so 20 remaining bytes allow two and a count of 3 fails.
  // Testing before the resize keeps a large count in a short body from allocating, and dividing
  // avoids the overflow that multiplying the count could cause. The loop's unchecked loads rely on
  // this test.
  if (in.remaining() / 8 < *count) return std::unexpected(CodecError::truncated());
  PublishRequest out{std::move(*header), {}};
  out.acknowledgements.resize(*count);
  for (auto& ack : out.acknowledgements) {
    ack.subscription_id = in.load<std::uint32_t>();
    ack.sequence_number = in.load<std::uint32_t>();
  }
  if (auto s = whole_body(in); !s) return std::unexpected(s.error());
  return out;
}

Result<AnonymousIdentityToken> AnonymousIdentityToken::decode(Bytes body) {
  Reader in(std::move(body));
  VELK_TAKE(policy, binary::read_required_string(in, kTokenLimit));
  if (auto s = whole_body(in); !s) return std::unexpected(s.error());
  return AnonymousIdentityToken{std::move(*policy)};
}

Result<UserNameIdentityToken> UserNameIdentityToken::decode(Bytes body) {
  Reader in(std::move(body));
  VELK_TAKE(policy, binary::read_required_string(in, kTokenLimit));
  VELK_TAKE(user, binary::read_required_string(in, kTokenLimit));
  VELK_TAKE(password, binary::read_required_byte_string(in, kTokenLimit));
  VELK_TAKE(algorithm, binary::read_string(in, kTokenLimit));
  if (auto s = whole_body(in); !s) return std::unexpected(s.error());
  // A null algorithm becomes an empty string, so callers cannot tell the two apart.
  return UserNameIdentityToken{std::move(*policy), std::move(*user), std::move(*password),
                               std::move(*algorithm).value_or(std::string{})};
}

Result<X509IdentityToken> X509IdentityToken::decode(Bytes body) {
  Reader in(std::move(body));
  VELK_TAKE(policy, binary::read_required_string(in, kTokenLimit));
  VELK_TAKE(certificate, binary::read_required_byte_string(in, kTokenLimit));
  if (auto s = whole_body(in); !s) return std::unexpected(s.error());
  return X509IdentityToken{std::move(*policy), std::move(*certificate)};
}

Result<RegisteredServer> RegisteredServer::decode(Reader& in, std::uint64_t max_string, std::uint64_t max_array) {
  RegisteredServer out;
  VELK_TAKE(server_uri, binary::read_required_string(in, max_string));
  out.server_uri = std::move(*server_uri);
  VELK_TAKE(product_uri, binary::read_required_string(in, max_string));
  out.product_uri = std::move(*product_uri);
  VELK_TAKE(names, binary::read_array_count(in, max_array));
  // The reservation follows the bytes at hand, not the claimed count: a claim of 1000 names with
  // 40 bytes left reserves 41. Each name needs at least its mask byte, so such a claim then fails
  // in the loop.
  out.server_names.reserve(std::min(*names, in.remaining() + 1));
  for (std::size_t i = 0; i < *names; ++i) {
    VELK_TAKE(name, binary::read_localized_text(in, max_string));
    out.server_names.push_back(std::move(*name));
  }
  VELK_TAKE(type, in.u32());
  // Must come before the cast, so that only values 0 to 3 become an ApplicationType.
  if (*type >= 4) return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(*type)));
  out.server_type = static_cast<ApplicationType>(*type);
  VELK_TAKE(gateway, binary::read_string(in, max_string));
  out.gateway_server_uri = std::move(*gateway);
  VELK_TAKE(urls, binary::read_string_array(in, max_string, max_array));
  out.discovery_urls = std::move(*urls);
  VELK_TAKE(semaphore, binary::read_string(in, max_string));
  out.semaphore_file_path = std::move(*semaphore);
  VELK_TAKE(online, binary::read_boolean(in));
  out.is_online = *online;
  return out;
}

Result<ReadValueId> ReadValueId::decode(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string) {
  ReadValueId out;
  if (auto s = decode_into(in, out, max_byte_string, max_string); !s) return std::unexpected(s.error());
  return out;
}

// Fills an existing item so that a caller can reuse it. An error in the first three reads leaves
// out untouched, but one in the data encoding comes after those fields have been replaced.
Status ReadValueId::decode_into(Reader& in, ReadValueId& out, std::uint64_t max_byte_string, std::uint64_t max_string) {
  VELK_TAKE(node, binary::read_node_id(in, max_byte_string, max_string));
  VELK_TAKE(attribute, in.u32());
  VELK_TAKE(range, binary::read_string(in, max_string));
  out.node_id = std::move(*node);
  out.attribute_id = *attribute;
  out.index_range = std::move(*range);
  // Nearly every item asks for the default encoding (namespace 0, a null or empty name): taken
  // without building a name.
  if (in.remaining() >= 6) {
    // Six bytes hold a 16-bit namespace and a 32-bit name length. A length of 0 means an empty
    // name and FF FF FF FF is -1, a null one; neither has name bytes after it, so skipping six
    // consumes the whole value.
    const std::uint8_t* p = in.current();
    const bool no_name = (p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0) ||
                         (p[2] == 0xFF && p[3] == 0xFF && p[4] == 0xFF && p[5] == 0xFF);
    if (p[0] == 0 && p[1] == 0 && no_name) {
      (void)in.skip(6);
      // out may still hold an earlier item's encoding, so both parts are reset explicitly.
      out.data_encoding.namespace_index = 0;
      out.data_encoding.name.clear();
      return {};
    }
  }
  // Takes named or other-namespace encodings, and also input shorter than six bytes, so that
  // truncation is reported by the general reader.
  VELK_TAKE(encoding, binary::read_qualified_name(in, max_string));
  out.data_encoding = std::move(*encoding);
  return {};
}

Result<MonitoringParameters> MonitoringParameters::decode(Reader& in, std::uint64_t max_byte_string,
                                                          std::uint64_t max_string) {
  // Covers the 4-byte handle and the 8-byte interval. The filter after them varies in length, so
  // the remaining fields need a check of their own.
  if (in.remaining() < 12) return std::unexpected(CodecError::truncated());
  MonitoringParameters out;
  out.client_handle = in.load<std::uint32_t>();
  out.sampling_interval = in.load<double>();
  VELK_TAKE(filter, binary::read_extension_object(in, max_byte_string, max_string));
  out.filter = std::move(*filter);
  // Four bytes of queue size and one for the boolean.
  if (in.remaining() < 5) return std::unexpected(CodecError::truncated());
  out.queue_size = in.load<std::uint32_t>();
  VELK_TAKE(discard, binary::read_boolean(in));
  out.discard_oldest = *discard;
  return out;
}

// Has three outcomes: an object without a body encoding gives an empty optional, a valid filter
// gives a value, and everything else is an error.
Result<std::optional<DataChangeFilter>> DataChangeFilter::from_extension_object(const ExtensionObject& object) {
  if (object.encoding == ExtensionObjectEncoding::None) return std::optional<DataChangeFilter>{};
  const auto bad = std::unexpected(CodecError::invalid_length(-1));
  if (object.type_id != NodeId::numeric(0, type_ids::DataChangeFilter) ||
      object.encoding != ExtensionObjectEncoding::Binary)
    return bad;
  // A missing body is treated as an empty one and so ends as truncated.
  const auto body = object.body.value_or(Bytes{});
  // Trigger and deadband type take 4 bytes each and the value 8, which covers the three loads
  // below.
  if (body.size() < 16) return std::unexpected(CodecError::truncated());
  Reader in(body);
  const auto trigger = in.load<std::uint32_t>();
  if (trigger >= 3) return bad;
  const auto deadband = in.load<std::uint32_t>();
  if (deadband >= 3) return bad;
  // Trailing bytes are reported after the two enum checks, so a bad trigger or deadband type takes
  // precedence. A 20-byte body fails with 4.
  if (body.size() > 16) return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(body.size() - 16)));
  const auto value = in.load<double>();
  // NaN would pass the comparison with zero, hence the separate test for a finite value.
  if (!std::isfinite(value) || value < 0) return bad;
  // Deadband type 2 accepts values up to and including 100; the other types have no upper limit
  // here.
  if (deadband == 2 && value > 100.0) return bad;
  return DataChangeFilter{static_cast<DataChangeTrigger>(trigger), static_cast<DeadbandType>(deadband), value};
}

Result<SimpleAttributeOperand> SimpleAttributeOperand::decode(Reader& in, const DecodeLimits& limits) {
  SimpleAttributeOperand out;
  VELK_TAKE(type, binary::read_node_id(in, limits.max_byte_string, limits.max_string));
  out.type_definition_id = std::move(*type);
  VELK_TAKE(count, bounded_count(in, limits.max_array, kMaxBrowsePath));
  // Reserves no more than the remaining bytes could justify, as for the server names.
  out.browse_path.reserve(std::min(*count, in.remaining() + 1));
  for (std::size_t i = 0; i < *count; ++i) {
    VELK_TAKE(name, binary::read_qualified_name(in, limits.max_string));
    out.browse_path.push_back(std::move(*name));
  }
  VELK_TAKE(attribute, in.u32());
  out.attribute_id = *attribute;
  VELK_TAKE(range, binary::read_string(in, limits.max_string));
  out.index_range = std::move(*range);
  return out;
}

// Decodes the select clauses now and leaves the where clause undecoded, so success here does not
// mean that the where clause is well formed.
Result<EventFilter> EventFilter::from_body(Bytes body, const DecodeLimits& limits) {
  Reader in(std::move(body));
  EventFilter out;
  VELK_TAKE(count, bounded_count(in, limits.max_array, kMaxSelectClauses));
  out.select_clauses.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    VELK_TAKE(operand, SimpleAttributeOperand::decode(in, limits));
    out.select_clauses.push_back(std::move(*operand));
  }
  // No trailing-byte check is possible at this point, because whatever is left is the where
  // clause. With nothing left it stays absent.
  if (in.remaining() != 0) out.where_clause = in.rest();
  return out;
}

Result<std::optional<std::vector<ContentFilterElement>>> EventFilter::decode(const EventFilter& filter,
                                                                             const DecodeLimits& limits) {
  return ContentFilter::decode(filter.where_clause, limits);
}

// An absent filter gives an empty optional, while an encoded filter with a count of 0 gives an
// empty vector.
Result<std::optional<std::vector<ContentFilterElement>>> ContentFilter::decode(const std::optional<Bytes>& encoded,
                                                                               const DecodeLimits& limits) {
  using Elements = std::vector<ContentFilterElement>;
  constexpr std::size_t kMaxElements = EventFilter::kMaxElements;
  constexpr std::size_t kMaxOperands = EventFilter::kMaxOperands;
  if (!encoded) return std::optional<Elements>{};
  Reader in(*encoded);
  VELK_TAKE(count, bounded_count(in, limits.max_array, kMaxElements));
  Elements elements;
  elements.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    ContentFilterElement e;
    VELK_TAKE(op, in.u32());
    // The operator is stored as read, with no range check, so users of the element must handle
    // unknown values.
    e.filter_operator = *op;
    // The cap applies to each element separately, so the total is bounded by kMaxElements times
    // kMaxOperands.
    VELK_TAKE(operands, bounded_count(in, limits.max_array, kMaxOperands));
    e.filter_operands.reserve(*operands);
    for (std::size_t k = 0; k < *operands; ++k) {
      VELK_TAKE(operand, binary::read_extension_object(in, limits.max_byte_string, limits.max_string));
      e.filter_operands.push_back(std::move(*operand));
    }
    elements.push_back(std::move(e));
  }
  if (auto s = whole_body(in); !s) return std::unexpected(s.error());
  return std::optional<Elements>{std::move(elements)};
}

// Expects the body to hold exactly one argument. The name may be null, and the rank is read as
// signed, so negative values pass through unchanged.
Result<Argument> Argument::decode(Bytes body, const DecodeLimits& limits) {
  Reader in(std::move(body));
  Argument out;
  VELK_TAKE(name, binary::read_string(in, limits.max_string));
  out.name = std::move(*name);
  VELK_TAKE(type, binary::read_node_id(in, limits.max_byte_string, limits.max_string));
  out.data_type = std::move(*type);
  VELK_TAKE(rank, in.i32());
  out.value_rank = *rank;
  VELK_TAKE(dims, binary::read_u32_array(in, limits.max_array));
  out.array_dimensions = std::move(*dims);
  VELK_TAKE(description, binary::read_localized_text(in, limits.max_string));
  out.description = std::move(*description);
  if (auto s = whole_body(in); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace velk::opcua
