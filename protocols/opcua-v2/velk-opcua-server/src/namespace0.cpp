#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace velk::opcua::namespace0 {

namespace {

// Records of the generated tables: plain constants, turned into Nodes by make_node.
enum class Cls : std::uint8_t { Object, Variable, Method, ObjectType, VariableType, ReferenceType, DataType };

enum class ValueKind : std::uint8_t {
  NotApplicable,
  None,
  Boolean,
  Byte,
  UInt16,
  UInt32,
  Int32,
  Double,
  String,
  DateTime,
  LocalizedText,
  StringArray,
  LocalizedTextArray,
  EmptyExtensionObjectArray,
  Arguments,
  EnumValues,
  NamespaceArray,
  CurrentTime,
  StartTime,
  ServerDiagnosticsSummary,
  EnumDefinition,
  StructureDefinition,
};

struct ArgumentSpec {
  std::string_view name;
  std::uint32_t data_type;
  std::int32_t value_rank;
};

struct FieldSpec {
  std::string_view name;
  std::uint32_t data_type;
};

struct NodeRecord {
  std::uint32_t id;
  Cls cls;
  std::string_view name;
  std::uint32_t data_type = 0;
  std::int32_t value_rank = 0;
  std::int8_t dimension = -1;  // the one ArrayDimensions entry, -1 for none
  std::uint8_t access_level = 0;
  double min_sampling = 0.0;
  bool is_abstract = false;
  bool symmetric = false;
  std::uint8_t event_notifier = 0;
  std::uint32_t declaration = 0;
  std::string_view inverse_name{};
  ValueKind value = ValueKind::NotApplicable;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string_view text{};
  std::span<const std::string_view> texts{};
  std::span<const ArgumentSpec> arguments{};
  std::span<const EnumEntry> enums{};
  std::span<const FieldSpec> fields{};
  std::uint16_t entries = 0;  // reference-list entries the node ends up with
};

struct ReferenceRecord {
  std::uint32_t source;
  std::uint32_t type;
  std::uint32_t target;
};

#include "namespace0_nodes.inc"
#include "namespace0_references.inc"

static_assert(kNodes.size() == kNodeCount);
static_assert(kReferences.size() == kReferenceCount);

NodeId ns0(std::uint32_t id) { return NodeId::numeric(0, id); }

[[noreturn]] void fatal(std::string_view what, const CodecError& e) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), e.debug().c_str());
  std::abort();
}

ExtensionObject wrap_body(std::uint32_t encoding_id, Buffer&& body) {
  return ExtensionObject::binary(encoding_id, Bytes::from_vector(std::move(body)));
}

std::vector<std::uint32_t> dimensions(const NodeRecord& r) {
  if (r.dimension < 0) return {};
  return {static_cast<std::uint32_t>(r.dimension)};
}

template <class T>
Variant scalar(T v) {
  return Variant{ScalarValue{std::move(v)}};
}

template <class T>
Variant array(std::vector<T> v) {
  return Variant{ArrayValue{std::move(v)}};
}

Variant value_of(const NodeRecord& r, const AddressSpace& space, DateTime now) {
  switch (r.value) {
    case ValueKind::Boolean:
      return scalar(r.integer != 0);
    case ValueKind::Byte:
      return scalar(static_cast<std::uint8_t>(r.integer));
    case ValueKind::UInt16:
      return scalar(static_cast<std::uint16_t>(r.integer));
    case ValueKind::UInt32:
      return scalar(static_cast<std::uint32_t>(r.integer));
    case ValueKind::Int32:
      return scalar(static_cast<std::int32_t>(r.integer));
    case ValueKind::Double:
      return scalar(r.real);
    case ValueKind::String:
      return scalar(String{std::string(r.text)});
    case ValueKind::DateTime:
      return scalar(DateTime{r.integer});
    case ValueKind::LocalizedText:
      return scalar(LocalizedText{std::nullopt, std::string(r.text)});
    case ValueKind::StringArray:
      return array(std::vector<String>(r.texts.begin(), r.texts.end()));
    case ValueKind::LocalizedTextArray: {
      std::vector<LocalizedText> texts;
      texts.reserve(r.texts.size());
      for (auto t : r.texts) texts.push_back({std::nullopt, std::string(t)});
      return array(std::move(texts));
    }
    case ValueKind::EmptyExtensionObjectArray:
      return array(std::vector<ExtensionObject>{});
    case ValueKind::Arguments: {
      std::vector<ExtensionObject> args;
      args.reserve(r.arguments.size());
      for (const auto& a : r.arguments) args.push_back(encode_argument(a.name, ns0(a.data_type), a.value_rank));
      return array(std::move(args));
    }
    case ValueKind::EnumValues:
      return encode_enum_value_type(r.enums);
    case ValueKind::NamespaceArray:
      return array(std::vector<String>(space.namespace_uris.begin(), space.namespace_uris.end()));
    case ValueKind::CurrentTime:
      return scalar(now);
    case ValueKind::StartTime:
      return scalar(space.start_time);
    // Twelve UInt32 counters, all zero at build time.
    case ValueKind::ServerDiagnosticsSummary:
      return scalar(wrap_body(type_ids::ServerDiagnosticsSummaryDataType, Buffer(48, 0)));
    default:
      return Variant{};
  }
}

DataValue data_value(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}

Node make_record(const NodeRecord& r, const AddressSpace& space, DateTime now) {
  switch (r.cls) {
    case Cls::Object:
      return Node::make(ns0(r.id), std::string(r.name), ObjectAttributes{.event_notifier = r.event_notifier});
    case Cls::Variable:
      return Node::make(ns0(r.id), std::string(r.name),
                        VariableAttributes{.value = data_value(value_of(r, space, now)),
                                           .array_dimensions = dimensions(r),
                                           .data_type = ns0(r.data_type),
                                           .minimum_sampling_interval = r.min_sampling,
                                           .value_rank = r.value_rank,
                                           .historizing = false,
                                           .access_level = r.access_level,
                                           .user_access_level = r.access_level});
    case Cls::Method: {
      MethodAttributes m;
      if (r.declaration != 0) m.method_declaration_id = ns0(r.declaration);
      return Node::make(ns0(r.id), std::string(r.name), std::move(m));
    }
    case Cls::ObjectType:
      return Node::make(ns0(r.id), std::string(r.name), ObjectTypeAttributes{.is_abstract = r.is_abstract});
    case Cls::VariableType: {
      VariableTypeAttributes t{.array_dimensions = dimensions(r),
                               .data_type = ns0(r.data_type),
                               .value_rank = r.value_rank,
                               .is_abstract = r.is_abstract};
      if (r.value != ValueKind::None) t.value = data_value(value_of(r, space, now));
      return Node::make(ns0(r.id), std::string(r.name), std::move(t));
    }
    case Cls::ReferenceType:
      return Node::make(ns0(r.id), std::string(r.name),
                        ReferenceTypeAttributes{.inverse_name = {std::nullopt, std::string(r.inverse_name)},
                                                .is_abstract = r.is_abstract,
                                                .symmetric = r.symmetric});
    case Cls::DataType:
      if (r.value == ValueKind::EnumDefinition) return enum_data_type_node(ns0(r.id), r.name, r.enums);
      if (r.value == ValueKind::StructureDefinition) {
        std::vector<FieldEntry> fields;
        fields.reserve(r.fields.size());
        for (const auto& f : r.fields) fields.push_back({f.name, ns0(f.data_type)});
        return structure_data_type_node(ns0(r.id), r.name, fields);
      }
      return Node::make(ns0(r.id), std::string(r.name), DataTypeAttributes{.is_abstract = r.is_abstract});
  }
  std::abort();  // every class is handled above
}

Node make_node(const NodeRecord& r, const AddressSpace& space, DateTime now) {
  Node n = make_record(r, space, now);
  n.references.reserve(r.entries);
  return n;
}

}  // namespace

std::expected<std::size_t, AddressSpaceError> build(AddressSpace& space, DateTime now) {
  if (space.start_time.ticks == 0) space.start_time = now;

  // Each record is made and moved into the map in catalogue order; on a clash the records after it
  // are never made, which is what discarding them would leave.
  space.nodes.reserve(space.nodes.size() + kNodeCount);
  for (const auto& r : kNodes)
    if (auto inserted = space.insert_node(make_node(r, space, now)); !inserted)
      return std::unexpected(inserted.error());

  for (const auto& r : kReferences)
    if (auto added = space.add_reference(ns0(r.source), ns0(r.type), true, ns0(r.target)); !added)
      return std::unexpected(added.error());
  return kNodeCount;
}

std::expected<std::size_t, AddressSpaceError> build(AddressSpace& space) { return build(space, DateTime::now()); }

ExtensionObject encode_argument(std::string_view name, const NodeId& data_type, std::int32_t value_rank) {
  constexpr std::string_view kFatal = "standard Namespace 0 Argument encoding must fit limits";
  Buffer out;
  out.reserve(32 + name.size());
  if (auto s = binary::write_required_string(out, name); !s) fatal(kFatal, s.error());
  if (auto s = binary::write_node_id(out, data_type); !s) fatal(kFatal, s.error());
  binary::put<std::int32_t>(out, value_rank);
  // An array argument declares one dimension of unknown length; anything else none (count 0, not null).
  binary::put<std::int32_t>(out, value_rank == 1 ? 1 : 0);
  if (value_rank == 1) binary::put<std::uint32_t>(out, 0);
  binary::put_u8(out, 0);  // Description: neither locale nor text
  if (out.size() > kStandardMaxByteString) fatal(kFatal, CodecError::too_large());
  return wrap_body(type_ids::Argument, std::move(out));
}

Variant encode_enum_value_type(std::span<const EnumEntry> entries) {
  std::vector<ExtensionObject> values;
  values.reserve(entries.size());
  for (const auto& e : entries) {
    Buffer out;
    out.reserve(16 + e.name.size());
    binary::put<std::int64_t>(out, e.value);
    if (auto s = binary::write_localized_text(out, {std::nullopt, std::string(e.name)}); !s)
      fatal("EnumValueType display name fits", s.error());
    binary::put_u8(out, 0);  // Description: neither locale nor text
    values.push_back(wrap_body(type_ids::EnumValueType, std::move(out)));
  }
  return Variant{ArrayValue{std::move(values)}};
}

Node enum_data_type_node(NodeId id, std::string_view name, std::span<const EnumEntry> entries) {
  EnumDefinition definition;
  definition.fields.reserve(entries.size());
  for (const auto& e : entries)
    definition.fields.push_back({.value = e.value,
                                 .display_name = {std::nullopt, std::string(e.name)},
                                 .description = {},
                                 .name = std::string(e.name)});
  return Node::make(std::move(id), std::string(name),
                    DataTypeAttributes{.definition = DataTypeDefinition{std::move(definition)}, .is_abstract = false});
}

Node structure_data_type_node(NodeId id, std::string_view name, std::span<const FieldEntry> fields) {
  StructureDefinition definition{.base_data_type = ns0(node_ids::Structure), .is_union = false, .fields = {}};
  definition.fields.reserve(fields.size());
  for (const auto& f : fields)
    definition.fields.push_back({.name = std::string(f.name),
                                 .description = {},
                                 .data_type = f.data_type,
                                 .value_rank = -1,
                                 .array_dimensions = {},
                                 .max_string_length = 0,
                                 .is_optional = false});
  return Node::make(std::move(id), std::string(name),
                    DataTypeAttributes{.definition = DataTypeDefinition{std::move(definition)}, .is_abstract = false});
}

}  // namespace velk::opcua::namespace0
