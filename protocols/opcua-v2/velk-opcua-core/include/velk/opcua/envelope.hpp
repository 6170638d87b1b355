// The service envelope (encoding type id + structure) and the request and response headers that open
// every service body.
#pragma once

#include "velk/opcua/variant.hpp"

namespace velk::opcua {

class EnvelopeError {
 public:
  enum class Kind : std::uint8_t { Truncated, NotNumericTypeId };
  static constexpr EnvelopeError truncated() { return EnvelopeError{Kind::Truncated}; }
  static constexpr EnvelopeError not_numeric_type_id() { return EnvelopeError{Kind::NotNumericTypeId}; }

  constexpr Kind kind() const { return kind_; }
  // "truncated service envelope", "service envelope type id is not a namespace-zero numeric NodeId".
  std::string_view message() const;
  std::string to_string() const { return std::string(message()); }
  constexpr bool operator==(const EnvelopeError&) const = default;

 private:
  constexpr explicit EnvelopeError(Kind k) : kind_(k) {}
  Kind kind_;
};

// One message body: the numeric namespace-0 encoding id and the structure after it (a shared slice).
struct ServiceEnvelope {
  std::uint32_t type_id = 0;
  Bytes body;
  bool operator==(const ServiceEnvelope&) const = default;
};

namespace envelope {

std::expected<ServiceEnvelope, EnvelopeError> decode(const Bytes& body);
// The type id in its shortest form followed by the body.
Bytes encode(const ServiceEnvelope& envelope);
// Appends the type id and the body to out.
void encode_to(Buffer& out, std::uint32_t type_id, std::span<const std::uint8_t> body);
// The envelope's name of a service for its request or response encoding id ("TranslateBrowsePaths");
// none for any other id, the discovery services RegisterServer, RegisterServer2 and
// FindServersOnNetwork included. The name is a text of static storage.
std::optional<std::string_view> service_name(std::uint32_t type_id);
// The service's own name for its request encoding id, for every service the server answers
// ("TranslateBrowsePathsToNodeIds", "RegisterServer2"); none for any other id. Both names come
// from one list, data/services.csv.
std::optional<std::string_view> request_service_name(std::uint32_t request_type_id);

}  // namespace envelope

struct RequestHeader {
  NodeId authentication_token;
  DateTime timestamp;
  std::uint32_t request_handle = 0;
  std::uint32_t return_diagnostics = 0;
  String audit_entry_id;
  std::uint32_t timeout_hint = 0;
  ExtensionObject additional_header;

  // Leaves the rest of the request body in the input.
  static Result<RequestHeader> decode(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string);
  // The same into `h` (a default header), which a failure leaves partly written.
  static Status decode_into(Reader& in, RequestHeader& h, std::uint64_t max_byte_string, std::uint64_t max_string);
  Status encode(Buffer& out) const;
  bool operator==(const RequestHeader&) const = default;
};

struct ResponseHeader {
  DateTime timestamp;
  std::uint32_t request_handle = 0;
  StatusCode service_result;
  DiagnosticInfo service_diagnostics;
  std::vector<std::string> string_table;
  ExtensionObject additional_header;

  // The header answering a request: now, the request's handle, Good, nothing else.
  static ResponseHeader for_request(const RequestHeader& request);
  Status encode(Buffer& out) const;
  static Result<ResponseHeader> decode(Reader& in, const DecodeLimits& limits);
  bool operator==(const ResponseHeader&) const = default;
};

}  // namespace velk::opcua
