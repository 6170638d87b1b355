// The mutation fuzzer of the program's commands as the page calls them: every command the router
// knows, with argument objects of every shape (members missing, repeated or of the wrong type,
// numbers at the integers' edges, long and broken texts, other protocols' device ids), while
// devices of every protocol run on loopback. One bad call may cost its own answer, never a device,
// another protocol or the interface. Properties:
// - every call answers within kAnswerLimit, with a JSON value or a non-empty error text;
// - a success claims nothing that did not happen: a stored project is the one answered, a device
//   whose start (stop) was answered runs (does not run) in its protocol's snapshot;
// - afterwards (and every kCheckEvery calls) every protocol answers its snapshot, and every device
//   of the fuzzer's projects, restarted when a call legitimately stopped or replaced it, serves a
//   request of a real client of its protocol.
// The program's state is built as the program builds it (diagnostics, the state with its demo
// projects, the router with a shell), with HOME and the XDG directories in a temporary directory of
// the fuzzer's own, so that every file a command writes lands there.
// Arguments: --seconds S (default 3), --seed N (default 8087), --port P (the devices' ports from P on;
// by default ports the system has free).
#include "app_state.hpp"
#include "bridge_client.hpp"
#include "diag_glue.hpp"
#include "json_mutation.hpp"
#include "master_clients.hpp"
#include "mutation.hpp"
#include "router.hpp"

#include <velk/dlt645/frame.hpp>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL keeps per-thread state for every thread that used it and frees it when that thread ends;
// the blocking pool's threads (key generation of the OPC UA servers) outlive the leak check at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using velk::app::Answer;
using velk::app::Payload;
using velk::app::Router;

// The fuzzer's devices: two of each protocol.
constexpr std::size_t kDevices = 8;
constexpr auto kAnswerLimit = std::chrono::seconds(60);
constexpr auto kClientLimit = std::chrono::milliseconds(10000);
constexpr int kCheckEvery = 400;
// A project a call stored is put back when it holds more devices than this (each one listens).
constexpr std::size_t kMostDevices = 8;

// Never sent: they reach past the process. update_check and update_download fetch from the
// network (a base URL the call names, the update server otherwise) and the download writes to the
// user's update cache; update_open and update_reveal hand a URL or a path to the desktop's opener.
constexpr std::array<std::string_view, 4> kLeftOut = {"update_check", "update_download", "update_open",
                                                      "update_reveal"};
// Commands whose "path" names a file: it is rewritten into the fuzzer's directory.
constexpr std::array<std::string_view, 4> kFileCommands = {"read_text_file", "write_text_file", "write_binary_file",
                                                           "update_apply"};

// A dialog answers "cancelled"; an exit request is ignored.
struct FuzzShell : velk::app::Shell {
  void open_dialog(std::string, velk::app::Reply r) override { r(Answer::value("null")); }
  void save_dialog(std::string, velk::app::Reply r) override { r(Answer::value("null")); }
  void request_exit() override {}
};

struct Protocol {
  std::string_view name;
  std::string_view get, set, snapshot, start_all, stop_all, start_device, stop_device;
  std::array<std::string, 2> ids;
  std::string base;  // the fuzzer's project text
};

[[noreturn]] void broken(const std::string& what, const std::deque<std::pair<std::string, std::string>>& recent) {
  std::fprintf(stderr, "command fuzz: %s\nthe last calls, oldest first:\n", what.c_str());
  for (const auto& [command, body] : recent) {
    std::fprintf(stderr, "  %s %s\n", command.c_str(), body.substr(0, 2000).c_str());
  }
  std::fflush(stderr);
  // The program may be stuck in the call: no destructor waits for it.
  std::_Exit(1);
}

class Fuzzer {
 public:
  Fuzzer(std::filesystem::path dir, unsigned seed, std::vector<std::uint16_t> ports)
      : dir_(std::move(dir)), ports_(std::move(ports)), mutator_(seed), rng_(seed) {
    velk::app::start_diagnostics();
    velk::app::Router::Deps deps;
    deps.shell = std::make_shared<FuzzShell>();
    deps.state = velk::app::make_app_state(deps.events, velk::app::count_event);
    state_ = deps.state;
    auto events = deps.events;
    router_ = std::make_unique<Router>(std::move(deps));
    velk::app::diagnostics_setup(state_, std::move(events));
  }

  ~Fuzzer() {
    for (const auto& p : protocols_) call(std::string(p.stop_all), "{}");
    router_->drain();
  }

  // The fuzzer's projects stored and their devices started; the commands listed.
  void set_up() {
    protocols_ = {
        Protocol{"modbus",
                 "get_project",
                 "set_project",
                 "snapshot",
                 "start",
                 "stop",
                 "start_device",
                 "stop_device",
                 {"dev-1", "dev-2"},
                 {}},
        Protocol{"dlt645",
                 "get_dlt_project",
                 "set_dlt_project",
                 "dlt_snapshot",
                 "dlt_start",
                 "dlt_stop",
                 "dlt_start_device",
                 "dlt_stop_device",
                 {"dlt-1", "dlt-2"},
                 {}},
        Protocol{"iec104",
                 "get_iec_project",
                 "set_iec_project",
                 "iec_snapshot",
                 "iec_start",
                 "iec_stop",
                 "iec_start_device",
                 "iec_stop_device",
                 {"iec-1", "iec-2"},
                 {}},
        Protocol{"opcua",
                 "get_opcua_project",
                 "set_opcua_project",
                 "opcua_snapshot",
                 "opcua_start",
                 "opcua_stop",
                 "opcua_start_device",
                 "opcua_stop_device",
                 {"opc-1", "opc-2"},
                 {}},
    };
    auto port = ports_.begin();
    for (auto& p : protocols_) {
      const Answer demo = must(p.get, "{}");
      json project = json::parse(json::parse(demo.text).get<std::string>());
      json& devices = project["devices"];
      json second = devices.at(0);
      devices = json::array({devices.at(0), second});
      for (std::size_t i = 0; i < 2; ++i) {
        devices[i]["id"] = p.ids[i];
        devices[i]["name"] = p.ids[i];
        set_port(devices[i], *port++);
      }
      const Answer stored = must(p.set, json{{"json", project.dump()}}.dump());
      p.base = json::parse(stored.text).get<std::string>();
      must(p.start_all, "{}");
    }
    for (const auto name : router_->command_names()) {
      if (std::find(kLeftOut.begin(), kLeftOut.end(), name) == kLeftOut.end()) commands_.emplace_back(name);
    }
    for (const auto name : velk::app::granted_framework_commands()) framework_.emplace_back(name);
    for (const auto& p : protocols_) ids_.insert(ids_.end(), p.ids.begin(), p.ids.end());
    ids_.insert(ids_.end(), {"", " ", "dev-3", std::string(300, 'd'), "\xE6\xA8\xA1", "../x", "dev-1\n"});
  }

  // One call, and what its success claims checked; a burst of calls at once in sixteen.
  void one() {
    if (pick(16) == 0) return burst();
    const std::string command = next_command();
    const std::string body = argument(command);
    const Answer answer = call(command, body);
    if (!answer.ok) return;
    for (const auto& p : protocols_) {
      if (command == p.set) {
        const auto stored = json::parse(answer.text).get<std::string>();
        // A project that listens where the fuzzer may not (a port not its own, a serial line,
        // an address to resolve) or on too many ports goes back before anything starts it.
        if (!confined(stored)) {
          must(p.set, set_body(p.base));
        } else if (json::parse(must(p.get, "{}").text).get<std::string>() != stored) {
          broken(fmt::format("{} answered a project that is not the one stored", command), recent_);
        }
      }
      if (command != p.start_device && command != p.stop_device) continue;
      const auto v = json::parse(body, nullptr, false);
      if (!v.is_object() || !v.contains("deviceId") || !v["deviceId"].is_string()) continue;
      const auto running = running_in_snapshot(p, v["deviceId"].get<std::string>());
      if (command == p.start_device && running != true) {
        broken(fmt::format("{} answered a start, the snapshot shows no running device", command), recent_);
      }
      if (command == p.stop_device && running == true) {
        broken(fmt::format("{} answered a stop, the snapshot shows the device running", command), recent_);
      }
    }
  }

  // Two to six calls at once (their answers awaited together): the orders that one page, or two,
  // may give. A project stored in a burst is the fuzzer's own, since a start in the same burst may
  // come before the check of what was stored.
  void burst() {
    std::vector<std::pair<std::string, std::string>> calls;
    for (std::size_t n = 2 + pick(5); calls.size() < n;) {
      const std::string command = next_command();
      std::string body = argument(command);
      for (const auto& p : protocols_) {
        auto v = json::parse(body, nullptr, false);
        if (command == p.set && v.is_object() && v.contains("json")) {
          v["json"] = p.base;
          body = v.dump(-1, ' ', false, json::error_handler_t::replace);
        }
      }
      calls.emplace_back(command, std::move(body));
    }
    std::vector<std::future<Answer>> answers;
    for (const auto& [command, body] : calls) answers.push_back(send(command, body));
    for (std::size_t i = 0; i < calls.size(); ++i) settle(calls[i].first, answers[i]);
  }

  // Every protocol answers; every device of the fuzzer's projects serves a real client. Every
  // project goes back first: a stored project may hold another protocol's port.
  void check_alive() {
    for (const auto& p : protocols_) {
      must(p.snapshot, "{}");
      const Answer current = must(p.get, "{}");
      if (json::parse(current.text).get<std::string>() != p.base) must(p.set, set_body(p.base));
    }
    for (const auto& p : protocols_) must(p.start_all, "{}");
    asio::io_context ioc;
    auto done = asio::co_spawn(ioc, clients(), asio::use_future);
    ioc.run();
    if (auto fault = done.get(); !fault.empty()) broken(fault, recent_);
  }

  std::uint64_t calls() const { return calls_; }
  std::uint64_t values() const { return values_; }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // The framework's commands, most of them not offered, get a call in eight.
  std::string next_command() {
    const auto& names = pick(8) == 0 ? framework_ : commands_;
    return names[pick(names.size())];
  }

  // Whether the protocol's snapshot shows the device running; nothing when it lists no such device.
  std::optional<bool> running_in_snapshot(const Protocol& p, const std::string& id) {
    const json snapshot = json::parse(must(p.snapshot, "{}").text);
    for (const auto& d : snapshot.value("devices", json::array())) {
      const auto named = d.contains("device_id") ? d["device_id"] : d.value("deviceId", json());
      if (named == id) return d.value("running", false);
    }
    return std::nullopt;
  }

  static void set_port(json& device, std::uint16_t port) {
    if (device.contains("connection")) {
      device["connection"]["port"] = port;
    } else {
      device["port"] = port;
    }
    if (device.contains("bind")) device["bind"] = "127.0.0.1";
  }

  static std::string set_body(const std::string& project) { return json{{"json", project}}.dump(); }

  // Whether a stored project listens only on the fuzzer's ports (or any free one), on few of them.
  bool confined(const std::string& text) const {
    const json project = json::parse(text, nullptr, false);
    if (project.is_discarded()) return false;
    if (project.contains("devices") && project["devices"].size() > kMostDevices) return false;
    bool ok = true;
    auto walk = [&](auto& self, const json& v) -> void {
      if (v.is_object()) {
        for (const auto& [key, member] : v.items()) {
          if (key == "port" && member.is_number_unsigned()) {
            const auto port = member.template get<std::uint64_t>();
            if (port != 0 && std::find(ports_.begin(), ports_.end(), port) == ports_.end()) ok = false;
          }
          if ((key == "type" || key == "kind") && member == "serial") ok = false;
          if (key == "bind" && member != "127.0.0.1" && member != "0.0.0.0") ok = false;
          self(self, member);
        }
      } else if (v.is_array()) {
        for (const auto& e : v) self(self, e);
      } else if (v.is_string() && v.get_ref<const std::string&>().starts_with("serial")) {
        ok = false;
      }
    };
    walk(walk, project);
    return ok;
  }

  // The valid arguments of a command, to mutate from; a command not listed gets the shapes that
  // most commands take.
  std::vector<std::string> seeds(const std::string& command) {
    const auto id = [&](std::size_t protocol) { return protocols_[protocol].ids[pick(2)]; };
    const auto with_id = [](const std::string& device, std::string rest = {}) {
      return fmt::format(R"({{"deviceId":{}{}}})", json(device).dump(), rest);
    };
    for (const auto& p : protocols_) {
      if (command == p.set) return {set_body(p.base), json{{"json", p.base}, {"base", ""}}.dump()};
      if (command == p.start_device || command == p.stop_device) return {with_id(p.ids[pick(2)])};
    }
    static const std::map<std::string_view, int> kOwner = {
        {"read_device", 0},    {"write_device", 0},      {"dlt_items", 1},           {"dlt_set_bytes", 1},
        {"dlt_set_value", 1},  {"iec_points", 2},        {"iec_set_value", 2},       {"opcua_points", 3},
        {"opcua_pki_info", 3}, {"opcua_pki_read", 3},    {"opcua_pki_reset", 3},     {"opcua_raise_event", 3},
        {"opcua_sessions", 3}, {"opcua_write_point", 3}, {"opcua_reset_override", 3}};
    if (command == "read_device") {
      return {fmt::format(
                  R"({{"command":{{"deviceId":"{}","unitId":1,"area":"holding_registers","address":0,"quantity":4}}}})",
                  id(0)),
              fmt::format(R"({{"command":["{}",1,"coils",0,8]}})", id(0))};
    }
    if (command == "write_device") {
      return {
          fmt::format(
              R"({{"command":{{"deviceId":"{}","unitId":1,"area":"holding_registers","address":0,"values":[1,65535]}}}})",
              id(0)),
          fmt::format(
              R"({{"command":{{"deviceId":"{}","unitId":1,"area":"coils","address":3,"values":[true,false]}}}})",
              id(0))};
    }
    if (command == "dlt_set_value") return {with_id(id(1), R"(,"di":"00010100","value":601.25)")};
    if (command == "dlt_set_bytes") return {with_id(id(1), R"(,"di":"00010100","bytes":[0,16,0,0])")};
    if (command == "iec_set_value")
      return {with_id(id(2), R"(,"ioa":16,"value":61.5)"), with_id(id(2), R"(,"ioa":1,"value":1)")};
    if (command == "opcua_write_point") return {with_id(id(3), R"(,"point":"Setpoint","value":61)")};
    if (command == "opcua_reset_override") return {with_id(id(3), R"(,"point":"Setpoint")")};
    if (command == "opcua_raise_event") return {with_id(id(3), R"(,"message":"m","severity":500)")};
    if (command == "opcua_pki_read") return {with_id(id(3), R"(,"which":"serverCert")")};
    if (auto it = kOwner.find(command); it != kOwner.end()) return {with_id(id(static_cast<std::size_t>(it->second)))};
    if (command == "diag_blackbox") return {R"({"tail":10})"};
    if (command == "read_text_file") return {R"({"path":"a.txt"})"};
    if (command == "write_text_file") return {R"({"path":"a.txt","content":"text \u00e9"})"};
    if (command == "write_binary_file") return {R"({"path":"b.bin","bytes":[0,1,255]})"};
    if (command == "update_apply") return {R"({"newPath":"c.bin"})"};
    if (command == "plugin:path|resolve_directory") return {R"({"directory":21})"};
    if (command == "plugin:event|listen") return {R"({"event":"brask:state","target":{"kind":"Any"},"handler":3})"};
    return {"{}", with_id(ids_[pick(ids_.size())])};
  }

  // One argument object: a seed, mutated most of the time; for the file commands with its path
  // moved into the fuzzer's directory.
  std::string argument(const std::string& command) {
    auto corpus = seeds(command);
    std::string body = corpus[pick(corpus.size())];
    switch (pick(8)) {
      case 0:
        break;  // as the page sends it
      case 1: {
        // Another device's id, of this protocol or another, or none that exists.
        auto v = json::parse(body, nullptr, false);
        if (v.is_object() && v.contains("deviceId")) v["deviceId"] = ids_[pick(ids_.size())];
        if (v.is_object() && v.contains("command") && v["command"].is_object())
          v["command"]["deviceId"] = ids_[pick(ids_.size())];
        if (!v.is_discarded()) body = v.dump();
        break;
      }
      case 2: {
        // A project text mutated inside its argument.
        auto v = json::parse(body, nullptr, false);
        if (v.is_object() && v.contains("json") && v["json"].is_string()) {
          std::string project = v["json"].get<std::string>();
          std::vector<std::string> projects;
          for (const auto& p : protocols_) projects.push_back(p.base);
          mutator_.mutate(project, projects);
          v["json"] = std::move(project);
          body = v.dump(-1, ' ', false, json::error_handler_t::replace);
          break;
        }
        mutator_.mutate(body, corpus);
        break;
      }
      case 3:
      case 4:
        body = mutate_member(body);
        break;
      default:
        mutator_.mutate(body, corpus);
        break;
    }
    if (std::find(kFileCommands.begin(), kFileCommands.end(), command) != kFileCommands.end())
      body = confine_paths(body);
    return body;
  }

  // A valid call with one member changed: dropped, of another type, at or past an integer's edge,
  // a text that reads as a number, long, or not text at all; or a member added.
  std::string mutate_member(const std::string& body) {
    auto v = json::parse(body, nullptr, false);
    if (!v.is_object()) return body;
    json* object = &v;
    if (v.contains("command") && v["command"].is_object() && pick(2) == 0) object = &v["command"];
    static const std::array<json, 26> kValues = {json(),
                                                 json(true),
                                                 json(0),
                                                 json(-1),
                                                 json(1),
                                                 json(255),
                                                 json(256),
                                                 json(65535),
                                                 json(65536),
                                                 json(4294967295ull),
                                                 json(4294967296ull),
                                                 json(18446744073709551615ull),
                                                 json(INT64_MIN),
                                                 json(0.5),
                                                 json(-0.0),
                                                 json(1e308),
                                                 json(-1e308),
                                                 json("NaN"),
                                                 json("Infinity"),
                                                 json("-1"),
                                                 json("1e400"),
                                                 json(""),
                                                 json(std::string("\0\xED\xA0\x80", 4)),
                                                 json::array(),
                                                 json::object(),
                                                 json::array({json::object({{"a", 1}})})};
    const std::size_t n = object->size();
    if (n == 0 || pick(6) == 0) {
      (*object)[pick(2) == 0 ? std::string("extra") : std::string("deviceId\0", 9)] = kValues[pick(kValues.size())];
    } else {
      auto it = std::next(object->begin(), static_cast<std::ptrdiff_t>(pick(n)));
      switch (pick(5)) {
        case 0:
          object->erase(it);
          break;
        case 1: {
          // Up to past the size from which the front ends read a call aside.
          std::string text;
          const std::string_view unit = pick(2) == 0 ? "x" : "\xE6\xA8\xA1";
          for (std::size_t i = 1 + pick(24000); i > 0; --i) text += unit;
          it.value() = std::move(text);
          break;
        }
        case 2:
          it.value() = json::array({it.value()});
          break;
        default:
          it.value() = kValues[pick(kValues.size())];
          break;
      }
    }
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }

  // Every text of a "path" or "newPath" member, at any depth, as a name in the fuzzer's directory.
  // A body that does not parse reaches no file.
  std::string confine_paths(const std::string& body) {
    auto v = json::parse(body, nullptr, false);
    if (v.is_discarded()) return body;
    auto walk = [&](auto& self, json& x) -> void {
      if (x.is_object()) {
        for (auto& [key, member] : x.items()) {
          if ((key == "path" || key == "newPath") && member.is_string()) {
            std::string name = "f";
            for (const char c : member.template get<std::string>().substr(0, 64)) {
              if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') name += c;
            }
            member = (dir_ / name).string();
          }
          self(self, member);
        }
      } else if (x.is_array()) {
        for (auto& e : x) self(self, e);
      }
    };
    walk(walk, v);
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }

  // A call through the router, or one time in four as the desktop window's page sends it: the call
  // as one message, the arguments inside.
  std::future<Answer> send(const std::string& command, const std::string& body) {
    const bool window = pick(4) == 0;
    recent_.emplace_back(window ? "(window) " + command : command, body);
    if (recent_.size() > 16) recent_.pop_front();
    ++calls_;
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    velk::app::Reply reply = [promise](Answer a) { promise->set_value(std::move(a)); };
    if (window) {
      velk::app::invoke_window_call(*router_, fmt::format(R"({{"cmd":{},"args":{}}})", json(command).dump(), body),
                                    std::move(reply));
    } else {
      router_->invoke(command, Payload::json(body), std::move(reply));
    }
    return answered;
  }

  Answer settle(const std::string& command, std::future<Answer>& answered) {
    if (answered.wait_for(kAnswerLimit) != std::future_status::ready) {
      broken(fmt::format("{} gave no answer within {} s", command, kAnswerLimit.count()), recent_);
    }
    Answer answer = answered.get();
    if (answer.ok && !json::accept(answer.text)) {
      broken(fmt::format("{} answered a value that is not JSON: {}", command, answer.text.substr(0, 300)), recent_);
    }
    if (!answer.ok && answer.text.empty()) broken(fmt::format("{} failed without a text", command), recent_);
    if (answer.ok) ++values_;
    return answer;
  }

  Answer call(const std::string& command, const std::string& body) {
    auto answered = send(command, body);
    return settle(command, answered);
  }

  Answer must(std::string_view command, const std::string& body) {
    Answer answer = call(std::string(command), body);
    if (!answer.ok) broken(fmt::format("{} failed: {}", command, answer.text), recent_);
    return answer;
  }

  // One request of a real client to every device of the fuzzer's projects: the fault, or "".
  asio::awaitable<std::string> clients() {
    const auto ex = co_await asio::this_coro::executor;
    auto port = ports_.begin();
    for (const auto& p : protocols_) {
      for (const auto& id : p.ids) {
        const auto fault = co_await serves(ex, p.name, *port++);
        if (!fault.empty()) co_return fmt::format("{} device {}: {}", p.name, id, fault);
      }
    }
    co_return std::string();
  }

  static asio::awaitable<std::string> serves(asio::any_io_executor ex, std::string_view protocol, std::uint16_t port) {
    using velk::app::testing::Octets;
    if (protocol == "iec104") {
      velk::app::testing::Iec104Master m(ex);
      const bool started = co_await m.connect(port, kClientLimit);
      co_return started ? std::string() : "STARTDT: " + m.failure();
    }
    if (protocol == "dlt645") {
      velk::app::testing::DltMaster m(ex);
      if (!co_await m.connect(port, kClientLimit)) co_return "connect: " + m.failure();
      velk::dlt645::Dlt645Frame read;
      read.address = *velk::dlt645::MeterAddress::parse("000000000001");
      read.control = 0x11;
      std::array<std::uint8_t, 4> di{};
      velk::dlt645::DataIdentifier::parse("00010000")->to_wire(true, di);
      read.set_data(di);
      auto reply = co_await m.ask(read, kClientLimit);
      if (!reply) co_return "read: " + m.failure();
      co_return reply->control == 0x91 ? std::string() : fmt::format("read answered by control {:02X}", reply->control);
    }
    velk::app::testing::MasterLink link(ex);
    if (!co_await link.connect(port, kClientLimit)) co_return "connect: " + link.failure();
    Octets request;
    std::size_t least = 0;
    if (protocol == "modbus") {
      // Read one holding register of unit 1.
      request = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
      least = 11;
    } else {
      // OPC UA Hello: protocol 0, buffers of 64 KiB, no limits, the endpoint URL.
      const std::string url = fmt::format("opc.tcp://127.0.0.1:{}", port);
      request = {'H', 'E', 'L', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      const auto n = static_cast<std::uint32_t>(url.size());
      for (int i = 0; i < 4; ++i) request.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
      request.insert(request.end(), url.begin(), url.end());
      const auto size = static_cast<std::uint32_t>(request.size());
      for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
      least = 8;
    }
    if (!co_await link.write(request, kClientLimit)) co_return "write: " + link.failure();
    Octets in;
    while (in.size() < least) {
      if (!co_await link.read_some(in, kClientLimit)) co_return "read: " + link.failure();
    }
    if (protocol == "modbus") {
      co_return in[7] == 0x03 && in[0] == 0x00 && in[1] == 0x07 ? std::string()
                                                                : fmt::format("answered function {:02X}", in[7]);
    }
    co_return std::string_view(reinterpret_cast<const char*>(in.data()), 4) == "ACKF" ? std::string()
                                                                                      : "no ACK to the Hello";
  }

  std::filesystem::path dir_;
  std::vector<std::uint16_t> ports_;  // the devices' ports, in the order of protocols_ and their ids
  velk::testing::JsonMutator mutator_;
  std::mt19937 rng_;
  std::shared_ptr<velk::app::AppState> state_;
  std::unique_ptr<Router> router_;
  std::vector<Protocol> protocols_;
  std::vector<std::string> commands_;
  std::vector<std::string> framework_;
  std::vector<std::string> ids_;
  std::deque<std::pair<std::string, std::string>> recent_;
  std::uint64_t calls_ = 0;
  std::uint64_t values_ = 0;  // calls answered with a value
};

}  // namespace

int main(int argc, char** argv) {
  const auto run = velk::testing::fuzz_run(argc, argv, 8087);
  char pattern[] = "/tmp/brask-command-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path dir = pattern;
  // Before anything reads them: every directory a command may write to lies in `dir`.
  for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    ::setenv(variable, dir.c_str(), 1);
  }
  {
    // Ports the system has free, or those from --port P on.
    std::vector<std::uint16_t> ports;
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::string_view(argv[i]) != "--port") continue;
      for (std::size_t k = 0; k < kDevices; ++k)
        ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[i + 1]) + k));
    }
    while (ports.size() < kDevices) {
      const auto port = velk::app::testing::free_port();
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    Fuzzer fuzzer(dir, run.seed, std::move(ports));
    fuzzer.set_up();
    fuzzer.check_alive();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(run.seconds);
    for (std::uint64_t i = 1; std::chrono::steady_clock::now() < end; ++i) {
      fuzzer.one();
      if (i % kCheckEvery == 0) fuzzer.check_alive();
    }
    fuzzer.check_alive();
    std::printf("command fuzz: seed %u, %llu calls (%llu answered with a value), every device served after them\n",
                run.seed, static_cast<unsigned long long>(fuzzer.calls()),
                static_cast<unsigned long long>(fuzzer.values()));
    // The leak check at exit ends the process without flushing.
    std::fflush(stdout);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
