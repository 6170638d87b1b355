// The OPC UA subscription engine as node-opcua's client sees it on loopback
// (protocols/opcua-v2/peers/engine_bench.js): samples per second of items sampling every 0, 15 and
// 100 ms, the time between messages at a publishing interval of 100 ms and between keep-alives
// (100 ms, count 3), and the notifications per second a subscription delivers when it produces more
// than one message holds (5 items sampling every 0 ms, 10 notifications per message at 100 ms).
// `bench_opcua_engine [seconds]`; prints one line per figure with the ideal beside it.
#include "counting_value.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/runtime.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/transport/stream.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace velk;
using namespace velk::opcua;
using json = nlohmann::json;

// OpenSSL keeps one random generator per thread that drew from it and frees it when that thread
// ends; a runtime worker thread can outlive the leak check at exit of a sanitizer build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace {

using opcua::testing::CountingValue;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto listener = async::block_on(
      transport::StreamListener::bind(core::Endpoint::parse("tcp://127.0.0.1:0").value(), transport::TcpOptions{}));
  auto shared = std::make_shared<transport::StreamListener>(std::move(*listener));
  const auto port = shared->local_addr().value().port;
  ServerConfig c;
  c.application.application_uri = "urn:velk:bench:engine";
  c.application.application_name.text = "bench";
  c.endpoint_url = fmt::format("opc.tcp://127.0.0.1:{}", port);
  c.user_token_policies = {{"anonymous", 0, {}, {}, {}}};
  auto state = std::move(*ServerState::create(std::move(c), 16));
  const NodeId node = NodeId::numeric(1, 1);
  VariableAttributes value;
  value.value.value = Variant(ScalarValue(0.0));
  value.data_type = NodeId::numeric(0, node_ids::Double);
  value.access_level = value.user_access_level = 1;
  (void)state->address_space.insert_node(Node::make(node, "Counting", std::move(value)));
  (void)state->address_space.add_reference(NodeId::numeric(0, node_ids::Objects),
                                           NodeId::numeric(0, node_ids::Organizes), true, node);
  (void)state->address_space.bind_value(node, std::make_shared<CountingValue>());
  async::CancellationToken token;
  auto task = async::spawn([](auto l, auto s, auto t) -> async::Task<void> {
    std::function<void(std::shared_ptr<SharedServer>)> ready;
    auto running = run_server(std::move(l), std::move(s), t, std::move(ready));
    (void)co_await std::move(running);
  }(shared, std::move(state), token));

  const json job = {
      {"endpoint", fmt::format("opc.tcp://127.0.0.1:{}", port)}, {"node", "ns=1;i=1"}, {"seconds", seconds}};
  const auto script = std::filesystem::path(VELK_OPCUA_PEERS_DIR) / "engine_bench.js";
  FILE* p = popen(fmt::format("node {} {} 2>/dev/null", script.string(), shell_quote(job.dump())).c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  token.cancel();
  async::block_on(task.join_for(std::chrono::seconds(3)));

  const auto at = text.find('{');
  const auto r = json::parse(at == std::string::npos ? std::string("{}") : text.substr(at), nullptr, false);
  if (r.is_discarded() || !r.contains("rates")) {
    fmt::print("engine bench failed: {}\n", text);
    return 1;
  }
  const double ideal[] = {100.0, 50.0, 10.0};
  const int sampling[] = {0, 15, 100};
  fmt::print("OPC UA engine, node-opcua client on loopback, {} s per figure\n", seconds);
  for (int k = 0; k < 3; ++k) {
    const double got = r["rates"][k].get<double>();
    fmt::print("sampling every {:>3} ms: {:7.2f} samples/s (grid {:5.1f}, {:+.2f} %)\n", sampling[k], got, ideal[k],
               100.0 * (got - ideal[k]) / ideal[k]);
  }
  const auto ms = [&](const char* key, double grid) {
    if (!r[key].is_number()) return fmt::print("{}: no figure\n", key);
    const double got = r[key].get<double>();
    fmt::print("{:<28} {:7.2f} ms (grid {:5.1f}, {:+.2f} %)\n", key, got, grid, 100.0 * (got - grid) / grid);
  };
  ms("publishMs", 100.0);
  ms("keepAliveMs", 300.0);
  const auto& b = r["backlog"];
  fmt::print(
      "backlog, 5 items x 100 samples/s, 10 per message at 100 ms: {:.1f} notifications/s, "
      "{:.1f} messages/s, {:.0f} % with moreNotifications\n",
      b["perSecond"].get<double>(), b["messagesPerSecond"].get<double>(), 100.0 * b["moreShare"].get<double>());
  return 0;
}
