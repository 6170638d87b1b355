/*
 * Checks the outer layer of OPC UA service messages: the type id in front of a body, the request
 * and response headers, and the lookups for service names, status names and numeric range text.
 * The envelope tests go from bytes to type id and body, then back from type id to bytes. The
 * header tests decode hex input or encode a built header, and compare the result in the other
 * direction. The tables hold accepted forms next to the error that each bad input must give.
 */
#include "test_util.hpp"

#include "velk/opcua/envelope.hpp"
#include "velk/opcua/numeric_range.hpp"
#include "velk/opcua/type_ids.hpp"

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

TEST(Envelope, Decode) {
  struct Case {
    const char* name;
    const char* body;
    std::expected<ServiceEnvelope, EnvelopeError> want;
  };
  // The first byte picks the id form: 00 has a one-byte id, 01 a namespace byte and two id bytes,
  // 02 a two-byte namespace and four id bytes, little-endian, so 77 02 is 0x0277 = 631. The
  // truncated error covers more than short input: expanded flags, encoding 6 and a string length
  // of 16777217, one above the limit, give it too. An id that reads well but is not numeric in
  // namespace 0 gives the other error.
  const Case cases[] = {
      {"four-byte form", "01 00 77 02 AA", ServiceEnvelope{type_ids::ReadRequest, Bytes::copy_of(hex("AA"))}},
      {"two-byte form", "00 0C", ServiceEnvelope{12, {}}},
      {"two-byte form with a body", "00 FF 01 02", ServiceEnvelope{255, Bytes::copy_of(hex("01 02"))}},
      {"two-byte form cut short", "00", std::unexpected(EnvelopeError::truncated())},
      {"four-byte form cut short", "01 00 77", std::unexpected(EnvelopeError::truncated())},
      {"four-byte form, highest id", "01 00 FF FF", ServiceEnvelope{65535, {}}},
      {"four-byte form, namespace 1", "01 01 77 02 AA", std::unexpected(EnvelopeError::not_numeric_type_id())},
      {"four-byte form, expanded flags", "41 00 77 02", std::unexpected(EnvelopeError::truncated())},
      {"numeric form", "02 00 00 77 02 00 00 AA BB",
       ServiceEnvelope{type_ids::ReadRequest, Bytes::copy_of(hex("AA BB"))}},
      {"string id", "03 00 00 01000000 41", std::unexpected(EnvelopeError::not_numeric_type_id())},
      {"namespace 2", "01 02 77 02", std::unexpected(EnvelopeError::not_numeric_type_id())},
      {"empty", "", std::unexpected(EnvelopeError::truncated())},
      {"encoding 6", "06", std::unexpected(EnvelopeError::truncated())},
      {"numeric cut short", "02 00 00", std::unexpected(EnvelopeError::truncated())},
      {"string id above limit", "03 00 00 01000001", std::unexpected(EnvelopeError::truncated())},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope::decode(Bytes::from_vector(hex(c.body))), c.want) << c.name;
  EXPECT_EQ(EnvelopeError::truncated().message(), "truncated service envelope");
  EXPECT_EQ(EnvelopeError::not_numeric_type_id().message(),
            "service envelope type id is not a namespace-zero numeric NodeId");
}

TEST(Envelope, BodyIsSharedSlice) {
  const struct {
    const char* body;
    // Offset of the body, which equals the length of the type id: 4, 2 or 7 bytes for the three
    // forms.
    std::size_t at;
  } cases[] = {{"01 00 77 02 AA BB", 4}, {"00 0C AA BB", 2}, {"02 00 00 77 02 00 00 AA BB", 7}};
  for (const auto& c : cases) {
    auto message = Bytes::from_vector(hex(c.body));
    auto env = envelope::decode(message);
    ASSERT_TRUE(env) << c.body;
    // Comparing addresses, not bytes, is the point here: a decoder that copied the body would
    // still pass the Decode table but fail this line.
    EXPECT_EQ(env->body.data(), message.data() + c.at) << c.body;
    EXPECT_EQ(env->body.size(), message.size() - c.at) << c.body;
  }
}

TEST(Envelope, EncodeAndNames) {
  const auto body = Bytes::copy_of(hex("BB"));
  // The encoder takes the shortest form that fits: 829 is 0x033D and needs two id bytes, 12 fits
  // in one, and 70000 (0x00011170) is above 65535 and takes the seven-byte form.
  EXPECT_EQ(to_hex(envelope::encode({type_ids::PublishResponse, body}).span()), "01 00 3D 03 BB");
  EXPECT_EQ(to_hex(envelope::encode({type_ids::ServiceFault, {}}).span()), "01 00 8D 01");
  EXPECT_EQ(to_hex(envelope::encode({12, {}}).span()), "00 0C");
  EXPECT_EQ(to_hex(envelope::encode({70000, {}}).span()), "02 00 00 70 11 01 00");

  // Request and response ids of one service share a name here. This name can be shorter than the
  // one request_service_name gives: TranslateBrowsePaths against TranslateBrowsePathsToNodeIds.
  EXPECT_EQ(envelope::service_name(type_ids::ReadResponse), "Read");
  EXPECT_EQ(envelope::service_name(type_ids::ReadRequest), "Read");
  EXPECT_EQ(envelope::service_name(type_ids::TranslateBrowsePathsRequest), "TranslateBrowsePaths");
  EXPECT_EQ(envelope::service_name(type_ids::DeleteSubscriptionsResponse), "DeleteSubscriptions");
  for (std::uint32_t none :
       {0u, type_ids::RegisterServerRequest, type_ids::FindServersOnNetworkRequest, type_ids::ServiceFault,
        type_ids::OpenSecureChannelRequest, type_ids::OpenSecureChannelResponse})
    EXPECT_EQ(envelope::service_name(none), std::nullopt);
  EXPECT_EQ(type_ids::PublishResponse, 829u);  // NOLINT(literal-id) the table against the wire value
  // The services' own names: every service the server answers, by its request id only.
  EXPECT_EQ(envelope::request_service_name(type_ids::TranslateBrowsePathsRequest), "TranslateBrowsePathsToNodeIds");
  EXPECT_EQ(envelope::request_service_name(type_ids::RegisterServer2Request), "RegisterServer2");
  EXPECT_EQ(envelope::request_service_name(type_ids::FindServersRequest), "FindServers");
  EXPECT_EQ(envelope::request_service_name(type_ids::DeleteSubscriptionsRequest), "DeleteSubscriptions");
  // Unlike service_name, this lookup gives nothing for a response id such as ReadResponse.
  for (std::uint32_t none : {0u, type_ids::ReadResponse, type_ids::ServiceFault, type_ids::OpenSecureChannelRequest})
    EXPECT_EQ(envelope::request_service_name(none), std::nullopt);
}

TEST(RequestHeader, Decode) {
  // The first byte 07 is no valid id encoding, and the longer bad_token input below reports it as
  // invalid(7). With 15 bytes the answer is kTruncated instead, so the shortage takes precedence
  // over the bad encoding.
  auto short_input = reader("07 00000000000000000000000000000");
  ASSERT_EQ(short_input.remaining(), 15u);
  EXPECT_EQ(RequestHeader::decode(short_input, 16, 16).error(), kTruncated);

  // In order: null token, timestamp of 1 tick, handle 7, diagnostics 1, null audit id (length -1),
  // timeout 0x03E8 = 1000, and an empty additional header of three bytes. The final AB stands for
  // the start of the request body, which the header decoder has to leave unread.
  const Buffer full = hex("00 00  0100000000000000 07000000 01000000 FFFFFFFF E8030000 00 00 00  AB");
  auto in = reader(full);
  auto h = RequestHeader::decode(in, 16, 16);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->request_handle, 7u);
  EXPECT_EQ(h->return_diagnostics, 1u);
  EXPECT_FALSE(h->audit_entry_id.has_value());
  EXPECT_EQ(h->timeout_hint, 1000u);
  EXPECT_EQ(in.remaining(), 1u) << "the request body stays";
  Buffer out;
  ASSERT_TRUE(h->encode(out));
  EXPECT_EQ(out, Buffer(full.begin(), full.end() - 1));

  // Read into a header that held an additional header (a kept call's), one without it clears it.
  auto with_extra = reader("00 00  0100000000000000 08000000 00000000 FFFFFFFF 00000000 00 05 01 02000000 AB CD");
  RequestHeader kept;
  ASSERT_TRUE(RequestHeader::decode_into(with_extra, kept, 16, 16));
  EXPECT_EQ(kept.additional_header.encoding, ExtensionObjectEncoding::Binary);
  auto plain = reader(full);
  ASSERT_TRUE(RequestHeader::decode_into(plain, kept, 16, 16));
  // Comparing the whole header with a freshly decoded one catches any compared field that
  // decode_into leaves over from the previous call.
  EXPECT_EQ(kept, *h);

  // These 22 bytes get past the early shortage seen with 15 bytes and end just before the timeout
  // hint, so truncation has to be noticed field by field as well.
  auto cut = reader("00 00  0100000000000000 07000000 01000000 FFFFFFFF");
  EXPECT_EQ(RequestHeader::decode(cut, 16, 16).error(), kTruncated);
  auto bad_token = reader("07 00000000000000000000000000000000");
  EXPECT_EQ(RequestHeader::decode(bad_token, 16, 16).error(), invalid(7));
}

TEST(ResponseHeader, Encode) {
  RequestHeader req;
  req.request_handle = 7;
  auto h = ResponseHeader::for_request(req);
  Buffer out;
  ASSERT_TRUE(h.encode(out));
  ASSERT_EQ(out.size(), 24u);
  // The first 8 bytes are the timestamp, which differs from run to run, so the comparison starts
  // after it. What follows is the copied handle 7, a good result, no diagnostics, a string table
  // with count 0 (not -1) and an empty additional header.
  EXPECT_EQ(to_hex(std::span(out).subspan(8)), "07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_GT(h.timestamp.ticks, 0);

  h.string_table = {"BadDecodingError"};
  out.clear();
  ASSERT_TRUE(h.encode(out));
  // Offset 17 is timestamp 8 + handle 4 + result 4 + diagnostics mask 1. There the table has count
  // 1, then length 16 for "BadDecodingError".
  EXPECT_EQ(to_hex(std::span(out).subspan(17, 8)), "01 00 00 00 10 00 00 00");
  auto in = reader(out);
  EXPECT_EQ(ResponseHeader::decode(in, DecodeLimits::standard()), h);
}

TEST(StatusCodeNames, Table) {
  // Names belong to exact 32-bit codes. A bare severity such as 0x80000000 has none, nor has
  // 0x800B0001 with its low bit set, and callers must also expect nullopt for a code like
  // 0x809B0000 that the table does not list.
  const std::pair<std::uint32_t, std::optional<std::string_view>> cases[] = {
      {0, "Good"},
      {0x80070000, "BadDecodingError"},
      {0x81110000, "BadNotExecutable"},
      {0x809A0000, "BadEventIdUnknown"},
      {0x80020000, "BadInternalError"},
      {0x809B0000, std::nullopt},
      {0x40000000, std::nullopt},
      {0x80000000, std::nullopt},
      {0x800B0001, std::nullopt},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(StatusCode::name({code}), name) << std::hex << code;
}

TEST(StatusCodeNames, DebugRendering) {
  // The plain form is decimal, so 0x80070000 shows as 2147942400; x and X switch to hex without a
  // prefix, and # spreads the value over indented lines with a trailing comma.
  EXPECT_EQ(fmt::format("{}", StatusCode{0x80070000}), "StatusCode(2147942400)");
  EXPECT_EQ(fmt::format("{}", StatusCode{0}), "StatusCode(0)");
  EXPECT_EQ(fmt::format("{:x}", StatusCode{0x80070000}), "StatusCode(80070000)");
  EXPECT_EQ(fmt::format("{:X}", StatusCode{0x800A0000}), "StatusCode(800A0000)");
  EXPECT_EQ(fmt::format("{:#}", StatusCode{5}), "StatusCode(\n    5,\n)");
}

TEST(NumericRangeParse, Table) {
  using E = NumericRangeError;
  using R = std::vector<DimensionRange>;
  struct Case {
    std::string text;
    std::expected<R, E> want;
  };
  std::string hundred, hundred_one;
  // Builds 100 zeros joined by commas, the largest number of dimensions accepted; one more gives
  // TooManyDimensions.
  for (int i = 0; i < 100; ++i) hundred += i ? ",0" : "0";
  hundred_one = hundred + ",0";
  // A single index is stored as a range with equal ends, so "5" and "5:5" parse alike. Digits are
  // needed on both sides of a colon, signs and spaces are syntax errors, and leading zeros are
  // ignored. 4294967295 is the highest bound; one more overflows 32 bits and is reported apart
  // from bad syntax.
  const Case cases[] = {
      {"", R{}},
      {"5", R{{5, 5}}},
      {"2:5", R{{2, 5}}},
      {"5:5", R{{5, 5}}},
      {"5:2", std::unexpected(E::Reversed)},
      {"0:1,4:7", R{{0, 1}, {4, 7}}},
      {"1,", std::unexpected(E::Syntax)},
      {",1", std::unexpected(E::Syntax)},
      {":5", std::unexpected(E::Syntax)},
      {"5:", std::unexpected(E::Syntax)},
      {"1:2:3", std::unexpected(E::Syntax)},
      {"+1", std::unexpected(E::Syntax)},
      {"-1", std::unexpected(E::Syntax)},
      {" 1", std::unexpected(E::Syntax)},
      {"4294967295", R{{4294967295u, 4294967295u}}},
      {"4294967296", std::unexpected(E::Overflow)},
      {"0:4294967296", std::unexpected(E::Overflow)},
      {"0007", R{{7, 7}}},
      {hundred, R(100, {0, 0})},
      {hundred_one, std::unexpected(E::TooManyDimensions)},
  };
  for (const auto& c : cases) {
    auto got = NumericRange::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->dimensions, *c.want) << c.text;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.text;
    }
  }
}

}  // namespace
