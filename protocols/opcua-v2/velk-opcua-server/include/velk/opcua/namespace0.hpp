// The standard namespace 0 that every simulated server starts with: 335 nodes (folders, reference
// types, data types, object, variable and event types, the Server object) and 668 references, built
// from the tables generated out of data/namespace0_*.tsv, plus the encoders of the few structured values
// the build stores.
#pragma once

#include "velk/opcua/address_space.hpp"

#include <span>

namespace velk::opcua::namespace0 {

inline constexpr std::size_t kNodeCount = 335;
inline constexpr std::size_t kReferenceCount = 668;
inline constexpr std::string_view kServerUri = "urn:velk:opcua-v2:server";

struct EnumEntry {
  std::string_view name;
  std::int64_t value = 0;
};

struct FieldEntry {
  std::string_view name;
  NodeId data_type;
};

// Builds namespace 0 into `space` with `now` as the clock: sets start_time when it is still 0, inserts
// the 335 nodes in catalogue order, then adds the 668 references in order. Answers 335, or the first
// error (DuplicateNode stops before any reference and keeps the nodes inserted before it; a reference
// error keeps what was added before it). Nothing is rolled back.
std::expected<std::size_t, AddressSpaceError> build(AddressSpace& space, DateTime now);
// The same with the system clock.
std::expected<std::size_t, AddressSpaceError> build(AddressSpace& space);

// One Argument (Default Binary 298): Name, DataType, ValueRank, ArrayDimensions ([0] for rank 1, else
// empty), empty Description.
ExtensionObject encode_argument(std::string_view name, const NodeId& data_type, std::int32_t value_rank);

// EnumValues: an array of EnumValueType (Default Binary 8251) in entry order, each Value, DisplayName
// (the name, no locale) and an empty Description.
Variant encode_enum_value_type(std::span<const EnumEntry> entries);

// A DataType node with an enumeration definition (one field per entry, in order).
Node enum_data_type_node(NodeId id, std::string_view name, std::span<const EnumEntry> entries);
// A DataType node with a structure definition based on Structure (i=22): scalar, mandatory fields.
Node structure_data_type_node(NodeId id, std::string_view name, std::span<const FieldEntry> fields);

}  // namespace velk::opcua::namespace0
