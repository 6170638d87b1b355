// Internal: the shape of one command of the router's table.
#pragma once

#include "args.hpp"
#include "bridge.hpp"
#include "startup.hpp"

#include <velk/async/mutex.hpp>
#include <velk/async/task.hpp>

#include <expected>
#include <functional>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::app {

struct AppState;
class Router;

struct Services {
  std::shared_ptr<Events> events;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<AppState> state;
};

struct Call {
  std::string command;
  std::optional<args::Json> payload;  // nullopt: the invocation carried raw bytes
  Reply reply;
  // Members met twice in one argument object, in payload order: {argument key, member key}.
  // The parsed payload keeps the last value only; commands whose records refuse repeats ask here.
  std::vector<std::pair<std::string, std::string>> repeated = {};
  // Why the payload text is not JSON (empty when it is): answered as soon as an argument is read.
  std::string malformed = {};

  args::Reader reader() const { return {command, payload ? &*payload : nullptr, malformed}; }
  // The first member of argument `key` that the payload repeats, among `fields`.
  std::optional<std::string_view> repeated_member(std::string_view key, std::span<const std::string_view> fields) const;
  void ok(std::string json) { reply(Answer::value(std::move(json))); }
  void fail(std::string text) { reply(Answer::error(std::move(text))); }
};

enum class RunMode {
  AtOnce,  // answered on the delivering thread before invoke returns
  Task,    // dispatched on the router's worker pool; blocking work goes on to the runtime's blocking pool
};

struct CommandSpec {
  std::string_view name;
  RunMode mode;
  void (*run)(const Services&, Call&);  // must answer through call.reply exactly once
};

std::span<const CommandSpec> generic_commands();
// Present when the Modbus simulator is part of the build (empty otherwise).
std::span<const CommandSpec> modbus_commands();
// The DL/T 645 simulator's commands (built with the Modbus ones).
std::span<const CommandSpec> dlt_commands();
// Present when the IEC 104 simulator is part of the build (empty otherwise).
std::span<const CommandSpec> iec104_commands();
// Present when the OPC UA simulator is part of the build (empty otherwise).
std::span<const CommandSpec> opcua_commands();
// The updater: check, download and the desktop hand-offs.
std::span<const CommandSpec> update_commands();
// Present when the diagnostics state was started (empty otherwise).
std::span<const CommandSpec> diag_commands();

std::string json_string(std::string_view text);

// Runs an async command body on the runtime and answers with its result, or with the text of an
// exception that escapes it, so every call gets exactly one answer.
void spawn_answer(async::Task<Answer> body, Reply reply, std::string_view target);

// The command entry of an async body taking the state and the call.
template <async::Task<Answer> (*Body)(std::shared_ptr<AppState>, Call)>
void run_async(const Services& services, Call& call) {
  Reply reply = call.reply;
  spawn_answer(Body(services.state, std::move(call)), std::move(reply), kLogTarget);
}

inline Answer null_answer() { return Answer::value("null"); }

// What the device commands of one protocol need: its lifecycle mutex (each command holds it), the
// start of one device (true when this call started it), the stop of one and of all, and the
// configured ids in order. The ids handed to `start` and `stop` outlive the awaited task.
struct DeviceLifecycle {
  async::Mutex* lifecycle;
  std::function<async::Task<std::expected<bool, std::string>>(const std::string&)> start;
  std::function<async::Task<void>(const std::string&)> stop;
  std::function<async::Task<void>()> stop_all;
  std::function<async::Task<std::vector<std::string>>()> device_ids;
};

// `deviceId`: starts one device; null or the start's error.
async::Task<Answer> start_device_command(DeviceLifecycle d, Call call);
// `deviceId`: stops one device; null, also for an id that does not run.
async::Task<Answer> stop_device_command(DeviceLifecycle d, Call call);
// Starts every configured device in order. At the first failure the devices this call started
// are stopped again (those that ran before keep running) and the failure is the answer.
async::Task<Answer> start_all_command(DeviceLifecycle d);
async::Task<Answer> stop_all_command(DeviceLifecycle d);

// The ids of a protocol's configured devices, in project order (`Part`: its part of AppState).
template <class Part>
async::Task<std::vector<std::string>> configured_ids(Part& part);
// Stores an accepted project, then its text. The caller holds the lifecycle mutex and has stopped
// the protocol's devices.
template <class Part>
async::Task<void> store_project(Part& part, decltype(Part::project) project, std::string text);

// The four device commands of one protocol. `Member` is its part of AppState (with `lifecycle`,
// `project_lock` and `project.devices`); Start, Stop and StopAll are its steps, each taking the
// state and run under the lifecycle mutex.
template <class Part, Part AppState::*Member, auto Start, auto Stop, auto StopAll>
struct DeviceCommands {
  static DeviceLifecycle lifecycle(std::shared_ptr<AppState> st) {
    Part& part = (*st).*Member;
    return {&part.lifecycle, [st](const std::string& id) { return Start(*st, id); },
            [st](const std::string& id) { return Stop(*st, id); }, [st] { return StopAll(*st); },
            [st, &part] { return configured_ids(part); }};
  }
  static async::Task<Answer> start_device(std::shared_ptr<AppState> st, Call call) {
    return start_device_command(lifecycle(std::move(st)), std::move(call));
  }
  static async::Task<Answer> stop_device(std::shared_ptr<AppState> st, Call call) {
    return stop_device_command(lifecycle(std::move(st)), std::move(call));
  }
  // A failure undoes only what this call started: devices that ran before keep running.
  static async::Task<Answer> start_all(std::shared_ptr<AppState> st, Call) {
    return start_all_command(lifecycle(std::move(st)));
  }
  static async::Task<Answer> stop_all(std::shared_ptr<AppState> st, Call) {
    return stop_all_command(lifecycle(std::move(st)));
  }
};

}  // namespace velk::app
