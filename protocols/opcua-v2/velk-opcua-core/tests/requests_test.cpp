/*
 * Feeds hand-built byte strings to the request-side decoders and checks what comes out, in most
 * tests as a short text that is either a summary of the value or the debug form of the error. The
 * tables hold one input per row, and a loop after each table turns the rows into expectations
 * labelled with the row's name. Several rows break a rule and also end early or carry extra bytes,
 * so they fix the order of a decoder's checks as well as the checks themselves.
 */
#include "test_util.hpp"

#include "velk/opcua/requests.hpp"
#include "velk/opcua/type_ids.hpp"

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

// Smallest request header: null token, timestamp, handle, diagnostics, null audit id, timeout, null extension.
const Buffer kHeader = hex("00 00 0000000000000000 01000000 00000000 FFFFFFFF 00000000 00 00 00");

// Drops the decoded value and keeps only success or the error text, so results of different types
// fit one string column.
std::string outcome(const auto& r) { return r ? std::string("ok") : r.error().debug(); }

// An acknowledgement takes 8 bytes, so three announced need 24 and the 20 that follow give
// Truncated. A count of -1 is a null array and passes, while -2 is an error that carries the
// count. The count 1,000,001 is refused for its value although no elements follow, so the limit is
// tested before the remaining bytes.
TEST(PublishRequestDecode, Table) {
  struct Case {
    const char* name;
    Buffer body;
    std::string want;
  };
  const Case cases[] = {
      {"no acknowledgements", cat({kHeader, le32(-1)}), "ok"},
      {"trailing byte", cat({kHeader, le32(-1), hex("00")}), "InvalidLength(1)"},
      {"three announced, 20 bytes left", cat({kHeader, le32(3), Buffer(20, 0)}), "Truncated"},
      {"count minus two", cat({kHeader, le32(-2)}), "InvalidLength(-2)"},
      {"count above limit", cat({kHeader, le32(1'000'001)}), "InvalidLength(1000001)"},
      {"two", cat({kHeader, le32(2), le32(1), le32(2), le32(3), le32(4)}), "ok"},
  };
  for (const auto& c : cases) {
    auto in = reader(c.body);
    EXPECT_EQ(outcome(PublishRequest::decode(in, kLimits)), c.want) << c.name;
  }
}

// A null signature algorithm passes just like an empty one, but a null policy, password or
// certificate is an error carrying -1. Bytes left after the last field are reported by their
// number. The certificate length 16,777,217 is 2^24 + 1 with one byte behind it, and the answer is
// TooLarge, not Truncated: the limit comes before the check for available bytes.
TEST(IdentityTokens, Table) {
  using B = Bytes;
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"anonymous trailing", outcome(AnonymousIdentityToken::decode(B::copy_of(cat({str("anonymous"), hex("0000")})))),
       "InvalidLength(2)"},
      {"anonymous null policy", outcome(AnonymousIdentityToken::decode(B::copy_of(le32(-1)))), "InvalidLength(-1)"},
      {"user empty algorithm",
       outcome(UserNameIdentityToken::decode(B::copy_of(cat({str("p"), str("u"), str("pw"), str("")})))), "ok"},
      {"user null algorithm",
       outcome(UserNameIdentityToken::decode(B::copy_of(cat({str("p"), str("u"), str("pw"), le32(-1)})))), "ok"},
      {"user null password",
       outcome(UserNameIdentityToken::decode(B::copy_of(cat({str("p"), str("u"), le32(-1), str("")})))),
       "InvalidLength(-1)"},
      {"user password -2", outcome(UserNameIdentityToken::decode(B::copy_of(cat({str("p"), str("u"), le32(-2)})))),
       "InvalidLength(-2)"},
      {"user short password",
       outcome(UserNameIdentityToken::decode(B::copy_of(cat({str("p"), str("u"), hex("0100")})))), "Truncated"},
      {"x509 certificate above limit on short input",
       outcome(X509IdentityToken::decode(B::copy_of(cat({str("c"), le32(16'777'217), hex("30")})))), "TooLarge"},
      {"x509 null certificate", outcome(X509IdentityToken::decode(B::copy_of(cat({str("c"), le32(-1)})))),
       "InvalidLength(-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

ExtensionObject filter_object(Buffer body, std::uint32_t type = type_ids::DataChangeFilter) {
  return ExtensionObject::binary(type, Bytes::from_vector(std::move(body)));
}

// Builds the 16-byte body: trigger at offset 0, deadband type at 4, value at 8. The double is
// copied in host byte order, so it lines up with the le32 fields on a little-endian machine.
Buffer dcf(std::uint32_t trigger, std::uint32_t type, double value) {
  Buffer b = cat({le32(static_cast<std::int32_t>(trigger)), le32(static_cast<std::int32_t>(type)), Buffer(8)});
  std::memcpy(b.data() + 8, &value, 8);
  return b;
}

// Bad values report -1, leftover bytes report their count. Only deadband type 2 caps the value at
// 100, and infinity is refused even with type 0. Negative zero passes because it does not compare
// below zero. The row with trigger 3 also has 4 extra bytes yet gives -1, so the fields are judged
// before the length.
TEST(DataChangeFilterRead, Table) {
  struct Case {
    const char* name;
    ExtensionObject object;
    std::string want;  // "none", "ok" or the error
  };
  const Case cases[] = {
      {"percent 100", filter_object(dcf(1, 2, 100.0)), "ok"},
      {"percent 100.5", filter_object(dcf(1, 2, 100.5)), "InvalidLength(-1)"},
      {"absolute 100.5", filter_object(dcf(1, 1, 100.5)), "ok"},
      {"negative zero", filter_object(dcf(1, 1, -0.0)), "ok"},
      {"negative", filter_object(dcf(1, 1, -1.0)), "InvalidLength(-1)"},
      {"nan", filter_object(dcf(1, 1, std::nan(""))), "InvalidLength(-1)"},
      {"infinite", filter_object(dcf(1, 0, INFINITY)), "InvalidLength(-1)"},
      {"20-byte body", filter_object(cat({dcf(1, 2, 100.0), Buffer(4)})), "InvalidLength(4)"},
      {"trigger 3 before length", filter_object(cat({dcf(3, 2, 1.0), Buffer(4)})), "InvalidLength(-1)"},
      {"deadband type 3", filter_object(dcf(0, 3, 1.0)), "InvalidLength(-1)"},
      {"15-byte body", filter_object(Buffer(15)), "Truncated"},
      {"other type", filter_object(dcf(1, 0, 0), type_ids::EventFilter), "InvalidLength(-1)"},
      {"no body", ExtensionObject{NodeId::numeric(0, type_ids::DataChangeFilter), {}, ExtensionObjectEncoding::None},
       "none"},
      {"xml body",
       ExtensionObject{NodeId::numeric(0, type_ids::DataChangeFilter), Bytes::copy_of(dcf(1, 0, 0)),
                       ExtensionObjectEncoding::Xml},
       "InvalidLength(-1)"},
  };
  for (const auto& c : cases) {
    auto r = DataChangeFilter::from_extension_object(c.object);
    // Two layers are unpacked here: the outer result tells whether reading failed, the inner one
    // whether the object held a filter at all.
    EXPECT_EQ(r ? (*r ? "ok" : "none") : r.error().debug(), c.want) << c.name;
  }
}

// One item decoded into again and again (as a connection's kept Read call is): each encoding name
// reads as into a fresh item, whatever the previous request asked for.
TEST(ReadValueIdInto, EncodingsIntoOneItem) {
  const Buffer head = cat({hex("00 05"), le32(13), le32(-1)});  // ns=0;i=5, Value, no range
  struct Case {
    const char* name;
    Buffer encoding;
    std::string want;  // namespace:name, or the error
  };
  const Case cases[] = {
      {"named", cat({hex("00 00"), str("Default Binary")}), "0:Default Binary"},
      {"null name", hex("00 00 FF FF FF FF"), "0:"},
      {"namespace 1", cat({hex("01 00"), str("x")}), "1:x"},
      {"empty name", hex("00 00 00 00 00 00"), "0:"},
      {"namespace 2, null name", hex("02 00 FF FF FF FF"), "2:"},
      {"name cut", hex("00 00 05 00 00 00 41"), "Truncated"},
  };
  // Declared outside the loop on purpose: after "Default Binary" the null-name row must yield an
  // empty name, which fails if the old one survives.
  ReadValueId item;
  for (const auto& c : cases) {
    auto in = reader(cat({head, c.encoding}));
    auto read = ReadValueId::decode_into(in, item, 16, 16);
    const std::string got = read ? fmt::format("{}:{}", item.data_encoding.namespace_index, item.data_encoding.name)
                                 : read.error().debug();
    EXPECT_EQ(got, c.want) << c.name;
    auto fresh = reader(cat({head, c.encoding}));
    // Compares the whole item, not just the encoding, with one decoded from scratch. After a
    // failed read there is no value to compare.
    if (read) {
      EXPECT_EQ(ReadValueId::decode(fresh, 16, 16).value(), item) << c.name;
    }
  }
}

// Two limits meet in the browse path: 1,000,001 breaks the general array limit and gives
// InvalidLength, while 257 passes that one and gives TooLarge. A count of 256 is allowed, so its
// missing elements show up as Truncated. Booleans must be 0 or 1, the server type must stay below
// 4, and a text mask may not use bit 4.
TEST(NestedReaders, Table) {
  struct Case {
    const char* name;
    std::function<std::string(Reader&)> read;
    Buffer input;
    std::string want;
  };
  auto operand = [](Reader& in) { return outcome(SimpleAttributeOperand::decode(in, kLimits)); };
  auto params = [](Reader& in) { return outcome(MonitoringParameters::decode(in, 16, 16)); };
  auto server = [](Reader& in) { return outcome(RegisteredServer::decode(in, 64, 10)); };
  auto rvid = [](Reader& in) {
    auto r = ReadValueId::decode(in, 16, 16);
    if (!r) return r.error().debug();
    return fmt::format("range={} encoding='{}'", r->index_range.has_value(), r->data_encoding.name);
  };
  // In order: no server names, type 0, null gateway URI, no discovery URLs, null semaphore path,
  // online.
  const Buffer server_tail = cat({le32(0), le32(0), le32(-1), le32(0), le32(-1), hex("01")});
  const Case cases[] = {
      {"browse path 257", operand, cat({hex("00 00"), le32(257)}), "TooLarge"},
      {"browse path 1,000,001", operand, cat({hex("00 00"), le32(1'000'001)}), "InvalidLength(1000001)"},
      {"browse path 256 cut", operand, cat({hex("00 00"), le32(256)}), "Truncated"},
      {"discard oldest 2", params, cat({le32(1), Buffer(8), hex("00 00 00"), le32(1), hex("02")}), "InvalidLength(2)"},
      {"parameters short", params, Buffer(11), "Truncated"},
      {"parameters tail short", params, cat({le32(1), Buffer(8), hex("00 00 00"), le32(1)}), "Truncated"},
      {"null server uri", server, le32(-1), "InvalidLength(-1)"},
      {"server type 4", server, cat({str("s"), str("p"), le32(0), le32(4)}), "InvalidLength(4)"},
      {"server name mask 4", server, cat({str("s"), str("p"), le32(1), hex("04")}), "InvalidLength(4)"},
      {"server ok", server, cat({str("s"), str("p"), server_tail}), "ok"},
      {"server online 2", server, cat({str("s"), str("p"), le32(0), le32(0), le32(-1), le32(0), le32(-1), hex("02")}),
       "InvalidLength(2)"},
      {"read value id nulls", rvid, cat({hex("00 05"), le32(13), le32(-1), hex("00 00"), le32(-1)}),
       "range=false encoding=''"},
  };
  for (const auto& c : cases) {
    auto in = reader(c.input);
    EXPECT_EQ(c.read(in), c.want) << c.name;
  }
}

// The clause is kept as raw bytes in the filter and parsed on demand. An absent clause is "none",
// which differs from one with zero elements. Each element is a 4-byte operator, a 4-byte operand
// count and the operands, and the number reported counts elements, so one element with two
// operands gives 1. A count of -1 reads as no elements, leaving the byte after it as trailing.
TEST(EventFilterWhereClause, Table) {
  struct Case {
    const char* name;
    std::optional<Buffer> where;
    std::string want;  // "none", the element count, or the error
  };
  const Buffer literal = hex("00 00 00");  // an operand: null type id, no body
  const Case cases[] = {
      {"no bytes", std::nullopt, "none"},
      {"zero elements", hex("00000000"), "0"},
      {"minus one then a byte", hex("FFFFFFFF 00"), "InvalidLength(1)"},
      {"one element two operands", cat({le32(1), le32(7), le32(2), literal, literal}), "1"},
      {"trailing after element", cat({le32(1), le32(7), le32(0), hex("AA")}), "InvalidLength(1)"},
      {"257 elements", le32(257), "TooLarge"},
      {"257 operands", cat({le32(1), le32(7), le32(257)}), "TooLarge"},
      {"operand count -2", cat({le32(1), le32(7), le32(-2)}), "InvalidLength(-2)"},
      {"operator cut", cat({le32(1), hex("0700")}), "Truncated"},
  };
  for (const auto& c : cases) {
    EventFilter f;
    if (c.where) f.where_clause = Bytes::copy_of(*c.where);
    auto r = EventFilter::decode(f, kLimits);
    EXPECT_EQ(r ? (*r ? std::to_string((*r)->size()) : "none") : r.error().debug(), c.want) << c.name;
  }
}

TEST(ArgumentDecode, TrailingAndDimensions) {
  // Name "x", type ns=0;i=6, value rank 1, one dimension of 3, and a zero mask for an empty
  // description.
  const Buffer arg = cat({str("x"), hex("00 06"), le32(1), le32(1), le32(3), hex("00")});
  EXPECT_TRUE(Argument::decode(Bytes::copy_of(arg), kLimits));
  EXPECT_EQ(Argument::decode(Bytes::copy_of(cat({arg, hex("00")})), kLimits).error(), invalid(1));
  // Announces three dimensions but supplies one.
  const Buffer dims_cut = cat({str("x"), hex("00 06"), le32(1), le32(3), le32(1)});
  EXPECT_EQ(Argument::decode(Bytes::copy_of(dims_cut), kLimits).error(), kTruncated);
}

TEST(IdentityTokens, PasswordIsSharedSlice) {
  const auto body = Bytes::copy_of(cat({str("p"), str("u"), str("pw"), str("")}));
  auto token = UserNameIdentityToken::decode(body);
  ASSERT_TRUE(token);
  // The two strings before it take 5 bytes each and the password's length prefix 4, so its text
  // starts at 14. Equal pointers prove that the token refers to the input's memory instead of a
  // copy.
  EXPECT_EQ(token->password.data(), body.data() + 14);
}

}  // namespace
