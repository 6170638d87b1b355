// Byte-exact comparison with node-opcua's encoders (protocols/opcua-v2/peers/oracle.js): its bytes
// decode with our readers and encode again to the same bytes, and our writers produce its bytes for
// the same records. One documented difference: an ExpandedNodeId carrying a namespace URI or server
// index is written by node-opcua in the full numeric form, by us in the shortest form.
#include "test_util.hpp"

#include "velk/opcua/requests.hpp"
#include "velk/opcua/responses.hpp"
#include "velk/opcua/type_ids.hpp"

#include <cstdio>
#include <map>

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

// 2024-01-02T03:04:05.678Z, the time every oracle value carries.
const DateTime kT{1'704'164'645'678 * 10'000 + DateTime::kUnixEpochTicks};

// Holds the peer's output for the whole suite. The script runs once, its lines become a map from
// case name to bytes, and the tests look cases up by name or prefix. A message case starts with a
// type id, which body and body_hex strip, since the encoders under test produce the body alone.
class Oracle : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Problems are kept in load_error_ instead of being
  // asserted here, so that SetUp can report them in each test.
  static void SetUpTestSuite() {
    // Error output is merged into the pipe so that the script's own complaint ends up in the
    // failure message.
    const std::string cmd = std::string("node ") + VELK_OPCUA_PEERS_DIR + "/oracle.js 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      load_error_ = "cannot start node";
      return;
    }
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // The exit status is known only after the pipe is closed, so the output has to be read to its
    // end first.
    if (pclose(p) != 0) {
      load_error_ = "node-opcua oracle failed (run scripts/bootstrap):\n" + text;
      return;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto eol = text.find('\n', pos);
      // A last line without a newline gives eol = npos; substr then cuts the oversized length down
      // to the end of the text.
      const auto line = std::string_view(text).substr(pos, eol - pos);
      const auto blank = line.find(' ');
      // Each case is a name, one blank and hex digits. Lines with no blank are passed over, and a
      // repeated name replaces the earlier bytes.
      if (blank != std::string_view::npos) cases_[std::string(line.substr(0, blank))] = hex(line.substr(blank + 1));
      // Without this branch, npos + 1 would wrap to 0 and the loop would start over for ever.
      pos = eol == std::string::npos ? text.size() : eol + 1;
    }
    // A script can exit with 0 and still print little of use. This floor counts distinct names,
    // and the text is added to show what did arrive.
    if (cases_.size() < 50) load_error_ = "node-opcua oracle printed too few cases:\n" + text;
  }

  // The peer is installed by scripts/bootstrap: its absence fails every test, it never skips one.
  void SetUp() override { ASSERT_TRUE(load_error_.empty()) << load_error_; }

  static const Buffer& bytes(const std::string& name) {
    const auto it = cases_.find(name);
    if (it == cases_.end()) {
      // Records the failure without leaving the test, so something must still be returned. The
      // static empty buffer gives the reference an object that outlives the call.
      ADD_FAILURE() << "no oracle case " << name;
      static const Buffer none;
      return none;
    }
    return it->second;
  }
  static std::vector<std::string> names(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& [k, v] : cases_)
      if (k.starts_with(prefix)) out.push_back(k);
    return out;
  }
  // The body of a message case after its type id, which must be `type_id`.
  static Reader body(const std::string& name, std::uint32_t type_id) {
    auto env = envelope::decode(Bytes::copy_of(bytes(name)));
    EXPECT_TRUE(env) << name;
    // An empty reader lets the caller's decoder run into a shortage instead of dereferencing a
    // missing envelope.
    if (!env) return Reader(Bytes{});
    EXPECT_EQ(env->type_id, type_id) << name;
    return Reader(env->body);
  }
  static std::string body_hex(const std::string& name) {
    auto env = envelope::decode(Bytes::copy_of(bytes(name)));
    // The fallback text cannot equal any hex output, so a comparison against it fails visibly.
    return env ? to_hex(env->body.span()) : "no envelope";
  }

  // Filled before the first test and afterwards just read, so the references handed out by bytes()
  // stay valid.
  static inline std::map<std::string, Buffer> cases_;
  static inline std::string load_error_;
};

// This helper and the next two return a value, which rules out ASSERT: it can be used only in
// functions returning void. They record a failure with EXPECT and hand back an empty result, so
// later comparisons also fail but nothing is dereferenced without a value.
std::vector<DiagnosticInfo> read_diagnostics(Reader& in) {
  auto d = binary::read_diagnostic_infos(in, kLimits);
  EXPECT_TRUE(d);
  return d ? *d : std::vector<DiagnosticInfo>{};
}
std::vector<StatusCode> read_status_codes(Reader& in) {
  auto s = binary::read_status_codes(in, kLimits.max_array);
  EXPECT_TRUE(s);
  return s ? *s : std::vector<StatusCode>{};
}
ResponseHeader read_header(Reader& in) {
  auto h = ResponseHeader::decode(in, kLimits);
  EXPECT_TRUE(h);
  return h ? *h : ResponseHeader{};
}

// Decodes each of the peer's built-in values and encodes it again. Equal bytes show that the
// decoded record lost nothing and that the writer chose the same form as the peer.
TEST_F(Oracle, BuiltinValuesRoundTrip) {
  for (const auto& name : names("nodeid.")) {
    auto in = reader(bytes(name));
    auto id = binary::read_node_id(in, kLimits.max_byte_string, kLimits.max_string);
    ASSERT_TRUE(id) << name;
    Buffer out;
    ASSERT_TRUE(binary::write_node_id(out, *id));
    EXPECT_EQ(to_hex(out), to_hex(bytes(name))) << name;
  }
  for (const auto& prefix : {"variant.", "datavalue."}) {
    for (const auto& name : names(prefix)) {
      auto in = reader(bytes(name));
      Buffer out;
      // The prefix selects the matching reader and writer; both branches fill the same buffer, so
      // the checks after them are shared.
      if (std::string_view(prefix) == "variant.") {
        auto v = binary::read_variant(in, kLimits);
        ASSERT_TRUE(v) << name << ": " << v.error().debug();
        ASSERT_TRUE(binary::write_variant(out, *v, kLimits));
      } else {
        auto v = binary::read_data_value(in, kLimits);
        ASSERT_TRUE(v) << name << ": " << v.error().debug();
        ASSERT_TRUE(binary::write_data_value(out, *v, kLimits));
      }
      // Leftover input would mean the reader stopped early, which names the cause more directly
      // than a byte difference does.
      EXPECT_EQ(in.remaining(), 0u) << name;
      EXPECT_EQ(to_hex(out), to_hex(bytes(name))) << name;
    }
  }
}

// The opposite direction to the round trip: values are built by hand, so an error made alike by
// reader and writer cannot cancel itself out.
TEST_F(Oracle, BuiltinValuesFromOurRecords) {
  // The guid is taken from a parsed node id, so this row also depends on the text parser's byte
  // order.
  const auto guid = parse_node_id("g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  struct Case {
    const char* name;
    Variant value;
  };
  // The values are chosen to show encoding slips: a two-byte UTF-8 letter, a null string, an
  // integer below the 32-bit range (-4294967312 is -(2^32 + 16)), an empty array that keeps its
  // type, a 2 by 3 matrix of six values and variants inside a variant array.
  const Case cases[] = {
      {"variant.string", ScalarValue{String{"h\xC3\xA9llo"}}},
      {"variant.string_null", ScalarValue{String{}}},
      {"variant.datetime", ScalarValue{kT}},
      {"variant.guid", ScalarValue{std::get<Guid>(guid->identifier)}},
      {"variant.int64", ScalarValue{std::int64_t{-4'294'967'312}}},
      {"variant.statuscode", ScalarValue{StatusCode{0x80340000}}},
      {"variant.localizedtext", ScalarValue{LocalizedText{String{"en"}, String{"Hi"}}}},
      {"variant.matrix", Matrix{std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, {2, 3}}},
      {"variant.empty_array", ArrayValue{std::vector<std::uint32_t>{}}},
      {"variant.variant_array",
       ArrayValue{std::vector<Variant>{ScalarValue{std::int32_t{7}}, ScalarValue{String{"s"}}}}},
  };
  for (const auto& c : cases) {
    Buffer out;
    ASSERT_TRUE(binary::write_variant(out, c.value, kLimits)) << c.name;
    EXPECT_EQ(to_hex(out), to_hex(bytes(c.name))) << c.name;
  }
  // node-opcua counts picoseconds in 10 ps units: 12 and 9999 travel as 1 and 999.
  DataValue full{ScalarValue{3.5}, StatusCode{0x40920000}, kT, 1, kT, 999};
  Buffer out;
  ASSERT_TRUE(binary::write_data_value(out, full, kLimits));
  EXPECT_EQ(to_hex(out), to_hex(bytes("datavalue.full")));

  // The documented difference: flags with the shortest NodeId form.
  auto in = reader(bytes("expanded.uri_and_server"));
  auto id = binary::read_expanded_node_id(in, kLimits.max_byte_string, kLimits.max_string);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (ExpandedNodeId{NodeId::numeric(0, 5), String{"urn:x"}, 3}));
  out.clear();
  ASSERT_TRUE(binary::write_expanded_node_id(out, *id));
  // C0 05 is the two-byte form with both flags, followed by length 5, the letters of urn:x and
  // server index 3. The bytes are spelled out because the peer's own cannot serve as the expected
  // value here.
  EXPECT_EQ(to_hex(out), "C0 05 05 00 00 00 75 72 6E 3A 78 03 00 00 00");
}

// Takes the peer's response bodies apart and puts them together again. Where a response is read by
// a decoder of its own, that is used; the others are assembled from their parts in wire order.
TEST_F(Oracle, ResponsesDecodeAndEncodeIdentically) {
  {
    auto in = body("msg.read_response", type_ids::ReadResponse);
    auto r = ReadResponse::decode(in, kLimits);
    ASSERT_TRUE(r) << r.error().debug();
    auto out = ReadResponse::encode(*r, kLimits);
    ASSERT_TRUE(out);
    EXPECT_EQ(to_hex(*out), body_hex("msg.read_response"));
    // An independent check on the content: equal bytes alone would not say how many results were
    // decoded.
    EXPECT_EQ(r->results.size(), 3u);
  }
  {
    auto in = body("msg.write_response", type_ids::WriteResponse);
    // The braces matter: members in a braced list are evaluated from left to right, and the three
    // calls advance the same reader. As ordinary function arguments their order would be
    // unspecified and the fields could be read out of place.
    WriteResponse r{read_header(in), read_status_codes(in), read_diagnostics(in)};
    EXPECT_EQ(to_hex(WriteResponse::encode(r)->span()), body_hex("msg.write_response"));
  }
  {
    auto in = body("msg.service_fault", type_ids::ServiceFault);
    // The body of a fault is a response header and nothing more, so encoding the header alone must
    // give the whole body back.
    auto h = read_header(in);
    EXPECT_EQ(h.service_result, StatusCode{0x80070000});
    Buffer out;
    ASSERT_TRUE(h.encode(out));
    EXPECT_EQ(to_hex(out), body_hex("msg.service_fault"));
  }
  {
    auto in = body("msg.activate_session_response", type_ids::ActivateSessionResponse);
    ActivateSessionResponse r;
    // These statements must stay in wire order, because each read starts where the one before it
    // stopped.
    r.header = read_header(in);
    r.server_nonce = *binary::read_byte_string(in, kLimits.max_byte_string);
    r.results = read_status_codes(in);
    r.diagnostic_infos = read_diagnostics(in);
    EXPECT_EQ(to_hex(ActivateSessionResponse::encode(r)->span()), body_hex("msg.activate_session_response"));
  }
  // The keep-alive case takes the same path as a publish response with content, so both kinds have
  // to survive decoding and encoding.
  for (const auto* name : {"msg.publish_response", "msg.publish_keepalive"}) {
    auto in = body(name, type_ids::PublishResponse);
    auto r = PublishResponse::decode(in, kLimits);
    ASSERT_TRUE(r) << name << ": " << r.error().debug();
    EXPECT_EQ(to_hex(PublishResponse::encode(*r)->span()), body_hex(name)) << name;
  }
}

// A header with the fixed time of the peer's values; a current timestamp would make byte
// comparison impossible. The handle passed must match the one in the peer's message.
ResponseHeader header_at(std::uint32_t handle) {
  ResponseHeader h;
  h.timestamp = kT;
  h.request_handle = handle;
  return h;
}

TEST_F(Oracle, ResponsesFromOurRecords) {
  // The handle is the peer's for this message, and the two empty lists are the results, filled
  // below, and the diagnostics.
  BrowseResponse browse{header_at(4), {}, {}};
  browse.results.push_back({StatusCode{},
                            ByteString{Bytes::copy_of(hex("0908"))},
                            {ReferenceDescription{NodeId::numeric(0, 35),
                                                  true,
                                                  {NodeId::numeric(0, 2253)},
                                                  QualifiedName{0, "Server"},
                                                  LocalizedText{{}, String{"Server"}},
                                                  1,
                                                  {NodeId::numeric(0, 2004)}}}});
  // A failed result next to a good one: it carries a status, a null continuation point and no
  // references, and still takes its place in the list.
  browse.results.push_back({StatusCode{0x80340000}, {}, {}});
  EXPECT_EQ(to_hex(BrowseResponse::encode(browse)->span()), body_hex("msg.browse_response"));

  const DataValue history_value{ScalarValue{1.25}, {}, kT, {}, {}, {}};
  auto history = HistoryData::encode_body(std::span(&history_value, 1), kLimits);
  ASSERT_TRUE(history);
  // The body is compared on its own before it goes into the response, so a failure here points at
  // the inner encoding and one below at the wrapping.
  EXPECT_EQ(to_hex(history->body->span()), to_hex(bytes("body.history_data")));
  HistoryReadResponse hr{header_at(7), {{StatusCode{}, {}, *history}}, {}};
  EXPECT_EQ(to_hex(HistoryReadResponse::encode(hr)->span()), body_hex("msg.history_read_response"));

  const QueryDataSet set{NodeId::numeric(1, 7), {NodeId::numeric(0, 58)}, {ScalarValue{std::int32_t{1}}}};
  auto encoded = QueryDataSet::encode(set, kLimits);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(to_hex(encoded->body->span()), to_hex(bytes("body.query_data_set")));
  // The same encoded data set goes into both query responses, the first with a continuation point
  // and the second without.
  QueryFirstResponse first{header_at(8), {*encoded}, ByteString{Bytes::copy_of(hex("01"))}, {}};
  EXPECT_EQ(to_hex(QueryFirstResponse::encode(first, kStandardMaxArray)->span()), body_hex("msg.query_first_response"));
  QueryNextResponse next{header_at(9), {*encoded}, {}};
  EXPECT_EQ(to_hex(QueryNextResponse::encode(next)->span()), body_hex("msg.query_next_response"));

  // node-opcua writes unset optional texts as empty, not null.
  const String e{""};
  ApplicationDescription app{
      "urn:brask:sim", "urn:brask", {String{"en"}, String{"Sim"}}, 0, e, e, {"opc.tcp://localhost:4840"}};
  Buffer out;
  ASSERT_TRUE(ApplicationDescription::encode(app, out));
  EXPECT_EQ(to_hex(out), to_hex(bytes("struct.application_description")));
  // The application description is nested here after being checked alone, so a failure in this
  // block alone points to the endpoint's own fields or its token policies. The two policies differ
  // in whether the last text is empty or set.
  EndpointDescription ep{
      "opc.tcp://localhost:4840",
      app,
      ByteString{Bytes::copy_of(hex("3082"))},
      2,
      "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
      {{"anonymous", 0, e, e, e}, {"username", 1, e, e, String{"http://opcfoundation.org/UA/SecurityPolicy#None"}}},
      "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
      3};
  out.clear();
  ASSERT_TRUE(EndpointDescription::encode(ep, out));
  EXPECT_EQ(to_hex(out), to_hex(bytes("struct.endpoint_description")));
}

TEST_F(Oracle, ExtensionObjectBodies) {
  // The second field is a null variant, which must keep its place in the list: clients match event
  // fields to their select clauses by position.
  const EventFieldList events[] = {{5, {ScalarValue{String{"e"}}, Variant{}}}};
  auto list = EventNotificationList::encode_body(events, kLimits);
  ASSERT_TRUE(list);
  EXPECT_EQ(to_hex(list->body->span()), to_hex(bytes("body.event_notification_list")));

  auto role = RolePermissionType::to_extension_object({NodeId::numeric(0, 15644), 0x1F});
  EXPECT_EQ(to_hex(role->body->span()), to_hex(bytes("body.role_permission")));

  // The two fields cover both shapes: "a" is a scalar with value rank -1 and no dimensions, "b" is
  // optional and one-dimensional, where the dimension 0 leaves the length open.
  StructureDefinition sd{NodeId::numeric(0, 22),
                         false,
                         {{"a", {}, NodeId::numeric(0, 6), -1, {}, 0, false},
                          {"b", {{}, String{"B"}}, NodeId::numeric(0, 12), 1, {0}, 0, true}}};
  auto s = DataTypeDefinition::encode_body({sd}, std::nullopt);
  ASSERT_TRUE(s);
  // One function encodes structures and enumerations, so the type id is checked as well: a reader
  // relies on it to tell which kind the body holds.
  EXPECT_EQ(s->type_id, NodeId::numeric(0, type_ids::StructureDefinition));
  EXPECT_EQ(to_hex(s->body->span()), to_hex(bytes("body.structure_definition")));

  // An enumeration with a single field, whose description is left null.
  EnumDefinition ed{{{2, {{}, String{"Two"}}, {}, "Two"}}};
  auto e = DataTypeDefinition::encode_body({ed}, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type_id, NodeId::numeric(0, type_ids::EnumDefinition));
  EXPECT_EQ(to_hex(e->body->span()), to_hex(bytes("body.enum_definition")));
}

// Reads what a client would send. Most records are compared by their fields, since the server's
// task is to decode them; the request header is encoded again as well.
TEST_F(Oracle, RequestsDecode) {
  auto rh = reader(bytes("req.request_header"));
  auto header = RequestHeader::decode(rh, kLimits.max_byte_string, kLimits.max_string);
  ASSERT_TRUE(header);
  // The token is an opaque identifier in namespace 1, whose three bytes must be kept exactly.
  EXPECT_EQ(header->authentication_token, (NodeId{1, Bytes::copy_of(hex("000102"))}));
  EXPECT_EQ(header->timestamp, kT);
  EXPECT_EQ(header->request_handle, 42u);
  EXPECT_EQ(header->timeout_hint, 10000u);
  Buffer out;
  ASSERT_TRUE(header->encode(out));
  EXPECT_EQ(to_hex(out), to_hex(bytes("req.request_header")));

  auto publish_body = body("req.publish", type_ids::PublishRequest);
  auto publish = PublishRequest::decode(publish_body, kLimits);
  ASSERT_TRUE(publish) << publish.error().debug();
  EXPECT_EQ(publish->acknowledgements, (std::vector<SubscriptionAcknowledgement>{{1, 2}, {3, 4}}));

  EXPECT_EQ(AnonymousIdentityToken::decode(Bytes::copy_of(bytes("req.anonymous_token")))->policy_id, "anonymous");
  auto user = UserNameIdentityToken::decode(Bytes::copy_of(bytes("req.username_token_null_algorithm")));
  ASSERT_TRUE(user) << user.error().debug();
  EXPECT_EQ(user->user_name, "op");
  EXPECT_EQ(user->password.view(), "secret");
  EXPECT_EQ(user->encryption_algorithm, "");
  auto x509 = X509IdentityToken::decode(Bytes::copy_of(bytes("req.x509_token")));
  ASSERT_TRUE(x509);
  EXPECT_EQ(to_hex(x509->certificate_data.span()), "30 82 01 02");

  auto rv = reader(bytes("req.read_value_id"));
  EXPECT_EQ(ReadValueId::decode(rv, kLimits.max_byte_string, kLimits.max_string),
            (ReadValueId{NodeId::string(2, "x"), 13, String{"1:2"}, QualifiedName{0, "Default Binary"}}));

  auto mp = reader(bytes("req.monitoring_parameters"));
  auto params = MonitoringParameters::decode(mp, kLimits.max_byte_string, kLimits.max_string);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->client_handle, 99u);
  EXPECT_EQ(params->sampling_interval, 250.0);
  EXPECT_EQ(params->queue_size, 10u);
  EXPECT_TRUE(params->discard_oldest);
  const auto dcf = DataChangeFilter::from_extension_object(params->filter);
  // Two levels are tested: whether decoding succeeded, and whether it produced a filter. The
  // double dereference below needs both.
  ASSERT_TRUE(dcf && *dcf);
  EXPECT_EQ(**dcf, (DataChangeFilter{DataChangeTrigger::StatusValue, DeadbandType::Percent, 10.0}));

  auto arg = Argument::decode(Bytes::copy_of(bytes("req.argument")), kLimits);
  ASSERT_TRUE(arg) << arg.error().debug();
  // Value rank 1 goes with one dimension entry, here 3, and the description has text but a null
  // locale.
  EXPECT_EQ(*arg, (Argument{String{"in"}, NodeId::numeric(0, 6), 1, {3}, {{}, String{"input"}}}));

  auto rs = reader(bytes("req.registered_server"));
  auto server = RegisteredServer::decode(rs, kLimits.max_string, kLimits.max_array);
  ASSERT_TRUE(server) << server.error().debug();
  EXPECT_EQ(server->discovery_urls, std::vector<std::string>{"opc.tcp://h:4840"});
  EXPECT_TRUE(server->is_online);
  // The peer's record ends here, so no field may be left unread.
  EXPECT_EQ(rs.remaining(), 0u);

  auto filter = EventFilter::from_body(Bytes::copy_of(bytes("req.event_filter")), kLimits);
  ASSERT_TRUE(filter) << filter.error().debug();
  ASSERT_EQ(filter->select_clauses.size(), 1u);
  EXPECT_EQ(filter->select_clauses[0].browse_path, (std::vector<QualifiedName>{QualifiedName{0, "Message"}}));
  // The event filter is read in two steps: from_body gives the select clauses, and decode then
  // turns the rest into where elements. Its result again has two levels, one for success and one
  // for presence.
  auto where = EventFilter::decode(*filter, kLimits);
  ASSERT_TRUE(where && *where) << where.error().debug();
  ASSERT_EQ((*where)->size(), 1u);
  EXPECT_EQ((**where)[0].filter_operator, 1u);
  // The operand is still an extension object at this stage, so its type id says what it holds
  // before anyone decodes the body.
  EXPECT_EQ((**where)[0].filter_operands[0].type_id, NodeId::numeric(0, type_ids::LiteralOperand));
}

}  // namespace
