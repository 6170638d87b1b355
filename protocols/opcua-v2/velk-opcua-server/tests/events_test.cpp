/*
 * Checks what happens to an event between the queue and a client: the queue's bound and serials,
 * the validation of a filter, the evaluation of its where clause, and the reading of single
 * fields. The helpers build filters as encoded bytes, from operand to element to whole filter, so
 * validate_event_filter and matches_where have to decode them as they would a client's.
 * server_event supplies the record that the tests push, match and read, and subtype takes the
 * place of a type tree with a single parent link.
 */
#include "velk/opcua/events.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace velk::opcua;
using namespace velk::opcua::events;

namespace {

// ---- encoders of filter parts, as a client sends them ----

void put_string(Buffer& b, std::string_view s) {
  // The size goes in as a signed 32-bit count of bytes and the text follows without a terminator,
  // so an empty string still takes four bytes.
  binary::put(b, static_cast<std::int32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Lays out a select operand: the type node, the number of browse names, each name as namespace 0
// and a string, an attribute id, and an index range. An empty path writes a count of 0 and no
// names, which the validation table expects to be refused.
Buffer operand_body(std::vector<std::string> path) {
  Buffer b;
  (void)binary::write_node_id(b, NodeId::numeric(0, node_ids::BaseEventType));
  binary::put(b, static_cast<std::int32_t>(path.size()));
  for (const auto& name : path) {
    binary::put(b, std::uint16_t{0});
    put_string(b, name);
  }
  binary::put(b, std::uint32_t{13});
  // A string length of -1 is a null string, so the operand carries no index range.
  binary::put(b, std::int32_t{-1});
  return b;
}

ExtensionObject field(std::vector<std::string> path) {
  return ExtensionObject::binary(type_ids::SimpleAttributeOperand, Bytes::from_vector(operand_body(std::move(path))));
}

// The value is written as a Variant, which carries its type with it. The where table depends on
// that: the number 1 as a 16-bit or as a 32-bit literal gives different answers for equality.
ExtensionObject literal(ScalarValue v) {
  Buffer b;
  const DecodeLimits limits{kStandardMaxString, kStandardMaxByteString, kStandardMaxArray};
  EXPECT_TRUE(binary::write_variant(b, Variant(std::move(v)), limits));
  return ExtensionObject::binary(type_ids::LiteralOperand, Bytes::from_vector(std::move(b)));
}

// Refers to another element of the where clause by its position. The index takes four bytes; a
// body_size of 5 makes resize append a zero byte, so the body no longer has the exact length of an
// index.
ExtensionObject element(std::uint32_t index, std::size_t body_size = 4) {
  Buffer b;
  binary::put(b, index);
  b.resize(body_size);
  return ExtensionObject::binary(type_ids::ElementOperand, Bytes::from_vector(std::move(b)));
}

struct Element {
  std::uint32_t op;
  std::vector<ExtensionObject> operands;
};

// The operand count is written per element, so a table row can give an operator too few operands
// and still be well-formed bytes.
Buffer where_bytes(const std::vector<Element>& elements) {
  Buffer b;
  binary::put(b, static_cast<std::int32_t>(elements.size()));
  for (const auto& e : elements) {
    binary::put(b, e.op);
    binary::put(b, static_cast<std::int32_t>(e.operands.size()));
    for (const auto& o : e.operands) EXPECT_TRUE(binary::write_extension_object(b, o));
  }
  return b;
}

// Leaves the first member empty, as matching needs only the where bytes.
StoredEventFilter where(const std::vector<Element>& elements) {
  return {{}, Bytes::from_vector(where_bytes(elements))};
}

// Repeats one operand `selects` times and appends `tail` unchecked. An empty tail is a filter
// without a where clause, the output of where_bytes is a proper one, and other bytes make a
// malformed end.
ExtensionObject event_filter(std::size_t selects, const Buffer& tail, std::vector<std::string> path = {"Message"}) {
  Buffer b;
  binary::put(b, static_cast<std::int32_t>(selects));
  for (std::size_t k = 0; k < selects; ++k) {
    auto o = operand_body(path);
    b.insert(b.end(), o.begin(), o.end());
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return ExtensionObject::binary(type_ids::EventFilter, Bytes::from_vector(std::move(b)));
}

// Each call takes a fresh event id, so two records are never the same event. Severity 1 and the
// event type are what the where table compares against.
EventRecord server_event(std::string message = "Address space model changed") {
  EventRecord r;
  r.source_name = "Server";
  r.message = std::move(message);
  r.event_type = NodeId::numeric(0, node_ids::GeneralModelChangeEventType);
  r.source_node = NodeId::numeric(0, node_ids::Server);
  r.event_id = fresh_event_id();
  r.severity = 1;
  return r;
}

// BaseEventType 2041 <- 2133; nothing else is a subtype.
bool subtype(const NodeId& sub, const NodeId& super) {
  // Reflexive, as a type counts as its own subtype; besides that it knows a single pair.
  return sub == super || (super == NodeId::numeric(0, node_ids::BaseEventType) &&
                          sub == NodeId::numeric(0, node_ids::GeneralModelChangeEventType));
}

// The same number in two types: equality on Severity holds for the 16-bit one only, while "greater
// or equal" and "between" compare across numeric types.
const ScalarValue kU16One = std::uint16_t{1};
const ScalarValue kI32One = std::int32_t{1};

TEST(EventQueue, SerialsBoundAndWrap) {
  EventQueue q;
  EventRecord first = server_event();
  // The id is copied out first because push takes the record by move; afterwards `first` can no
  // longer be asked for it.
  const Bytes id = first.event_id;
  EXPECT_EQ(q.next_dropped(), nullptr);
  EXPECT_EQ(q.push(std::move(first)), id);
  EXPECT_EQ(q.records().front().serial, 1u);
  for (int k = 1; k < 256; ++k) q.push(server_event());
  ASSERT_EQ(q.records().size(), 256u);
  // With 256 records the queue is full, and next_dropped names the one that the next push will
  // evict. Before that it is null, as a push costs nothing.
  ASSERT_NE(q.next_dropped(), nullptr);
  EXPECT_EQ(q.next_dropped()->serial, 1u);
  const std::uint64_t s = q.last_serial();
  EventRecord next = server_event("next");
  const Bytes next_id = next.event_id;
  EXPECT_EQ(q.push(std::move(next)), next_id);
  // The oldest gives way; the queue itself adds nothing (a loss is told to the items that had it).
  ASSERT_EQ(q.records().size(), 256u);
  EXPECT_EQ(q.records().back().serial, s + 1);
  EXPECT_EQ(q.records().back().message, "next");
  EXPECT_EQ(q.records().front().serial, 2u);

  EventQueue w;
  // The next serial after the largest 64-bit value would wrap to 0. That number is skipped, so the
  // record gets 1.
  w.set_last_serial(~std::uint64_t{0});
  w.push(server_event());
  EXPECT_EQ(w.records().back().serial, 1u);
}

TEST(EventFilterValidation, Table) {
  constexpr std::uint32_t kAggregateFilter = 730;  // an encoding no table names: the server decodes no such filter
  struct Case {
    const char* name;
    ExtensionObject filter;
    std::uint32_t expect;  // 0 none, 1 data change, 2 event filter, else the status
  };
  const Buffer none;
  // Two bytes are too few for the 32-bit element count that a where clause starts with.
  Buffer stray{1, 2};
  Buffer empty_where;
  binary::put(empty_where, std::int32_t{0});
  Buffer op99 = where_bytes({{99, {}}});
  ExtensionObject xml = event_filter(1, none);
  xml.encoding = ExtensionObjectEncoding::Xml;
  ExtensionObject no_body{NodeId::numeric(0, type_ids::EventFilter), std::nullopt, ExtensionObjectEncoding::None};
  const Case cases[] = {
      {"one select", event_filter(1, none), 2},
      {"128 selects", event_filter(128, none), 2},
      {"zero selects", event_filter(0, none), 0x80430000},
      {"129 selects", event_filter(129, none), 0x80430000},
      {"empty browse path", event_filter(1, none, {}), 0x80430000},
      {"two stray bytes", event_filter(1, stray), 0x80430000},
      {"empty where clause", event_filter(1, empty_where), 2},
      {"unknown operator accepted", event_filter(1, op99), 2},
      {"xml body", xml, 0x80430000},
      {"event filter id without body", no_body, 0},
      {"aggregate filter", ExtensionObject::binary(kAggregateFilter, Bytes::copy_of(std::string_view("x"))),
       0x80450000},
  };
  for (const auto& c : cases) {
    auto r = validate_event_filter(c.filter);
    // Values up to 2 are the index of the alternative in the returned variant; larger ones are the
    // error status.
    if (c.expect > 2) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().value, c.expect) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->index(), c.expect) << c.name;
    }
  }
}

TEST(WhereClause, Table) {
  struct Case {
    const char* name;
    std::vector<Element> elements;
    bool passes;
  };
  // Element k applies Not k + 1 times to true. The last of the 32 has an even number of them and
  // yields true, which shows that the whole chain was evaluated.
  std::vector<Element> chain32{{7, {literal(true)}}};
  for (std::uint32_t k = 1; k < 32; ++k) chain32.push_back({7, {element(k - 1)}});
  auto chain33 = chain32;
  chain33.push_back({7, {element(31)}});
  // 32 levels that each refer twice to the level below: evaluated once per element and depth.
  std::vector<Element> doubling{{0, {field({"Severity"}), literal(kU16One)}}};
  // Without remembered results each And would double the work: the first element would be
  // evaluated 2^30 times.
  for (std::uint32_t k = 1; k < 31; ++k) doubling.push_back({10, {element(k - 1), element(k - 1)}});

  // The last element is the root and refers back to earlier ones. In "not of base type" element 0
  // is true, but the Not after it decides, so the record fails. Missing operands, operands of the
  // wrong type and an element that refers to itself end in a record that does not pass, not in an
  // error.
  const Case cases[] = {
      {"equals same type", {{0, {field({"Severity"}), literal(kU16One)}}}, true},
      {"equals other type", {{0, {field({"Severity"}), literal(kI32One)}}}, false},
      {"greater or equal numeric", {{4, {field({"Severity"}), literal(kI32One)}}}, true},
      {"not of base type", {{14, {literal(NodeId::numeric(0, node_ids::BaseEventType))}}, {7, {element(0)}}}, false},
      {"of type", {{14, {literal(NodeId::numeric(0, node_ids::BaseEventType))}}}, true},
      {"self reference", {{0, {field({"Severity"}), literal(kU16One)}}, {7, {element(1)}}}, false},
      {"32 levels evaluate", chain32, true},
      {"33 levels are too deep", chain33, false},
      {"doubling references stay bounded", doubling, true},
      {"is null of unknown field", {{1, {field({"NoSuchField"})}}}, true},
      {"is null of short element operand", {{1, {element(0, 5)}}, {1, {element(0, 5)}}}, false},
      {"greater than date time", {{2, {field({"Time"}), literal(DateTime{0})}}}, false},
      {"like overflow message", {{6, {field({"Message"}), literal(String("%changed"))}}}, true},
      {"like source name", {{6, {field({"SourceName"}), literal(String("Serv_r"))}}}, true},
      {"in list", {{9, {field({"Severity"}), literal(kI32One), literal(kU16One)}}}, true},
      {"in list alone", {{9, {field({"Severity"})}}}, false},
      {"and with string", {{10, {literal(true), literal(String("x"))}}}, false},
      {"and single operand", {{10, {literal(true)}}}, false},
      {"or", {{11, {literal(false), literal(true)}}}, true},
      {"between", {{8, {field({"Severity"}), literal(0.5), literal(std::int64_t{1})}}}, true},
      {"cast unsupported", {{12, {literal(true)}}}, false},
  };
  const EventRecord record = server_event();
  for (const auto& c : cases) EXPECT_EQ(matches_where(record, where(c.elements), subtype), c.passes) << c.name;
  EXPECT_TRUE(matches_where(record, StoredEventFilter{}, subtype)) << "no where clause";
}

TEST(SelectField, DeclaredTypesAndStateIds) {
  EventRecord r = server_event();
  r.condition_name = "HighTemp";
  r.acked_state = true;
  r.changes =
      std::vector<events::ModelChange>{{NodeId::numeric(1, 5), NodeId::numeric(0, node_ids::BaseObjectType), 1}};
  // std::get throws on any other type, so this checks that the field is a plain String as well as
  // its text. Message needs its own line because it comes as a LocalizedText.
  const auto text = [](const Variant& v) { return std::get<String>(*v.scalar()); };
  EXPECT_EQ(text(select_field(r, "SourceName")), "Server");
  EXPECT_EQ(text(select_field(r, "ConditionName")), "HighTemp");
  EXPECT_EQ(std::get<LocalizedText>(*select_field(r, "Message").scalar()).text, r.message);
  EXPECT_EQ(select_field(r, "Severity"), Variant(ScalarValue(std::uint16_t{1})));

  // A state's Id is reached by a path of two names. The record sets only acked_state, yet
  // EnabledState reads true and ConfirmedState false, so an unset state still gives a boolean. The
  // same path under a field that is no state gives null.
  const QualifiedName acked_id[] = {{0, "AckedState"}, {0, "Id"}};
  const QualifiedName enabled_id[] = {{0, "EnabledState"}, {0, "Id"}};
  const QualifiedName confirmed_id[] = {{0, "ConfirmedState"}, {0, "Id"}};
  const QualifiedName other_id[] = {{0, "Message"}, {0, "Id"}};
  EXPECT_EQ(select_field(r, acked_id), Variant(ScalarValue(true)));
  EXPECT_EQ(select_field(r, enabled_id), Variant(ScalarValue(true)));
  EXPECT_EQ(select_field(r, confirmed_id), Variant(ScalarValue(false)));
  EXPECT_TRUE(select_field(r, other_id).is_null());

  const auto changes = select_field(r, "Changes");
  const auto& list = std::get<std::vector<ExtensionObject>>(*changes.array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].type_id, NodeId::numeric(0, type_ids::ModelChangeStructureDataType));
  // The change's third member, 1, is encoded last, so the final byte of the body shows it.
  EXPECT_EQ(list[0].body->view().back(), 1);
  // A record without changes gives null, not an empty array.
  EXPECT_TRUE(select_field(server_event(), "Changes").is_null());
}

TEST(Like, Table) {
  struct Case {
    std::string_view value, pattern;
    bool match;
  };
  // The pattern has to cover the whole value and case counts. A percent sign takes any run, even
  // an empty one; an underscore takes one character, not one byte: the first letter of "überall"
  // is two bytes in UTF-8.
  const Case cases[] = {
      {"Server", "Serv_r", true},
      {"Server", "S%", true},
      {"Server", "%r", true},
      {"Server", "server", false},
      {"%ab", "%", true},
      {"ab", "%", true},
      {"", "", true},
      {"a", "", false},
      {"", "%", true},
      {"a%b", "a%", true},
      {"überall", "_berall", true},
      {"abc", "a_", false},
      {"Event queue overflow", "%overflow", true},
  };
  for (const auto& c : cases) EXPECT_EQ(like_match(c.value, c.pattern), c.match) << c.value << " / " << c.pattern;
}

TEST(SourceMatch, ServerNotifiersSeeEverything) {
  EventRecord r = server_event();
  r.source_node = NodeId::numeric(1, 42);
  // These three nodes match although the record's source is another one; any other node matches
  // only its own events.
  for (std::uint32_t n : {84u, 85u, 2253u}) EXPECT_TRUE(source_matches(r, NodeId::numeric(0, n)));
  EXPECT_TRUE(source_matches(r, NodeId::numeric(1, 42)));
  EXPECT_FALSE(source_matches(r, NodeId::numeric(1, 43)));
}

}  // namespace

// Ids are cut from blocks of random bytes: ids across several blocks are all different and none is
// left zero.
TEST(UaEvents, FreshEventIdsDifferAcrossBlocks) {
  // A thousand ids of 16 bytes use up 16,000 random bytes. The set reports a repeat by a failed
  // insert.
  std::set<std::vector<std::uint8_t>> seen;
  const std::vector<std::uint8_t> zero(16, 0);
  for (int i = 0; i < 1000; ++i) {
    const Bytes id = fresh_event_id();
    std::vector<std::uint8_t> v(id.span().begin(), id.span().end());
    ASSERT_EQ(v.size(), 16u);
    EXPECT_NE(v, zero);
    EXPECT_TRUE(seen.insert(v).second) << "id " << i << " repeats";
  }
}
