#include "velk/opcuasim/runtime.hpp"

#include "velk/opcuasim/device_space.hpp"
#include "velk/opcuasim/security_setup.hpp"

#include <velk/async/cancel.hpp>
#include <velk/async/doorbell.hpp>
#include <velk/async/interval.hpp>
#include <velk/async/oneshot.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/json/writer.hpp>
#include <velk/log/log.hpp>
#include <velk/opcua/envelope.hpp>
#include <velk/opcua/events.hpp>
#include <velk/opcua/node_ids.hpp>
#include <velk/opcua/runtime.hpp>
#include <velk/opcua/type_ids.hpp>
#include <velk/transport/stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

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

// ---- the OPC UA part ----

struct OpcuaOpenServer {
  std::shared_ptr<transport::StreamListener> listener;
  std::unique_ptr<opcua::ServerState> state;
  async::OneshotSender<std::shared_ptr<opcua::SharedServer>> ready;
};

std::expected<std::shared_ptr<OpcuaLive>, OpcuaSimError> OpcuaTraits::prepare(const Device& d,
                                                                              const sim::Outlets<OpcuaTraits>& outlets) {
  auto live = std::make_shared<OpcuaLive>(d.device.id, outlets.data);
  live->data_wanted = outlets.traffic_wanted;
  return live;
}

Task<std::expected<OpcuaTraits::Server, OpcuaSimError>> OpcuaTraits::open(const Device& d, OpcuaLive& live,
                                                                         core::FrameSink<FrameRecord> frames) {
  const OpcuaSimDevice& device = d.device;
  core::Endpoint at;
  at.scheme = core::EndpointScheme::Tcp;
  at.host = device.bind;
  at.port = device.port;
  auto listening = transport::stream::listen(at, transport::TransportOptions{});
  auto listener = co_await std::move(listening);
  if (!listener) co_return std::unexpected(OpcuaSimError::transport(std::move(listener.error())));
  auto local = listener->local_addr();
  if (!local) co_return std::unexpected(OpcuaSimError::transport(std::move(local.error())));
  const std::uint16_t bound_port = local->port;

  opcua::ServerConfig config = server_config(device, d.security, std::move(frames));
  config.call_log_enabled = true;
  const std::string app_uri = config.application.application_uri;
  auto state = opcua::ServerState::create(std::move(config), device.max_sessions);
  if (!state) co_return std::unexpected(OpcuaSimError::address_space(std::move(state.error())));
  const auto ns = (*state)->address_space.namespace_index(app_uri);
  if (!ns) co_return std::unexpected(OpcuaSimError::namespace_not_registered());
  auto nodes = populate_address_space(device, *ns, (*state)->address_space);
  if (!nodes) co_return std::unexpected(OpcuaSimError::address_space(std::string(opcua::message(nodes.error()))));

  live.port = bound_port;
  live.namespace_index = *ns;
  live.device_node_id = nodes->device_node;
  live.device_state = std::move(nodes->state);
  live.endpoint_url = opcuasim::endpoint_url(device);
  if (device.port == 0) {
    std::string host = live.endpoint_url.substr(0, live.endpoint_url.rfind(':'));
    live.endpoint_url = fmt::format("{}:{}", host, bound_port);
  }
  {
    auto g = live.device_state->lock();
    for (const Cell& c : g.cells()) live.historizing = live.historizing || c.spec.historizing;
  }
  auto [ready_tx, ready_rx] = async::oneshot<std::shared_ptr<opcua::SharedServer>>();
  live.ready = std::move(ready_rx);
  auto server = std::make_shared<OpcuaOpenServer>(OpcuaOpenServer{
      std::make_shared<transport::StreamListener>(std::move(*listener)), std::move(*state), std::move(ready_tx)});
  co_return server;
}

Task<std::optional<std::string>> OpcuaTraits::run(Server server, async::CancellationToken token) {
  auto sender = std::make_shared<async::OneshotSender<std::shared_ptr<opcua::SharedServer>>>(std::move(server->ready));
  std::function<void(std::shared_ptr<opcua::SharedServer>)> on_ready =
      [sender](std::shared_ptr<opcua::SharedServer> s) { sender->send(std::move(s)); };
  auto running =
      opcua::run_server(std::move(server->listener), std::move(server->state), std::move(token), std::move(on_ready));
  server.reset();
  auto result = co_await std::move(running);
  if (!result) co_return result.error().message();
  co_return std::nullopt;
}

Task<std::expected<void, OpcuaSimError>> OpcuaTraits::until_serving(OpcuaLive& live) {
  auto ready = std::move(*live.ready);
  live.ready.reset();
  auto server = co_await ready.recv();
  if (!server || !*server) co_return std::unexpected(OpcuaSimError::server_task_did_not_start());
  live.server = std::move(*server);
  co_return std::expected<void, OpcuaSimError>{};
}

void OpcuaTraits::ended(const Device& d, const OpcuaLive& live, sim::EndedBy, const std::string* error,
                        const sim::Outlets<OpcuaTraits>& outlets) {
  if (!error) return;
  log::warn_fields(kLogTarget, "opcua-sim server ended", {log::Field{"error", *error}});
  auto state = outlets.state;
  state.send(ServerStatusEvent{d.device.id, false, live.port, std::string(kServerExited)});
}

void OpcuaTraits::describe(const Device& d, FrameRecord&& t, FrameEvent& record) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time.time_since_epoch()).count();
  // The ring is the device's own: once round, every slot already names it.
  if (record.device_id != d.device.id) record.device_id = d.device.id;
  record.direction = t.direction == 1 ? ChunkDirection::Received : ChunkDirection::Sent;
  // Swapped, not copied: the server's record keeps the slot's older buffer for its next chunk.
  record.raw.swap(t.bytes);
  record.ts_ms = ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  record.secured = d.security.secured;
  if (t.note || record.error) record.error = std::move(t.note);
}

Task<std::optional<std::uint64_t>> OpcuaTraits::tick(OpcuaLive& live, std::uint64_t) {
  DeviceState& cells = *live.device_state;
  const double t = std::max(0.0, cells.elapsed_s());
  const std::span<const PointChange> changes = cells.advance(t, live.changes);
  // Records nobody would receive, or nobody reads, are not made.
  if (!changes.empty() && live.data.receiver_count() > 0 && sim::wanted_now(live.data_wanted)) {
    const std::int64_t ts = wall_clock_ms();
    const std::string& id = live.device_id;
    // One group: the relay wakes once for the pass and finds all of it, rather than at its first
    // record (and again, a pause later, for the rest). Written over the slots' older records: their
    // strings keep their buffers, and no list of the pass's records is made first.
    live.data.send_group_with(changes.size(), [&](std::size_t i, OpcuaDataEvent& e) {
      const PointChange& c = changes[i];
      e.device_id.assign(id);
      e.name.assign(c.name);
      e.node_id = nodeid::format(c.node_id);
      e.value = OpcuaSimValue::from_variant(c.value);
      e.ts_ms = ts;
    });
  }
  if (!live.historizing) co_return std::nullopt;
  auto samples = cells.history_samples(opcua::DateTime::now());
  if (samples.empty()) co_return std::nullopt;
  co_await live.server->run([&](opcua::ServerState& s) { record_history_samples(s, samples); });
  co_return std::nullopt;
}

ServerStatusEvent OpcuaTraits::started(const Device& d, const OpcuaLive& live) {
  return {d.device.id, true, live.port, std::string(kInitialState)};
}

ServerStatusEvent OpcuaTraits::stopped(const Device& d, const OpcuaLive& live) {
  return {d.device.id, false, live.port, std::string(kServerStopped)};
}

namespace {

// Sleeps until the doorbell a pass left on the server rings, then puts the interval back on its
// schedule: the tick missed meanwhile comes at once, so the next pass is taken at the tick a pass
// every period would have taken. False: the token was cancelled.
Task<bool> sleep_until_rung(async::Interval& interval, async::Doorbell& bell, const async::CancellationToken& token) {
  if (!co_await bell.wait(token)) co_return false;
  if (async::system_clock().now() >= interval.next_deadline()) {
    auto late = co_await async::race(interval.tick(), &token, std::nullopt);
    if (!late.completed()) co_return false;
  }
  co_return true;
}

// Reports every call the server logged since the last pass. The marker is the log's running call
// number, so a client repeating an identical request is reported each time. A pass that finds
// nothing new leaves a doorbell on the log, in the same turn of the owner, and the task sleeps
// until a call rings it rather than waking four times a second to look at a log nobody writes;
// it then takes its next pass at the tick it would have taken it at, so what is reported and when
// is as with a pass every period. While nobody reads the traffic (`wanted` false) a pass only moves
// the marker: the calls of that time are not reported later either, as their frames are not.
Task<void> call_task(std::string device_id, std::shared_ptr<OpcuaLive> live,
                     async::BroadcastSender<OpcuaCallEvent> calls, std::shared_ptr<const std::atomic<bool>> wanted,
                     async::CancellationToken token) {
  async::Interval interval(kCallPeriod);
  std::uint64_t marker = 0;
  std::vector<opcua::ServiceCallRecord> fresh;
  for (;;) {
    auto ticked = co_await async::race(interval.tick(), &token, std::nullopt);
    if (!ticked.completed()) co_return;
    fresh.clear();
    async::Doorbell bell;
    bool idle = false;
    co_await live->server->run([&](opcua::ServerState& s) {
      const std::uint64_t newest = s.calls_recorded;
      if (newest <= marker) {
        idle = true;
        s.on_next_call = bell.ring();
        return;
      }
      if (!wanted || wanted->load(std::memory_order_relaxed)) {
        const std::uint64_t first = newest - s.call_log.size() + 1;  // call number of the oldest entry
        const std::size_t from = marker + 1 > first ? static_cast<std::size_t>(marker + 1 - first) : 0;
        for (std::size_t i = from; i < s.call_log.size(); ++i) fresh.push_back(s.call_log[i]);
      }
      marker = newest;
    });
    // Written over the slots' older records: their strings keep their buffers. One claim of the
    // ring and one look for parked receivers per pass, not per call.
    calls.send_group_with(fresh.size(), [&](std::size_t i, OpcuaCallEvent& e) {
      const auto& r = fresh[i];
      e.device_id.assign(device_id);
      e.service.assign(service_name(r.request_type_id));
      e.channel_id = r.channel_id;
      e.request_handle = r.request_handle;
      e.status = r.status;
      e.status_good = r.status == 0;
    });
    if (!idle) continue;
    if (!co_await sleep_until_rung(interval, bell, token)) co_return;
  }
}

// Publishes the session list when it changed. The list changes only with the session table (a
// session created, activated, moved or ended): a pass that finds it as last published leaves a
// doorbell on the table and the task sleeps until it rings, then takes its next pass at the tick a
// pass every second would have taken, so what is published and when is as with a look every
// second, and a server whose sessions sit idle costs no wake-up here.
Task<void> clients_task(std::string device_id, std::shared_ptr<OpcuaLive> live,
                        async::BroadcastSender<OpcuaClientsEvent> clients, async::CancellationToken token) {
  async::Interval interval(kClientsPeriod);
  std::vector<OpcuaSessionRow> last;
  std::uint32_t last_total = 0;
  for (;;) {
    auto ticked = co_await async::race(interval.tick(), &token, std::nullopt);
    if (!ticked.completed()) co_return;
    std::vector<OpcuaSessionRow> rows;
    std::uint32_t total = 0;
    async::Doorbell bell;
    bool idle = false;
    co_await live->server->run([&](opcua::ServerState& s) {
      rows = session_rows(s);
      total = s.sessions.cumulated_session_count;
      if (rows == last && total == last_total) {
        idle = true;
        s.on_session_change.push_back(bell.ring());
      }
    });
    if (idle) {
      if (!co_await sleep_until_rung(interval, bell, token)) co_return;
      continue;
    }
    if (rows == last && total == last_total) continue;
    last = rows;
    last_total = total;
    clients.send(OpcuaClientsEvent{device_id, std::move(rows), total});
  }
}

}  // namespace

std::vector<Task<void>> OpcuaTraits::side_tasks(const Device& d, std::shared_ptr<OpcuaLive> live,
                                                const sim::Outlets<OpcuaTraits>& outlets,
                                                async::CancellationToken token) {
  std::vector<Task<void>> tasks;
  tasks.push_back(call_task(d.device.id, live, outlets.calls, outlets.traffic_wanted, token));
  tasks.push_back(clients_task(d.device.id, std::move(live), outlets.clients, std::move(token)));
  return tasks;
}

// ---- the runtime ----

std::expected<std::shared_ptr<OpcuaSimRuntime>, OpcuaSimError> OpcuaSimRuntime::create(
    OpcuaSimDevice device, std::uint64_t tick_interval_ms, std::optional<OpcuaPkiMaterial> material) {
  auto setup = security_setup(device.security, device.id, material);
  if (!setup) return std::unexpected(std::move(setup.error()));
  const std::chrono::milliseconds period = sim::tick_period(tick_interval_ms, kMinTickMs);
  return std::make_shared<OpcuaSimRuntime>(OpcuaTraits::Device{std::move(device), std::move(*setup)}, period);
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
  auto state = outlets().state;
  state.send(ServerStatusEvent{device_id(), false, port(), std::string(kServerDropped)});
}

std::uint16_t OpcuaSimRuntime::port() const {
  auto l = live();
  return l ? l->port : sim_device().port;
}

std::uint16_t OpcuaSimRuntime::namespace_index() const {
  auto l = live();
  return l ? l->namespace_index : 0;
}

std::string OpcuaSimRuntime::endpoint_url() const {
  auto l = live();
  return l ? l->endpoint_url : opcuasim::endpoint_url(sim_device());
}

std::shared_ptr<DeviceState> OpcuaSimRuntime::device_state() const {
  auto l = live();
  return l ? l->device_state : nullptr;
}

std::shared_ptr<opcua::SharedServer> OpcuaSimRuntime::server() const {
  auto l = live();
  return l ? l->server : nullptr;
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
  st.device_id = device_id();
  st.name = sim_device().name;
  st.endpoint_url = endpoint_url();
  auto l = live();
  st.device_node_id = l ? nodeid::format(l->device_node_id) : "";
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
  // Names first: a point may be named like another point's NodeId text, and the page addresses
  // points by name, so a NodeId match must not take the write away from the point so named.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].spec.name == point) return i;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (nodeid::format(cells[i].spec.node_id) == point) return i;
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
  auto data = outlets().data;
  data.send(OpcuaDataEvent{device_id(), row.name, row.node_id, row.value, wall_clock_ms()});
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
  auto l = live();
  if (!l || !l->server) co_return std::vector<std::uint8_t>{};
  auto raised = l->server->run([&](opcua::ServerState& s) {
    return raise_device_event(s, l->device_node_id, std::move(source_name), std::move(message),
                              std::min(severity, kMaxEventSeverity));
  });
  co_return co_await std::move(raised);
}

}  // namespace velk::opcuasim
