/*
 * Builds the UA Binary bodies of structures that travel inside extension objects. An encoder
 * writes its fields in wire order into a fresh Buffer, then wrap moves the bytes into an
 * ExtensionObject under the structure's encoding id. The first failed write ends the work and its
 * error is returned, so a half-written object does not reach the caller. QueryDataSet::encode_to
 * instead appends to a buffer the caller owns.
 */
#include "velk/opcua/bodies.hpp"

#include "velk/opcua/type_ids.hpp"

#include <algorithm>

namespace velk::opcua {

namespace {

ExtensionObject wrap(std::uint32_t type_id, Buffer&& body) {
  return ExtensionObject::binary(type_id, Bytes::from_vector(std::move(body)));
}

// The count goes out as an Int32, so the cap is the smaller of max_array and kMaxInt32, however
// high the limit is set. Each variant starts at depth 0 and so has the full nesting allowance to
// itself.
Status write_variants(Buffer& out, std::span<const Variant> values, const DecodeLimits& limits) {
  if (auto s =
          binary::write_array_count(out, values.size(), std::min<std::uint64_t>(limits.max_array, binary::kMaxInt32));
      !s)
    return s;
  for (const auto& v : values)
    if (auto s = binary::write_variant(out, v, limits, 0); !s) return s;
  return {};
}

}  // namespace

Result<ExtensionObject> HistoryData::encode_body(std::span<const DataValue> values, const DecodeLimits& limits) {
  Buffer out;
  if (auto s = binary::write_array_count(out, values.size(), limits.max_array); !s) return std::unexpected(s.error());
  for (const auto& v : values)
    if (auto s = binary::write_data_value(out, v, limits, 0); !s) return std::unexpected(s.error());
  return wrap(type_ids::HistoryData, std::move(out));
}

// max_array applies to the number of events and again to each event's own field list, not to their
// sum.
Result<ExtensionObject> EventNotificationList::encode_body(std::span<const EventFieldList> events,
                                                           const DecodeLimits& limits) {
  Buffer out;
  if (auto s = binary::write_array_count(out, events.size(), limits.max_array); !s) return std::unexpected(s.error());
  for (const auto& e : events) {
    binary::put<std::uint32_t>(out, e.client_handle);
    if (auto s = write_variants(out, e.event_fields, limits); !s) return std::unexpected(s.error());
  }
  return wrap(type_ids::EventNotificationList, std::move(out));
}

// On failure the bytes already appended stay in `out`; the caller has to drop or truncate them.
Status QueryDataSet::encode_to(Buffer& out, const DecodeLimits& limits) const {
  if (auto s = binary::write_node_id(out, node_id); !s) return s;
  if (auto s = binary::write_expanded_node_id(out, type_definition_node); !s) return s;
  return write_variants(out, values, limits);
}

Result<ExtensionObject> QueryDataSet::encode(const QueryDataSet& data_set, const DecodeLimits& limits) {
  Buffer out;
  if (auto s = data_set.encode_to(out, limits); !s) return std::unexpected(s.error());
  return wrap(type_ids::QueryDataSet, std::move(out));
}

// Only the node id can fail to encode; the permissions are a fixed four bytes.
Result<ExtensionObject> RolePermissionType::to_extension_object(const RolePermissionType& role_permission) {
  Buffer out;
  if (auto s = binary::write_node_id(out, role_permission.role_id); !s) return std::unexpected(s.error());
  binary::put<std::uint32_t>(out, role_permission.permissions);
  return wrap(type_ids::RolePermissionType, std::move(out));
}

namespace {

Status write_structure(Buffer& out, const StructureDefinition& d, const std::optional<NodeId>& default_encoding_id) {
  // These two ids have no absent form in the body, so a missing one is written as a default-made
  // NodeId.
  if (auto s = binary::write_node_id(out, default_encoding_id.value_or(NodeId{})); !s) return s;
  if (auto s = binary::write_node_id(out, d.base_data_type.value_or(NodeId{})); !s) return s;
  const bool any_optional = std::ranges::any_of(d.fields, &StructureField::is_optional);
  // The structure kind is 2 for a union, 1 when some field is optional, otherwise 0. The union
  // test comes first: one required and one optional field give 1, but the same fields in a union
  // give 2.
  binary::put<std::int32_t>(out, d.is_union ? 2 : any_optional ? 1 : 0);
  if (auto s = binary::write_array_count(out, d.fields.size()); !s) return s;
  for (const auto& f : d.fields) {
    if (auto s = binary::write_required_string(out, f.name); !s) return s;
    if (auto s = binary::write_localized_text(out, f.description); !s) return s;
    if (auto s = binary::write_node_id(out, f.data_type); !s) return s;
    binary::put<std::int32_t>(out, f.value_rank);
    if (auto s = binary::write_u32_array(out, f.array_dimensions); !s) return s;
    binary::put<std::uint32_t>(out, f.max_string_length);
    binary::put_u8(out, f.is_optional ? 1 : 0);
  }
  return {};
}

// Here the value leads and the name comes last, whereas a structure field starts with its name. A
// reader relies on position alone, so the order must stay.
Status write_enum(Buffer& out, const EnumDefinition& d) {
  if (auto s = binary::write_array_count(out, d.fields.size()); !s) return s;
  for (const auto& f : d.fields) {
    binary::put<std::int64_t>(out, f.value);
    if (auto s = binary::write_localized_text(out, f.display_name); !s) return s;
    if (auto s = binary::write_localized_text(out, f.description); !s) return s;
    if (auto s = binary::write_required_string(out, f.name); !s) return s;
  }
  return {};
}

}  // namespace

// The default encoding id is used for structures only. A definition that is not a structure must
// hold an EnumDefinition, as std::get throws otherwise.
Result<ExtensionObject> DataTypeDefinition::encode_body(const DataTypeDefinition& definition,
                                                        const std::optional<NodeId>& default_encoding_id) {
  Buffer out;
  if (const auto* s = std::get_if<StructureDefinition>(&definition.definition)) {
    if (auto r = write_structure(out, *s, default_encoding_id); !r) return std::unexpected(r.error());
    return wrap(type_ids::StructureDefinition, std::move(out));
  }
  if (auto r = write_enum(out, std::get<EnumDefinition>(definition.definition)); !r) return std::unexpected(r.error());
  return wrap(type_ids::EnumDefinition, std::move(out));
}

}  // namespace velk::opcua
