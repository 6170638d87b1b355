#include "diag_glue.hpp"

#include "router.hpp"
#include "startup.hpp"
#ifdef VELK_HAVE_MODSIM
#include "app_state.hpp"
#include <velk/dltsim/runtime.hpp>
#include <velk/modsim/runtime.hpp>
#endif
#ifdef VELK_HAVE_IEC104SIM
#include <velk/iec104sim/runtime.hpp>
#endif
#ifdef VELK_HAVE_OPCUASIM
#include <velk/opcuasim/runtime.hpp>
#endif

#include <velk/async/spawn.hpp>
#include <velk/diag/commands.hpp>
#include <velk/diag/diagnostics.hpp>
#include <velk/diag/probe.hpp>
#include <velk/diag/providers.hpp>
#include <velk/json/writer.hpp>
#include <velk/log/log.hpp>

#include <fmt/format.h>

#include <cstdio>

namespace velk::app {

namespace {

diag::Diagnostics& handle() {
  static diag::Diagnostics h;
  return h;
}


async::Task<Answer> snapshot_body(diag::Diagnostics d) {
  auto v = co_await diag::diag_snapshot(d);
  co_return Answer::value(json::write(v));
}

async::Task<Answer> report_body(diag::Diagnostics d) {
  auto text = co_await diag::diag_report(d);
  if (!text) co_return Answer::error(text.error());
  co_return Answer::value(json_string(*text));
}

void cmd_diag_snapshot(const Services&, Call& call) {
  spawn_answer(snapshot_body(handle()), call.reply, kLogTarget);
}

void cmd_diag_report(const Services&, Call& call) { spawn_answer(report_body(handle()), call.reply, kLogTarget); }

void cmd_diag_blackbox(const Services&, Call& call) {
  auto tail = call.reader().u32("tail");
  if (!tail) return call.fail(tail.error());
  call.ok(json::write(diag::diag_blackbox(handle(), *tail)));
}

constexpr CommandSpec kDiag[] = {
    {"diag_blackbox", RunMode::Task, cmd_diag_blackbox},
    {"diag_report", RunMode::Task, cmd_diag_report},
    {"diag_snapshot", RunMode::Task, cmd_diag_snapshot},
};

#ifdef VELK_HAVE_MODSIM
// The running runtimes of one protocol (`of` picks its state), for the snapshot and the report.
// Each runtime gets its own 2 s limit; an abandoned status call releases the runtime's locks.
template <class Protocol, class Status>
async::Task<json::Value> runtimes_summary(std::weak_ptr<AppState> weak, diag::Diagnostics d, Protocol AppState::*of,
                                          std::string_view provider, std::string_view detail_word, Status status) {
  auto st = weak.lock();
  if (!st) co_return diag::summary_answer(0, {});
  auto& m = (*st).*of;
  auto guard = co_await m.running_lock.read_for(diag::kDeviceStatusLimit);
  if (!guard) {
    d.record_error(provider);
    co_return diag::summary_answer(0, {});
  }
  json::Array runtimes;
  for (const auto& [id, rt] : m.running) {
    auto bounded = diag::bounded_status(d, std::string(detail_word), id, status(*rt));
    json::Value answer = co_await std::move(bounded);
    runtimes.push_back(diag::summary_entry(id, std::move(answer)));
  }
  co_return diag::summary_answer(m.running.size(), std::move(runtimes));
}

async::Task<json::Value> modbus_summary(std::weak_ptr<AppState> weak, diag::Diagnostics d) {
  return runtimes_summary(std::move(weak), std::move(d), &AppState::modbus, "modbus_devices", "modsim",
                          [](const modsim::ModsimRuntime& rt) {
                            return diag::status_as_json(rt.device_statuses(), [](const modsim::ModsimStatus& s) {
                              return diag::modbus_runtime(s.active_devices, s.configured_devices);
                            });
                          });
}

// The running DL/T 645 meters: one runtime each.
async::Task<json::Value> dlt_summary(std::weak_ptr<AppState> weak, diag::Diagnostics d) {
  return runtimes_summary(std::move(weak), std::move(d), &AppState::dlt, "dlt_devices", "dltsim",
                          [](const dltsim::DltsimRuntime& rt) {
                            return diag::status_as_json(rt.status(), [](const dltsim::DltsimStatus& s) {
                              return diag::dlt_runtime(s.meters.size());
                            });
                          });
}
#endif

#ifdef VELK_HAVE_IEC104SIM
// The running IEC 104 stations: their views are synchronous, so no station can time out.
async::Task<json::Value> iec104_summary(std::weak_ptr<AppState> weak) {
  auto st = weak.lock();
  if (!st) co_return diag::summary_answer(0, {});
  auto& s = st->iec;
  auto guard = co_await s.running_lock.read();
  json::Array runtimes;
  for (const auto& [id, h] : s.running) {
    const auto view = h->device_view();
    runtimes.push_back(diag::summary_entry(id, diag::iec104_runtime(view.clients, view.points.size(), view.port)));
  }
  co_return diag::summary_answer(s.running.size(), std::move(runtimes));
}
#endif

#ifdef VELK_HAVE_OPCUASIM
// The running OPC UA servers: points, port and sessions of each.
async::Task<json::Value> opcua_summary(std::weak_ptr<AppState> weak, diag::Diagnostics d) {
  auto st = weak.lock();
  if (!st) co_return diag::summary_answer(0, {});
  auto& o = st->opcua;
  auto guard = co_await o.running_lock.read_for(diag::kDeviceStatusLimit);
  if (!guard) {
    d.record_error("opcua_devices");
    co_return diag::summary_answer(0, {});
  }
  json::Array runtimes;
  for (const auto& [id, h] : o.running) {
    // An abandoned status call leaves the server's locks released.
    auto status = diag::status_as_json(h->status(), [](const opcuasim::OpcuaSimStatus& s) {
      return diag::opcua_runtime(s.points.size(), s.port, s.sessions.size());
    });
    auto bounded = diag::bounded_status(d, "opcuasim", id, std::move(status));
    json::Value answer = co_await std::move(bounded);
    runtimes.push_back(diag::summary_entry(id, std::move(answer)));
  }
  co_return diag::summary_answer(o.running.size(), std::move(runtimes));
}
#endif

}  // namespace

std::span<const CommandSpec> diag_commands() {
  if (!handle()) return {};
  return kDiag;
}

void start_diagnostics(std::optional<std::string> webkitgtk) {
  auto& d = handle();
  diag::DiagConfig config;
  config.probe = std::make_shared<diag::LinuxProbe>(std::move(webkitgtk));
  auto started = diag::start_up(std::move(config));
  d = started.diag;
  const auto& logging = started.logging;
  if (!logging) {
    std::fprintf(stderr, "logging init failed: %s\n", logging.error().message().c_str());
    return;
  }
  velk::log::info_fields(kLogTarget, "=== brask-one-app started ===",
                         {{"version", std::string(kAppVersion)},
                          {"log", logging->first.string()},
                          {"blackbox", logging->second.string()}});
}

void diagnostics_on_exit() {
  if (handle()) handle().on_exit();
}

void count_event(std::string_view event, std::uint64_t n) {
  if (handle()) handle().count_event(event, n);
}

void diagnostics_setup(std::shared_ptr<AppState> state, std::shared_ptr<Events> events) {
  auto& d = handle();
  if (!d) return;
  diag::spawn_health_task(d, [events](std::string_view event, std::string payload) { events->emit(event, payload); });
#ifdef VELK_HAVE_MODSIM
  if (state) {
    std::weak_ptr<AppState> weak = state;
    d.register_provider("modbus_devices", diag::DeviceSummaryProvider([weak, d] { return modbus_summary(weak, d); }));
    d.register_provider("dlt_devices", diag::DeviceSummaryProvider([weak, d] { return dlt_summary(weak, d); }));
#ifdef VELK_HAVE_IEC104SIM
    d.register_provider("iec104_devices", diag::DeviceSummaryProvider([weak] { return iec104_summary(weak); }));
#endif
#ifdef VELK_HAVE_OPCUASIM
    d.register_provider("opcua_devices", diag::DeviceSummaryProvider([weak, d] { return opcua_summary(weak, d); }));
#endif
  }
#else
  (void)state;
#endif
}

}  // namespace velk::app
