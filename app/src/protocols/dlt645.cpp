// The DL/T 645 binding: the project, the meters' lifecycle and relays, the snapshot, the
// diagnostics summary and the data item commands.
#include "protocols/dlt645.hpp"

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

// ---- item listings ----

std::string items_json(const std::vector<dlt645::ItemView>& views) {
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
async::Task<std::expected<std::vector<dlt645::ItemView>, std::string>> item_list(AppState& st, const std::string& id) {
  auto& part = st.part<Dlt645Binding>();
  if (auto rt = co_await running_device(part, id)) {
    auto store = (*rt)->device(id);
    if (store) co_return (*store)->snapshot();
    // Stopped since it was found: read from the configuration like any meter that does not run.
    if (!stopped_since(**rt)) co_return std::unexpected(store.error().message());
  }
  auto project = co_await part.project_lock.read();
  const auto* meter = part.project.find(id);
  if (!meter) co_return std::unexpected(fmt::format("unknown device '{}'", id));
  std::vector<dlt645::ItemDef> defs;
  for (const auto& item : meter->items) defs.push_back(item.def());
  auto table = dlt645::ItemTable::build(defs);
  if (!table) co_return std::unexpected(fmt::format("device '{}': {}", id, table.error()));
  co_return table->snapshot();
}

// ---- commands ----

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
async::Task<Answer> set_item(std::shared_ptr<AppState> st, const std::string& id, const std::string& di_text,
                             Write write) {
  auto rt = co_await running_device(st->part<Dlt645Binding>(), id);
  if (!rt) co_return Answer::error(rt.error());
  auto store = (*rt)->device(id);
  if (!store) co_return Answer::error(refusal_of(**rt, id, store.error().message()));
  auto di = DltsimRuntime::parse_di(di_text);
  if (!di) co_return Answer::error(di.error().message());
  std::expected<bool, std::string> written =
      (*store)->with_items_mut([&](dlt645::ItemTable& table) { return write(table, *di); });
  if (!written) co_return Answer::error(DltsimError::operation(std::move(written.error())).message());
  if (!*written) {
    co_return Answer::error(
        DltsimError::operation(fmt::format("device '{}' has no data item {}", id, di_text)).message());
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
  auto write = [v = *value](dlt645::ItemTable& t, dlt645::DataIdentifier d) -> std::expected<bool, std::string> {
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
  auto write = [octets = std::move(*bytes)](dlt645::ItemTable& t, dlt645::DataIdentifier d) {
    return t.write_bytes(d, octets);
  };
  auto answer = set_item(st, *id, *di, std::move(write));
  co_return co_await std::move(answer);
}

constexpr CommandSpec kDlt[] = {
    {"dlt_items", RunMode::Task, run_async<items>},
    {"dlt_set_bytes", RunMode::Task, run_async<set_bytes>},
    {"dlt_set_value", RunMode::Task, run_async<set_value>},
};

}  // namespace

dltproject::DltsimProject dlt_demo_project() {
  using namespace dltproject;
  using dlt645::BcdFormat;
  using dlt645::FloatFormat;
  using dlt645::ItemFormat;
  auto bcd = [](std::uint8_t i, std::uint8_t f) { return ItemFormat(BcdFormat{i, f, false}); };
  MeterDevice meter;
  meter.id = "dlt-1";
  meter.name = "三相电能表";
  meter.connection = TcpConnection{demo_port("BRASK_DLT_DEMO_PORT", kDltDemoPort)};
  meter.version = DltVersion::V2007;
  meter.address = FixedAddress{"000000000001"};
  meter.items = {
      {"00010000", bcd(6, 2), 1234.56, false, curve::Ramp{1234.56, 9999.99, 0.42, 1000}},
      {"00010100", bcd(6, 2), 600.0, true, curve::Constant{600.0}},
      {"02010100", bcd(3, 1), 220.0, false, curve::Sine{4000, 2.0, 220.0}},
      {"02020100", bcd(3, 3), 12.345, false, curve::RandomWalk{7, 5.0, 50.0, 0.5}},
      {"02030000", ItemFormat(FloatFormat{}), 5.5, false, curve::Sine{6000, 1.5, 5.5}},
      {"02800002", bcd(2, 3), 50.0, false, curve::Sine{3000, 0.02, 50.0}},
  };
  DltsimProject project;
  project.format_version = kProjectFormatVersion;
  project.name = "BraskOne DL/T 645 Demo";
  project.tick_interval_ms = 500;
  project.devices.push_back(std::move(meter));
  return project;
}

Dlt645Binding::Project Dlt645Binding::demo_project() { return dlt_demo_project(); }

std::string Dlt645Binding::project_text(const Project& project) {
  auto text = project.to_json();
  if (!text) demo_failed("demo DL/T 645 project must serialize", text.error().message());
  return std::move(*text);
}

std::expected<Accepted<Dlt645Binding::Project>, std::string> Dlt645Binding::accept(std::string_view json) {
  auto project = DltsimProject::from_json(json);
  if (!project) return std::unexpected(project.error().message());
  auto text = project->to_json();  // validates first
  if (!text) return std::unexpected(text.error().message());
  return Accepted<Project>{std::move(*project), std::move(*text)};
}

async::Task<std::expected<std::shared_ptr<DltsimRuntime>, std::string>> Dlt645Binding::build(State& d, std::string id) {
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

SpawnRelays Dlt645Binding::subscribe(const AppState& st, Runtime& rt) {
  return standard_relays<Dlt645Binding>(st.events, st.count_event, rt);
}

async::Task<Answer> Dlt645Binding::snapshot(State& d) {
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
  w.number(
      static_cast<std::uint64_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.running; })));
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

// Each runtime as the diagnostics list it: {"devices": its meters}.
async::Task<json::Value> Dlt645Binding::summary(State& part, diag::Diagnostics d) {
  return bounded_summary(part, std::move(d), kSummaryProvider, "dltsim", [](const DltsimRuntime& rt) {
    return diag::status_as_json(rt.status(), [](const dltsim::DltsimStatus& s) {
      json::Object o;
      o.push_back("devices", json::Value(static_cast<std::uint64_t>(s.meters.size())));
      return json::Value(std::move(o));
    });
  });
}

std::span<const CommandSpec> Dlt645Binding::own_commands() { return kDlt; }

ProtocolBinding dlt645_binding() { return binding_of<Dlt645Binding>(); }

}  // namespace velk::app
