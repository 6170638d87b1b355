// The running server and the raw client: one unit, so that the server's headers are compiled once
// for both.
#include "server_fixture.hpp"
#include "raw_client.hpp"

#include <poll.h>

namespace velk::opcua::testing {

KeyPair generate_pair(std::string_view uri) {
  auto p = velk::security::pki::generate(uri, std::vector<std::string>{"localhost"});
  EXPECT_TRUE(p.has_value());
  return {p->cert_der, p->key_der};
}

ServerConfig base_config() {
  ServerConfig c;
  c.application.application_uri = "urn:velk:test:server";
  c.application.product_uri = "urn:velk:test";
  c.application.application_name.text = "Test server";
  c.user_token_policies = {{"anonymous", 0, {}, {}, {}}, {"username", 1, {}, {}, {}}, {"certificate", 2, {}, {}, {}}};
  return c;
}

ChannelSecurity secured(SecurityPolicy policy, MessageSecurityMode mode, const KeyPair& server,
                        const std::vector<std::uint8_t>& trusted_client) {
  auto key = velk::security::RsaPrivateKey::from_pkcs8_der(server.key);
  EXPECT_TRUE(key.has_value());
  auto creds = security::validate_application_credentials(server.cert, *key);
  EXPECT_TRUE(creds.has_value());
  auto s = ChannelSecurity::create(policy, mode, *creds, trusted_client);
  EXPECT_TRUE(s.has_value());
  return *s;
}

std::string SteppingValue::debug() const { return "stepping"; }

std::expected<DataValue, StatusCode> SteppingValue::read() {
  const auto k =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count() / 100;
  // Stamped with the time of the change, as a device reports it.
  DataValue v{Variant(ScalarValue(step_ * static_cast<double>(k)))};
  const auto changed =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_start_.time_since_epoch()).count() + k * 100;
  v.source_timestamp = DateTime::from_unix(changed / 1000, static_cast<std::uint32_t>(changed % 1000) * 1'000'000);
  return v;
}

StatusCode SteppingValue::write(const DataValue&) { return codes::kBadNotWritable; }

void add_variable(AddressSpace& space, const NodeId& id, std::string name, bool historizing) {
  VariableAttributes a;
  a.value = DataValue{Variant(ScalarValue(0.0))};
  a.data_type = NodeId::numeric(0, node_ids::Double);
  a.historizing = historizing;
  // A historizing one as the simulator makes it: CurrentRead, CurrentWrite, HistoryRead.
  a.access_level = a.user_access_level = historizing ? 0x07 : 0x01;
  ASSERT_TRUE(space.insert_node(Node::make(id, std::move(name), a)));
  ASSERT_TRUE(
      space.add_reference(NodeId::numeric(0, node_ids::Objects), NodeId::numeric(0, node_ids::Organizes), true, id));
}

std::int64_t history_start_ms() {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return now.count() / 1000 * 1000 - 20'000;
}

RunningServer::RunningServer(ServerConfig config, std::uint32_t max_sessions) {
  // OpenSSL set up from the main thread, as the program does: its per-thread state on the
  // runtime's threads is then released with them.
  (void)velk::security::crypto::random_nonce();
  auto listener = async::block_on(
      transport::StreamListener::bind(core::Endpoint::parse("tcp://127.0.0.1:0").value(), transport::TcpOptions{}));
  EXPECT_TRUE(listener.has_value());
  auto shared_listener = std::make_shared<transport::StreamListener>(std::move(*listener));
  port = shared_listener->local_addr().value().port;
  config.endpoint_url = fmt::format("opc.tcp://127.0.0.1:{}", port);
  config.application.discovery_urls = {config.endpoint_url};
  auto state = ServerState::create(std::move(config), max_sessions);
  EXPECT_TRUE(state.has_value());
  std::promise<std::shared_ptr<SharedServer>> ready;
  auto got = ready.get_future();
  task_ = async::spawn([](auto l, auto s, auto t, auto* r) -> async::Task<void> {
    std::function<void(std::shared_ptr<SharedServer>)> on_ready = [r](std::shared_ptr<SharedServer> sh) {
      r->set_value(std::move(sh));
    };
    auto running = run_server(std::move(l), std::move(s), t, std::move(on_ready));
    auto result = co_await std::move(running);
    (void)result;
  }(shared_listener, std::move(*state), token_, &ready));
  shared = got.get();
}

bool RunningServer::stop(std::chrono::milliseconds limit) {
  token_.cancel();
  if (!task_.valid()) return true;
  return async::block_on(task_.join_for(limit));
}

std::string RunningServer::url() const { return fmt::format("opc.tcp://127.0.0.1:{}", port); }

std::map<std::string, nlohmann::json> run_peer_steps(std::string_view script, const nlohmann::json& job) {
  std::map<std::string, nlohmann::json> steps;
  for (auto& j : json_lines(run_node_peer(script, job))) {
    if (!j.is_object() || !j.contains("step")) continue;
    const std::string name = j["step"];
    steps[name] = std::move(j);
  }
  return steps;
}

}  // namespace velk::opcua::testing

namespace velk::opcua::raw {

RawClient::RawClient(std::uint16_t port, int timeout_s) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{timeout_s, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::span<const std::uint8_t> b) {
  return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

Frame RawClient::read_frame() {
  Frame f(8);
  if (!read_exact(f.data(), 8)) return {};
  std::uint32_t size;
  std::memcpy(&size, f.data() + 4, 4);
  if (size < 8) return {};
  f.resize(size);
  if (!read_exact(f.data() + 8, size - 8)) return {};
  return f;
}

Frame RawClient::read_message() {
  Frame all = read_frame();
  while (all.size() >= 24 && all[3] == 'C') {
    const Frame next = read_frame();
    if (next.size() < 24) return {};
    all.insert(all.end(), next.begin() + 24, next.end());
    all[3] = next[3];
  }
  if (all.size() >= 8) {
    const auto size = static_cast<std::uint32_t>(all.size());
    std::memcpy(all.data() + 4, &size, 4);
  }
  return all;
}

bool RawClient::quiet_for(int ms) {
  timeval tv{0, ms * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t b;
  const bool quiet = ::recv(fd_, &b, 1, MSG_PEEK) < 0;
  timeval back{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &back, sizeof back);
  return quiet;
}

bool RawClient::closed_by_server() {
  std::uint8_t b;
  const auto got = ::recv(fd_, &b, 1, 0);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool RawClient::wait_for_server_end() {
  timeval limit{};
  socklen_t len = sizeof limit;
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, &len);
  pollfd p{fd_, POLLRDHUP, 0};
  const int ms = static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
  return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool RawClient::read_exact(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto got = ::recv(fd_, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

Frame hello(std::uint32_t buffer, std::uint32_t max_message) {
  const std::string_view url = "opc.tcp://127.0.0.1";
  Frame f = {'H', 'E', 'L', 'F'};
  put32(f, static_cast<std::uint32_t>(32 + url.size()));
  for (auto v : {0u, buffer, buffer, max_message, 0u}) put32(f, v);
  put32(f, static_cast<std::uint32_t>(url.size()));
  f.insert(f.end(), url.begin(), url.end());
  return f;
}

Frame open_none(std::uint32_t lifetime_ms, std::uint32_t renew_channel, std::uint32_t sequence) {
  Buffer body;
  binary::write_ns0_numeric(body, type_ids::OpenSecureChannelRequest);
  EXPECT_TRUE(RequestHeader{}.encode(body));
  for (auto v : {0u, renew_channel != 0 ? 1u : 0u, 1u}) binary::put<std::uint32_t>(body, v);
  binary::put<std::int32_t>(body, -1);
  binary::put<std::uint32_t>(body, lifetime_ms);
  OpenChunk chunk;
  chunk.header.security_policy_uri = std::string(policy_uri(SecurityPolicy::None));
  chunk.body = std::move(body);
  chunk.sequence_number = sequence;
  chunk.request_id = sequence;
  chunk.secure_channel_id = renew_channel;
  auto sealed = security::seal_open_chunk(ChannelSecurity{}, chunk);
  EXPECT_TRUE(sealed.has_value());
  return *sealed;
}

Frame message(std::uint32_t channel, std::uint32_t sequence, Buffer b, std::uint32_t chunk_size,
              MessageType type, std::uint32_t token_id) {
  SymmetricChunk m;
  m.body = std::move(b);
  m.sequence_number = sequence;
  m.request_id = sequence;
  m.secure_channel_id = channel;
  m.token_id = token_id;
  m.message_type = type;
  auto chunks = security::seal_message(m, nullptr, MessageSecurityMode::None, chunk_size, 0);
  EXPECT_TRUE(chunks.has_value());
  Frame all;
  for (const auto& c : *chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

Buffer get_endpoints_request(std::uint32_t handle) {
  Buffer b;
  binary::write_ns0_numeric(b, type_ids::GetEndpointsRequest);
  RequestHeader h;
  h.request_handle = handle;
  EXPECT_TRUE(h.encode(b));
  EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("opc.tcp://x")));
  binary::put<std::int32_t>(b, -1);
  binary::put<std::int32_t>(b, -1);
  return b;
}

Frame get_endpoints(std::uint32_t channel, std::uint32_t sequence, std::size_t padded_to,
                    std::uint32_t chunk_size) {
  Buffer b = get_endpoints_request(sequence);
  if (b.size() < padded_to) b.resize(padded_to, 0);
  return message(channel, sequence, std::move(b), chunk_size);
}

Frame create_session(std::uint32_t channel, std::uint32_t sequence) {
  Buffer b;
  binary::write_ns0_numeric(b, type_ids::CreateSessionRequest);
  EXPECT_TRUE(RequestHeader{}.encode(b));
  EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("urn:client")));
  binary::put<std::int32_t>(b, -1);                              // productUri
  b.push_back(0);                                                // applicationName
  binary::put<std::uint32_t>(b, 1);                              // Client
  for (int i = 0; i < 4; ++i) binary::put<std::int32_t>(b, -1);  // gateway, profile, discoveryUrls, serverUri
  EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("opc.tcp://x")));
  for (int i = 0; i < 3; ++i) binary::put<std::int32_t>(b, -1);  // sessionName, nonce, certificate
  binary::put<double>(b, 60000);
  binary::put<std::uint32_t>(b, 0);
  return message(channel, sequence, std::move(b));
}

Frame activate_anonymous(std::uint32_t channel, std::uint32_t sequence, const NodeId& token) {
  Buffer b;
  binary::write_ns0_numeric(b, type_ids::ActivateSessionRequest);
  RequestHeader h;
  h.authentication_token = token;
  EXPECT_TRUE(h.encode(b));
  for (int i = 0; i < 4; ++i) binary::put<std::int32_t>(b, -1);  // clientSignature, certificates, locales
  Buffer identity;
  EXPECT_TRUE(binary::write_string(identity, std::optional<std::string_view>("anonymous")));
  EXPECT_TRUE(binary::write_extension_object(
      b, ExtensionObject::binary(type_ids::AnonymousIdentityToken, Bytes::from_vector(std::move(identity)))));
  binary::put<std::int32_t>(b, -1);
  binary::put<std::int32_t>(b, -1);
  return message(channel, sequence, std::move(b));
}

std::pair<std::uint32_t, NodeId> response_of(const Frame& f) {
  if (f.size() < 28) return {};
  Reader in(Bytes::copy_of(std::span(f).subspan(24)));
  const auto type = binary::read_node_id(in, 64, 64);
  if (!type || !ResponseHeader::decode(in, DecodeLimits::standard())) return {};
  const auto id = type->ns0_numeric().value_or(0);
  if (id != type_ids::CreateSessionResponse) return {id, NodeId{}};
  (void)binary::read_node_id(in, 64, 64);
  return {id, binary::read_node_id(in, 64, 64).value_or(NodeId{})};
}

std::optional<NodeId> activate_session(RawClient& c, std::uint32_t channel, std::uint32_t sequence) {
  if (!c.send(create_session(channel, sequence))) return std::nullopt;
  const auto [created, token] = response_of(c.read_frame());
  if (created != type_ids::CreateSessionResponse) return std::nullopt;
  if (!c.send(activate_anonymous(channel, sequence + 1, token))) return std::nullopt;
  if (response_of(c.read_frame()).first != type_ids::ActivateSessionResponse) return std::nullopt;
  return token;
}

bool activate(RawClient& c, std::uint32_t channel, std::uint32_t sequence) {
  return activate_session(c, channel, sequence).has_value();
}

Buffer session_request(std::uint32_t type, const NodeId& token, std::uint32_t handle) {
  Buffer b;
  binary::write_ns0_numeric(b, type);
  RequestHeader h;
  h.authentication_token = token;
  h.request_handle = handle;
  EXPECT_TRUE(h.encode(b));
  return b;
}

Frame read(std::uint32_t channel, std::uint32_t sequence, const NodeId& token, std::span<const NodeId> nodes) {
  Buffer b = session_request(type_ids::ReadRequest, token, sequence);
  binary::put<double>(b, 0);
  binary::put<std::uint32_t>(b, 2);
  binary::put<std::int32_t>(b, static_cast<std::int32_t>(nodes.size()));
  for (const auto& n : nodes) {
    EXPECT_TRUE(binary::write_node_id(b, n));
    binary::put<std::uint32_t>(b, 13);
    EXPECT_TRUE(binary::write_string(b, String{}));
    EXPECT_TRUE(binary::write_qualified_name(b, {}));
  }
  return message(channel, sequence, std::move(b));
}

Frame close_session(std::uint32_t channel, std::uint32_t sequence, const NodeId& token,
                    bool delete_subscriptions) {
  Buffer b = session_request(type_ids::CloseSessionRequest, token, sequence);
  b.push_back(delete_subscriptions ? 1 : 0);
  return message(channel, sequence, std::move(b));
}

Frame close_channel(std::uint32_t channel, std::uint32_t sequence) {
  Buffer b;
  binary::write_ns0_numeric(b, type_ids::CloseSecureChannelRequest);
  EXPECT_TRUE(RequestHeader{}.encode(b));
  return message(channel, sequence, std::move(b), 8192, MessageType::CloseSecureChannel);
}

Frame create_subscription(std::uint32_t channel, std::uint32_t sequence, const NodeId& token, double interval,
                          std::uint32_t lifetime) {
  Buffer b = session_request(type_ids::CreateSubscriptionRequest, token, sequence);
  binary::put<double>(b, interval);
  binary::put<std::uint32_t>(b, lifetime);
  binary::put<std::uint32_t>(b, 10);    // max keep-alive count
  binary::put<std::uint32_t>(b, 1000);  // max notifications per publish
  b.push_back(1);                       // publishing enabled
  b.push_back(0);                       // priority
  return message(channel, sequence, std::move(b));
}

Frame create_items(std::uint32_t channel, std::uint32_t sequence, const NodeId& token,
                   std::uint32_t subscription, std::span<const NodeId> nodes, double sampling) {
  Buffer b = session_request(type_ids::CreateMonitoredItemsRequest, token, sequence);
  binary::put<std::uint32_t>(b, subscription);
  binary::put<std::uint32_t>(b, 2);
  binary::put<std::int32_t>(b, static_cast<std::int32_t>(nodes.size()));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(binary::write_node_id(b, nodes[i]));
    binary::put<std::uint32_t>(b, 13);
    EXPECT_TRUE(binary::write_string(b, String{}));
    EXPECT_TRUE(binary::write_qualified_name(b, {}));
    binary::put<std::uint32_t>(b, 2);  // Reporting
    binary::put<std::uint32_t>(b, static_cast<std::uint32_t>(i));
    binary::put<double>(b, sampling);
    EXPECT_TRUE(binary::write_extension_object(b, ExtensionObject{}));
    binary::put<std::uint32_t>(b, 1);
    b.push_back(1);
  }
  return message(channel, sequence, std::move(b));
}

Frame delete_items(std::uint32_t channel, std::uint32_t sequence, const NodeId& token,
                   std::uint32_t subscription, std::span<const std::uint32_t> ids) {
  Buffer b = session_request(type_ids::DeleteMonitoredItemsRequest, token, sequence);
  binary::put<std::uint32_t>(b, subscription);
  binary::put<std::int32_t>(b, static_cast<std::int32_t>(ids.size()));
  for (auto id : ids) binary::put<std::uint32_t>(b, id);
  return message(channel, sequence, std::move(b));
}

Frame delete_subscriptions(std::uint32_t channel, std::uint32_t sequence, const NodeId& token,
                           std::span<const std::uint32_t> ids) {
  Buffer b = session_request(type_ids::DeleteSubscriptionsRequest, token, sequence);
  binary::put<std::int32_t>(b, static_cast<std::int32_t>(ids.size()));
  for (auto id : ids) binary::put<std::uint32_t>(b, id);
  return message(channel, sequence, std::move(b));
}

Frame publish(std::uint32_t channel, std::uint32_t sequence, const NodeId& token) {
  Buffer b = session_request(type_ids::PublishRequest, token, sequence);
  binary::put<std::int32_t>(b, 0);
  return message(channel, sequence, std::move(b));
}

std::optional<Answer> answer_of(const Frame& f) {
  if (f.size() < 28 || f[0] != 'M' || f[3] != 'F') return std::nullopt;
  Reader in(Bytes::copy_of(std::span(f).subspan(24)));
  const auto type = binary::read_node_id(in, 64, 64);
  if (!type) return std::nullopt;
  auto header = ResponseHeader::decode(in, DecodeLimits::standard());
  if (!header) return std::nullopt;
  return Answer{type->ns0_numeric().value_or(0), le32(f, 20), std::move(*header), std::move(in)};
}

std::optional<ReadResponse> read_answer(const Frame& f) {
  if (f.size() < 28 || f[0] != 'M' || f[3] != 'F') return std::nullopt;
  Reader in(Bytes::copy_of(std::span(f).subspan(24)));
  const auto type = binary::read_node_id(in, 64, 64);
  if (!type || type->ns0_numeric().value_or(0) != type_ids::ReadResponse) return std::nullopt;
  auto r = ReadResponse::decode(in, DecodeLimits::standard());
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> created_items(Answer& a) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto count = a.rest.i32();
  if (!count || *count < 0) return out;
  for (std::int32_t i = 0; i < *count; ++i) {
    const auto status = a.rest.u32();
    const auto id = a.rest.u32();
    (void)a.rest.f64();
    (void)a.rest.u32();
    if (!status || !id || !binary::read_extension_object(a.rest, 64, 64)) return {};
    out.emplace_back(*status, *id);
  }
  return out;
}

std::optional<std::uint32_t> open_channel(RawClient& c) {
  if (!c.connected() || !c.send(hello(8192, 0))) return std::nullopt;
  if (c.read_frame().size() != 28 || !c.send(open_none())) return std::nullopt;
  const auto opn = c.read_frame();
  if (opn.size() < 12 || opn[0] != 'O') return std::nullopt;
  return le32(opn, 8);
}

std::uint32_t handshake(RawClient& c, std::uint32_t max_message, std::uint32_t lifetime_ms) {
  EXPECT_TRUE(c.send(hello(8192, max_message)));
  const auto ack = c.read_frame();
  EXPECT_EQ(ack.size(), 28u);
  EXPECT_TRUE(c.send(open_none(lifetime_ms)));
  const auto opn = c.read_frame();
  EXPECT_GE(opn.size(), 12u);
  return opn.size() >= 12 ? le32(opn, 8) : 0;
}

}  // namespace velk::opcua::raw
