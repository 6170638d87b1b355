// The command router: one entry point for every invocation of the web view, program commands
// and the window framework's own ("plugin:<plugin>|<command>") alike.
#pragma once

#include "bridge.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {

struct AppState;
struct ReadPayload;

inline constexpr std::string_view kAppVersion = "0.1.9";
inline constexpr std::string_view kProductName = "BraskOne";
inline constexpr std::string_view kAppIdentifier = "org.brask-one.server";
inline constexpr std::string_view kMainWindowLabel = "main";

class Router {
 public:
  struct Deps {
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<Shell> shell;     // the front end's dialogs and exit; may be set later
    std::shared_ptr<AppState> state;  // null in tests of the router alone: no protocol commands
  };

  explicit Router(Deps deps, unsigned worker_threads = 4);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void set_shell(std::shared_ptr<Shell> shell);
  Events& events();

  // Answers through `reply` exactly once, possibly on another thread. `window_label` is the
  // label of the calling window: framework commands are granted to "main" only.
  void invoke(std::string_view command, Payload payload, Reply reply, std::string_view window_label = kMainWindowLabel);
  // The same with the payload read already (read_payload, commands.hpp). Gives the payload back
  // when the command was answered on this thread, so that the caller may free a large one
  // elsewhere (a parsed array of millions of elements takes seconds); nothing when it went on.
  ReadPayload invoke_read(std::string_view command, ReadPayload payload, Reply reply,
                          std::string_view window_label = kMainWindowLabel);

  // Waits for the command tasks that are running (tests, orderly shut-down).
  void drain();

  // The names of the program's own commands (not the framework's "plugin:" ones), sorted.
  std::vector<std::string_view> command_names() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A call of the desktop window's page: its message {"cmd": name, "args": object} as JSON text,
// answered through `reply` exactly once, on any thread. A message from kReadAside on is read, and its
// command invoked, on the runtime's blocking pool: its parse takes a second for tens of MiB, and the
// window would freeze meanwhile. `reading_aside` is called there as such a read starts (tests hold a
// read in it). The router outlives the calls.
void invoke_window_call(Router& router, std::string message, Reply reply, std::function<void()> reading_aside = {});

// Why a command payload nests arrays and objects too deeply (as the project reader counts them), or
// nothing. Such a payload is refused before anything recursive reads it.
std::optional<std::string> payload_nesting_error(std::string_view text);

// The permission table: whether a framework command may be called from the main window.
bool framework_command_granted(std::string_view command);
// Every granted framework command, sorted.
std::span<const std::string_view> granted_framework_commands();

}  // namespace velk::app
