// Session services and the dispatch on a server state, with the time given by the test.
#include "server_fixture.hpp"

#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

#include <velk/async/owner.hpp>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <functional>

namespace velk::opcua {
namespace {

constexpr std::uint32_t kChannel = 9;

RequestHeader header_with(NodeId token = {}, std::uint32_t handle = 1) {
  RequestHeader h;
  h.authentication_token = std::move(token);
  h.request_handle = handle;
  return h;
}

Bytes create_body(double timeout) {
  Buffer b;
  EXPECT_TRUE(header_with().encode(b));
  EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("urn:client")));
  binary::put<std::int32_t>(b, -1);                              // productUri
  b.push_back(0);                                                // applicationName: empty LocalizedText
  binary::put<std::uint32_t>(b, 1);                              // Client
  for (int i = 0; i < 3; ++i) binary::put<std::int32_t>(b, -1);  // gateway, profile, discoveryUrls
  binary::put<std::int32_t>(b, -1);                              // serverUri
  EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("opc.tcp://x")));
  for (int i = 0; i < 3; ++i) binary::put<std::int32_t>(b, -1);  // sessionName, nonce, certificate
  binary::put<double>(b, timeout);
  binary::put<std::uint32_t>(b, 0);
  return Bytes::from_vector(std::move(b));
}

Bytes activate_body(const NodeId& token, std::uint32_t identity_type, Buffer identity) {
  Buffer b;
  EXPECT_TRUE(header_with(token).encode(b));
  binary::put<std::int32_t>(b, -1);  // clientSignature: algorithm null
  binary::put<std::int32_t>(b, -1);  //                  signature null
  binary::put<std::int32_t>(b, -1);  // software certificates
  binary::put<std::int32_t>(b, -1);  // locales
  EXPECT_TRUE(binary::write_extension_object(
      b, ExtensionObject::binary(identity_type, Bytes::from_vector(std::move(identity)))));
  binary::put<std::int32_t>(b, -1);
  binary::put<std::int32_t>(b, -1);
  return Bytes::from_vector(std::move(b));
}

Buffer anonymous_token(std::string_view policy = "anonymous") {
  Buffer t;
  EXPECT_TRUE(binary::write_string(t, std::optional<std::string_view>(policy)));
  return t;
}

Buffer user_token(std::string_view user, std::string_view password) {
  Buffer t;
  EXPECT_TRUE(binary::write_string(t, std::optional<std::string_view>("username")));
  EXPECT_TRUE(binary::write_string(t, std::optional<std::string_view>(user)));
  EXPECT_TRUE(
      binary::write_byte_string(t, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size())));
  binary::put<std::int32_t>(t, -1);
  return t;
}

Bytes close_body(const NodeId& token, std::vector<std::uint8_t> tail) {
  Buffer b;
  EXPECT_TRUE(header_with(token).encode(b));
  b.insert(b.end(), tail.begin(), tail.end());
  return Bytes::from_vector(std::move(b));
}

struct Created {
  NodeId token;
  double revised = 0;
};

Created parse_create(const Bytes& body) {
  Reader in(body);
  EXPECT_TRUE(ResponseHeader::decode(in, DecodeLimits::standard()));
  EXPECT_TRUE(binary::read_node_id(in, 1 << 20, 1 << 20));
  Created c;
  c.token = *binary::read_node_id(in, 1 << 20, 1 << 20);
  c.revised = *in.f64();
  return c;
}

StatusCode fault_of(const ServiceResult& r) { return r ? StatusCode::good() : r.error().fault_status(); }

struct SessionFixture {
  std::unique_ptr<ServerState> state;
  SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);

  explicit SessionFixture(std::uint32_t max_sessions = 4) {
    auto c = testing::base_config();
    auto access = std::make_shared<DefaultAccessControl>();
    access->users["alice"] = {'p', 'w'};
    c.access_control = access;
    state = std::move(*ServerState::create(std::move(c), max_sessions));
    // The requests' channel is alive, as the runtime records it.
    state->open_channels.insert(kChannel);
  }
  RequestContext at(std::chrono::milliseconds offset, std::uint32_t channel = kChannel) const {
    return {channel, MessageSecurityMode::None, SecurityPolicy::None, t0 + offset};
  }
  Created create(double timeout = 10000, std::chrono::milliseconds when = {}) {
    auto r = services::create_session(*state, at(when), create_body(timeout));
    EXPECT_TRUE(r.has_value());
    return r ? parse_create(*r) : Created{};
  }
  ServiceResult activate(const NodeId& token, std::uint32_t type, Buffer identity, std::chrono::milliseconds when = {},
                         std::uint32_t channel = kChannel) {
    return services::activate_session(*state, at(when, channel), activate_body(token, type, std::move(identity)));
  }
};

TEST(UaSessions, RevisedTimeouts) {
  const std::pair<double, double> rows[] = {
      {0, 1000}, {-5, 1000}, {500, 1000}, {1500.7, 1500.7}, {7'200'000, 3'600'000}, {std::nan(""), 1000},
  };
  for (const auto& [asked, revised] : rows) {
    SessionFixture f;
    EXPECT_EQ(f.create(asked).revised, revised) << asked;
  }
  SessionFixture f;
  const auto s = f.create(1500.7);
  EXPECT_TRUE(f.activate(s.token, type_ids::AnonymousIdentityToken, anonymous_token()));
  EXPECT_TRUE(f.state->validate_session(s.token, kChannel, f.t0 + std::chrono::milliseconds(1499)));
  // Each use restarts the count; elapsed equal to the timeout expires.
  EXPECT_TRUE(f.state->validate_session(s.token, kChannel, f.t0 + std::chrono::milliseconds(2998)));
  EXPECT_FALSE(f.state->validate_session(s.token, kChannel, f.t0 + std::chrono::milliseconds(4498)));
  EXPECT_EQ(f.state->sessions.session_timeout_count, 1u);
  EXPECT_TRUE(f.state->sessions.entries.empty());
}

TEST(UaSessions, TableLimitCountsRefusalsAndPurgesExpiredFirst) {
  SessionFixture f(2);
  const auto first = f.create(1000);
  const auto second = f.create(5000);
  ASSERT_TRUE(f.activate(first.token, type_ids::AnonymousIdentityToken, anonymous_token()));
  ASSERT_TRUE(f.activate(second.token, type_ids::AnonymousIdentityToken, anonymous_token()));
  auto full = services::create_session(*f.state, f.at({}), create_body(1000));
  EXPECT_EQ(fault_of(full).value, 0x80560000u);
  EXPECT_EQ(f.state->sessions.rejected_session_count, 1u);
  // The first has expired a second later: it makes room.
  EXPECT_TRUE(services::create_session(*f.state, f.at(std::chrono::milliseconds(1000)), create_body(1000)));
  EXPECT_EQ(f.state->sessions.cumulated_session_count, 3u);
  EXPECT_EQ(f.state->sessions.session_timeout_count, 1u);
}

// Through the dispatch, as a client sees it: a session nobody activated keeps its place while its
// client may be about to activate it, then the oldest of them gives way; activated ones never do.
TEST(UaSessions, ANeverActivatedSessionGivesWayOnceItsClientHadTheTime) {
  using std::chrono::milliseconds;
  SessionFixture f(3);
  f.state->config.activation_grace = std::chrono::seconds(5);
  const auto grace = f.state->config.activation_grace;
  auto create = [&](milliseconds at) {
    Buffer message;
    binary::write_ns0_numeric(message, type_ids::CreateSessionRequest);
    const auto body = create_body(3'600'000);
    message.insert(message.end(), body.begin(), body.end());
    auto answer = dispatcher::dispatch(*f.state, f.at(at), Bytes::from_vector(std::move(message)));
    EXPECT_TRUE(answer.has_value());
    Reader in(*answer);
    const auto type = binary::read_node_id(in, 64, 64);
    if (!type || type->ns0_numeric() != type_ids::CreateSessionResponse) return std::optional<Created>();
    return std::optional<Created>(
        parse_create(Bytes::copy_of(answer->span().subspan(answer->size() - in.remaining()))));
  };
  auto activate = [&](const Created& c, milliseconds at) {
    return f.activate(c.token, type_ids::AnonymousIdentityToken, anonymous_token(), at);
  };
  const auto used = create(milliseconds(0));
  ASSERT_TRUE(used && activate(*used, milliseconds(1)));
  const auto older = create(milliseconds(2)), newer = create(milliseconds(3));
  ASSERT_TRUE(older && newer);
  // Between their CreateSession and their ActivateSession: a newcomer does not take their place.
  EXPECT_FALSE(create(milliseconds(4)));
  ASSERT_TRUE(activate(*newer, milliseconds(5)));
  EXPECT_FALSE(create(milliseconds(2) + grace - milliseconds(1)));
  EXPECT_EQ(f.state->sessions.rejected_session_count, 2u);

  // One left alone that long is abandoned.
  const auto fresh = create(milliseconds(2) + grace);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fault_of(activate(*older, milliseconds(2) + grace)).value, 0x80250000u);
  ASSERT_TRUE(activate(*fresh, milliseconds(2) + grace));
  // All activated: nobody gives way.
  EXPECT_FALSE(create(grace * 2));
  EXPECT_EQ(f.state->sessions.rejected_session_count, 3u);
  EXPECT_EQ(f.state->sessions.entries.size(), 3u);
  EXPECT_EQ(f.state->sessions.session_timeout_count, 0u);
  for (const auto* s : {&*used, &*newer, &*fresh})
    EXPECT_TRUE(f.state->validate_session(s->token, kChannel, f.t0 + grace * 2));
}

// A session whose secure channel is gone waits for a client that may never come back: when the
// table is full, the one idle longest gives way, before any session that was never activated, once
// its client has had the time to reconnect.
TEST(UaSessions, ASessionWithoutChannelGivesWayFirst) {
  SessionFixture f(3);
  constexpr std::uint32_t kGone = kChannel + 1;
  using std::chrono::milliseconds;
  const auto grace = std::chrono::duration_cast<milliseconds>(kReconnectGrace);
  f.state->open_channels.insert(kGone);
  std::vector<Created> dropped;
  for (int k : {1, 2}) {
    auto r = services::create_session(*f.state, f.at(milliseconds(k), kGone), create_body(3'600'000));
    ASSERT_TRUE(r);
    dropped.push_back(parse_create(*r));
    ASSERT_TRUE(
        f.activate(dropped.back().token, type_ids::AnonymousIdentityToken, anonymous_token(), milliseconds(k), kGone));
  }
  // The second is used later: the first is the one idle longest once the channel closes.
  ASSERT_TRUE(f.state->validate_session(dropped[1].token, kGone, f.t0 + milliseconds(10)));
  f.state->close_channel(kGone, f.t0 + milliseconds(10));
  const auto pending = f.create(3'600'000, milliseconds(20));

  // Within the grace both clients may be on their way back: a newcomer takes the place of the
  // session left unactivated that long, and with that one gone it is refused.
  const auto early = f.create(3'600'000, grace);
  ASSERT_FALSE(early.token.is_null());
  EXPECT_FALSE(f.state->sessions.key_for(pending.token));
  ASSERT_TRUE(f.activate(early.token, type_ids::AnonymousIdentityToken, anonymous_token(), grace));
  EXPECT_FALSE(services::create_session(*f.state, f.at(grace), create_body(3'600'000)));
  EXPECT_EQ(f.state->sessions.rejected_session_count, 1u);
  for (const auto& d : dropped) EXPECT_TRUE(f.state->sessions.key_for(d.token));

  const auto fresh = f.create(3'600'000, grace + milliseconds(10));
  ASSERT_FALSE(fresh.token.is_null()) << "a full table still serves a new client";
  EXPECT_FALSE(f.state->sessions.key_for(dropped[0].token)) << "idle longest without a channel";
  EXPECT_TRUE(f.state->sessions.key_for(dropped[1].token));
  // The other one goes next, before the never-activated one on a live channel.
  ASSERT_FALSE(f.create(3'600'000, grace + milliseconds(11)).token.is_null());
  EXPECT_FALSE(f.state->sessions.key_for(dropped[1].token));
  EXPECT_TRUE(f.state->sessions.key_for(fresh.token)) << "a session just created on a live channel stays";
  EXPECT_TRUE(f.state->sessions.key_for(early.token));
  EXPECT_EQ(f.state->sessions.session_timeout_count, 0u);
}

// A client may stay quiet far longer than the reconnect grace before its connection breaks: its
// session waits for it the whole grace from the loss of the channel.
TEST(UaSessions, TheReconnectGraceCountsFromTheLossOfTheChannel) {
  using std::chrono::milliseconds;
  SessionFixture f(1);
  constexpr std::uint32_t kDropped = kChannel + 1;
  const auto grace = std::chrono::duration_cast<milliseconds>(kReconnectGrace);
  f.state->open_channels.insert(kDropped);
  auto r = services::create_session(*f.state, f.at({}, kDropped), create_body(3'600'000));
  ASSERT_TRUE(r);
  const auto quiet = parse_create(*r);
  ASSERT_TRUE(f.activate(quiet.token, type_ids::AnonymousIdentityToken, anonymous_token(), {}, kDropped));
  const auto lost = 3 * grace;
  f.state->close_channel(kDropped, f.t0 + lost);

  for (const auto at : {lost, lost + grace - milliseconds(1)})
    EXPECT_EQ(fault_of(services::create_session(*f.state, f.at(at), create_body(3'600'000))).value, 0x80560000u)
        << at.count();
  EXPECT_TRUE(f.state->sessions.key_for(quiet.token));
  EXPECT_FALSE(f.create(3'600'000, lost + grace).token.is_null());
  EXPECT_FALSE(f.state->sessions.key_for(quiet.token));
  EXPECT_EQ(f.state->sessions.rejected_session_count, 2u);
}

TEST(UaSessions, ActivationIdentitiesAndChannels) {
  SessionFixture f;
  const auto s = f.create();
  struct Row {
    std::uint32_t type;
    Buffer token;
    std::uint32_t status;
  };
  const Row refusals[] = {
      {type_ids::UserNameIdentityToken, user_token("alice", "pW"), 0x801F0000},     // wrong password
      {type_ids::UserNameIdentityToken, user_token("alice", "pww"), 0x801F0000},    // another length
      {type_ids::UserNameIdentityToken, user_token("bob", "pw"), 0x801F0000},       // unknown user
      {940, anonymous_token(), 0x80200000},                                         // issued token: not served
      {type_ids::AnonymousIdentityToken, anonymous_token("username"), 0x801F0000},  // no anonymous policy "username"
  };
  for (const auto& row : refusals) EXPECT_EQ(fault_of(f.activate(s.token, row.type, row.token)).value, row.status);
  EXPECT_EQ(f.state->sessions.entries.begin()->second.state, SessionState::Created);
  // Only over the creating channel.
  EXPECT_EQ(
      fault_of(f.activate(s.token, type_ids::UserNameIdentityToken, user_token("alice", "pw"), {}, kChannel + 1)).value,
      0x80250000u);
  ASSERT_TRUE(f.activate(s.token, type_ids::UserNameIdentityToken, user_token("alice", "pw")));
  const auto& session = f.state->sessions.entries.begin()->second;
  EXPECT_EQ(session.state, SessionState::Activated);
  EXPECT_EQ(session.principal, "user:alice");
  EXPECT_EQ(session.roles, std::vector<NodeId>{NodeId::numeric(0, node_ids::WellKnownRole_AuthenticatedUser)});
  // Over a None channel an activated session is not taken anywhere else.
  EXPECT_EQ(fault_of(f.activate(s.token, type_ids::UserNameIdentityToken, user_token("alice", "pw"))).value,
            0x80250000u);
}

TEST(UaSessions, RefusedActivationsAreCountedThroughTheDispatch) {
  SessionFixture f;
  const auto s = f.create();
  Buffer message;
  binary::write_ns0_numeric(message, type_ids::ActivateSessionRequest);
  const auto body = activate_body(s.token, type_ids::UserNameIdentityToken, user_token("alice", "nope"));
  message.insert(message.end(), body.begin(), body.end());
  const auto answer = dispatcher::dispatch(*f.state, f.at({}), Bytes::from_vector(std::move(message)));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(f.state->rejected_requests_count, 1u);
  EXPECT_EQ(f.state->security_rejected_requests_count, 1u);
  EXPECT_EQ(f.state->security_rejected_session_count, 1u);
}

// What watches the session table (the session list, the sweep) sleeps until it changes: each
// change rings what waits, once; a request that only uses a session rings nothing. The first
// expiry is that of the session used longest ago.
TEST(UaSessions, EachChangeOfTheTableRingsItsWatchersOnce) {
  using std::chrono::milliseconds;
  SessionFixture f;
  int rung = 0;
  const auto watch = [&] { f.state->on_session_change.push_back([&rung] { ++rung; }); };
  EXPECT_EQ(f.state->sessions.next_expiry(), std::nullopt);
  const auto a = f.create(10000);
  (void)f.create(10000, milliseconds(2000));  // the first to expire once `a` is used, at 12 s
  EXPECT_EQ(f.state->sessions.next_expiry(), f.t0 + milliseconds(10000));
  struct Step {
    const char* what;
    std::function<void()> act;
    int rings;  // of one watcher left before the step
  };
  const Step steps[] = {
      {"activation", [&] { ASSERT_TRUE(f.activate(a.token, type_ids::AnonymousIdentityToken, anonymous_token())); },
       1},
      {"a request on the session",
       [&] { ASSERT_TRUE(f.state->validate_session(a.token, kChannel, f.t0 + milliseconds(5000))); }, 0},
      {"a new session", [&] { (void)f.create(10000, milliseconds(5000)); }, 1},
      {"an expiry found by the sweep", [&] { EXPECT_EQ(f.state->purge_expired_sessions(f.t0 + milliseconds(12000)).size(), 1u); },
       1},
      {"close", [&] { ASSERT_TRUE(services::close_session(*f.state, f.at(milliseconds(12000)), close_body(a.token, {1}))); },
       1},
  };
  for (const auto& step : steps) {
    rung = 0;
    watch();
    step.act();
    EXPECT_EQ(rung, step.rings) << step.what;
    // Rung once, then let go: the next change needs a new ring.
    EXPECT_EQ(f.state->on_session_change.size(), step.rings == 0 ? 1u : 0u) << step.what;
    f.state->on_session_change.clear();
  }
  // Left: the session created at 5 s, never used since.
  EXPECT_EQ(f.state->sessions.next_expiry(), f.t0 + milliseconds(15000));
}

TEST(UaSessions, CloseSessionAndCancel) {
  SessionFixture f;
  const auto s = f.create();
  // Not activated yet: refused over any channel, and the session stays; Cancel too.
  EXPECT_EQ(fault_of(services::close_session(*f.state, f.at({}), close_body(s.token, {0}))).value, 0x80250000u);
  EXPECT_EQ(fault_of(services::close_session(*f.state, f.at({}, kChannel + 1), close_body(s.token, {0}))).value,
            0x80250000u);
  EXPECT_EQ(fault_of(services::cancel(*f.state, f.at({}), close_body(s.token, {7, 0, 0, 0}))).value, 0x80250000u);
  EXPECT_EQ(f.state->sessions.entries.size(), 1u);
  ASSERT_TRUE(f.activate(s.token, type_ids::AnonymousIdentityToken, anonymous_token()));

  const std::pair<std::vector<std::uint8_t>, std::string> bad_bodies[] = {
      {{}, "truncated binary value"}, {{0, 0}, "invalid length 2"}, {{2}, "invalid length 2"}};
  for (const auto& [tail, text] : bad_bodies) {
    auto r = services::close_session(*f.state, f.at({}), close_body(s.token, tail));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, text);
  }
  auto cancel = services::cancel(*f.state, f.at({}), close_body(s.token, {1, 2, 3}));
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().text, "invalid length 3");
  auto none = services::cancel(*f.state, f.at({}), close_body(s.token, {7, 0, 0, 0}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->span().last(4)[0], 0);  // cancelCount 0

  bool ended = false;
  f.state->on_session_end.push_back(
      [&](ServerState&, const SessionKey&, bool delete_subscriptions) { ended = delete_subscriptions; });
  EXPECT_TRUE(services::close_session(*f.state, f.at({}), close_body(s.token, {1})));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(f.state->sessions.entries.empty());
  EXPECT_EQ(fault_of(services::close_session(*f.state, f.at({}), close_body(s.token, {1}))).value, 0x80250000u);
}

// Reads SessionDiagnosticsArray and SessionSecurityDiagnosticsArray as the session of `token`.
std::vector<DataValue> read_session_arrays(SessionFixture& f, const NodeId& token) {
  Buffer m;
  binary::write_ns0_numeric(m, type_ids::ReadRequest);
  EXPECT_TRUE(header_with(token).encode(m));
  binary::put<double>(m, 0);
  binary::put<std::uint32_t>(m, 3);  // no timestamps
  binary::put<std::int32_t>(m, 2);
  for (std::uint32_t id :
       {node_ids::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionDiagnosticsArray,
        node_ids::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray}) {
    EXPECT_TRUE(binary::write_node_id(m, NodeId::numeric(0, id)));
    binary::put<std::uint32_t>(m, 13);
    EXPECT_TRUE(binary::write_string(m, String{}));
    EXPECT_TRUE(binary::write_qualified_name(m, {}));
  }
  const auto answer = dispatcher::dispatch(*f.state, f.at({}), Bytes::from_vector(std::move(m)));
  EXPECT_TRUE(answer);
  if (!answer) return {};
  Reader in(*answer);
  EXPECT_EQ(*binary::read_node_id(in, 64, 64), NodeId::numeric(0, type_ids::ReadResponse));
  auto r = ReadResponse::decode(in, DecodeLimits::standard());
  EXPECT_TRUE(r);
  return r ? r->results : std::vector<DataValue>{};
}

// The entries of one array value: their encoding ids and bodies.
std::vector<ExtensionObject> entries_of(const DataValue& v) {
  const auto* a = v.value.array();
  const auto* objects = a ? std::get_if<std::vector<ExtensionObject>>(a) : nullptr;
  return objects ? *objects : std::vector<ExtensionObject>{};
}

struct SecurityEntry {
  NodeId session;
  String user;
  String mechanism;
  std::int32_t mode = 0;
  String policy;
  ByteString certificate;
};

SecurityEntry parse_security(const ExtensionObject& o) {
  Reader in(*o.body);
  constexpr std::uint64_t kMax = 1 << 20;
  SecurityEntry e;
  e.session = *binary::read_node_id(in, kMax, kMax);
  e.user = *binary::read_string(in, kMax);
  EXPECT_EQ(*in.i32(), 0);  // ClientUserIdHistory
  e.mechanism = *binary::read_string(in, kMax);
  EXPECT_EQ(*binary::read_string(in, kMax), String("UA Binary"));
  EXPECT_EQ(*binary::read_string(in, kMax), String("opc.tcp"));
  e.mode = *in.i32();
  e.policy = *binary::read_string(in, kMax);
  e.certificate = *binary::read_byte_string(in, kMax);
  EXPECT_EQ(in.remaining(), 0u);
  return e;
}

// CurrentSubscriptionsCount, CurrentMonitoredItemsCount and CurrentPublishRequestsInQueue of one
// SessionDiagnosticsDataType.
std::vector<std::uint32_t> session_counts(const ExtensionObject& o) {
  Reader in(*o.body);
  constexpr std::uint64_t kMax = 1 << 20;
  EXPECT_TRUE(binary::read_node_id(in, kMax, kMax));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(binary::read_string(in, kMax));  // SessionName, ApplicationUri, ProductUri
  EXPECT_TRUE(binary::read_localized_text(in, kMax));
  EXPECT_TRUE(in.u32());                                                   // ApplicationType
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(binary::read_string(in, kMax));  // gateway, discovery profile
  EXPECT_TRUE(binary::read_string_array(in, kMax, kMax));                  // DiscoveryUrls
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(binary::read_string(in, kMax));  // ServerUri, EndpointUrl
  EXPECT_TRUE(binary::read_string_array(in, kMax, kMax));                  // LocaleIds
  EXPECT_TRUE(in.skip(8 + 4 + 8 + 8));  // timeout, MaxResponseMessageSize, connection and last contact times
  std::vector<std::uint32_t> counts;
  for (int i = 0; i < 3; ++i) counts.push_back(in.u32().value_or(~0u));
  return counts;
}

TEST(UaSessions, DiagnosticsArraysShowEachSessionOnlyItsOwnEntry) {
  SessionFixture f;
  const auto anonymous = f.create();
  const auto alice = f.create();
  const auto pending = f.create();  // created, never activated
  ASSERT_TRUE(f.activate(anonymous.token, type_ids::AnonymousIdentityToken, anonymous_token()));
  ASSERT_TRUE(f.activate(alice.token, type_ids::UserNameIdentityToken, user_token("alice", "pw")));
  // The security a secured channel would have given alice's session; the entry must report it.
  const auto key_of = [&](const NodeId& token) { return *f.state->sessions.key_for(token); };
  auto& alice_session = f.state->sessions.entries.at(key_of(alice.token));
  alice_session.security_mode = MessageSecurityMode::SignAndEncrypt;
  alice_session.security_policy = SecurityPolicy::Basic256Sha256;
  alice_session.client_certificate = std::vector<std::uint8_t>{1, 2, 3};
  // The anonymous session's share of the engine: two subscriptions with three items between
  // them and one Publish request waiting.
  auto& engine = f.state->subscriptions;
  const auto anonymous_key = key_of(anonymous.token);
  for (std::uint32_t items : {2u, 1u}) {
    const auto sub =
        (*engine.subscriptions.create(anonymous_key, *subscription::revise({1000, 30, 10, 0}), true, 0))->id;
    for (std::uint32_t k = 0; k < items; ++k) {
      subscription::ItemCreate item;
      item.node_id = NodeId::numeric(0, node_ids::Server_ServerStatus_CurrentTime);
      EXPECT_EQ(subscription::create_monitored_item(engine.subscriptions, anonymous_key, sub, item, 0).status,
                StatusCode::good());
    }
  }
  EXPECT_FALSE(engine.admit_publish(header_with(anonymous.token), {}, anonymous_key, kChannel, 1, 0));

  struct Row {
    const char* name;
    NodeId token;
    String user;
    String mechanism;
    std::int32_t mode;
    std::string_view policy;
    ByteString certificate;
    std::vector<std::uint32_t> counts;
  };
  const Row rows[] = {
      {"anonymous",
       anonymous.token,
       "anonymous",
       "Anonymous",
       1,
       policy_uri(SecurityPolicy::None),
       std::nullopt,
       {2, 3, 1}},
      {"alice",
       alice.token,
       "user:alice",
       "UserName",
       3,
       policy_uri(SecurityPolicy::Basic256Sha256),
       Bytes::from_vector({1, 2, 3}),
       {0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto values = read_session_arrays(f, row.token);
    ASSERT_EQ(values.size(), 2u);
    const auto diagnostics = entries_of(values[0]);
    const auto security = entries_of(values[1]);
    ASSERT_EQ(diagnostics.size(), 1u);
    ASSERT_EQ(security.size(), 1u);
    EXPECT_EQ(diagnostics[0].type_id, NodeId::numeric(0, type_ids::SessionDiagnosticsDataType));
    EXPECT_EQ(security[0].type_id, NodeId::numeric(0, type_ids::SessionSecurityDiagnosticsDataType));
    const NodeId own{1, Guid{key_of(row.token)}};
    Reader d(*diagnostics[0].body);
    EXPECT_EQ(*binary::read_node_id(d, 1 << 20, 1 << 20), own);
    EXPECT_EQ(session_counts(diagnostics[0]), row.counts);
    const auto e = parse_security(security[0]);
    EXPECT_EQ(e.session, own);
    EXPECT_EQ(e.user, row.user);
    EXPECT_EQ(e.mechanism, row.mechanism);
    EXPECT_EQ(e.mode, row.mode);
    EXPECT_EQ(e.policy, String(std::string(row.policy)));
    EXPECT_EQ(e.certificate, row.certificate);
  }
  // The unactivated session cannot read; its entry exists but holds no user and no mechanism yet.
  const auto& unactivated = f.state->sessions.entries.at(key_of(pending.token));
  EXPECT_FALSE(unactivated.principal);
  EXPECT_FALSE(unactivated.identity);
}

// TransferSubscriptions through the dispatch: only between sessions of one client application (same
// certificate) and one user, both over signed channels; the session that lost the subscription is
// told.
TEST(UaSessions, TransferNeedsTheSameClientAndUserOverSignedChannels) {
  using Mode = MessageSecurityMode;
  struct Row {
    const char* name;
    Mode owner_mode, caller_mode;
    std::vector<std::uint8_t> owner_cert, caller_cert;
    bool caller_is_alice;
    std::uint32_t status;
    bool owner_gone = false;
  };
  const Row rows[] = {
      {"None channels", Mode::None, Mode::None, {}, {}, false, 0x801F0000},
      {"one None channel", Mode::SignAndEncrypt, Mode::None, {1, 2}, {1, 2}, false, 0x801F0000},
      {"signed, same client and user", Mode::SignAndEncrypt, Mode::Sign, {1, 2}, {1, 2}, false, 0},
      {"another client", Mode::SignAndEncrypt, Mode::SignAndEncrypt, {1, 2}, {3, 4}, false, 0x801F0000},
      {"another user", Mode::SignAndEncrypt, Mode::SignAndEncrypt, {1, 2}, {1, 2}, true, 0x801F0000},
      {"owner's session gone", Mode::SignAndEncrypt, Mode::SignAndEncrypt, {1, 2}, {1, 2}, false, 0x801F0000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SessionFixture f;
    const auto owner = f.create();
    const auto caller = f.create();
    ASSERT_TRUE(f.activate(owner.token, type_ids::AnonymousIdentityToken, anonymous_token()));
    ASSERT_TRUE(row.caller_is_alice
                    ? f.activate(caller.token, type_ids::UserNameIdentityToken, user_token("alice", "pw"))
                    : f.activate(caller.token, type_ids::AnonymousIdentityToken, anonymous_token()));
    const auto owner_key = *f.state->sessions.key_for(owner.token);
    const auto set = [&](const NodeId& token, Mode mode, const std::vector<std::uint8_t>& cert) {
      auto& s = f.state->sessions.entries.at(*f.state->sessions.key_for(token));
      s.security_mode = mode;
      if (!cert.empty()) s.client_certificate = cert;
    };
    set(owner.token, row.owner_mode, row.owner_cert);
    set(caller.token, row.caller_mode, row.caller_cert);
    auto& engine = f.state->subscriptions;
    const auto id = (*engine.subscriptions.create(owner_key, *subscription::revise({1000, 30, 10, 0}), true, 0))->id;
    if (row.owner_gone) {
      f.state->sessions.entries.erase(owner_key);
      f.state->end_session(owner_key, false);
    }

    Buffer m;
    binary::write_ns0_numeric(m, type_ids::TransferSubscriptionsRequest);
    EXPECT_TRUE(header_with(caller.token).encode(m));
    binary::put<std::int32_t>(m, 1);
    binary::put<std::uint32_t>(m, id);
    m.push_back(1);
    const auto answer = dispatcher::dispatch(*f.state, f.at({}), Bytes::from_vector(std::move(m)));
    ASSERT_TRUE(answer);
    Reader in(*answer);
    EXPECT_EQ(*binary::read_node_id(in, 64, 64), NodeId::numeric(0, type_ids::TransferSubscriptionsResponse));
    EXPECT_EQ(ResponseHeader::decode(in, DecodeLimits::standard())->service_result, StatusCode::good());
    EXPECT_EQ(*in.i32(), 1);
    EXPECT_EQ(*in.u32(), row.status);
    const bool moved = row.status == 0;
    EXPECT_EQ(engine.subscriptions.table.at(id).session_key == owner_key, !moved);
    EXPECT_EQ(engine.status_changes_of(owner_key), moved ? 1u : 0u);
  }
}

TEST(UaDispatch, UnknownServicesAndTheCallLog) {
  SessionFixture f;
  f.state->config.call_log_enabled = true;
  // A reader that found nothing new waits on the log: told of the next call recorded, once.
  int rung = 0;
  f.state->on_next_call = [&rung] { ++rung; };
  Buffer unknown;
  binary::write_ns0_numeric(unknown, 999);  // NOLINT(literal-id) a service no table knows
  EXPECT_TRUE(header_with({}, 42).encode(unknown));
  const auto fault = dispatcher::dispatch(*f.state, f.at({}), Bytes::from_vector(std::move(unknown)));
  ASSERT_TRUE(fault);
  Reader in(*fault);
  EXPECT_EQ(*binary::read_node_id(in, 64, 64), NodeId::numeric(0, type_ids::ServiceFault));
  const auto h = ResponseHeader::decode(in, DecodeLimits::standard());
  EXPECT_EQ(h->request_handle, 42u);
  EXPECT_EQ(h->service_result.value, 0x800B0000u);
  EXPECT_TRUE(f.state->call_log.empty());
  EXPECT_EQ(rung, 0);

  for (std::uint32_t i = 0; i < 1025; ++i) {
    Buffer m;
    binary::write_ns0_numeric(m, type_ids::CancelRequest);         // Cancel without a session
    EXPECT_TRUE(header_with(NodeId::numeric(0, 1), i).encode(m));  // NOLINT(literal-id) a token no session has
    binary::put<std::uint32_t>(m, 0);
    (void)dispatcher::dispatch(*f.state, f.at({}), Bytes::from_vector(std::move(m)));
  }
  ASSERT_EQ(f.state->call_log.size(), 1024u);
  EXPECT_EQ(rung, 1);
  EXPECT_FALSE(f.state->on_next_call);
  EXPECT_EQ(f.state->call_log.front().request_handle, 1u);
  EXPECT_EQ(f.state->call_log.back(),
            (ServiceCallRecord{std::nullopt, type_ids::CancelRequest, kChannel, 1024, 0x80250000}));

  // The log keeps the head of a long audit entry id, cut before a character: the two-octet
  // characters after "a" start at odd offsets.
  std::string long_id = "a";
  for (int i = 0; i < 200'000; ++i) long_id += "\xC3\xA9";
  const std::string short_id = "urn:client:42";
  for (const auto& id : {short_id, long_id}) {
    Buffer m;
    binary::write_ns0_numeric(m, type_ids::CancelRequest);
    auto h = header_with(NodeId::numeric(0, 1), 7);  // NOLINT(literal-id) a token no session has
    h.audit_entry_id = id;
    EXPECT_TRUE(h.encode(m));
    binary::put<std::uint32_t>(m, 0);
    (void)dispatcher::dispatch(*f.state, f.at({}), Bytes::from_vector(std::move(m)));
  }
  const auto& log = f.state->call_log;
  EXPECT_EQ(log[log.size() - 2].audit_entry_id, short_id);
  EXPECT_EQ(log.back().audit_entry_id, long_id.substr(0, kCallLogAuditIdLimit - 1));
}

// The log writes over its oldest slot once full: whatever the number of laps, it holds the last
// kCallLogLimit calls, oldest first, and an id left in a slot does not outlive the call it came with.
TEST(UaDispatch, CallLogKeepsTheLastCallsInOrderAcrossLaps) {
  for (const std::size_t calls : {std::size_t{0}, std::size_t{1}, kCallLogLimit - 1, kCallLogLimit, kCallLogLimit + 1,
                                  2 * kCallLogLimit, 2 * kCallLogLimit + 3, 5 * kCallLogLimit / 2}) {
    CallLog log;
    for (std::size_t i = 0; i < calls; ++i) {
      ServiceCallRecord r{std::nullopt, type_ids::ReadRequest, 1, static_cast<std::uint32_t>(i), 0};
      if (i % 3 == 0) r.audit_entry_id = std::to_string(i);
      log.push(std::move(r));
    }
    const std::size_t kept = std::min(calls, kCallLogLimit);
    ASSERT_EQ(log.size(), kept) << calls;
    EXPECT_EQ(log.empty(), kept == 0) << calls;
    for (std::size_t i = 0; i < kept; ++i) {
      const std::size_t call = calls - kept + i;
      ASSERT_EQ(log[i].request_handle, call) << calls << " at " << i;
      EXPECT_EQ(log[i].audit_entry_id, call % 3 == 0 ? std::optional(std::to_string(call)) : std::nullopt);
    }
    if (kept > 0) {
      EXPECT_EQ(log.front().request_handle, calls - kept);
      EXPECT_EQ(log.back().request_handle, calls - 1);
    }
  }
}

// Logged calls raise their audit event only while some subscription has an event item: an item
// created later starts after the last serial, so it sees the audit events of every call after its
// creation and none before, as if they had all been raised.
TEST(UaDispatch, AuditEventsReachEventItemsCreatedAfterCallsWereLogged) {
  SessionFixture f;
  f.state->config.call_log_enabled = true;
  auto& engine = f.state->subscriptions;
  std::uint32_t handle = 0;
  const auto call = [&] {
    Buffer m;
    binary::write_ns0_numeric(m, type_ids::CancelRequest);                // Cancel without a session
    EXPECT_TRUE(header_with(NodeId::numeric(0, 1), ++handle).encode(m));  // NOLINT(literal-id) a token no session has
    binary::put<std::uint32_t>(m, 0);
    (void)dispatcher::dispatch(*f.state, f.at({}), Bytes::from_vector(std::move(m)));
  };
  const auto audit_after = [&](std::uint64_t serial) {
    std::vector<std::string> out;
    for (const auto& r : engine.events.records())
      if (r.serial > serial) out.push_back(r.message);
    return out;
  };
  const std::string audit = fmt::format("Audit service {} completed with 80250000", type_ids::CancelRequest);

  for (int i = 0; i < 3; ++i) call();
  EXPECT_EQ(f.state->call_log.size(), 3u);

  const subscription::SessionKey key{7};
  const auto sub = (*engine.subscriptions.create(key, {100, 300, 10, 0}, true, 0))->id;
  subscription::ItemCreate item;
  item.node_id = NodeId::numeric(0, node_ids::Server);
  item.attribute_id = 12;  // EventNotifier
  Buffer filter;
  binary::put<std::int32_t>(filter, 1);  // one select clause: BaseEventType/Message
  EXPECT_TRUE(binary::write_node_id(filter, NodeId::numeric(0, node_ids::BaseEventType)));
  binary::put<std::int32_t>(filter, 1);
  EXPECT_TRUE(binary::write_qualified_name(filter, {0, "Message"}));
  binary::put<std::uint32_t>(filter, 13);
  binary::put<std::int32_t>(filter, -1);
  item.parameters.filter = ExtensionObject::binary(type_ids::EventFilter, Bytes::from_vector(std::move(filter)));
  const std::uint64_t cursor = engine.events.last_serial();
  const auto created = subscription::create_monitored_item(engine.subscriptions, key, sub, item, cursor);
  ASSERT_EQ(created.status, StatusCode::good());

  call();
  call();
  EXPECT_EQ(audit_after(cursor), (std::vector<std::string>{audit, audit}));

  // Without event items again, calls are still logged but leave the queue alone.
  const std::uint32_t ids[] = {created.id};
  (void)subscription::delete_monitored_items(engine.subscriptions, engine.subscriptions.table.at(sub), ids);
  const std::uint64_t last = engine.events.last_serial();
  call();
  EXPECT_EQ(engine.events.last_serial(), last);
  EXPECT_EQ(f.state->call_log.size(), 6u);
}

// Services decoded before the server lock and encoded after it answer, count and log like the others:
// a refused session and a malformed body as faults, a service result in the response's header.
TEST(UaDispatch, StagedServicesAnswerCountAndLogLikeHandlers) {
  SessionFixture f;
  f.state->config.call_log_enabled = true;
  const auto s = f.create();
  ASSERT_TRUE(f.activate(s.token, type_ids::AnonymousIdentityToken, anonymous_token()));
  struct Row {
    NodeId token;
    std::int32_t items;    // ReadValueIds (one Value of the Server object each)
    bool truncated;        // the body ends inside the request
    std::uint32_t type;    // of the answer
    std::uint32_t status;  // in its header
  };
  const Row rows[] = {
      {s.token, 1, false, type_ids::ReadResponse, 0},
      {s.token, 0, false, type_ids::ReadResponse, 0x800F0000},  // BadNothingToDo
      // BadSessionIdInvalid: no session has token 1.
      {NodeId::numeric(0, 1), 1, false, type_ids::ServiceFault, 0x80250000},  // NOLINT(literal-id)
      {s.token, 1, true, type_ids::ServiceFault, 0x80070000},                 // BadDecodingError
  };
  std::uint32_t handle = 0;
  for (const auto& row : rows) {
    Buffer m;
    binary::write_ns0_numeric(m, type_ids::ReadRequest);
    EXPECT_TRUE(header_with(row.token, ++handle).encode(m));
    binary::put<double>(m, 0);
    binary::put<std::uint32_t>(m, 3);
    binary::put<std::int32_t>(m, row.items);
    for (std::int32_t i = 0; i < row.items; ++i) {
      EXPECT_TRUE(binary::write_node_id(m, NodeId::numeric(0, node_ids::Server)));
      binary::put<std::uint32_t>(m, 13);
      EXPECT_TRUE(binary::write_string(m, String{}));
      EXPECT_TRUE(binary::write_qualified_name(m, {}));
    }
    if (row.truncated) m.pop_back();
    const auto answer = dispatcher::dispatch(*f.state, f.at({}), Bytes::from_vector(std::move(m)));
    ASSERT_TRUE(answer);
    Reader in(*answer);
    EXPECT_EQ(*binary::read_node_id(in, 64, 64), NodeId::numeric(0, row.type)) << handle;
    const auto h = ResponseHeader::decode(in, DecodeLimits::standard());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->request_handle, handle);
    EXPECT_EQ(h->service_result.value, row.status) << handle;
    EXPECT_EQ(f.state->call_log.back(),
              (ServiceCallRecord{std::nullopt, type_ids::ReadRequest, kChannel, handle, row.status}));
  }
  EXPECT_EQ(f.state->rejected_requests_count, 3u);
}

TEST(UaDiscovery, RegistrationNeedsAnEncryptedChannel) {
  SessionFixture f;
  Buffer b;
  EXPECT_TRUE(header_with().encode(b));
  EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("urn:other")));
  EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("urn:p")));
  for (int i = 0; i < 2; ++i) binary::put<std::int32_t>(b, -1);  // names, then type below
  b.resize(b.size() - 4);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::int32_t>(b, -1);  // gateway
  binary::put<std::int32_t>(b, -1);  // discovery urls
  binary::put<std::int32_t>(b, -1);  // semaphore
  b.push_back(1);                    // online
  const auto body = Bytes::from_vector(std::move(b));
  struct Row {
    MessageSecurityMode mode;
    std::uint32_t status;
  };
  for (const auto& row : {Row{MessageSecurityMode::None, 0x80E60000}, Row{MessageSecurityMode::Sign, 0x80E60000},
                          Row{MessageSecurityMode::SignAndEncrypt, 0}}) {
    RequestContext ctx = f.at({});
    ctx.mode = row.mode;
    auto r = services::register_server(*f.state, ctx, body);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    Reader in(*r);
    EXPECT_EQ(ResponseHeader::decode(in, DecodeLimits::standard())->service_result.value, row.status);
  }
  ASSERT_EQ(f.state->registered_servers.size(), 1u);
  EXPECT_EQ(f.state->registered_servers.begin()->second.record_id, 2u);
}

// ---- the address-space services as the runtime serves them: through the dispatch ----

// A server state with one activated anonymous session; `call` sends one request through the
// dispatch and gives the response's type id and body.
struct Served : SessionFixture {
  NodeId token;
  Served() {
    token = create().token;
    EXPECT_TRUE(activate(token, type_ids::AnonymousIdentityToken, anonymous_token()));
  }
  Buffer request(std::uint32_t handle) const {
    Buffer b;
    EXPECT_TRUE(header_with(token, handle).encode(b));
    return b;
  }
  std::pair<std::uint32_t, Bytes> call(std::uint32_t type_id, const Bytes& body) {
    Buffer message;
    envelope::encode_to(message, type_id, body.span());
    auto answer = dispatcher::dispatch(*state, at({}), Bytes::from_vector(std::move(message)));
    EXPECT_TRUE(answer.has_value());
    auto e = envelope::decode(*answer);
    EXPECT_TRUE(e.has_value());
    return {e->type_id, std::move(e->body)};
  }
  static ResponseHeader header_of(Reader& in) { return ResponseHeader::decode(in, DecodeLimits{}).value(); }
};

TEST(UaDispatch, RegisterNodesEchoes) {
  Served f;
  auto b = f.request(9);
  binary::put<std::int32_t>(b, 3);
  for (const auto& id : {NodeId::numeric(1, 999), NodeId::string(1, "x"), NodeId::numeric(1, 999)})
    ASSERT_TRUE(binary::write_node_id(b, id));
  auto [type, out] = f.call(type_ids::RegisterNodesRequest, Bytes::from_vector(std::move(b)));
  ASSERT_EQ(type, type_ids::RegisterNodesResponse);
  Reader in(out);
  EXPECT_EQ(Served::header_of(in).request_handle, 9u);
  EXPECT_EQ(in.i32().value(), 3);
  EXPECT_EQ(binary::read_node_id(in, 100, 100).value(), NodeId::numeric(1, 999));
  EXPECT_EQ(binary::read_node_id(in, 100, 100).value(), NodeId::string(1, "x"));
  EXPECT_EQ(binary::read_node_id(in, 100, 100).value(), NodeId::numeric(1, 999));
  EXPECT_EQ(in.remaining(), 0u);

  auto empty = f.request(1);
  binary::put<std::int32_t>(empty, -1);
  auto [refused_type, refused] = f.call(type_ids::RegisterNodesRequest, Bytes::from_vector(std::move(empty)));
  ASSERT_EQ(refused_type, type_ids::RegisterNodesResponse);
  Reader r(refused);
  EXPECT_EQ(Served::header_of(r).service_result, codes::kBadNothingToDo);
  EXPECT_EQ(r.i32().value(), 0);
}

// A monitored item is refused for what a Read of its node, attribute, range and encoding refuses:
// a client that asks for an encoding the server does not have is told so, rather than given
// values in another.
TEST(UaDispatch, MonitoredItemsAreJudgedByTheirFirstRead) {
  Served f;
  const auto key = *f.state->sessions.key_for(f.token);
  const auto sub = (*f.state->subscriptions.subscriptions.create(key, *subscription::revise({1000, 30, 10, 0}), true,
                                                                   0))->id;
  const NodeId state = NodeId::numeric(0, node_ids::Server_ServerStatus_State);
  const struct {
    const char* name;
    std::uint32_t attribute;
    String range;
    QualifiedName encoding;
    StatusCode expected;
  } cases[] = {
      {"plain", 13, {}, {}, StatusCode::good()},
      {"named encoding", 13, {}, {0, "Default XML"}, codes::kBadDataEncodingUnsupported},
      {"encoding namespace without name", 13, {}, {1, ""}, codes::kBadDataEncodingInvalid},
      {"unparsable range", 13, "x", {}, codes::kBadIndexRangeInvalid},
      {"attribute 99", 99, {}, {}, codes::kBadAttributeIdInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = f.request(1);
    binary::put<std::uint32_t>(b, sub);
    binary::put<std::uint32_t>(b, 2);  // Both
    binary::put<std::int32_t>(b, 1);
    ASSERT_TRUE(binary::write_node_id(b, state));
    binary::put<std::uint32_t>(b, c.attribute);
    ASSERT_TRUE(binary::write_string(b, c.range));
    ASSERT_TRUE(binary::write_qualified_name(b, c.encoding));
    binary::put<std::uint32_t>(b, 2);  // Reporting
    binary::put<std::uint32_t>(b, 1);  // client handle
    binary::put<double>(b, 100);
    ASSERT_TRUE(binary::write_extension_object(b, ExtensionObject{}));
    binary::put<std::uint32_t>(b, 1);
    b.push_back(1);
    auto [type, out] = f.call(type_ids::CreateMonitoredItemsRequest, Bytes::from_vector(std::move(b)));
    ASSERT_EQ(type, type_ids::CreateMonitoredItemsResponse);
    Reader in(out);
    EXPECT_EQ(Served::header_of(in).service_result, StatusCode::good());
    ASSERT_EQ(in.i32().value(), 1);
    EXPECT_EQ(StatusCode{in.u32().value()}, c.expected);
  }
}

// What a service keeps after its request (a written value, an added node's identifier, a monitored
// item's filter) is a copy of its own: a slice would keep the whole received message alive, so a
// client could make every small value it leaves behind hold a message of megabytes.
TEST(UaDispatch, WhatServicesKeepHoldsNoPartOfTheRequest) {
  Served f;
  auto& space = f.state->address_space;
  const auto opaque = [](std::uint8_t fill) { return Bytes::copy_of(std::vector<std::uint8_t>(8, fill)); };
  const NodeId written = NodeId::numeric(1, 7);
  {
    VariableAttributes a;
    a.value = DataValue{Variant(ScalarValue(ByteString(opaque(0))))};
    a.access_level = a.user_access_level = 0x03;
    ASSERT_TRUE(space.insert_node(Node::make(written, "Blob", a)));
  }
  const auto key = *f.state->sessions.key_for(f.token);
  const auto sub = (*f.state->subscriptions.subscriptions.create(key, *subscription::revise({1000, 30, 10, 0}), true,
                                                                   0))->id;
  const NodeId added{1, opaque(2)};

  const auto write = [&] {
    auto b = f.request(1);
    binary::put<std::int32_t>(b, 1);
    EXPECT_TRUE(binary::write_node_id(b, written));
    binary::put<std::uint32_t>(b, 13);
    binary::put<std::int32_t>(b, -1);
    EXPECT_TRUE(binary::write_data_value(b, DataValue{Variant(ScalarValue(ByteString(opaque(1))))}, DecodeLimits{}));
    return b;
  };
  const auto add_node = [&] {
    auto b = f.request(2);
    binary::put<std::int32_t>(b, 1);
    EXPECT_TRUE(binary::write_expanded_node_id(b, {NodeId::numeric(0, node_ids::Objects), {}, 0}));
    EXPECT_TRUE(binary::write_node_id(b, NodeId::numeric(0, node_ids::Organizes)));
    EXPECT_TRUE(binary::write_expanded_node_id(b, {added, {}, 0}));
    EXPECT_TRUE(binary::write_qualified_name(b, {1, "Box"}));
    binary::put<std::uint32_t>(b, 1);  // Object
    Buffer attributes;
    binary::put<std::uint32_t>(attributes, 0);
    for (int i = 0; i < 2; ++i) attributes.push_back(0);  // display name, description: empty
    binary::put<std::uint32_t>(attributes, 0);
    binary::put<std::uint32_t>(attributes, 0);
    attributes.push_back(0);
    EXPECT_TRUE(binary::write_extension_object(
        b, ExtensionObject::binary(type_ids::ObjectAttributes, Bytes::from_vector(std::move(attributes)))));
    EXPECT_TRUE(binary::write_expanded_node_id(b, {}));
    return b;
  };
  const auto monitor_events = [&] {
    auto b = f.request(3);
    binary::put<std::uint32_t>(b, sub);
    binary::put<std::uint32_t>(b, 2);
    binary::put<std::int32_t>(b, 1);
    EXPECT_TRUE(binary::write_node_id(b, NodeId::numeric(0, node_ids::Server)));
    binary::put<std::uint32_t>(b, 12);  // EventNotifier
    binary::put<std::int32_t>(b, -1);
    EXPECT_TRUE(binary::write_qualified_name(b, {}));
    binary::put<std::uint32_t>(b, 2);  // Reporting
    binary::put<std::uint32_t>(b, 1);
    binary::put<double>(b, 0);
    Buffer filter;
    binary::put<std::int32_t>(filter, 1);  // select BaseEventType/Message
    EXPECT_TRUE(binary::write_node_id(filter, NodeId::numeric(0, node_ids::BaseEventType)));
    binary::put<std::int32_t>(filter, 1);
    EXPECT_TRUE(binary::write_qualified_name(filter, {0, "Message"}));
    binary::put<std::uint32_t>(filter, 13);
    binary::put<std::int32_t>(filter, -1);
    binary::put<std::int32_t>(filter, 1);  // where: one element without operands
    binary::put<std::uint32_t>(filter, 1);
    binary::put<std::int32_t>(filter, 0);
    EXPECT_TRUE(binary::write_extension_object(
        b, ExtensionObject::binary(type_ids::EventFilter, Bytes::from_vector(std::move(filter)))));
    binary::put<std::uint32_t>(b, 10);
    b.push_back(1);
    return b;
  };
  const auto value_of = [&](const NodeId& id) { return space.find_node(id)->as<VariableAttributes>()->value.value; };
  const struct {
    const char* name;
    std::uint32_t type_id;
    std::function<Buffer()> body;
    std::function<bool()> kept;
  } cases[] = {
      {"written value", type_ids::WriteRequest, write,
       [&] { return value_of(written) == Variant(ScalarValue(ByteString(opaque(1)))); }},
      {"added node", type_ids::AddNodesRequest, add_node, [&] { return space.find_node(added) != nullptr; }},
      {"event filter", type_ids::CreateMonitoredItemsRequest, monitor_events,
       [&] { return f.state->subscriptions.subscriptions.table.at(sub).event_items == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer message;
    const auto body = c.body();
    envelope::encode_to(message, c.type_id, body);
    auto box = std::make_shared<Buffer>(std::move(message));
    ASSERT_TRUE(dispatcher::dispatch(*f.state, f.at({}), Bytes::aliasing(box, *box)));
    EXPECT_TRUE(c.kept());
    EXPECT_EQ(box.use_count(), 1);
  }
}

// A Publish acknowledges at most what a session's subscriptions can keep: one with more is refused
// whole, before a result per acknowledgement is made and parked with it.
TEST(UaDispatch, PublishWithMoreAcknowledgementsThanASessionHoldsIsRefused) {
  Served f;
  const auto key = *f.state->sessions.key_for(f.token);
  ASSERT_TRUE(f.state->subscriptions.subscriptions.create(key, *subscription::revise({1000, 30, 10, 0}), true, 0));
  const auto publish = [&](std::size_t acks) -> std::optional<std::pair<std::uint32_t, StatusCode>> {
    Buffer m;
    binary::write_ns0_numeric(m, type_ids::PublishRequest);
    EXPECT_TRUE(header_with(f.token, 4).encode(m));
    binary::put(m, static_cast<std::int32_t>(acks));
    for (std::size_t k = 0; k < acks; ++k) {
      binary::put<std::uint32_t>(m, 1);
      binary::put(m, static_cast<std::uint32_t>(k));
    }
    auto answer = subscription_service::admit_publish(*f.state, f.at({}), 1, Bytes::from_vector(std::move(m)));
    if (!answer) return std::nullopt;
    auto e = envelope::decode(*answer);
    Reader in(e->body);
    return std::pair{e->type_id, Served::header_of(in).service_result};
  };
  EXPECT_EQ(publish(subscription::kMaxAcknowledgements + 1),
            (std::pair{type_ids::ServiceFault, codes::kBadTooManyOperations}));
  EXPECT_EQ(publish(subscription::kMaxAcknowledgements), std::nullopt) << "parked";
}

TEST(UaDispatch, ReadServiceLevelChecks) {
  Served f;
  const NodeId current_time = NodeId::numeric(0, node_ids::Server_ServerStatus_CurrentTime);
  auto body = [&](double max_age, std::uint32_t ts, std::int32_t count) {
    auto b = f.request(1);
    binary::put(b, max_age);
    binary::put(b, ts);
    binary::put(b, count);
    for (std::int32_t i = 0; i < count; ++i) {
      EXPECT_TRUE(binary::write_node_id(b, current_time));
      binary::put<std::uint32_t>(b, 13);
      EXPECT_TRUE(binary::write_string(b, String{}));
      EXPECT_TRUE(binary::write_qualified_name(b, {}));
    }
    return Bytes::from_vector(std::move(b));
  };
  auto result = [&](Bytes b) {
    auto [type, out] = f.call(type_ids::ReadRequest, b);
    EXPECT_EQ(type, type_ids::ReadResponse);
    Reader in(out);
    return ReadResponse::decode(in, DecodeLimits{}).value();
  };
  auto fault = [&](Bytes b) {
    auto [type, out] = f.call(type_ids::ReadRequest, b);
    EXPECT_EQ(type, type_ids::ServiceFault);
    Reader in(out);
    return Served::header_of(in).service_result;
  };
  EXPECT_EQ(result(body(-1, 0, 1)).header.service_result, codes::kBadMaxAgeInvalid);
  EXPECT_EQ(result(body(0, 4, 1)).header.service_result, codes::kBadTimestampsToReturnInvalid);
  EXPECT_EQ(result(body(0, 0, 0)).header.service_result, codes::kBadNothingToDo);
  const auto ok = result(body(0, 2, 2));
  ASSERT_EQ(ok.results.size(), 2u);
  EXPECT_TRUE(ok.results[0].server_timestamp);
  EXPECT_EQ(fault(body(0, 0, -1)), codes::kBadDecodingError);
  auto trailing = body(0, 0, 1);
  Buffer longer(trailing.begin(), trailing.end());
  longer.push_back(0);
  EXPECT_EQ(fault(Bytes::from_vector(std::move(longer))), codes::kBadDecodingError);
}

// A connection reads each Read into the call its previous Read left: nothing of an earlier request
// (its handle, items, timestamps choice, a refusal's diagnostics) shows in a later answer, and a
// request that fails to decode costs the spare without harming the next.
TEST(UaDispatch, ReadsIntoTheSpareCall) {
  Served f;
  const NodeId current_time = NodeId::numeric(0, node_ids::Server_ServerStatus_CurrentTime);
  struct Row {
    std::uint32_t handle;
    std::int32_t count;  // -1: a body that fails to decode
    std::uint32_t timestamps;
    double max_age;
    std::uint32_t diagnostics;  // the request's returnDiagnostics
    StatusCode result;
    std::size_t strings;  // in the answer's string table
    bool spare_reused;    // the call read into is the one the previous row left
  };
  const Row rows[] = {
      {1, 3, 2, 0, 0, codes::kGood, 0, false},
      {2, 1, 3, -1, 0x1, codes::kBadMaxAgeInvalid, 1, true},
      {3, 2, 2, 0, 0x1, codes::kGood, 0, true},
      {4, -1, 0, 0, 0, codes::kBadDecodingError, 0, false},
      {5, 2, 2, 0, 0, codes::kGood, 0, false},
      {6, 1, 3, 0, 0, codes::kGood, 0, true},
  };
  dispatcher::SpareCall spare;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.handle);
    RequestHeader h = header_with(f.token, row.handle);
    h.return_diagnostics = row.diagnostics;
    Buffer b;
    ASSERT_TRUE(h.encode(b));
    binary::put(b, row.max_age);
    binary::put(b, row.timestamps);
    binary::put(b, row.count);
    for (std::int32_t i = 0; i < row.count; ++i) {
      ASSERT_TRUE(binary::write_node_id(b, current_time));
      binary::put<std::uint32_t>(b, 13);
      ASSERT_TRUE(binary::write_string(b, String{}));
      ASSERT_TRUE(binary::write_qualified_name(b, {}));
    }
    Buffer message;
    envelope::encode_to(message, type_ids::ReadRequest, std::span<const std::uint8_t>(b));
    const ServiceCall* left = spare.call.get();
    auto p = dispatcher::prepare(Bytes::from_vector(std::move(message)), spare);
    EXPECT_EQ(left != nullptr && p.call.get() == left, row.spare_reused);
    dispatcher::serve(*f.state, f.at({}), p);
    Buffer out;
    dispatcher::finish_into(p, out);
    dispatcher::keep_spare(p, spare);
    auto e = envelope::decode(Bytes::from_vector(std::move(out)));
    ASSERT_TRUE(e.has_value());
    Reader in(e->body);
    if (row.count < 0) {
      EXPECT_EQ(e->type_id, type_ids::ServiceFault);
      const auto fault = Served::header_of(in);
      EXPECT_EQ(fault.request_handle, row.handle);
      EXPECT_EQ(fault.service_result, row.result);
      EXPECT_EQ(spare.call, nullptr);
      continue;
    }
    ASSERT_EQ(e->type_id, type_ids::ReadResponse);
    const auto r = ReadResponse::decode(in, DecodeLimits{}).value();
    EXPECT_EQ(r.header.request_handle, row.handle);
    EXPECT_EQ(r.header.service_result, row.result);
    EXPECT_EQ(r.header.string_table.size(), row.strings);
    const bool good = row.result == codes::kGood;
    ASSERT_EQ(r.results.size(), good ? static_cast<std::size_t>(row.count) : 0u);
    for (const auto& v : r.results) EXPECT_EQ(v.server_timestamp.has_value(), row.timestamps == 2);
    EXPECT_NE(spare.call, nullptr);
  }
}

// A request with handle 5 answered by `answer`: its response, or a fault for an answer larger than
// a message.
void expect_served_or_too_large(Served& f, std::uint32_t request, Buffer body, std::uint32_t answer) {
  auto [type, out] = f.call(request, Bytes::from_vector(std::move(body)));
  EXPECT_EQ(type, answer);
  Reader in(out);
  const auto h = Served::header_of(in);
  EXPECT_EQ(h.request_handle, 5u);
  EXPECT_EQ(h.service_result, answer == type_ids::ServiceFault ? codes::kBadResponseTooLarge : codes::kGood);
}

// A HistoryRead naming one node many times, each for its whole history, is refused as a connection
// would refuse its answer, before the answer is built; one that fits is served.
TEST(UaDispatch, HistoryReadLargerThanAMessageIsAFault) {
  Served f;
  const NodeId node = NodeId::numeric(1, 7);
  testing::add_variable(f.state->address_space, node, "Logged", true);
  for (std::int64_t t = 0; t < 100; ++t)
    ASSERT_TRUE(record_history(*f.state, node, DataValue{Variant(ScalarValue(1.0)), {}, DateTime{t + 1}}));
  f.state->config.max_message_size = 64 * 1024;
  // 30 items of 100 values fit in 64 KiB.
  for (const auto& [items, type] :
       {std::pair{4096, type_ids::ServiceFault}, std::pair{30, type_ids::HistoryReadResponse}}) {
    auto b = f.request(5);
    Buffer details(1, 0);
    binary::put<std::int64_t>(details, 0);
    binary::put<std::int64_t>(details, 1000);
    binary::put<std::uint32_t>(details, 0);
    details.push_back(0);
    ASSERT_TRUE(binary::write_extension_object(
        b, ExtensionObject::binary(type_ids::ReadRawModifiedDetails, Bytes::from_vector(std::move(details)))));
    binary::put<std::uint32_t>(b, 0);
    b.push_back(0);
    binary::put<std::int32_t>(b, items);
    for (int k = 0; k < items; ++k) {
      ASSERT_TRUE(binary::write_node_id(b, node));
      binary::put<std::int32_t>(b, -1);  // index range
      ASSERT_TRUE(binary::write_qualified_name(b, {}));
      binary::put<std::int32_t>(b, -1);  // continuation point
    }
    expect_served_or_too_large(f, type_ids::HistoryReadRequest, std::move(b), type);
  }
}

// The server charges the histories of the nodes clients added to their own budget, and only those.
TEST(UaDispatch, HistoriesOfClientNodesHoldTheClientBudget) {
  Served f;
  const NodeId added = NodeId::numeric(1, 7), own = NodeId::numeric(1, 8);
  testing::add_variable(f.state->address_space, added, "Added", true);
  testing::add_variable(f.state->address_space, own, "Own", true);
  f.state->services.client_additions.nodes.emplace(added, 0);  // as AddNodes records it
  f.state->history.client_bytes = 10 * sizeof(DataValue);
  for (std::int64_t t = 1; t <= 100; ++t)
    for (const NodeId& n : {added, own})
      ASSERT_TRUE(record_history(*f.state, n, DataValue{Variant(ScalarValue(1.0)), {}, DateTime{t}}));
  EXPECT_EQ(f.state->history.node_values(added)->count, 10u);
  EXPECT_EQ(f.state->history.node_values(own)->count, 100u);
  EXPECT_EQ(f.state->history.client_charged(), 10 * sizeof(DataValue));
}

// A Read naming one large value many times is refused as a connection would refuse its answer,
// before the values are copied into it; one that fits is served. Every kind of large value counts.
TEST(UaDispatch, ReadLargerThanAMessageIsAFault) {
  const std::string text(4000, 'x');
  const auto bytes = Bytes::copy_of(std::string_view(text));
  const struct {
    const char* name;
    Variant value;
  } cases[] = {
      {"string", Variant(ScalarValue(String(text)))},
      {"byte string", Variant(ScalarValue(ByteString(bytes)))},
      {"localized text", Variant(ScalarValue(LocalizedText{String("en"), String(text)}))},
      {"extension object", Variant(ScalarValue(ExtensionObject::binary(type_ids::Argument, bytes)))},
      {"variant in a variant", Variant(ScalarValue(Box<Variant>(Variant(ScalarValue(String(text))))))},
      {"array of doubles", Variant(ArrayValue(std::vector<double>(500, 1.5)))},
      {"array of strings", Variant(ArrayValue(std::vector<String>(4, String(std::string(1000, 'y')))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served f;
    const NodeId node = NodeId::numeric(1, 7);
    VariableAttributes a;
    a.value = DataValue{c.value};
    a.access_level = a.user_access_level = 0x01;
    ASSERT_TRUE(f.state->address_space.insert_node(Node::make(node, "Large", a)));
    f.state->config.max_message_size = 64 * 1024;
    // About 4 KB a value: 8 fit in 64 KiB, 20 do not.
    for (const auto& [items, type] : {std::pair{20, type_ids::ServiceFault}, std::pair{8, type_ids::ReadResponse}}) {
      auto b = f.request(5);
      binary::put<double>(b, 0);
      binary::put<std::uint32_t>(b, 2);
      binary::put<std::int32_t>(b, items);
      for (int k = 0; k < items; ++k) {
        ASSERT_TRUE(binary::write_node_id(b, node));
        binary::put<std::uint32_t>(b, 13);
        ASSERT_TRUE(binary::write_string(b, String{}));
        ASSERT_TRUE(binary::write_qualified_name(b, {}));
      }
      expect_served_or_too_large(f, type_ids::ReadRequest, std::move(b), type);
    }
  }
}

// A Browse of the Objects folder named `items` times, its hierarchical references at most
// `max_per_node` an answer.
Buffer browse_objects(const Served& f, int items, std::uint32_t max_per_node) {
  auto b = f.request(5);
  EXPECT_TRUE(binary::write_node_id(b, NodeId{}));
  binary::put<std::int64_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, max_per_node);
  binary::put<std::int32_t>(b, items);
  for (int k = 0; k < items; ++k) {
    EXPECT_TRUE(binary::write_node_id(b, NodeId::numeric(0, node_ids::Objects)));
    binary::put<std::uint32_t>(b, 0);
    EXPECT_TRUE(binary::write_node_id(b, NodeId::numeric(0, node_ids::HierarchicalReferences)));
    b.push_back(1);
    binary::put<std::uint32_t>(b, 0);
    binary::put<std::uint32_t>(b, 0x3F);
  }
  return b;
}

// A Browse naming a node of many references many times is refused as a connection would refuse its
// answer, keeping no continuation point; one within the largest message, or cut per node, is served.
TEST(UaDispatch, BrowseLargerThanAMessageIsAFault) {
  Served f;
  for (std::uint32_t k = 0; k < 600; ++k)
    testing::add_variable(f.state->address_space, NodeId::numeric(1, 1000 + k), "child-" + std::to_string(k), false);
  f.state->config.max_message_size = 64 * 1024;
  // Over 600 references below Objects, of at least 32 octets each once encoded.
  const struct {
    int items;
    std::uint32_t max_per_node;
    std::uint32_t answer;
  } cases[] = {
      {20, 0, type_ids::ServiceFault},
      {2, 0, type_ids::BrowseResponse},
      {20, 300, type_ids::ServiceFault},  // past the message before the points run out
      {20, 10, type_ids::BrowseResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " nodes, " + std::to_string(c.max_per_node) + " per node");
    expect_served_or_too_large(f, type_ids::BrowseRequest, browse_objects(f, c.items, c.max_per_node), c.answer);
    if (c.answer == type_ids::ServiceFault) {
      EXPECT_EQ(f.state->services.browse_continuations.size(), 0u);
    }
  }
}

// The operations of one Browse park one after another: those beyond the session's ten points take
// the places of its earlier requests' points, never of points their own request made.
TEST(UaDispatch, BrowseFreesOnlyPointsOfEarlierRequests) {
  Served f;
  for (std::uint32_t k = 0; k < 3; ++k)
    testing::add_variable(f.state->address_space, NodeId::numeric(1, 1000 + k), "child-" + std::to_string(k), false);
  // One reference per answer: per result, its status and whether it has a point.
  auto browse = [&](int items) {
    auto [type, out] = f.call(type_ids::BrowseRequest, Bytes::from_vector(browse_objects(f, items, 1)));
    EXPECT_EQ(type, type_ids::BrowseResponse);
    Reader in(out);
    EXPECT_EQ(Served::header_of(in).service_result, codes::kGood);
    std::vector<std::pair<StatusCode, bool>> results(binary::read_array_count(in, 1000).value());
    for (auto& [status, point] : results) {
      status = StatusCode{in.u32().value()};
      point = binary::read_byte_string(in, 16).value().has_value();
      for (auto n = binary::read_array_count(in, 1000).value(); n > 0; --n) {
        EXPECT_TRUE(binary::read_node_id(in, 0, 1000));
        EXPECT_TRUE(binary::read_boolean(in));
        EXPECT_TRUE(binary::read_expanded_node_id(in, 0, 1000));
        EXPECT_TRUE(binary::read_qualified_name(in, 1000));
        EXPECT_TRUE(binary::read_localized_text(in, 1000));
        EXPECT_TRUE(in.u32());
        EXPECT_TRUE(binary::read_expanded_node_id(in, 0, 1000));
      }
    }
    return results;
  };
  const std::pair granted{codes::kGood, true}, refused{codes::kBadNoContinuationPoints, false};
  EXPECT_EQ(browse(5), std::vector(5, granted));
  // Five places are free, five more are freed, the last two would need points of this request.
  auto wide = std::vector(10, granted);
  wide.insert(wide.end(), 2, refused);
  EXPECT_EQ(browse(12), wide);
  EXPECT_EQ(f.state->services.browse_continuations.size(), 10u);
}

TEST(UaDispatch, BrowseWithAViewIsRefused) {
  Served f;
  auto b = f.request(1);
  ASSERT_TRUE(binary::write_node_id(b, NodeId::numeric(0, 1)));  // NOLINT(literal-id) any view
  binary::put<std::int64_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::int32_t>(b, 0);
  auto [type, out] = f.call(type_ids::BrowseRequest, Bytes::from_vector(std::move(b)));
  ASSERT_EQ(type, type_ids::BrowseResponse);
  Reader in(out);
  EXPECT_EQ(Served::header_of(in).service_result, codes::kBadViewIdUnknown);
}

// The state shared by the runtime names its owner; an act step run on another thread stops the
// program in builds with assertions, while the same request run by the owner is served.
TEST(UaDispatchDeathTest, AnActStepOffTheOwnerStops) {
#ifdef NDEBUG
  GTEST_SKIP() << "the owner check is compiled in builds with assertions only";
#else
  Served f;
  boost::asio::io_context owner_context;  // run by this thread below, and only there
  async::Owner owner(owner_context.get_executor());
  f.state->owner = &owner;
  auto b = f.request(1);
  binary::put<std::int32_t>(b, 1);
  ASSERT_TRUE(binary::write_node_id(b, NodeId::numeric(1, 5)));
  const auto body = Bytes::from_vector(std::move(b));
  EXPECT_DEATH((void)f.call(type_ids::RegisterNodesRequest, body), "off its owner's thread");
  std::uint32_t answered = 0;
  owner.post([&] { answered = f.call(type_ids::RegisterNodesRequest, body).first; });
  owner_context.run();
  EXPECT_EQ(answered, type_ids::RegisterNodesResponse);
#endif
}

}  // namespace
}  // namespace velk::opcua
