/*
 * Turns OPC UA service responses into their binary form and, for Read and Publish, back again. The
 * encoding carries no field names or tags, so the order of the calls is the format, and a decoder
 * must take fields in the order its encoder puts them. The encode_to methods start with the
 * response header and append to the caller's buffer; the first failing step ends the call, and
 * bytes already appended stay there. The static response encoders use a fresh buffer instead and
 * hand it over only on success. Decoders bound what an announced count may reserve by the bytes
 * left, and refuse input that goes on after the last field.
 */
#include "velk/opcua/responses.hpp"

#include <algorithm>

// Returns the error of a failing Status from the enclosing writer.
#define VELK_WRITE(expr)                                 \
  do {                                                   \
    if (auto velk_s_ = (expr); !velk_s_) return velk_s_; \
  } while (0)

namespace velk::opcua {

// Takes a Result into `var` or returns its error from the enclosing reader.
#define VELK_TAKE(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(var.error())

namespace binary {

// The count comes from the input, so it is not used as it stands to allocate memory. An element
// takes at least one byte, so a count of 1,000,000 with 10 bytes left reserves only 11 slots, and
// the loop then ends with an error when the input runs out.
Result<std::vector<DiagnosticInfo>> read_diagnostic_infos(Reader& in, const DecodeLimits& limits) {
  VELK_TAKE(count, read_array_count(in, limits.max_array));
  std::vector<DiagnosticInfo> out;
  out.reserve(std::min(*count, in.remaining() + 1));
  for (std::size_t i = 0; i < *count; ++i) {
    VELK_TAKE(d, read_diagnostic_info(in, limits.max_string, 0));
    out.push_back(std::move(*d));
  }
  return out;
}

// A status code is exactly four bytes, so one length check up front covers the whole array and the
// loop can load without testing again.
Result<std::vector<StatusCode>> read_status_codes(Reader& in, std::uint64_t max_array) {
  VELK_TAKE(count, read_array_count(in, max_array));
  // Dividing the bytes left avoids the overflow that multiplying a large count by 4 could bring.
  // With 11 bytes left, 11 / 4 = 2, so a count of 3 is refused before the vector is allocated.
  if (in.remaining() / 4 < *count) return std::unexpected(CodecError::truncated());
  std::vector<StatusCode> out(*count);
  for (auto& c : out) c.value = in.load<std::uint32_t>();
  return out;
}

// The last argument of the element writer and reader is the nesting depth, which starts at 0 for
// the entries of the array.
Status write_diagnostic_infos(Buffer& out, std::span<const DiagnosticInfo> infos, std::uint64_t cap) {
  VELK_WRITE(write_array_count(out, infos.size(), cap));
  for (const auto& d : infos) VELK_WRITE(write_diagnostic_info(out, d, 0));
  return {};
}

Status write_status_codes(Buffer& out, std::span<const StatusCode> codes, std::uint64_t cap) {
  VELK_WRITE(write_array_count(out, codes.size(), cap));
  // The old size is kept as an offset because the resize may move the buffer. Growing once for the
  // whole array lets the loop copy to fixed positions, code i at n + i * 4.
  const auto n = out.size();
  out.resize(n + codes.size() * 4);
  for (std::size_t i = 0; i < codes.size(); ++i) std::memcpy(out.data() + n + i * 4, &codes[i].value, 4);
  return {};
}

}  // namespace binary

namespace {

// Encodes into a buffer of its own, so a failure drops the partial bytes and the caller gets only
// the error. Extra arguments go on to encode_to unchanged; without them its declared defaults
// apply.
template <class R, class... A>
Result<Bytes> encode_new(const R& response, A... args) {
  Buffer out;
  if (auto s = response.encode_to(out, args...); !s) return std::unexpected(s.error());
  return Bytes::from_vector(std::move(out));
}

}  // namespace

// Serves responses whose whole content after the header is one status code per operation plus
// diagnostics.
Status StatusCodeResponse::encode_to(Buffer& out) const {
  VELK_WRITE(header.encode(out));
  VELK_WRITE(binary::write_status_codes(out, results));
  return binary::write_diagnostic_infos(out, diagnostic_infos);
}
Result<Bytes> StatusCodeResponse::encode(const StatusCodeResponse& response) { return encode_new(response); }

Status ActivateSessionResponse::encode_to(Buffer& out) const {
  VELK_WRITE(header.encode(out));
  VELK_WRITE(binary::write_string(out, server_nonce));
  VELK_WRITE(binary::write_status_codes(out, results));
  return binary::write_diagnostic_infos(out, diagnostic_infos);
}
Result<Bytes> ActivateSessionResponse::encode(const ActivateSessionResponse& response) { return encode_new(response); }

// The same max_array bounds the results and the diagnostics here as in decode, so a response
// written under some limits does not exceed the array counts a reader with equal limits accepts.
Status ReadResponse::encode_to(Buffer& out, const DecodeLimits& limits) const {
  VELK_WRITE(header.encode(out));
  VELK_WRITE(binary::write_array_count(out, results.size(), limits.max_array));
  for (const auto& v : results) VELK_WRITE(binary::write_data_value(out, v, limits, 0));
  return binary::write_diagnostic_infos(out, diagnostic_infos, limits.max_array);
}
Result<Buffer> ReadResponse::encode(const ReadResponse& response, const DecodeLimits& limits) {
  // Room for the header and a scalar value per result: a Read answer is written without growing
  // its buffer a few times on the way.
  Buffer out;
  // Ten results reserve 64 + 320 = 384 bytes. This is an estimate and not a bound: longer values
  // still make the buffer grow.
  out.reserve(64 + 32 * response.results.size());
  if (auto s = response.encode_to(out, limits); !s) return std::unexpected(s.error());
  return out;
}

namespace {
// Called after the last field. Leftover bytes mean that the body does not have the expected
// layout, so the decoded response is refused although each field was readable.
Status whole_response_body(const Reader& in) {
  if (in.remaining() != 0)
    return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(in.remaining())));
  return {};
}
}  // namespace

Result<ReadResponse> ReadResponse::decode(Reader& in, const DecodeLimits& limits) {
  ReadResponse r;
  VELK_TAKE(header, ResponseHeader::decode(in, limits));
  r.header = std::move(*header);
  VELK_TAKE(count, binary::read_array_count(in, limits.max_array));
  r.results.reserve(std::min(*count, in.remaining() + 1));
  // Each value is decoded directly into its new slot, which saves a move per result. A failure may
  // leave a half-filled last element, but r is local and is dropped with the error.
  for (std::size_t i = 0; i < *count; ++i)
    if (auto s = binary::read_data_value_into(in, r.results.emplace_back(), limits, 0); !s)
      return std::unexpected(s.error());
  VELK_TAKE(diagnostics, binary::read_diagnostic_infos(in, limits));
  r.diagnostic_infos = std::move(*diagnostics);
  if (auto s = whole_response_body(in); !s) return std::unexpected(s.error());
  return r;
}

Status BrowseResponse::encode_to(Buffer& out) const {
  VELK_WRITE(header.encode(out));
  VELK_WRITE(binary::write_array_count(out, results.size()));
  // Arrays are nested here: each result has its own reference count, written just before its
  // references. A result without references still writes its status, continuation point and a
  // count of zero.
  for (const auto& r : results) {
    binary::put<std::uint32_t>(out, r.status_code.value);
    VELK_WRITE(binary::write_string(out, r.continuation_point));
    VELK_WRITE(binary::write_array_count(out, r.references.size()));
    for (const auto& ref : r.references) {
      VELK_WRITE(binary::write_node_id(out, ref.reference_type_id));
      // A Boolean is one byte on the wire, written as exactly 0 or 1.
      binary::put_u8(out, ref.is_forward ? 1 : 0);
      VELK_WRITE(binary::write_expanded_node_id(out, ref.node_id));
      VELK_WRITE(binary::write_qualified_name(out, ref.browse_name));
      VELK_WRITE(binary::write_localized_text(out, ref.display_name));
      binary::put<std::uint32_t>(out, ref.node_class);
      VELK_WRITE(binary::write_expanded_node_id(out, ref.type_definition));
    }
  }
  return binary::write_diagnostic_infos(out, diagnostic_infos);
}
Result<Bytes> BrowseResponse::encode(const BrowseResponse& response) { return encode_new(response); }

Status HistoryReadResponse::encode_to(Buffer& out) const {
  VELK_WRITE(header.encode(out));
  VELK_WRITE(binary::write_array_count(out, results.size()));
  // The history values travel as an extension object, so this writer does not need to know which
  // kind of history data a result holds.
  for (const auto& r : results) {
    binary::put<std::uint32_t>(out, r.status_code.value);
    VELK_WRITE(binary::write_string(out, r.continuation_point));
    VELK_WRITE(binary::write_extension_object(out, r.history_data));
  }
  return binary::write_diagnostic_infos(out, diagnostic_infos);
}
Result<Bytes> HistoryReadResponse::encode(const HistoryReadResponse& response) { return encode_new(response); }

// PublishResponse::decode reads these same fields in this order, so a change to one needs the same
// change in the other. The notification message has no length or marker of its own; its fields
// simply follow more_notifications.
Status PublishResponse::encode_to(Buffer& out) const {
  VELK_WRITE(header.encode(out));
  binary::put<std::uint32_t>(out, subscription_id);
  VELK_WRITE(binary::write_u32_array(out, available_sequence_numbers));
  binary::put_u8(out, more_notifications ? 1 : 0);
  binary::put<std::uint32_t>(out, notification_message.sequence_number);
  binary::put<std::int64_t>(out, notification_message.publish_time.ticks);
  VELK_WRITE(binary::write_array_count(out, notification_message.notification_data.size()));
  for (const auto& n : notification_message.notification_data) VELK_WRITE(binary::write_extension_object(out, n));
  VELK_WRITE(binary::write_status_codes(out, results));
  return binary::write_diagnostic_infos(out, diagnostic_infos);
}
Result<Bytes> PublishResponse::encode(const PublishResponse& response) { return encode_new(response); }

Result<PublishResponse> PublishResponse::decode(Reader& in, const DecodeLimits& limits) {
  PublishResponse r;
  VELK_TAKE(header, ResponseHeader::decode(in, limits));
  r.header = std::move(*header);
  VELK_TAKE(id, in.u32());
  r.subscription_id = *id;
  VELK_TAKE(available, binary::read_u32_array(in, limits.max_array));
  r.available_sequence_numbers = std::move(*available);
  VELK_TAKE(more, binary::read_boolean(in));
  r.more_notifications = *more;
  VELK_TAKE(sequence, in.u32());
  r.notification_message.sequence_number = *sequence;
  VELK_TAKE(time, in.i64());
  r.notification_message.publish_time = DateTime{*time};
  VELK_TAKE(count, binary::read_array_count(in, limits.max_array));
  // The bytes left limit the reservation as in read_diagnostic_infos, since this count is also
  // taken from the input.
  r.notification_message.notification_data.reserve(std::min(*count, in.remaining() + 1));
  for (std::size_t i = 0; i < *count; ++i) {
    // Byte string and string limits are passed separately because an extension object holds both
    // an opaque body and an identifier that may contain a string.
    VELK_TAKE(n, binary::read_extension_object(in, limits.max_byte_string, limits.max_string));
    r.notification_message.notification_data.push_back(std::move(*n));
  }
  VELK_TAKE(results, binary::read_status_codes(in, limits.max_array));
  r.results = std::move(*results);
  VELK_TAKE(diagnostics, binary::read_diagnostic_infos(in, limits));
  r.diagnostic_infos = std::move(*diagnostics);
  if (auto s = whole_response_body(in); !s) return std::unexpected(s.error());
  return r;
}

namespace {

// Only the body bytes of a set are written, with no type id or length in front, because the field
// is an array of plain structures on the wire and not of extension objects.
Status write_data_sets(Buffer& out, std::span<const ExtensionObject> sets, std::uint64_t cap) {
  VELK_WRITE(binary::write_array_count(out, sets.size(), cap));
  for (const auto& s : sets)
    if (s.body) binary::put_bytes(out, s.body->span());
  return {};
}

}  // namespace

// The one cap applies separately to the data sets and to the diagnostics, not to their sum.
Status QueryFirstResponse::encode_to(Buffer& out, std::uint64_t cap) const {
  VELK_WRITE(header.encode(out));
  VELK_WRITE(write_data_sets(out, query_data_sets, cap));
  VELK_WRITE(binary::write_string(out, continuation_point));
  binary::put<std::int32_t>(out, 0);  // parsingResults: the server produces none
  VELK_WRITE(binary::write_diagnostic_infos(out, diagnostic_infos, cap));
  // filterResult: a ContentFilterResult without element results or diagnostic infos.
  binary::put<std::int32_t>(out, 0);
  binary::put<std::int32_t>(out, 0);
  return {};
}
Result<Bytes> QueryFirstResponse::encode(const QueryFirstResponse& response, std::uint64_t cap) {
  return encode_new(response, cap);
}

// No cap can be passed in here, so the data sets are held to the standard array limit. This
// response ends with the continuation point and has no diagnostics.
Status QueryNextResponse::encode_to(Buffer& out) const {
  VELK_WRITE(header.encode(out));
  VELK_WRITE(write_data_sets(out, query_data_sets, kStandardMaxArray));
  return binary::write_string(out, revised_continuation_point);
}
Result<Bytes> QueryNextResponse::encode(const QueryNextResponse& response) { return encode_new(response); }

// Appends a bare structure without header or length, so that EndpointDescription::encode can place
// it in the middle of its own fields. Required strings and strings that may be null go through
// different writers.
Status ApplicationDescription::encode(const ApplicationDescription& d, Buffer& out) {
  VELK_WRITE(binary::write_required_string(out, d.application_uri));
  VELK_WRITE(binary::write_required_string(out, d.product_uri));
  VELK_WRITE(binary::write_localized_text(out, d.application_name));
  binary::put<std::uint32_t>(out, d.application_type);
  VELK_WRITE(binary::write_string(out, d.gateway_server_uri));
  VELK_WRITE(binary::write_string(out, d.discovery_profile_uri));
  return binary::write_string_array(out, d.discovery_urls);
}

Status EndpointDescription::encode(const EndpointDescription& d, Buffer& out) {
  VELK_WRITE(binary::write_required_string(out, d.endpoint_url));
  VELK_WRITE(ApplicationDescription::encode(d.server, out));
  VELK_WRITE(binary::write_string(out, d.server_certificate));
  // The wire enumeration reserves 0 for an invalid mode, so the internal value is shifted by one:
  // an internal 0 goes out as 1.
  binary::put<std::uint32_t>(out, static_cast<std::uint32_t>(d.security_mode) + 1);
  VELK_WRITE(binary::write_required_string(out, d.security_policy_uri));
  VELK_WRITE(binary::write_array_count(out, d.user_identity_tokens.size()));
  // Each token policy is written inline, field by field, after the count; the optional strings may
  // be null, while policy_id may not.
  for (const auto& t : d.user_identity_tokens) {
    VELK_WRITE(binary::write_required_string(out, t.policy_id));
    binary::put<std::uint32_t>(out, t.token_type);
    VELK_WRITE(binary::write_string(out, t.issued_token_type));
    VELK_WRITE(binary::write_string(out, t.issuer_endpoint_url));
    VELK_WRITE(binary::write_string(out, t.security_policy_uri));
  }
  VELK_WRITE(binary::write_required_string(out, d.transport_profile_uri));
  binary::put_u8(out, d.security_level);
  return {};
}

}  // namespace velk::opcua
