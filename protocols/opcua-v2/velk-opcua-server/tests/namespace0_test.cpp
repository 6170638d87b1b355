/*
 * Checks what namespace0::build puts into an address space: its nodes, their references and
 * values, the byte encoders behind the argument and enum lists, and the subtype walk over the
 * result. Tests that only read share one space through built(), with node() and value() as lookups
 * that record a failure and hand back an empty object instead of stopping. Tests that change a
 * space, or need other starting conditions, build their own. Expected figures are written out by
 * hand, so a change to the catalogue shows up as a changed count, list or table row.
 */
#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/history.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/services.hpp"
#include "velk/opcua/subscription.hpp"
#include "velk/opcua/type_ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace velk::opcua;

namespace {

// The namespace defaults to 0, so a bare number in these tests is a namespace 0 identifier;
// nid(84) and nid(84, 1) are different nodes.
NodeId nid(std::uint32_t id, std::uint16_t ns = 0) { return NodeId::numeric(ns, id); }

// Fixed, so that stored times can be compared exactly, and not zero, because the build takes a
// start time of zero as not yet set.
constexpr DateTime kNow{133'000'000'000'000'000};

// A null byte string and an empty one both give an empty text. Two digits per byte keep the
// positions fixed: 14 becomes 0E, not E.
std::string hex(const ByteString& b) {
  std::string s;
  if (!b) return s;
  for (auto c : *b) s += fmt::format("{:02X}", c);
  return s;
}

// A built namespace 0, shared by the tests that only read it.
const AddressSpace& built() {
  // Initialised on the first call, so a failed build is reported in whichever test gets here
  // first. The space is const because a change made by one test would be seen by the tests that
  // run after it.
  static const AddressSpace space = [] {
    AddressSpace s;
    EXPECT_EQ(namespace0::build(s, kNow), namespace0::kNodeCount);
    return s;
  }();
  return space;
}

// A missing id fails the test without ending it: the caller gets a static empty node, so the
// returned reference stays valid after the call.
const Node& node(std::uint32_t id) {
  const Node* n = built().find_node(nid(id));
  EXPECT_NE(n, nullptr) << "i=" << id;
  static const Node none;
  return n ? *n : none;
}

// Fails for a missing node and for a node of another class, and answers an empty Variant in both
// cases. A table row that wants Variant{} would then compare equal, but the failure recorded here
// still fails the test.
const Variant& value(std::uint32_t id) {
  static const Variant none;
  const auto* v = node(id).as<VariableAttributes>();
  EXPECT_NE(v, nullptr) << "i=" << id << " is not a Variable";
  return v ? v->value.value : none;
}

// Counts stored entries rather than links: a link held at both ends, forward at its source and
// inverse at its target, adds two.
std::size_t entry_count(const AddressSpace& s) {
  std::size_t n = 0;
  for (const auto& [id, node] : s.nodes) n += node.references.size();
  return n;
}

}  // namespace

TEST(Namespace0, BuildCounts) {
  const AddressSpace& space = built();
  EXPECT_EQ(space.nodes.size(), namespace0::kNodeCount);
  // Links are kept at both ends. The forward entries tallied below add up to 206 + 120 + 114 + 97
  // + 62 + 62 + 5 + 2 = 668, and 2 * 668 = 1336. A link missing one of its ends breaks that
  // relation.
  EXPECT_EQ(entry_count(space), 1336u);
  EXPECT_EQ(space.start_time, kNow);

  std::map<std::uint32_t, int> per_type;
  std::map<NodeClass, int> per_class;
  for (const auto& [id, n] : space.nodes) {
    ++per_class[n.node_class()];
    // Counting forward entries alone takes each link once. The dereference needs a numeric
    // namespace 0 identifier for every reference type in use.
    for (const auto& r : n.references)
      if (r.is_forward) ++per_type[*r.reference_type_id.ns0_numeric()];
  }
  EXPECT_EQ(per_type, (std::map<std::uint32_t, int>{
                          {40, 206}, {46, 120}, {45, 114}, {35, 97}, {37, 62}, {47, 62}, {38, 5}, {39, 2}}));
  // Adds up to 170 + 51 + 37 + 27 + 26 + 14 + 10 = 335, which must equal kNodeCount. A new record
  // therefore has to appear here as well as in that constant.
  EXPECT_EQ(per_class, (std::map<NodeClass, int>{{NodeClass::Variable, 170},
                                                 {NodeClass::DataType, 51},
                                                 {NodeClass::Object, 37},
                                                 {NodeClass::ObjectType, 27},
                                                 {NodeClass::ReferenceType, 26},
                                                 {NodeClass::VariableType, 14},
                                                 {NodeClass::Method, 10}}));
}

// A build into a filled space has to fail on its first insertion. If it got further, it could add
// references a second time or overwrite values the server has changed since.
TEST(Namespace0, SecondBuildFailsAtRootAndChangesNothing) {
  AddressSpace space;
  ASSERT_EQ(namespace0::build(space, kNow), namespace0::kNodeCount);
  // A full copy, so the comparison covers attributes and reference lists and not just the set of
  // ids.
  const auto before = space.nodes;
  // The time is one tick later than in the first build, so a second build that rewrote the stored
  // current time would differ from the copy.
  EXPECT_EQ(namespace0::build(space, DateTime{kNow.ticks + 1}), std::unexpected(AddressSpaceError::DuplicateNode));
  EXPECT_EQ(space.nodes, before);
  EXPECT_EQ(entry_count(space), 1336u);
  EXPECT_EQ(space.start_time, kNow);
}

// Shows the two phases of the build: nodes are inserted first, in catalogue order, and references
// are added only once all of them are in. A clash in the first phase thus leaves nodes without any
// links.
TEST(Namespace0, CatalogueIdAlreadyPresentStopsBeforeAnyReference) {
  AddressSpace space;
  // An id from the middle of the catalogue, so that there are records both before and after the
  // clash to look at.
  const Node own = Node::make(nid(2253), "Mine", ObjectAttributes{});
  ASSERT_EQ(space.insert_node(own), (std::expected<void, AddressSpaceError>{}));
  // The same number in another namespace is another node.
  ASSERT_EQ(space.insert_node(Node::make(nid(84, 1), "Root1", ObjectAttributes{})),
            (std::expected<void, AddressSpaceError>{}));

  EXPECT_EQ(namespace0::build(space, kNow), std::unexpected(AddressSpaceError::DuplicateNode));
  // The node that was there first wins; the build must not replace it or merge into it.
  EXPECT_EQ(*space.find_node(nid(2253)), own);
  EXPECT_NE(space.find_node(nid(84)), nullptr) << "records before the clash stay inserted";
  EXPECT_EQ(space.find_node(nid(2254)), nullptr) << "records after it are discarded";
  // The 2 are the nodes inserted by this test. The 20 are 10 folders plus 5 rules with one
  // NamingRule each, 10 + 5 * 2, so reordering the catalogue ahead of 2253 changes this number.
  EXPECT_EQ(space.nodes.size(), 2u + 20u);  // ten folders and five rules with their NamingRules precede Server
  EXPECT_EQ(entry_count(space), 0u);
}

// Covers the values that depend on the space and the clock at build time. A start time of zero is
// replaced by the given time and any other is kept: 0 becomes kNow in the first row, while 5 stays
// 5 in the second. In the last row both are zero, and zero is stored.
TEST(Namespace0, BuildTimeValues) {
  const struct {
    const char* what;
    DateTime start, now;
    std::vector<std::string> namespaces;
    DateTime want_start;
  } rows[] = {
      {"fresh space", DateTime{0}, kNow, {"http://opcfoundation.org/UA/"}, kNow},
      {"start time kept", DateTime{5}, kNow, {"http://opcfoundation.org/UA/", "urn:a", "urn:b"}, DateTime{5}},
      {"clock before 1970", DateTime{0}, DateTime{0}, {"http://opcfoundation.org/UA/"}, DateTime{0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    AddressSpace space;
    // Both fields have to be set before the build, which reads them to fill the variables checked
    // below.
    space.start_time = r.start;
    space.namespace_uris = r.namespaces;
    ASSERT_EQ(namespace0::build(space, r.now), namespace0::kNodeCount);
    EXPECT_EQ(space.start_time, r.want_start);
    // Returns a copy of the whole data value, so status and timestamps can be checked along with
    // the value.
    const auto stored = [&](std::uint32_t id) { return space.find_node(nid(id))->as<VariableAttributes>()->value; };
    EXPECT_EQ(stored(2257).value, Variant{ScalarValue{r.want_start}});
    EXPECT_EQ(stored(2258).value, Variant{ScalarValue{r.now}});
    EXPECT_EQ(stored(2255).value, Variant{ArrayValue{std::vector<String>(r.namespaces.begin(), r.namespaces.end())}});
    EXPECT_EQ(stored(2257).status, StatusCode::good());
    // The stored value carries no timestamps of its own; a time written here at build would grow
    // stale while the server runs.
    EXPECT_FALSE(stored(2257).source_timestamp);
    EXPECT_FALSE(stored(2257).server_timestamp);
  }
}

// Index 0 is taken by the OPC UA namespace itself, so the first one registered gets 1.
// Registration comes after the build here, so it must also refresh variable 2255, which the build
// had already filled with the shorter table.
TEST(Namespace0, ApplicationNamespaceBecomesIndexOne) {
  AddressSpace space;
  ASSERT_EQ(namespace0::build(space, kNow), namespace0::kNodeCount);
  EXPECT_EQ(space.register_namespace("urn:velk:braskone:opcua-sim:opc-1"), 1);
  const std::vector<String> table{"http://opcfoundation.org/UA/", "urn:velk:braskone:opcua-sim:opc-1"};
  EXPECT_EQ(space.find_node(nid(2255))->as<VariableAttributes>()->value.value, Variant{ArrayValue{table}});
}

// Compares whole vectors, so the order of the entries counts as well as their content. In both
// lists the inverse entry to the parent comes first, and the forward entries follow in the order
// the catalogue adds them, not sorted by type or target.
TEST(Namespace0, ServerAndTypesReferenceLists) {
  const auto fwd = [](std::uint32_t type, std::uint32_t target) { return Reference{nid(type), nid(target), true}; };
  EXPECT_EQ(node(2253).references, (std::vector<Reference>{
                                       {nid(35), nid(85), false},
                                       fwd(40, 2004),
                                       fwd(47, 2295),
                                       fwd(47, 2296),
                                       fwd(47, 12873),
                                       fwd(47, 11492),
                                       fwd(47, 2268),
                                       fwd(46, 2255),
                                       fwd(46, 2254),
                                       fwd(46, 2267),
                                       fwd(46, 2994),
                                       fwd(47, 2256),
                                       fwd(47, 2274),
                                   }));
  // The last two targets show that entries for one reference type need not be adjacent: the type
  // definition, 40 to 61, stands between the Organizes entries, type 35.
  EXPECT_EQ(node(86).references, (std::vector<Reference>{
                                     {nid(35), nid(84), false},
                                     fwd(35, 88),
                                     fwd(35, 89),
                                     fwd(35, 90),
                                     fwd(35, 91),
                                     fwd(40, 61),
                                     fwd(35, 17708),
                                     fwd(35, 3048),
                                 }));
}

// Each Object and Variable needs exactly one type definition, with node 84 as the single
// exception. Both none and two are failures, which is why the entries are counted and not merely
// searched for.
TEST(Namespace0, TypeDefinitionsAndUnlinkedMethods) {
  for (const auto& [id, n] : built().nodes) {
    const auto cls = n.node_class();
    if (cls != NodeClass::Object && cls != NodeClass::Variable) continue;
    const auto type_definitions = std::ranges::count_if(
        n.references, [](const Reference& r) { return r.is_forward && r.reference_type_id == nid(40); });
    EXPECT_EQ(type_definitions, id == nid(84) ? 0 : 1) << fmt::format("{}", id);
  }
  // These methods exist as nodes but have no entries in either direction, so they can be found by
  // id and not by browsing.
  for (std::uint32_t m : {9027u, 9028u, 3863u, 9111u, 9113u}) EXPECT_TRUE(node(m).references.empty()) << m;
  // ServerStatus gets its type definition after its six components.
  EXPECT_EQ(node(2256).references.back(), (Reference{nid(40), nid(2138), true}));
  // The opposite end of one of those six component links: the same reference type, with 2256 as
  // target and the direction reversed.
  EXPECT_EQ(node(2260).references.front(), (Reference{nid(47), nid(2256), false}));
}

// Generic clients walk the type trees up to their roots and resolve paths through the hierarchy.
TEST(Namespace0, EveryTypeHasASupertypeAndChildrenHaveDistinctNames) {
  // The four roots are the only types allowed to have no supertype. Every other type must have
  // exactly one, as a walk upwards would otherwise stop early or have to choose between two
  // parents.
  const std::vector<NodeId> roots{nid(node_ids::BaseObjectType), nid(node_ids::BaseVariableType),
                                  nid(node_ids::BaseDataType), nid(node_ids::References)};
  for (const auto& [id, n] : built().nodes) {
    const auto cls = n.node_class();
    const bool type = cls == NodeClass::ObjectType || cls == NodeClass::VariableType || cls == NodeClass::DataType ||
                      cls == NodeClass::ReferenceType;
    // The supertype is found from the subtype's side, as an inverse HasSubtype entry; the forward
    // entry is held by the supertype.
    const auto supertypes = std::ranges::count_if(n.references, [](const Reference& r) {
      return !r.is_forward && r.reference_type_id == nid(node_ids::HasSubtype);
    });
    if (type) {
      EXPECT_EQ(supertypes, std::ranges::count(roots, id) ? 0 : 1) << fmt::format("{}", id);
    }

    std::map<std::string, NodeId> children;
    for (const auto& r : n.references) {
      // Non-hierarchical links, such as the type definition from 86 to 61, are left out, since
      // their targets are not children and may share a name with one.
      if (!r.is_forward ||
          !address_space::is_subtype(built(), r.reference_type_id, nid(node_ids::HierarchicalReferences)))
        continue;
      // emplace keeps the first child when the name is already taken, and `at` then points to it.
      // Reaching the same node twice, through two reference types, is allowed; two different nodes
      // under one name are not, because a path with that name would be ambiguous. Names alone
      // suffice as keys, since the built browse names are all in namespace 0.
      const auto [at, added] = children.emplace(node(*r.target_id.ns0_numeric()).browse_name.name, r.target_id);
      EXPECT_TRUE(added || at->second == r.target_id) << fmt::format("{} has two children named {}", id, at->first);
    }
  }
}

// Walks all nodes for the attributes the catalogue does not spell out one by one, and names the
// few nodes that differ. A new exception has to be added to the matching condition here.
TEST(Namespace0, EveryNodeHasTheCommonDefaults) {
  for (const auto& [id, n] : built().nodes) {
    EXPECT_EQ(n.display_name, (LocalizedText{std::nullopt, n.browse_name.name})) << n.browse_name.name;
    EXPECT_EQ(n.browse_name.namespace_index, 0);
    EXPECT_EQ(n.description, LocalizedText{});
    EXPECT_EQ(n.write_mask, 0u);
    EXPECT_FALSE(n.role_permissions);
    if (const auto* o = n.as<ObjectAttributes>()) {
      // 2253 is the only object that offers events; a 1 elsewhere would invite clients to
      // subscribe to a node that announces none today.
      EXPECT_EQ(o->event_notifier, id == nid(2253) ? 1 : 0);
    }
    if (const auto* v = n.as<VariableAttributes>()) {
      // Bit 0 is read and bit 1 is write, so 1 is read-only and 3 is both. 2294 is the only
      // variable open to writing.
      EXPECT_EQ(v->access_level, id == nid(2294) ? 3 : 1) << n.browse_name.name;
      EXPECT_EQ(v->user_access_level, v->access_level);
      EXPECT_FALSE(v->historizing);
    }
    if (const auto* m = n.as<MethodAttributes>()) {
      EXPECT_TRUE(m->executable && m->user_executable);
      // Only the two methods that hang below 2253 as components point back to a declaration. The
      // others must leave it unset.
      EXPECT_EQ(m->method_declaration_id.has_value(), id == nid(12873) || id == nid(11492));
    }
  }
  EXPECT_EQ(node(12873).as<MethodAttributes>()->method_declaration_id, nid(12871));
}

// Spot checks of catalogue lines that are easy to mistype.
TEST(Namespace0, CatalogueValues) {
  const auto u32 = [](std::uint32_t v) { return Variant{ScalarValue{v}}; };
  const auto text = [](std::string s) { return Variant{ScalarValue{String{std::move(s)}}}; };
  // The comparison covers the type held by the Variant as well as the number: a std::uint8_t 1 and
  // a std::int32_t 1 are different values, so each row spells out the exact type. Variant{} means
  // that no value is stored, which differs from an array with no elements, as in the row for 2269.
  const struct {
    std::uint32_t id;
    Variant want;
  } rows[] = {
      {2254, Variant{ArrayValue{std::vector<String>{"urn:velk:opcua-v2:server"}}}},
      {2269, Variant{ArrayValue{std::vector<String>{}}}},
      {2271, Variant{ArrayValue{std::vector<String>{"en"}}}},
      {2267, Variant{ScalarValue{std::uint8_t{1}}}},
      {2259, Variant{ScalarValue{std::int32_t{0}}}},
      {2261, text("Velk OPC UA V2")},
      {2262, text("urn:velk:opcua-v2")},
      {2263, text("VelkIIoT")},
      {2264, text("0.1")},
      {2265, text("dev")},
      {2266, Variant{ScalarValue{DateTime{0}}}},
      {2993, text("")},
      {2256, Variant{}},
      {2272, Variant{ScalarValue{0.0}}},
      {11702, u32(4294967295u)},
      {31916, u32(1000)},
      {31770, u32(10000)},
      {11565, u32(1000)},
      {11714, u32(1000)},
      {11273, u32(0)},
      {2294, Variant{ScalarValue{true}}},
      {2051, Variant{ScalarValue{std::uint16_t{1}}}},
      {2042, Variant{}},
      {2053, Variant{ScalarValue{DateTime{0}}}},
      {111, Variant{ScalarValue{std::int32_t{1}}}},
      {114, Variant{ScalarValue{std::int32_t{3}}}},
      {3709, Variant{ScalarValue{std::int32_t{0}}}},
      {7650, Variant{ScalarValue{LocalizedText{std::nullopt, "Argument"}}}},
      {104, text("")},
      {7617, Variant{}},
      {3707, Variant{ArrayValue{std::vector<ExtensionObject>{}}}},
      {7611, Variant{ArrayValue{std::vector<LocalizedText>{{std::nullopt, "None"},
                                                           {std::nullopt, "Cold"},
                                                           {std::nullopt, "Warm"},
                                                           {std::nullopt, "Hot"},
                                                           {std::nullopt, "Transparent"},
                                                           {std::nullopt, "HotAndMirrored"}}}}},
  };
  for (const auto& r : rows) EXPECT_EQ(value(r.id), r.want) << "i=" << r.id;

  // std::get throws if another type is held, which the test framework reports as a failure of this
  // test.
  const auto& summary = std::get<ExtensionObject>(*value(2275).scalar());
  EXPECT_EQ(summary.type_id, nid(type_ids::ServerDiagnosticsSummaryDataType));
  // The summary consists of 12 counters of 4 bytes each, 12 * 4 = 48, all starting at zero.
  EXPECT_EQ(summary.body, Bytes::from_vector(Buffer(48, 0)));
}

// Clients size their requests by the continuation points the capabilities announce per session:
// what a session gets must be what is announced.
TEST(Namespace0, AnnouncedContinuationPointsAreEachSessionsOwn) {
  // The expected side is read from the service constants and not written as numbers, so raising a
  // limit without raising the announced value fails here.
  const struct {
    std::uint32_t id;
    std::size_t enforced;
  } rows[] = {
      {node_ids::Server_ServerCapabilities_MaxBrowseContinuationPoints,
       ServicesState::kMaxBrowseContinuationsPerSession},
      {node_ids::Server_ServerCapabilities_MaxQueryContinuationPoints, ServicesState::kMaxQueryContinuationsPerSession},
      {node_ids::Server_ServerCapabilities_MaxHistoryContinuationPoints, history::kMaxContinuationsPerSession},
  };
  for (const auto& r : rows)
    EXPECT_EQ(value(r.id), Variant{ScalarValue{static_cast<std::uint16_t>(r.enforced)}}) << "i=" << r.id;
}

// Clients size their subscriptions and items by what ServerCapabilities announces: each number is
// the one the subscription services enforce.
TEST(Namespace0, AnnouncedSubscriptionLimitsAreTheEnforcedOnes) {
  // Default constructed, so the catalogue has to agree with the defaults. A server run with other
  // limits is not covered by this comparison.
  const subscription::Limits enforced;
  const struct {
    std::uint32_t id;
    std::size_t enforced;
  } rows[] = {
      {node_ids::Server_ServerCapabilities_MaxSubscriptions, enforced.max_subscriptions},
      {node_ids::Server_ServerCapabilities_MaxSubscriptionsPerSession, enforced.max_subscriptions_per_session},
      {node_ids::Server_ServerCapabilities_MaxMonitoredItems, enforced.max_monitored_items},
  };
  for (const auto& r : rows)
    EXPECT_EQ(value(r.id), Variant{ScalarValue{static_cast<std::uint32_t>(r.enforced)}}) << "i=" << r.id;
}

// Clients split their history requests by the limits OperationLimits announces: each is the one
// HistoryRead and HistoryUpdate enforce, and it hangs where clients look for it.
TEST(Namespace0, AnnouncedHistoryLimitsAreTheEnforcedOnes) {
  // Holds the node whose reference list must name each limit; a correct value on an unlinked
  // variable would never be found by browsing.
  const Node& limits = node(node_ids::Server_ServerCapabilities_OperationLimits);
  for (const std::uint32_t id : {node_ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryReadData,
                                 node_ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryReadEvents,
                                 node_ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryUpdateData,
                                 node_ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryUpdateEvents}) {
    // All four share one constant. It is passed without a cast, so its own type selects the scalar
    // type and has to match the stored one.
    EXPECT_EQ(value(id), Variant{ScalarValue{history::wire::kMaxNodesPerRequest}}) << "i=" << id;
    EXPECT_TRUE(std::ranges::any_of(limits.references,
                                    [&](const Reference& r) {
                                      return r.is_forward && r.reference_type_id == nid(node_ids::HasProperty) &&
                                             r.target_id == nid(id);
                                    }))
        << "i=" << id;
  }
}

// Covers attributes other than the value, picking nodes where neighbouring entries differ so that
// a shifted column would show.
TEST(Namespace0, CatalogueAttributes) {
  const auto variable = [](std::uint32_t id) { return *node(id).as<VariableAttributes>(); };
  EXPECT_EQ(variable(12874).array_dimensions, (std::vector<std::uint32_t>{1}));
  // A dimension of 0 means an array of no fixed length. That is not the same as the empty list
  // expected for 3707, which states no dimensions although its rank is 1.
  EXPECT_EQ(variable(11493).array_dimensions, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(variable(3707).array_dimensions, (std::vector<std::uint32_t>{}));
  EXPECT_EQ(variable(3707).value_rank, 1);
  EXPECT_EQ(variable(2255).minimum_sampling_interval, 1000.0);
  EXPECT_EQ(variable(2257).minimum_sampling_interval, 0.0);
  EXPECT_EQ(variable(9011).data_type, nid(21));
  EXPECT_EQ(variable(2271).data_type, nid(295));

  const auto vt = *node(2196).as<VariableTypeAttributes>();
  EXPECT_EQ(vt.value_rank, 1);
  EXPECT_EQ(vt.array_dimensions, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(vt.value->value, Variant{ArrayValue{std::vector<ExtensionObject>{}}});
  // A variable type may have no default value at all, as here, or an empty list as its default, as
  // 2196 above.
  EXPECT_FALSE(node(2138).as<VariableTypeAttributes>()->value);
  // A rank of -2 accepts scalars and arrays of any number of dimensions.
  EXPECT_EQ(node(68).as<VariableTypeAttributes>()->value_rank, -2);
  EXPECT_TRUE(node(62).as<VariableTypeAttributes>()->is_abstract);

  // Mixes three node classes in one table. A node has the attributes of one class, so at most one
  // of the three lookups below applies to it. Variable types are not among them, which is why 62
  // is checked on its own above.
  const struct {
    std::uint32_t id;
    bool is_abstract;
  } abstracts[] = {{17602, true}, {58, false}, {2041, true}, {2782, true}, {2829, false}, {24, true},
                   {26, false},   {22, false}, {29, false},  {31, true},   {35, false}};
  for (const auto& a : abstracts) {
    const Node& n = node(a.id);
    bool is_abstract = false;
    if (const auto* t = n.as<ObjectTypeAttributes>()) is_abstract = t->is_abstract;
    if (const auto* t = n.as<DataTypeAttributes>()) is_abstract = t->is_abstract;
    if (const auto* t = n.as<ReferenceTypeAttributes>()) is_abstract = t->is_abstract;
    EXPECT_EQ(is_abstract, a.is_abstract) << "i=" << a.id;
  }
  EXPECT_TRUE(node(41).as<ReferenceTypeAttributes>()->symmetric);
  EXPECT_FALSE(node(45).as<ReferenceTypeAttributes>()->symmetric);
  EXPECT_EQ(node(51).as<ReferenceTypeAttributes>()->inverse_name, (LocalizedText{std::nullopt, "StateOf"}));
  EXPECT_EQ(node(52).as<ReferenceTypeAttributes>()->inverse_name, (LocalizedText{std::nullopt, "StateOf"}));
  EXPECT_EQ(node(298).browse_name.name, "Default Binary");
}

TEST(Namespace0, DataTypeDefinitions) {
  // The explicit return type hands out a reference into the shared space, which lives until the
  // program ends; a deduced type would copy the definition on each call.
  const auto definition = [](std::uint32_t id) -> const std::optional<DataTypeDefinition>& {
    return node(id).as<DataTypeAttributes>()->definition;
  };
  // A data type without a definition leaves the optional empty, so the calls below dereference
  // only ids known to have one.
  EXPECT_FALSE(definition(7));
  const auto server_state = std::get<EnumDefinition>(definition(852)->definition);
  // Stops the test on a wrong size, since front() and back() need a field to be there.
  ASSERT_EQ(server_state.fields.size(), 8u);
  EXPECT_EQ(server_state.fields.front().name, "Running");
  EXPECT_EQ(server_state.fields.back(), (EnumField{7, {std::nullopt, "Unknown"}, {}, "Unknown"}));
  // Values in entry order, not sorted.
  std::vector<std::int64_t> masks;
  for (const auto& f : std::get<EnumDefinition>(definition(12552)->definition).fields) masks.push_back(f.value);
  // 15 is the combination of the single bits before it, 1 + 2 + 4 + 8, so the values are neither
  // consecutive nor usable as positions in the list.
  EXPECT_EQ(masks, (std::vector<std::int64_t>{0, 1, 2, 4, 8, 15}));

  const auto status = std::get<StructureDefinition>(definition(862)->definition);
  EXPECT_EQ(status.base_data_type, nid(22));
  EXPECT_FALSE(status.is_union);
  ASSERT_EQ(status.fields.size(), 6u);
  // The field refers by id to the enumeration 852 checked above, with rank -1 for a scalar.
  EXPECT_EQ(status.fields[2], (StructureField{"State", {}, nid(852), -1, {}, 0, false}));
  EXPECT_EQ(status.fields[5].name, "ShutdownReason");
  EXPECT_EQ(std::get<StructureDefinition>(definition(7594)->definition).fields.size(), 3u);
}

// Pins the binary layout: name length and name, type id, rank, array dimensions, description.
// Numbers are little-endian, so the 14 characters of SubscriptionId start with 0E000000 and rank
// -1 is FFFFFFFF. Only rank 1 writes a dimension, a count of 1 followed by a 0; ranks 0, 2 and 3
// write a count of 0, as a scalar does.
TEST(Namespace0Encoders, ArgumentBytes) {
  const struct {
    std::string_view name;
    std::uint32_t type;
    std::int32_t rank;
    std::string body;
  } rows[] = {
      {"SubscriptionId", 7, -1,
       "0E000000"
       "537562736372697074696F6E4964"
       "0007"
       "FFFFFFFF"
       "00000000"
       "00"},
      {"ServerHandles", 7, 1,
       "0D000000"
       "53657276657248616E646C6573"
       "0007"
       "01000000"
       "01000000"
       "00000000"
       "00"},
      {"x", 15, 0,
       "01000000"
       "78"
       "000F"
       "00000000"
       "00000000"
       "00"},
      {"x", 15, 2,
       "01000000"
       "78"
       "000F"
       "02000000"
       "00000000"
       "00"},
      {"x", 15, 3,
       "01000000"
       "78"
       "000F"
       "03000000"
       "00000000"
       "00"},
      {"", 21, -1,
       "00000000"
       "0015"
       "FFFFFFFF"
       "00000000"
       "00"},
  };
  for (const auto& r : rows) {
    const auto arg = namespace0::encode_argument(r.name, nid(r.type), r.rank);
    EXPECT_EQ(arg.type_id, nid(type_ids::Argument));
    EXPECT_EQ(arg.encoding, ExtensionObjectEncoding::Binary);
    EXPECT_EQ(hex(arg.body), r.body) << r.name << " " << r.rank;
  }
  // 4 + 14 for the name, 2 for the type id, 4 for the rank, 4 for the dimension count and 1 for
  // the description make 29.
  EXPECT_EQ(namespace0::encode_argument("SubscriptionId", nid(7), -1).body->size(), 29u);
  // The name is one byte shorter, but the single dimension adds 4: 4 + 13 + 2 + 4 + 8 + 1 = 32.
  EXPECT_EQ(namespace0::encode_argument("ServerHandles", nid(7), 1).body->size(), 32u);
}

// The entries are neither sorted nor all positive, so the output must follow the input order and
// the value must be written as a signed 64-bit number: -1 fills all eight bytes with FF.
TEST(Namespace0Encoders, EnumValueTypeBytes) {
  const namespace0::EnumEntry entries[] = {{"Mandatory", 1}, {"", -1}, {"All", 15}, {"None", 0}};
  const auto v = namespace0::encode_enum_value_type(entries);
  const auto& values = std::get<std::vector<ExtensionObject>>(*v.array());
  ASSERT_EQ(values.size(), 4u);
  for (const auto& e : values) EXPECT_EQ(e.type_id, nid(type_ids::EnumValueType));
  // Value, DisplayName (text only), empty Description.
  EXPECT_EQ(hex(values[0].body),
            "0100000000000000"
            "02"
            "09000000"
            "4D616E6461746F7279"
            "00");
  // 8 for the value, 1 for the mask, 4 + 9 for the text and 1 for the description make 23.
  EXPECT_EQ(values[0].body->size(), 23u);
  EXPECT_EQ(hex(values[1].body),
            "FFFFFFFFFFFFFFFF"
            "02"
            "00000000"
            "00");
  EXPECT_EQ(hex(values[2].body),
            "0F00000000000000"
            "02"
            "03000000"
            "416C6C"
            "00");

  // No entries still give an array of extension objects with length 0, not a Variant without a
  // value.
  EXPECT_EQ(namespace0::encode_enum_value_type({}), Variant{ArrayValue{std::vector<ExtensionObject>{}}});
  // Compares only which element type the array holds; the next line checks its length, as many as
  // the fields of 12552 in DataTypeDefinitions.
  EXPECT_EQ(value(12553).array()->index(), ArrayValue{std::vector<ExtensionObject>{}}.index());
  EXPECT_EQ(array_length(*value(12553).array()), 6u);
}

// Ties the catalogue to the encoder: stored lists must equal what encode_argument gives for the
// same name, type and rank, whose bytes ArgumentBytes pins.
TEST(Namespace0Encoders, StoredArgumentLists) {
  const auto& args = std::get<std::vector<ExtensionObject>>(*value(12913).array());
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], namespace0::encode_argument("SubscriptionId", nid(7), -1));
  EXPECT_EQ(args[1], namespace0::encode_argument("MonitoredItemId", nid(7), -1));
  const auto& out = std::get<std::vector<ExtensionObject>>(*value(11494).array());
  EXPECT_EQ(out[1], namespace0::encode_argument("ClientHandles", nid(7), 1));
  EXPECT_EQ(array_length(*value(9030).array()), 2u);
  // A list without arguments is still stored as an array; without one, the dereference would have
  // nothing to read.
  EXPECT_EQ(array_length(*value(3072).array()), 0u);
}

// The relation is reflexive (35 and 35), directed (8995 is below 62, not the reverse) and followed
// over several steps: 294 is below 13 and 13 below 24, so 294 is below 24. Siblings such as 46 and
// 47 are not related.
TEST(Namespace0, SubtypeTests) {
  const struct {
    std::uint32_t candidate, base;
    bool want;
  } rows[] = {
      {8995, 62, true},  {48, 33, true},   {2829, 2041, true}, {7, 26, true},   {47, 31, true},  {35, 35, true},
      {62, 8995, false}, {294, 13, true},  {46, 47, false},    {294, 24, true}, {12, 24, true},  {13, 24, true},
      {338, 22, true},   {2033, 58, true}, {2034, 58, true},   {45, 33, true},  {45, 44, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(address_space::is_subtype(built(), nid(r.candidate), nid(r.base)), r.want)
        << r.candidate << " below " << r.base;
  // A candidate outside the space is a subtype of itself only.
  EXPECT_TRUE(address_space::is_subtype(built(), nid(5, 3), nid(5, 3)));
  // Even the root of all reference types is no base for an id the space does not hold, as there is
  // no node to start the walk from.
  EXPECT_FALSE(address_space::is_subtype(built(), nid(5, 3), nid(31)));
}
