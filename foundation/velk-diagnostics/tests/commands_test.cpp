/*
 * Checks the diagnostics commands from input to output: records, providers and a fake probe go
 * into a Diagnostics object, and the tail, report, snapshot and health events that come out are
 * compared as JSON text or as ordered key lists. The fixture gives each of its tests a fresh
 * Diagnostics on its own temporary directory. Time text, verdict summary, event payload and emit
 * gate are checked as plain functions without it. The health task calls back from another thread,
 * so what it delivers is collected under a mutex, and the tests abort and join it before the
 * captured locals go out of scope.
 */
#include "velk/diag/commands.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_probe.hpp"
#include "test_util.hpp"
#include "velk/async/clock.hpp"
#include "velk/async/mutex.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/spawn.hpp"
#include "velk/diag/providers.hpp"
#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"

namespace velk::diag {
namespace {

using namespace std::chrono_literals;
using testing::FakeProbe;
using testing::TempDir;

// Returns the keys in the order the object holds them, so a comparison covers member order as well
// as the set of names.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.get_object()) out.push_back(m.key);
  return out;
}

class CommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  Diagnostics diag;

  // Only the core count is set. The other probe answers keep their defaults, so the webview2 query
  // returns nothing, and that is the source of the webview2_unknown finding expected further down.
  void SetUp() override {
    probe->cores = 4;
    DiagConfig c;
    c.dir = dir.path();
    c.probe = probe;
    diag = Diagnostics::init(c);
  }
};

// The command clamps its limit: 0 counts as 1 and 1000 counts as 500. An empty blackbox gives an
// empty array whatever the limit.
TEST_F(CommandsTest, BlackboxTailBounds) {
  EXPECT_EQ(json::write(diag_blackbox(diag, 10)), "[]");
  EXPECT_EQ(json::write(diag_blackbox(diag, 0)), "[]");
  for (int i = 0; i < 1000; ++i) diag.record(log::Level::Info, "velk_x", "m" + std::to_string(i));
  diag.record(log::Level::Warn, "velk_x", "last", json::parse(R"({"k":1})").value());

  auto one = diag_blackbox(diag, 0);
  ASSERT_EQ(one.get_array().size(), 1u);
  EXPECT_EQ(keys_of(one.get_array()[0]), (std::vector<std::string>{"t_ms", "lvl", "target", "msg", "fields"}));
  EXPECT_EQ(one.get_array()[0].find("msg")->get_string(), "last");

  auto many = diag_blackbox(diag, 1000);
  ASSERT_EQ(many.get_array().size(), 500u);
  // There are 1001 records, m0 to m999 and then "last". The newest 500 are "last" and the 499 from
  // m501 to m999, listed oldest first, so m501 leads.
  EXPECT_EQ(many.get_array()[0].find("msg")->get_string(), "m501");
  // A record without fields leaves the member out instead of writing null.
  EXPECT_EQ(keys_of(many.get_array()[0]), (std::vector<std::string>{"t_ms", "lvl", "target", "msg"}));
  EXPECT_EQ(diag_blackbox(diag, 3).get_array().size(), 3u);
}

// The report sorts its keys at every level checked here, unlike the blackbox command, which keeps
// the record's own order.
TEST_F(CommandsTest, ReportMembersAndFixedTexts) {
  // Registered in reverse alphabetical order, so the sorted app_stats keys below cannot come from
  // the order of registration.
  diag.register_provider("modbus_devices", []() -> async::Task<json::Value> { co_return summary_answer(0, {}); });
  diag.register_provider("dlt_devices", []() -> async::Task<json::Value> { co_return summary_answer(0, {}); });
  diag.record(log::Level::Info, "velk_x", "hello");
  // One credential is a direct field and the other sits in a nested object under a longer key, so
  // the text search below covers both depths.
  diag.record(log::Level::Warn, "velk_opcua", "login refused",
              json::parse(R"({"user":"op","password":"hunter2","session":{"user_password":"hunter2"}})").value());
  auto text = async::block_on(diag_report(diag));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->starts_with("{\n  \"app\": {\n    \"build\": \"release\",\n    \"id\": \"brask-one\",\n")) << *text;
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_EQ(text->find("hunter2"), std::string::npos);  // credentials never reach the report
  // Parsed back from the text, so the key checks see what a reader of the report would see.
  auto v = json::parse(*text).value();
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{"app", "app_stats", "blackbox", "env", "generated_at", "generated_at_ms",
                                      "prev_run", "privacy", "process", "schema_version", "streams", "verdict"}));
  EXPECT_EQ(keys_of(*v.find("app")),
            (std::vector<std::string>{"build", "id", "pid", "started_at", "uptime_s", "version"}));
  EXPECT_EQ(v.find("app")->find("version")->get_string(), "0.1.9");
  EXPECT_EQ(keys_of(*v.find("app_stats")), (std::vector<std::string>{"dlt_devices", "modbus_devices"}));
  EXPECT_EQ(json::write(*v.find("app_stats")->find("modbus_devices")), R"({"count":0,"runtimes":[]})");
  EXPECT_EQ(keys_of(*v.find("blackbox")), (std::vector<std::string>{"file", "io_errors", "tail"}));
  EXPECT_EQ(v.find("blackbox")->find("file")->get_string(), "brask-one-diag.jsonl");
  EXPECT_EQ(keys_of(v.find("blackbox")->find("tail")->get_array()[0]),
            (std::vector<std::string>{"lvl", "msg", "t_ms", "target"}));
  EXPECT_EQ(keys_of(*v.find("env")),
            (std::vector<std::string>{"arch", "collected_at_ms", "cores", "gpu_adapters", "os", "ram_total_mb",
                                      "rdp_session", "software_rendering_suspect", "webview2"}));
  EXPECT_EQ(keys_of(*v.find("prev_run")), (std::vector<std::string>{"abnormal_exit", "had_panic", "liveness_unknown",
                                                                    "malformed_lines", "prev_pid", "tail"}));
  // The fixture never calls check_previous_run, so there is no earlier process to name and the
  // member is null rather than absent.
  EXPECT_TRUE(v.find("prev_run")->find("prev_pid")->is_null());
  EXPECT_EQ(
      json::write(*v.find("privacy")),
      R"({"note":"environment, metrics and error text only; no project config, no frame/register data","payload_data_included":false})");
  EXPECT_EQ(keys_of(*v.find("process")), (std::vector<std::string>{"history", "self_proc", "tree"}));
  EXPECT_EQ(json::write(*v.find("schema_version")), "1");
  EXPECT_EQ(json::write(*v.find("streams")), "[]");
  // A single info finding does not lower the health from ok, but it still counts in the summary
  // and is named there.
  EXPECT_EQ(
      json::write(*v.find("verdict")),
      R"({"findings":[{"detail":{"note":"runtime version not found in registry"},"id":"webview2_unknown","severity":"info"}],"health":"ok","summary":"0 crit, 0 warn, 1 info: webview2_unknown"})");
  const auto& gen = v.find("generated_at")->get_string();
  // Both members must come from one reading of the clock. Two readings could fall on either side
  // of a second boundary and disagree.
  EXPECT_EQ(gen, utc_text(*v.find("generated_at_ms")->as_u64()));
  // Ten characters of date, the T, eight of time and the Z make 20, so there is no fraction of a
  // second.
  EXPECT_EQ(gen.size(), 20u);
}

TEST(Texts, UtcAndSummary) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 2;
  // timegm reads the fields as UTC whatever the local time zone. The extra 123 ms must be cut off,
  // not rounded into the text.
  auto ms = static_cast<std::uint64_t>(::timegm(&tm)) * 1000 + 123;
  EXPECT_EQ(utc_text(ms), "2025-03-07T09:05:02Z");
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");

  Verdict v;
  EXPECT_EQ(verdict_summary(v), "no issues detected");
  // The counts go by severity, while the ids follow in the order of the findings.
  v.findings = {{"a", Severity::Crit, {}}, {"b", Severity::Warn, {}}};
  EXPECT_EQ(verdict_summary(v), "1 crit, 1 warn, 0 info: a, b");
}

// The event has a fixed member order that is not alphabetical, so the whole text is compared.
TEST(HealthEvent, PayloadMemberOrder) {
  Verdict v;
  v.level = HealthLevel::Warn;
  // The second finding has a null detail, and the payload then drops that member. Unset stream
  // numbers are treated differently: they stay in as null.
  v.findings = {{"dirty_prev_run", Severity::Warn, json::parse(R"({"panic_evidence":false})").value()},
                {"bare", Severity::Info, json::Value(nullptr)}};
  v.process.self_rss_mb = 12.3;
  v.process.tree_rss_mb = 20.0;
  // JSON has no form for NaN, so the payload must turn it into null to stay parseable.
  v.process.tree_cpu_pct = std::nan("");
  v.process.tree_proc_count = 1;
  // expected_hz and stalled_for_s are left unset here and come out as null.
  StreamGate s;
  s.key = "k";
  s.actual_hz = 2.5;
  s.gate = "g";
  s.gate_open = false;
  v.streams = {s};
  EXPECT_EQ(
      diag_update_payload(v),
      R"({"health":{"level":"warn","findings":[{"id":"dirty_prev_run","severity":"warn","detail":{"panic_evidence":false}},{"id":"bare","severity":"info"}]},)"
      R"("proc_brief":{"self_rss_mb":12.3,"tree_rss_mb":20.0,"tree_cpu_pct":null,"tree_procs":1},)"
      R"("streams":[{"key":"k","expected_hz":null,"actual_hz":2.5,"gate":"g","gate_open":false,"stalled_for_s":null}]})");
}

// The gate opens for the first call, for a change of level, and once 10 s have passed since the
// last event it let through. Refused calls do not restart that wait.
TEST(HealthEvent, EmitGateTable) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    int at_s;
    HealthLevel level;
    bool emits;
  };
  // The event at 5 blocks 10 and allows 15, which blocks 20 and allows 25. The change to err at 30
  // passes after only 5 s, 35 is blocked, and the change back passes at 36. The last row steps
  // back to 1, before the last event, and must stay quiet.
  const Step steps[] = {
      {5, HealthLevel::Ok, true},    {10, HealthLevel::Ok, false}, {15, HealthLevel::Ok, true},
      {20, HealthLevel::Ok, false},  {25, HealthLevel::Ok, true},  {30, HealthLevel::Err, true},
      {35, HealthLevel::Err, false}, {36, HealthLevel::Ok, true},  {1, HealthLevel::Ok, false},
  };
  // One gate serves all rows, so each expectation depends on the rows before it and their order
  // cannot be changed.
  EmitGate gate;
  for (const auto& s : steps)
    EXPECT_EQ(gate.should_emit(t0 + std::chrono::seconds(s.at_s), s.level), s.emits) << "at " << s.at_s;
}

// Runs on the real clock with a short poll interval and looks only at the first event, because the
// number of cycles depends on the machine's load.
TEST_F(CommandsTest, HealthTaskEmitsDiagUpdate) {
  DiagConfig c;
  c.dir = dir.path() / "fast";
  c.probe = probe;
  c.poll_interval = 20ms;
  auto fast = Diagnostics::init(c);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  auto handle = async::spawn(health_task(fast, [&](std::string_view ev, std::string payload) {
    std::lock_guard lk(mu);
    seen.emplace_back(std::string(ev), std::move(payload));
  }));
  // Waits at most about 2 s. The lock is dropped before each sleep, otherwise the callback could
  // hardly get in to add its event.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(mu);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The callback holds references to mu and seen, so the task must have ended before this function
  // returns. abort only asks for that; join waits for it.
  handle.abort();
  async::block_on(handle.join());
  std::lock_guard lk(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].first, "diag:update");
  EXPECT_TRUE(seen[0].second.starts_with(R"({"health":{"level":"ok","findings":[{"id":"webview2_unknown")"))
      << seen[0].second;
  // A cycle also stores its verdict in the Diagnostics, where other commands can find it.
  EXPECT_TRUE(fast.last_verdict().has_value());
}

// The same gate rule seen through the task: with the manual clock a cycle runs only when the test
// moves time on, so each count is exact.
TEST_F(CommandsTest, HealthTaskPaceOnADrivenClock) {
  async::ManualClock clock;
  std::mutex mu;
  std::vector<std::string> levels;  // the level of each emitted event
  auto handle = async::spawn(health_task(
      diag,
      [&](std::string_view ev, std::string payload) {
        auto v = json::parse(payload).value();
        std::lock_guard lk(mu);
        levels.push_back(std::string(ev) + " " + v.find("health")->find("level")->get_string());
      },
      &clock));
  // Waits up to about 2 s for the task to be asleep on the clock. Advancing earlier would miss it,
  // because it would then start its sleep from the later time.
  auto wait_asleep = [&] {
    for (int i = 0; i < 1000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(clock.sleepers(), 1u);
  };
  struct Step {
    int at_s;
    bool timeout_before;  // a provider time-out raises the level to err
    // The full list of events so far, not only those this cycle adds.
    std::vector<std::string> emitted;
  };
  // The ok events at 5 and 15 are 10 s apart. The time-out before 20 changes the level and passes
  // at once, 25 is too soon, and 30 repeats err because 10 s have passed since 20.
  const Step steps[] = {
      {5, false, {"diag:update ok"}},
      {10, false, {"diag:update ok"}},
      {15, false, {"diag:update ok", "diag:update ok"}},
      {20, true, {"diag:update ok", "diag:update ok", "diag:update err"}},
      {25, false, {"diag:update ok", "diag:update ok", "diag:update err"}},
      {30, false, {"diag:update ok", "diag:update ok", "diag:update err", "diag:update err"}},
  };
  wait_asleep();
  for (const auto& s : steps) {
    // Recorded while the task sleeps, so the coming cycle is the first to count it.
    if (s.timeout_before) diag.record_error("modsim dev-1");
    clock.advance(5s);  // wakes the task; it sleeps again once the cycle is over
    wait_asleep();
    std::lock_guard lk(mu);
    EXPECT_EQ(levels, s.emitted) << "cycle at " << s.at_s << " s";
  }
  handle.abort();
  async::block_on(handle.join());
}

// A simulator runtime whose typed status takes its internal lock, and may hang holding it.
struct FakeStatus {
  std::uint64_t active = 0, configured = 0;
};
// A runtime's status as a provider shapes it: diagnostics take it as it comes.
json::Value shape(std::initializer_list<std::pair<std::string, std::uint64_t>> members) {
  json::Object o;
  for (const auto& [key, value] : members) o.push_back(key, json::Value(value));
  return json::Value(std::move(o));
}
// Stands in for a runtime that can hang while it holds its lock. It shows whether giving up on a
// status also gives up the lock.
struct FakeRuntime {
  async::Mutex lock;
  bool hang = false;
  async::Task<FakeStatus> device_statuses() {
    // The guard lives in the coroutine frame and is held across the sleep below. Destroying the
    // abandoned frame is what releases the lock.
    auto guard = co_await lock.lock();
    if (hang) co_await async::sleep(1h);
    co_return FakeStatus{1, 1};
  }
  async::Task<json::Value> status() {
    // Passes the typed task on without awaiting it, so the lock is not taken here but when the
    // resulting task runs.
    return status_as_json(device_statuses(), [](const FakeStatus& s) {
      return shape({{"active_devices", s.active}, {"configured_devices", s.configured}});
    });
  }
};

TEST_F(CommandsTest, SnapshotWithHangingProviderReturnsAfterLimitAndFreesLock) {
  auto hanging = std::make_shared<FakeRuntime>();
  hanging->hang = true;
  auto healthy = std::make_shared<FakeRuntime>();
  // A copy is a second handle to the same state. The provider needs it to report time-outs, and as
  // the provider is itself stored in that state, the two keep each other alive.
  Diagnostics d = diag;
  diag.register_provider("modbus_devices", [d, hanging, healthy]() -> async::Task<json::Value> {
    json::Array runtimes;
    // The statuses are awaited one after the other, so the hanging one uses up its limit before
    // the healthy one is asked. A failed first answer must not cost the second.
    auto first = bounded_status(d, "modsim", "dev-1", hanging->status());
    json::Value hung = co_await std::move(first);
    runtimes.push_back(summary_entry("dev-1", std::move(hung)));
    auto second = bounded_status(d, "modsim", "dev-2", healthy->status());
    json::Value answered = co_await std::move(second);
    runtimes.push_back(summary_entry("dev-2", std::move(answered)));
    co_return summary_answer(2, std::move(runtimes));
  });
  diag.register_provider("iec104_devices", []() -> async::Task<json::Value> {
    json::Array runtimes;
    runtimes.push_back(summary_entry("iec-1", shape({{"clients", 2}, {"points", 10}, {"port", 2404}})));
    co_return summary_answer(1, std::move(runtimes));
  });

  EXPECT_FALSE(diag.last_verdict().has_value());
  const auto start = std::chrono::steady_clock::now();
  auto snap = async::block_on(diag_snapshot(diag));
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit is about 2 s and only one status hangs. The upper bound shows that the hour-long
  // sleep was not waited out.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);

  EXPECT_EQ(keys_of(snap), (std::vector<std::string>{"app_stats", "env", "health", "process", "streams", "uptime_s"}));
  // The time-out becomes a snapshot_unavailable entry in its place, and the count stays 2.
  // Providers are sorted by name, although modbus_devices was registered first.
  EXPECT_EQ(
      json::write(*snap.find("app_stats")),
      R"({"iec104_devices":{"count":1,"runtimes":[{"id":"iec-1","runtime":{"clients":2,"points":10,"port":2404}}]},)"
      R"("modbus_devices":{"count":2,"runtimes":[{"id":"dev-1","runtime":{"snapshot_unavailable":true}},)"
      R"({"id":"dev-2","runtime":{"active_devices":1,"configured_devices":1}}]}})");

  auto errors = diag.blackbox().tail(10);
  ASSERT_EQ(errors.size(), 1u);
  // The time-out leaves one error record that names the runtime kind and the id given to
  // bounded_status. Doubled braces in the pattern are literal braces to fmt.
  EXPECT_EQ(
      errors[0].write_json_line().value(),
      fmt::format(
          R"({{"t_ms":{},"lvl":"ERROR","target":"app","msg":"snapshot_timeout","fields":{{"detail":"modsim dev-1"}}}})",
          errors[0].t_ms));
  EXPECT_EQ(diag.error_times().size(), 1u);

  // the abandoned status computation released the runtime's lock
  EXPECT_TRUE(hanging->lock.try_lock().has_value());

  // the snapshot evaluated on the spot (no health cycle yet); the timeout weighs from now on
  EXPECT_TRUE(diag.last_verdict().has_value());
  auto v = evaluate(diag);
  // One recorded time-out is enough for a finding, and it is listed first.
  EXPECT_EQ(v.findings.front().id, "host_call_timeout");
  diag.state().providers.clear();  // the provider holds the handle: break the cycle
}

}  // namespace
}  // namespace velk::diag
