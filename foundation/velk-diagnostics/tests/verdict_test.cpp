/*
 * Checks how raw figures become a verdict, at three depths. Hand-built inputs go straight into
 * apply_rules and rss_slope; a Diagnostics fed by a FakeProbe goes through evaluate and
 * collect_stream_figures; and LinuxProbe reads the real process and children forked for the
 * purpose. RuleInputs refers to its figures by pointer, so they have to outlive the apply_rules
 * call. Evaluations build on each other: history grows, and event and lag counts are taken
 * relative to the previous one, so the order of calls within a test matters.
 */
#include "velk/diag/verdict.hpp"

#include <sys/wait.h>
#include <future>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_probe.hpp"
#include "test_util.hpp"
#include "velk/diag/diagnostics.hpp"
#include "velk/json/writer.hpp"

namespace velk::diag {
namespace {

using namespace std::chrono_literals;
using testing::FakeProbe;
using testing::TempDir;

// "id:severity" of each finding, in order.
std::string summary(const std::vector<Finding>& fs) {
  std::string out;
  for (const auto& f : fs) {
    if (!out.empty()) out += " ";
    out += f.id + ":" + std::string(to_string(f.severity));
  }
  return out;
}

// Evenly spaced samples, so that the slope is known exactly: line(3, 100, 5) gives 100, 105, 110.
std::vector<double> line(std::size_t n, double start, double step) {
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + step * static_cast<double>(i));
  return v;
}

// One row of the rule table. The process, streams and env pointers inside `in` are filled in by
// the test loop, not by the row.
struct Scenario {
  const char* name;
  ProcessFigures process;
  std::vector<StreamGate> streams;
  Environment env;
  RuleInputs in;
  const char* expected;  // summary()
  HealthLevel level;
};

Environment with_webview(std::string pv) {
  Environment e;
  e.webview2 = Webview2Info{std::move(pv), "HKLM"};
  return e;
}

// The factor 5.0 is the seconds between two samples, so the fitted slope comes out as slope_per_s
// again. mem(600, 2.5) gives a history of 600, 612.5 and so on up to 662.5, while tree_rss_mb
// stays at 600.
ProcessFigures mem(double rss, double slope_per_s, std::size_t points = 6) {
  ProcessFigures p;
  p.tree_rss_mb = rss;
  p.history_rss_mb = line(points, rss, slope_per_s * 5.0);
  return p;
}

// With a constant history, averages over different windows agree, so only the length n and the
// value decide the outcome.
ProcessFigures cpu(std::size_t n, double value) {
  ProcessFigures p;
  p.history_cpu_pct = std::vector<double>(n, value);
  return p;
}

// An empty `hz` means no expected rate, and an empty `stalled` means the stream is not stalled.
// `actual` matters to the event storm rule alone.
StreamGate stream(std::string key, std::optional<double> hz, std::optional<double> stalled, double actual = 0) {
  StreamGate s;
  s.key = std::move(key);
  s.expected_hz = hz;
  s.stalled_for_s = stalled;
  s.actual_hz = actual;
  return s;
}

TEST(Verdict, RuleTable) {
  const Environment none_env = with_webview("120.0");  // silences webview2_unknown
  RuleInputs base;
  base.capacity = 800;
  // Works on a copy of base, so one row's change does not reach the others.
  auto in = [&](auto f) {
    RuleInputs r = base;
    f(r);
    return r;
  };
  // Rows sit on or just beside a threshold. Processor load needs 36 samples, three minutes at five
  // seconds each: 35 samples of 5000 stay silent. Of a capacity of 800, 320 warns and 319.9 does
  // not. Growth of 2.5 MB/s warns at 600 MB, yet 3.0 is silent at 400 MB, so the warning also
  // depends on size, whereas 4.0 is critical even at 10 MB. A 1 Hz stream silent for 4 s raises
  // nothing although a 10 Hz one does at 3 s, as the limit is wider for slow streams.
  std::vector<Scenario> cases = {
      {"defaults: webview2 unknown only", {}, {}, Environment{}, base, "webview2_unknown:info", HealthLevel::Ok},
      {"no WebView2 on this platform", {}, {}, Environment{.webview2_possible = false}, base, "", HealthLevel::Ok},
      {"no finding", {}, {}, none_env, base, "", HealthLevel::Ok},
      {"rss at crit floor", mem(1536.0, 0), {}, none_env, base, "mem_growth:crit", HealthLevel::Err},
      {"rss 600 slope 2.5", mem(600, 2.5), {}, none_env, base, "mem_growth:warn", HealthLevel::Warn},
      {"rss 400 slope 3.0", mem(400, 3.0), {}, none_env, base, "", HealthLevel::Ok},
      {"slope 4.0", mem(10, 4.0), {}, none_env, base, "mem_growth:crit", HealthLevel::Err},
      {"three points give no slope", mem(600, 9.0, 3), {}, none_env, base, "", HealthLevel::Ok},
      {"35 cpu entries", cpu(35, 5000), {}, none_env, base, "", HealthLevel::Ok},
      {"avg36 at capacity", cpu(36, 800), {}, none_env, base, "cpu_sustained:crit", HealthLevel::Err},
      {"avg24 at warn", cpu(36, 320), {}, none_env, base, "cpu_sustained:warn", HealthLevel::Warn},
      {"avg24 below warn", cpu(36, 319.9), {}, none_env, base, "", HealthLevel::Ok},
      {"pv 109 outdated", {}, {}, with_webview("109.0.1518.78"), base, "webview2_outdated:warn", HealthLevel::Warn},
      {"pv 110 current", {}, {}, with_webview("110.0.1587.41"), base, "", HealthLevel::Ok},
      {"pv +109", {}, {}, with_webview("+109.2"), base, "webview2_outdated:warn", HealthLevel::Warn},
      {"pv letters", {}, {}, with_webview("abc"), base, "", HealthLevel::Ok},
      {"stall at threshold", {}, {stream("s", 10, 3.0)}, none_env, base, "stream_stall:crit", HealthLevel::Err},
      {"stall below", {}, {stream("s", 10, 2.9)}, none_env, base, "", HealthLevel::Ok},
      {"stall slow stream", {}, {stream("s", 1, 4.0)}, none_env, base, "", HealthLevel::Ok},
      {"storm",
       {},
       {stream("a", std::nullopt, std::nullopt, 200.5)},
       none_env,
       base,
       "event_storm:warn",
       HealthLevel::Warn},
      {"one timeout",
       {},
       {},
       none_env,
       in([](RuleInputs& r) { r.timeouts_60s = 1; }),
       "host_call_timeout:crit",
       HealthLevel::Err},
      {"9 errors", {}, {}, none_env, in([](RuleInputs& r) { r.errors_60s = 9; }), "", HealthLevel::Ok},
      {"10 errors",
       {},
       {},
       none_env,
       in([](RuleInputs& r) { r.errors_60s = 10; }),
       "error_burst:warn",
       HealthLevel::Warn},
      {"30 errors",
       {},
       {},
       none_env,
       in([](RuleInputs& r) { r.errors_60s = 30; }),
       "error_burst:crit",
       HealthLevel::Err},
      {"dirty, no panic",
       {},
       {},
       none_env,
       in([](RuleInputs& r) { r.dirty_prev_run = true; }),
       "dirty_prev_run:warn",
       HealthLevel::Warn},
      {"dirty, panic before",
       {},
       {},
       none_env,
       in([](RuleInputs& r) { r.dirty_prev_run = r.had_panic = true; }),
       "dirty_prev_run:crit",
       HealthLevel::Err},
      {"dirty, panic now",
       {},
       {},
       none_env,
       in([](RuleInputs& r) { r.dirty_prev_run = r.panicked = true; }),
       "dirty_prev_run:crit",
       HealthLevel::Err},
      {"panic alone", {}, {}, none_env, in([](RuleInputs& r) { r.panicked = true; }), "", HealthLevel::Ok},
      {"lag", {}, {}, none_env, in([](RuleInputs& r) { r.lagged_recent = 7; }), "forwarder_lag:info", HealthLevel::Ok},
      {"sorted by severity, stable",
       {},
       {},
       Environment{},
       in([](RuleInputs& r) {
         // Triggers one finding of each severity, with the default environment supplying the info
         // one, so the expected text shows the order crit, warn, info.
         r.timeouts_60s = 1;
         r.dirty_prev_run = true;
       }),
       "host_call_timeout:crit dirty_prev_run:warn webview2_unknown:info",
       HealthLevel::Err},
  };
  for (auto& c : cases) {
    // The pointers are set only now, when each scenario has its final place in the vector.
    // Building the vector from the list copies the rows, so addresses taken earlier would refer to
    // the list's elements.
    c.in.process = &c.process;
    c.in.streams = &c.streams;
    c.in.env = &c.env;
    auto findings = apply_rules(c.in, RuleConfig{});
    EXPECT_EQ(summary(findings), c.expected) << c.name;
    EXPECT_EQ(level_of(findings), c.level) << c.name;
  }
}

// Makes many rules fire in one call and compares the JSON of their details, whose keys come out in
// alphabetical order.
TEST(Verdict, DetailTexts) {
  Environment env = with_webview("109.0.1518.78");
  env.software_rendering_suspect = true;
  env.rdp_session = true;
  env.gpu_adapters = {"Microsoft Basic Render Driver"};
  // 400 is half of the capacity of 800 and above the warning line of 320. As software rendering is
  // suspected too, the processor finding names it under "correlates".
  ProcessFigures p = cpu(36, 400);
  // Stream "a" serves two rules: 250 events per second exceed the storm limit of 200, and 5 s of
  // silence exceed the 3 s stall limit that applies without an expected rate. "b" stays ahead of
  // "a" in the stall detail, so input order is kept there.
  std::vector<StreamGate> streams = {stream("b", 10, 3.0), stream("a", std::nullopt, 5.0, 250)};
  RuleInputs in;
  in.process = &p;
  in.streams = &streams;
  in.env = &env;
  in.capacity = 800;
  in.lagged_recent = 7;
  auto findings = apply_rules(in, RuleConfig{});
  std::map<std::string, std::string> detail;
  // A rule that did not fire leaves its entry missing; operator[] then yields an empty string and
  // the comparison below fails with the expected text shown.
  for (const auto& f : findings) detail[f.id] = json::write(f.detail);
  EXPECT_EQ(detail["rdp_session"], R"({"note":"remote session: WebView2 has no real GPU here"})");
  EXPECT_EQ(detail["software_rendering"], R"({"adapters":["Microsoft Basic Render Driver"],"rdp":true})");
  EXPECT_EQ(detail["webview2_outdated"], R"({"min_major":110,"pv":"109.0.1518.78"})");
  EXPECT_EQ(
      detail["cpu_sustained"],
      R"({"capacity_pct":800.0,"correlates":"software_rendering","tree_cpu_pct_2m":400.0,"tree_cpu_pct_3m":400.0})");
  EXPECT_EQ(
      detail["stream_stall"],
      R"({"streams":[{"expected_hz":10.0,"key":"b","stalled_for_s":3.0,"threshold_s":3.0},{"expected_hz":null,"key":"a","stalled_for_s":5.0,"threshold_s":3.0}]})");
  EXPECT_EQ(detail["event_storm"], R"({"keys":["a"],"threshold_hz":200.0})");
  EXPECT_EQ(detail["forwarder_lag"], R"({"lagged_recent":7})");

  Verdict v;
  // The finding carries a null detail, and the health JSON below has only the id and the severity.
  v.findings = {Finding{"x", Severity::Warn, json::Value(nullptr)}};
  v.level = HealthLevel::Warn;
  EXPECT_EQ(json::write(report::health(v)), R"({"findings":[{"id":"x","severity":"warn"}],"level":"warn"})");
}

TEST(Verdict, SlopeIsLeastSquaresPerPollInterval) {
  // Each sample rises by 5 and samples are 5 s apart, so the slope is 5 / 5 = 1.0 per second. The
  // next cases pin the results of 0.0: three points are too few for a fit, an interval of zero
  // must not be divided by, and flat values have no slope.
  EXPECT_DOUBLE_EQ(rss_slope(line(10, 100, 5), 5.0), 1.0);
  EXPECT_DOUBLE_EQ(rss_slope({1, 2, 3}, 5.0), 0.0);
  EXPECT_DOUBLE_EQ(rss_slope(line(10, 100, 5), 0.0), 0.0);
  EXPECT_DOUBLE_EQ(rss_slope({4, 4, 4, 4}, 5.0), 0.0);
}

// Evaluates through a real Diagnostics whose readings come from a FakeProbe. The probe is shared,
// so a test can change its figures after SetUp and the next evaluation sees them. `dir` is
// declared first and thus destroyed last, after this fixture's `diag`.
class EvaluateTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  Diagnostics diag;
  std::uint32_t own = static_cast<std::uint32_t>(::getpid());

  void SetUp() override {
    probe->cores = 8;
    // A version above the minimum of 110 keeps WebView2 findings out of the summaries that the
    // tests compare.
    probe->webview2 = Webview2Info{"120.0", "HKLM"};
    DiagConfig c;
    c.dir = dir.path();
    c.probe = probe;
    diag = Diagnostics::init(c);
  }
};

TEST_F(EvaluateTest, ProcessTreeFigures) {
  // The tree is found by following parent ids down from `own`. "helper" is a grandchild reached
  // through the first worker, and "loop" names itself as its parent, so it is not below `own` and
  // the count stays at 4.
  probe->table = {{"brask-one", own, 1},
                  {"worker", 900001, own},
                  {"worker", 900002, own},
                  {"helper", 900003, 900001},
                  {"loop", 900004, 900004}};
  probe->samples[own] = {100u << 20, 0};
  probe->samples[900001] = {10u << 20, 0};
  // Shifting by 20 gives whole MB, and 1 << 19 adds half of one, making this worker 10.5 MB. The
  // tree is then 100 + 10 + 10.5 + 50 = 170.5.
  probe->samples[900002] = {(10u << 20) + (1u << 19), 0};
  probe->samples[900003] = {50u << 20, 0};
  auto v = evaluate(diag);
  EXPECT_EQ(v.process.self_pid, own);
  EXPECT_EQ(v.process.self_rss_mb, 100.0);
  EXPECT_EQ(v.process.tree_proc_count, 4u);
  EXPECT_EQ(v.process.tree_rss_mb, 170.5);
  ASSERT_EQ(v.process.children.size(), 2u);
  // Children are grouped by name and sorted by memory, largest first: helper has 50 MB, the two
  // workers together 20.5. The process itself is not among them.
  EXPECT_EQ(v.process.children[0].name, "helper");
  EXPECT_EQ(v.process.children[1].name, "worker");
  EXPECT_EQ(v.process.children[1].procs, 2u);
  EXPECT_EQ(v.process.children[1].rss_mb, 20.5);
  EXPECT_EQ(v.process.history_rss_mb, std::vector<double>{170.5});
  EXPECT_EQ(summary(v.findings), "");

  // processor share from the second sample on, capped at 6400 %
  probe->samples[900001].cpu_time_100ns = 10'000'000'000ull;
  // The added 10^10 units of 100 ns are 1000 s of processor time. The two samples would have to
  // lie more than 15 s apart for the share to fall below the cap, so the result does not depend on
  // timing.
  v = evaluate(diag);
  EXPECT_EQ(v.process.children[1].cpu_pct, 6400.0);
  EXPECT_EQ(v.process.history_cpu_pct.size(), 2u);

  // Together with the two evaluations above this makes 62, so the histories must have dropped
  // their oldest entries to stay at 60.
  for (int i = 0; i < 60; ++i) v = evaluate(diag);
  EXPECT_EQ(v.process.history_rss_mb.size(), 60u);
  EXPECT_EQ(v.process.history_cpu_pct.size(), 60u);
}

TEST_F(EvaluateTest, TwelveLargestChildGroups) {
  probe->table = {{"brask-one", own, 1}};
  // Thirteen groups of 1 to 13 MB, one more than are kept, so the smallest, c0, is dropped. The
  // tree sum is 1 + 2 + ... + 13 = 91; `own` has no sample here, so it is counted as a process but
  // adds no memory.
  for (std::uint32_t i = 0; i < 13; ++i) {
    probe->table.push_back({"c" + std::to_string(i), 910000 + i, own});
    probe->samples[910000 + i] = {static_cast<std::uint64_t>(i + 1) << 20, 0};
  }
  auto v = evaluate(diag);
  EXPECT_EQ(v.process.tree_proc_count, 14u);
  ASSERT_EQ(v.process.children.size(), 12u);
  EXPECT_EQ(v.process.children.front().name, "c12");
  EXPECT_EQ(v.process.children.back().name, "c1");
  EXPECT_EQ(v.process.tree_rss_mb, 91.0);  // the dropped group still counts in the tree
}

TEST_F(EvaluateTest, StreamFiguresAndGates) {
  auto& st = diag.state();
  const auto now = std::chrono::steady_clock::now();
  // Puts a watch straight into the state, with a last event in the past, so no test has to wait
  // for silence. The trailing 0 is the event count at the previous evaluation, which makes `count`
  // the number of new events.
  auto watch = [&](std::string key, std::optional<std::string> gate, std::chrono::milliseconds interval,
                   std::optional<std::chrono::steady_clock::time_point> last, std::uint64_t count) {
    // `key` is copied, not moved, because the next line still needs it as the map key.
    StreamWatch w{key, std::move(gate), interval, last, count, 0};
    st.streams.emplace(key, std::move(w));
  };
  // "e" is added first but expected last, which shows that the figures come out ordered by key.
  watch("e", std::nullopt, 0ms, std::nullopt, 0);
  watch("a", std::nullopt, 200ms, now - 2s, 10);
  watch("b", "open", 0ms, now - 2s, 0);
  watch("c", "closed", 0ms, now - 2s, 0);
  watch("d", "missing", 0ms, now - 2s, 0);
  st.gates = {{"open", true}, {"closed", false}};

  auto figures = collect_stream_figures(diag);
  ASSERT_EQ(figures.size(), 5u);
  struct Row {
    const char* key;
    std::optional<double> expected_hz;
    double actual_hz;
    std::optional<bool> gate_open;
    bool stalled;
  };
  // For "a", an interval of 200 ms means 5.0 Hz expected, and 10 new events over a five-second
  // poll give 2.0 Hz. A stream without a gate can stall, as can one whose gate is open. A gate
  // name that is not registered, as for "d", counts as closed and suppresses the stall. "e" has
  // never had an event, so there is no silence to measure.
  const Row rows[] = {
      {"a", 5.0, 2.0, std::nullopt, true},           {"b", std::nullopt, 0.0, true, true},
      {"c", std::nullopt, 0.0, false, false},        {"d", std::nullopt, 0.0, false, false},
      {"e", std::nullopt, 0.0, std::nullopt, false},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& f = figures[i];
    const auto& r = rows[i];
    EXPECT_EQ(f.key, r.key);
    EXPECT_EQ(f.expected_hz, r.expected_hz) << r.key;
    EXPECT_EQ(f.actual_hz, r.actual_hz) << r.key;
    EXPECT_EQ(f.gate_open, r.gate_open) << r.key;
    EXPECT_EQ(f.stalled_for_s.has_value(), r.stalled) << r.key;
    if (r.stalled) {
      // Time goes on between taking `now` and collecting the figures, so only a lower bound holds.
      EXPECT_GE(*f.stalled_for_s, 2.0) << r.key;
    }
  }
  EXPECT_EQ(json::write(report::streams(figures[2])),
            R"({"actual_hz":0.0,"expected_hz":null,"gate":"closed","gate_open":false,"key":"c","stalled_for_s":null})");
  // the count at the previous evaluation moved on: no new events, no rate
  EXPECT_EQ(collect_stream_figures(diag)[0].actual_hz, 0.0);
  // two seconds of silence stay below the 3 s floor: no stall in the verdict
  EXPECT_EQ(summary(evaluate(diag).findings), "");
}

TEST_F(EvaluateTest, CountersFlagsAndLastVerdict) {
  EXPECT_FALSE(diag.last_verdict().has_value());
  // Lag is summed over the event names: 3 + 4 = 7.
  diag.count_event("brask:frame", 3);
  diag.count_event("brask:data", 4);
  // This single call accounts for both the timeout and the error counted below.
  diag.record_error("modsim dev-1");
  diag.set_dirty_prev_run();
  auto v = evaluate(diag);
  EXPECT_EQ(v.lagged_recent, 7u);
  EXPECT_EQ(v.timeouts_60s, 1u);
  EXPECT_EQ(v.errors_60s, 1u);
  EXPECT_EQ(summary(v.findings), "host_call_timeout:crit dirty_prev_run:warn forwarder_lag:info");
  EXPECT_EQ(v.level, HealthLevel::Err);
  // evaluate also stores its verdict in `diag`, where last_verdict finds it.
  ASSERT_TRUE(diag.last_verdict().has_value());
  EXPECT_EQ(summary(diag.last_verdict()->findings), summary(v.findings));

  // Lag is reported once, as the amount since the previous evaluation. The timeout stays, because
  // it is counted over a 60 s window.
  v = evaluate(diag);
  EXPECT_EQ(v.lagged_recent, 0u);
  EXPECT_EQ(summary(v.findings), "host_call_timeout:crit dirty_prev_run:warn");

  // Ten logged errors and the recorded one make 11, above the warning limit of 10 and below the
  // critical one of 30. The two warnings that result keep the order of their rules.
  for (int i = 0; i < 10; ++i) diag.record(log::Level::Error, "velk_x", "boom");
  v = evaluate(diag);
  EXPECT_EQ(v.errors_60s, 11u);
  EXPECT_EQ(summary(v.findings), "host_call_timeout:crit error_burst:warn dirty_prev_run:warn");
}

TEST_F(EvaluateTest, EnvironmentCachedAndSuspectRule) {
  probe->adapters = {"VMware SVGA 3D", "Intel UHD"};
  auto first = diag.environment();
  EXPECT_FALSE(first.software_rendering_suspect);
  // The probe now answers differently, so equal results prove that the second call did not ask it
  // again.
  probe->adapters = {};
  auto second = diag.environment();
  EXPECT_EQ(first, second);  // cached, collected_at_ms included

  // Suspicion needs every listed adapter to be a virtual one; a single real adapter clears it,
  // even when the second argument is true. With no adapters listed, that argument decides, and an
  // empty one raises no suspicion.
  EXPECT_TRUE(software_rendering_suspect({"Parsec Virtual Display", "Hyper-V Video"}, std::nullopt));
  EXPECT_FALSE(software_rendering_suspect({"Parsec Virtual Display", "NVIDIA"}, true));
  EXPECT_TRUE(software_rendering_suspect({}, true));
  EXPECT_FALSE(software_rendering_suspect({}, std::nullopt));
}

// Where the desktop window is WebKitGTK, the environment names its version and says nothing of
// WebView2; the verdict raises no finding for the WebView2 figure that cannot exist here.
TEST(Figures, LinuxEnvironmentReportsWebKitGtk) {
  for (const auto& version : {std::optional<std::string>("2.44.3"), std::optional<std::string>()}) {
    TempDir dir;
    DiagConfig config;
    config.dir = dir.path();
    config.probe = std::make_shared<LinuxProbe>(version);
    const auto diag_env = Diagnostics::init(config).environment();
    const auto env = json::write(report::environment(diag_env));
    EXPECT_NE(env.find(version ? R"("webkitgtk":"2.44.3","webview2":null)" : R"("webkitgtk":null,"webview2":null)"),
              std::string::npos)
        << env;
    // Only the environment is set; process and streams keep their defaults, and the rules have to
    // cope with that.
    RuleInputs in;
    in.env = &diag_env;
    EXPECT_TRUE(apply_rules(in, RuleConfig{}).empty());
  }
}

TEST(Figures, LinuxProbeReadsOwnProcess) {
  LinuxProbe p;
  auto own = static_cast<std::uint32_t>(::getpid());
  auto s = p.sample_process(own);
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->rss_bytes, 0u);
  auto table = p.query_process_table();
  EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == own; }));
  EXPECT_TRUE(p.query_os_text()->starts_with("linux "));
  EXPECT_GT(p.query_cpu_cores().value_or(0), 0u);
  EXPECT_GT(p.query_total_memory().value_or(0), 0u);
  EXPECT_EQ(p.query_rdp_session(), TriState::Unknown);
  EXPECT_FALSE(p.query_webview2().has_value());
  EXPECT_FALSE(p.webview2_possible());

  // The process name may itself contain spaces and parentheses, so it ends at the last ")" of the
  // line, and the fields are counted from there. After it come the state S, the parent 7, nine
  // further fields, then the user and system ticks 150 and 50; eight fields later follow the 33
  // resident pages.
  auto st = parse_proc_stat("42 (a) b (c)) S 7 0 0 0 0 0 0 0 0 0 150 50 0 0 0 0 0 0 0 0 33 0");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->comm, "a) b (c)");
  EXPECT_EQ(st->ppid, 7u);
  EXPECT_EQ(st->utime_ticks, 150u);
  EXPECT_EQ(st->stime_ticks, 50u);
  EXPECT_EQ(st->rss_pages, 33);
  // A line that ends before the needed fields gives no result at all, not a partly filled one.
  EXPECT_FALSE(parse_proc_stat("42 (a) S 7").has_value());
}

// The table holds this process's tree, grandchildren included, and nothing outside it.
TEST(Figures, LinuxProbeTableIsOwnProcessTree) {
  // Nothing is ever written to `hold`; its end of file is the signal to exit. `ready` carries one
  // byte telling the parent that the second fork is done.
  int hold[2];
  int ready[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(ready), 0);
  // The child starts a grandchild, says so, and both wait until `hold` closes. Only
  // async-signal-safe calls after fork (the test process has threads).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must close its own write end of `hold`, or its read would never reach end of file.
  // Doing so before the second fork spares the grandchild an inherited copy.
  if (child == 0) {
    ::close(hold[1]);
    ::close(ready[0]);
    const pid_t grandchild = ::fork();
    char c = 0;
    // Also written when the fork failed, so the parent does not block on its read; the grandchild
    // check then fails instead.
    if (grandchild != 0) (void)!::write(ready[1], &c, 1);
    while (::read(hold[0], &c, 1) > 0) {
    }
    // The child reaps the grandchild before it exits, so the parent only has to wait for the
    // child.
    if (grandchild > 0) ::waitpid(grandchild, nullptr, 0);
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Read while both processes are still held. Closing `hold` first would let them exit and vanish
  // from the table.
  const auto table = LinuxProbe().query_process_table();
  ::close(ready[0]);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto kid = static_cast<std::uint32_t>(child);
  auto has = [&](auto pred) { return std::any_of(table.begin(), table.end(), pred); };
  EXPECT_TRUE(has([&](const ProcessEntry& e) { return e.pid == own; }));
  EXPECT_TRUE(has([&](const ProcessEntry& e) { return e.pid == kid && e.ppid == own; }));
  EXPECT_TRUE(has([&](const ProcessEntry& e) { return e.ppid == kid; }));
  // In a container the test may itself be process 1, and then finding that id in the table is
  // correct.
  if (own != 1) {
    EXPECT_FALSE(has([](const ProcessEntry& e) { return e.pid == 1; }));
  }
}

// A child is listed under the thread that started it: one started by the last of some hundreds of
// threads is found, their list taking more than one read of the task directory.
TEST(Figures, LinuxProbeTableReadsEveryThreadsChildren) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  std::promise<void> go;
  // A shared_future can be copied into each thread, so one set_value releases them all.
  std::shared_future<void> gone = go.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < 300; ++i) threads.emplace_back([gone] { gone.wait(); });
  std::promise<pid_t> started;
  // The starter stays until the table is read: a child whose starter ended is listed elsewhere.
  threads.emplace_back([&, gone] {
    const pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls: the process has threads
      char c = 0;
      ::close(hold[1]);
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    // A failed fork passes on its -1 as well, so the get below cannot block forever.
    started.set_value(pid);
    gone.wait();
  });
  const pid_t child = started.get_future().get();
  const auto table = LinuxProbe().query_process_table();
  go.set_value();
  for (auto& t : threads) t.join();
  ::close(hold[0]);
  ::close(hold[1]);
  // Checked only after the joins: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program. The write end of `hold` is closed by now too, without which
  // the child would not exit and the wait would hang.
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const ProcessEntry& e) {
    return e.pid == static_cast<std::uint32_t>(child);
  }));
}

TEST(Figures, Rounding) {
  EXPECT_EQ(round1(0.05), 0.1);
  EXPECT_EQ(round1(-0.05), -0.1);
  EXPECT_EQ(round1(12.34), 12.3);
  // Halves round away from zero: 2.25 becomes 22.5 tenths, then 23, hence 2.3, where rounding half
  // to even would give 2.2. The negative case above mirrors the positive one.
  EXPECT_EQ(round1(2.25), 2.3);
}

}  // namespace
}  // namespace velk::diag
