#include "velk/opcuasim/runtime.hpp"

#include "velk/opcuasim/device_space.hpp"
#include "velk/opcuasim/security_setup.hpp"

#include <velk/async/cancel.hpp>
#include <velk/async/interval.hpp>
#include <velk/async/memory.hpp>
#include <velk/async/mutex.hpp>
#include <velk/async/oneshot.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/json/writer.hpp>
#include <velk/log/log.hpp>
#include <velk/opcua/envelope.hpp>
#include <velk/opcua/events.hpp>
#include <velk/opcua/frame_summary.hpp>
#include <velk/opcua/node_ids.hpp>
#include <velk/opcua/runtime.hpp>
#include <velk/opcua/type_ids.hpp>
#include <velk/transport/stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace velk::opcuasim {

namespace {

using async::Task;
constexpr std::string_view kTarget = "velk_opcua_sim";

constexpr std::string_view security_mode_word(opcua::MessageSecurityMode m) {
  switch (m) {
    case opcua::MessageSecurityMode::None:
      return "None";
    case opcua::MessageSecurityMode::Sign:
      return "Sign";
    case opcua::MessageSecurityMode::SignAndEncrypt:
      return "SignAndEncrypt";
  }
  return "";
}

constexpr std::string_view session_state_word(opcua::SessionState s) {
  switch (s) {
    case opcua::SessionState::Created:
      return "Created";
    case opcua::SessionState::Activated:
      return "Activated";
    case opcua::SessionState::Closed:
      return "Closed";
  }
  return "";
}

std::vector<OpcuaSessionRow> session_rows(const opcua::ServerState& state) {
  std::vector<OpcuaSessionRow> rows;
  rows.reserve(state.sessions.entries.size());
  for (const auto& [key, s] : state.sessions.entries) {
    rows.push_back(OpcuaSessionRow{session_id_text(s.session_id), s.channel_id,
                                   std::string(session_state_word(s.state)), s.application_uri,
                                   std::string(security_mode_word(s.security_mode)), s.principal});
  }
  return rows;
}

OpcuaPointRow row_of(const PointSpec& spec, const opcua::Variant& value, bool overridden) {
  return OpcuaPointRow{spec.name,      nodeid::format(spec.node_id),
                       spec.data_type, OpcuaSimValue::from_variant(value),
                       spec.writable,  spec.historizing,
                       overridden};
}

void record_history_samples(opcua::ServerState& state,
                            const std::vector<std::pair<opcua::NodeId, opcua::DataValue>>& samples) {
  for (const auto& [node, value] : samples) (void)opcua::record_history(state, node, value);
}

// A BaseEventType event from the device object, stamped once with the wall clock.
std::vector<std::uint8_t> raise_device_event(opcua::ServerState& state, const opcua::NodeId& source, std::string name,
                                             std::string message, std::uint16_t severity) {
  opcua::events::EventRecord record;
  record.source_name = std::move(name);
  record.message = std::move(message);
  record.event_type = opcua::NodeId::numeric(0, opcua::node_ids::BaseEventType);
  record.source_node = source;
  record.event_id = opcua::events::fresh_event_id();
  record.time = opcua::DateTime::now();
  record.receive_time = record.time;
  record.severity = severity;
  const opcua::Bytes id = opcua::raise_event(state, std::move(record));
  return {id.span().begin(), id.span().end()};
}

}  // namespace

// Whether a page shows the frames: while none does, the server's connections build no frame record
// and copy no byte (their test of the sink's receivers answers 0). Set once, by the first
// subscription that brings its page's flag; without one the frames always flow.
struct FrameGate {
  std::shared_ptr<const std::atomic<bool>> owner;
  std::atomic<const std::atomic<bool>*> shown{nullptr};
  bool closed() const {
    const auto* s = shown.load(std::memory_order_acquire);
    return s != nullptr && !s->load(std::memory_order_relaxed);
  }
};

namespace {

// The server's traffic sink: the traffic channel behind the gate.
struct GatedTraffic {
  async::BroadcastSender<opcua::ServerTraffic> tx;
  std::shared_ptr<FrameGate> gate;
  std::size_t receiver_count() const { return gate->closed() ? 0 : tx.receiver_count(); }
  std::size_t send(opcua::ServerTraffic t) { return tx.send(std::move(t)); }
  template <class F>
  std::size_t send_group_with(std::size_t count, F&& fill) {
    return tx.send_group_with(count, std::forward<F>(fill));
  }
};

}  // namespace

// ---- rows and texts ----

void write_point_row(json::Writer& w, const OpcuaPointRow& row) {
  w.begin_object();
  w.key("name");
  w.string(row.name);
  w.key("nodeId");
  w.string(row.node_id);
  w.key("dataType");
  w.string(data_type_word(row.data_type));
  w.key("value");
  row.value.write_json(w);
  w.key("writable");
  w.boolean(row.writable);
  w.key("historizing");
  w.boolean(row.historizing);
  w.key("overridden");
  w.boolean(row.overridden);
  w.end_object();
}

std::string point_rows_json(std::span<const OpcuaPointRow> rows) {
  json::Writer w;
  w.reserve(64 + rows.size() * 128);
  w.begin_array();
  for (const auto& r : rows) write_point_row(w, r);
  w.end_array();
  return w.take();
}

std::vector<OpcuaPointRow> configured_point_rows(const OpcuaSimDevice& device) {
  std::vector<OpcuaPointRow> rows;
  rows.reserve(device.points.size());
  for (std::size_t k = 0; k < device.points.size(); ++k) {
    const OpcuaSimPoint& p = device.points[k];
    OpcuaSimValue value;
    if (p.initial) {
      if (auto v = OpcuaSimValue::from_json(*p.initial)) value = std::move(*v);
    }
    rows.push_back(OpcuaPointRow{p.name, fmt::format("ns=1;i={}", kFirstPointId + k), p.data_type, std::move(value),
                                 p.writable, p.historizing, false});
  }
  return rows;
}

std::string_view service_name(std::uint32_t id) {
  return opcua::envelope::request_service_name(id).value_or("Unknown");
}

std::string session_id_text(std::span<const std::uint8_t, 16> id) {
  unsigned __int128 v = 0;
  for (std::uint8_t b : id) v = (v << 8) | b;
  if (v == 0) return "0";
  char digits[40];
  std::size_t n = 0;
  while (v != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out(n, '0');
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return out;
}

std::string event_id_hex(std::span<const std::uint8_t> id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (std::uint8_t b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// ---- the shared run-time parts ----

// What the handle, its tasks and the commands share. The fields below `started` are written once
// by the start before it sets `started`, and only read afterwards.
struct OpcuaSimRuntime::Shared {
  std::string device_id;
  std::string name;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> started{false};
  std::atomic<bool> server_running{false};
  async::CancellationToken cancel;

  std::string endpoint_url;
  opcua::NodeId device_node_id;
  std::uint16_t namespace_index = 0;
  std::shared_ptr<opcua::SharedServer> server;
  std::shared_ptr<DeviceState> device_state;

  async::BroadcastSender<ServerStatusEvent> state_tx = async::broadcast<ServerStatusEvent>(kStateCapacity).first;
  async::BroadcastSender<OpcuaDataEvent> data_tx = async::broadcast<OpcuaDataEvent>(kDataCapacity).first;
  async::BroadcastSender<OpcuaCallEvent> call_tx = async::broadcast<OpcuaCallEvent>(kCallCapacity).first;
  async::BroadcastSender<OpcuaFrameEvent> frame_tx =
      async::broadcast<OpcuaFrameEvent>(kFrameCapacity, async::frame_ring_bound<OpcuaFrameEvent>()).first;
  async::BroadcastSender<OpcuaClientsEvent> clients_tx = async::broadcast<OpcuaClientsEvent>(kClientsCapacity).first;

  std::shared_ptr<FrameGate> frame_gate;
  // Chunks the frame task lost behind the traffic ring, not yet told (a relay takes them).
  std::shared_ptr<std::atomic<std::uint64_t>> frames_lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Frame records made while nobody listened on frame_tx, oldest first. The frame task tests for a
  // receiver and appends under this lock; a subscriber drains under it after subscribing.
  std::mutex backlog_m;
  std::deque<OpcuaFrameEvent> backlog;
  std::size_t backlog_bytes = 0;  // held to the bytes of a frame ring, as the ring itself is

  void announce(bool running, std::string_view detail) {
    state_tx.send(ServerStatusEvent{device_id, running, port.load(), std::string(detail)});
  }
  bool serving() const {
    return started.load(std::memory_order_acquire) && !cancel.is_cancelled() && server_running.load();
  }
};

// What the start consumes: the configuration and the traffic channel the server publishes into.
struct OpcuaSimRuntime::Build {
  opcua::ServerConfig config;
  std::shared_ptr<FrameGate> frame_gate;
  std::optional<async::BroadcastReceiver<opcua::ServerTraffic>> traffic;
  bool secured = false;
};

struct OpcuaSimRuntime::Tasks {
  async::Mutex lifecycle;  // start and stop run one at a time
  bool started = false;
  std::optional<async::JoinHandle> server;
  std::vector<async::JoinHandle> others;  // tick, call, clients, frame
};

namespace {

using Shared = OpcuaSimRuntime::Shared;

Task<void> server_task(std::shared_ptr<transport::StreamListener> listener, std::unique_ptr<opcua::ServerState> state,
                       async::CancellationToken token, async::OneshotSender<std::shared_ptr<opcua::SharedServer>> ready,
                       std::shared_ptr<Shared> shared) {
  auto sender = std::make_shared<async::OneshotSender<std::shared_ptr<opcua::SharedServer>>>(std::move(ready));
  std::function<void(std::shared_ptr<opcua::SharedServer>)> on_ready =
      [sender](std::shared_ptr<opcua::SharedServer> s) { sender->send(std::move(s)); };
  auto running = opcua::run_server(std::move(listener), std::move(state), std::move(token), std::move(on_ready));
  auto result = co_await std::move(running);
  shared->server_running = false;
  if (!result) shared->announce(false, kServerExited);
}

// Every due tick is delivered, late ones at once, so a source never skips a sample time.
Task<void> tick_task(std::shared_ptr<Shared> shared, async::CancellationToken token, std::uint64_t interval_ms) {
  async::Interval interval(std::chrono::milliseconds(std::max(interval_ms, kMinTickMs)), async::MissedTick::Burst);
  DeviceState& cells = *shared->device_state;
  bool historizing = false;
  {
    auto g = cells.lock();
    for (const Cell& c : g.cells()) historizing = historizing || c.spec.historizing;
  }
  for (;;) {
    auto ticked = co_await async::race(interval.tick(), &token, std::nullopt);
    if (!ticked.completed()) co_return;
    const double t = std::max(0.0, cells.elapsed_s());
    auto changes = cells.advance(t);
    // Records nobody would receive are not made.
    if (!changes.empty() && shared->data_tx.receiver_count() > 0) {
      const std::int64_t ts = wall_clock_ms();
      for (auto& c : changes) {
        shared->data_tx.send(OpcuaDataEvent{shared->device_id, std::move(c.name), nodeid::format(c.node_id),
                                            OpcuaSimValue::from_variant(c.value), ts});
      }
    }
    if (!historizing) continue;
    auto samples = cells.history_samples(opcua::DateTime::now());
    if (samples.empty()) continue;
    co_await shared->server->run([&](opcua::ServerState& s) { record_history_samples(s, samples); });
  }
}

// Forwards the traffic in batches: the server's connections wake the task at most once per pause
// rather than once per chunk, and each record is written into the frame channel's slot, whose
// buffers it reuses.
Task<void> frame_task(std::shared_ptr<Shared> shared, async::BroadcastReceiver<opcua::ServerTraffic> traffic,
                      async::CancellationToken token, bool secured) {
  const auto forward = [&](const opcua::ServerTraffic& t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time.time_since_epoch()).count();
    const auto fill = [&](OpcuaFrameEvent& record) {
      record.device_id = shared->device_id;
      record.direction = t.direction == 1 ? ChunkDirection::Received : ChunkDirection::Sent;
      record.raw.assign(t.bytes.begin(), t.bytes.end());
      record.ts_ms = ms < 0 ? 0 : static_cast<std::int64_t>(ms);
      record.summary = opcua::FrameSummary::decode(t.bytes, secured);
      record.error = t.note;
    };
    if (shared->frame_tx.receiver_count() > 0) {
      shared->frame_tx.send_with(fill);
      return;
    }
    OpcuaFrameEvent record;
    fill(record);
    const std::size_t bytes = sizeof(record) + record.raw.capacity();
    while (!shared->backlog.empty() &&
           (shared->backlog.size() >= kPendingFrameLimit || shared->backlog_bytes + bytes > async::kFrameRingBytes)) {
      shared->backlog_bytes -= sizeof(OpcuaFrameEvent) + shared->backlog.front().raw.capacity();
      shared->backlog.pop_front();
    }
    shared->backlog_bytes += bytes;
    shared->backlog.push_back(std::move(record));
  };
  for (;;) {
    auto ready = co_await async::race(traffic.ready(), &token, std::nullopt);
    if (!ready.completed()) co_return;
    bool closed = false;
    {
      // The receiver test and the backlog under one lock, as a subscriber drains it.
      std::lock_guard lock(shared->backlog_m);
      for (std::size_t batches = 0; batches < kFrameBatches;) {
        auto taken = traffic.drain(forward, kFrameBatch);
        if (taken) {
          ++batches;
          continue;
        }
        closed = taken.error().kind == async::RecvError::Closed;
        if (taken.error().kind != async::RecvError::Lagged) break;
        // The skipped chunks are gone: counted for the page and the diagnostics, and the ones after
        // them are taken next.
        log::warn_fields(kTarget, "opcua-sim traffic receiver lagged", {log::Field{"skipped", taken.error().skipped}});
        shared->frames_lost->fetch_add(taken.error().skipped);
      }
    }
    if (closed) co_return;
    auto paused = co_await async::race(async::sleep(kFramePause), &token, std::nullopt);
    if (!paused.completed()) co_return;
  }
}

// Reports every call the server logged since the last pass. The marker is the log's running call
// number, so a client repeating an identical request is reported each time.
Task<void> call_task(std::shared_ptr<Shared> shared, async::CancellationToken token) {
  async::Interval interval(kCallPeriod);
  std::uint64_t marker = 0;
  std::vector<opcua::ServiceCallRecord> fresh;
  for (;;) {
    auto ticked = co_await async::race(interval.tick(), &token, std::nullopt);
    if (!ticked.completed()) co_return;
    fresh.clear();
    co_await shared->server->run([&](const opcua::ServerState& s) {
      const std::uint64_t newest = s.calls_recorded;
      if (newest <= marker) return;
      const std::uint64_t first = newest - s.call_log.size() + 1;  // call number of the oldest entry
      const std::size_t from = marker + 1 > first ? static_cast<std::size_t>(marker + 1 - first) : 0;
      fresh.assign(s.call_log.begin() + static_cast<std::ptrdiff_t>(from), s.call_log.end());
      marker = newest;
    });
    for (const auto& r : fresh) {
      shared->call_tx.send(OpcuaCallEvent{shared->device_id, std::string(service_name(r.request_type_id)), r.channel_id,
                                          r.request_handle, r.status, r.status == 0});
    }
  }
}

// Publishes the session list when it changed.
Task<void> clients_task(std::shared_ptr<Shared> shared, async::CancellationToken token) {
  async::Interval interval(kClientsPeriod);
  std::vector<OpcuaSessionRow> last;
  std::uint32_t last_total = 0;
  for (;;) {
    auto ticked = co_await async::race(interval.tick(), &token, std::nullopt);
    if (!ticked.completed()) co_return;
    std::vector<OpcuaSessionRow> rows;
    std::uint32_t total = 0;
    co_await shared->server->run([&](const opcua::ServerState& s) {
      rows = session_rows(s);
      total = s.sessions.cumulated_session_count;
    });
    if (rows == last && total == last_total) continue;
    last = rows;
    last_total = total;
    shared->clients_tx.send(OpcuaClientsEvent{shared->device_id, std::move(rows), total});
  }
}

}  // namespace

// ---- the handle ----

OpcuaSimRuntime::OpcuaSimRuntime(OpcuaSimDevice device, std::uint64_t tick_interval_ms, std::unique_ptr<Build> build)
    : device_(std::move(device)),
      tick_interval_ms_(tick_interval_ms),
      shared_(std::make_shared<Shared>()),
      build_(std::move(build)),
      tasks_(std::make_unique<Tasks>()) {
  shared_->device_id = device_.id;
  shared_->frame_gate = build_->frame_gate;
  shared_->name = device_.name;
  shared_->port = device_.port;
  shared_->endpoint_url = opcuasim::endpoint_url(device_);
}

std::expected<std::shared_ptr<OpcuaSimRuntime>, OpcuaSimError> OpcuaSimRuntime::create(
    OpcuaSimDevice device, std::uint64_t tick_interval_ms, std::optional<OpcuaPkiMaterial> material) {
  auto setup = security_setup(device.security, device.id, material);
  if (!setup) return std::unexpected(std::move(setup.error()));
  auto build = std::make_unique<Build>();
  build->secured = setup->secured;
  auto [traffic_tx, traffic_rx] = async::broadcast<opcua::ServerTraffic>(
      kTrafficCapacity,
      async::ByteBound<opcua::ServerTraffic>{
          async::kFrameRingBytes, [](const opcua::ServerTraffic& t) { return sizeof(t) + t.bytes.capacity(); }});
  build->traffic = std::move(traffic_rx);
  build->frame_gate = std::make_shared<FrameGate>();
  build->config = server_config(device, std::move(*setup), GatedTraffic{std::move(traffic_tx), build->frame_gate});
  build->config.call_log_enabled = true;
  return std::shared_ptr<OpcuaSimRuntime>(new OpcuaSimRuntime(std::move(device), tick_interval_ms, std::move(build)));
}

Task<std::expected<std::shared_ptr<OpcuaSimRuntime>, std::string>> OpcuaSimRuntime::prepare(
    OpcuaSimDevice device, std::uint64_t tick_interval_ms, std::expected<OpcuaPkiStore, std::string> store) {
  std::optional<OpcuaPkiMaterial> material;
  if (device.security.secured()) {
    if (!store) co_return std::unexpected(std::move(store.error()));
    // Key generation and file I/O: off the runtime's threads.
    auto pairing = async::spawn_blocking([s = std::move(*store), d = device] { return pairing_for_start(s, d); });
    auto got = co_await std::move(pairing);
    if (!got) co_return std::unexpected(std::move(got.error()));
    material = std::move(*got);
  }
  auto handle = create(std::move(device), tick_interval_ms, std::move(material));
  if (!handle) co_return std::unexpected(handle.error().message());
  co_return std::move(*handle);
}

OpcuaSimRuntime::~OpcuaSimRuntime() {
  shared_->cancel.cancel();
  shared_->announce(false, kServerDropped);
  // The task handles detach: the tasks end through the cancelled token.
  async::release_freed_memory();
}

Task<std::expected<void, OpcuaSimError>> OpcuaSimRuntime::start_device() {
  auto lifecycle = co_await tasks_->lifecycle.lock();
  if (tasks_->started || !build_) co_return std::unexpected(OpcuaSimError::server_task_did_not_start());
  tasks_->started = true;
  std::unique_ptr<Build> build = std::move(build_);

  core::Endpoint at;
  at.scheme = core::EndpointScheme::Tcp;
  at.host = device_.bind;
  at.port = device_.port;
  auto listening = transport::stream::listen(at, transport::TransportOptions{});
  auto listener = co_await std::move(listening);
  if (!listener) co_return std::unexpected(OpcuaSimError::transport(std::move(listener.error())));
  auto local = listener->local_addr();
  if (!local) co_return std::unexpected(OpcuaSimError::transport(std::move(local.error())));
  const std::uint16_t bound_port = local->port;

  const std::string app_uri = build->config.application.application_uri;
  auto state = opcua::ServerState::create(std::move(build->config), device_.max_sessions);
  if (!state) co_return std::unexpected(OpcuaSimError::address_space(std::move(state.error())));
  const auto ns = (*state)->address_space.namespace_index(app_uri);
  if (!ns) co_return std::unexpected(OpcuaSimError::namespace_not_registered());
  auto nodes = populate_address_space(device_, *ns, (*state)->address_space);
  if (!nodes) co_return std::unexpected(OpcuaSimError::address_space(std::string(opcua::message(nodes.error()))));

  Shared& s = *shared_;
  s.port = bound_port;
  s.namespace_index = *ns;
  s.device_node_id = nodes->device_node;
  s.device_state = std::move(nodes->state);
  if (device_.port == 0) {
    std::string host = opcuasim::endpoint_url(device_);
    host = host.substr(0, host.rfind(':'));
    s.endpoint_url = fmt::format("{}:{}", host, bound_port);
  }

  auto [ready_tx, ready_rx] = async::oneshot<std::shared_ptr<opcua::SharedServer>>();
  s.server_running = true;
  auto shared_listener = std::make_shared<transport::StreamListener>(std::move(*listener));
  tasks_->server = async::spawn(
      server_task(std::move(shared_listener), std::move(*state), s.cancel, std::move(ready_tx), shared_), kTarget);
  auto server = co_await ready_rx.recv();
  if (!server || !*server) {
    s.server_running = false;
    tasks_->server.reset();  // let go, not aborted: it has ended already
    co_return std::unexpected(OpcuaSimError::server_task_did_not_start());
  }
  s.server = std::move(*server);
  s.started.store(true, std::memory_order_release);

  tasks_->others.push_back(async::spawn(tick_task(shared_, s.cancel, tick_interval_ms_), kTarget));
  tasks_->others.push_back(async::spawn(call_task(shared_, s.cancel), kTarget));
  tasks_->others.push_back(async::spawn(clients_task(shared_, s.cancel), kTarget));
  tasks_->others.push_back(
      async::spawn(frame_task(shared_, std::move(*build->traffic), s.cancel, build->secured), kTarget));

  // The relays subscribed before the start forward it to the interface.
  s.announce(s.serving(), kInitialState);
  co_return std::expected<void, OpcuaSimError>{};
}

Task<void> OpcuaSimRuntime::stop_device() {
  auto lifecycle = co_await tasks_->lifecycle.lock();
  shared_->cancel.cancel();
  if (auto server = std::exchange(tasks_->server, std::nullopt)) {
    // A main loop still busy after the wait finishes by itself: it has seen the cancellation.
    (void)co_await server->join_for(kStopWait);
  }
  // Awaited, not only aborted: a task left to end by itself could still be resumed (a tick's
  // interval reading its clock) after whatever it uses is gone, at the program's exit at the latest.
  for (auto& h : tasks_->others) h.abort();
  for (auto& h : tasks_->others) co_await h.join();
  tasks_->others.clear();
  shared_->announce(false, kServerStopped);
  async::release_freed_memory();
}

bool OpcuaSimRuntime::is_serving() const { return shared_->serving(); }

std::uint16_t OpcuaSimRuntime::port() const { return shared_->port.load(); }

std::uint16_t OpcuaSimRuntime::namespace_index() const {
  return shared_->started.load(std::memory_order_acquire) ? shared_->namespace_index : 0;
}

std::string OpcuaSimRuntime::endpoint_url() const {
  return shared_->started.load(std::memory_order_acquire) ? shared_->endpoint_url : opcuasim::endpoint_url(device_);
}

std::shared_ptr<DeviceState> OpcuaSimRuntime::device_state() const {
  return shared_->started.load(std::memory_order_acquire) ? shared_->device_state : nullptr;
}

std::shared_ptr<opcua::SharedServer> OpcuaSimRuntime::server() const {
  return shared_->started.load(std::memory_order_acquire) ? shared_->server : nullptr;
}

// ---- status and commands ----

std::vector<OpcuaPointRow> OpcuaSimRuntime::point_rows() const {
  std::vector<OpcuaPointRow> rows;
  auto state = device_state();
  if (!state) return rows;
  struct Copy {
    const PointSpec* spec;
    opcua::Variant value;
    bool overridden;
  };
  std::vector<Copy> copies;
  {
    auto g = state->lock();
    if (g.poisoned()) return rows;
    copies.reserve(g.cells().size());
    // Specs never change after creation, so pointers to them stay valid after the unlock.
    for (const Cell& c : g.cells()) copies.push_back(Copy{&c.spec, c.effective, c.overridden});
  }
  rows.reserve(copies.size());
  for (const auto& c : copies) rows.push_back(row_of(*c.spec, c.value, c.overridden));
  return rows;
}

Task<OpcuaSessionList> OpcuaSimRuntime::sessions() const {
  OpcuaSessionList out;
  auto server = this->server();
  if (!server) co_return out;
  co_await server->run([&](const opcua::ServerState& s) {
    out.sessions = session_rows(s);
    out.total_created = s.sessions.cumulated_session_count;
  });
  co_return out;
}

Task<OpcuaSimStatus> OpcuaSimRuntime::status() const {
  OpcuaSimStatus st;
  auto list = co_await sessions();
  st.sessions = std::move(list.sessions);
  st.total_created = list.total_created;
  st.points = point_rows();
  st.device_id = shared_->device_id;
  st.name = shared_->name;
  st.endpoint_url = endpoint_url();
  st.device_node_id = shared_->started.load(std::memory_order_acquire) ? nodeid::format(shared_->device_node_id) : "";
  st.port = port();
  st.namespace_index = namespace_index();
  st.running = is_serving();
  co_return st;
}

Task<std::optional<OpcuaSimStatus>> OpcuaSimRuntime::status_within(std::chrono::milliseconds limit) const {
  // The point state is a blocking lock never held across a suspension, and a status given up while
  // it waits for the server's owner is withdrawn from the owner's queue: giving up leaves nothing
  // behind.
  auto raced = async::timeout(limit, status());
  co_return co_await std::move(raced);
}

std::optional<std::size_t> OpcuaSimRuntime::find_point(std::string_view point) const {
  auto state = device_state();
  if (!state) return std::nullopt;
  auto g = state->lock();
  if (g.poisoned()) return std::nullopt;
  const auto& cells = g.cells();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].spec.name == point || nodeid::format(cells[i].spec.node_id) == point) return i;
  }
  return std::nullopt;
}

std::expected<OpcuaPointRow, OpcuaSimError> OpcuaSimRuntime::write_point(std::string_view point,
                                                                         const json::Value& value) {
  const auto index = find_point(point);
  auto state = device_state();
  if (!index || !state) return std::unexpected(OpcuaSimError::point_not_found(std::string(point)));
  PointSpec spec;
  {
    auto g = state->lock();
    if (g.poisoned() || *index >= g.cells().size())
      return std::unexpected(OpcuaSimError::point_not_found(std::string(point)));
    spec = g.cells()[*index].spec;
  }
  auto sim = OpcuaSimValue::from_json(value);
  if (!sim) return std::unexpected(OpcuaSimError::value_does_not_fit());
  auto typed = coerce(*sim, spec.data_type);
  if (!typed) return std::unexpected(OpcuaSimError::value_does_not_fit());
  auto stored = state->write_cell(*index, std::move(*typed));
  if (!stored)
    return std::unexpected(
        OpcuaSimError::write_refused(std::string(opcua::StatusCode::name(stored.error()).value_or(""))));
  OpcuaPointRow row = row_of(spec, *stored, true);
  shared_->data_tx.send(OpcuaDataEvent{shared_->device_id, row.name, row.node_id, row.value, wall_clock_ms()});
  return row;
}

std::expected<OpcuaPointRow, OpcuaSimError> OpcuaSimRuntime::reset_override(std::string_view point) {
  const auto index = find_point(point);
  auto state = device_state();
  if (!index || !state) return std::unexpected(OpcuaSimError::point_not_found(std::string(point)));
  const double t = std::max(0.0, state->elapsed_s());
  auto g = state->lock();
  if (g.poisoned() || *index >= g.cells().size())
    return std::unexpected(OpcuaSimError::point_not_found(std::string(point)));
  Cell& c = g.cells()[*index];
  c.overridden = false;
  c.effective = evaluate(c.spec.simulation, c.spec.data_type, t);
  return row_of(c.spec, c.effective, false);
}

Task<std::vector<std::uint8_t>> OpcuaSimRuntime::raise_event(std::string source_name, std::string message,
                                                             std::uint16_t severity) {
  auto server = this->server();
  if (!server) co_return std::vector<std::uint8_t>{};
  auto raised = server->run([&](opcua::ServerState& s) {
    return raise_device_event(s, shared_->device_node_id, std::move(source_name), std::move(message),
                              std::min(severity, kMaxEventSeverity));
  });
  co_return co_await std::move(raised);
}

async::BroadcastReceiver<ServerStatusEvent> OpcuaSimRuntime::subscribe_state() const {
  return shared_->state_tx.subscribe();
}

FrameSubscription OpcuaSimRuntime::subscribe_frames(std::shared_ptr<const std::atomic<bool>> shown) const {
  FrameSubscription out{shared_->frame_tx.subscribe(), {}, shared_->frames_lost};
  std::lock_guard lock(shared_->backlog_m);
  if (FrameGate& gate = *shared_->frame_gate; shown && !gate.owner) {
    gate.owner = std::move(shown);
    gate.shown.store(gate.owner.get(), std::memory_order_release);
  }
  out.backlog.assign(std::make_move_iterator(shared_->backlog.begin()),
                     std::make_move_iterator(shared_->backlog.end()));
  shared_->backlog.clear();
  shared_->backlog_bytes = 0;
  return out;
}

async::BroadcastReceiver<OpcuaCallEvent> OpcuaSimRuntime::subscribe_calls() const {
  return shared_->call_tx.subscribe();
}

async::BroadcastReceiver<OpcuaDataEvent> OpcuaSimRuntime::subscribe_data() const {
  return shared_->data_tx.subscribe();
}

async::BroadcastReceiver<OpcuaClientsEvent> OpcuaSimRuntime::subscribe_clients() const {
  return shared_->clients_tx.subscribe();
}

}  // namespace velk::opcuasim
