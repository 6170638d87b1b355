// Readers of the request structures the server reads with a reader of their own: the Publish request,
// identity tokens, read value ids, monitoring parameters and filters, registered servers, method
// arguments and event filter operands. "Whole body" readers refuse trailing bytes with
// InvalidLength(number of bytes left).
#pragma once

#include "velk/opcua/envelope.hpp"

namespace velk::opcua {

struct SubscriptionAcknowledgement {
  std::uint32_t subscription_id = 0;
  std::uint32_t sequence_number = 0;
  bool operator==(const SubscriptionAcknowledgement&) const = default;
};

struct PublishRequest {
  RequestHeader request_header;
  std::vector<SubscriptionAcknowledgement> acknowledgements;

  // Whole body.
  static Result<PublishRequest> decode(Reader& in, const DecodeLimits& limits);
};

// The identity tokens read the ExtensionObject body (whole body, texts up to 16 MiB).
struct AnonymousIdentityToken {
  std::string policy_id;
  static Result<AnonymousIdentityToken> decode(Bytes body);
};

struct UserNameIdentityToken {
  std::string policy_id;
  std::string user_name;
  Bytes password;
  // Empty when the password is not encrypted; a null String is read as empty, as clients send it.
  std::string encryption_algorithm;
  static Result<UserNameIdentityToken> decode(Bytes body);
};

struct X509IdentityToken {
  std::string policy_id;
  Bytes certificate_data;
  static Result<X509IdentityToken> decode(Bytes body);
};

enum class ApplicationType : std::uint8_t { Server = 0, Client = 1, ClientAndServer = 2, DiscoveryServer = 3 };

struct RegisteredServer {
  std::string server_uri;
  std::string product_uri;
  std::vector<LocalizedText> server_names;
  ApplicationType server_type = ApplicationType::Server;
  String gateway_server_uri;
  std::vector<std::string> discovery_urls;
  String semaphore_file_path;
  bool is_online = false;

  static Result<RegisteredServer> decode(Reader& in, std::uint64_t max_string, std::uint64_t max_array);
};

struct ReadValueId {
  NodeId node_id;
  std::uint32_t attribute_id = 0;
  String index_range;
  QualifiedName data_encoding;

  static Result<ReadValueId> decode(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string);
  // The same into `out` (a default item), which a failure leaves partly written.
  static Status decode_into(Reader& in, ReadValueId& out, std::uint64_t max_byte_string, std::uint64_t max_string);
  bool operator==(const ReadValueId&) const = default;
};

struct MonitoringParameters {
  std::uint32_t client_handle = 0;
  double sampling_interval = 0;  // milliseconds, as read
  ExtensionObject filter;        // not decoded here
  std::uint32_t queue_size = 0;
  bool discard_oldest = false;

  static Result<MonitoringParameters> decode(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string);
};

enum class DataChangeTrigger : std::uint8_t { Status = 0, StatusValue = 1, StatusValueTimestamp = 2 };
enum class DeadbandType : std::uint8_t { None = 0, Absolute = 1, Percent = 2 };

struct DataChangeFilter {
  DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
  DeadbandType deadband_type = DeadbandType::None;
  double deadband_value = 0;

  // None for an ExtensionObject without a body; otherwise the 16-byte body of type 724.
  static Result<std::optional<DataChangeFilter>> from_extension_object(const ExtensionObject& object);
  bool operator==(const DataChangeFilter&) const = default;
};

struct SimpleAttributeOperand {
  static constexpr std::size_t kMaxBrowsePath = 256;

  NodeId type_definition_id;
  std::vector<QualifiedName> browse_path;
  std::uint32_t attribute_id = 0;
  String index_range;

  static Result<SimpleAttributeOperand> decode(Reader& in, const DecodeLimits& limits);
  bool operator==(const SimpleAttributeOperand&) const = default;
};

struct ContentFilterElement {
  std::uint32_t filter_operator = 0;
  std::vector<ExtensionObject> filter_operands;  // not decoded here
  bool operator==(const ContentFilterElement&) const = default;
};

// The where clause of an event filter and the filter of a query request, read from its encoded bytes:
// none without bytes; otherwise at most 256 elements of at most 256 operands each, and nothing after.
struct ContentFilter {
  static Result<std::optional<std::vector<ContentFilterElement>>> decode(const std::optional<Bytes>& encoded,
                                                                         const DecodeLimits& limits);
};

struct EventFilter {
  static constexpr std::size_t kMaxSelectClauses = 256;
  static constexpr std::size_t kMaxElements = 256;
  static constexpr std::size_t kMaxOperands = 256;

  std::vector<SimpleAttributeOperand> select_clauses;
  // The where clause, kept unread until the filter is used; none when nothing followed the select clauses.
  std::optional<Bytes> where_clause;

  // Reads the select clauses of an EventFilter body and keeps the bytes after them as the where clause.
  static Result<EventFilter> from_body(Bytes body, const DecodeLimits& limits);
  // The where clause's elements; none without where-clause bytes (every event passes).
  static Result<std::optional<std::vector<ContentFilterElement>>> decode(const EventFilter& filter,
                                                                         const DecodeLimits& limits);
};

struct Argument {
  String name;
  NodeId data_type;
  std::int32_t value_rank = -1;
  std::vector<std::uint32_t> array_dimensions;
  LocalizedText description;

  // Whole body of an Argument ExtensionObject (type 298).
  static Result<Argument> decode(Bytes body, const DecodeLimits& limits);
  bool operator==(const Argument&) const = default;
};

}  // namespace velk::opcua
