/*
 * Encodes responses, discovery structures and extension object bodies and compares the bytes with
 * hex written out by hand. For responses the header is cut off first, so the expectations cover
 * only what follows it. The remaining checks cover arrays over the size cap, which must give
 * TooLarge, and a buffer used for two encodings in a row.
 */
#include "test_util.hpp"

#include "velk/opcua/responses.hpp"
#include "velk/opcua/type_ids.hpp"

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

// The bytes after the 24-byte header of a fresh response.
std::string after_header(const Result<Bytes>& body) {
  // An encoding error becomes text too, so one column can hold either hex or an error name.
  if (!body) return body.error().debug();
  if (body->size() < 24) return "short";
  return to_hex(body->span().subspan(24));
}

// Keeps the million-element row from producing megabytes of hex. The count n includes the 24
// header bytes, so 28 leaves 4 bytes to compare, and a shorter body is returned whole.
Result<Bytes> first(Result<Bytes> body, std::size_t n) {
  if (!body) return body;
  return Bytes::copy_of(body->span().first(std::min(n, body->size())));
}

// Empty arrays are written with count 0, whereas a missing nonce or continuation point is written
// as length -1, FF FF FF FF. One million is 0x0F4240, hence 40 42 0F 00, and one element more is
// refused. In the forward reference, 00 23 is node id 35 in its two-byte form and the 01 after it
// is the direction flag.
TEST(ResponseWriters, Table) {
  const ResponseHeader h;
  PublishResponse keep_alive{h, 3, {7}, false, {9, DateTime{1}, {}}, {}, {}};
  BrowseResponse browse{h, {BrowseResult{}}, {}};
  BrowseResponse forward{h, {BrowseResult{StatusCode{}, {}, {ReferenceDescription{NodeId::numeric(0, 35)}}}}, {}};
  struct Case {
    const char* name;
    Result<Bytes> body;
    std::string want;
  };
  const Case cases[] = {
      {"write, empty", WriteResponse::encode({h, {}, {}}), "00 00 00 00 00 00 00 00"},
      {"write, 1,000,000", first(WriteResponse::encode({h, std::vector<StatusCode>(1'000'000), {}}), 28),
       "40 42 0F 00"},
      {"write, 1,000,001", WriteResponse::encode({h, std::vector<StatusCode>(1'000'001), {}}), "TooLarge"},
      {"activate, no nonce", ActivateSessionResponse::encode({h, {}, {}, {}}), "FF FF FF FF 00 00 00 00 00 00 00 00"},
      {"activate, nonce", first(ActivateSessionResponse::encode({h, Bytes::copy_of(Buffer(32, 0xAB)), {}, {}}), 32),
       "20 00 00 00 AB AB AB AB"},
      {"browse result", BrowseResponse::encode(browse), "01 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00"},
      {"forward reference", first(BrowseResponse::encode(forward), 24 + 19),
       "01 00 00 00 00 00 00 00 FF FF FF FF 01 00 00 00 00 23 01"},
      {"publish keep-alive", PublishResponse::encode(keep_alive),
       "03 00 00 00 01 00 00 00 07 00 00 00 00 09 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00"},
      {"query first, empty", QueryFirstResponse::encode({h, {}, {}, {}}, kStandardMaxArray),
       "00 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"query first over cap", QueryFirstResponse::encode({h, std::vector<ExtensionObject>(3), {}, {}}, 2), "TooLarge"},
      {"query next, empty", QueryNextResponse::encode({h, {}, {}}), "00 00 00 00 FF FF FF FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(after_header(c.body), c.want) << c.name;
}

TEST(ResponseWriters, ReadResponseCapsAndReusesBuffer) {
  ReadResponse r;
  r.results.resize(3);
  DecodeLimits small = kLimits;
  small.max_array = 2;
  EXPECT_EQ(ReadResponse::encode(r, small).error(), kTooLarge);
  Buffer out;
  ASSERT_TRUE(r.encode_to(out, kLimits));
  const auto first = out;
  out.clear();
  ASSERT_TRUE(r.encode_to(out, kLimits));
  EXPECT_EQ(out, first);
  // The count 3, one zero byte for each empty value, then an empty diagnostics array: 4 + 3 + 4
  // bytes.
  EXPECT_EQ(to_hex(std::span(out).subspan(24)), "03 00 00 00 00 00 00 00 00 00 00");
}

TEST(DiscoveryWriters, ModesAndCaps) {
  EndpointDescription ep;
  // The mode is written one higher than it is stored, so this 2 must appear as 3.
  ep.security_mode = 2;
  ep.user_identity_tokens = {UserTokenPolicy{"u", 1, {}, {}, {}}};
  Buffer out;
  ASSERT_TRUE(EndpointDescription::encode(ep, out));
  // url, application (uri, product, name mask, type, two null texts, no urls), null certificate, mode.
  const std::size_t mode_at = 4 + 4 + 4 + 1 + 4 + 4 + 4 + 4 + 4;
  EXPECT_EQ(to_hex(std::span(out).subspan(mode_at, 4)), "03 00 00 00");
  // From the mode, 8 bytes cover it and the empty policy URI, 4 the token count and 5 the id "u".
  // The token type found there is 1, written as stored, without the shift applied to the mode.
  EXPECT_EQ(to_hex(std::span(out).subspan(mode_at + 8 + 4 + 5, 4)), "01 00 00 00");

  ApplicationDescription app;
  app.discovery_urls.resize(1'000'001);
  out.clear();
  EXPECT_EQ(ApplicationDescription::encode(app, out).error(), kTooLarge);
}

// Node ids take the shortest form that fits: 58 becomes 00 3A, while 15644 is 0x3D1C and needs the
// four-byte form 01 00 1C 3D. For structures the union flag outranks an optional field, giving
// type 2 over 1.
TEST(ExtensionBodies, Table) {
  struct Case {
    const char* name;
    Result<ExtensionObject> object;
    std::uint32_t type_id;
    std::string body;
  };
  StructureField optional_field{"f", {}, NodeId::numeric(0, 6), -1, {}, 0, true};
  StructureField plain_field{"f", {}, NodeId::numeric(0, 6), -1, {}, 0, false};
  // Cuts out the 4 bytes that matter and wraps them again. The type id is set here, so in these
  // rows 122 is compared with the constant and not with what the encoder chose.
  auto structure_type = [](StructureDefinition d) -> Result<ExtensionObject> {
    auto o = DataTypeDefinition::encode_body({std::move(d)}, std::nullopt);
    if (!o) return o;
    // default encoding 00 00, base type 00 00, then the Int32 structure type.
    return ExtensionObject::binary(type_ids::StructureDefinition, Bytes::copy_of(o->body->span().subspan(4, 4)));
  };
  const EventFieldList one_event[] = {{5, {}}};
  const Case cases[] = {
      {"history data, no values", HistoryData::encode_body({}, kLimits), type_ids::HistoryData, "00 00 00 00"},
      {"event list", EventNotificationList::encode_body(one_event, kLimits), type_ids::EventNotificationList,
       "01 00 00 00 05 00 00 00 00 00 00 00"},
      {"query data set", QueryDataSet::encode({NodeId::numeric(1, 7), {NodeId::numeric(0, 58)}, {}}, kLimits),
       type_ids::QueryDataSet, "01 01 07 00 00 3A 00 00 00 00"},
      {"role permission", RolePermissionType::to_extension_object({NodeId::numeric(0, 15644), 0x1F}),
       type_ids::RolePermissionType, "01 00 1C 3D 1F 00 00 00"},
      {"union with optional field", structure_type({{}, true, {optional_field}}), 122, "02 00 00 00"},
      {"optional field", structure_type({{}, false, {optional_field}}), 122, "01 00 00 00"},
      {"plain fields", structure_type({{}, false, {plain_field}}), 122, "00 00 00 00"},
      {"empty enumeration", DataTypeDefinition::encode_body({EnumDefinition{}}, std::nullopt), 123, "00 00 00 00"},
  };
  for (const auto& c : cases) {
    // Must stop the test on an error, since the lines below dereference the object.
    ASSERT_TRUE(c.object) << c.name;
    EXPECT_EQ(c.object->type_id, NodeId::numeric(0, c.type_id)) << c.name;
    EXPECT_EQ(c.object->encoding, ExtensionObjectEncoding::Binary) << c.name;
    EXPECT_EQ(to_hex(c.object->body->span()), c.body) << c.name;
  }
  std::vector<EventFieldList> many(1'000'001);
  EXPECT_EQ(EventNotificationList::encode_body(many, kLimits).error(), kTooLarge);
}

}  // namespace
