// Writers of the service responses that have a writer of their own and of the discovery structures.
// Each response is its ResponseHeader followed by the service's fields; lists are capped at 1,000,000
// elements (TooLarge before any element is written). encode_to appends to a caller's (reusable) buffer;
// encode starts a new one and hands it over without a copy.
#pragma once

#include "velk/opcua/bodies.hpp"
#include "velk/opcua/envelope.hpp"

namespace velk::opcua {

// Write, SetPublishingMode, DeleteSubscriptions, DeleteMonitoredItems, SetMonitoringMode.
struct StatusCodeResponse {
  ResponseHeader header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;

  Status encode_to(Buffer& out) const;
  static Result<Bytes> encode(const StatusCodeResponse& response);
};
using WriteResponse = StatusCodeResponse;

struct ActivateSessionResponse {
  ResponseHeader header;
  ByteString server_nonce;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;

  Status encode_to(Buffer& out) const;
  static Result<Bytes> encode(const ActivateSessionResponse& response);
};

struct ReadResponse {
  ResponseHeader header;
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnostic_infos;

  // Caps the lists at limits.max_array.
  Status encode_to(Buffer& out, const DecodeLimits& limits) const;
  static Result<Buffer> encode(const ReadResponse& response, const DecodeLimits& limits);
  // The client side, for captured traffic and tests: the whole body.
  static Result<ReadResponse> decode(Reader& in, const DecodeLimits& limits);
};

struct ReferenceDescription {
  NodeId reference_type_id;
  bool is_forward = true;
  ExpandedNodeId node_id;
  QualifiedName browse_name;
  LocalizedText display_name;
  std::uint32_t node_class = 0;  // NodeClass bit value
  ExpandedNodeId type_definition;
  bool operator==(const ReferenceDescription&) const = default;
};

struct BrowseResult {
  StatusCode status_code;
  ByteString continuation_point;
  std::vector<ReferenceDescription> references;
  bool operator==(const BrowseResult&) const = default;
};

// Browse and BrowseNext.
struct BrowseResponse {
  ResponseHeader header;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;

  Status encode_to(Buffer& out) const;
  static Result<Bytes> encode(const BrowseResponse& response);
};

struct HistoryReadResult {
  StatusCode status_code;
  ByteString continuation_point;
  ExtensionObject history_data;  // HistoryData::encode_body
};

struct HistoryReadResponse {
  ResponseHeader header;
  std::vector<HistoryReadResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;

  Status encode_to(Buffer& out) const;
  static Result<Bytes> encode(const HistoryReadResponse& response);
};

struct NotificationMessage {
  std::uint32_t sequence_number = 0;
  DateTime publish_time;
  std::vector<ExtensionObject> notification_data;
};

struct PublishResponse {
  ResponseHeader header;
  std::uint32_t subscription_id = 0;
  std::vector<std::uint32_t> available_sequence_numbers;
  bool more_notifications = false;
  NotificationMessage notification_message;
  std::vector<StatusCode> results;  // one per acknowledgement
  std::vector<DiagnosticInfo> diagnostic_infos;

  Status encode_to(Buffer& out) const;
  static Result<Bytes> encode(const PublishResponse& response);
  // The client side, for captured traffic and tests: the whole body.
  static Result<PublishResponse> decode(Reader& in, const DecodeLimits& limits);
};

// The data sets are QueryDataSet::encode results; their bodies are written inline, as the structure
// QueryDataSet stands in the response. The filter result is an empty ContentFilterResult.
struct QueryFirstResponse {
  ResponseHeader header;
  std::vector<ExtensionObject> query_data_sets;
  ByteString continuation_point;
  std::vector<DiagnosticInfo> diagnostic_infos;

  Status encode_to(Buffer& out, std::uint64_t cap) const;
  static Result<Bytes> encode(const QueryFirstResponse& response, std::uint64_t cap);
};

struct QueryNextResponse {
  ResponseHeader header;
  std::vector<ExtensionObject> query_data_sets;
  ByteString revised_continuation_point;

  Status encode_to(Buffer& out) const;
  static Result<Bytes> encode(const QueryNextResponse& response);
};

struct ApplicationDescription {
  std::string application_uri;
  std::string product_uri;
  LocalizedText application_name;
  std::uint8_t application_type = 0;  // 0 Server, 1 Client, 2 ClientAndServer, 3 DiscoveryServer
  String gateway_server_uri;
  String discovery_profile_uri;
  std::vector<std::string> discovery_urls;

  static Status encode(const ApplicationDescription& description, Buffer& out);
};

struct UserTokenPolicy {
  std::string policy_id;
  std::uint8_t token_type = 0;  // 0 Anonymous, 1 UserName, 2 Certificate, 3 IssuedToken
  String issued_token_type;
  String issuer_endpoint_url;
  String security_policy_uri;
};

struct EndpointDescription {
  std::string endpoint_url;
  ApplicationDescription server;
  ByteString server_certificate;
  std::uint8_t security_mode = 0;  // held 0 None, 1 Sign, 2 SignAndEncrypt; written plus one
  std::string security_policy_uri;
  std::vector<UserTokenPolicy> user_identity_tokens;
  std::string transport_profile_uri;
  std::uint8_t security_level = 0;

  static Status encode(const EndpointDescription& description, Buffer& out);
};

namespace binary {
Result<std::vector<DiagnosticInfo>> read_diagnostic_infos(Reader& in, const DecodeLimits& limits);
Result<std::vector<StatusCode>> read_status_codes(Reader& in, std::uint64_t max_array);
Status write_diagnostic_infos(Buffer& out, std::span<const DiagnosticInfo> infos,
                              std::uint64_t cap = kStandardMaxArray);
Status write_status_codes(Buffer& out, std::span<const StatusCode> codes, std::uint64_t cap = kStandardMaxArray);
}  // namespace binary

}  // namespace velk::opcua
