#include "server_fixture.hpp"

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
