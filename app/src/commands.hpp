// Internal: the shape of one command of the router's table.
#pragma once

#include "args.hpp"
#include "bridge.hpp"
#include "startup.hpp"

#include <velk/async/task.hpp>

#include <cstddef>
#include <expected>
#include <memory>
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

// A command's payload read: its JSON text parsed, with what a command needs to know of the text
// beyond the parsed value. Reading costs time in proportion to the text (tens of MiB take about a
// second) and depends on nothing but the payload, so a front end may read a large one on another
// thread than the one it invokes from.
struct ReadPayload {
  std::optional<args::Json> payload;  // nullopt: the invocation carried raw bytes
  // Members met twice in one argument object, in payload order: {argument key, member key}.
  std::vector<std::pair<std::string, std::string>> repeated = {};
  // Why the payload text is not JSON (empty when it is).
  std::string malformed = {};
};
ReadPayload read_payload(Payload payload);
// Payloads from this size on are read (parsed) on the blocking pool by both front ends. The page's
// everyday commands are far smaller and keep the short road; one just below costs the front end's
// thread a millisecond at most.
inline constexpr std::size_t kReadAside = 16u << 10;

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
  // As reader().text(key), the text moved out of the payload instead of copied (a project's text
  // may be tens of MiB).
  std::expected<std::string, std::string> take_text(std::string_view key);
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

// Serial ports, file access and the platform key.
std::span<const CommandSpec> host_commands();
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

}  // namespace velk::app
