#include "velk/opcua/envelope.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>

namespace velk::opcua {

std::string_view EnvelopeError::message() const {
  switch (kind_) {
    case Kind::Truncated:
      return "truncated service envelope";
    case Kind::NotNumericTypeId:
      return "service envelope type id is not a namespace-zero numeric NodeId";
  }
  return {};
}

namespace envelope {
namespace {

struct ServiceIds {
  std::uint32_t request;
  std::uint32_t response;
  std::string_view name;
};

constexpr ServiceIds kServices[] = {
#include "service_table.inc"
};

struct ServiceName {
  std::uint32_t request;
  std::string_view name;
};

// Sorted by request id.
constexpr ServiceName kServiceNames[] = {
#include "service_names.inc"
};

}  // namespace

std::expected<ServiceEnvelope, EnvelopeError> decode(const Bytes& body) {
  // Every request names its service in the two-byte or the four-byte form of namespace 0: read
  // here without a NodeId, the body sliced from the message itself.
  const std::uint8_t* p = body.data();
  const std::size_t n = body.size();
  if (n >= 2 && p[0] == 0x00) return ServiceEnvelope{p[1], body.slice(2, n - 2)};
  if (n >= 4 && p[0] == 0x01 && p[1] == 0)
    return ServiceEnvelope{static_cast<std::uint32_t>(p[2] | p[3] << 8), body.slice(4, n - 4)};
  Reader in(body);
  auto enc = in.u8();
  if (!enc || *enc > binary::kMaxNodeIdEncoding) return std::unexpected(EnvelopeError::truncated());
  auto id = binary::read_node_id_body(*enc, in, kStandardMaxByteString, kStandardMaxString);
  if (!id) return std::unexpected(EnvelopeError::truncated());
  const auto type_id = id->ns0_numeric();
  if (!type_id) return std::unexpected(EnvelopeError::not_numeric_type_id());
  return ServiceEnvelope{*type_id, in.rest()};
}

void encode_to(Buffer& out, std::uint32_t type_id, std::span<const std::uint8_t> body) {
  out.reserve(out.size() + body.size() + 7);  // a type id takes up to 7 bytes
  binary::write_ns0_numeric(out, type_id);
  binary::put_bytes(out, body);
}

Bytes encode(const ServiceEnvelope& envelope) {
  Buffer out;
  encode_to(out, envelope.type_id, envelope.body.span());
  return Bytes::from_vector(std::move(out));
}

// Every chunk the page shows asks for its service's name: ids below kDirectIds are looked up in
// a table made once (the services' position in the list, plus one), the rest in the list itself.
// The first service listed with an id wins, in both.
constexpr std::uint32_t kDirectIds = 1024;

std::optional<std::string_view> service_name(std::uint32_t type_id) {
  static_assert(std::size(kServices) < 255);
  static const auto direct = [] {
    std::array<std::uint8_t, kDirectIds> at{};
    for (std::size_t i = std::size(kServices); i-- > 0;) {
      const auto& s = kServices[i];
      if (s.request < kDirectIds) at[s.request] = static_cast<std::uint8_t>(i + 1);
      if (s.response < kDirectIds) at[s.response] = static_cast<std::uint8_t>(i + 1);
    }
    return at;
  }();
  if (type_id < kDirectIds) {
    const std::uint8_t at = direct[type_id];
    if (at == 0) return std::nullopt;
    return kServices[at - 1].name;
  }
  for (const auto& s : kServices)
    if (s.request == type_id || s.response == type_id) return s.name;
  return std::nullopt;
}

std::optional<std::string_view> request_service_name(std::uint32_t request_type_id) {
  const auto* it = std::lower_bound(std::begin(kServiceNames), std::end(kServiceNames), request_type_id,
                                    [](const ServiceName& s, std::uint32_t id) { return s.request < id; });
  if (it == std::end(kServiceNames) || it->request != request_type_id) return std::nullopt;
  return it->name;
}

}  // namespace envelope

Result<RequestHeader> RequestHeader::decode(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string) {
  RequestHeader h;
  if (auto s = decode_into(in, h, max_byte_string, max_string); !s) return std::unexpected(s.error());
  return h;
}

Status RequestHeader::decode_into(Reader& in, RequestHeader& h, std::uint64_t max_byte_string,
                                  std::uint64_t max_string) {
  // The smallest header (two-byte token, null texts, null extension object) is longer than this, so a
  // shorter body is cut off whatever its first byte says.
  if (in.remaining() < 16) return std::unexpected(CodecError::truncated());
  auto token = binary::read_node_id(in, max_byte_string, max_string);
  if (!token) return std::unexpected(token.error());
  h.authentication_token = std::move(*token);
  if (in.remaining() < 16) return std::unexpected(CodecError::truncated());
  h.timestamp = DateTime{in.load<std::int64_t>()};
  h.request_handle = in.load<std::uint32_t>();
  h.return_diagnostics = in.load<std::uint32_t>();
  auto audit = binary::read_string(in, max_string);
  if (!audit) return std::unexpected(audit.error());
  h.audit_entry_id = std::move(*audit);
  auto timeout = in.u32();
  if (!timeout) return std::unexpected(timeout.error());
  h.timeout_hint = *timeout;
  // Nearly every request has no additional header (the null type id in its two-byte form, no
  // body): taken without building one.
  if (in.remaining() >= 3 && in.current()[0] == 0 && in.current()[1] == 0 && in.current()[2] == 0) {
    (void)in.skip(3);
    // A header decoded into again keeps its null one as it is, with no null one built to compare.
    const auto& kept = h.additional_header;
    if (!kept.type_id.is_null() || kept.body || kept.encoding != ExtensionObjectEncoding::None)
      h.additional_header = ExtensionObject{};
    return {};
  }
  auto extra = binary::read_extension_object(in, max_byte_string, max_string);
  if (!extra) return std::unexpected(extra.error());
  h.additional_header = std::move(*extra);
  return {};
}

Status RequestHeader::encode(Buffer& out) const {
  if (auto s = binary::write_node_id(out, authentication_token); !s) return s;
  binary::put<std::int64_t>(out, timestamp.ticks);
  binary::put<std::uint32_t>(out, request_handle);
  binary::put<std::uint32_t>(out, return_diagnostics);
  if (auto s = binary::write_string(out, audit_entry_id); !s) return s;
  binary::put<std::uint32_t>(out, timeout_hint);
  return binary::write_extension_object(out, additional_header);
}

ResponseHeader ResponseHeader::for_request(const RequestHeader& request) {
  ResponseHeader h;
  h.timestamp = DateTime::now();
  h.request_handle = request.request_handle;
  return h;
}

Status ResponseHeader::encode(Buffer& out) const {
  // The usual header (no diagnostics, no strings, no additional header) in one growth of the
  // buffer: it heads every answer.
  if (service_diagnostics.empty() && string_table.empty() && additional_header.type_id.is_null() &&
      additional_header.encoding == ExtensionObjectEncoding::None && !additional_header.body) {
    std::uint8_t* p = binary::grow(out, 24);
    p = binary::store<std::int64_t>(p, timestamp.ticks);
    p = binary::store<std::uint32_t>(p, request_handle);
    p = binary::store<std::uint32_t>(p, service_result.value);
    *p++ = 0;                                // DiagnosticInfo: no field
    p = binary::store<std::int32_t>(p, 0);   // StringTable: empty
    p = binary::store<std::uint16_t>(p, 0);  // ExtensionObject: the null type id (two-byte form)
    *p = 0;                                  // and no body
    return {};
  }
  binary::put<std::int64_t>(out, timestamp.ticks);
  binary::put<std::uint32_t>(out, request_handle);
  binary::put<std::uint32_t>(out, service_result.value);
  if (auto s = binary::write_diagnostic_info(out, service_diagnostics, 0); !s) return s;
  if (auto s = binary::write_array_count(out, string_table.size(), binary::kMaxInt32); !s) return s;
  for (const auto& t : string_table)
    if (auto s = binary::write_required_string(out, t); !s) return s;
  return binary::write_extension_object(out, additional_header);
}

Result<ResponseHeader> ResponseHeader::decode(Reader& in, const DecodeLimits& limits) {
  ResponseHeader h;
  if (in.remaining() < 16) return std::unexpected(CodecError::truncated());
  h.timestamp = DateTime{in.load<std::int64_t>()};
  h.request_handle = in.load<std::uint32_t>();
  h.service_result = StatusCode{in.load<std::uint32_t>()};
  auto diag = binary::read_diagnostic_info(in, limits.max_string, 0);
  if (!diag) return std::unexpected(diag.error());
  h.service_diagnostics = std::move(*diag);
  auto table = binary::read_string_array(in, limits.max_string, limits.max_array);
  if (!table) return std::unexpected(table.error());
  h.string_table = std::move(*table);
  auto extra = binary::read_extension_object(in, limits.max_byte_string, limits.max_string);
  if (!extra) return std::unexpected(extra.error());
  h.additional_header = std::move(*extra);
  return h;
}

}  // namespace velk::opcua
