// The meeting point with the diagnostics state: start-up order, the exit path, event counts,
// the setup step (health task, device-summary providers) and the diagnostics commands.
#pragma once

#include "bridge.hpp"
#include "commands.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::app {

struct AppState;

// Steps 1 to 5 of start-up: diagnostics state, previous run and new marker, panic hook,
// logging and the banner. `webkitgtk`: the desktop window's engine version, when it opens.
void start_diagnostics(std::optional<std::string> webkitgtk = std::nullopt);
// Flush the blackbox and delete the run marker; failures ignored.
void diagnostics_on_exit();
void count_event(std::string_view event, std::uint64_t n);
// Spawns the health task (emitting "diag:update") and registers the device-summary providers.
void diagnostics_setup(std::shared_ptr<AppState> state, std::shared_ptr<Events> events);

}  // namespace velk::app
