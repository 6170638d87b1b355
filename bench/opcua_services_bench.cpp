// The work one Read (one Double value) and one Browse (the Server object) cost the server: the
// dispatch's three steps (decoding, the act step under the lock, encoding), called in-process without
// sockets on a server state with one activated session. Each is
// set beside the limit measured in the same run (`x_limit`): copying a pre-encoded response of the
// same size, the least an answer costs. AddNodes adds the copy of the address space every committed
// node-management operation makes.
#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/server.hpp"
#include "velk/opcua/type_ids.hpp"
#include "velk/opcuasim/device_space.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace velk::opcua;

constexpr std::uint32_t kChannel = 1;
const SessionKey kToken{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

std::unique_ptr<ServerState> make_state() {
  ServerConfig config;
  config.application.application_uri = "urn:bench";
  auto state = ServerState::create(std::move(config), 10);
  if (!state) std::abort();
  return std::move(*state);
}

// A server state with one activated anonymous session, bound to channel 1; with `device`, the
// simulator's 200 Double points in namespace 1 (ns=1;i=2001 onwards, bound to their point state).
struct Server {
  std::unique_ptr<ServerState> state = make_state();
  AddressSpace& space = state->address_space;
  std::shared_ptr<velk::opcuasim::DeviceState> points;
  explicit Server(bool device = false) {
    if (device) {
      velk::opcuasim::OpcuaSimDevice d;
      d.id = "bench";
      for (int k = 0; k < 200; ++k) d.points.push_back({.name = "p" + std::to_string(k)});
      auto nodes = velk::opcuasim::populate_address_space(d, 1, space);
      if (!nodes) std::abort();
      points = nodes->state;
    }
    VariableAttributes a;
    a.value.value = Variant(ScalarValue(1.5));
    (void)space.insert_node(Node::make(NodeId::numeric(1, 1), "Value", std::move(a)));
    (void)space.add_reference(NodeId::numeric(0, node_ids::Objects), NodeId::numeric(0, node_ids::Organizes), true,
                              NodeId::numeric(1, 1));
    Session s;
    s.session_id = SessionKey{1};
    s.authentication_token = kToken;
    s.timeout = std::chrono::hours(1);
    s.last_activity = std::chrono::steady_clock::now();
    s.channel_id = kChannel;
    s.state = SessionState::Activated;
    state->sessions.token_index[kToken] = s.session_id;
    state->sessions.entries[s.session_id] = std::move(s);
  }
  RequestContext context() const {
    return {kChannel, MessageSecurityMode::None, SecurityPolicy::None, std::chrono::steady_clock::now()};
  }
  ServiceContext service_context() { return ServiceContext{space, state->services, SessionView{}, DateTime::now(), 0}; }
};

Buffer header() {
  RequestHeader h;
  h.authentication_token = NodeId{0, Guid{kToken}};
  Buffer b;
  (void)h.encode(b);
  return b;
}

Bytes read_body(NodeId node = NodeId::numeric(1, 1)) {
  auto b = header();
  binary::put<double>(b, 0);
  binary::put<std::uint32_t>(b, 2);
  binary::put<std::int32_t>(b, 1);
  (void)binary::write_node_id(b, node);
  binary::put<std::uint32_t>(b, 13);
  (void)binary::write_string(b, String{});
  (void)binary::write_qualified_name(b, {});
  return Bytes::from_vector(std::move(b));
}

Bytes browse_body() {
  auto b = header();
  (void)binary::write_node_id(b, NodeId{});
  binary::put<std::int64_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::int32_t>(b, 1);
  (void)binary::write_node_id(b, NodeId::numeric(0, node_ids::Server));
  binary::put<std::uint32_t>(b, 0);
  (void)binary::write_node_id(b, NodeId::numeric(0, node_ids::HierarchicalReferences));
  binary::put<std::uint8_t>(b, 1);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, 0x3F);
  return Bytes::from_vector(std::move(b));
}

// Nanoseconds to copy `n` pre-encoded bytes into a fresh buffer.
double copy_ns(std::size_t n) {
  const Buffer src(n, 0x5A);
  constexpr int kRounds = 100000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    Buffer out(src);
    benchmark::DoNotOptimize(out.data());
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRounds;
}

// The request message (type id first) through prepare, serve and finish, as the runtime runs it.
void run(benchmark::State& st, std::uint32_t type_id, std::uint32_t response_id, Bytes body, bool device = false) {
  Server server(device);
  Buffer message;
  envelope::encode_to(message, type_id, body.span());
  const auto request = Bytes::from_vector(std::move(message));
  const auto ctx = server.context();
  auto probe = dispatcher::dispatch(*server.state, ctx, request);
  if (!probe || envelope::decode(*probe)->type_id != response_id) return st.SkipWithError("request failed");
  const double limit = copy_ns(probe->size());
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    auto out = dispatcher::dispatch(*server.state, ctx, request);
    benchmark::DoNotOptimize(out);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(st.iterations());
  st.counters["response_bytes"] = static_cast<double>(probe->size());
  st.counters["x_limit"] = ns / limit;
}

void BM_ReadOneDouble(benchmark::State& st) { run(st, type_ids::ReadRequest, type_ids::ReadResponse, read_body()); }
// A point of a simulated device: its value through the binding, its permissions up its type chain.
void BM_ReadDevicePoint(benchmark::State& st) {
  run(st, type_ids::ReadRequest, type_ids::ReadResponse, read_body(NodeId::numeric(1, 2001)), true);
}
void BM_BrowseServerObject(benchmark::State& st) {
  run(st, type_ids::BrowseRequest, type_ids::BrowseResponse, browse_body());
}
BENCHMARK(BM_ReadOneDouble)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadDevicePoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrowseServerObject)->Unit(benchmark::kMicrosecond);

// One committed AddNodes operation followed by the DeleteNodes that removes it again.
void BM_AddAndDeleteObject(benchmark::State& st) {
  Server server;
  auto ctx = server.service_context();
  Buffer attrs;
  binary::put<std::uint32_t>(attrs, 0);
  (void)binary::write_localized_text(attrs, {});
  (void)binary::write_localized_text(attrs, {});
  binary::put<std::uint32_t>(attrs, 0);
  binary::put<std::uint32_t>(attrs, 0);
  binary::put<std::uint8_t>(attrs, 0);
  const AddNodesItem item{{NodeId::numeric(0, node_ids::Objects), {}, 0},
                          NodeId::numeric(0, node_ids::Organizes),
                          {NodeId::numeric(1, 99), {}, 0},
                          {1, "Box"},
                          1,
                          ExtensionObject::binary(type_ids::ObjectAttributes, Bytes::from_vector(std::move(attrs))),
                          {}};
  for (auto _ : st) {
    if (services::add_node(ctx, item).status.is_bad()) return st.SkipWithError("add failed");
    if (services::delete_node(ctx, {NodeId::numeric(1, 99), true}).is_bad()) return st.SkipWithError("delete failed");
  }
}
BENCHMARK(BM_AddAndDeleteObject)->Unit(benchmark::kMicrosecond);

// The simulator's point pass on 200 sine points, a second apart (every point changes): what a
// device's tick costs with nobody connected.
void BM_SimAdvance200(benchmark::State& st) {
  velk::opcuasim::OpcuaSimDevice d;
  d.id = "bench";
  for (int k = 0; k < 200; ++k)
    d.points.push_back({.name = "p" + std::to_string(k),
                        .simulation = {velk::sim::SineBetween{0.0, 100.0, 60.0}}});
  auto state = make_state();
  auto nodes = velk::opcuasim::populate_address_space(d, 1, state->address_space);
  if (!nodes) return st.SkipWithError("no address space");
  double t = 0.0;
  std::vector<velk::opcuasim::PointChange> slots;
  for (auto _ : st) {
    t += 1.0;
    auto changes = nodes->state->advance(t, slots);
    benchmark::DoNotOptimize(changes.data());
  }
}
BENCHMARK(BM_SimAdvance200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
