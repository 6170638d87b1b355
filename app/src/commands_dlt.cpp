// The DL/T 645 project, meter lifecycle and data item commands.
#include "app_state.hpp"
#include "commands.hpp"
#include "relay.hpp"
#include "startup.hpp"

#include <velk/dltsim/runtime.hpp>
#include <velk/json/writer.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace velk::app {

namespace {

using dltproject::DltProjectError;
using dltproject::DltsimProject;
using dltsim::DltsimError;
using dltsim::DltsimRuntime;

// ---- meter lifecycle (the caller holds the protocol's lifecycle mutex) ----

// A stopped runtime for one meter: a copy of the project holding that meter alone.
async::Task<std::expected<std::shared_ptr<DltsimRuntime>, std::string>> build_runtime(AppState& st, std::string id) {
  auto& d = st.dlt;
  DltsimProject one;
  {
    auto project = co_await d.project_lock.read();
    const auto* meter = d.project.find(id);
    if (!meter) co_return std::unexpected(fmt::format("unknown device '{}'", id));
    one.format_version = d.project.format_version;
    one.name = d.project.name;
    one.tick_interval_ms = d.project.tick_interval_ms;
    one.devices.push_back(*meter);
  }
  auto runtime = DltsimRuntime::create(std::move(one));
  if (!runtime) co_return std::unexpected(runtime.error().message());
  co_return std::move(*runtime);
}

RunningDevices<DltsimRuntime> running_of(AppState& st) { return {st.dlt.running_lock, st.dlt.running, st.dlt.relays}; }

// Starts one meter; true when this call started it, false when it already ran.
async::Task<std::expected<bool, std::string>> start_locked(AppState& st, const std::string& id) {
  // Built outside the co_await: g++ 12 destroys a braced aggregate made inside it twice.
  DeviceStart<DltsimRuntime> start{[&st, id] { return build_runtime(st, id); },
                                   [&st](DltsimRuntime& rt) {
                                     return subscribe_relays(st, rt, {kDltStateEvent, kDltFrameEvent, kDltDataEvent,
                                                                      kDltClientsEvent});
                                   }};
  auto started = start_device_runtime<DltsimRuntime>(running_of(st), id, std::move(start));
  co_return co_await std::move(started);
}

async::Task<void> stop_locked(AppState& st, const std::string& id) { return stop_device_runtime(running_of(st), id); }

async::Task<void> stop_all_locked(AppState& st) { return stop_all_runtimes(running_of(st)); }

async::Task<std::expected<std::shared_ptr<DltsimRuntime>, std::string>> running_runtime(AppState& st, const std::string& id) {
  auto running = co_await st.dlt.running_lock.read();
  auto it = st.dlt.running.find(id);
  if (it == st.dlt.running.end()) co_return std::unexpected(fmt::format("device '{}' is not running", id));
  co_return it->second;
}

// ---- item listings ----

std::string items_json(const std::vector<dltproject::ItemView>& views) {
  json::Writer w;
  w.begin_array();
  for (const auto& v : views) {
    w.begin_object();
    w.key("di");
    w.string(v.di);
    w.key("format");
    w.raw(dltproject::format_json(v.format));
    w.key("value");
    if (v.value) {
      w.number(*v.value);  // not finite: null
    } else {
      w.null();
    }
    w.key("bytes");
    w.begin_array();
    for (auto b : v.bytes) w.number(static_cast<std::uint64_t>(b));
    w.end_array();
    w.key("writable");
    w.boolean(v.writable);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// The items of a running meter as they are now, of a stopped one as its configuration gives them.
async::Task<std::expected<std::vector<dltproject::ItemView>, std::string>> item_list(AppState& st, const std::string& id) {
  if (auto rt = co_await running_runtime(st, id)) {
    auto store = (*rt)->device(id);
    if (!store) co_return std::unexpected(store.error().message());
    co_return (*store)->snapshot();
  }
  auto project = co_await st.dlt.project_lock.read();
  const auto* meter = st.dlt.project.find(id);
  if (!meter) co_return std::unexpected(fmt::format("unknown device '{}'", id));
  std::vector<dltproject::ItemDef> defs;
  for (const auto& item : meter->items) defs.push_back(item.def());
  auto table = dltproject::ItemTable::build(defs);
  if (!table) co_return std::unexpected(fmt::format("device '{}': {}", id, table.error()));
  co_return table->snapshot();
}

// ---- commands ----

async::Task<Answer> get_project(std::shared_ptr<AppState> st, Call) {
  auto text = co_await st->dlt.project_json_lock.read();
  co_return Answer::value(json_string(st->dlt.project_json));
}

async::Task<Answer> set_project(std::shared_ptr<AppState> st, Call call) {
  auto json = call.reader().text("json");
  if (!json) co_return Answer::error(json.error());
  auto project = DltsimProject::from_json(*json);
  if (!project) co_return Answer::error(project.error().message());
  auto text = project->to_json();  // validates first
  if (!text) co_return Answer::error(text.error().message());

  auto& d = st->dlt;
  auto lifecycle = co_await d.lifecycle.lock();
  co_await stop_all_locked(*st);
  co_await store_project(d, std::move(*project), *text);
  co_return Answer::value(json_string(*text));
}

using Devices = DeviceCommands<DltState, &AppState::dlt, start_locked, stop_locked, stop_all_locked>;

async::Task<Answer> snapshot(std::shared_ptr<AppState> st, Call) {
  auto& d = st->dlt;
  std::string name;
  std::vector<std::string> ids;
  {
    auto project = co_await d.project_lock.read();
    name = d.project.name;
    for (const auto& m : d.project.devices) ids.push_back(m.id);
  }
  std::vector<dltsim::MeterStatus> rows;
  {
    auto running = co_await d.running_lock.read();
    for (const auto& id : ids) {
      auto it = d.running.find(id);
      if (it == d.running.end()) {
        rows.push_back({id, false, 0});
        continue;
      }
      auto status = co_await it->second->status();
      for (auto& m : status.meters) rows.push_back(std::move(m));
    }
  }
  json::Writer w;
  w.begin_object();
  w.key("projectName");
  w.string(name);
  w.key("configuredDevices");
  w.number(static_cast<std::uint64_t>(ids.size()));
  w.key("activeDevices");
  w.number(static_cast<std::uint64_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.running; })));
  w.key("devices");
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.key("deviceId");
    w.string(r.device_id);
    w.key("running");
    w.boolean(r.running);
    w.key("clients");
    w.number(static_cast<std::uint64_t>(r.clients));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  co_return Answer::value(w.take());
}

async::Task<Answer> items(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto list = co_await item_list(*st, *id);
  if (!list) co_return Answer::error(list.error());
  co_return Answer::value(items_json(*list));
}

// The two set commands: `write` changes one item of the table under its lock and answers
// whether the identifier was found, or the refusal's text.
template <class Write>
async::Task<Answer> set_item(std::shared_ptr<AppState> st, const std::string& id, const std::string& di_text, Write write) {
  auto rt = co_await running_runtime(*st, id);
  if (!rt) co_return Answer::error(rt.error());
  auto store = (*rt)->device(id);
  if (!store) co_return Answer::error(store.error().message());
  auto di = DltsimRuntime::parse_di(di_text);
  if (!di) co_return Answer::error(di.error().message());
  std::expected<bool, std::string> written =
      (*store)->with_items_mut([&](dltproject::ItemTable& table) { return write(table, *di); });
  if (!written) co_return Answer::error(DltsimError::operation(std::move(written.error())).message());
  if (!*written) {
    co_return Answer::error(DltsimError::operation(fmt::format("device '{}' has no data item {}", id, di_text)).message());
  }
  (*rt)->publish_data_changed(id);
  auto list = co_await item_list(*st, id);
  if (!list) co_return Answer::error(list.error());
  co_return Answer::value(items_json(*list));
}

async::Task<Answer> set_value(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto di = reader.text("di");
  if (!di) co_return Answer::error(di.error());
  auto value = reader.number("value");
  if (!value) co_return Answer::error(value.error());
  // Read-only items too: the user may overwrite what a master may not. The writer is made
  // outside the co_await: g++ 12 destroys a temporary made inside it twice.
  auto write = [v = *value](dltproject::ItemTable& t, dlt645::DataIdentifier d) -> std::expected<bool, std::string> {
    auto r = t.write_value(d, v);
    if (!r) return std::unexpected(r.error().message());
    return *r;
  };
  auto answer = set_item(st, *id, *di, std::move(write));
  co_return co_await std::move(answer);
}

async::Task<Answer> set_bytes(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto di = reader.text("di");
  if (!di) co_return Answer::error(di.error());
  auto bytes = reader.bytes("bytes");
  if (!bytes) co_return Answer::error(bytes.error());
  auto write = [octets = std::move(*bytes)](dltproject::ItemTable& t, dlt645::DataIdentifier d) {
    return t.write_bytes(d, octets);
  };
  auto answer = set_item(st, *id, *di, std::move(write));
  co_return co_await std::move(answer);
}

constexpr CommandSpec kDlt[] = {
    {"dlt_items", RunMode::Task, run_async<items>},
    {"dlt_set_bytes", RunMode::Task, run_async<set_bytes>},
    {"dlt_set_value", RunMode::Task, run_async<set_value>},
    {"dlt_snapshot", RunMode::Task, run_async<snapshot>},
    {"dlt_start", RunMode::Task, run_async<Devices::start_all>},
    {"dlt_start_device", RunMode::Task, run_async<Devices::start_device>},
    {"dlt_stop", RunMode::Task, run_async<Devices::stop_all>},
    {"dlt_stop_device", RunMode::Task, run_async<Devices::stop_device>},
    {"get_dlt_project", RunMode::Task, run_async<get_project>},
    {"set_dlt_project", RunMode::Task, run_async<set_project>},
};

}  // namespace

std::span<const CommandSpec> dlt_commands() { return kDlt; }

}  // namespace velk::app
