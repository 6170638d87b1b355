// What the application needs of one protocol, and what it makes of that once for every protocol.
//
// A binding is a type B with
//   kName                 its part of the state ("modbus")
//   kSummaryProvider      its diagnostics device summary ("modbus_devices")
//   kDeviceCommands       the names of its device commands (DeviceCommandNames)
//   Project, Runtime      its project and the runtime of one running device; State = ProtocolState<Project, Runtime>
//   demo_project()        the project the program starts with
//   project_text(p)       the stored text of the demo project
//   accept(json)          a project sent by the page, read, checked and written: Accepted<Project>, or the refusal
//   build(state, id)      a new, stopped runtime for one device (a coroutine)
//   subscribe(app, rt)    its relays, subscribed to the runtime's channels but not yet spawned, each
//                         under one of its event names (kStateEvent, kFrameEvent, ...)
//   snapshot(state)       the snapshot command's answer (a coroutine)
//   summary(state, diag)  its diagnostics device summary (a coroutine)
//   own_commands()        its commands beyond the device commands
// Runtime needs is_serving(), start_device() (answering an error with message()) and stop_device().
#pragma once

#include "app_state.hpp"
#include "commands.hpp"
#include "project_base.hpp"
#include "relay.hpp"

#include <velk/async/memory.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/rwlock.hpp>
#include <velk/diag/diagnostics.hpp>
#include <velk/diag/providers.hpp>
#include <velk/json/value.hpp>

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::app {

// One protocol's part of the state: its typed project and the project's text, the runtime of each
// running device (one per device) and the relays.
//
// Lock order: `lifecycle` first (start, stop, stop-all and set-project hold it throughout); then
// any one of `project_lock`, `running_lock` and `relays.lock`, never two of them at once; while
// `running_lock` is held a runtime's own locks may be taken (its status), never the other way.
template <class Project, class Runtime>
struct ProtocolState final : ProtocolPart {
  // Start, stop, stop-all and set-project of the protocol run one at a time, so a start racing
  // a set-project or stop-all can never leave a runtime of the old project running unowned.
  async::Mutex lifecycle;
  // The project and its text change together under this one lock: no reader sees one without the other.
  // The text is shared, not copied, with the get-project answers being written from it aside.
  async::RwLock project_lock;
  Project project;
  std::shared_ptr<const std::string> project_json;
  // project_base(*project_json), kept beside the text so a store's base is checked without hashing
  // a project of tens of MiB under the lifecycle lock.
  std::string project_base;
  async::RwLock running_lock;
  std::unordered_map<std::string, std::shared_ptr<Runtime>> running;
  RelayMap relays;
};

// A project the page sent, accepted: the typed project and the text that is stored and answered.
template <class Project>
struct Accepted {
  Project project;
  std::string text;
};

// The names of a protocol's device commands.
struct DeviceCommandNames {
  std::string_view get_project;
  std::string_view set_project;
  std::string_view snapshot;
  std::string_view start_all;
  std::string_view stop_all;
  std::string_view start_device;
  std::string_view stop_device;
};

// What the router, the state and the diagnostics take of a binding, whatever its types.
struct ProtocolBinding {
  std::string_view name;
  std::unique_ptr<ProtocolPart> (*make_part)();  // with the demo project
  std::span<const CommandSpec> device_commands;
  std::span<const CommandSpec> own_commands;
  std::string_view summary_provider;
  async::Task<velk::json::Value> (*summary)(std::weak_ptr<AppState>, diag::Diagnostics);
};

// Every protocol the program serves, in a fixed order (protocols/registry.cpp).
std::span<const ProtocolBinding> protocol_bindings();

// ---- one device's lifecycle, shared by every protocol (the caller holds `lifecycle`) ----

template <class Runtime>
struct DeviceStart {
  // A new, stopped runtime for the device alone, or the error text.
  std::move_only_function<async::Task<std::expected<std::shared_ptr<Runtime>, std::string>>()> build;
  // Subscribes the relays to the runtime's channels.
  std::move_only_function<SpawnRelays(Runtime&)> subscribe;
};

// Starts one device: true when this call started it, false when it already ran. A device whose
// runtime still serves is left alone; one whose server ended by itself (its port gone, a failed
// accept) is stopped and started afresh, so that a device shown as stopped starts when asked.
// The relays subscribe before the runtime starts, so its first records (the "started" state,
// the first tick's data) reach the interface.
template <class Project, class Runtime>
async::Task<std::expected<bool, std::string>> start_device_runtime(ProtocolState<Project, Runtime>& part,
                                                                   std::string id, DeviceStart<Runtime> start) {
  std::shared_ptr<Runtime> ended;
  {
    auto running = co_await part.running_lock.write();
    auto it = part.running.find(id);
    if (it != part.running.end()) {
      if (it->second->is_serving()) co_return false;
      ended = std::move(it->second);
      part.running.erase(it);
      // Stopped under the lock, as every stop path does, so its port is free for the new start.
      co_await ended->stop_device();
    }
  }
  if (ended) co_await take_running_device(part.relays, id);

  auto built = co_await start.build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<Runtime> rt = std::move(*built);
  SpawnRelays relays = start.subscribe(*rt);
  if (auto started = co_await rt->start_device(); !started) co_return std::unexpected(started.error().message());
  std::shared_ptr<Runtime> replaced;
  {
    auto running = co_await part.running_lock.write();
    replaced = std::exchange(part.running[id], rt);
  }
  // Never left running unreferenced with its port bound.
  if (replaced) co_await replaced->stop_device();

  co_await take_running_device(part.relays, id);
  {
    auto guard = co_await part.relays.lock.lock();
    auto& entry = part.relays.tasks[id];
    // An entry that appeared meanwhile is aborted, not left to run on beside the new relays.
    for (auto& h : entry) h.abort();
    entry = relays();
  }
  co_return true;
}

// Stops one device; its relays hand over the records the stop published, then end. An id that
// does not run is no error.
template <class Project, class Runtime>
async::Task<void> stop_device_runtime(ProtocolState<Project, Runtime>& part, std::string id) {
  {
    // Stopped under the lock: a start of the same id waits until the port is free.
    auto running = co_await part.running_lock.write();
    auto it = part.running.find(id);
    if (it != part.running.end()) {
      auto rt = std::move(it->second);
      part.running.erase(it);
      co_await rt->stop_device();
    }
  }
  co_await finish_running_device(part.relays, id);
  // The runtime and its relays are gone: their memory goes back to the system.
  async::release_freed_memory();
}

// Stops every running device of the protocol; their relays hand over the stop records, then end.
template <class Project, class Runtime>
async::Task<void> stop_all_runtimes(ProtocolState<Project, Runtime>& part) {
  {
    auto running = co_await part.running_lock.write();
    auto taken = std::move(part.running);
    part.running.clear();
    for (auto& [id, rt] : taken) co_await rt->stop_device();
  }
  co_await finish_running_devices(part.relays);
  async::release_freed_memory();
}

inline std::string not_running_text(std::string_view id) { return fmt::format("device '{}' is not running", id); }

// A new reference to the runtime of a running device, or "device '{}' is not running".
template <class Project, class Runtime>
async::Task<std::expected<std::shared_ptr<Runtime>, std::string>> running_device(ProtocolState<Project, Runtime>& part,
                                                                                 std::string id) {
  auto running = co_await part.running_lock.read();
  auto it = part.running.find(id);
  if (it == part.running.end()) co_return std::unexpected(not_running_text(id));
  co_return it->second;
}

// Whether a runtime found running has stopped since (from another page, or by the project): what
// it served from is gone, and the command answers as for a device that is not running rather than
// with the refusal the missing state gave.
template <class Runtime>
bool stopped_since(const Runtime& rt) {
  return !rt.is_started();
}
template <class Runtime>
std::string refusal_of(const Runtime& rt, std::string_view id, std::string message) {
  return stopped_since(rt) ? not_running_text(id) : std::move(message);
}

// The ids of the configured devices, in project order.
template <class Project, class Runtime>
async::Task<std::vector<std::string>> configured_ids(ProtocolState<Project, Runtime>& part) {
  std::vector<std::string> out;
  auto project = co_await part.project_lock.read();
  for (const auto& d : part.project.devices) out.push_back(d.id);
  co_return out;
}

// ---- the device commands, the same for every protocol ----

// What the device commands need of one protocol: its lifecycle mutex (each command holds it), the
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

template <class B>
struct DeviceCommands {
  using State = typename B::State;
  using Project = typename B::Project;

  // Starts one device; true when this call started it, false when it already ran.
  static async::Task<std::expected<bool, std::string>> start_locked(AppState& st, const std::string& id) {
    // Built outside the co_await: g++ 12 destroys a braced aggregate made inside it twice.
    DeviceStart<typename B::Runtime> start{[&st, id] { return B::build(st.part<B>(), id); },
                                           [&st](typename B::Runtime& rt) { return B::subscribe(st, rt); }};
    auto started = start_device_runtime(st.part<B>(), id, std::move(start));
    co_return co_await std::move(started);
  }

  static DeviceLifecycle lifecycle(std::shared_ptr<AppState> st) {
    State& part = st->part<B>();
    return {&part.lifecycle, [st](const std::string& id) { return start_locked(*st, id); },
            [st, &part](const std::string& id) { return stop_device_runtime(part, id); },
            [st, &part] { return stop_all_runtimes(part); }, [st, &part] { return configured_ids(part); }};
  }

  // The answer text, the project's text escaped, is written on the blocking pool: for a project of tens
  // of MiB that takes a second, which would hold up every device served on the task's thread. The
  // hand-off costs tens of microseconds, nothing beside the command's round trip, so it is not
  // kept for large projects only.
  static async::Task<Answer> get_project(std::shared_ptr<AppState> st, Call) {
    State& part = st->part<B>();
    std::shared_ptr<const std::string> text;
    {
      auto project = co_await part.project_lock.read();
      text = part.project_json;
    }
    auto answering = async::spawn_blocking([st, text = std::move(text)] {
      if (st->project_aside) st->project_aside();
      return json_string(*text);
    });
    auto answer = co_await std::move(answering);
    co_return Answer::value(std::move(answer));
  }

  // A project the page sent, read, checked and written again, with its answer text, its base and
  // the base the page sent (nullopt: none, the store replaces whatever the core holds).
  struct Checked {
    Project project;
    std::string text;
    std::string answer;
    std::string base;
    std::optional<std::string> seen_base;
  };

  // On the blocking pool. The payload, as large as the project, is freed here too.
  static std::expected<Checked, std::string> check(AppState& st, Call& call) {
    if (st.project_aside) st.project_aside();
    auto seen_base = call.reader().optional_text(kProjectBaseKey);
    auto json = call.take_text("json");
    call.payload.reset();
    if (!json) return std::unexpected(std::move(json.error()));
    if (!seen_base) return std::unexpected(std::move(seen_base.error()));
    auto accepted = B::accept(*json);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    std::string answer = json_string(accepted->text);
    std::string base = project_base(accepted->text);
    return Checked{std::move(accepted->project), std::move(accepted->text), std::move(answer), std::move(base),
                   std::move(*seen_base)};
  }

  // Nothing changes until the new project has been read, checked and written again; then every
  // device of the old one stops and the new one is stored with its text. The check runs on the
  // blocking pool (see get_project), before the lifecycle lock, as it did on the task's thread.
  // With a base, the store is refused unless the core still holds the project the page based its
  // own on: two pages that read the same project and store at once would otherwise both pass the
  // page's own check, and the later store would drop the earlier one unseen. The base is compared
  // under the lifecycle lock, which every store holds, so no store comes between check and store.
  static async::Task<Answer> set_project(std::shared_ptr<AppState> st, Call call) {
    auto checking = async::spawn_blocking([st, call = std::move(call)]() mutable { return check(*st, call); });
    auto checked = co_await std::move(checking);
    if (!checked) co_return Answer::error(std::move(checked.error()));
    State& part = st->part<B>();
    auto lifecycle = co_await part.lifecycle.lock();
    if (checked->seen_base) {
      bool same = false;
      {
        auto project = co_await part.project_lock.read();
        same = *checked->seen_base == part.project_base;
      }
      if (!same) co_return Answer::error(std::string(kProjectChangedElsewhere));
    }
    co_await stop_all_runtimes(part);
    auto text = std::make_shared<const std::string>(std::move(checked->text));
    auto old = std::make_shared<std::pair<Project, std::shared_ptr<const std::string>>>();
    {
      auto project = co_await part.project_lock.write();
      old->first = std::exchange(part.project, std::move(checked->project));
      old->second = std::exchange(part.project_json, std::move(text));
      part.project_base = std::move(checked->base);
    }
    // The old project may be as large as the new one: its freeing is no work for a device's thread.
    async::Runtime::global().post_blocking([old = std::move(old)]() mutable { old.reset(); });
    co_return Answer::value(std::move(checked->answer));
  }

  static async::Task<Answer> snapshot(std::shared_ptr<AppState> st, Call) {
    auto answer = B::snapshot(st->part<B>());
    co_return co_await std::move(answer);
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

  static std::span<const CommandSpec> table() {
    static constexpr DeviceCommandNames n = B::kDeviceCommands;
    static constexpr CommandSpec commands[] = {
        {n.get_project, RunMode::Task, run_async<get_project>},
        {n.set_project, RunMode::Task, run_async<set_project>},
        {n.snapshot, RunMode::Task, run_async<snapshot>},
        {n.start_all, RunMode::Task, run_async<start_all>},
        {n.stop_all, RunMode::Task, run_async<stop_all>},
        {n.start_device, RunMode::Task, run_async<start_device>},
        {n.stop_device, RunMode::Task, run_async<stop_device>},
    };
    return commands;
  }
};

// ---- diagnostics device summaries ----

// The running devices of a protocol, each one's status awaited with the diagnostics' limit:
// {"count": n, "runtimes": [{"id", "runtime": status(runtime)}]}. `status` answers a
// Task<json::Value>; an abandoned status call releases the runtime's locks. When the running map
// itself stays locked past the limit, the provider's error is recorded and no device is listed.
template <class Project, class Runtime, class Status>
async::Task<velk::json::Value> bounded_summary(ProtocolState<Project, Runtime>& part, diag::Diagnostics d,
                                               std::string_view provider, std::string_view detail_word, Status status) {
  auto guard = co_await part.running_lock.read_for(diag::kDeviceStatusLimit);
  if (!guard) {
    d.record_error(provider);
    co_return diag::summary_answer(0, {});
  }
  velk::json::Array runtimes;
  for (const auto& [id, rt] : part.running) {
    auto bounded = diag::bounded_status(d, std::string(detail_word), id, status(*rt));
    velk::json::Value answer = co_await std::move(bounded);
    runtimes.push_back(diag::summary_entry(id, std::move(answer)));
  }
  co_return diag::summary_answer(part.running.size(), std::move(runtimes));
}

// ---- the binding as the registry lists it ----

template <class B>
async::Task<velk::json::Value> binding_summary(std::weak_ptr<AppState> weak, diag::Diagnostics d) {
  auto st = weak.lock();
  if (!st) co_return diag::summary_answer(0, {});
  auto summary = B::summary(st->part<B>(), std::move(d));
  co_return co_await std::move(summary);
}

template <class B>
std::unique_ptr<ProtocolPart> make_part() {
  auto part = std::make_unique<typename B::State>();
  part->project = B::demo_project();
  part->project_json = std::make_shared<const std::string>(B::project_text(part->project));
  part->project_base = project_base(*part->project_json);
  return part;
}

template <class B>
ProtocolBinding binding_of() {
  return {B::kName,          make_part<B>,        DeviceCommands<B>::table(),
          B::own_commands(), B::kSummaryProvider, binding_summary<B>};
}

}  // namespace velk::app
