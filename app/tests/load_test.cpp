// Many masters at once against the program as browser mode runs it (simulator tasks, relays and
// the events socket included), while values change and devices stop and start: every answer
// right, the program still serving afterwards.
#include "app_state.hpp"
#include "bridge_client.hpp"
#include "browser_server.hpp"
#include "master_clients.hpp"
#include "router.hpp"

#include <velk/dlt645/frame.hpp>
#include <velk/iec104/asdu.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velk::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::invoke;
using testing::Octets;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One exchange's bound, far above what a loaded sanitizer build needs.
constexpr auto kLimit = 10s;
// The whole run's bound: a master still working then has failed.
constexpr auto kRunLimit = 45s;

// What went wrong, from any thread; the first few are shown.
class Faults {
 public:
  void add(std::string fault) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(fault));
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return list_.size();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> shown(
        list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(list_.size(), 12)));
    return fmt::format("{} faults:\n{}", list_.size(), fmt::join(shown, "\n"));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// The program as the bridge tests run it: state, router, browser mode's server and its events
// socket, open before any device starts.
struct Program {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Router router{{.events = events, .state = make_app_state(events, {})}};
  std::unique_ptr<BrowserServer> server = serve(router);
  testing::EventsSocket socket{router, server->port(), "t", 60s};

  static std::unique_ptr<BrowserServer> serve(Router& router) {
    auto s = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "t"}, router);
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }
  // Reads the events socket on a thread of its own until `until(payload)` holds for an event of
  // that name.
  template <class Until>
  std::future<bool> watch_events(std::string event, Until until) {
    return std::async(std::launch::async, [this, event, until] { return socket.read_until(event, until); });
  }
};

// The demo project of one protocol, edited, stored as the page stores a project.
void use_demo(Router& router, const std::string& get, const std::string& set, const std::function<void(json&)>& edit) {
  auto project = json::parse(json::parse(invoke(router, get).text).get<std::string>());
  edit(project);
  const auto stored = invoke(router, set, json{{"json", project.dump()}}.dump());
  ASSERT_TRUE(stored.ok) << stored.text;
}

// Runs `task` on the test's io_context; an exception escaping it is a fault.
void run_task(asio::io_context& ioc, asio::awaitable<void> task, Faults& faults) {
  asio::co_spawn(ioc, std::move(task), [&faults](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      faults.add(fmt::format("task ended by exception: {}", x.what()));
    }
  });
}

// ---- IEC 104 ----

namespace iec = iec104;
namespace cot = iec104::cot;

constexpr int kIecMasters = 32;
constexpr int kIecRounds = 6;
// The demo station's points and their monitor type ids; the counter answers counter interrogation.
const std::map<std::uint32_t, std::uint8_t> kIecPoints{{1, 3}, {2, 1}, {3, 1}, {16, 13}, {17, 13}, {32, 5}, {64, 15}};
const std::set<std::uint32_t> kIecGiPoints{1, 2, 3, 16, 17, 32};

iec::Asdu iec_request(std::uint8_t type, std::uint8_t cause, std::uint32_t ioa, iec::InformationElement e) {
  return iec::Asdu{type, false, cause, false, false, 0, 1, {{ioa, std::move(e), std::nullopt}}};
}

std::string brief(const iec::Asdu& a) {
  return fmt::format("{}{}{} IOA {}", a.type_id, a.negative ? '-' : '+', a.cause,
                     a.objects.empty() ? 0 : a.objects[0].ioa);
}

std::string describe(const iec::Asdu& a) {
  std::string out = brief(a);
  for (const auto& o : a.objects) {
    if (const auto* s = std::get_if<iec::element::Single>(&o.element)) out += fmt::format(" single {}", s->value);
    if (const auto* s = std::get_if<iec::element::Step>(&o.element)) out += fmt::format(" step {}", s->value);
  }
  return out;
}

// Why a monitor ASDU is not what the station may send, or "".
std::string monitor_fault(const iec::Asdu& a) {
  if (a.common_addr != 1 || a.negative || a.objects.empty()) return "malformed " + brief(a);
  for (const auto& o : a.objects) {
    auto it = kIecPoints.find(o.ioa);
    if (it == kIecPoints.end() || it->second != a.type_id || iec::object_type_id(o) != a.type_id) {
      return fmt::format("{} carries IOA {} of the wrong type", brief(a), o.ioa);
    }
  }
  return {};
}

struct IecRun {
  Router& router;
  std::uint16_t port;
  Faults& faults;
  std::uint64_t spontaneous = 0;
  std::uint64_t commands = 0;
  std::uint64_t sets = 0;
};

// The next answer to the master's own request; spontaneous changes on the way are checked. The
// bound is the answer's: a stream of changes does not stand in for it.
asio::awaitable<std::optional<iec::Asdu>> iec_answer(testing::Iec104Master& m, IecRun& run, std::string& fault) {
  const auto until = Clock::now() + kLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) {
      fault = "no answer in time";
      co_return std::nullopt;
    }
    auto a = co_await m.next(left);
    if (!a) {
      fault = m.failure();
      co_return std::nullopt;
    }
    if (a->cause != cot::kSpontaneous) co_return a;
    if (auto bad = monitor_fault(*a); !bad.empty()) {
      fault = "spontaneous " + bad;
      co_return std::nullopt;
    }
    ++run.spontaneous;
  }
}

// General interrogation: confirmed, every point once, terminated.
asio::awaitable<std::string> iec_interrogate(testing::Iec104Master& m, IecRun& run) {
  const auto gi = iec_request(100, cot::kActivation, 0, iec::element::Interrogation{iec::qoi::kStation});
  const bool sent = co_await m.send(gi, kLimit);
  if (!sent) co_return "GI: " + m.failure();
  std::string fault;
  auto con = co_await iec_answer(m, run, fault);
  if (!con) co_return "GI: " + fault;
  if (con->type_id != 100 || con->cause != cot::kActivationCon || con->negative)
    co_return "GI confirmed by " + brief(*con);
  std::set<std::uint32_t> seen;
  for (;;) {
    auto a = co_await iec_answer(m, run, fault);
    if (!a) co_return "GI: " + fault;
    if (a->type_id == 100) {
      if (a->cause != cot::kActivationTerm || a->negative) co_return "GI ended by " + brief(*a);
      break;
    }
    if (a->cause != cot::kInterrogated) co_return "within GI: " + brief(*a);
    if (auto bad = monitor_fault(*a); !bad.empty()) co_return "within GI: " + bad;
    for (const auto& o : a->objects) {
      if (!seen.insert(o.ioa).second) co_return fmt::format("GI answered IOA {} twice", o.ioa);
    }
  }
  if (seen != kIecGiPoints) co_return fmt::format("GI answered IOAs {}", fmt::join(seen, ","));
  co_return std::string();
}

// Select, then execute, of one of the demo's writable points, confirmed and terminated.
iec::Asdu iec_command(int index, int round, bool select) {
  switch (index % 3) {
    case 0:
      return iec_request(46, cot::kActivation, 1,
                         iec::element::DoubleCommand{static_cast<std::uint8_t>(1 + round % 2), 0, select});
    case 1:
      return iec_request(
          50, cot::kActivation, 16,
          iec::element::SetPoint{iec::SetPointValue::floating(static_cast<float>(index + round)), 0, select});
    default:
      return iec_request(47, cot::kActivation, 32, iec::element::RegulatingStep{1, 0, select});  // lower
  }
}

asio::awaitable<std::string> iec_select_execute(testing::Iec104Master& m, IecRun& run, int index, int round) {
  const auto select = iec_command(index, round, true);
  const auto execute = iec_command(index, round, false);
  const auto ioa = select.objects[0].ioa;
  std::string fault;
  const bool selected = co_await m.send(select, kLimit);
  if (!selected) co_return "select: " + m.failure();
  auto con = co_await iec_answer(m, run, fault);
  if (!con) co_return "select: " + fault;
  if (con->type_id != select.type_id || con->cause != cot::kActivationCon || con->negative ||
      con->objects[0].ioa != ioa) {
    co_return "select answered by " + brief(*con);
  }
  const bool executed = co_await m.send(execute, kLimit);
  if (!executed) co_return "execute: " + m.failure();
  // Ranges over named arrays: no temporary list lives in the coroutine frame.
  static constexpr std::uint8_t kExecuteAnswers[] = {cot::kActivationCon, cot::kActivationTerm};
  for (const std::uint8_t cause : kExecuteAnswers) {
    auto a = co_await iec_answer(m, run, fault);
    if (!a) co_return "execute: " + fault;
    if (a->type_id != select.type_id || a->cause != cause || a->negative || a->objects[0].ioa != ioa) {
      co_return fmt::format("execute answered by {} where cause {} was due", brief(*a), cause);
    }
  }
  ++run.commands;
  co_return std::string();
}

// Reads of a fixed point, a toggled one and a simulated one: right type, address and value.
asio::awaitable<std::string> iec_reads(testing::Iec104Master& m, IecRun& run) {
  static constexpr std::uint32_t kRead[] = {2, 3, 17};
  for (const std::uint32_t ioa : kRead) {
    const auto read = iec_request(102, cot::kRequest, ioa, iec::element::Read{});
    const bool sent = co_await m.send(read, kLimit);
    if (!sent) co_return "read: " + m.failure();
    std::string fault;
    auto a = co_await iec_answer(m, run, fault);
    if (!a) co_return "read: " + fault;
    if (a->cause != cot::kRequest || a->objects.size() != 1 || a->objects[0].ioa != ioa || !monitor_fault(*a).empty()) {
      co_return fmt::format("read of IOA {} answered by {}", ioa, brief(*a));
    }
    const auto& e = a->objects[0].element;
    if (ioa == 2 && std::get<iec::element::Single>(e).value) co_return "IOA 2 read as on";
    if (ioa == 17) {
      const float v = std::get<iec::element::Float>(e).value;
      if (v < 215.0f || v > 225.0f) co_return fmt::format("IOA 17 read as {}", v);
    }
  }
  co_return std::string();
}

asio::awaitable<void> iec_master(int index, IecRun& run) {
  const auto ex = co_await asio::this_coro::executor;
  testing::Iec104Master m(ex);
  std::string fault;
  const bool linked = co_await m.connect(run.port, kLimit);
  if (!linked) fault = "connect: " + m.failure();
  for (int round = 0; fault.empty() && round < kIecRounds; ++round) {
    fault = co_await iec_interrogate(m, run);
    if (fault.empty()) fault = co_await iec_select_execute(m, run, index, round);
    if (fault.empty()) fault = co_await iec_reads(m, run);
    // Every fourth master is an operator too: the page's command changes a value meanwhile.
    if (fault.empty() && index % 4 == 0) {
      const auto body = fmt::format(R"({{"deviceId":"iec-1","ioa":3,"value":{}}})", round % 2);
      const auto set = co_await testing::call(run.router, "iec_set_value", body);
      if (!set.ok) fault = "iec_set_value: " + set.text;
      ++run.sets;
    }
  }
  if (!fault.empty()) run.faults.add(fmt::format("master {}: {}", index, fault));
  m.close();
}

// After the load: values set by command reach a new master and the events socket.
asio::awaitable<void> iec_after(IecRun& run) {
  static constexpr const char* kSets[] = {R"({"deviceId":"iec-1","ioa":3,"value":1})",
                                          R"({"deviceId":"iec-1","ioa":32,"value":42})"};
  for (const char* body : kSets) {
    const auto set = co_await testing::call(run.router, "iec_set_value", body);
    if (!set.ok) run.faults.add(fmt::format("after the load, iec_set_value {}: {}", body, set.text));
  }
  const auto ex = co_await asio::this_coro::executor;
  testing::Iec104Master m(ex);
  const bool linked = co_await m.connect(run.port, kLimit);
  if (!linked) {
    run.faults.add("after the load, connect: " + m.failure());
    co_return;
  }
  auto fault = co_await iec_interrogate(m, run);
  if (!fault.empty()) run.faults.add("after the load, " + fault);
  static constexpr std::pair<std::uint32_t, const char*> kReadsAsSet[] = {{3, " single true"}, {32, " step 42"}};
  for (const auto& [ioa, expected] : kReadsAsSet) {
    const auto read = iec_request(102, cot::kRequest, ioa, iec::element::Read{});
    const bool sent = co_await m.send(read, kLimit);
    auto a = co_await iec_answer(m, run, fault);
    if (!sent || !a || !describe(*a).contains(expected)) {
      run.faults.add(fmt::format("after the load, IOA {} does not read as set: {}", ioa, a ? describe(*a) : fault));
    }
  }
}

// 32 masters at once: interrogation, select and execute, reads, while the tick and the page's
// command change values and every record goes out on the events socket.
TEST(AppIec104Load, ThirtyTwoMastersInterrogateCommandAndReadWhileValuesChange) {
  Program program;
  const auto port = testing::free_port();
  use_demo(program.router, "get_iec_project", "set_iec_project", [port](json& p) {
    p["tickIntervalMs"] = 20;
    p["devices"][0]["port"] = port;
  });
  auto events =
      program.watch_events("brask:iec:data", [](const json& p) { return p["ioa"] == 32 && p["value"] == 42.0; });
  ASSERT_EQ(invoke(program.router, "iec_start_device", R"({"deviceId":"iec-1"})"), Answer::value("null"));

  Faults faults;
  IecRun run{program.router, port, faults};
  asio::io_context ioc;
  const auto t0 = Clock::now();
  for (int i = 0; i < kIecMasters; ++i) run_task(ioc, iec_master(i, run), faults);
  ioc.run_for(kRunLimit);
  const auto load_time = Clock::now() - t0;
  ASSERT_TRUE(ioc.stopped()) << "masters still working after " << kRunLimit.count() << " s";
  ioc.restart();
  run_task(ioc, iec_after(run), faults);
  ioc.run_for(kRunLimit);
  ASSERT_TRUE(ioc.stopped());

  EXPECT_EQ(faults.size(), 0u) << faults.text();
  EXPECT_EQ(run.commands, std::uint64_t{kIecMasters * kIecRounds});
  EXPECT_GT(run.spontaneous, 0u);
  EXPECT_TRUE(events.get()) << "the value set after the load never reached the events socket";
  const auto snap = json::parse(invoke(program.router, "iec_snapshot").text);
  EXPECT_EQ(snap["devices"][0]["running"], true) << snap.dump();
  std::cout << fmt::format(
      "{} masters x {} rounds in {} ms, {} spontaneous ASDUs, {} values set by command\n", kIecMasters, kIecRounds,
      std::chrono::duration_cast<std::chrono::milliseconds>(load_time).count(), run.spontaneous, run.sets);
  invoke(program.router, "iec_stop");
}

// ---- DL/T 645 ----

constexpr int kDltMasters = 64;
// Rounds before the meter is stopped and started, at least in all, and at least after the start.
constexpr int kRestartAfter = 3;
constexpr int kDltRounds = 6;
constexpr int kRoundsAfterRestart = 2;
const dlt645::MeterAddress kMeter = *dlt645::MeterAddress::parse("000000000001");
const std::string kWritableDi = "00010100";

struct DltItem {
  std::string di;
  Octets wire;  // the identifier as sent
  std::size_t length = 0;
  bool bcd = false;
};

Octets wire_di(const std::string& di) {
  std::array<std::uint8_t, 4> out{};
  dlt645::DataIdentifier::parse(di)->to_wire(true, out);
  return {out.begin(), out.end()};
}

struct DltRun {
  Router& router;
  std::uint16_t port;
  std::vector<DltItem> items;
  Faults& faults;
  testing::DeviceRestarts restarts;
  std::set<std::uint64_t> written;  // hundredths written to the writable item
  int ready = 0;                    // masters past the rounds before the restart
  std::uint64_t answers = 0;
  std::uint64_t relinks = 0;
};

std::uint64_t bcd_value(std::span<const std::uint8_t> octets) {
  std::uint64_t v = 0;
  for (auto it = octets.rbegin(); it != octets.rend(); ++it) v = v * 100 + (*it >> 4) * 10 + (*it & 0x0F);
  return v;
}

bool bcd_digits(std::span<const std::uint8_t> octets) {
  return std::all_of(octets.begin(), octets.end(), [](std::uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; });
}

dlt645::Dlt645Frame dlt_request(std::uint8_t control, const Octets& data) {
  dlt645::Dlt645Frame f;
  f.address = kMeter;
  f.control = control;
  f.set_data(data);
  return f;
}

// Why a read reply is not the meter's answer to reading `item`, or "".
std::string dlt_read_fault(const dlt645::Dlt645Frame& reply, const DltItem& item, const DltRun& run) {
  const auto data = reply.data();
  if (reply.control != 0x91 || !(reply.address == kMeter) || data.size() != 4 + item.length ||
      !std::equal(item.wire.begin(), item.wire.end(), data.begin())) {
    return fmt::format("read of {} answered by control {:02X} with {} octets", item.di, reply.control, data.size());
  }
  const auto value = data.subspan(4);
  if (item.bcd && !bcd_digits(value)) return fmt::format("{} read as {:02X}", item.di, fmt::join(value, " "));
  // The writable item holds its curve's constant or what a master wrote.
  if (item.di == kWritableDi && bcd_value(value) != 60000 && !run.written.contains(bcd_value(value))) {
    return fmt::format("{} read as {} hundredths, never written", item.di, bcd_value(value));
  }
  return {};
}

// One round of a master: every item read, the writable one written. The fault, or "".
asio::awaitable<std::string> dlt_round(testing::DltMaster& m, DltRun& run, int index, int round) {
  for (std::size_t k = 0; k < run.items.size(); ++k) {
    const auto& item = run.items[(k + static_cast<std::size_t>(index)) % run.items.size()];
    const auto request = dlt_request(0x11, item.wire);
    auto reply = co_await m.ask(request, kLimit);
    if (!reply) co_return fmt::format("read of {}: {}", item.di, m.failure());
    if (auto fault = dlt_read_fault(*reply, item, run); !fault.empty()) co_return fault;
    ++run.answers;
  }
  // 6.2 BCD, least significant octet first, after the password and the operator code.
  const std::uint64_t hundredths = 60100 + static_cast<std::uint64_t>(index) * 100 + static_cast<std::uint64_t>(round);
  run.written.insert(hundredths);
  Octets data = wire_di(kWritableDi);
  data.insert(data.end(), {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  for (std::uint64_t v = hundredths, i = 0; i < 4; ++i, v /= 100)
    data.push_back(static_cast<std::uint8_t>((v % 10) | ((v / 10) % 10) << 4));
  const auto write = dlt_request(0x14, data);
  auto ack = co_await m.ask(write, kLimit);
  if (!ack) co_return "write: " + m.failure();
  if (ack->control != 0x94 || !(ack->address == kMeter) || !std::ranges::equal(ack->data(), wire_di(kWritableDi))) {
    co_return fmt::format("write answered by control {:02X} with {:02X}", ack->control, fmt::join(ack->data(), " "));
  }
  ++run.answers;
  co_return std::string();
}

asio::awaitable<void> dlt_restart(DltRun& run) {
  run.restarts.stopping();
  const auto stopped = co_await testing::call(run.router, "dlt_stop_device", R"({"deviceId":"dlt-1"})");
  const auto started = co_await testing::call(run.router, "dlt_start_device", R"({"deviceId":"dlt-1"})");
  if (stopped != Answer::value("null") || started != Answer::value("null")) {
    run.faults.add(fmt::format("restart: {} / {}", stopped.text, started.text));
  }
  run.restarts.started();
}

// A master past the rounds before the restart, or one that gave up: the last one starts it.
void dlt_arrive(DltRun& run, const asio::any_io_executor& ex) {
  if (++run.ready == kDltMasters) asio::co_spawn(ex, dlt_restart(run), asio::detached);
}

asio::awaitable<void> dlt_master(int index, DltRun& run) {
  const auto ex = co_await asio::this_coro::executor;
  const auto end = Clock::now() + kRunLimit;
  testing::DltMaster m(ex);
  std::uint64_t opened_at = 0;  // the restart epoch when the link opened
  int rounds = 0, after_restart = 0;
  std::string fault;
  while (fault.empty() && (rounds < kDltRounds || after_restart < kRoundsAfterRestart)) {
    if (Clock::now() > end) {
      fault = fmt::format("{} rounds, {} after the restart, when time ran out", rounds, after_restart);
      break;
    }
    if (!m.is_open()) {
      const bool up = co_await run.restarts.async_wait_up(kLimit);
      if (!up) {
        fault = "the meter did not come back";
        break;
      }
      opened_at = run.restarts.epoch();
      const bool linked = co_await m.connect(run.port, kLimit);
      if (!linked && !run.restarts.explains(opened_at)) fault = "connect: " + m.failure();
      continue;
    }
    auto round_fault = co_await dlt_round(m, run, index, rounds);
    if (!round_fault.empty()) {
      // A link the stop cut is expected; a reply that is wrong never is.
      if (m.link_lost() && run.restarts.explains(opened_at)) {
        m.close();
        ++run.relinks;
        continue;
      }
      fault = round_fault;
      break;
    }
    ++rounds;
    if (opened_at > 0) ++after_restart;
    // Every eighth master is an operator too: the page sets a value of the meter meanwhile.
    if (index % 8 == 0) {
      const auto epoch = run.restarts.epoch();
      const auto body = fmt::format(R"({{"deviceId":"dlt-1","di":"02010100","value":{}}})", 219 + rounds % 3);
      const auto set = co_await testing::call(run.router, "dlt_set_value", body);
      if (!set.ok && !run.restarts.explains(epoch)) fault = "dlt_set_value: " + set.text;
    }
    if (rounds == kRestartAfter) dlt_arrive(run, ex);
  }
  if (!fault.empty()) run.faults.add(fmt::format("master {}: {}", index, fault));
  if (rounds < kRestartAfter) dlt_arrive(run, ex);
  m.close();
}

// After the load: a new reading device is answered, an unknown item refused, both on the socket.
asio::awaitable<void> dlt_after(DltRun& run) {
  const auto ex = co_await asio::this_coro::executor;
  testing::DltMaster m(ex);
  const bool linked = co_await m.connect(run.port, kLimit);
  if (!linked) {
    run.faults.add("after the load, connect: " + m.failure());
    co_return;
  }
  const auto read = dlt_request(0x11, run.items[0].wire);
  auto reply = co_await m.ask(read, kLimit);
  if (!reply || !dlt_read_fault(*reply, run.items[0], run).empty())
    run.faults.add("after the load, the read went wrong: " + m.failure());
  const auto unknown = dlt_request(0x11, wire_di("04000999"));
  auto refused = co_await m.ask(unknown, kLimit);
  if (!refused || refused->control != 0xD1)
    run.faults.add("after the load, an unknown item was not refused: " + m.failure());
}

// 64 reading devices at once reading every item and writing the writable one while the tick and
// the page change values; the meter is stopped and started in the middle and every device
// reconnects.
TEST(AppDltLoad, SixtyFourMastersReadAndWriteWhileTheMeterRestarts) {
  Program program;
  const auto port = testing::free_port();
  use_demo(program.router, "get_dlt_project", "set_dlt_project", [port](json& p) {
    p["tickIntervalMs"] = 20;
    p["devices"][0]["connection"]["port"] = port;
  });
  // Only the reading device after the restart asks for this item.
  auto events = program.watch_events("brask:dlt:frame", [](const json& p) { return p["di"] == "04000999"; });
  ASSERT_EQ(invoke(program.router, "dlt_start_device", R"({"deviceId":"dlt-1"})"), Answer::value("null"));

  Faults faults;
  DltRun run{program.router, port, {}, faults};
  for (const auto& item : json::parse(invoke(program.router, "dlt_items", R"({"deviceId":"dlt-1"})").text)) {
    const auto di = item["di"].get<std::string>();
    run.items.push_back({di, wire_di(di), item["bytes"].size(), item["format"]["kind"] == "bcd"});
  }
  ASSERT_EQ(run.items.size(), 6u);
  asio::io_context ioc;
  const auto t0 = Clock::now();
  for (int i = 0; i < kDltMasters; ++i) run_task(ioc, dlt_master(i, run), faults);
  ioc.run_for(kRunLimit + 5s);
  const auto load_time = Clock::now() - t0;
  ASSERT_TRUE(ioc.stopped()) << "masters still working";
  ioc.restart();
  run_task(ioc, dlt_after(run), faults);
  ioc.run_for(kRunLimit);

  EXPECT_EQ(faults.size(), 0u) << faults.text();
  EXPECT_EQ(run.restarts.stops(), 1u);
  EXPECT_GE(run.relinks, std::uint64_t{kDltMasters}) << "every master lost its link to the stop";
  EXPECT_TRUE(events.get()) << "the records after the restart never reached the events socket";
  const auto snap = json::parse(invoke(program.router, "dlt_snapshot").text);
  EXPECT_EQ(snap["devices"][0]["running"], true) << snap.dump();
  std::cout << fmt::format("{} masters, {} answers in {} ms, {} links reopened after the restart\n", kDltMasters,
                           run.answers, std::chrono::duration_cast<std::chrono::milliseconds>(load_time).count(),
                           run.relinks);
  invoke(program.router, "dlt_stop");
}

// ---- Modbus TCP ----

constexpr int kModbusThreads = 8;
constexpr int kModbusPerThread = 8;
constexpr int kModbusMasters = kModbusThreads * kModbusPerThread;
constexpr int kModbusRounds = 10;

struct ModbusRun {
  Router& router;
  std::uint16_t port;
  Faults& faults;
  testing::DeviceRestarts restarts;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;  // masters past the rounds before the restart, or given up
  std::atomic<std::uint64_t> answers{0};
  std::atomic<std::uint64_t> relinks{0};
  void arrive() {
    std::lock_guard lock(mu);
    ++ready;
    cv.notify_all();
  }
};

struct ModbusMaster {
  int index = 0;
  modbus_t* ctx = nullptr;
  bool linked = false;
  bool failed = false;
  std::uint64_t opened_at = 0;
  int rounds = 0;
  int after_restart = 0;
  bool done() const { return failed || (rounds >= kModbusRounds && after_restart >= kRoundsAfterRestart); }
};

struct RoundFault {
  std::string what;
  bool link = false;  // the link failed (not a wrong answer)
};

// One round of libmodbus requests: the master's own registers and coils written and read back,
// the simulated input registers read.
RoundFault modbus_round(modbus_t* ctx, int index, int round, ModbusRun& run) {
  auto failed = [](const char* what) {
    // libmodbus's own codes mean a malformed or refused answer; the rest are the link's.
    return RoundFault{fmt::format("{}: {}", what, modbus_strerror(errno)), errno < MODBUS_ENOBASE};
  };
  const int base = 1000 + 8 * index;
  std::uint16_t regs[8], regs_back[8];
  std::uint8_t bits[8], bits_back[8];
  for (int k = 0; k < 8; ++k) {
    regs[k] = static_cast<std::uint16_t>(index << 8 | ((round + k) & 0xFF));
    bits[k] = static_cast<std::uint8_t>((index + round + k) % 3 == 0);
  }
  if (modbus_write_registers(ctx, base, 8, regs) != 8) return failed("write registers");
  if (modbus_read_registers(ctx, base, 8, regs_back) != 8) return failed("read registers");
  if (!std::equal(regs, regs + 8, regs_back))
    return {fmt::format("registers {} read back as {}", base, fmt::join(regs_back, ","))};
  if (modbus_write_bits(ctx, base, 8, bits) != 8) return failed("write coils");
  if (modbus_read_bits(ctx, base, 8, bits_back) != 8) return failed("read coils");
  if (!std::equal(bits, bits + 8, bits_back))
    return {fmt::format("coils {} read back as {}", base, fmt::join(bits_back, ","))};
  std::uint16_t inputs[3];
  if (modbus_read_input_registers(ctx, 0, 3, inputs) != 3) return failed("read input registers");
  if (inputs[2] > 100) return {fmt::format("ramp input register read as {}", inputs[2])};  // its curve stays in 0..100
  run.answers += 5;
  return {};
}

// A thread of masters taking turns; the thread's operator reads and writes a register of its own
// through the page's commands between turns.
void modbus_masters(int thread, ModbusRun& run) {
  std::vector<ModbusMaster> masters(kModbusPerThread);
  for (int k = 0; k < kModbusPerThread; ++k) {
    masters[k].index = thread * kModbusPerThread + k;
    masters[k].ctx = modbus_new_tcp("127.0.0.1", run.port);
    modbus_set_slave(masters[k].ctx, 1);
    modbus_set_response_timeout(masters[k].ctx, std::chrono::seconds(kLimit).count(), 0);
  }
  auto give_up = [&run](ModbusMaster& m, const std::string& why) {
    run.faults.add(fmt::format("master {}: {}", m.index, why));
    if (m.rounds < kRestartAfter) run.arrive();
    m.failed = true;
  };
  const auto end = Clock::now() + kRunLimit;
  for (int turn = 0; !std::all_of(masters.begin(), masters.end(), [](const auto& m) { return m.done(); }); ++turn) {
    if (Clock::now() > end) {
      for (auto& m : masters) {
        if (!m.done())
          give_up(m, fmt::format("{} rounds, {} after the restart, when time ran out", m.rounds, m.after_restart));
      }
      break;
    }
    for (auto& m : masters) {
      if (m.done()) continue;
      if (!m.linked) {
        if (!run.restarts.wait_up(kLimit)) {
          give_up(m, "the device did not come back");
          continue;
        }
        m.opened_at = run.restarts.epoch();
        m.linked = modbus_connect(m.ctx) == 0;
        if (!m.linked && !run.restarts.explains(m.opened_at))
          give_up(m, fmt::format("connect: {}", modbus_strerror(errno)));
        continue;
      }
      const auto fault = modbus_round(m.ctx, m.index, m.rounds, run);
      if (!fault.what.empty()) {
        if (fault.link && run.restarts.explains(m.opened_at)) {
          modbus_close(m.ctx);
          m.linked = false;
          ++run.relinks;
        } else {
          give_up(m, fault.what);
        }
        continue;
      }
      ++m.rounds;
      if (m.opened_at > 0) ++m.after_restart;
      if (m.rounds == kRestartAfter) run.arrive();
    }
    const auto epoch = run.restarts.epoch();
    const auto address = 9000 + thread;  // the demo unit has registers 0..9999
    const auto written = invoke(
        run.router, "write_device",
        fmt::format(
            R"({{"command":{{"deviceId":"dev-1","unitId":1,"area":"holding_registers","address":{},"values":[{}]}}}})",
            address, turn));
    const auto read = invoke(run.router, "read_device",
                             fmt::format(R"({{"command":["dev-1",1,"holding_registers",{},1]}})", address));
    if ((written != Answer::value("null") ||
         read != Answer::value(fmt::format(R"({{"type":"registers","values":[{}]}})", turn))) &&
        !run.restarts.explains(epoch)) {
      run.faults.add(fmt::format("operator {}: {} / {}", thread, written.text, read.text));
    }
  }
  for (auto& m : masters) modbus_free(m.ctx);
}

// 64 libmodbus masters at once writing and reading back their own registers and coils and
// reading the simulated ones, while the tick and the page change values; the device is stopped
// and started in the middle and every master reconnects.
TEST(AppModbusLoad, SixtyFourMastersReadAndWriteWhileTheDeviceRestarts) {
  Program program;
  const auto port = testing::free_port();
  use_demo(program.router, "get_project", "set_project", [port](json& p) {
    p["tick_interval_ms"] = 20;
    p["devices"][0]["connection"]["port"] = port;
  });
  // Only the master after the restart writes a single register.
  auto events =
      program.watch_events("brask:frame", [](const json& p) { return p["direction"] == "send" && p["function"] == 6; });
  ASSERT_EQ(invoke(program.router, "start_device", R"({"deviceId":"dev-1"})"), Answer::value("null"));

  Faults faults;
  ModbusRun run{program.router, port, faults};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kModbusThreads; ++t) threads.emplace_back(modbus_masters, t, std::ref(run));
  {
    std::unique_lock lock(run.mu);
    EXPECT_TRUE(run.cv.wait_for(lock, kRunLimit, [&] { return run.ready == kModbusMasters; })) << run.ready;
  }
  run.restarts.stopping();
  const auto stopped = invoke(program.router, "stop_device", R"({"deviceId":"dev-1"})");
  const auto started = invoke(program.router, "start_device", R"({"deviceId":"dev-1"})");
  run.restarts.started();
  EXPECT_EQ(stopped, Answer::value("null"));
  EXPECT_EQ(started, Answer::value("null"));
  for (auto& t : threads) t.join();
  const auto load_time = Clock::now() - t0;

  // Still serving: a new master's single write is answered and reaches the events socket.
  modbus_t* probe = modbus_new_tcp("127.0.0.1", port);
  modbus_set_response_timeout(probe, std::chrono::seconds(kLimit).count(), 0);
  ASSERT_EQ(modbus_connect(probe), 0) << modbus_strerror(errno);
  EXPECT_EQ(modbus_write_register(probe, 9990, 0xBEEF), 1) << modbus_strerror(errno);
  std::uint16_t back = 0;
  EXPECT_EQ(modbus_read_registers(probe, 9990, 1, &back), 1) << modbus_strerror(errno);
  EXPECT_EQ(back, 0xBEEF);
  modbus_close(probe);
  modbus_free(probe);

  EXPECT_EQ(faults.size(), 0u) << faults.text();
  EXPECT_GE(run.relinks.load(), std::uint64_t{kModbusMasters}) << "every master lost its link to the stop";
  EXPECT_TRUE(events.get()) << "the records after the restart never reached the events socket";
  const auto snap = json::parse(invoke(program.router, "snapshot").text);
  EXPECT_EQ(snap["devices"][0]["running"], true) << snap.dump();
  std::cout << fmt::format("{} masters, {} answers in {} ms, {} links reopened after the restart\n", kModbusMasters,
                           run.answers.load(), std::chrono::duration_cast<std::chrono::milliseconds>(load_time).count(),
                           run.relinks.load());
  invoke(program.router, "stop");
}

}  // namespace
}  // namespace velk::app
