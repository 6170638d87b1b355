#include "diag_glue.hpp"

#include "protocols/binding.hpp"
#include "router.hpp"
#include "startup.hpp"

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

void cmd_diag_snapshot(const Services&, Call& call) { spawn_answer(snapshot_body(handle()), call.reply, kLogTarget); }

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
  if (!state) return;
  std::weak_ptr<AppState> weak = state;
  for (const auto& binding : protocol_bindings()) {
    d.register_provider(std::string(binding.summary_provider),
                        diag::DeviceSummaryProvider([weak, d, summary = binding.summary] { return summary(weak, d); }));
  }
}

}  // namespace velk::app
