// The OPC UA project, server lifecycle, live point, session and event commands, and the pairing
// material of secured servers.
#include "app_state.hpp"
#include "commands.hpp"
#include "relay.hpp"
#include "router.hpp"
#include "startup.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/json/reader.hpp>
#include <velk/json/writer.hpp>
#include <velk/opcuasim/frame_relay.hpp>
#include <velk/opcuasim/pki.hpp>
#include <velk/opcuasim/runtime.hpp>

#include <fmt/format.h>

namespace velk::app {

namespace {

using opcuasim::OpcuaPkiStore;
using opcuasim::OpcuaSimHandle;

// ---- server lifecycle (the caller holds the protocol's lifecycle mutex) ----

// A new, stopped server for one device of the project, with its pairing material when secured.
async::Task<std::expected<std::shared_ptr<OpcuaSimHandle>, std::string>> build_server(AppState& st, std::string id) {
  auto& o = st.opcua;
  std::optional<opcuasim::OpcuaSimDevice> device;
  std::uint64_t tick_ms = 0;
  {
    // The lock covers only the look-up and the copy. Preparing the server may suspend for longer
    // and must not keep project writers waiting.
    auto project = co_await o.project_lock.read();
    const auto* found = o.project.find_device(id);
    if (!found) co_return std::unexpected(fmt::format("unknown device '{}'", id));
    // Copied out because found points into the project, which may be replaced once the guard is
    // released.
    device = *found;
    tick_ms = o.project.tick_interval_ms;
  }
  // The result of opening the pairing store is handed on unchecked, so prepare receives a failure
  // as well as a store and settles what it means for this device.
  auto prepared = OpcuaSimHandle::prepare(std::move(*device), tick_ms, OpcuaPkiStore::for_application(kAppIdentifier));
  co_return co_await std::move(prepared);
}

// The five relays of a server: state, frames (with the chunks that waited for a receiver), calls,
// data and sessions, subscribed now and spawned when the answer is called.
SpawnRelays subscribe_opcua_relays(const AppState& st, const OpcuaSimHandle& h) {
  // The subscriptions are made in the capture list, so they exist as soon as this function
  // returns, before any forwarder runs. The lambda is mutable because its body moves the receivers
  // out, which also means it can be called only once to any purpose.
  return [events = st.events, count = st.count_event, state = h.subscribe_state(), frames = h.subscribe_frames(),
          calls = h.subscribe_calls(), data = h.subscribe_data(), clients = h.subscribe_clients()]() mutable {
    // Adapts the shared event sink to the callback form the frame forwarder takes. It holds its
    // own reference to the sink and reports success each time, so it never tells the forwarder to
    // stop.
    opcuasim::EmitEvent emit = [events](std::string_view event, std::string payload) {
      events->emit(event, payload);
      return true;
    };
    std::vector<async::JoinHandle> handles;
    handles.push_back(forward_events(events, std::move(state), std::string(opcuasim::kOpcuaStateEvent), count));
    // Frames need their own forwarder because the subscription yields two parts, the receiver and
    // the backlog gathered before it. The other four streams have just a receiver and use the
    // common forward_events.
    handles.push_back(async::spawn(opcuasim::forward_opcua_frame(std::move(emit), count, std::move(frames.receiver),
                                                                 std::string(opcuasim::kOpcuaFrameEvent),
                                                                 std::move(frames.backlog)),
                                   kLogTarget));
    handles.push_back(forward_events(events, std::move(calls), std::string(opcuasim::kOpcuaCallEvent), count));
    handles.push_back(forward_events(events, std::move(data), std::string(opcuasim::kOpcuaDataEvent), count));
    handles.push_back(forward_events(events, std::move(clients), std::string(opcuasim::kOpcuaClientsEvent), count));
    return handles;
  };
}

// The builder owns a copy of the id but refers to the application state, which must outlive the
// start. The relays are subscribed through the second callable, once there is a server to
// subscribe to.
async::Task<std::expected<bool, std::string>> start_locked(AppState& st, const std::string& id) {
  // Built outside the co_await: g++ 12 destroys a braced aggregate made inside it twice.
  DeviceStart<OpcuaSimHandle> start{[&st, id] { return build_server(st, id); },
                                    [&st](OpcuaSimHandle& h) { return subscribe_opcua_relays(st, h); }};
  auto started = start_device_runtime<OpcuaSimHandle>(RunningDevices(st.opcua), id, std::move(start));
  co_return co_await std::move(started);
}

// Hands the shared routine's task straight to the caller; awaiting it is what completes the stop.
async::Task<void> stop_locked(AppState& st, const std::string& id) { return stop_device_runtime(RunningDevices(st.opcua), id); }

async::Task<void> stop_all_locked(AppState& st) { return stop_all_runtimes(RunningDevices(st.opcua)); }

// The point rows of a server: live while it runs, else from the project.
async::Task<std::expected<std::string, std::string>> point_rows(AppState& st, const std::string& id) {
  // A server that isn't running is no failure at this point: the rows then come from the project,
  // and only an id missing there too is an error. Both paths end in point_rows_json, so callers
  // see one format.
  if (auto h = co_await running_device(st.opcua, id)) co_return opcuasim::point_rows_json((*h)->point_rows());
  // Stays locked until the rows have been built, because device points into the project.
  auto project = co_await st.opcua.project_lock.read();
  const auto* device = st.opcua.project.find_device(id);
  if (!device) co_return std::unexpected(fmt::format("unknown device '{}'", id));
  co_return opcuasim::point_rows_json(opcuasim::configured_point_rows(*device));
}

// The common ending of the commands that answer with point rows. The id is taken by reference, so
// a caller must keep its string alive until the task has been awaited, as those below do.
async::Task<Answer> rows_answer(AppState& st, const std::string& id) {
  auto rows = co_await point_rows(st, id);
  if (!rows) co_return Answer::error(rows.error());
  co_return Answer::value(std::move(*rows));
}

// ---- project ----

async::Task<Answer> get_project(std::shared_ptr<AppState> st, Call) {
  // Named so that the lock lasts while the stored text is being quoted; an unnamed guard would be
  // released at once.
  auto text = co_await st->opcua.project_json_lock.read();
  co_return Answer::value(json_string(st->opcua.project_json));
}

async::Task<Answer> set_project(std::shared_ptr<AppState> st, Call call) {
  auto json = call.reader().text("json");
  if (!json) co_return Answer::error(json.error());
  // Nothing changes until the new project has been read, checked and written again.
  auto project = opcuasim::opcua_project::from_json(*json);
  if (!project) co_return Answer::error(fmt::format("project json: {}", project.error()));
  // The workspace may hold no server at all (its last one deleted): a project without servers
  // only has its tick to check, while the simulator's own check wants a server to run.
  const bool serverless = project->devices.empty() && project->tick_interval_ms >= 10;
  if (auto checked = opcuasim::opcua_project::validate(*project); !checked && !serverless) {
    co_return Answer::error(fmt::format("invalid project: {}", checked.error()));
  }
  // Serialised before the project is moved away below, and used both as the stored text and as the
  // answer.
  std::string text = opcuasim::opcua_project::to_json(*project);

  auto& o = st->opcua;
  // Taken only after every check has passed, and kept until the return. Stopping and storing thus
  // form one step for other lifecycle commands, and no server built from the old project is left
  // running beside the new one.
  auto lifecycle = co_await o.lifecycle.lock();
  co_await stop_all_locked(*st);
  co_await store_project(o, std::move(*project), text);
  co_return Answer::value(json_string(text));
}

using Devices = DeviceCommands<OpcuaState, &AppState::opcua, start_locked, stop_locked, stop_all_locked>;

// Copies what it needs from the project first, then reads the running servers under a second lock,
// so the project stays free while server states are awaited. Devices without a running entry are
// still listed.
async::Task<Answer> snapshot(std::shared_ptr<AppState> st, Call) {
  auto& o = st->opcua;
  std::string name;
  std::vector<std::pair<std::string, std::uint16_t>> configured;
  {
    auto project = co_await o.project_lock.read();
    name = o.project.name;
    for (const auto& d : o.project.devices) configured.emplace_back(d.id, d.port);
  }
  // The device array gets its own writer because activeDevices comes before devices in the answer,
  // yet its count is known only after the loop.
  json::Writer devices;
  std::uint64_t active = 0;
  devices.begin_array();
  {
    // Held across the awaits in the loop, so the map can't change and the iterator stays valid
    // while a server reports its status.
    auto running = co_await o.running_lock.read();
    for (const auto& [id, configured_port] : configured) {
      bool on = false;
      // The configured port stands unless a server is in the map, in which case the port it
      // reports replaces it.
      std::uint16_t port = configured_port;
      std::uint64_t clients = 0;
      if (auto it = o.running.find(id); it != o.running.end()) {
        const auto status = co_await it->second->status();
        on = status.running;
        port = status.port;
        clients = status.sessions.size();
      }
      // Counts by reported state, not by presence in the map: an entry whose status says it isn't
      // running adds 0.
      active += on ? 1 : 0;
      devices.begin_object();
      devices.key("deviceId");
      devices.string(id);
      devices.key("running");
      devices.boolean(on);
      devices.key("port");
      devices.number(static_cast<std::uint64_t>(port));
      devices.key("clients");
      devices.number(clients);
      devices.end_object();
    }
  }
  devices.end_array();
  json::Writer w;
  w.begin_object();
  w.key("projectName");
  w.string(name);
  w.key("configuredDevices");
  w.number(static_cast<std::uint64_t>(configured.size()));
  w.key("activeDevices");
  w.number(active);
  w.key("devices");
  // Inserted as is, without quoting, so the array must already be closed by its end_array.
  w.raw(devices.view());
  w.end_object();
  co_return Answer::value(w.take());
}

// Needs no running server, since rows_answer can fall back on the project.
async::Task<Answer> points(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto answer = rows_answer(*st, *id);
  co_return co_await std::move(answer);
}

// Takes the value as any JSON kind and leaves it to the server to judge whether it suits the
// point. Only a running server can be written to.
async::Task<Answer> write_point(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto point = reader.text("point");
  if (!point) co_return Answer::error(point.error());
  auto value = reader.value("value");
  if (!value) co_return Answer::error(value.error());
  auto h = co_await running_device(st->opcua, *id);
  if (!h) co_return Answer::error(h.error());
  // The argument as the exact reader sees it, so integers and floats keep their kinds.
  auto exact = json::parse(value->dump());
  // Text the exact reader won't take is reported as a value that doesn't fit, the server's own
  // wording, and not as a parse error.
  if (!exact) co_return Answer::error(opcuasim::OpcuaSimError::value_does_not_fit().message());
  if (auto written = (*h)->write_point(*point, *exact); !written) co_return Answer::error(written.error().message());
  // Answers with the rows after the write, so the caller sees the result without a second call.
  auto answer = rows_answer(*st, *id);
  co_return co_await std::move(answer);
}

async::Task<Answer> reset_override(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto point = reader.text("point");
  if (!point) co_return Answer::error(point.error());
  auto h = co_await running_device(st->opcua, *id);
  if (!h) co_return Answer::error(h.error());
  // The call reports only true or false, and false is answered as an unknown point. On success the
  // fresh rows follow, as after a write.
  if (!(*h)->reset_override(*point)) {
    co_return Answer::error(fmt::format("point '{}' not found on device '{}'", *point, *id));
  }
  auto answer = rows_answer(*st, *id);
  co_return co_await std::move(answer);
}

// Asks the live server only; there is no project fallback as there is for points, because sessions
// exist nowhere else.
async::Task<Answer> sessions(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto h = co_await running_device(st->opcua, *id);
  if (!h) co_return Answer::error(h.error());
  // The answer carries the total created next to the session list, two separate figures from one
  // reading.
  const auto list = co_await (*h)->sessions();
  co_return Answer::value(opcuasim::sessions_answer(list.sessions, list.total_created));
}

// Severity must fit 16 bits to get past the reader. Nothing is raised until all three arguments
// are good and the server is found running.
async::Task<Answer> raise_event(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto message = reader.text("message");
  if (!message) co_return Answer::error(message.error());
  auto severity = reader.u16("severity");
  if (!severity) co_return Answer::error(severity.error());
  auto h = co_await running_device(st->opcua, *id);
  if (!h) co_return Answer::error(h.error());
  // The id the server gives the event is returned as hex text, so a caller can match it with what
  // a client receives.
  const auto event_id = co_await (*h)->raise_event(*id, std::move(*message), *severity);
  co_return Answer::value(json_string(opcuasim::event_id_hex(event_id)));
}

// ---- pairing material ----

// Runs one operation of the device's pairing material on the blocking pool, checked against the
// application URI its server advertises.
template <class Op>
async::Task<Answer> with_pki(AppState& st, std::string id, Op op) {
  // A store that can't be opened ends the command here, before the project is read or a pool
  // thread is used.
  auto store = OpcuaPkiStore::for_application(kAppIdentifier);
  if (!store) co_return Answer::error(store.error());
  std::string server_uri;
  {
    auto project = co_await st.opcua.project_lock.read();
    // Worked out under the lock and kept as a separate string, so the blocking operation never
    // reads the project from another thread.
    server_uri = opcuasim::pairing_server_uri(st.opcua.project, id);
  }
  // The lambda refers to locals of this coroutine. That holds because the task is awaited before
  // the function returns, which keeps the store, id and URI alive while the pool thread uses them.
  auto task = async::spawn_blocking([&] { return op(*store, id, server_uri); });
  std::expected<std::string, std::string> answer;
  // Two kinds of failure are kept apart: an exception gives a fixed text, while an error returned
  // by the operation is passed on in its own words below.
  try {
    answer = co_await std::move(task);
  } catch (const std::exception&) {
    co_return Answer::error("background task failed");
  }
  if (!answer) co_return Answer::error(answer.error());
  co_return Answer::value(std::move(*answer));
}

// Lets info and reset share one answer format: an error passes through unchanged, a result becomes
// its JSON text.
std::expected<std::string, std::string> info_answer(std::expected<opcuasim::OpcuaPkiInfo, std::string> info) {
  if (!info) return std::unexpected(std::move(info.error()));
  return info->to_json();
}

// Looks for no running server, so it answers for a stopped one as well. The shared pointer stays
// in this coroutine's frame, which keeps the state alive for with_pki's reference.
async::Task<Answer> pki_info(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto op = [](const OpcuaPkiStore& s, const std::string& id, const std::string& uri) {
    return info_answer(s.info(id, uri));
  };
  auto answer = with_pki(*st, std::move(*id), op);
  co_return co_await std::move(answer);
}

// Answers with the pairing information that the reset returns, in the same shape as pki_info, so
// no second query is needed.
async::Task<Answer> pki_reset(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto op = [](const OpcuaPkiStore& s, const std::string& id, const std::string& uri) {
    return info_answer(s.reset(id, uri));
  };
  auto answer = with_pki(*st, std::move(*id), op);
  co_return co_await std::move(answer);
}

async::Task<Answer> pki_read(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto which = reader.text("which");
  if (!which) co_return Answer::error(which.error());
  // The operation owns its copy of which, as it runs later on a pool thread. The return type is
  // spelled out because the two returns, an unexpected and a string, would not deduce to one. The
  // URI is unused, as reading needs only the id and the name.
  auto op = [which = std::move(*which)](const OpcuaPkiStore& s, const std::string& id,
                                        const std::string&) -> std::expected<std::string, std::string> {
    auto bytes = s.read(id, which);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return opcuasim::bytes_json(*bytes);
  };
  auto answer = with_pki(*st, std::move(*id), std::move(op));
  co_return co_await std::move(answer);
}

// Each coroutine is wrapped by run_async, and rows are kept in name order. Start and stop come
// from the shared DeviceCommands, set up with this file's locked functions.
constexpr CommandSpec kOpcua[] = {
    {"get_opcua_project", RunMode::Task, run_async<get_project>},
    {"opcua_pki_info", RunMode::Task, run_async<pki_info>},
    {"opcua_pki_read", RunMode::Task, run_async<pki_read>},
    {"opcua_pki_reset", RunMode::Task, run_async<pki_reset>},
    {"opcua_points", RunMode::Task, run_async<points>},
    {"opcua_raise_event", RunMode::Task, run_async<raise_event>},
    {"opcua_reset_override", RunMode::Task, run_async<reset_override>},
    {"opcua_sessions", RunMode::Task, run_async<sessions>},
    {"opcua_snapshot", RunMode::Task, run_async<snapshot>},
    {"opcua_start", RunMode::Task, run_async<Devices::start_all>},
    {"opcua_start_device", RunMode::Task, run_async<Devices::start_device>},
    {"opcua_stop", RunMode::Task, run_async<Devices::stop_all>},
    {"opcua_stop_device", RunMode::Task, run_async<Devices::stop_device>},
    {"opcua_write_point", RunMode::Task, run_async<write_point>},
    {"set_opcua_project", RunMode::Task, run_async<set_project>},
};

}  // namespace

// Refers to the static table above, so callers may keep the span.
std::span<const CommandSpec> opcua_commands() { return kOpcua; }

}  // namespace velk::app
