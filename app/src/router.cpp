#include "router.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/json/reader.hpp>
#include <velk/json/text.hpp>
#include <velk/json/writer.hpp>

#include "commands.hpp"
#include "protocols/binding.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <expected>
#include <unordered_set>
#include <vector>

namespace velk::app {

std::expected<std::string, std::string> Call::take_text(std::string_view key) {
  if (malformed.empty() && payload && payload->is_object()) {
    auto it = payload->find(key);
    if (it != payload->end() && it->is_string()) return std::move(it->get_ref<std::string&>());
  }
  return reader().text(key);
}

std::optional<std::string_view> Call::repeated_member(std::string_view key,
                                                      std::span<const std::string_view> fields) const {
  for (const auto& [argument, member] : repeated) {
    if (argument == key && std::find(fields.begin(), fields.end(), member) != fields.end()) return member;
  }
  return std::nullopt;
}

// Valid UTF-8 is escaped as velk-json writes strings (the same escapes), into room made once: a
// project's text of tens of MiB is answered in this form. Other bytes keep the replacement
// characters of nlohmann-json's dump, which a malformed sequence gets there.
std::string json_string(std::string_view text) {
  if (json::valid_utf8(text)) {
    std::string out;
    json::reserve_text(out, json::quoted_size(text));
    json::append_string(out, text);
    return out;
  }
  return args::Json(std::string(text)).dump(-1, ' ', false, args::Json::error_handler_t::replace);
}

namespace {

async::Task<void> answer_with(async::Task<Answer> body, Reply reply) {
  std::optional<Answer> answer;
  std::string failure;
  try {
    answer = co_await std::move(body);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  reply(answer ? std::move(*answer) : Answer::error(std::move(failure)));
}

}  // namespace

void spawn_answer(async::Task<Answer> body, Reply reply, std::string_view target) {
  async::spawn(answer_with(std::move(body), std::move(reply)), target);
}

namespace {

// The framework commands granted to the main window: the default sets of the framework's core
// plugins plus window close and the two file dialogs. Nothing that moves, resizes or retitles
// the window is granted. Sorted for binary search.
constexpr auto kGranted = [] {
  std::array<std::string_view, 95> a = {
      "plugin:app|bundle_type",
      "plugin:app|framework_version",
      "plugin:app|identifier",
      "plugin:app|name",
      "plugin:app|register_listener",
      "plugin:app|remove_listener",
      "plugin:app|supports_multiple_windows",
      "plugin:app|version",
      "plugin:dialog|open",
      "plugin:dialog|save",
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:image|from_bytes",
      "plugin:image|from_path",
      "plugin:image|new",
      "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|append",
      "plugin:menu|create_default",
      "plugin:menu|get",
      "plugin:menu|insert",
      "plugin:menu|is_checked",
      "plugin:menu|is_enabled",
      "plugin:menu|items",
      "plugin:menu|new",
      "plugin:menu|popup",
      "plugin:menu|prepend",
      "plugin:menu|remove",
      "plugin:menu|remove_at",
      "plugin:menu|set_accelerator",
      "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:menu|set_checked",
      "plugin:menu|set_enabled",
      "plugin:menu|set_icon",
      "plugin:menu|set_text",
      "plugin:menu|text",
      "plugin:path|basename",
      "plugin:path|dirname",
      "plugin:path|extname",
      "plugin:path|is_absolute",
      "plugin:path|join",
      "plugin:path|normalize",
      "plugin:path|resolve",
      "plugin:path|resolve_directory",
      "plugin:resources|close",
      "plugin:tray|get_by_id",
      "plugin:tray|new",
      "plugin:tray|remove_by_id",
      "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template",
      "plugin:tray|set_icon_with_as_template",
      "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path",
      "plugin:tray|set_title",
      "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      "plugin:window|activity_name",
      "plugin:window|available_monitors",
      "plugin:window|close",
      "plugin:window|current_monitor",
      "plugin:window|cursor_position",
      "plugin:window|get_all_windows",
      "plugin:window|inner_position",
      "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|is_always_on_top",
      "plugin:window|is_closable",
      "plugin:window|is_decorated",
      "plugin:window|is_enabled",
      "plugin:window|is_focused",
      "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable",
      "plugin:window|is_maximized",
      "plugin:window|is_minimizable",
      "plugin:window|is_minimized",
      "plugin:window|is_resizable",
      "plugin:window|is_visible",
      "plugin:window|monitor_from_point",
      "plugin:window|outer_position",
      "plugin:window|outer_size",
      "plugin:window|primary_monitor",
      "plugin:window|scale_factor",
      "plugin:window|scene_identifier",
      "plugin:window|theme",
      "plugin:window|title",
  };
  std::sort(a.begin(), a.end());
  return a;
}();

std::atomic<std::uint64_t> g_listener_ids{1};

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace

bool framework_command_granted(std::string_view command) {
  return std::binary_search(kGranted.begin(), kGranted.end(), command);
}

std::span<const std::string_view> granted_framework_commands() { return kGranted; }

struct Router::Impl {
  Services services;
  boost::asio::thread_pool pool;
  std::vector<CommandSpec> table;
  std::mutex shell_mutex;

  Impl(Deps deps, unsigned threads) : pool(threads == 0 ? 1 : threads) {
    services.events = deps.events ? std::move(deps.events) : std::make_shared<Events>();
    services.shell = std::move(deps.shell);
    services.state = std::move(deps.state);
    for (const auto& c : host_commands()) table.push_back(c);
    if (services.state) {
      for (const auto& binding : protocol_bindings()) {
        for (const auto& c : binding.device_commands) table.push_back(c);
        for (const auto& c : binding.own_commands) table.push_back(c);
      }
    }
    for (const auto& c : update_commands()) table.push_back(c);
    for (const auto& c : diag_commands()) table.push_back(c);
    std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  }

  const CommandSpec* find(std::string_view name) const {
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const CommandSpec& c, std::string_view n) { return c.name < n; });
    return it != table.end() && it->name == name ? &*it : nullptr;
  }

  std::shared_ptr<Shell> shell() {
    std::lock_guard lock(shell_mutex);
    return services.shell;
  }

  // The user's home directory, the only base directory the page asks for: browser mode's path
  // prompt proposes file names there, since a bare name would land in the program's working
  // directory, which the user cannot see. Other directories answer "unknown path".
  static void resolve_directory(Call& call) {
    constexpr std::uint32_t kHome = 21;  // the framework's number of the home directory
    auto directory = call.reader().u32("directory");
    if (!directory) return call.fail(directory.error());
    const char* home = *directory == kHome ? std::getenv("HOME") : nullptr;
    if (home == nullptr || *home == '\0') return call.fail("unknown path");
    call.ok(json_string(home));
  }

  void framework(std::string_view name, Call& call) {
    if (name == "plugin:app|version") return call.ok(json_string(kAppVersion));
    if (name == "plugin:app|name") return call.ok(json_string(kProductName));
    if (name == "plugin:app|identifier") return call.ok(json_string(kAppIdentifier));
    // Every event reaches every web view; subscriptions are kept by the page's own bridge.
    if (name == "plugin:event|listen") return call.ok(fmt::format("{}", g_listener_ids.fetch_add(1)));
    if (name == "plugin:event|unlisten") return call.ok("null");
    auto sh = shell();
    if (name == "plugin:window|close") {
      if (sh) sh->request_exit();
      return call.ok("null");
    }
    if (name == "plugin:path|resolve_directory") return resolve_directory(call);
    if ((name == "plugin:dialog|open" || name == "plugin:dialog|save") && sh) {
      std::string options =
          call.payload ? call.payload->dump(-1, ' ', false, args::Json::error_handler_t::replace) : "{}";
      if (name == "plugin:dialog|open") return sh->open_dialog(std::move(options), std::move(call.reply));
      return sh->save_dialog(std::move(options), std::move(call.reply));
    }
    call.fail(not_found(name));
  }
};

Router::Router(Deps deps, unsigned worker_threads) : impl_(std::make_unique<Impl>(std::move(deps), worker_threads)) {}

Router::~Router() { impl_->pool.join(); }

void Router::set_shell(std::shared_ptr<Shell> shell) {
  std::lock_guard lock(impl_->shell_mutex);
  impl_->services.shell = std::move(shell);
}

Events& Router::events() { return *impl_->services.events; }

void Router::drain() { impl_->pool.wait(); }

std::vector<std::string_view> Router::command_names() const {
  std::vector<std::string_view> names;
  names.reserve(impl_->table.size());
  for (const auto& c : impl_->table) names.push_back(c.name);
  return names;
}

std::optional<std::string> payload_nesting_error(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= json::max_depth) {
        const auto at = json::position_of(text, i + 1);
        return fmt::format("recursion limit exceeded at line {} column {}", at.line, at.column);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

// The short road for the commonest large payload, an object of distinct text arguments (a project's
// or a file's text, tens of MiB): read in one pass at the speed of copying, where the general
// parser below takes a call per byte. It answers only what that parser would read the same way;
// anything else (other values, repeated keys, lone surrogates, a byte the parser refuses) is
// nothing here and goes the general road, with its messages.
class TextArguments {
 public:
  explicit TextArguments(std::string_view text) : s_(text) {}

  std::optional<args::Json> read() {
    args::Json out = args::Json::object();
    space();
    if (!take('{')) return std::nullopt;
    for (;;) {
      space();
      std::string key, value;
      if (!take('"') || !string(key)) return std::nullopt;
      space();
      if (!take(':')) return std::nullopt;
      space();
      if (!take('"') || !string(value)) return std::nullopt;
      if (out.contains(key)) return std::nullopt;
      out.emplace(std::move(key), std::move(value));
      space();
      if (take('}')) break;
      if (!take(',')) return std::nullopt;
    }
    space();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // After the opening quote: the text up to the closing one, as velk-json reads it. What it
  // refuses the general parser refuses too, with a message of its own.
  bool string(std::string& out) {
    const auto end = json::read_string(s_, i_, out);
    if (!end) return false;
    i_ = *end;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Repeats noted at most in one payload. The page's own payloads repeat no key; without a limit six
// octets of `"k":0,` would cost a noted pair each (a body of 60 MiB held over 1 GiB).
constexpr std::size_t kRepeatedKeysLimit = 256;

}  // namespace

// Parses the payload, noting the members that an argument object repeats (the parsed value
// keeps only the last of them). Depth 1 holds the arguments, depth 2 the members of an
// argument's object.
ReadPayload read_payload(Payload payload) {
  ReadPayload read;
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload.body)) return read;
  auto& text = std::get<std::string>(payload.body);
  read.payload = args::Json::object();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return read;
  if (auto arguments = TextArguments(text).read()) {
    read.payload = std::move(*arguments);
    return read;
  }
  // Payloads are written out again (the dialog options) and read by recursive code.
  if (auto nesting = payload_nesting_error(text)) {
    read.malformed = std::move(*nesting);
    return read;
  }
  // Hashed: an object of many members must not cost a quadratic search.
  std::unordered_set<std::string> arguments, members;
  std::string argument;
  bool too_many_repeats = false;
  auto note = [&](int depth, args::Json::parse_event_t event, args::Json& parsed) {
    using E = args::Json::parse_event_t;
    if (event == E::object_start && depth == 1) members.clear();
    if (event != E::key || depth > 2) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (!(depth == 1 ? arguments : members).insert(key).second) {
      if (read.repeated.size() == kRepeatedKeysLimit) {
        too_many_repeats = true;
      } else {
        read.repeated.emplace_back(depth == 1 ? std::string() : argument, key);
      }
    }
    if (depth == 1) argument = key;
    return true;
  };
  try {
    auto parsed = args::Json::parse(text, note);
    if (!too_many_repeats) {
      read.payload = std::move(parsed);
      return read;
    }
    read.repeated.clear();
    read.malformed = fmt::format("more than {} repeated keys", kRepeatedKeysLimit);
  } catch (const std::exception& e) {
    read.malformed = e.what();
  }
  return read;
}

namespace {

void run_guarded(const CommandSpec& spec, const Services& services, Call& call) {
  // An exception escaping a command body answers that command with its text.
  auto reply = call.reply;
  try {
    spec.run(services, call);
  } catch (const std::exception& e) {
    reply(Answer::error(e.what()));
  } catch (...) {
    reply(Answer::error("unknown error"));
  }
}

}  // namespace

void Router::invoke(std::string_view command, Payload payload, Reply reply, std::string_view window_label) {
  invoke_read(command, read_payload(std::move(payload)), std::move(reply), window_label);
}

ReadPayload Router::invoke_read(std::string_view command, ReadPayload payload, Reply reply,
                                std::string_view window_label) {
  // Exactly one answer, whatever the body does with its copy.
  auto once = std::make_shared<std::atomic<bool>>(false);
  Reply answer = [once, reply = std::move(reply)](Answer a) {
    if (!once->exchange(true)) reply(std::move(a));
  };

  Call call{std::string(command), std::move(payload.payload), answer, std::move(payload.repeated),
            std::move(payload.malformed)};

  if (command.starts_with("plugin:")) {
    if (!framework_command_granted(command) || window_label != kMainWindowLabel) {
      answer(Answer::error(fmt::format("Command {} not allowed by ACL", command)));
    } else if (!call.malformed.empty()) {
      answer(Answer::error(fmt::format("invalid args payload for command `{}`: {}", command, call.malformed)));
    } else {
      try {
        impl_->framework(command, call);
      } catch (const std::exception& e) {
        answer(Answer::error(e.what()));
      } catch (...) {
        answer(Answer::error("unknown error"));
      }
    }
  } else if (const CommandSpec* spec = impl_->find(command); spec == nullptr) {
    answer(Answer::error(not_found(command)));
  } else if (spec->mode == RunMode::AtOnce) {
    run_guarded(*spec, impl_->services, call);
  } else {
    boost::asio::post(impl_->pool, [spec, services = Services{impl_->services.events, nullptr, impl_->services.state},
                                    call = std::move(call)]() mutable { run_guarded(*spec, services, call); });
    return {};
  }
  return {std::move(call.payload), std::move(call.repeated), std::move(call.malformed)};
}

namespace {

struct WindowCall {
  std::string command;
  ReadPayload payload;
};

std::expected<WindowCall, std::string> read_window_call(const std::string& message) {
  if (auto nesting = payload_nesting_error(message))
    return std::unexpected(fmt::format("malformed call: {}", *nesting));
  args::Json parsed = args::Json::parse(message, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    return std::unexpected("malformed call: expected {\"cmd\": name, \"args\": object}");
  }
  std::string args =
      parsed.contains("args") ? parsed["args"].dump(-1, ' ', false, args::Json::error_handler_t::replace) : "{}";
  return WindowCall{parsed["cmd"].get<std::string>(), read_payload(Payload::json(std::move(args)))};
}

void invoke_read_window_call(Router& router, const std::string& message, Reply reply) {
  auto call = read_window_call(message);
  if (!call) return reply(Answer::error(std::move(call.error())));
  router.invoke_read(call->command, std::move(call->payload), std::move(reply));
}

}  // namespace

void invoke_window_call(Router& router, std::string message, Reply reply, std::function<void()> reading_aside) {
  if (message.size() < kReadAside) return invoke_read_window_call(router, message, std::move(reply));
  // What the command leaves of its payload, answered at once, is freed there too.
  velk::async::Runtime::global().post_blocking(
      [&router, message = std::move(message), reply = std::move(reply), reading = std::move(reading_aside)]() mutable {
        if (reading) reading();
        invoke_read_window_call(router, message, std::move(reply));
      });
}

}  // namespace velk::app
