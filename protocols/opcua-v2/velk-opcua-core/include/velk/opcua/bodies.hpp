// Structures the server sends wrapped in an ExtensionObject: history data, event notification lists,
// query data sets, role permissions and data type definitions. Each builder writes the body once and
// hands the buffer over as the ExtensionObject's shared body.
#pragma once

#include "velk/opcua/variant.hpp"

namespace velk::opcua {

struct HistoryData {
  static Result<ExtensionObject> encode_body(std::span<const DataValue> values, const DecodeLimits& limits);
};

struct EventFieldList {
  std::uint32_t client_handle = 0;
  std::vector<Variant> event_fields;
  bool operator==(const EventFieldList&) const = default;
};

struct EventNotificationList {
  static Result<ExtensionObject> encode_body(std::span<const EventFieldList> events, const DecodeLimits& limits);
};

struct QueryDataSet {
  NodeId node_id;
  ExpandedNodeId type_definition_node;
  std::vector<Variant> values;

  // The ExtensionObject (type 579) whose body is the structure's encoding; the query responses write
  // that body inline.
  static Result<ExtensionObject> encode(const QueryDataSet& data_set, const DecodeLimits& limits);
  Status encode_to(Buffer& out, const DecodeLimits& limits) const;
  bool operator==(const QueryDataSet&) const = default;
};

struct RolePermissionType {
  NodeId role_id;
  std::uint32_t permissions = 0;

  static Result<ExtensionObject> to_extension_object(const RolePermissionType& role_permission);
  bool operator==(const RolePermissionType&) const = default;
};

struct StructureField {
  std::string name;
  LocalizedText description;
  NodeId data_type;
  std::int32_t value_rank = -1;
  std::vector<std::uint32_t> array_dimensions;
  std::uint32_t max_string_length = 0;
  bool is_optional = false;
  bool operator==(const StructureField&) const = default;
};

struct StructureDefinition {
  std::optional<NodeId> base_data_type;
  bool is_union = false;
  std::vector<StructureField> fields;
  bool operator==(const StructureDefinition&) const = default;
};

struct EnumField {
  std::int64_t value = 0;
  LocalizedText display_name;
  LocalizedText description;
  std::string name;
  bool operator==(const EnumField&) const = default;
};

struct EnumDefinition {
  std::vector<EnumField> fields;
  bool operator==(const EnumDefinition&) const = default;
};

struct DataTypeDefinition {
  std::variant<StructureDefinition, EnumDefinition> definition;

  // StructureDefinition (type 122: default encoding, base type, structure type 2 union / 1 with optional
  // fields / 0, fields ending at IsOptional) or EnumDefinition (type 123: the fields only).
  static Result<ExtensionObject> encode_body(const DataTypeDefinition& definition,
                                             const std::optional<NodeId>& default_encoding_id);
  bool operator==(const DataTypeDefinition&) const = default;
};

}  // namespace velk::opcua
