/*
 * Checks node ids and the small types built around them, in binary and in text. Values are
 * written, compared with exact bytes and read back; malformed input must give a particular error.
 * Some inputs are valid but not in the form our writer uses, and those cases fix what they turn
 * into on the way out. The value tests cover equality, hashing and printing, and the text tests go
 * through the parser and back.
 */
#include "test_util.hpp"

#include "velk/opcua/node_id.hpp"

#include <unordered_set>

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

constexpr auto kMax = kStandardMaxString;

TEST(NodeIdCodec, ShortestNumericForms) {
  struct Case {
    NodeId id;
    const char* bytes;
  };
  // The rows sit on the limits of each form. Id 255 is the last to fit the two-byte form in
  // namespace 0; 65535 is the last for the four-byte form, which has one byte for the namespace.
  // Either id 65536 or namespace 256 therefore forces the seven-byte form.
  const Case cases[] = {
      {NodeId::numeric(0, 255), "00 FF"},
      {NodeId::numeric(0, 256), "01 00 00 01"},
      {NodeId::numeric(1, 65535), "01 01 FF FF"},
      {NodeId::numeric(1, 65536), "02 01 00 00 00 01 00"},
      {NodeId::numeric(256, 1), "02 00 01 01 00 00 00"},
      {NodeId::string(1, ""), "03 01 00 00 00 00 00"},
      {NodeId{2, Bytes::copy_of(hex("AABB"))}, "05 02 00 02 00 00 00 AA BB"},
  };
  for (const auto& c : cases) {
    Buffer out;
    ASSERT_TRUE(binary::write_node_id(out, c.id));
    EXPECT_EQ(to_hex(out), c.bytes) << fmt::format("{}", c.id);
    auto in = reader(out);
    EXPECT_EQ(binary::read_node_id(in, kMax, kMax), c.id);
    EXPECT_EQ(in.remaining(), 0u);
  }
  // Longer numeric forms read back to the same identifier.
  auto in = reader("02 00 00 05 00 00 00");
  EXPECT_EQ(binary::read_node_id(in, kMax, kMax), NodeId::numeric(0, 5));
}

TEST(NodeIdCodec, ReadErrors) {
  struct Case {
    const char* name;
    Buffer input;
    CodecError want;
  };
  // The invalid error carries the offending value: the encoding byte, or -1 for the length of a
  // null identifier, which a node id may not have. In the last row nothing follows the length
  // 16777217, yet the answer is kTooLarge, so the limit is checked before the bytes available.
  const Case cases[] = {
      {"empty", {}, kTruncated},
      {"encoding 6", hex("06"), invalid(6)},
      {"four-byte short", hex("01 00 01"), kTruncated},
      {"guid short", hex("04 00 00 0011223344"), kTruncated},
      {"null string id", hex("03 00 00 FFFFFFFF"), invalid(-1)},
      {"null byte string id", hex("05 00 00 FFFFFFFF"), invalid(-1)},
      {"byte string above limit on short input", cat({hex("05 00 00"), le32(16'777'217)}), kTooLarge},
  };
  for (const auto& c : cases) {
    auto in = reader(c.input);
    EXPECT_EQ(binary::read_node_id(in, kMax, kMax).error(), c.want) << c.name;
  }
  auto flags = reader("C7");
  // C7 is both expanded flags, 0x80 and 0x40, over encoding 7. The error reports 7, with the flags
  // removed.
  EXPECT_EQ(binary::read_expanded_node_id(flags, kMax, kMax).error(), invalid(7));
}

TEST(NodeIdCodec, ExpandedFlags) {
  // Server index 0 under flag 0x40 is dropped on the way back.
  auto in = reader("40 05 00000000");
  auto id = binary::read_expanded_node_id(in, kMax, kMax);
  ASSERT_TRUE(id);
  Buffer out;
  ASSERT_TRUE(binary::write_expanded_node_id(out, *id));
  EXPECT_EQ(to_hex(out), "00 05");

  out.clear();
  ASSERT_TRUE(binary::write_expanded_node_id(out, ExpandedNodeId{NodeId::numeric(0, 5), String{""}, 3}));
  // C0 announces a URI and a server index. The empty URI is present, not null, so it keeps its
  // flag and a zero length: C0, id 05, length 0, index 3.
  EXPECT_EQ(to_hex(out), "C0 05 00 00 00 00 03 00 00 00");
  auto back = reader(out);
  EXPECT_EQ(*binary::read_expanded_node_id(back, kMax, kMax), (ExpandedNodeId{NodeId::numeric(0, 5), String{""}, 3}));
}

TEST(NodeIdCodec, NamesAndTexts) {
  auto qn = reader("02 00 FFFFFFFF");
  auto name = binary::read_qualified_name(qn, kMax);
  // A null name reads as an empty one and is written with length 0, so the null does not survive a
  // round trip.
  EXPECT_EQ(name, (QualifiedName{2, ""}));
  Buffer out;
  ASSERT_TRUE(binary::write_qualified_name(out, *name));
  EXPECT_EQ(to_hex(out), "02 00 00 00 00 00");

  auto lt = reader("03 FFFFFFFF FFFFFFFF");
  auto text = binary::read_localized_text(lt, kMax);
  // The mask 03 announces locale and text, but both are null, which equals a default value and is
  // written back as mask 00. Empty texts differ from null: below, "" keeps its mask bit and a zero
  // length.
  EXPECT_EQ(text, LocalizedText{});
  out.clear();
  ASSERT_TRUE(binary::write_localized_text(out, *text));
  EXPECT_EQ(to_hex(out), "00");
  out.clear();
  ASSERT_TRUE(binary::write_localized_text(out, LocalizedText{String{"en"}, String{""}}));
  EXPECT_EQ(to_hex(out), "03 02 00 00 00 65 6E 00 00 00 00");

  auto bad = reader("04");
  // 04 is a mask bit beyond the two defined ones, and is refused rather than skipped.
  EXPECT_EQ(binary::read_localized_text(bad, kMax).error(), invalid(4));
}

TEST(NodeIdValue, EqualityAndHash) {
  EXPECT_NE(NodeId::numeric(0, 1), NodeId::numeric(1, 1));
  EXPECT_NE(NodeId::string(0, "1"), NodeId::numeric(0, 1));
  EXPECT_EQ((NodeId{1, Bytes::copy_of(hex("01"))}), (NodeId{1, Bytes::copy_of(hex("01"))}));
  // Namespace and identifier kind both count in lookups: the string "1" and the number 1 are
  // separate members, and i=1 in another namespace is not found.
  std::unordered_set<NodeId> set{NodeId::numeric(0, 1), NodeId::string(0, "1")};
  EXPECT_TRUE(set.contains(NodeId::string(0, "1")));
  EXPECT_FALSE(set.contains(NodeId::numeric(1, 1)));
  EXPECT_EQ(fmt::format("{}", NodeId::string(1, "a\"b")), R"(String { namespace: 1, identifier: "a\"b" })");
  EXPECT_EQ(fmt::format("{}", NodeId::numeric(0, 85)), "Numeric { namespace: 0, identifier: 85 }");
}

TEST(NodeIdText, Parse) {
  struct Case {
    const char* text;
    std::expected<NodeId, NodeIdParseError> want;
  };
  const Case cases[] = {
      {"i=85", NodeId::numeric(0, 85)},
      {"ns=2;s=Line/Motor", NodeId::string(2, "Line/Motor")},
      {"", std::unexpected(NodeIdParseError::empty())},
      {"ns=65536;i=1", std::unexpected(NodeIdParseError::namespace_out_of_range())},
      {"i=4294967296", std::unexpected(NodeIdParseError::numeric_out_of_range())},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_id(c.text), c.want) << c.text;
  // These texts must come back unchanged, which covers the opaque form in base64, the upper-case
  // guid and namespace 0, printed without an ns= part.
  for (const char* text : {"ns=1;b=AAEC", "ns=3;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", "i=0"}) {
    auto id = parse_node_id(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(to_text(*id), text);
  }
  // Just the kind is compared, because this error also carries a text.
  EXPECT_EQ(parse_node_id("x=1").error().kind(), NodeIdParseError::Kind::Invalid);
  EXPECT_EQ(NodeIdParseError::invalid("bad").to_string(), "invalid NodeId text: bad");
}

}  // namespace
