/*
 * Calls the OPC UA service operations directly, in process, against an address space holding
 * namespace 0 and a few test nodes, and checks status codes, results and side effects. Most tests
 * share one pattern: the fixture owns the space, the service state and the session's roles, ctx()
 * wraps them in a request context, and a service call then reads or edits them in place. Model
 * changes and condition events arrive through callbacks and are collected, so a test can also
 * assert that a refused operation reported nothing. Tables of cases cover the status codes; longer
 * tests walk through sequences whose steps depend on the state left by the step before.
 * Continuation points, client limits and kept permissions live in the state or the space, so their
 * tests often need several contexts or a fresh space per case.
 */
#include "velk/opcua/services.hpp"
#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velk::opcua {
namespace {

NodeId ns0(std::uint32_t n) { return NodeId::numeric(0, n); }
// The index 1 is what register_namespace returns for "urn:test" in the fixture's constructor,
// which checks it; registering another namespace before that one would make these ids point
// elsewhere.
NodeId ns1(std::uint32_t n) { return NodeId::numeric(1, n); }
constexpr std::uint32_t kOrganizes = node_ids::Organizes, kHasComponent = node_ids::HasComponent,
                        kHasProperty = node_ids::HasProperty, kHasSubtype = node_ids::HasSubtype;

// The element type is UInt32, which matters in the write tests: an Int32 value offered to such an
// array has to be refused as the wrong type.
Variant u32s(std::vector<std::uint32_t> v) { return Variant(ArrayValue(std::move(v))); }

// Namespace 0, an application namespace and a few nodes of our own under the Objects folder.
struct Fixture : ::testing::Test {
  AddressSpace space;
  ServicesState state;
  // Empty by default, so the session holds no role, and a node with a role permission list refuses
  // it. Tests that grant a role fill this and then build a new context.
  std::vector<NodeId> roles;
  // One entry for each reported change. Tests compare its size before and after an operation to
  // prove that a refused or duplicate request commits nothing.
  std::vector<ModelChange> changes;
  std::vector<ConditionEvent> events;

  Fixture() {
    // EXPECT rather than ASSERT, because the ASSERT macros return from the enclosing function and
    // GoogleTest does not allow them in a constructor.
    EXPECT_TRUE(namespace0::build(space, DateTime{1}));
    EXPECT_EQ(space.register_namespace("urn:test").value(), 1);
    state.on_model_change = [this](const ModelChange& c) { changes.push_back(c); };
    state.on_condition_event = [this](const ConditionEvent& e) { events.push_back(e); };
    // Five elements, so valid indexes are 0 to 4. The "Short" array below has three, so that a
    // range such as 2:4 starts inside it and ends outside.
    add_variable(ns1(10), "Array", u32s({0, 1, 2, 3, 4}), 1);
    add_variable(ns1(11), "Text", Variant(ScalarValue(String("abc"))), -1);
    add_variable(ns1(12), "Short", u32s({7, 8, 9}), 1);
    // Access level 0x01 allows reading without writing; the default 0x03 allows both. WriteChecks
    // relies on this node refusing a write.
    add_variable(ns1(13), "ReadOnly", Variant(ScalarValue(1.5)), -1, 0x01);
  }

  // Builds the node straight in the space, past the services. It therefore triggers no model
  // change callback and is not counted among client additions, which is what makes these nodes
  // "the server's own" in the limit tests. A rank of -1 means scalar and 1 means a one-dimensional
  // array. A failing ASSERT here leaves this helper, not the test that called it.
  void add_variable(NodeId id, std::string name, Variant value, std::int32_t rank, std::uint8_t access = 0x03) {
    VariableAttributes a;
    a.value.value = std::move(value);
    a.value_rank = rank;
    a.access_level = access;
    a.user_access_level = access;
    auto node = Node::make(id, name, std::move(a));
    // The node goes in before its references, so that both ends exist when add_reference records
    // them.
    ASSERT_TRUE(space.insert_node(std::move(node)));
    ASSERT_TRUE(space.add_reference(ns0(node_ids::Objects), ns0(kOrganizes), true, id));
    ASSERT_TRUE(space.add_reference(id, ns0(node_ids::HasTypeDefinition), true, ns0(node_ids::BaseDataVariableType)));
  }

  // The request time is fixed at 5, so timestamps can be compared exactly. monotonic_ms is the
  // clock that ages continuation points; tests pass a later value instead of waiting. A different
  // key stands for a different session over the same space and state.
  ServiceContext ctx(SessionId16 key = {1}, std::int64_t monotonic_ms = 0) {
    return ServiceContext{space, state, SessionView{key, roles, SecurityMode::None, "tester"}, DateTime{5},
                          monotonic_ms};
  }
  // One BrowseNext of one point.
  BrowseResult next(ServiceContext& c, const ByteString& point, bool release = false) {
    return services::browse_next_one(c, point, release);
  }
};

// ---- Read ----

struct ReadCase {
  // Printed when a case fails; it is the means of telling which row of a table broke.
  const char* what;
  NodeId node;
  // The attribute's numeric id. As the case labels show, 13 is Value, 2 NodeClass, 3 BrowseName, 8
  // IsAbstract and 27 AccessLevelEx; 0 and 28 lie just outside the accepted range on either side.
  std::uint32_t attribute;
  // Left null, the whole value is asked for.
  String range;
  QualifiedName encoding;
  StatusCode expected;
};

TEST_F(Fixture, ReadTable) {
  // An index range must lie wholly within the array: "2:4" on {7, 8, 9} would reach index 4 when
  // the last is 2, so the answer is no data rather than the one element that exists. A range that
  // parses but does not fit, such as two dimensions on a one-dimensional array, gives NoData,
  // while text that does not parse gives Invalid.
  const ReadCase cases[] = {
      {"attribute 0", ns0(node_ids::Objects), 0, {}, {}, codes::kBadAttributeIdInvalid},
      {"attribute 28", ns0(node_ids::Objects), 28, {}, {}, codes::kBadAttributeIdInvalid},
      {"Value of an Object", ns0(node_ids::Objects), 13, {}, {}, codes::kBadAttributeIdInvalid},
      {"IsAbstract of a Variable", ns1(10), 8, {}, {}, codes::kBadAttributeIdInvalid},
      {"unknown node", ns1(999), 1, {}, {}, codes::kBadNodeIdUnknown},
      {"named encoding", ns1(10), 13, {}, {0, "Default Binary"}, codes::kBadDataEncodingUnsupported},
      {"encoding namespace without name", ns1(10), 13, {}, {1, ""}, codes::kBadDataEncodingInvalid},
      {"range beyond the array", ns1(12), 13, "2:4", {}, codes::kBadIndexRangeNoData},
      {"two dimensions", ns1(10), 13, "0,1", {}, codes::kBadIndexRangeNoData},
      {"unparsable range", ns1(10), 13, "x", {}, codes::kBadIndexRangeInvalid},
      {"range on a scalar string", ns1(11), 13, "0", {}, codes::kBadIndexRangeNoData},
      {"range on a counter uses the stored scalar",
       ns0(node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_CurrentSessionCount),
       13,
       "0",
       {},
       codes::kBadIndexRangeNoData},
      {"range within the array", ns1(10), 13, "1:3", {}, codes::kGood},
      {"ServerStatus", ns0(node_ids::Server_ServerStatus), 13, {}, {}, codes::kGood},
      {"ServerStatus/State", ns0(node_ids::Server_ServerStatus_State), 13, {}, {}, codes::kGood},
      {"NodeClass", ns1(10), 2, {}, {}, codes::kGood},
      {"AccessLevelEx", ns1(10), 27, {}, {}, codes::kGood},
  };
  auto c = ctx();
  for (const auto& k : cases) {
    auto v = services::read_one(c, ReadValueId{k.node, k.attribute, k.range, k.encoding}, TimestampsToReturn::Both);
    EXPECT_EQ(v.status, k.expected) << k.what;
    // A bad status must come without a value, so that a client cannot mistake a leftover or
    // partial value for a result.
    if (v.status.is_bad()) {
      EXPECT_TRUE(v.value.is_null()) << k.what;
    }
  }
}

TEST_F(Fixture, ReadValues) {
  auto c = ctx();
  auto read = [&](NodeId id, std::uint32_t a, String range = {}) {
    return services::read_one(c, ReadValueId{std::move(id), a, std::move(range), {}}, TimestampsToReturn::Source);
  };
  // Both ends of a range are included: 1:3 of {0, 1, 2, 3, 4} is the three elements 1, 2 and 3.
  EXPECT_EQ(read(ns1(10), 13, "1:3").value, u32s({1, 2, 3}));
  // A single index still returns an array, here of one element, and not a scalar. Element 1 is the
  // namespace the fixture registered.
  EXPECT_EQ(read(ns0(node_ids::Server_NamespaceArray), 13, "1").value,
            Variant(ArrayValue(std::vector<String>{"urn:test"})));
  // NodeClass travels as an Int32; 2 is the class of a Variable.
  EXPECT_EQ(read(ns1(10), 2).value, Variant(ScalarValue(std::int32_t{2})));

  const auto status = read(ns0(node_ids::Server_ServerStatus), 13);
  // The pointer reaches into `status`, so that result has to stay alive while x is used. A value
  // that is not a scalar gives null here and fails the assertion below instead of being
  // dereferenced.
  const auto* x = status.value.scalar() ? std::get_if<ExtensionObject>(status.value.scalar()) : nullptr;
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->type_id, ns0(type_ids::ServerStatusDataType));
  // The value is produced at the time of the request, so its source timestamp is the context's
  // fixed time.
  EXPECT_EQ(status.source_timestamp, DateTime{5});

  // Counters come from the server's live state; other sessions' entries are the source's business.
  state.dynamic_values = [](const NodeId& id, const SessionView&) -> std::optional<DataValue> {
    // Answers for this one counter and returns nullopt for other ids. The read below must yield 3,
    // which shows that the live value takes precedence over the scalar stored in the node.
    if (id == ns0(node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_CurrentSessionCount))
      return DataValue{Variant(ScalarValue(std::uint32_t{3}))};
    return std::nullopt;
  };
  EXPECT_EQ(read(ns0(node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_CurrentSessionCount), 13).value,
            Variant(ScalarValue(std::uint32_t{3})));

  const auto neither = services::read_one(c, ReadValueId{ns0(node_ids::Server_ServerStatus_CurrentTime), 13, {}, {}},
                                          TimestampsToReturn::Neither);
  EXPECT_FALSE(neither.source_timestamp || neither.server_timestamp);
}

// Sampling reads without looking the node up first; what it gets must be what a Read of the node
// found gets, down to the status of a node that is not there and the value of a bound Variable.
TEST_F(Fixture, ReadsWithoutTheNodeAgreeWithReadsOfTheNodeFound) {
  // Reads as 2.5 while the node it is bound to stores 1.5, so the value alone tells whether the
  // binding or the stored value was used.
  struct Fed final : ValueBinding {
    std::string debug() const override { return "fed"; }
    std::expected<DataValue, StatusCode> read() override { return DataValue{Variant(ScalarValue(2.5))}; }
    StatusCode write(const DataValue&) override { return codes::kGood; }
  };
  ASSERT_TRUE(space.bind_value(ns1(13), std::make_shared<Fed>()));
  // The last row combines two errors: node 999 does not exist and attribute 28 is out of range.
  // The attribute error must win, with or without a node lookup beforehand.
  const ReadCase cases[] = {
      {"bound Variable", ns1(13), 13, {}, {}, codes::kGood},
      {"stored Variable", ns1(11), 13, {}, {}, codes::kGood},
      {"range within the array", ns1(10), 13, "1:3", {}, codes::kGood},
      {"range beyond the array", ns1(12), 13, "2:4", {}, codes::kBadIndexRangeNoData},
      {"BrowseName", ns1(11), 3, {}, {}, codes::kGood},
      {"Value of an Object", ns0(node_ids::Objects), 13, {}, {}, codes::kBadAttributeIdInvalid},
      {"server value", ns0(node_ids::Server_ServerStatus_CurrentTime), 13, {}, {}, codes::kGood},
      {"unknown node", ns1(999), 13, {}, {}, codes::kBadNodeIdUnknown},
      {"unknown node, attribute out of range", ns1(999), 28, {}, {}, codes::kBadAttributeIdInvalid},
  };
  auto c = ctx();
  for (const auto& k : cases) {
    // No node is passed, as when sampling; the comparison below passes the node already found and
    // expects an identical DataValue, including status and timestamps.
    const DataValue alone = address_space::read_value_id(c, k.node, k.attribute, k.range, {});
    EXPECT_EQ(alone.status, k.expected) << k.what;
    // The rows with an unknown node have nothing to compare against and are covered by the status
    // check above.
    if (const Node* node = space.find_node(k.node)) {
      EXPECT_EQ(alone, address_space::read_value_id(c, k.node, k.attribute, k.range, {}, node)) << k.what;
    }
  }
  // The loop proves that both ways agree, not that they are right; these two reads pin the actual
  // values, 2.5 from the binding and 5 from the context's clock.
  EXPECT_EQ(address_space::read_value_id(c, ns1(13), 13, {}, {}).value, Variant(ScalarValue(2.5)));
  EXPECT_EQ(address_space::read_value_id(c, ns0(node_ids::Server_ServerStatus_CurrentTime), 13, {}, {}).value,
            Variant(ScalarValue(DateTime{5})));
}

// Sampling keeps where it found a node's value (the node and its binding) from one read to the next.
// Each change below can move or free what it kept; the read after it must be what a fresh read gives.
TEST_F(Fixture, KeptValueSiteFollowsEveryChangeOfTheNodeOrItsBinding) {
  // Each binding gets its own number, so the value read tells exactly which binding supplied it
  // and a leftover one shows up at once.
  struct Fed final : ValueBinding {
    explicit Fed(double v) : v(v) {}
    double v;
    std::string debug() const override { return "fed"; }
    std::expected<DataValue, StatusCode> read() override { return DataValue{Variant(ScalarValue(v))}; }
    StatusCode write(const DataValue&) override { return codes::kGood; }
  };
  const NodeId x = ns1(20);
  add_variable(x, "Sampled", Variant(ScalarValue(1.0)), -1);
  struct Step {
    const char* what;
    std::function<void()> change;
    // The number expected after the step, compared as well as the fresh read, so that two equally
    // wrong reads cannot pass.
    std::optional<double> value;  // none: the node is gone
  };
  // The steps run in this order on one space and each starts from what the last one left: the node
  // deleted in the second step is added again in the third, and the bindings then replace one
  // another. Moving a step changes the values expected after it.
  const Step steps[] = {
      {"stored value, first read", [] {}, 1.0},
      {"node deleted", [&] { auto c = ctx(); ASSERT_EQ(services::delete_node(c, {x, true}), codes::kGood); },
       std::nullopt},
      {"node added again", [&] { add_variable(x, "Sampled", Variant(ScalarValue(5.0)), -1); }, 5.0},
      {"binding attached", [&] { ASSERT_TRUE(space.bind_value(x, std::make_shared<Fed>(2.0))); }, 2.0},
      {"binding replaced", [&] { ASSERT_TRUE(space.bind_value(x, std::make_shared<Fed>(3.0))); }, 3.0},
      {"space replaced by another (a project applied)",
       [&] {
         // The copy still shares the binding that reads 3.0 until it is bound to 4.0. Assigning it
         // back keeps the address of `space` the same while its nodes are replaced, so comparing
         // the space's address would not reveal the change.
         AddressSpace next = space;
         ASSERT_TRUE(next.bind_value(x, std::make_shared<Fed>(4.0)));
         space = next;
       },
       4.0},
      {"another node added", [&] { add_variable(ns1(21), "Other", Variant(ScalarValue(0.0)), -1); }, 4.0},
  };
  // Declared outside the loop on purpose: the same site is carried through all the steps, which is
  // what is being tested. A new one per step would have nothing kept to go out of date.
  ValueSite site;
  for (const auto& step : steps) {
    step.change();
    auto c = ctx();
    DataValue kept;
    address_space::read_value_id_into(c, x, 13, {}, site, kept);
    // The second call has no site and looks everything up again, so it serves as the reference for
    // what the kept site must deliver.
    EXPECT_EQ(kept, address_space::read_value_id(c, x, 13, {}, {})) << step.what;
    if (step.value) {
      EXPECT_EQ(kept.value, Variant(ScalarValue(*step.value))) << step.what;
    } else {
      EXPECT_EQ(kept.status, codes::kBadNodeIdUnknown) << step.what;
    }
  }
}

TEST_F(Fixture, ReadChecksRestrictionsAndRoles) {
  // The session's security mode is None, so this restriction refuses even attribute 1 and not just
  // the Value.
  space.find_node(ns1(10))->access_restrictions = 0x2;
  space.find_node(ns1(11))->role_permissions =
      std::vector<RolePermissionType>{{ns0(node_ids::WellKnownRole_AuthenticatedUser), 0x20}};
  // This session holds no role, and the list on node 11 names one, so the Value is denied until
  // the role is added below and a context is built with it.
  auto c = ctx();
  EXPECT_EQ(services::read_one(c, {ns1(10), 1, {}, {}}, TimestampsToReturn::Both).status,
            codes::kBadSecurityModeInsufficient);
  EXPECT_EQ(services::read_one(c, {ns1(11), 13, {}, {}}, TimestampsToReturn::Both).status, codes::kBadUserAccessDenied);
  roles = {ns0(node_ids::WellKnownRole_AuthenticatedUser)};
  auto granted = ctx();
  EXPECT_EQ(services::read_one(granted, {ns1(11), 13, {}, {}}, TimestampsToReturn::Both).status, codes::kGood);
}

// Ids in namespace 1, not namespace 0 ones.
constexpr std::uint32_t kRestrictedType = 50, kPlainType = 51, kReader = 60;  // NOLINT(literal-id)

// The effective permissions are kept per node between requests; every kind of edit that can change
// them must show in the next read. Each case starts from a read (so that it is kept), edits, reads.
TEST(EffectivePermissions, FollowEveryEdit) {
  const auto role = ns0(node_ids::WellKnownRole_AuthenticatedUser);
  // A smaller setup than the fixture, made anew for each case, so that permissions kept by one
  // case cannot influence the next.
  struct Space {
    AddressSpace space;
    ServicesState state;
    std::vector<NodeId> roles;
    Space() {
      EXPECT_TRUE(namespace0::build(space, DateTime{1}));
      EXPECT_EQ(space.register_namespace("urn:test").value(), 1);
      // Two variable types under BaseDataVariableType: one readable by authenticated users only.
      for (auto [id, restricted] : {std::pair{kRestrictedType, true}, std::pair{kPlainType, false}}) {
        auto type = Node::make(ns1(id), "Type", VariableTypeAttributes{});
        // Besides reading, the list grants removal of references, because the last case deletes
        // the type definition through the services as a session that holds this role.
        if (restricted)
          type.role_permissions =
              std::vector<RolePermissionType>{{role(), permission::kRead | permission::kRemoveReference}};
        EXPECT_TRUE(space.insert_node(std::move(type)));
        EXPECT_TRUE(space.add_reference(ns0(node_ids::BaseDataVariableType), ns0(kHasSubtype), true, ns1(id)));
      }
      VariableAttributes a;
      a.value.value = Variant(ScalarValue(1.5));
      // The reader starts without a type definition and without permissions of its own, so a
      // session with no role can read it. Cases that need the type chain add the link themselves.
      EXPECT_TRUE(space.insert_node(Node::make(ns1(kReader), "Point", std::move(a))));
      EXPECT_TRUE(space.add_reference(ns0(node_ids::Objects), ns0(kOrganizes), true, ns1(kReader)));
    }
    // A static function because a local class may not use the automatic variables of the function
    // around it, so the test's own `role` is out of reach here.
    static NodeId role() { return ns0(node_ids::WellKnownRole_AuthenticatedUser); }
    // Ties the reader to a type, after which the permissions and restrictions on that type and its
    // supertypes apply to it.
    void type_definition(std::uint32_t type) {
      EXPECT_TRUE(space.add_reference(ns1(kReader), ns0(node_ids::HasTypeDefinition), true, ns1(type)));
    }
    // Takes the space as an argument so that the copies at the end of the test can be read with
    // the same state and roles.
    StatusCode read(AddressSpace& in) {
      ServiceContext c{in, state, SessionView{{1}, roles, SecurityMode::None, "tester"}, DateTime{5}, 0};
      return services::read_one(c, {ns1(kReader), 13, {}, {}}, TimestampsToReturn::Both).status;
    }
    StatusCode read() { return read(space); }
  };
  const StatusCode good = codes::kGood, denied = codes::kBadUserAccessDenied,
                   insecure = codes::kBadSecurityModeInsufficient;
  struct Case {
    const char* name;
    // The setup runs before the first read and the edit after it, so whatever was kept between
    // them was computed from the state before the edit.
    std::function<void(Space&)> setup, edit;
    StatusCode before, after;
  };
  // Together the cases cover what the answer depends on: the node's own list, the types above it,
  // access restrictions, the session's roles, and the references and nodes that make up the chain.
  const std::vector<Case> cases{
      {"role permissions given to the node", [](Space&) {},
       [&](Space& s) {
         // The list grants browsing, not reading, to a role the session does not hold, so the read
         // goes from good to denied. The change is made through find_node with no further call,
         // and the next read must still notice it.
         s.space.find_node(ns1(kReader))->role_permissions = std::vector<RolePermissionType>{{role, permission::kBrowse}};
       },
       good, denied},
      {"role permissions taken from the node",
       [&](Space& s) {
         s.space.find_node(ns1(kReader))->role_permissions = std::vector<RolePermissionType>{{role, permission::kBrowse}};
       },
       [](Space& s) { s.space.find_node(ns1(kReader))->role_permissions.reset(); }, denied, good},
      {"role permissions given to a type up the chain", [&](Space& s) { s.type_definition(kPlainType); },
       [&](Space& s) {
         // This type is well up the chain: reader, plain type, BaseDataVariableType,
         // BaseVariableType. The edit touches neither the reader nor its direct type. The role
         // gets read permission, but the session does not hold that role, so it is denied.
         s.space.find_node(ns0(node_ids::BaseVariableType))->role_permissions =
             std::vector<RolePermissionType>{{role, permission::kRead}};
       },
       good, denied},
      {"access restrictions on the type", [](Space& s) { s.type_definition(kPlainType); },
       [](Space& s) { s.space.find_node(ns1(kPlainType))->access_restrictions = 0x1; }, good, insecure},
      {"session's roles change, not the space", [](Space& s) { s.type_definition(kRestrictedType); },
       [&](Space& s) { s.roles = {role}; }, denied, good},
      {"type definition added", [](Space&) {}, [](Space& s) { s.type_definition(kRestrictedType); }, good, denied},
      {"type definition removed", [](Space& s) { s.type_definition(kRestrictedType); },
       [](Space& s) {
         // Removes the link below the level of the services, so no user rights are checked here;
         // the reader is then back to having no type and becomes readable.
         EXPECT_TRUE(address_space::remove_reference(s.space, ns1(kReader), ns0(node_ids::HasTypeDefinition), true,
                                                     ns1(kRestrictedType), true));
       },
       denied, good},
      {"supertype reference removed",
       [](Space& s) {
         // The restriction sits one step above the reader's type. Once the subtype link is cut the
         // chain ends at the plain type and the restriction no longer applies, unlike a missing
         // type node, which denies access.
         s.type_definition(kPlainType);
         s.space.find_node(ns0(node_ids::BaseDataVariableType))->access_restrictions = 0x1;
       },
       [](Space& s) {
         EXPECT_TRUE(address_space::remove_reference(s.space, ns0(node_ids::BaseDataVariableType), ns0(kHasSubtype),
                                                     true, ns1(kPlainType), true));
       },
       insecure, good},
      // A type on the chain gone: nothing is known of the node's permissions, so nobody may read it.
      {"type node deleted (edit of the map itself)",
       [](Space& s) {
         s.type_definition(kPlainType);
         s.space.find_node(ns1(kPlainType))->access_restrictions = 0x1;
       },
       [](Space& s) {
         // Erasing from the map goes around the space's own functions, so edited() has to be
         // called to tell it that something changed. Without that call the permissions kept from
         // the earlier read could still be used.
         s.space.nodes.erase(ns1(kPlainType));
         s.space.edited();
       },
       insecure, denied},
      {"missing type node inserted",
       [](Space& s) {
         // Leaves the reader with a type definition that points at a node which is not there, so
         // it starts denied. The edit inserts that node and touches no reference; the read must
         // still change to good.
         s.type_definition(kPlainType);
         s.space.nodes.erase(ns1(kPlainType));
         s.space.edited();
       },
       [](Space& s) { EXPECT_TRUE(s.space.insert_node(Node::make(ns1(kPlainType), "Type", VariableTypeAttributes{}))); },
       denied, good},
      // What was kept for the reader points into the type's own list.
      {"type definition removed through the services", [](Space& s) { s.type_definition(kRestrictedType); },
       [&](Space& s) {
         // This session holds the role and may remove the reference, while the reading session in
         // s.roles still holds none. The change from denied to good therefore comes from the edit
         // and not from the roles.
         const std::vector<NodeId> admin{role};
         ServiceContext c{s.space, s.state, SessionView{{1}, admin, SecurityMode::None, "admin"}, DateTime{5}, 0};
         ASSERT_EQ(services::delete_reference(c, {ns1(kReader), ns0(node_ids::HasTypeDefinition), true,
                                                  {ns1(kRestrictedType), {}, 0}, true}),
                   codes::kGood);
       },
       denied, good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Space s;
    c.setup(s);
    EXPECT_EQ(s.read(), c.before);
    // The same read again must give the same answer, so that the edit below is tested against a
    // kept result and not a first computation.
    EXPECT_EQ(s.read(), c.before);  // now kept
    c.edit(s);
    EXPECT_EQ(s.read(), c.after);
  }

  // A copy edited alone: neither space sees the other's edits, nor what the other kept.
  Space s;
  s.type_definition(kPlainType);
  ASSERT_EQ(s.read(), good);
  // Copied after a read, so the original already holds kept permissions at this moment. If the
  // copy went on using them, its own edit on the next line would not show.
  AddressSpace copy = s.space;
  copy.find_node(ns1(kPlainType))->role_permissions = std::vector<RolePermissionType>{{role, permission::kBrowse}};
  EXPECT_EQ(s.read(copy), denied);
  EXPECT_EQ(s.read(), good);
  // Assignment replaces the nodes under a space that has kept a good result of its own; the read
  // after it must follow the new content and be denied.
  s.space = copy;
  EXPECT_EQ(s.read(), denied);
}

TEST_F(Fixture, EuRangeIsFoundByNameAmongProperties) {
  add_variable(ns1(20), "Level", Variant(ScalarValue(1.0)), -1);
  // EngineeringUnits is added first, so that taking the first property found, instead of searching
  // by name, would fail. The range is stored as two doubles, low then high, and comes back as the
  // pair 0 and 100.
  for (auto [id, name, value] : {std::tuple{21u, "EngineeringUnits", Variant(ScalarValue(std::int32_t{1}))},
                                 std::tuple{22u, "EURange", Variant(ArrayValue(std::vector<double>{0, 100}))}}) {
    VariableAttributes a;
    a.value.value = value;
    ASSERT_TRUE(space.insert_node(Node::make(ns1(id), name, std::move(a))));
    ASSERT_TRUE(space.add_reference(ns1(20), ns0(kHasProperty), true, ns1(id)));
  }
  EXPECT_EQ(address_space::eu_range(space, ns1(20)), (std::pair{0.0, 100.0}));
  // This variable has no properties, and the lack of a range is reported as nullopt, not as a
  // range of zeros.
  EXPECT_EQ(address_space::eu_range(space, ns1(10)), std::nullopt);
}

// ---- Write ----

struct WriteCase {
  const char* range;
  Variant value;
  StatusCode expected;
};

TEST_F(Fixture, WriteIndexRangeTable) {
  std::string hundred_and_one;
  // Gives "0,0,...,0" with 101 dimensions: the first pass adds "0" and the other hundred add ",0".
  // That many is refused as invalid, while two dimensions in the table below parse and fail for
  // want of data.
  for (int i = 0; i < 101; ++i) hundred_and_one += i ? ",0" : "0";
  // The value must match the range in count and type. On five elements, 2:4 takes exactly three
  // values, so two are refused, and 2:5 reaches index 5, which does not exist. A single index
  // takes a scalar, and 3:3 takes an array of one.
  const WriteCase cases[] = {
      {"2:4", u32s({20, 30, 40}), codes::kGood},
      {"2:5", u32s({20, 30, 40, 50}), codes::kBadIndexRangeNoData},
      {"4:2", u32s({1}), codes::kBadIndexRangeInvalid},
      {"a", u32s({1}), codes::kBadIndexRangeInvalid},
      {"-1", u32s({1}), codes::kBadIndexRangeInvalid},
      {"1:", u32s({1}), codes::kBadIndexRangeInvalid},
      {"1:2:3", u32s({1}), codes::kBadIndexRangeInvalid},
      {hundred_and_one.c_str(), u32s({1}), codes::kBadIndexRangeInvalid},
      {"1,2", u32s({1}), codes::kBadIndexRangeNoData},
      {"3", Variant(ScalarValue(std::uint32_t{33})), codes::kGood},
      {"3:3", u32s({34}), codes::kGood},
      {"2:4", u32s({1, 2}), codes::kBadInvalidArgument},
      {"0", Variant(ScalarValue(std::int32_t{1})), codes::kBadInvalidArgument},
  };
  for (const auto& k : cases) {
    // Rows that succeed change the array, so it is put back before each one. Setting the stored
    // value directly avoids using the function under test to prepare its own test.
    space.find_node(ns1(10))->as<VariableAttributes>()->value.value = u32s({0, 1, 2, 3, 4});
    auto c = ctx();
    EXPECT_EQ(services::write_one(c, WriteValue{ns1(10), 13, k.range, DataValue{k.value}}), k.expected) << k.range;
  }
  auto c = ctx();
  space.find_node(ns1(10))->as<VariableAttributes>()->value.value = u32s({0, 1, 2, 3, 4});
  // The table checks statuses alone; this checks the stored result. Elements 2 to 4 are replaced,
  // 0 and 1 are kept, and the array keeps its length of five.
  ASSERT_EQ(services::write_one(c, WriteValue{ns1(10), 13, "2:4", DataValue{u32s({20, 30, 40})}}), codes::kGood);
  EXPECT_EQ(space.find_node(ns1(10))->as<VariableAttributes>()->value.value, u32s({0, 1, 20, 30, 40}));
}

TEST_F(Fixture, WriteChecks) {
  auto c = ctx();
  auto write = [&](NodeId id, std::uint32_t a, Variant v, String range = {}) {
    return services::write_one(c, WriteValue{std::move(id), a, std::move(range), DataValue{std::move(v)}});
  };
  // Attribute 4 cannot be written here. With a range added, as on the next line, the range error
  // is given instead, so the range is judged before writability for an attribute other than Value.
  EXPECT_EQ(write(ns1(10), 4, Variant(ScalarValue(LocalizedText{}))), codes::kBadNotWritable);
  EXPECT_EQ(write(ns1(10), 4, Variant(ScalarValue(LocalizedText{})), "0"), codes::kBadIndexRangeNoData);
  EXPECT_EQ(write(ns0(node_ids::Objects), 13, Variant(ScalarValue(1.0))), codes::kBadAttributeIdInvalid);
  EXPECT_EQ(write(ns1(10), 28, u32s({})), codes::kBadAttributeIdInvalid);
  EXPECT_EQ(write(ns1(13), 13, Variant(ScalarValue(2.0))), codes::kBadNotWritable);
  // A range does not select characters of a scalar string; it needs an array to work on, as with
  // reading.
  EXPECT_EQ(write(ns1(11), 13, Variant(ScalarValue(String("x"))), "0"), codes::kBadIndexRangeNoData);
  // An unknown node is reported before the range is considered.
  EXPECT_EQ(write(ns1(999), 13, u32s({}), "0"), codes::kBadNodeIdUnknown);
  // Arrays may change length; the element type may not.
  EXPECT_EQ(write(ns1(10), 13, u32s({1, 2, 3, 4, 5, 6, 7})), codes::kGood);
  // The array grew from five to seven elements on the line above without complaint, but Int32
  // values in place of UInt32 are refused.
  EXPECT_EQ(write(ns1(10), 13, Variant(ArrayValue(std::vector<std::int32_t>{1}))), codes::kBadInvalidArgument);
}

// ---- Browse ----

TEST_F(Fixture, BrowseMaxPlusOneGivesOneContinuationPoint) {
  auto c = ctx();
  // The fields are the node, the direction (0 is forward), the reference type, whether subtypes
  // count, the node class mask (0 lets all classes through) and the result mask, where 0x3F asks
  // for all fields of each reference.
  BrowseDescription d{ns0(node_ids::Objects), 0, ns0(kOrganizes), false, 0, 0x3F};
  const auto all = services::browse_one(c, d);
  ASSERT_EQ(all.status_code, codes::kGood);
  const auto n = static_cast<std::uint32_t>(all.references.size());
  // The fixture's own variables give at least four, so that a page of n - 1 or of one below is a
  // real page with something left over.
  ASSERT_GE(n, 4u);

  std::vector<BrowseResult> exact{services::browse_one(c, d)};
  // Cuts each result to the page size and parks the rest in the state under a continuation point.
  // With a page of exactly n nothing is left, so no point may be made.
  services::paginate(c, exact, n);
  EXPECT_FALSE(exact[0].continuation_point);
  EXPECT_EQ(exact[0].references.size(), n);
  EXPECT_EQ(state.browse_continuations.size(), 0u);

  std::vector<BrowseResult> results{services::browse_one(c, d)};
  services::paginate(c, results, n - 1);
  ASSERT_TRUE(results[0].continuation_point);
  EXPECT_EQ(results[0].references.size(), n - 1);
  EXPECT_EQ(state.browse_continuations.held({1}), 1u);

  auto other = ctx(SessionId16{2});
  // Another session may not use the point. The failed attempt must not use it up either, since its
  // owner reads it successfully on the next line.
  EXPECT_EQ(next(other, results[0].continuation_point).status_code, codes::kBadContinuationPointInvalid);
  auto last = next(c, results[0].continuation_point);
  EXPECT_EQ(last.status_code, codes::kGood);
  ASSERT_EQ(last.references.size(), 1u);
  // The one reference held back is the last of the full list, so paging keeps the order and loses
  // nothing.
  EXPECT_EQ(last.references[0], all.references.back());
  EXPECT_FALSE(last.continuation_point);
  // A point that has delivered its last reference is gone; presenting it again is an error and not
  // an empty page.
  EXPECT_EQ(next(c, results[0].continuation_point).status_code, codes::kBadContinuationPointInvalid);
  EXPECT_EQ(state.browse_continuations.size(), 0u);

  // A release hands out nothing and ends the point.
  std::vector<BrowseResult> again{services::browse_one(c, d)};
  services::paginate(c, again, 1);
  const auto released = next(c, again[0].continuation_point, true);
  EXPECT_EQ(released.status_code, codes::kGood);
  EXPECT_TRUE(released.references.empty());
  EXPECT_FALSE(released.continuation_point);
  EXPECT_EQ(next(c, again[0].continuation_point).status_code, codes::kBadContinuationPointInvalid);
}

// Parked references are held to their budgets in memory, per session and in all: an operation that
// would pass one answers BadOutOfMemory and keeps nothing; a point read out gives its share back.
TEST_F(Fixture, BrowseParksWithinTheBudgets) {
  const BrowseDescription d{ns0(node_ids::Objects), 0, {}, true, 0, 0x3F};
  // Browses and cuts to one reference, so the remainder is parked. The same browse is used each
  // time, which makes the points comparable in size and lets the budgets below be given as
  // multiples of one.
  const auto park = [&](ServiceContext& c) {
    std::vector<BrowseResult> r{services::browse_one(c, d)};
    services::paginate(c, r, 1);
    return r[0];
  };
  auto a = ctx();
  const auto first = park(a);
  ASSERT_TRUE(first.continuation_point);
  std::size_t one = 0;
  // Exactly one point exists at this time, so the sum is the size of a single point.
  state.browse_continuations.for_each([&](const SessionId16&, const BrowseContinuation& p) { one += p.bytes; });
  ASSERT_GT(one, 0u);
  // The budgets come from the measured size and not from fixed numbers, so the test holds when the
  // size of a parked reference changes. They allow two points per session and three for the whole
  // server.
  state.max_browse_parked_bytes_per_session = 2 * one;
  state.max_browse_parked_bytes = 3 * one;

  EXPECT_TRUE(park(a).continuation_point);
  // Session 1 already holds two, and a third would pass its own budget of two although the
  // server's budget of three still has room. The two it holds must survive the refusal.
  const auto refused = park(a);
  EXPECT_EQ(refused.status_code, codes::kBadOutOfMemory);
  EXPECT_TRUE(refused.references.empty());
  EXPECT_FALSE(refused.continuation_point);
  EXPECT_EQ(state.browse_continuations.held({1}), 2u);
  // Another session has its own share, within what the server has left.
  auto b = ctx(SessionId16{2});
  EXPECT_TRUE(park(b).continuation_point);
  // Here the other limit applies: session 2 holds one of its two, but the server already holds 2 +
  // 1 = 3, and a fourth would pass the total.
  EXPECT_EQ(park(b).status_code, codes::kBadOutOfMemory);

  // The same point value is passed each time, as it stays valid from page to page until the last
  // page comes back without one. Reading it out leaves session 1 with one point and the server
  // with two, so the next park fits both budgets.
  for (auto r = next(a, first.continuation_point); r.continuation_point; r = next(a, first.continuation_point)) {
  }
  EXPECT_TRUE(park(a).continuation_point);
}

// Each session has the ten points the capabilities announce, however many sessions hold theirs; an
// operation beyond them takes the place of its session's oldest, never anyone else's.
TEST_F(Fixture, BrowseContinuationPointsAreEachSessionsOwn) {
  constexpr auto kLimit = ServicesState::kMaxBrowseContinuationsPerSession;
  const BrowseDescription d{ns0(node_ids::Objects), 0, {}, true, 0, 0x3F};
  // This variable has a single forward reference, its type definition, because the link from the
  // Objects folder is inverse at this end. With a page of one it fits and needs no continuation
  // point.
  const BrowseDescription fits{ns1(10), 0, {}, true, 0, 0x3F};
  // All items are paged in one paginate call, so they count as operations of the same request.
  // That matters below, where points of the same request are treated differently from older ones.
  auto browse = [&](SessionId16 key, std::vector<BrowseDescription> items) {
    auto c = ctx(key);
    std::vector<BrowseResult> r;
    for (const auto& item : items) r.push_back(services::browse_one(c, item));
    services::paginate(c, r, 1);
    return r;
  };
  auto refused = [](const BrowseResult& r) {
    return r.status_code == codes::kBadNoContinuationPoints && r.references.empty() && !r.continuation_point;
  };
  // More sessions than a pool of 100 points shared by the server could serve ten each.
  std::vector<std::vector<BrowseResult>> held;
  // The plus sign in the failure message prints the session number as a number; an 8-bit value
  // would otherwise be printed as a character.
  for (std::uint8_t s = 1; s <= 20; ++s) {
    held.push_back(browse({s}, std::vector(kLimit, d)));
    for (const auto& r : held.back()) EXPECT_TRUE(r.status_code == codes::kGood && r.continuation_point) << +s;
  }

  // Session 1's eleventh frees its first; everyone else's stay.
  EXPECT_TRUE(browse({1}, {d})[0].continuation_point);
  EXPECT_EQ(state.browse_continuations.held({1}), kLimit);
  auto c = ctx({1});
  EXPECT_EQ(next(c, held[0][0].continuation_point).status_code, codes::kBadContinuationPointInvalid);
  // The third point still gives a page and a further point, so the eleventh browse freed just the
  // first one of this session.
  EXPECT_TRUE(next(c, held[0][2].continuation_point).continuation_point);
  for (std::uint8_t s = 2; s <= 20; ++s) EXPECT_EQ(state.browse_continuations.held({s}), kLimit) << +s;
  // A released point makes room again, with nothing freed.
  EXPECT_EQ(next(c, held[0][1].continuation_point, true).status_code, codes::kGood);
  EXPECT_TRUE(browse({1}, {d})[0].continuation_point);
  EXPECT_TRUE(next(c, held[0][3].continuation_point).continuation_point);

  // Within one request: the first ten get theirs, the rest are refused, an operation that needs no
  // point is served.
  auto wide = browse({21}, [&] {
    // Twelve operations that need a point and a last one that does not, thirteen in all. The first
    // ten take the places, numbers eleven and twelve are refused, and the last is served although
    // it comes after the refusals.
    std::vector items(kLimit + 2, d);
    items.push_back(fits);
    return items;
  }());
  for (std::size_t i = 0; i < kLimit; ++i) EXPECT_TRUE(wide[i].continuation_point) << i;
  for (std::size_t i = kLimit; i < kLimit + 2; ++i) EXPECT_TRUE(refused(wide[i])) << i;
  EXPECT_EQ(wide.back().status_code, codes::kGood);
  EXPECT_EQ(wide.back().references.size(), 1u);

  // An ended session's points are gone, for it and for the limit.
  state.end_session({1});
  EXPECT_EQ(state.browse_continuations.held({1}), 0u);
  EXPECT_EQ(next(c, held[0][4].continuation_point).status_code, codes::kBadContinuationPointInvalid);
  EXPECT_EQ(browse({1}, std::vector(kLimit, d)).back().status_code, codes::kGood);
  EXPECT_EQ(state.browse_continuations.held({3}), kLimit);
}

// A session that holds its ten and asks for more: its points of earlier requests are freed, oldest
// first, one for each operation that needs a place; its points of the same request never are.
TEST_F(Fixture, BrowseFreesTheOldestPointsOfEarlierRequests) {
  constexpr auto kLimit = ServicesState::kMaxBrowseContinuationsPerSession;
  const BrowseDescription d{ns0(node_ids::Objects), 0, {}, true, 0, 0x3F};
  struct Case {
    const char* what;
    std::vector<std::size_t> earlier;  // points made by each earlier request, in order
    std::size_t asked;                 // operations of the new request that need a point
    std::size_t granted;               // of them, those given one (the rest BadNoContinuationPoints)
    std::size_t freed;                 // the earlier points gone, oldest first
  };
  // With nine held and two asked for, the first takes the tenth place and the second frees the
  // oldest, so one is gone. With five held and twelve asked for, five take free places, five
  // replace the earlier ones and two are refused. The parentheses in the first row make ten
  // requests of one point; the braces in the second make one request of ten.
  const Case cases[] = {
      {"one beyond ten requests of one", std::vector<std::size_t>(kLimit, 1), 1, 1, 1},
      {"three beyond one request of ten", {kLimit}, 3, 3, 3},
      {"two with one place left", {kLimit - 1}, 2, 2, 1},
      {"twelve beyond five", {5}, 12, kLimit, 5},
      {"twelve from none", {}, 12, kLimit, 0},
  };
  std::uint8_t key = 0;
  for (const auto& k : cases) {
    // Each case runs as a new session, so points left over from the case before do not count
    // against its limit.
    ++key;
    auto c = ctx({key});
    // One call is one request: all its operations go through a single paginate, which is what
    // separates "earlier" points from those of the same request.
    auto request = [&](std::size_t n) {
      std::vector<BrowseResult> r;
      for (std::size_t i = 0; i < n; ++i) r.push_back(services::browse_one(c, d));
      services::paginate(c, r, 1);
      return r;
    };
    std::vector<BrowseResult> earlier;
    for (std::size_t n : k.earlier)
      for (auto& r : request(n)) earlier.push_back(std::move(r));
    const auto fresh = request(k.asked);
    for (std::size_t i = 0; i < k.asked; ++i) {
      const bool granted = i < k.granted;
      EXPECT_EQ(fresh[i].status_code, granted ? codes::kGood : codes::kBadNoContinuationPoints) << k.what << i;
      EXPECT_EQ(fresh[i].continuation_point.has_value(), granted) << k.what << i;
      EXPECT_EQ(fresh[i].references.size(), granted ? 1u : 0u) << k.what << i;
    }
    // Checked before any point is read, because the calls below may finish a point and lower the
    // count. For nine earlier and two asked it is min(11, 10) = 10.
    EXPECT_EQ(state.browse_continuations.held({key}), std::min(earlier.size() + k.asked, kLimit)) << k.what;
    for (std::size_t i = 0; i < earlier.size(); ++i)
      EXPECT_EQ(next(c, earlier[i].continuation_point).status_code,
                i < k.freed ? codes::kBadContinuationPointInvalid : codes::kGood)
          << k.what << i;
    for (std::size_t i = 0; i < k.granted; ++i)
      EXPECT_EQ(next(c, fresh[i].continuation_point).status_code, codes::kGood) << k.what << i;
  }
}

TEST_F(Fixture, BrowseFilters) {
  auto c = ctx();
  auto count = [&](BrowseDescription d) { return services::browse_one(c, d).references.size(); };
  EXPECT_EQ(count({ns0(node_ids::Objects), 0, {}, false, 0, 0x3F}),
            count({ns0(node_ids::Objects), 0, {}, false, 0xFF, 0x3F}));
  // The class mask 2 keeps Variables, and Organizes leads from the Objects folder to exactly the
  // fixture's four. Adding another variable to the fixture changes this number.
  EXPECT_EQ(count({ns0(node_ids::Objects), 0, ns0(kOrganizes), false, 2, 0x3F}), 4u);
  // HierarchicalReferences with subtypes covers Organizes; without subtypes nothing has exactly that type.
  EXPECT_GT(count({ns0(node_ids::Objects), 0, ns0(node_ids::HierarchicalReferences), true, 0, 0x3F}), 0u);
  // Asking for the abstract type without its subtypes is a valid request: the status must be good
  // and not an error.
  EXPECT_EQ(services::browse_one(c, {ns0(node_ids::Objects), 0, ns0(node_ids::HierarchicalReferences), false, 0, 0x3F})
                .status_code,
            codes::kGood);
  EXPECT_EQ(services::browse_one(c, {ns0(node_ids::Objects), 0, ns0(node_ids::Objects), false, 0, 0x3F}).status_code,
            codes::kBadReferenceTypeIdInvalid);
  // Both the node and the direction are wrong here; the unknown node is reported. The next check
  // uses an existing node so that the direction error can show.
  EXPECT_EQ(services::browse_one(c, {ns1(999), 7, {}, false, 0, 0x3F}).status_code, codes::kBadNodeIdUnknown);
  EXPECT_EQ(services::browse_one(c, {ns0(node_ids::Objects), 7, {}, false, 0, 0x3F}).status_code,
            codes::kBadBrowseDirectionInvalid);
  // With a result mask of 0 the references are still listed, but the fields that were not asked
  // for stay at their defaults instead of being filled in.
  const auto bare = services::browse_one(c, {ns0(node_ids::Objects), 0, ns0(kOrganizes), false, 2, 0});
  ASSERT_FALSE(bare.references.empty());
  EXPECT_EQ(bare.references[0].reference_type_id, NodeId{});
  EXPECT_EQ(bare.references[0].node_class, 0u);
  EXPECT_EQ(bare.references[0].type_definition, ExpandedNodeId{});
}

TEST_F(Fixture, IsSubtypeEndsOnACycle) {
  for (std::uint32_t id : {100u, 101u}) {
    ASSERT_TRUE(space.insert_node(Node::make(ns1(id), "T", ReferenceTypeAttributes{})));
  }
  // The loop is made directly in the space, because the services refuse a HasSubtype that closes
  // one. Walking up from 101 goes to 100 and back to 101, so is_subtype has to notice the repeat
  // to finish at all.
  ASSERT_TRUE(space.add_reference(ns1(100), ns0(kHasSubtype), true, ns1(101)));
  ASSERT_TRUE(space.add_reference(ns1(101), ns0(kHasSubtype), true, ns1(100)));
  EXPECT_FALSE(address_space::is_subtype(space, ns1(101), ns0(node_ids::HierarchicalReferences)));
  EXPECT_TRUE(address_space::is_subtype(space, ns1(101), ns1(100)));
  EXPECT_EQ(address_space::validate_model(space).error(), address_space::ModelViolation::SubtypeCycle);
}

TEST_F(Fixture, TranslateBrowsePaths) {
  auto c = ctx();
  auto path = [](NodeId start, std::vector<std::string> names) {
    BrowsePath p{std::move(start), {}};
    // Each step follows any forward hierarchical reference, subtypes included, to a node with the
    // given name in namespace 0.
    for (auto& n : names) p.elements.push_back({ns0(node_ids::HierarchicalReferences), false, true, {0, n}});
    return p;
  };
  auto r = services::translate_one(c, path(ns0(node_ids::Root), {"Objects", "Server", "ServerStatus", "State"}));
  ASSERT_EQ(r.status, codes::kGood);
  ASSERT_EQ(r.targets.size(), 1u);
  EXPECT_EQ(r.targets[0].target_id.node_id, ns0(node_ids::Server_ServerStatus_State));
  // The value 0xFFFFFFFF says that the whole path was followed within this server and no part of
  // it remains.
  EXPECT_EQ(r.targets[0].remaining_path_index, 0xFFFFFFFFu);
  EXPECT_EQ(services::translate_one(c, path(ns0(node_ids::Root), {"Objects", "Nothing"})).status, codes::kBadNoMatch);
  // A path without elements is an error and does not resolve to the starting node.
  EXPECT_EQ(services::translate_one(c, path(ns0(node_ids::Root), {})).status, codes::kBadNothingToDo);
  EXPECT_EQ(services::translate_one(c, path(ns0(node_ids::Root), {"Objects", ""})).status,
            codes::kBadBrowseNameInvalid);
  EXPECT_EQ(services::translate_one(c, path(ns1(999), {"x"})).status, codes::kBadNodeIdUnknown);
}

// ---- Call and conditions ----

TEST_F(Fixture, ConditionMethods) {
  Condition cond;
  cond.name = "HighTemp";
  cond.condition_id = ns1(500);
  cond.source = ns1(5);
  // The record goes straight into the state and no node with id 500 is added to the space. The
  // calls below still reach it, so the object id is matched against the condition records.
  state.conditions.records.push_back(cond);
  for (std::uint32_t m : {node_ids::Enable, node_ids::Disable, node_ids::ConditionType_AddComment,
                          node_ids::Acknowledge, node_ids::Confirm, node_ids::ConditionType_ConditionRefresh})
    ASSERT_TRUE(space.find_node(ns0(m))) << m;
  auto c = ctx();
  auto call = [&](std::uint32_t method, std::vector<Variant> in, NodeId object = ns1(500)) {
    return services::call_one(c, CallMethodRequest{std::move(object), ns0(method), std::move(in)});
  };
  auto bytes = [](const Bytes& b) { return Variant(ScalarValue(ByteString(b))); };
  const Variant comment(ScalarValue(LocalizedText{std::nullopt, "ok"}));

  EXPECT_EQ(call(node_ids::Enable, {comment}).status, codes::kBadInvalidArgument);
  EXPECT_EQ(call(node_ids::Enable, {}, ns1(501)).status, codes::kBadNodeIdUnknown);
  ASSERT_EQ(call(node_ids::Enable, {}).status, codes::kGood);
  // The condition starts disabled, so the first Enable succeeds and a repeat is refused as an
  // invalid state, not accepted as a harmless no-op.
  EXPECT_EQ(call(node_ids::Enable, {}).status, codes::kBadInvalidState);
  ASSERT_EQ(events.size(), 1u);
  // The name is made from the identifier of the source node, 5, and the condition's name.
  EXPECT_EQ(events[0].source_name, "5/HighTemp");
  // A copy, taken after Enable produced the event. The calls below keep using this id, and it
  // stays valid through the comment and the acknowledgement.
  const Bytes current = state.conditions.records[0].last_event_id;

  const auto added = call(node_ids::ConditionType_AddComment, {bytes(current), comment});
  ASSERT_EQ(added.status, codes::kGood);
  ASSERT_EQ(added.output_arguments.size(), 1u);
  // The author is the user name in the session, not something the caller passes in.
  EXPECT_EQ(state.conditions.records[0].comments.at(0).author, "tester");

  // The order is fixed: Confirm is refused until Acknowledge has succeeded, and Acknowledge works
  // once. An event id that does not belong to the condition and a missing comment each give their
  // own error before that.
  EXPECT_EQ(call(node_ids::Confirm, {bytes(current), comment}).status, codes::kBadInvalidState);
  EXPECT_EQ(call(node_ids::Acknowledge, {bytes(Bytes::copy_of("other")), comment}).status, codes::kBadEventIdUnknown);
  EXPECT_EQ(call(node_ids::Acknowledge, {bytes(current)}).status, codes::kBadInvalidArgument);
  EXPECT_EQ(call(node_ids::Acknowledge, {bytes(current), comment}).status, codes::kGood);
  EXPECT_EQ(call(node_ids::Acknowledge, {bytes(current), comment}).status, codes::kBadInvalidState);
  EXPECT_EQ(call(node_ids::Confirm, {bytes(current), comment}).status, codes::kGood);

  // Cleared so that the count below covers just the event sent by the refresh, one for the single
  // condition on record.
  events.clear();
  EXPECT_EQ(call(node_ids::ConditionType_ConditionRefresh, {}, ns0(node_ids::Server)).status, codes::kGood);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Fixture, CommentsKeepTheLatest64) {
  state.conditions.records.push_back(Condition{.condition_id = ns1(500)});
  // Adds "0" to "64", one more than is kept, so "0" drops out and the list begins with "1".
  for (int i = 0; i < 65; ++i)
    ASSERT_EQ(state.conditions.add_comment(ns1(500), "a", std::to_string(i), {}), codes::kGood);
  const auto& comments = state.conditions.records[0].comments;
  EXPECT_EQ(comments.size(), 64u);
  EXPECT_EQ(comments.front().text, "1");
  // A comment of nothing but white space is refused.
  EXPECT_EQ(state.conditions.add_comment(ns1(500), "a", " \t", {}), codes::kBadInvalidArgument);
}

TEST_F(Fixture, GenericCallPath) {
  // Returns its inputs as outputs, so the test can see that the arguments arrive at the handler
  // unchanged.
  struct Echo : MethodHandler {
    std::expected<std::vector<Variant>, StatusCode> call(std::string_view, std::span<const Variant> in) override {
      return std::vector<Variant>(in.begin(), in.end());
    }
  };
  ASSERT_TRUE(space.insert_node(Node::make(ns1(600), "Echo", MethodAttributes{})));
  ASSERT_TRUE(space.add_reference(ns0(node_ids::Objects), ns0(kHasComponent), true, ns1(600)));
  VariableAttributes args;
  // Declares one argument, an Int32 scalar. The checks of count and type below are made against
  // this property, before the handler gets to see the values.
  args.value.value =
      Variant(ArrayValue(std::vector<ExtensionObject>{namespace0::encode_argument("x", ns0(node_ids::Int32), -1)}));
  ASSERT_TRUE(space.insert_node(Node::make(ns1(601), "InputArguments", std::move(args))));
  ASSERT_TRUE(space.add_reference(ns1(600), ns0(kHasProperty), true, ns1(601)));
  auto c = ctx();
  const Variant one(ScalarValue(std::int32_t{7}));
  // The method node and a correct argument are there but no handler is registered, which is
  // reported as not supported and not as an invalid method.
  EXPECT_EQ(services::call_one(c, {ns0(node_ids::Objects), ns1(600), {one}}).status, codes::kBadNotSupported);
  space.method_handlers[ns1(600)] = std::make_shared<Echo>();
  const auto ok = services::call_one(c, {ns0(node_ids::Objects), ns1(600), {one}});
  EXPECT_EQ(ok.status, codes::kGood);
  EXPECT_EQ(ok.output_arguments, std::vector<Variant>{one});
  const auto wrong = services::call_one(c, {ns0(node_ids::Objects), ns1(600), {Variant(ScalarValue(1.0))}});
  EXPECT_EQ(wrong.status, codes::kBadInvalidArgument);
  // Besides the overall status, each argument gets its own result, so the caller learns that it
  // was the type of the first one, a Double for an Int32, that failed.
  EXPECT_EQ(wrong.input_argument_results, std::vector<StatusCode>{codes::kBadTypeMismatch});
  EXPECT_EQ(services::call_one(c, {ns0(node_ids::Objects), ns1(600), {}}).status, codes::kBadInvalidArgument);
  // The Server object exists but does not own this method: the call has to name an object that has
  // the method as a component.
  EXPECT_EQ(services::call_one(c, {ns0(node_ids::Server), ns1(600), {one}}).status, codes::kBadMethodInvalid);
  EXPECT_EQ(services::call_one(c, {ns0(node_ids::Objects), ns0(node_ids::Objects), {}}).status,
            codes::kBadMethodInvalid);
}

// ---- Node management ----

// What every attribute structure starts with: no SpecifiedAttributes bits, the display name, no
// description, write masks 0.
Buffer attributes_head(String display = std::nullopt) {
  Buffer b;
  // The values are written in the order in which the decoder reads them. The encoding carries no
  // field names, so a swapped or missing write would shift all that follows.
  binary::put<std::uint32_t>(b, 0);
  EXPECT_TRUE(binary::write_localized_text(b, {std::nullopt, std::move(display)}));
  EXPECT_TRUE(binary::write_localized_text(b, {}));
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  return b;
}

ExtensionObject object_attributes(std::string display) {
  Buffer b = attributes_head(std::move(display));
  // The object's event notifier byte follows the common head; 0 means no events.
  binary::put<std::uint8_t>(b, 0);
  return ExtensionObject::binary(type_ids::ObjectAttributes, Bytes::from_vector(std::move(b)));
}

// The parameter `type` is the reference type that links the node to its parent, not its type
// definition. The type definition is left null, and the node class 1 is an Object.
AddNodesItem object_item(NodeId id, NodeId parent = ns0(node_ids::Objects), NodeId type = ns0(kOrganizes)) {
  return AddNodesItem{
      {std::move(parent), {}, 0}, std::move(type), {std::move(id), {}, 0}, {1, "Box"}, 1, object_attributes("Box"), {}};
}

// The starting point for later tests: they validate the model again after edits, which says
// something about the edit only if the untouched space passes.
TEST_F(Fixture, Namespace0PassesTheModelRules) { EXPECT_TRUE(address_space::validate_model(space)); }

TEST_F(Fixture, AddAndDeleteAnObject) {
  auto c = ctx();
  const auto added = services::add_node(c, object_item(ns1(700)));
  ASSERT_EQ(added.status, codes::kGood);
  EXPECT_EQ(added.added_node_id, ns1(700));
  // The request named no type definition, so the service supplies the base type for an Object.
  EXPECT_EQ(address_space::type_definition_of(space, ns1(700)), ns0(node_ids::BaseObjectType));
  EXPECT_EQ(space.find_node(ns1(700))->display_name.text, "Box");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (ModelChange{ns1(700), ns0(node_ids::BaseObjectType), 1}));

  EXPECT_EQ(services::add_node(c, object_item(ns1(700))).status, codes::kBadNodeIdExists);
  EXPECT_EQ(changes.size(), 1u);

  // Leaving the references at the other ends would break the model, since the Objects folder would
  // still point to a node that is gone. The delete is therefore refused unless those references go
  // too.
  EXPECT_EQ(services::delete_node(c, {ns1(700), false}), codes::kBadReferenceNotAllowed);
  ASSERT_EQ(services::delete_node(c, {ns1(700), true}), codes::kGood);
  EXPECT_EQ(space.find_node(ns1(700)), nullptr);
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_TRUE(address_space::validate_model(space));
}

struct AddCase {
  const char* what;
  AddNodesItem item;
  StatusCode expected;
};

TEST_F(Fixture, AddNodesChecks) {
  // Starts from an item that would succeed and spoils one thing, so that a refusal can have just
  // that cause.
  auto item = [](auto&& edit) {
    auto i = object_item(ns1(800));
    edit(i);
    return i;
  };
  const AddCase cases[] = {
      {"namespace 0 id", object_item(ns0(99999)), codes::kBadNodeIdRejected},  // NOLINT(literal-id) no node has it
      {"null id", object_item(NodeId{}), codes::kBadNodeIdInvalid},
      {"remote id", item([](AddNodesItem& i) { i.requested_new_node_id.server_index = 1; }), codes::kBadNodeIdInvalid},
      {"empty name", item([](AddNodesItem& i) { i.browse_name.name.clear(); }), codes::kBadBrowseNameInvalid},
      {"existing", object_item(ns1(10)), codes::kBadNodeIdExists},
      {"two classes", item([](AddNodesItem& i) { i.node_class = 3; }), codes::kBadNodeClassInvalid},
      {"unknown parent", object_item(ns1(800), ns1(999)), codes::kBadParentNodeIdInvalid},
      {"parentless with a reference type", object_item(ns1(800), NodeId{}), codes::kBadParentNodeIdInvalid},
      {"not a reference type", object_item(ns1(800), ns0(node_ids::Objects), ns0(node_ids::Objects)),
       codes::kBadReferenceTypeIdInvalid},
      {"abstract reference type", object_item(ns1(800), ns0(node_ids::Objects), ns0(node_ids::HierarchicalReferences)),
       codes::kBadReferenceNotAllowed},
      {"non-hierarchical", object_item(ns1(800), ns0(node_ids::Objects), ns0(node_ids::HasEncoding)),
       codes::kBadReferenceTypeIdInvalid},
      // HasSubtype is hierarchical, but only types are subtypes.
      {"object as a subtype", object_item(ns1(800), ns0(node_ids::Objects), ns0(kHasSubtype)),
       codes::kBadInvalidArgument},
      {"attributes of another class", item([](AddNodesItem& i) { i.node_class = 2; }),
       codes::kBadNodeAttributesInvalid},
      {"type definition of a variable type", item([](AddNodesItem& i) {
         i.type_definition = {ns0(node_ids::BaseDataVariableType), {}, 0};
       }),
       codes::kBadTypeDefinitionInvalid},
      {"parentless object", object_item(ns1(801), NodeId{}, NodeId{}), codes::kGood},
      {"longest identifier", object_item(NodeId::string(1, std::string(ClientAdditions::kMaxIdentifierBytes, 'n'))),
       codes::kGood},
      {"identifier past the longest",
       object_item(NodeId::string(1, std::string(ClientAdditions::kMaxIdentifierBytes + 1, 'n'))),
       codes::kBadNodeIdRejected},
  };
  // The space is not reset between rows. The refused rows can share id 800 because nothing of them
  // stays behind; the rows that succeed use ids of their own.
  for (const auto& k : cases) {
    auto c = ctx();
    EXPECT_EQ(services::add_node(c, k.item).status, k.expected) << k.what;
  }
}

// An ObjectType added under `parent` by HasSubtype.
AddNodesItem object_type_item(NodeId id, NodeId parent) {
  Buffer b = attributes_head();
  // The last byte says whether the type is abstract; here it is not.
  binary::put<std::uint8_t>(b, 0);
  return AddNodesItem{{std::move(parent), {}, 0},
                      ns0(kHasSubtype),
                      {std::move(id), {}, 0},
                      {1, "T"},
                      8,
                      ExtensionObject::binary(type_ids::ObjectTypeAttributes, Bytes::from_vector(std::move(b))),
                      {}};
}

TEST_F(Fixture, AFailedOperationLeavesTheSpaceAsItWas) {
  auto c = ctx();
  ASSERT_EQ(services::add_node(c, object_type_item(ns1(960), ns0(node_ids::BaseObjectType))).status, codes::kGood);
  // Type 961 sits below 960. Making 961 a supertype of 960 later in the test closes the loop that
  // has to be refused.
  ASSERT_EQ(services::add_node(c, object_type_item(ns1(961), ns1(960))).status, codes::kGood);
  changes.clear();
  // A full copy, compared node by node at the end, so that a stray reference left at either end
  // shows up and not just an extra node.
  const AddressSpace before = space;
  // A Method with a type definition passes the class test and is then refused by the model rules,
  // after its node and references were already in place.
  Buffer b;
  binary::put<std::uint32_t>(b, 0);
  ASSERT_TRUE(binary::write_localized_text(b, {}));
  ASSERT_TRUE(binary::write_localized_text(b, {}));
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  // The two flags after the common head say whether the method can be executed, in general and by
  // this user.
  binary::put<std::uint8_t>(b, 1);
  binary::put<std::uint8_t>(b, 1);
  const AddNodesItem method{{ns0(node_ids::Objects), {}, 0},
                            ns0(kHasComponent),
                            {ns1(950), {}, 0},
                            {1, "M"},
                            4,
                            ExtensionObject::binary(type_ids::MethodAttributes, Bytes::from_vector(std::move(b))),
                            {ns0(node_ids::Enable), {}, 0}};
  EXPECT_EQ(services::add_node(c, method).status, codes::kBadInvalidArgument);
  // A HasSubtype that closes a loop between two types.
  EXPECT_EQ(services::add_reference(c, {ns1(960), ns0(kHasSubtype), false, {}, {ns1(961), {}, 0}, 0}),
            codes::kBadInvalidArgument);
  // A reference removed at one end only.
  EXPECT_EQ(services::delete_reference(c, {ns1(960), ns0(kHasSubtype), true, {ns1(961), {}, 0}, false}),
            codes::kBadReferenceNotAllowed);
  EXPECT_TRUE(space.nodes == before.nodes);
  EXPECT_TRUE(changes.empty());
}

TEST_F(Fixture, ParentlessAddNeedsTheObjectsFolderRight) {
  space.find_node(ns0(node_ids::Objects))->role_permissions =
      std::vector<RolePermissionType>{{ns0(node_ids::WellKnownRole_AuthenticatedUser), permission::kBrowse}};
  auto c = ctx();
  // The item names no parent, yet permission on the Objects folder is still required. The session
  // lacks the listed role, so leaving the parent out is no way around the check.
  EXPECT_EQ(services::add_node(c, object_item(ns1(801), NodeId{}, NodeId{})).status, codes::kBadUserAccessDenied);
}

TEST_F(Fixture, DeleteNeverReachesNamespace0) {
  const auto before = space.nodes.size();
  auto c = ctx();
  // A node of ours claims the Server object and the Objects folder as its components, then is deleted
  // with its target references.
  ASSERT_EQ(services::add_node(c, object_item(ns1(900))).status, codes::kGood);
  ASSERT_EQ(services::add_reference(c, {ns1(900), ns0(kHasComponent), true, {}, {ns0(node_ids::Server), {}, 0}, 0}),
            codes::kGood);
  ASSERT_EQ(services::add_reference(c, {ns1(900), ns0(kHasComponent), true, {}, {ns0(node_ids::Objects), {}, 0}, 0}),
            codes::kGood);
  ASSERT_EQ(services::delete_node(c, {ns1(900), true}), codes::kGood);
  // The client's own node is gone and the count is back where it was, so the cascade stopped at
  // the two namespace 0 nodes it had claimed as components.
  EXPECT_EQ(space.nodes.size(), before);
  EXPECT_TRUE(space.find_node(ns0(node_ids::Server_ServerStatus)));
  EXPECT_TRUE(address_space::validate_model(space));

  // Deleting a namespace 0 node directly, or a reference between two of them, is refused whatever
  // the other arguments are.
  EXPECT_EQ(services::delete_node(c, {ns0(node_ids::Server), true}), codes::kBadInvalidState);
  EXPECT_EQ(services::delete_reference(
                c, {ns0(node_ids::Objects), ns0(kOrganizes), true, {ns0(node_ids::Server), {}, 0}, true}),
            codes::kBadInvalidState);
}

TEST_F(Fixture, DeleteCascadesToOwnedChildrenOnly) {
  auto c = ctx();
  ASSERT_EQ(services::add_node(c, object_item(ns1(1))).status, codes::kGood);
  ASSERT_EQ(services::add_node(c, object_item(ns1(2), ns1(1), ns0(kHasComponent))).status, codes::kGood);
  ASSERT_EQ(services::add_node(c, object_item(ns1(3), ns1(1), ns0(kHasComponent))).status, codes::kGood);
  // ns=1;i=3 has a second parent and survives.
  ASSERT_EQ(services::add_reference(c, {ns1(3), ns0(kOrganizes), false, {}, {ns0(node_ids::Objects), {}, 0}, 0}),
            codes::kGood);
  // The delete right is needed on every node the cascade removes.
  space.find_node(ns1(2))->role_permissions =
      std::vector<RolePermissionType>{{ns0(node_ids::WellKnownRole_AuthenticatedUser), permission::kBrowse}};
  // One node in the cascade lacks the right, so the whole delete is refused and the parent stays:
  // rights are settled for all the nodes before any is removed.
  EXPECT_EQ(services::delete_node(c, {ns1(1), true}), codes::kBadUserAccessDenied);
  EXPECT_TRUE(space.find_node(ns1(1)));
  space.find_node(ns1(2))->role_permissions.reset();
  // Counts model changes, despite its name, and hides the fixture's list of condition events
  // within this test.
  const auto events = changes.size();
  ASSERT_EQ(services::delete_node(c, {ns1(1), true}), codes::kGood);
  EXPECT_FALSE(space.find_node(ns1(1)));
  EXPECT_FALSE(space.find_node(ns1(2)));
  EXPECT_TRUE(space.find_node(ns1(3)));
  // Two nodes were removed, but the delete is reported as a single change.
  EXPECT_EQ(changes.size(), events + 1);
}

// ---- What clients add is bounded ----

// A readable and writable Variable holding a text of `length` characters, under the Objects folder.
AddNodesItem text_variable_item(NodeId id, std::size_t length) {
  Buffer b = attributes_head();
  EXPECT_TRUE(binary::write_variant(b, Variant(ScalarValue(String(std::string(length, 'x')))), DecodeLimits{}));
  EXPECT_TRUE(binary::write_node_id(b, ns0(node_ids::String)));
  // After the value and its data type come the rank (-1, a scalar), the array dimensions (a length
  // of -1, meaning a null array), the two access levels, the minimum sampling interval and the
  // historizing flag.
  binary::put<std::int32_t>(b, -1);
  binary::put<std::int32_t>(b, -1);
  binary::put<std::uint8_t>(b, 0x03);
  binary::put<std::uint8_t>(b, 0x03);
  binary::put<double>(b, 0.0);
  binary::put<std::uint8_t>(b, 0);
  return AddNodesItem{{ns0(node_ids::Objects), {}, 0},
                      ns0(kOrganizes),
                      {std::move(id), {}, 0},
                      {1, "Text"},
                      2,
                      ExtensionObject::binary(type_ids::VariableAttributes, Bytes::from_vector(std::move(b))),
                      {}};
}

struct AdditionsFixture : Fixture {
  const ClientAdditions& added() const { return state.client_additions; }
  // The counts agree with a recount of the space.
  void recount() const { EXPECT_EQ(address_space::client_additions_disagree(space, added()), "") << "recount"; }
  // Writes the letter y while added variables start with x, so a value left untouched by a refused
  // write can be told from a new one of the same length.
  StatusCode write_text(ServiceContext& c, NodeId id, std::size_t length) {
    return services::write_one(
        c, WriteValue{std::move(id), 13, {}, DataValue{Variant(ScalarValue(String(std::string(length, 'y'))))}});
  }
};

TEST_F(AdditionsFixture, NodesPastTheLimitAreRefusedUntilOneIsDeleted) {
  state.client_additions.max_nodes = 3;
  auto c = ctx();
  for (std::uint32_t i = 1; i <= 3; ++i)
    ASSERT_EQ(services::add_node(c, object_item(ns1(800 + i))).status, codes::kGood);
  const auto events = changes.size();
  const auto result = services::add_node(c, object_item(ns1(804)));
  EXPECT_EQ(result.status, codes::kBadOutOfMemory);
  // A refused add returns a null id, leaves no node and reports no change.
  EXPECT_EQ(result.added_node_id, NodeId{});
  EXPECT_FALSE(space.find_node(ns1(804)));
  EXPECT_EQ(changes.size(), events);
  EXPECT_EQ(added().nodes.size(), 3u);
  // Each object holds its parent's Organizes and its HasTypeDefinition, at both ends.
  EXPECT_EQ(added().reference_ends, 12u);
  recount();

  ASSERT_EQ(services::delete_node(c, {ns1(802), true}), codes::kGood);
  EXPECT_EQ(added().nodes.size(), 2u);
  // Two objects remain, each with two references recorded at two ends: 2 x 2 x 2 = 8. Deleting a
  // node has to give back the ends held by its neighbours as well.
  EXPECT_EQ(added().reference_ends, 8u);
  recount();
  EXPECT_EQ(services::add_node(c, object_item(ns1(804))).status, codes::kGood);
  recount();
}

TEST_F(AdditionsFixture, ReferencesPastTheLimitAreRefusedUntilOneIsDeleted) {
  // One object (four ends) and two references more.
  state.client_additions.max_reference_ends = 8;
  auto c = ctx();
  ASSERT_EQ(services::add_node(c, object_item(ns1(900))).status, codes::kGood);
  const auto to = [](NodeId source, NodeId target) {
    return AddReferencesItem{std::move(source), ns0(kHasComponent), true, {}, {std::move(target), {}, 0}, 0};
  };
  EXPECT_EQ(services::add_reference(c, to(ns1(900), ns1(10))), codes::kGood);
  // Between two nodes the server built, the reference is still the client's.
  EXPECT_EQ(services::add_reference(c, to(ns1(11), ns1(12))), codes::kGood);
  // Four ends for the object and two for each added reference, 4 + 2 + 2, which is exactly the
  // limit. The next reference would need ten.
  EXPECT_EQ(added().reference_ends, 8u);
  EXPECT_EQ(services::add_reference(c, to(ns1(900), ns1(13))), codes::kBadOutOfMemory);
  // Used as a probe: the removal finds nothing, so the refused reference was left at neither end.
  EXPECT_FALSE(address_space::remove_reference(space, ns1(900), ns0(kHasComponent), true, ns1(13), true));
  // A reference already there adds nothing.
  EXPECT_EQ(services::add_reference(c, to(ns1(900), ns1(10))), codes::kGood);
  recount();

  ASSERT_EQ(services::delete_reference(c, {ns1(11), ns0(kHasComponent), true, {ns1(12), {}, 0}, true}), codes::kGood);
  EXPECT_EQ(added().reference_ends, 6u);
  EXPECT_EQ(services::add_reference(c, to(ns1(900), ns1(13))), codes::kGood);
  recount();
  // Deleting the object takes its references at both ends, those on the server's nodes too.
  ASSERT_EQ(services::delete_node(c, {ns1(900), true}), codes::kGood);
  // The six ends left after the delete above and the two added since all touch node 900, so the
  // count falls to zero along with it.
  EXPECT_EQ(added().reference_ends, 0u);
  EXPECT_EQ(added().bytes, 0u);
  recount();
}

TEST_F(AdditionsFixture, ValuesCountAndWritesPastTheLimitAreRefused) {
  state.client_additions.max_bytes = 5000;
  auto c = ctx();
  ASSERT_EQ(services::add_node(c, text_variable_item(ns1(950), 3000)).status, codes::kGood);
  // At least the text itself is counted; the exact figure also includes other parts of the node,
  // so it is not fixed here.
  EXPECT_GE(added().bytes, 3000u);
  recount();
  // Two such texts alone come to 6000 bytes, past the limit of 5000.
  EXPECT_EQ(services::add_node(c, text_variable_item(ns1(951), 3000)).status, codes::kBadOutOfMemory);
  EXPECT_FALSE(space.find_node(ns1(951)));

  // Growing the client's value past the limit is refused and leaves it as it was; shrinking it gives room.
  EXPECT_EQ(write_text(c, ns1(950), 6000), codes::kBadOutOfMemory);
  EXPECT_EQ(space.find_node(ns1(950))->as<VariableAttributes>()->value.value,
            Variant(ScalarValue(String(std::string(3000, 'x')))));
  // The old 3000 bytes must be given up in the same step: added to the new 4000 they would make
  // 7000 and the write would be refused, although the result fits.
  EXPECT_EQ(write_text(c, ns1(950), 4000), codes::kGood);
  recount();
  EXPECT_EQ(write_text(c, ns1(950), 10), codes::kGood);
  recount();
  EXPECT_EQ(services::add_node(c, text_variable_item(ns1(951), 3000)).status, codes::kGood);
  recount();

  // The server's own Variable takes any value and is never counted.
  const auto before = added().bytes;
  // Far beyond the limit of 5000, yet accepted, because this node was built by the fixture and
  // does not belong to a client.
  EXPECT_EQ(write_text(c, ns1(11), 100'000), codes::kGood);
  EXPECT_EQ(added().bytes, before);

  ASSERT_EQ(services::delete_node(c, {ns1(950), true}), codes::kGood);
  ASSERT_EQ(services::delete_node(c, {ns1(951), true}), codes::kGood);
  EXPECT_EQ(added().bytes, 0u);
  EXPECT_TRUE(added().nodes.empty());
  recount();
}

TEST_F(AdditionsFixture, WhatTheServerBuiltIsNeverCounted) {
  // Nothing may be added, yet the server's nodes are deleted and written as before.
  state.client_additions.max_nodes = 0;
  state.client_additions.max_reference_ends = 0;
  state.client_additions.max_bytes = 0;
  auto c = ctx();
  recount();
  EXPECT_EQ(services::add_node(c, object_item(ns1(700))).status, codes::kBadOutOfMemory);
  // Both nodes are the server's own, but the reference would be the client's addition, so the
  // limit of zero applies to it.
  EXPECT_EQ(services::add_reference(c, {ns1(10), ns0(kHasComponent), true, {}, {ns1(11), {}, 0}, 0}),
            codes::kBadOutOfMemory);
  EXPECT_EQ(write_text(c, ns1(11), 1000), codes::kGood);
  // Deleting a node that was never counted must leave the counts at zero and not take anything off
  // them; being unsigned, they would wrap round to huge values.
  EXPECT_EQ(services::delete_node(c, {ns1(13), true}), codes::kGood);
  EXPECT_EQ(added().nodes.size(), 0u);
  EXPECT_EQ(added().reference_ends, 0u);
  EXPECT_EQ(added().bytes, 0u);
  recount();
}

// A Variable fed by live data (a simulated point) is never removed by a client, alone or with its
// parent, whatever the client's rights; what clients added stays theirs to remove.
TEST_F(Fixture, BoundVariablesAreNeverDeleted) {
  struct Fed final : ValueBinding {
    std::string debug() const override { return "fed"; }
    std::expected<DataValue, StatusCode> read() override { return DataValue{Variant(ScalarValue(1.0))}; }
    StatusCode write(const DataValue&) override { return codes::kGood; }
  };
  auto c = ctx();
  ASSERT_EQ(services::add_node(c, object_item(ns1(1))).status, codes::kGood);
  for (std::uint32_t id : {2u, 3u}) {
    VariableAttributes a;
    a.value.value = Variant(ScalarValue(1.0));
    // Put into the space directly, as the server would do for its own points, under a folder that
    // a client added. Node 2 then gets a binding and node 3 does not.
    ASSERT_TRUE(space.insert_node(Node::make(ns1(id), "Point", std::move(a))));
    ASSERT_TRUE(space.add_reference(ns1(1), ns0(kHasComponent), true, ns1(id)));
    ASSERT_TRUE(
        space.add_reference(ns1(id), ns0(node_ids::HasTypeDefinition), true, ns0(node_ids::BaseDataVariableType)));
  }
  ASSERT_TRUE(space.bind_value(ns1(2), std::make_shared<Fed>()));
  const auto events = changes.size();
  // The flag is the delete's second field; neither value gets round the refusal. Deleting the
  // parent fails as well, because the cascade would take the bound child with it.
  for (bool with_children : {false, true}) {
    EXPECT_EQ(services::delete_node(c, {ns1(2), with_children}), codes::kBadUserAccessDenied) << with_children;
    EXPECT_EQ(services::delete_node(c, {ns1(1), true}), codes::kBadUserAccessDenied) << "its parent takes it along";
  }
  // The unbound child is still there too: the refused cascade removed nothing at all.
  EXPECT_TRUE(space.find_node(ns1(1)) && space.find_node(ns1(2)) && space.find_node(ns1(3)));
  EXPECT_EQ(changes.size(), events);
  EXPECT_EQ(services::delete_node(c, {ns1(3), true}), codes::kGood) << "not bound: the client's to manage";
  EXPECT_FALSE(space.find_node(ns1(3)));
}

TEST_F(Fixture, LargeFolderAddAndDeleteKeepBothEndsOfEveryReference) {
  auto c = ctx();
  ASSERT_EQ(services::add_node(c, object_item(ns1(1))).status, codes::kGood);
  const auto refs_of = [&](const NodeId& id) { return space.find_node(id)->references.size(); };
  // Taken after the folder was added, so both figures already include its reference.
  const auto objects = refs_of(ns0(node_ids::Objects)), base_object = refs_of(ns0(node_ids::BaseObjectType));
  for (std::uint32_t i = 0; i < 200; ++i)
    ASSERT_EQ(services::add_node(c, object_item(ns1(1000 + i), ns1(1), ns0(kHasComponent))).status, codes::kGood);
  // A child under a second parent stays when the folder goes.
  ASSERT_EQ(services::add_reference(c, {ns1(1100), ns0(kOrganizes), false, {}, {ns0(node_ids::Objects), {}, 0}, 0}),
            codes::kGood);
  EXPECT_EQ(refs_of(ns1(1)), 202u);  // its parent, its type definition and 200 children
  // Each child leaves one inverse reference on the base type, so a long list builds up there that
  // the delete has to clear again.
  EXPECT_EQ(refs_of(ns0(node_ids::BaseObjectType)), base_object + 200);
  EXPECT_TRUE(address_space::validate_model(space));
  ASSERT_EQ(services::delete_node(c, {ns1(1), true}), codes::kGood);
  EXPECT_TRUE(address_space::validate_model(space));
  EXPECT_FALSE(space.find_node(ns1(1000)));
  EXPECT_TRUE(space.find_node(ns1(1100)));
  EXPECT_EQ(refs_of(ns1(1100)), 2u);                    // Objects Organizes it, and its type definition
  EXPECT_EQ(refs_of(ns0(node_ids::Objects)), objects);  // the folder's place taken by the child it kept
  // The folder's own entry and 199 children's are gone and the kept child's remains: base + 200 -
  // 201 + 1 gives the starting figure again.
  EXPECT_EQ(refs_of(ns0(node_ids::BaseObjectType)), base_object);
}

TEST_F(Fixture, ReferencesAddedAndDeleted) {
  auto c = ctx();
  ASSERT_EQ(services::add_node(c, object_item(ns1(1))).status, codes::kGood);
  ASSERT_EQ(services::add_node(c, object_item(ns1(2))).status, codes::kGood);
  const AddReferencesItem ref{ns1(1), ns0(kOrganizes), true, {}, {ns1(2), {}, 0}, 0};
  ASSERT_EQ(services::add_reference(c, ref), codes::kGood);
  const auto events = changes.size();
  // Adding the same reference again succeeds without a second copy or a reported change.
  EXPECT_EQ(services::add_reference(c, ref), codes::kGood);
  EXPECT_EQ(changes.size(), events);  // a duplicate commits nothing
  // The object already has a type definition and may have just one, so a second is refused even
  // though its target is a proper object type.
  AddReferencesItem second_type = ref;
  second_type.reference_type_id = ns0(node_ids::HasTypeDefinition);
  second_type.target_node_id = {ns0(node_ids::FolderType), {}, 0};
  EXPECT_EQ(services::add_reference(c, second_type), codes::kBadInvalidArgument);
  EXPECT_EQ(services::delete_reference(c, {ns1(1), ns0(kOrganizes), true, {ns1(2), {}, 0}, false}),
            codes::kBadReferenceNotAllowed);
  EXPECT_EQ(services::delete_reference(c, {ns1(1), ns0(kOrganizes), true, {ns1(2), {}, 0}, true}), codes::kGood);
  // The reference went with the call before, so a repeat finds no match. Of all the calls since
  // the count was taken, one changed anything, hence a single new entry.
  EXPECT_EQ(services::delete_reference(c, {ns1(1), ns0(kOrganizes), true, {ns1(2), {}, 0}, true}), codes::kBadNoMatch);
  EXPECT_EQ(changes.size(), events + 1);
}

struct ModelCase {
  const char* what;
  std::function<void(AddressSpace&)> edit;
  address_space::ModelViolation expected;
};

TEST_F(Fixture, ModelRules) {
  using V = address_space::ModelViolation;
  // The edits go straight into the space, since the services would refuse or undo them. Each
  // breaks one rule, and validate_model must name that very rule.
  const ModelCase cases[] = {
      {"namespace beyond the table",
       [](AddressSpace& s) { (void)s.insert_node(Node::make(NodeId::numeric(7, 1), "x", ObjectAttributes{})); },
       V::NamespaceOutOfRange},
      {"scalar with dimensions",
       [](AddressSpace& s) { s.find_node(ns1(11))->as<VariableAttributes>()->array_dimensions = {2}; },
       V::InvalidValueRank},
      {"rank below -3", [](AddressSpace& s) { s.find_node(ns1(11))->as<VariableAttributes>()->value_rank = -4; },
       V::InvalidValueRank},
      {"missing inverse",
       [](AddressSpace& s) {
         // Pushed into one node's list without its partner, which add_reference would have
         // recorded at the other end.
         s.find_node(ns1(11))->references.push_back({ns0(kOrganizes), ns1(10), true});
       },
       V::MissingInverse},
      {"missing target",
       [](AddressSpace& s) {
         s.find_node(ns1(11))->references.push_back({ns0(kOrganizes), ns1(999), true});
       },
       V::MissingTarget},
      {"type definition to an object type",
       [](AddressSpace& s) {
         // Drops the node's references here and their partners at the folder and the old type.
         // Otherwise a missing inverse or a second type definition could be reported in place of
         // the wrong kind of type.
         s.find_node(ns1(11))->references.clear();
         std::erase_if(s.find_node(ns0(node_ids::Objects))->references,
                       [](const Reference& r) { return r.target_id == ns1(11); });
         std::erase_if(s.find_node(ns0(node_ids::BaseDataVariableType))->references,
                       [](const Reference& r) { return r.target_id == ns1(11); });
         (void)s.add_reference(ns1(11), ns0(node_ids::HasTypeDefinition), true, ns0(node_ids::BaseObjectType));
       },
       V::InvalidTypeDefinition},
      {"reference of an object",
       [](AddressSpace& s) { (void)s.add_reference(ns1(10), ns0(node_ids::Objects), true, ns1(11)); },
       V::InvalidReferenceType},
  };
  for (const auto& k : cases) {
    // Each row damages its own copy, so violations do not pile up and the fixture's space stays
    // whole.
    AddressSpace copy = space;
    k.edit(copy);
    auto r = address_space::validate_model(copy);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error(), k.expected) << k.what << ": " << address_space::name(r.error());
  }
}

// ---- Query ----

TEST_F(Fixture, QueryFirstAndNextPage) {
  auto c = ctx();
  // Asks for nodes whose type is exactly FolderType, without subtypes, and for attribute 3, the
  // browse name, of each.
  const services::NodeTypeDescription folders{ns0(node_ids::FolderType), false, {{{}, 3}}};
  const auto first = services::query_first_op(c, std::span(&folders, 1), false, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data_sets.size(), 2u);
  ASSERT_TRUE(first->continuation_point);
  std::size_t total = first->data_sets.size();
  ByteString point = first->continuation_point;
  while (point) {
    auto next = services::query_next_op(c, *point, false);
    ASSERT_TRUE(next);
    total += next->data_sets.size();
    // Follows the point handed out with each page; a null one ends the loop. The total must then
    // equal the count found by scanning the whole space below, so no node is skipped or repeated
    // unnoticed.
    point = next->continuation_point;
  }
  std::size_t folders_in_space = 0;
  for (const auto& [id, n] : space.nodes)
    if (address_space::type_definition_of(space, id) == ns0(node_ids::FolderType)) ++folders_in_space;
  EXPECT_EQ(total, folders_in_space);
  // The point of the first page was used up by the loop and is no longer accepted.
  EXPECT_EQ(services::query_next_op(c, *first->continuation_point, false).error(), codes::kBadContinuationPointInvalid);

  EXPECT_EQ(services::query_first_op(c, {}, false, 0).error(), codes::kBadNothingToDo);
  EXPECT_EQ(services::query_first_op(c, std::span(&folders, 1), true, 0).error(), StatusCode{0x80450000u});
  const services::NodeTypeDescription text_type{NodeId::string(0, "x"), false, {}};
  EXPECT_EQ(services::query_first_op(c, std::span(&text_type, 1), false, 0).error(), codes::kBadTypeDefinitionInvalid);
  // One more than a request may hold, so the limit itself is tested and not just some large
  // number.
  const std::vector<services::NodeTypeDescription> many(ServicesState::kMaxQueryNodeTypes + 1, folders);
  EXPECT_EQ(services::query_first_op(c, many, false, 0).error(), codes::kBadTooManyOperations);
}

// As with Browse: ten points per session whatever the others hold. A QueryFirst that leaves data
// sets over while its session holds ten is refused; one whose answer fits still succeeds.
TEST_F(Fixture, QueryContinuationPointsAreEachSessionsOwn) {
  constexpr auto kLimit = ServicesState::kMaxQueryContinuationsPerSession;
  // With subtypes this matches the variables of the whole space, so a limit of one data set is
  // sure to leave some over and need a point.
  const services::NodeTypeDescription variables{ns0(node_ids::BaseVariableType), true, {{{}, 3}}};
  auto first = [&](SessionId16 key, std::uint32_t max_data_sets = 1) {
    auto c = ctx(key);
    return services::query_first_op(c, std::span(&variables, 1), false, max_data_sets);
  };
  // The time passed in lets a point grow old without waiting; by default a call happens at 0, the
  // same moment at which the points were made.
  auto next = [&](SessionId16 key, const ByteString& point, bool release = false, std::int64_t at_ms = 0) {
    auto c = ctx(key, at_ms);
    return services::query_next_op(c, *point, release);
  };
  std::vector<std::vector<ByteString>> held(12);
  for (std::uint8_t s = 1; s <= held.size(); ++s)
    for (std::size_t k = 0; k < kLimit; ++k) {
      auto page = first({s});
      ASSERT_TRUE(page && page->continuation_point) << +s;
      held[s - 1].push_back(page->continuation_point);
    }

  // Unlike Browse, which frees the session's oldest point, an eleventh query is refused and the
  // ten held stay as they are, as the counts below confirm.
  EXPECT_EQ(first({1}).error(), codes::kBadNoContinuationPoints);
  const auto whole = first({1}, ServicesState::kMaxQueryDataSets);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->continuation_point) << "an answer that fits needs no point";
  for (std::uint8_t s = 1; s <= held.size(); ++s) EXPECT_EQ(state.query_continuations.held({s}), kLimit) << +s;
  EXPECT_EQ(next({2}, held[0][0]).error(), codes::kBadContinuationPointInvalid) << "another session's point";
  EXPECT_TRUE(next({1}, held[0][0]));

  // A release hands out nothing and makes room.
  const auto released = next({1}, held[0][1], true);
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->data_sets.empty());
  EXPECT_FALSE(released->continuation_point);
  EXPECT_EQ(next({1}, held[0][1]).error(), codes::kBadContinuationPointInvalid);
  // The release took the session from ten to nine, so a query that needs a point is accepted
  // again.
  EXPECT_TRUE(first({1}));

  // Sixty seconds after its QueryFirst a point is gone, used or not; an ended session's at once.
  EXPECT_EQ(next({2}, held[1][0], false, ServicesState::kQueryContinuationLifetimeMs).error(),
            codes::kBadContinuationPointInvalid);
  // One call at the later time clears the expired points of all the sessions, not just those of
  // the session that made it.
  EXPECT_EQ(state.query_continuations.size(), 0u);
  ASSERT_TRUE(first({3}));
  state.end_session({3});
  EXPECT_EQ(state.query_continuations.size(), 0u);
}

}  // namespace
}  // namespace velk::opcua
