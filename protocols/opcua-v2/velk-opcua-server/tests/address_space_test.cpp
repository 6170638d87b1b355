#include "velk/opcua/address_space.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

#include <gtest/gtest.h>

using namespace velk::opcua;

namespace {

NodeId i(std::uint32_t id, std::uint16_t ns = 0) { return NodeId::numeric(ns, id); }

Node object(NodeId id) { return Node::make(std::move(id), "n", ObjectAttributes{}); }
Node variable(NodeId id, Variant stored) {
  VariableAttributes v;
  v.value.value = std::move(stored);
  return Node::make(std::move(id), "v", std::move(v));
}

const NodeId kObjects = i(85);
const NodeId kDevice = i(2000, 1);
const NodeId kOrganizesRef = i(35);
const NodeId kHasTypeDefinition = i(40);

using Edit = std::expected<void, AddressSpaceError>;
const Edit kOk{};
Edit error(AddressSpaceError e) { return std::unexpected(e); }

}  // namespace

TEST(AddressSpaceError, NamesAndTexts) {
  const struct {
    AddressSpaceError error;
    std::string_view name, text;
  } rows[] = {
      {AddressSpaceError::DuplicateNode, "DuplicateNode", "node already exists"},
      {AddressSpaceError::MissingSource, "MissingSource", "reference source node does not exist"},
      {AddressSpaceError::MissingTarget, "MissingTarget", "reference target node does not exist"},
      {AddressSpaceError::DuplicateReference, "DuplicateReference", "reference already exists"},
      {AddressSpaceError::MissingReference, "MissingReference", "reference does not exist"},
      {AddressSpaceError::TargetReferencesExist, "TargetReferencesExist", "node is the target of references"},
      {AddressSpaceError::TypeDefinitionExists, "TypeDefinitionExists", "node already has a type definition"},
      {AddressSpaceError::NotVariable, "NotVariable", "node is not a variable"},
      {AddressSpaceError::NotMethod, "NotMethod", "node is not a method"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(name(r.error), r.name);
    EXPECT_EQ(message(r.error), r.text);
    EXPECT_EQ(fmt::format("{}", r.error), r.text);
  }
}

TEST(Node, MakeNamesTheNodeInNamespaceZero) {
  const Node n = Node::make(i(2001, 1), "Temp", ObjectAttributes{});
  EXPECT_EQ(n.browse_name, (QualifiedName{0, "Temp"}));
  EXPECT_EQ(n.display_name, (LocalizedText{std::nullopt, "Temp"}));
  EXPECT_EQ(n.description, LocalizedText{});
  EXPECT_EQ(n.write_mask, 0u);
  EXPECT_EQ(n.user_write_mask, 0u);
  EXPECT_TRUE(n.references.empty());
  EXPECT_FALSE(n.role_permissions);
  EXPECT_FALSE(n.access_restrictions);
  EXPECT_EQ(n.node_class(), NodeClass::Object);
  EXPECT_EQ(Node::make(i(1), "x", DataTypeAttributes{}).node_class(), NodeClass::DataType);
  EXPECT_EQ(Node::make(i(1), "x", ViewAttributes{}).node_class(), NodeClass::View);
}

TEST(AddressSpace, InsertKeepsTheFirstNodeOfAnId) {
  AddressSpace space;
  EXPECT_EQ(space.find_node(kObjects), nullptr);
  Node first = Node::make(kObjects, "Objects", ObjectAttributes{.event_notifier = 1});
  first.references.push_back({kOrganizesRef, kDevice, true});
  ASSERT_EQ(space.insert_node(first), kOk);
  EXPECT_EQ(space.insert_node(Node::make(kObjects, "Other", ObjectAttributes{})),
            error(AddressSpaceError::DuplicateNode));
  ASSERT_NE(space.find_node(kObjects), nullptr);
  EXPECT_EQ(*space.find_node(kObjects), first);

  // Ids that differ only in identifier kind or namespace are different nodes.
  EXPECT_EQ(space.insert_node(object(i(1))), kOk);
  EXPECT_EQ(space.insert_node(object(NodeId::string(0, "1"))), kOk);
  EXPECT_EQ(space.insert_node(object(i(1, 1))), kOk);
  EXPECT_EQ(space.nodes.size(), 4u);
}

// Each row runs one add_reference on a store holding Objects, the device node, A with a type
// definition T1, and T2, after the forward Organizes reference Objects -> device.
TEST(AddressSpace, AddReferenceEdgeTable) {
  const NodeId a = i(10, 1), t1 = i(11, 1), t2 = i(12, 1), absent = i(99, 1);
  const struct {
    const char* what;
    NodeId source, type;
    bool forward;
    NodeId target;
    Edit expected;
  } rows[] = {
      {"same call again", kObjects, kOrganizesRef, true, kDevice, error(AddressSpaceError::DuplicateReference)},
      {"same reference given inverse", kDevice, kOrganizesRef, false, kObjects,
       error(AddressSpaceError::DuplicateReference)},
      {"other direction", kDevice, kOrganizesRef, true, kObjects, kOk},
      {"other type", kObjects, i(47), true, kDevice, kOk},
      {"inverse, target argument absent", kDevice, kOrganizesRef, false, absent,
       error(AddressSpaceError::MissingSource)},
      {"inverse, source argument absent", absent, kOrganizesRef, false, kDevice,
       error(AddressSpaceError::MissingTarget)},
      {"forward, source absent", absent, kOrganizesRef, true, kDevice, error(AddressSpaceError::MissingSource)},
      {"forward, target absent", kDevice, kOrganizesRef, true, absent, error(AddressSpaceError::MissingTarget)},
      {"both absent", absent, kOrganizesRef, true, i(98, 1), error(AddressSpaceError::MissingSource)},
      {"type without a node", kObjects, i(999, 7), true, kDevice, kOk},
      {"second type definition", a, kHasTypeDefinition, true, t2, error(AddressSpaceError::TypeDefinitionExists)},
      {"same type definition again", a, kHasTypeDefinition, true, t1, error(AddressSpaceError::DuplicateReference)},
      {"type definition given inverse from the type", t2, kHasTypeDefinition, false, a,
       error(AddressSpaceError::TypeDefinitionExists)},
      {"type of many instances", kDevice, kHasTypeDefinition, true, t1, kOk},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    AddressSpace space;
    for (const auto& id : {kObjects, kDevice, a, t1, t2}) ASSERT_EQ(space.insert_node(object(id)), kOk);
    ASSERT_EQ(space.add_reference(kObjects, kOrganizesRef, true, kDevice), kOk);
    ASSERT_EQ(space.add_reference(a, kHasTypeDefinition, true, t1), kOk);
    const auto before = space.nodes;

    EXPECT_EQ(space.add_reference(r.source, r.type, r.forward, r.target), r.expected);
    if (!r.expected) {
      EXPECT_EQ(space.nodes, before) << "a refused reference changes nothing";
      continue;
    }
    const NodeId& from = r.forward ? r.source : r.target;
    const NodeId& to = r.forward ? r.target : r.source;
    EXPECT_EQ(space.find_node(from)->references.back(), (Reference{r.type, to, true}));
    EXPECT_EQ(space.find_node(to)->references.back(), (Reference{r.type, from, false}));
  }
}

TEST(AddressSpace, ReferenceListsKeepCallOrder) {
  AddressSpace space;
  const NodeId a = i(1, 1), b = i(2, 1), c = i(3, 1);
  for (const auto& id : {a, b, c}) ASSERT_EQ(space.insert_node(object(id)), kOk);
  ASSERT_EQ(space.add_reference(a, i(47), true, b), kOk);
  ASSERT_EQ(space.add_reference(c, kOrganizesRef, true, a), kOk);
  ASSERT_EQ(space.add_reference(a, kOrganizesRef, true, a), kOk);
  EXPECT_EQ(space.find_node(a)->references, (std::vector<Reference>{
                                                {i(47), b, true},
                                                {kOrganizesRef, c, false},
                                                {kOrganizesRef, a, true},
                                                {kOrganizesRef, a, false},
                                            }));
  EXPECT_EQ(space.find_node(b)->references, (std::vector<Reference>{{i(47), a, false}}));
}

namespace {

class FixedBinding : public ValueBinding {
 public:
  explicit FixedBinding(std::expected<DataValue, StatusCode> answer) : answer_(std::move(answer)) {}
  std::string debug() const override { return "FixedBinding"; }
  std::expected<DataValue, StatusCode> read() override { return answer_; }
  StatusCode write(const DataValue&) override { return StatusCode::good(); }

 private:
  std::expected<DataValue, StatusCode> answer_;
};

std::shared_ptr<ValueBinding> answering(Variant v) {
  DataValue d;
  d.value = std::move(v);
  d.source_timestamp = DateTime{42};
  return std::make_shared<FixedBinding>(std::move(d));
}

}  // namespace

TEST(AddressSpace, BindValue) {
  AddressSpace space;
  const NodeId point = i(2001, 1);
  ASSERT_EQ(space.insert_node(object(kObjects)), kOk);
  ASSERT_EQ(space.insert_node(variable(point, Variant{ScalarValue{1.5}})), kOk);

  auto refused = answering(Variant{});
  EXPECT_EQ(space.bind_value(kObjects, refused), error(AddressSpaceError::NotVariable));
  EXPECT_EQ(space.bind_value(i(7, 1), refused), error(AddressSpaceError::MissingSource));
  EXPECT_EQ(refused.use_count(), 1) << "a refused binding is released";
  EXPECT_EQ(space.find_binding(kObjects), nullptr);

  auto first = answering(Variant{ScalarValue{1.0}});
  auto second = answering(Variant{ScalarValue{2.0}});
  ASSERT_EQ(space.bind_value(point, first), kOk);
  ASSERT_EQ(space.bind_value(point, second), kOk);
  EXPECT_EQ(space.find_binding(point), second);
  EXPECT_EQ(first.use_count(), 1);
  const auto read = space.read_value(*space.find_node(point));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, Variant{ScalarValue{2.0}});
  EXPECT_EQ(read->source_timestamp, DateTime{42}) << "the binding's own timestamps are kept";
}

TEST(AddressSpace, BoundValueMustHaveTheStoredShape) {
  const auto matrix = [](std::vector<double> v, std::vector<std::int32_t> dims) {
    return Variant{Matrix{ArrayValue{std::move(v)}, std::move(dims)}};
  };
  const struct {
    const char* what;
    Variant stored, returned;
    bool accepted;
  } rows[] = {
      {"same scalar type", Variant{ScalarValue{1.0}}, Variant{ScalarValue{2.0}}, true},
      {"Int32 for a Double", Variant{ScalarValue{1.0}}, Variant{ScalarValue{std::int32_t{2}}}, false},
      {"array of another length", Variant{ArrayValue{std::vector<double>{1, 2}}},
       Variant{ArrayValue{std::vector<double>{1, 2, 3}}}, true},
      {"array for a scalar", Variant{ScalarValue{1.0}}, Variant{ArrayValue{std::vector<double>{1}}}, false},
      {"array of another type", Variant{ArrayValue{std::vector<double>{1}}}, Variant{ArrayValue{std::vector<float>{1}}},
       false},
      {"matrix of equal dimensions", matrix({1, 2, 3, 4}, {2, 2}), matrix({5, 6, 7, 8}, {2, 2}), true},
      {"matrix of other dimensions", matrix({1, 2, 3, 4}, {2, 2}), matrix({1, 2, 3, 4}, {4, 1}), false},
      {"null for null", Variant{}, Variant{}, true},
      {"value for null", Variant{}, Variant{ScalarValue{1.0}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    AddressSpace space;
    ASSERT_EQ(space.insert_node(variable(i(1, 1), r.stored)), kOk);
    ASSERT_EQ(space.bind_value(i(1, 1), answering(r.returned)), kOk);
    const auto read = space.read_value(*space.find_node(i(1, 1)));
    // The Read service's path, over a result slot that still holds an earlier answer.
    DataValue slot;
    slot.value = Variant{ScalarValue{std::int32_t{-1}}};
    slot.server_timestamp = DateTime{7};
    const auto into = space.read_value_into(*space.find_node(i(1, 1)), slot);
    if (r.accepted) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->value, r.returned);
      ASSERT_TRUE(into);
      EXPECT_EQ(slot, *read) << "the whole slot is the binding's answer";
    } else {
      EXPECT_EQ(read, std::unexpected(codes::kBadInvalidArgument));
      EXPECT_EQ(into, std::unexpected(codes::kBadInvalidArgument));
    }
  }
}

TEST(AddressSpace, ReadValueWithoutBindingOrOfAnotherClass) {
  AddressSpace space;
  ASSERT_EQ(space.insert_node(variable(i(1, 1), Variant{ScalarValue{std::uint32_t{7}}})), kOk);
  ASSERT_EQ(space.insert_node(variable(i(2, 1), Variant{ScalarValue{1.0}})), kOk);
  ASSERT_EQ(space.insert_node(object(i(3, 1))), kOk);
  ASSERT_EQ(space.bind_value(i(2, 1), std::make_shared<FixedBinding>(std::unexpected(StatusCode{0x80340000u}))), kOk);
  EXPECT_EQ(space.read_value(*space.find_node(i(1, 1)))->value, Variant{ScalarValue{std::uint32_t{7}}});
  EXPECT_EQ(space.read_value(*space.find_node(i(2, 1))), std::unexpected(StatusCode{0x80340000u}));
  EXPECT_EQ(space.read_value(*space.find_node(i(3, 1))), std::unexpected(codes::kBadAttributeIdInvalid));
}

TEST(AddressSpace, NamespaceTable) {
  AddressSpace space;
  EXPECT_EQ(space.namespace_uris, (std::vector<std::string>{"http://opcfoundation.org/UA/"}));
  EXPECT_EQ(space.register_namespace("urn:velk:braskone:opcua-sim:opc-1"), 1);
  EXPECT_EQ(space.register_namespace("urn:velk:braskone:opcua-sim:opc-1"), 1);
  EXPECT_EQ(space.register_namespace("http://opcfoundation.org/UA/"), 0);
  EXPECT_EQ(space.register_namespace(""), std::unexpected(NamespaceTableError::EmptyUri));
  EXPECT_EQ(space.namespace_index("urn:other"), std::nullopt);
  EXPECT_EQ(name(NamespaceTableError::TableFull), "TableFull");

  space.namespace_uris.resize(65536, "urn:filler");
  EXPECT_EQ(space.register_namespace("urn:one-too-many"), std::unexpected(NamespaceTableError::TableFull));
}

TEST(AddressSpace, SubtypeClimbEndsOnCycles) {
  AddressSpace space;
  const NodeId a = i(1, 1), b = i(2, 1), c = i(3, 1);
  for (const auto& id : {a, b, c}) ASSERT_EQ(space.insert_node(object(id)), kOk);
  ASSERT_EQ(space.add_reference(a, i(45), true, b), kOk);
  ASSERT_EQ(space.add_reference(b, i(45), true, a), kOk);
  EXPECT_FALSE(address_space::is_subtype(space, a, c));
  EXPECT_TRUE(address_space::is_subtype(space, b, a));
  // Only HasSubtype itself is followed.
  ASSERT_EQ(space.add_reference(c, i(47), true, a), kOk);
  EXPECT_FALSE(address_space::is_subtype(space, a, c));
}

// Missing or mistyped components fall back to their defaults; texts are never null.
TEST(AddressSpace, ServerStatusDefaults) {
  const auto hex = [](const ExtensionObject& e) {
    std::string s;
    for (auto c : *e.body) s += fmt::format("{:02X}", c);
    return s;
  };
  AddressSpace space;
  // ShutdownReason holding a LocalizedText instead of a String still gives an empty text.
  ASSERT_EQ(space.insert_node(variable(i(node_ids::Server_ServerStatus_ShutdownReason),
                                       Variant{ScalarValue{LocalizedText{"en", "bye"}}})),
            kOk);
  ASSERT_EQ(space.insert_node(variable(i(node_ids::Server_ServerStatus_State), Variant{ScalarValue{std::uint32_t{3}}})),
            kOk);
  const std::string empty_build_info =
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "0000000000000000";
  const auto status = address_space::server_status(space, DateTime{0x0102030405060708});
  EXPECT_EQ(status.type_id, i(type_ids::ServerStatusDataType));
  EXPECT_EQ(hex(status),
            "0000000000000000"
            "0807060504030201"
            "00000000" +
                empty_build_info +
                "00000000"
                "02"
                "00000000");
  const auto info = address_space::build_info(space);
  EXPECT_EQ(info.type_id, i(type_ids::BuildInfo));
  EXPECT_EQ(hex(info), empty_build_info);
}
