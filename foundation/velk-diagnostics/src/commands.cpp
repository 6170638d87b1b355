// The coroutine side of diagnostics: command bodies, bounded device status, the health task.
// Kept in one translation unit: Asio coroutines are costly to compile.

#include "velk/diag/commands.hpp"

#include <ctime>

#include <unistd.h>

#include <fmt/format.h>

#include "text.hpp"
#include "velk/async/clock.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/select.hpp"
#include "velk/async/spawn.hpp"
#include "velk/diag/providers.hpp"
#include "velk/json/writer.hpp"

namespace velk::diag {
namespace {

// Sorts the top level only, so the order of the push_back calls that build the object does not
// affect the answer.
json::Value sorted_value(json::Object o) {
  o.sort_and_dedup();
  return json::Value(std::move(o));
}

// Takes diag by reference, so the caller must keep it alive across each suspension; both callers
// hold it by value in their own coroutine frame. Providers are awaited one after another, so their
// waiting times add up.
async::Task<json::Value> collect_app_stats(const Diagnostics& diag) {
  json::Object stats;
  for (const auto& [name, provider] : diag.providers()) {
    json::Value answer = co_await (*provider)();
    stats.insert_or_assign(name, std::move(answer));
  }
  co_return sorted_value(std::move(stats));
}

}  // namespace

// ---- providers ----

async::Task<json::Value> bounded_status(Diagnostics diag, std::string detail_word, std::string device_id,
                                        async::Task<json::Value> status, std::optional<async::Duration> limit) {
  // With no limit, a status that never finishes keeps the caller waiting, and collect_app_stats
  // with it when called from a provider.
  if (!limit) co_return co_await std::move(status);
  auto raced = co_await async::race(std::move(status), nullptr, *limit);
  if (raced.completed()) co_return std::move(raced).value();
  // Reached only when the race did not complete, so a status that arrives in time leaves no error
  // behind.
  diag.record_error(detail_word + " " + device_id);
  json::Object o;
  o.push_back("snapshot_unavailable", json::Value(true));
  co_return json::Value(std::move(o));
}

json::Value summary_entry(std::string id, json::Value runtime) {
  json::Object o;
  o.push_back("id", json::Value(std::move(id)));
  o.push_back("runtime", std::move(runtime));
  return json::Value(std::move(o));
}

// The count comes from the caller and is not checked against the number of runtimes.
json::Value summary_answer(std::uint64_t count, json::Array runtimes) {
  json::Object o;
  o.push_back("count", json::Value(count));
  o.push_back("runtimes", json::Value(std::move(runtimes)));
  return json::Value(std::move(o));
}

// ---- texts ----

std::string utc_text(std::uint64_t unix_ms) {
  // Integer division drops the milliseconds, so 1500 gives "1970-01-01T00:00:01Z".
  const std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return "1970-01-01T00:00:00Z";
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Ids keep the order of the findings. One crit finding "a" and one info finding "b" give "1 crit,
// 0 warn, 1 info: a, b".
std::string verdict_summary(const Verdict& v) {
  if (v.findings.empty()) return "no issues detected";
  std::size_t crit = 0, warn = 0, info = 0;
  std::string ids;
  for (const auto& f : v.findings) {
    (f.severity == Severity::Crit ? crit : f.severity == Severity::Warn ? warn : info) += 1;
    if (!ids.empty()) ids += ", ";
    ids += f.id;
  }
  return fmt::format("{} crit, {} warn, {} info: {}", crit, warn, info, ids);
}

// Streams members in the order written here, without the sorting used for the snapshot and the
// report. An absent optional stream value is written as null so every stream has the same keys,
// whereas a finding without detail omits that key.
std::string diag_update_payload(const Verdict& v) {
  json::Writer w;
  // JSON has no form for NaN or infinity, so such figures become null.
  auto number = [&](double d) {
    if (std::isfinite(d))
      w.number(d);
    else
      w.null();
  };
  w.begin_object();
  w.key("health");
  w.begin_object();
  w.key("level");
  w.string(to_string(v.level));
  w.key("findings");
  w.begin_array();
  for (const auto& f : v.findings) {
    w.begin_object();
    w.key("id");
    w.string(f.id);
    w.key("severity");
    w.string(to_string(f.severity));
    if (!f.detail.is_null()) {
      w.key("detail");
      w.value(f.detail);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.key("proc_brief");
  w.begin_object();
  w.key("self_rss_mb");
  number(v.process.self_rss_mb);
  w.key("tree_rss_mb");
  number(v.process.tree_rss_mb);
  w.key("tree_cpu_pct");
  number(v.process.tree_cpu_pct);
  w.key("tree_procs");
  w.number(v.process.tree_proc_count);
  w.end_object();
  w.key("streams");
  w.begin_array();
  for (const auto& s : v.streams) {
    w.begin_object();
    w.key("key");
    w.string(s.key);
    w.key("expected_hz");
    if (s.expected_hz)
      number(*s.expected_hz);
    else
      w.null();
    w.key("actual_hz");
    number(s.actual_hz);
    w.key("gate");
    if (s.gate)
      w.string(*s.gate);
    else
      w.null();
    w.key("gate_open");
    if (s.gate_open)
      w.boolean(*s.gate_open);
    else
      w.null();
    w.key("stalled_for_s");
    if (s.stalled_for_s)
      number(*s.stalled_for_s);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// ---- commands ----

async::Task<json::Value> diag_snapshot(Diagnostics diag) {
  std::optional<Verdict> v = diag.last_verdict();
  const Environment env = diag.environment();
  // The stored verdict is reused when there is one, because each evaluation advances the shared
  // history and counters. Only a snapshot taken before the first evaluation triggers one.
  if (!v) v = evaluate(diag);
  json::Value app_stats = co_await collect_app_stats(diag);
  json::Object o;
  o.push_back("app_stats", std::move(app_stats));
  o.push_back("env", report::environment(env));
  o.push_back("health", report::health(*v));
  o.push_back("process", report::process(v->process));
  o.push_back("streams", report::streams(v->streams));
  o.push_back("uptime_s", json::Value(diag.uptime_s()));
  co_return sorted_value(std::move(o));
}

async::Task<std::expected<std::string, std::string>> diag_report(Diagnostics diag) {
  // Unlike the snapshot, a report always evaluates anew, so its figures belong to the moment of
  // the request.
  const Verdict v = evaluate(diag);
  const Environment env = diag.environment();
  json::Value app_stats = co_await collect_app_stats(diag);

  const auto bb_path = diag.blackbox().writer_path();
  // Only the file name goes into the report, not its directory. Invalid UTF-8 is replaced because
  // the name becomes JSON text.
  const std::string file = bb_path.has_filename() ? text::lossy_utf8(bb_path.filename().native()) : std::string();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t uptime = diag.uptime_s();
  // Read after the providers have answered, so errors they recorded meanwhile, such as a status
  // that ran out of time, can show up in this tail. The verdict was formed earlier and does not
  // count them.
  const auto tail = diag.blackbox().tail(kReportTail);
  const std::uint64_t io_errors = diag.blackbox().io_errors();
  const std::uint64_t now_ms = blackbox::now_ms();

  json::Object app;
  app.push_back("build", json::Value("release"));
  app.push_back("id", json::Value(diag.name()));
  app.push_back("pid", json::Value(pid));
  app.push_back("started_at", json::Value(utc_text(diag.started_at_ms())));
  app.push_back("uptime_s", json::Value(uptime));
  app.push_back("version", json::Value(diag.version()));

  json::Object bb;
  bb.push_back("file", json::Value(file));
  bb.push_back("io_errors", json::Value(io_errors));
  bb.push_back("tail", BlackboxRecord::to_json(tail));

  const PrevRunInfo& prev = diag.blackbox().prev_run();
  json::Object pr;
  pr.push_back("abnormal_exit", json::Value(prev.abnormal_exit));
  pr.push_back("had_panic", json::Value(prev.had_panic));
  pr.push_back("liveness_unknown", json::Value(prev.liveness_unknown));
  pr.push_back("malformed_lines", json::Value(prev.malformed_lines));
  // The key is written even when no previous pid is known, with null as its value.
  pr.push_back("prev_pid", prev.prev_pid ? json::Value(*prev.prev_pid) : json::Value(nullptr));
  pr.push_back("tail", BlackboxRecord::to_json(prev.tail));

  json::Object privacy;
  privacy.push_back("note", json::Value(kPrivacyNote));
  privacy.push_back("payload_data_included", json::Value(false));

  json::Array findings;
  for (const auto& f : v.findings) findings.push_back(report::finding(f));
  json::Object verdict;
  verdict.push_back("findings", json::Value(std::move(findings)));
  verdict.push_back("health", json::Value(to_string(v.level)));
  verdict.push_back("summary", json::Value(verdict_summary(v)));

  json::Object o;
  o.push_back("app", json::Value(std::move(app)));
  o.push_back("app_stats", std::move(app_stats));
  o.push_back("blackbox", json::Value(std::move(bb)));
  o.push_back("env", report::environment(env));
  o.push_back("generated_at", json::Value(utc_text(now_ms)));
  o.push_back("generated_at_ms", json::Value(now_ms));
  o.push_back("prev_run", json::Value(std::move(pr)));
  o.push_back("privacy", json::Value(std::move(privacy)));
  o.push_back("process", report::process(v.process));
  o.push_back("schema_version", json::Value(1u));
  o.push_back("streams", report::streams(v.streams));
  o.push_back("verdict", json::Value(std::move(verdict)));
  // Turns a serialization failure into the error text of the result. An exception from evaluate or
  // from a provider arises outside this block and leaves the coroutine as an exception.
  try {
    co_return json::write_pretty(sorted_value(std::move(o)));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("json: ") + e.what());
  }
}

json::Value diag_blackbox(const Diagnostics& diag, std::uint32_t tail) {
  // A request for 0 records is raised to 1 and a large one is capped at kBlackboxTailMax.
  const std::uint32_t n = tail == 0 ? 1 : std::min(tail, kBlackboxTailMax);
  json::Array a;
  for (const auto& r : diag.blackbox().tail(n)) a.push_back(r.to_ordered_object());
  return json::Value(std::move(a));
}

// ---- health task ----

bool EmitGate::should_emit(std::chrono::steady_clock::time_point now, HealthLevel level) {
  // The first call and a change of level emit at once; an unchanged level has to wait for
  // kEmitInterval.
  bool emit = !last_at_ || level != last_level_;
  if (!emit) {
    // A time earlier than the last emission counts as no time passed, so it cannot release an
    // emission by itself.
    const auto since = now < *last_at_ ? std::chrono::steady_clock::duration::zero() : now - *last_at_;
    emit = since >= kEmitInterval;
  }
  // Refused calls leave last_at_ alone, so the interval runs from the last emission. Updating it
  // on each call would hold back an unchanged level for good if polls came faster than the
  // interval.
  if (emit) {
    last_at_ = now;
    last_level_ = level;
  }
  return emit;
}

// Loops without an exit of its own, so a clock passed in must outlive the task. The first
// evaluation comes only after one full poll interval.
async::Task<void> health_task(Diagnostics diag, EmitFn emit, async::Clock* clock) {
  async::Clock& time = clock != nullptr ? *clock : async::system_clock();
  EmitGate gate;
  const auto poll = std::chrono::duration_cast<async::Duration>(diag.poll_interval());
  for (;;) {
    // Counted from the end of the previous cycle.
    co_await time.sleep(poll);
    // Runs in each cycle, even when nothing is emitted, because the evaluation also advances the
    // history the rules use and flushes the blackbox.
    Verdict v = evaluate(diag);
    // The gate notes the emission before it is tried, so a failed one is not repeated in the next
    // cycle unless the level changes or the interval has passed.
    if (gate.should_emit(time.now(), v.level)) {
      try {
        emit(kDiagUpdateEvent, diag_update_payload(v));
      } catch (...) {
        // Emitting is best effort.
      }
    }
  }
}

// The task gets its own copy of diag and takes over emit, so neither depends on the caller's
// variables. The result of spawn is discarded, which leaves the caller no handle to the task.
void spawn_health_task(const Diagnostics& diag, EmitFn emit) {
  (void)async::spawn(health_task(diag, std::move(emit)), "velk_diag::health");
}

}  // namespace velk::diag
