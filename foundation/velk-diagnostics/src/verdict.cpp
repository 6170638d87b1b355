/*
 * Judges the health of the running process: evaluate() gathers figures from the Diagnostics
 * object, apply_rules() turns them into findings, and level_of() reduces those to one level. The
 * rules read only their inputs and the config, so they can be run without live state. evaluate()
 * does change shared state: it moves the lag counters on, drops old error times, flushes the
 * blackbox and stores the verdict as the last one. The report functions at the end render a
 * verdict as JSON.
 */
#include <algorithm>
#include <cmath>

#include "text.hpp"
#include "velk/diag/diagnostics.hpp"

namespace velk::diag {
namespace {

// Generic JSON object: members by ascending key bytes.
json::Value obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(std::string(k), v);
  o.sort_and_dedup();
  return json::Value(std::move(o));
}

json::Value num(double d) { return report::number(d); }

// Averages the newest n values, or all of them when there are fewer; an empty history gives 0 and
// avoids a division by zero.
double mean_last(const std::vector<double>& v, std::size_t n) {
  const std::size_t k = std::min(n, v.size());
  if (k == 0) return 0;
  double sum = 0;
  for (std::size_t i = v.size() - k; i < v.size(); ++i) sum += v[i];
  return sum / static_cast<double>(k);
}

std::optional<std::uint32_t> major_version(std::string_view pv) {
  // Without a dot, find() gives npos and substr() takes the whole text, so "120.0.1" and "120"
  // both give 120.
  auto dot = pv.find('.');
  std::uint32_t major = 0;
  if (!text::parse_unsigned(pv.substr(0, dot), major)) return std::nullopt;
  return major;
}

}  // namespace

std::string_view to_string(Severity s) {
  switch (s) {
    case Severity::Info:
      return "info";
    case Severity::Warn:
      return "warn";
    case Severity::Crit:
      return "crit";
  }
  // Covers a value that matches no case, so the caller still gets a usable word.
  return "info";
}

std::string_view to_string(HealthLevel l) {
  switch (l) {
    case HealthLevel::Ok:
      return "ok";
    case HealthLevel::Warn:
      return "warn";
    case HealthLevel::Err:
      return "err";
  }
  return "ok";
}

// Least-squares slope over the sample index, divided by the poll interval to give a rate per
// second. For 100, 110, 120, 130 polled every 5 s, num is 50 and den is 5, so 10 per sample and 2
// per second. Fewer than four samples give 0, as does an interval that is zero, negative or NaN.
double rss_slope(const std::vector<double>& y, double poll_secs) {
  const std::size_t n = y.size();
  if (n < 4 || !(poll_secs > 0)) return 0;
  const double xbar = static_cast<double>(n - 1) / 2.0;
  double ybar = 0;
  for (double v : y) ybar += v;
  ybar /= static_cast<double>(n);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = static_cast<double>(i) - xbar;
    num += dx * (y[i] - ybar);
    den += dx * dx;
  }
  if (den == 0) return 0;
  return num / den / poll_secs;
}

std::vector<Finding> apply_rules(const RuleInputs& in, const RuleConfig& r) {
  std::vector<Finding> out;
  static const Environment kNoEnv{};
  static const ProcessFigures kNoProc{};
  static const std::vector<StreamGate> kNoStreams{};
  const Environment& env = in.env ? *in.env : kNoEnv;
  const ProcessFigures& p = in.process ? *in.process : kNoProc;
  const auto& streams = in.streams ? *in.streams : kNoStreams;
  // An unset rdp_session compares unequal to true, so an unknown session counts as not remote
  // here.
  const bool rdp_yes = env.rdp_session == true;

  // 1
  if (rdp_yes)
    out.push_back({"rdp_session", Severity::Info, obj({{"note", "remote session: WebView2 has no real GPU here"}})});
  // 2
  if (env.software_rendering_suspect) {
    json::Array adapters;
    for (const auto& a : env.gpu_adapters) adapters.emplace_back(a);
    out.push_back({"software_rendering", Severity::Warn,
                   obj({{"adapters", json::Value(std::move(adapters))},
                        {"rdp", env.rdp_session ? json::Value(*env.rdp_session) : json::Value(nullptr)}})});
  }
  // 3a / 3b
  if (!env.webview2) {
    // Silent where the platform has no WebView2 at all.
    if (env.webview2_possible)
      out.push_back({"webview2_unknown", Severity::Info, obj({{"note", "runtime version not found in registry"}})});
  } else if (auto major = major_version(env.webview2->pv); major && *major < r.webview2_min_major) {
    // A version whose major part does not parse gives no finding, neither outdated nor unknown.
    out.push_back({"webview2_outdated", Severity::Warn,
                   obj({{"min_major", json::Value(r.webview2_min_major)}, {"pv", json::Value(env.webview2->pv)}})});
  }
  // 4
  {
    const double slope = rss_slope(p.history_rss_mb, in.poll_secs);
    const double rss = p.tree_rss_mb;
    // Either a steep slope or a high total is critical by itself, but a warning needs both, so a
    // small process that grows or a large steady one stays quiet below the critical limits.
    std::optional<Severity> sev;
    if (slope >= r.mem_crit_slope_mb_s || rss >= r.mem_crit_floor_mb)
      sev = Severity::Crit;
    else if (slope >= r.mem_warn_slope_mb_s && rss >= r.mem_warn_floor_mb)
      sev = Severity::Warn;
    if (sev)
      out.push_back({"mem_growth", *sev,
                     obj({{"slope_mb_per_s", num(slope)},
                          {"tree_rss_mb", num(rss)},
                          {"window_points", json::Value(static_cast<std::uint64_t>(p.history_rss_mb.size()))}})});
  }
  // 5
  if (p.history_cpu_pct.size() >= 36) {
    // 24 and 36 samples are the 2 and 3 minutes named in the detail keys when polls are 5 s apart.
    // The critical test uses the longer mean, the warning the shorter one.
    const double avg24 = mean_last(p.history_cpu_pct, 24);
    const double avg36 = mean_last(p.history_cpu_pct, 36);
    std::optional<Severity> sev;
    if (avg36 >= r.cpu_crit_frac * in.capacity)
      sev = Severity::Crit;
    else if (avg24 >= r.cpu_warn_frac * in.capacity)
      sev = Severity::Warn;
    if (sev) {
      json::Object d;
      d.push_back("capacity_pct", num(in.capacity));
      if (env.software_rendering_suspect || rdp_yes) d.push_back("correlates", json::Value("software_rendering"));
      d.push_back("tree_cpu_pct_2m", num(avg24));
      d.push_back("tree_cpu_pct_3m", num(avg36));
      d.sort_and_dedup();
      out.push_back({"cpu_sustained", *sev, json::Value(std::move(d))});
    }
  }
  // 6
  {
    json::Array stalled;
    for (const auto& s : streams) {
      if (!s.stalled_for_s) continue;
      // The allowed silence grows with the expected interval but never falls below the floor. With
      // a multiplier of 10, a 2 Hz stream gets 5 s, unless the floor is higher. A missing or zero
      // rate leaves just the floor, which also avoids dividing by zero.
      double threshold = r.stall_floor_secs;
      if (s.expected_hz && *s.expected_hz > 0)
        threshold = std::max(r.stall_interval_mult / *s.expected_hz, r.stall_floor_secs);
      if (*s.stalled_for_s >= threshold) {
        stalled.push_back(obj({{"expected_hz", s.expected_hz ? num(*s.expected_hz) : json::Value(nullptr)},
                               {"key", json::Value(s.key)},
                               {"stalled_for_s", num(*s.stalled_for_s)},
                               {"threshold_s", num(threshold)}}));
      }
    }
    if (!stalled.empty())
      out.push_back({"stream_stall", Severity::Crit, obj({{"streams", json::Value(std::move(stalled))}})});
  }
  // 7
  if (in.timeouts_60s > 0)
    out.push_back({"host_call_timeout", Severity::Crit, obj({{"timeouts_60s", json::Value(in.timeouts_60s)}})});
  // 8
  {
    // All streams above the limit share one finding; a rate exactly at the limit is not a storm.
    json::Array keys;
    for (const auto& s : streams)
      if (s.actual_hz > r.storm_hz) keys.emplace_back(s.key);
    if (!keys.empty())
      out.push_back({"event_storm", Severity::Warn,
                     obj({{"keys", json::Value(std::move(keys))}, {"threshold_hz", num(r.storm_hz)}})});
  }
  // 9
  if (in.errors_60s >= r.error_warn_per_min)
    out.push_back({"error_burst", in.errors_60s >= r.error_crit_per_min ? Severity::Crit : Severity::Warn,
                   obj({{"errors_60s", json::Value(in.errors_60s)}})});
  // 10
  if (in.dirty_prev_run) {
    const bool evidence = in.panicked || in.had_panic;
    out.push_back({"dirty_prev_run", evidence ? Severity::Crit : Severity::Warn,
                   obj({{"panic_evidence", json::Value(evidence)}})});
  }
  // 11
  if (in.lagged_recent > 0)
    out.push_back({"forwarder_lag", Severity::Info, obj({{"lagged_recent", json::Value(in.lagged_recent)}})});

  // Puts the highest severity value first, so the order of the enumerators matters. The stable
  // sort keeps findings of equal severity in rule order.
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    return static_cast<int>(a.severity) > static_cast<int>(b.severity);
  });
  return out;
}

// Info findings leave the level at Ok; a single Crit decides it at once.
HealthLevel level_of(const std::vector<Finding>& findings) {
  HealthLevel l = HealthLevel::Ok;
  for (const auto& f : findings) {
    if (f.severity == Severity::Crit) return HealthLevel::Err;
    if (f.severity == Severity::Warn) l = HealthLevel::Warn;
  }
  return l;
}

Verdict evaluate(const Diagnostics& diag) {
  auto& st = diag.state();
  Verdict v;
  v.process = sample_process_figures(diag);

  // Streams, then the lag counters while the stream locks are still held.
  {
    v.streams = collect_stream_figures(diag);
    // These three locks are held together, so other code that takes more than one of them must
    // keep this order to avoid a deadlock.
    std::lock_guard gates(st.gates_mu);
    std::lock_guard streams(st.streams_mu);
    std::lock_guard counts(st.event_counts_mu);
    for (auto& [name, c] : st.event_counts) {
      // Counts only what was added since the last evaluation: total 7 with seen 4 adds 3, and a
      // second call without new events adds 0. Each call therefore uses up the lag it reports.
      if (c.total > c.seen) v.lagged_recent += c.total - c.seen;
      c.seen = c.total;
    }
  }

  const std::uint64_t now_ms = blackbox::now_ms();
  {
    std::lock_guard lk(st.error_times_mu);
    // Drops times older than 60 s and also times in the future, which a clock set back can leave
    // behind. Only the front is looked at, so this relies on the oldest time coming first.
    while (!st.error_times.empty() && (st.error_times.front() + 60'000 < now_ms || st.error_times.front() > now_ms))
      st.error_times.pop_front();
    v.timeouts_60s = st.error_times.size();
  }
  const std::uint64_t now2 = blackbox::now_ms();
  // The test against 60'000 keeps the unsigned subtraction from wrapping.
  v.errors_60s = diag.blackbox().count_errors_since(now2 >= 60'000 ? now2 - 60'000 : 0);

  v.panicked = diag.panicked();
  v.dirty_prev_run = diag.dirty_prev_run();
  v.had_panic = diag.blackbox().prev_run().had_panic;

  const Environment env = diag.environment();
  const auto cores = diag.env_probe().query_cpu_cores();

  RuleInputs in;
  // The inputs hold pointers into v and to the local env, so both must stay in place until
  // apply_rules() returns.
  in.process = &v.process;
  in.streams = &v.streams;
  in.env = &env;
  in.poll_secs = diag.poll_secs();
  in.errors_60s = v.errors_60s;
  in.timeouts_60s = v.timeouts_60s;
  in.lagged_recent = v.lagged_recent;
  in.panicked = v.panicked;
  in.dirty_prev_run = v.dirty_prev_run;
  in.had_panic = v.had_panic;
  // Capacity is 100 percent per core, so 4 cores give 400 and a warning fraction of 0.5 would mean
  // 200. An unknown core count is taken as one core.
  in.capacity = cores ? 100.0 * static_cast<double>(std::max<std::uint64_t>(*cores, 1)) : 100.0;
  v.findings = apply_rules(in, diag.rules());
  v.level = level_of(v.findings);

  diag.blackbox().flush();
  v.evaluated_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(st.last_verdict_mu);
    // The stored copy is complete, findings and time included, because this comes after every
    // field is set.
    st.last_verdict = v;
  }
  return v;
}

namespace report {

json::Value finding(const Finding& f) {
  json::Object o;
  // The keys are pushed in ascending order by hand, as nothing sorts them here; a new key must go
  // in its place. A null detail is left out.
  if (!f.detail.is_null()) o.push_back("detail", f.detail);
  o.push_back("id", json::Value(f.id));
  o.push_back("severity", json::Value(to_string(f.severity)));
  return json::Value(std::move(o));
}

json::Value health(const Verdict& v) {
  json::Array findings;
  for (const auto& f : v.findings) findings.push_back(finding(f));
  json::Object o;
  o.push_back("findings", json::Value(std::move(findings)));
  o.push_back("level", json::Value(to_string(v.level)));
  return json::Value(std::move(o));
}

}  // namespace report
}  // namespace velk::diag
