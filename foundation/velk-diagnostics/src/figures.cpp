/*
 * Measures the machine's environment, the CPU and memory of this process and its descendants, and
 * the event rates of streams; the functions in `report` then turn the results into JSON. The
 * collectors work on DiagState under its mutexes. environment() caches its answer, while the
 * process and stream functions store the current counters as the baseline for the next call. CPU
 * use and rates are therefore differences between two calls, and an extra call in between shortens
 * what the next one sees.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "text.hpp"
#include "velk/diag/diagnostics.hpp"

namespace velk::diag {
namespace {

using Clock = std::chrono::steady_clock;

// Lower case, as software_rendering_suspect() searches for them in lowered names.
constexpr std::string_view kSuspiciousAdapters[] = {"basic render", "remote display", "hyper-v",   "indirect display",
                                                    "parsec",       "vmware svga",    "virtualbox"};

std::string own_name() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_filename()) return "app";
  return text::lossy_utf8(exe.filename().native());
}

json::Object sorted(json::Object o) {
  o.sort_and_dedup();
  return o;
}

json::Value opt_str(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

// One decimal, halves away from zero: 0.25 becomes 0.3.
double round1(double x) { return std::round(x * 10.0) / 10.0; }

// True only if every adapter matches the list; a single unlisted one makes it false. With no
// adapters known, only a confirmed remote session raises suspicion, an unknown one does not.
bool software_rendering_suspect(const std::vector<std::string>& adapters, std::optional<bool> rdp) {
  if (adapters.empty()) return rdp == true;
  for (const auto& name : adapters) {
    std::string lower = name;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool hit = std::any_of(std::begin(kSuspiciousAdapters), std::end(kSuspiciousAdapters),
                           [&](std::string_view k) { return lower.find(k) != std::string::npos; });
    if (!hit) return false;
  }
  return true;
}

Environment Diagnostics::environment() const {
  auto& c = s_->env_cache;
  // Held while probing, so callers arriving together wait for one set of queries instead of each
  // starting their own.
  std::lock_guard lk(c.mu);
  const auto now = Clock::now();
  if (c.env && c.at && (now < *c.at || now - *c.at < std::chrono::seconds(kEnvCacheSecs))) return *c.env;
  const auto& p = *s_->env_probe;
  Environment e;
  e.gpu_adapters = p.query_gpu_adapters();
  const TriState rdp = p.query_rdp_session();
  e.rdp_session = rdp == TriState::Unknown ? std::nullopt : std::optional<bool>(rdp == TriState::Yes);
  e.os = p.query_os_text();
  e.cores = p.query_cpu_cores();
  // Bytes to MiB: 17179869184 >> 20 is 16384.
  if (auto mem = p.query_total_memory()) e.ram_total_mb = *mem >> 20;
  e.webview2 = p.query_webview2();
  e.webview2_possible = p.webview2_possible();
  if (!e.webview2_possible) e.webkitgtk = p.query_webkitgtk();
  e.arch = machine_arch();
  e.collected_at_ms = blackbox::now_ms();
  e.software_rendering_suspect = software_rendering_suspect(e.gpu_adapters, e.rdp_session);
  c.env = e;
  c.at = now;
  return e;
}

// Walks the process tree down from our own pid, samples each process once, and works out CPU use
// against the values stored by the previous call; a process seen for the first time shows 0.
ProcessFigures sample_process_figures(const Diagnostics& diag) {
  auto& st = diag.state();
  const auto table = st.proc_probe->query_process_table();
  const auto& probe = *st.proc_probe;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_of;
  std::unordered_map<std::uint32_t, const ProcessEntry*> by_pid;
  for (const auto& e : table) {
    children_of[e.ppid].push_back(e.pid);
    // Points into `table`, which must stay alive and unchanged until the function ends.
    by_pid.emplace(e.pid, &e);
  }

  auto& s = st.sampler;
  std::lock_guard lk(s.mu);
  const auto now = Clock::now();
  const std::uint32_t own = s.own_pid;

  std::vector<std::uint32_t> descendants;
  std::unordered_set<std::uint32_t> visited;
  std::vector<std::uint32_t> stack{own};
  while (!stack.empty()) {
    auto id = stack.back();
    stack.pop_back();
    // Stops the walk from going round if parent ids form a loop.
    if (!visited.insert(id).second) continue;
    if (auto it = children_of.find(id); it != children_of.end()) {
      for (auto child : it->second) {
        if (child == own) continue;
        stack.push_back(child);
        descendants.push_back(child);
      }
    }
  }

  ProcessFigures pf;
  pf.self_pid = own;
  pf.self_name = own_name();
  double tree_cpu = 0, tree_rss = 0;
  std::vector<ChildGroup> groups;
  std::unordered_set<std::uint32_t> handled;
  auto visit = [&](std::uint32_t id) {
    if (!handled.insert(id).second) return;
    auto sample = probe.sample_process(id);
    if (!sample) return;
    const double rss = static_cast<double>(sample->rss_bytes) * (1.0 / 1048576.0);
    double cpu = 0;
    if (auto it = s.prev.find(id); it != s.prev.end() && it->second.second < now) {
      // In units of 100 ns, like cpu_time_100ns. With 2 s elapsed this is 2e7, and 5e6 units used
      // give 25; 100 is one fully used core.
      const double elapsed = std::chrono::duration<double>(now - it->second.second).count() * 1e7;
      if (elapsed > 0) {
        // Lower CPU time than before suggests a reused pid; it counts as 0, where the unsigned
        // subtraction would wrap to a huge number.
        const double used = sample->cpu_time_100ns >= it->second.first
                                ? static_cast<double>(sample->cpu_time_100ns - it->second.first)
                                : 0.0;
        cpu = std::min(kMaxCpuPct, used / elapsed * 100.0);
      }
    }
    s.prev[id] = {sample->cpu_time_100ns, now};
    tree_cpu += cpu;
    tree_rss += rss;
    // Our own process is in the tree totals above but not among the child groups.
    if (id == own) {
      pf.self_rss_mb = rss;
      pf.self_cpu_pct = cpu;
      return;
    }
    auto entry = by_pid.find(id);
    std::string name = entry != by_pid.end() ? entry->second->name : "?";
    auto g = std::find_if(groups.begin(), groups.end(), [&](const ChildGroup& x) { return x.name == name; });
    if (g == groups.end()) {
      groups.push_back({name, 0, 0, 0});
      // push_back may have moved the elements, so the iterator is taken anew.
      g = groups.end() - 1;
    }
    g->procs += 1;
    g->rss_mb += rss;
    g->cpu_pct += cpu;
  };
  for (auto id : descendants) visit(id);
  visit(own);

  // Forgets processes that left the tree; otherwise the map would grow and a reused pid would be
  // measured against its predecessor.
  std::erase_if(s.prev, [&](const auto& kv) { return !visited.contains(kv.first); });

  s.history.emplace_back(tree_cpu, tree_rss);
  while (s.history.size() > kHistoryLen) s.history.pop_front();

  // Rounded only after all processes are added, so rounding errors do not pile up.
  for (auto& g : groups) {
    g.rss_mb = round1(g.rss_mb);
    g.cpu_pct = round1(g.cpu_pct);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ChildGroup& a, const ChildGroup& b) { return std::strong_order(a.rss_mb, b.rss_mb) > 0; });
  // Only the largest groups by memory remain; the tree totals still include the dropped ones.
  if (groups.size() > kMaxChildGroups) groups.resize(kMaxChildGroups);
  pf.children = std::move(groups);
  for (const auto& [cpu, rss] : s.history) {
    pf.history_cpu_pct.push_back(round1(cpu));
    pf.history_rss_mb.push_back(round1(rss));
  }
  pf.self_rss_mb = round1(pf.self_rss_mb);
  pf.self_cpu_pct = round1(pf.self_cpu_pct);
  pf.tree_rss_mb = round1(tree_rss);
  pf.tree_cpu_pct = round1(tree_cpu);
  pf.tree_proc_count = visited.size();
  return pf;
}

std::vector<StreamGate> collect_stream_figures(const Diagnostics& diag) {
  auto& st = diag.state();
  // The rate is taken over the configured poll interval, not the measured time, so this is to be
  // called once per poll: 30 events at 2 s give 15 Hz. The minimum prevents a division by zero.
  const double window = std::max(st.poll_secs, 0.001);
  const auto now = Clock::now();
  std::vector<StreamGate> out;
  // Gates before streams: other code that takes both locks has to keep this order, or the two can
  // deadlock.
  std::lock_guard gates(st.gates_mu);
  std::lock_guard streams(st.streams_mu);
  for (auto& [key, w] : st.streams) {
    StreamGate g;
    g.key = w.key;
    const std::uint64_t delta = w.count - w.count_prev;
    w.count_prev = w.count;
    g.actual_hz = static_cast<double>(delta) / window;
    bool measured = true;
    if (w.gate) {
      auto it = st.gates.find(*w.gate);
      const bool open = it != st.gates.end() && it->second;
      g.gate_open = open;
      measured = open;
    }
    // No stall is given behind a closed gate or before the first event.
    if (measured && w.last_event) {
      // `now` was taken before the locks, so an event may be later than it; that gives 0, not a
      // negative time.
      g.stalled_for_s = *w.last_event > now ? 0.0 : std::chrono::duration<double>(now - *w.last_event).count();
    }
    // 250 ms gives 4 Hz; a zero interval means no expected rate.
    if (w.expected_interval.count() > 0)
      g.expected_hz = 1.0 / std::chrono::duration<double>(w.expected_interval).count();
    g.gate = w.gate;
    out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const StreamGate& a, const StreamGate& b) { return a.key < b.key; });
  return out;
}

namespace report {

json::Value number(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// Unknown values are written as null, so their keys stay; only webkitgtk can be left out
// altogether. Keys are appended in alphabetical order and not sorted afterwards, so a new one
// belongs in its place.
json::Value environment(const Environment& e) {
  json::Object o;
  o.push_back("arch", json::Value(e.arch));
  o.push_back("collected_at_ms", json::Value(e.collected_at_ms));
  o.push_back("cores", e.cores ? json::Value(*e.cores) : json::Value(nullptr));
  json::Array adapters;
  for (const auto& a : e.gpu_adapters) adapters.emplace_back(a);
  o.push_back("gpu_adapters", json::Value(std::move(adapters)));
  o.push_back("os", opt_str(e.os));
  o.push_back("ram_total_mb", e.ram_total_mb ? json::Value(*e.ram_total_mb) : json::Value(nullptr));
  o.push_back("rdp_session", e.rdp_session ? json::Value(*e.rdp_session) : json::Value(nullptr));
  o.push_back("software_rendering_suspect", json::Value(e.software_rendering_suspect));
  // The desktop window's web engine where WebView2 cannot exist.
  if (!e.webview2_possible) o.push_back("webkitgtk", opt_str(e.webkitgtk));
  if (e.webview2) {
    json::Object w;
    w.push_back("hive", json::Value(e.webview2->hive));
    w.push_back("pv", json::Value(e.webview2->pv));
    o.push_back("webview2", json::Value(std::move(w)));
  } else {
    o.push_back("webview2", json::Value(nullptr));
  }
  return json::Value(std::move(o));
}

// The two history arrays come from the same samples, so equal positions belong together; a
// non-finite value turns into null and keeps its place.
json::Value process(const ProcessFigures& p) {
  auto arr = [](const std::vector<double>& v) {
    json::Array a;
    a.reserve(v.size());
    for (double d : v) a.push_back(number(d));
    return json::Value(std::move(a));
  };
  json::Object history;
  history.push_back("cpu_pct", arr(p.history_cpu_pct));
  history.push_back("rss_mb", arr(p.history_rss_mb));
  json::Object self;
  self.push_back("cpu_pct", number(p.self_cpu_pct));
  self.push_back("name", json::Value(p.self_name));
  self.push_back("pid", json::Value(p.self_pid));
  self.push_back("rss_mb", number(p.self_rss_mb));
  json::Array children;
  for (const auto& g : p.children) {
    json::Object c;
    c.push_back("cpu_pct", number(g.cpu_pct));
    c.push_back("name", json::Value(g.name));
    c.push_back("procs", json::Value(g.procs));
    c.push_back("rss_mb", number(g.rss_mb));
    children.emplace_back(std::move(c));
  }
  json::Object tree;
  tree.push_back("children", json::Value(std::move(children)));
  tree.push_back("cpu_pct", number(p.tree_cpu_pct));
  tree.push_back("proc_count", json::Value(p.tree_proc_count));
  tree.push_back("rss_mb", number(p.tree_rss_mb));
  json::Object o;
  o.push_back("history", json::Value(std::move(history)));
  o.push_back("self_proc", json::Value(std::move(self)));
  o.push_back("tree", json::Value(std::move(tree)));
  return json::Value(std::move(o));
}

json::Value streams(const StreamGate& s) {
  json::Object o;
  o.push_back("actual_hz", number(s.actual_hz));
  o.push_back("expected_hz", s.expected_hz ? number(*s.expected_hz) : json::Value(nullptr));
  o.push_back("gate", opt_str(s.gate));
  o.push_back("gate_open", s.gate_open ? json::Value(*s.gate_open) : json::Value(nullptr));
  o.push_back("key", json::Value(s.key));
  o.push_back("stalled_for_s", s.stalled_for_s ? number(*s.stalled_for_s) : json::Value(nullptr));
  return json::Value(sorted(std::move(o)));
}

json::Value streams(const std::vector<StreamGate>& list) {
  json::Array a;
  for (const auto& s : list) a.push_back(streams(s));
  return json::Value(std::move(a));
}

}  // namespace report
}  // namespace velk::diag
