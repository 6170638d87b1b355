/*
 * Chooses the directory for the program's diagnostic files, loads the rule limits from it, and
 * detects earlier runs that ended without their exit handling. The state sits in one DiagState
 * behind a shared pointer, which is why const methods can change it. start_up() fixes the order:
 * init, check of earlier runs, own run marker, panic hook, logging. A running program holds a file
 * lock on its marker and on_exit() removes it, so a marker left with a free lock tells the next
 * start-up of an abnormal end.
 */
#include "velk/diag/diagnostics.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "text.hpp"
#include "velk/diag/providers.hpp"
#include "velk/json/reader.hpp"
#include "velk/log/setup.hpp"

namespace velk::diag {
namespace {

namespace fs = std::filesystem;

// Gives nothing when opening or reading fails. The limit is tested after each chunk is added, so a
// longer file comes back cut, up to one 4096-byte buffer past the limit, and not as a failure.
std::optional<std::string> read_file(const fs::path& p, std::size_t limit = 1 << 20) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

// Truncates and rewrites the file in place, so a failure halfway leaves a partial file. O_NOFOLLOW
// makes the open fail when the last path component is a symlink.
bool write_file_replacing(const fs::path& p, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// A private directory of the user: created 0700, refused when it is a symlink or someone
// else's, and narrowed to 0700 when it was wider.
void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  // One group or other bit is enough: 0755 & 077 is 055, so the mode becomes 0700.
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
}

std::uint64_t wall_ms() { return blackbox::now_ms(); }

}  // namespace

// ---- configuration ----

std::string DiagError::message() const {
  switch (kind_) {
    case Kind::Json:
      return fmt::format("json: {}", cause_);
    case Kind::Io:
      return fmt::format("io: {}", cause_);
    case Kind::SubscriberInit:
      return fmt::format("subscriber init: {}", cause_);
  }
  return cause_;
}

// All or nothing: a value of the wrong type or range gives back the full defaults, which is why
// the failure paths return `defaults` and not the half-filled `r`. Fields not mentioned keep their
// default, and unknown object keys are passed over.
RuleConfig parse_rules(std::string_view txt) {
  const RuleConfig defaults;
  auto doc = json::parse(txt);
  if (!doc) return defaults;
  RuleConfig r;
  auto set_f64 = [](const json::Value& v, double& out) {
    if (!v.is_number()) return false;
    out = *v.as_f64();
    return true;
  };
  auto set_u64 = [](const json::Value& v, std::uint64_t& out) {
    if (!v.is_integer() || !v.as_u64()) return false;
    out = *v.as_u64();
    return true;
  };
  auto set_u32 = [&](const json::Value& v, std::uint32_t& out) {
    std::uint64_t u = 0;
    if (!set_u64(v, u) || u > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(u);
    return true;
  };
  // Declared order of the keys; the array form gives the fields by position.
  constexpr std::string_view keys[] = {
      "webview2_min_major", "mem_warn_slope_mb_s", "mem_warn_floor_mb", "mem_crit_slope_mb_s",
      "mem_crit_floor_mb",  "cpu_warn_frac",       "cpu_crit_frac",     "storm_hz",
      "error_warn_per_min", "error_crit_per_min",  "stall_floor_secs",  "stall_interval_mult"};
  // The case numbers are positions in `keys`: a new key has to go into both at the same index, and
  // inserting one in the middle shifts the meaning of the array form.
  auto set = [&](std::size_t i, const json::Value& v) {
    switch (i) {
      case 0:
        return set_u32(v, r.webview2_min_major);
      case 1:
        return set_f64(v, r.mem_warn_slope_mb_s);
      case 2:
        return set_f64(v, r.mem_warn_floor_mb);
      case 3:
        return set_f64(v, r.mem_crit_slope_mb_s);
      case 4:
        return set_f64(v, r.mem_crit_floor_mb);
      case 5:
        return set_f64(v, r.cpu_warn_frac);
      case 6:
        return set_f64(v, r.cpu_crit_frac);
      case 7:
        return set_f64(v, r.storm_hz);
      case 8:
        return set_u64(v, r.error_warn_per_min);
      case 9:
        return set_u64(v, r.error_crit_per_min);
      case 10:
        return set_f64(v, r.stall_floor_secs);
      case 11:
        return set_f64(v, r.stall_interval_mult);
    }
    return false;
  };
  if (const auto* a = doc->as_array()) {
    if (a->size() > std::size(keys)) return defaults;
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!set(i, (*a)[i])) return defaults;
    return r;
  }
  const auto* o = doc->as_object();
  if (o == nullptr) return defaults;
  bool seen[std::size(keys)] = {};
  for (const auto& m : *o) {
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      if (m.key != keys[i]) continue;
      // A known key given twice is refused rather than letting the last one win.
      if (seen[i] || !set(i, m.value)) return defaults;
      seen[i] = true;
    }
  }
  return r;
}

// A relative XDG_STATE_HOME is ignored, as the result would depend on the working directory.
// Otherwise the base is HOME, then the password database, then /: HOME=/home/u gives
// /home/u/.local/state.
fs::path user_state_dir() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/') return fs::path(x);
  fs::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    home = fs::path("/");
  }
  return home / ".local" / "state";
}

// `exe` is the program's directory, not the executable itself. Writability is tried by really
// writing a byte, since permission bits do not reveal a read-only mount or a full disk.
fs::path choose_diag_dir(const std::optional<fs::path>& exe) {
  if (exe && !exe->empty()) {
    auto probe = *exe / kProbeFileName;
    if (write_file_replacing(probe, "x")) {
      ::unlink(probe.c_str());
      return *exe;
    }
  }
  // The program's own directory is not writable: a per-user, owner-only directory instead of
  // a shared temporary one, where another local user could plant the directory or symlinks.
  auto dir = user_state_dir() / kFallbackDirName;
  make_private_dir(dir);
  return dir;
}

// Reads the form that write_run_marker() writes: "4242 1700000000000" gives pid and time. Without
// a valid pid there is no marker; a missing or bad time becomes 0, which previous_run_liveness()
// takes as unknown.
std::optional<MarkerInfo> parse_run_marker(std::string_view bytes) {
  if (!text::valid_utf8(bytes)) return std::nullopt;
  auto pieces = text::split_white_space(bytes);
  if (pieces.empty()) return std::nullopt;
  MarkerInfo m;
  if (!text::parse_unsigned(pieces[0], m.pid)) return std::nullopt;
  if (pieces.size() < 2 || !text::parse_unsigned(pieces[1], m.epoch_ms)) m.epoch_ms = 0;
  return m;
}

// ---- state ----

Diagnostics Diagnostics::init(DiagConfig cfg) {
  // The directory is settled first because the blackbox and the rules file are both located in it.
  // A configured directory is used as given, without the write probe.
  auto s = std::make_shared<DiagState>();
  s->name = cfg.name;
  s->version = cfg.version;
  if (cfg.dir) {
    s->dir = *cfg.dir;
    std::error_code ec;
    fs::create_directories(s->dir, ec);
  } else {
    s->dir = choose_diag_dir(exe_dir());
  }
  const auto bb_path = s->dir / (cfg.name + "-diag.jsonl");
  s->blackbox = std::make_unique<Blackbox>(bb_path, cfg.ring_capacity, cfg.max_file_bytes, cfg.keep_rotated);

  // A missing, unreadable or non-UTF-8 rules file is no error: the rules keep their initial
  // values.
  if (auto rules = read_file(s->dir / kRulesFileName); rules && text::valid_utf8(*rules)) {
    s->rules = parse_rules(*rules);
  }
  auto probe = cfg.probe ? cfg.probe : default_probe();
  s->env_probe = probe;
  s->proc_probe = probe;
  s->sampler.own_pid = static_cast<std::uint32_t>(::getpid());
  s->started = std::chrono::steady_clock::now();
  s->started_at_ms = wall_ms();
  s->poll_interval = cfg.poll_interval;
  s->poll_secs = std::chrono::duration<double>(cfg.poll_interval).count();
  return Diagnostics(std::move(s));
}

void Diagnostics::count_event(std::string_view name, std::uint64_t n) const {
  std::lock_guard lk(s_->event_counts_mu);
  auto it = s_->event_counts.find(std::string(name));
  if (it == s_->event_counts.end()) it = s_->event_counts.emplace(std::string(name), EventCount{}).first;
  it->second.total += n;
}

void Diagnostics::record_error(std::string_view detail) const {
  const auto now = wall_ms();
  {
    // The block ends the lock before the blackbox is written, so readers of the error times do not
    // wait for it.
    std::lock_guard lk(s_->error_times_mu);
    s_->error_times.push_back(now);
    while (s_->error_times.size() > kMaxErrorTimes) s_->error_times.pop_front();
  }
  json::Object f;
  f.push_back("detail", json::Value(detail));
  s_->blackbox->record(log::Level::Error, "app", "snapshot_timeout", json::Value(std::move(f)));
}

void Diagnostics::record(log::Level level, std::string_view target, std::string_view msg,
                         std::optional<json::Value> fields) const {
  s_->blackbox->record(level, target, msg, std::move(fields));
}

// Registering a name twice keeps both entries. The shared pointers let a caller of providers() use
// its copy of the list without holding the lock.
void Diagnostics::register_provider(std::string name, DeviceSummaryProvider provider) const {
  auto p = std::make_shared<const DeviceSummaryProvider>(std::move(provider));
  std::unique_lock lk(s_->providers_mu);
  s_->providers.emplace_back(std::move(name), std::move(p));
}

std::vector<std::pair<std::string, std::shared_ptr<const DeviceSummaryProvider>>> Diagnostics::providers() const {
  std::shared_lock lk(s_->providers_mu);
  return s_->providers;
}

DiagState::MarkerLock::~MarkerLock() {
  if (fd >= 0) ::close(fd);
}

fs::path Diagnostics::marker_path() const {
  return s_->dir / fmt::format("{}.{}{}", s_->name, ::getpid(), kMarkerSuffix);
}
fs::path Diagnostics::blackbox_path() const { return s_->blackbox->path(); }

Liveness previous_run_liveness(const PlatformProbe& probe, std::uint32_t own_pid, const MarkerInfo& marker) {
  // In a container the program is pid 1 on every start: the marker then names ourselves.
  if (marker.pid == own_pid) return Liveness::Dead;
  const Liveness alive = probe.process_alive(marker.pid);
  if (alive != Liveness::Alive) return alive;
  // A process id is reused after a reboot or a wrap-around: the live process is the previous
  // run only when it started when the marker was written.
  const auto started = probe.process_start_ms(marker.pid);
  if (!started || marker.epoch_ms == 0) return Liveness::Unknown;
  // Larger minus smaller, since an unsigned difference would wrap. A process started at 1000000
  // with a marker of 1000800 is 800 ms apart, and counts as the same run if the tolerance is at
  // least that.
  const std::uint64_t apart = *started > marker.epoch_ms ? *started - marker.epoch_ms : marker.epoch_ms - *started;
  return apart <= static_cast<std::uint64_t>(kSameRunTolerance.count()) ? Liveness::Alive : Liveness::Dead;
}

// Accepts the app name, a dot, 1 to 10 digits and the suffix. For the name "app", files of
// "app-tool" fail at the dot and files of "app.tool" at the digits.
bool is_run_marker_name(std::string_view app_name, std::string_view file_name) {
  if (!file_name.starts_with(app_name) || !file_name.ends_with(kMarkerSuffix)) return false;
  std::string_view middle = file_name.substr(app_name.size());
  // The 2 stands for the dot and at least one digit; it also keeps the length computed below from
  // wrapping.
  if (middle.size() < kMarkerSuffix.size() + 2 || middle[0] != '.') return false;
  middle = middle.substr(1, middle.size() - 1 - kMarkerSuffix.size());
  if (middle.size() > 10) return false;
  for (const char c : middle)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// A marker of a run that ended without its exit handling, with the file it came from.
struct EndedRun {
  MarkerInfo marker;
  bool liveness_unknown = false;
  fs::path path;
  int fd = -1;  // holds the marker's lock until it is removed
};

// The per-program marker at `path` when no live program holds it: its run has ended. A marker
// we cannot open or lock is left to its owner.
std::optional<EndedRun> ended_run_of(const fs::path& path) {
  // On success the returned run carries the descriptor, still locked, and check_previous_run() has
  // to close it. O_NONBLOCK keeps a FIFO of this name from blocking the open; S_ISREG then turns
  // it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // `held` is the file that was locked, `named` the one now at the path. If they differ, the lock
  // is on a removed or replaced file and says nothing about the current one.
  struct stat held {};
  struct stat named {};
  // The lock of a live program; or a marker that another start-up judged and removed meanwhile.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino || !S_ISREG(held.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  EndedRun run;
  run.path = path;
  run.fd = fd;
  std::string bytes;
  char buf[256];
  for (ssize_t n; bytes.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (auto m = parse_run_marker(bytes))
    run.marker = *m;
  else
    run.marker.pid = 0;  // no record; the stale file still goes
  return run;
}

}  // namespace

// Works in phases: collect the ended runs, sort them, record them, flush, and only then delete the
// markers. Per-program markers stay locked throughout, so another start-up at the same time cannot
// report the same run.
std::vector<json::Value> Diagnostics::check_previous_run() const {
  std::vector<EndedRun> ended;
  // Markers of this program's own form: a free lock means the owner is gone.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(s_->dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (is_run_marker_name(s_->name, file)) {
      if (auto run = ended_run_of(entry.path())) ended.push_back(std::move(*run));
    } else if (file.starts_with('.') && file.ends_with(kFreshMarkerSuffix) &&
               is_run_marker_name(s_->name, file.substr(1, file.size() - 1 - kFreshMarkerSuffix.size()))) {
      // A start-up that died while writing its marker: nothing to report, only to clear.
      if (auto run = ended_run_of(entry.path())) {
        ::unlink(run->path.c_str());
        ::close(run->fd);
      }
    }
  }
  // The single shared marker of earlier versions, judged by the process probe.
  const fs::path shared = s_->dir / (s_->name + std::string(kMarkerSuffix));
  if (auto bytes = read_file(shared, 4096)) {
    if (auto marker = parse_run_marker(*bytes)) {
      const Liveness alive = previous_run_liveness(*s_->env_probe, static_cast<std::uint32_t>(::getpid()), *marker);
      // Unknown is reported as ended but flagged, as the earlier process may still be running.
      if (alive != Liveness::Alive) ended.push_back(EndedRun{*marker, alive == Liveness::Unknown, shared, -1});
    }
  }
  // Oldest first, so the last pass of the loop below leaves the latest run in prev_run_mut(). A
  // marker without a time has 0 and sorts first.
  std::sort(ended.begin(), ended.end(),
            [](const EndedRun& a, const EndedRun& b) { return a.marker.epoch_ms < b.marker.epoch_ms; });

  std::vector<json::Value> records;
  for (const auto& run : ended) {
    // A per-program marker without a readable record: not reported, but its file is still removed
    // below.
    if (run.marker.pid == 0 && run.fd >= 0) continue;
    json::Object f;
    f.push_back("prev_pid", json::Value(run.marker.pid));
    f.push_back("prev_epoch_ms", json::Value(run.marker.epoch_ms));
    f.push_back("liveness_unknown", json::Value(run.liveness_unknown));
    auto fields = blackbox::render_fields(json::Value(std::move(f)));
    // The report publishes these facts (of the latest ended run); leaving them empty would
    // deny the abnormal exit.
    auto& prev = s_->blackbox->prev_run_mut();
    prev.prev_pid = run.marker.pid;
    prev.abnormal_exit = true;
    prev.liveness_unknown = run.liveness_unknown;
    s_->blackbox->push(BlackboxRecord{wall_ms(), "WARN", "diag", "abnormal_exit", fields}, false);
    if (fields) records.push_back(*fields);
  }
  if (!records.empty()) {
    set_dirty_prev_run();
    // On disk before start-up goes on: a run that dies early (a crash loop) would otherwise
    // take the evidence of the one before it along.
    s_->blackbox->flush();
  }
  // Only once their records are on disk: a start-up killed in between reports them again
  // rather than never.
  for (const auto& run : ended) {
    ::unlink(run.path.c_str());
    // After the unlink: if the lock went first, another start-up could lock the file under its old
    // name and report the run again.
    if (run.fd >= 0) ::close(run.fd);
  }
  return records;
}

void Diagnostics::write_run_marker() const {
  // Written and locked under a name no start-up looks at, then renamed: a marker is never seen
  // unlocked while its program lives. The lock goes with the process, however it ends.
  const fs::path path = marker_path();
  const fs::path fresh = s_->dir / fmt::format(".{}.{}{}{}", s_->name, ::getpid(), kMarkerSuffix, kFreshMarkerSuffix);
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  // Failure is silent: the program runs on without a marker, and the next start-up would not
  // notice its abnormal end.
  if (fd < 0) return;
  const std::string text = fmt::format("{} {}\n", ::getpid(), wall_ms());
  // The lock belongs to the open file, not its name, so it survives the rename. A short write
  // counts as failure, so no partial marker gets the final name.
  if (::flock(fd, LOCK_EX) != 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::rename(fresh.c_str(), path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    ::close(fd);
    return;
  }
  // The descriptor stays open because closing it would free the lock. On a second call the rename
  // has already replaced the old file, so the old descriptor can go.
  std::lock_guard lk(s_->marker.mu);
  if (s_->marker.fd >= 0) ::close(s_->marker.fd);
  s_->marker.fd = fd;
}

// Flushes first: if the process is killed before the unlink, the marker still reports it. A second
// call finds the descriptor at -1 and closes nothing.
void Diagnostics::on_exit() const {
  s_->blackbox->flush();
  std::lock_guard lk(s_->marker.mu);
  ::unlink(marker_path().c_str());
  if (s_->marker.fd >= 0) ::close(s_->marker.fd);
  s_->marker.fd = -1;
}

void Diagnostics::panic(std::string_view txt) const {
  set_panicked();
  s_->blackbox->panic_record(txt);
}

std::optional<Verdict> Diagnostics::last_verdict() const {
  std::lock_guard lk(s_->last_verdict_mu);
  return s_->last_verdict;
}

std::unordered_map<std::string, EventCount> Diagnostics::event_counts() const {
  std::lock_guard lk(s_->event_counts_mu);
  return s_->event_counts;
}

std::vector<std::uint64_t> Diagnostics::error_times() const {
  std::lock_guard lk(s_->error_times_mu);
  return {s_->error_times.begin(), s_->error_times.end()};
}

std::uint64_t Diagnostics::uptime_s() const {
  auto d = std::chrono::steady_clock::now() - s_->started;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// No lock guards these pointers and their users dereference them unchecked, so set them, non-null,
// before other threads call environment() or sample_process_figures().
void Diagnostics::set_probes(std::shared_ptr<PlatformProbe> env, std::shared_ptr<PlatformProbe> proc) const {
  s_->env_probe = std::move(env);
  s_->proc_probe = std::move(proc);
}

// ---- logging ----

void blackbox_layer(const Diagnostics& diag, const log::Record& rec) {
  if (rec.level < log::Level::Info) return;
  json::Object o;
  for (const auto& f : rec.fields) {
    json::Value v = std::visit(
        [](const auto& x) -> json::Value {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(x)) return json::Value(nullptr);
            return json::Value(x);
          } else {
            return json::Value(x);
          }
        },
        f.value);
    // A key that occurs twice in the record keeps its last value.
    o.insert_or_assign(f.key, std::move(v));
  }
  std::optional<json::Value> fields;
  if (!o.empty()) fields = json::Value(std::move(o));
  diag.blackbox().record(rec.level, rec.target, rec.message, std::move(fields));
}

// The file is opened before the global logger is set, so an Io error leaves logging as it was.
std::expected<std::pair<fs::path, fs::path>, DiagError> init_logging(const Diagnostics& diag) {
  const auto log_path = diag.dir() / (diag.name() + ".log");
  auto file = log::LogFile::open(log_path, kLogFileMaxBytes);
  if (!file) return std::unexpected(DiagError(DiagError::Kind::Io, file.error()));
  std::vector<std::pair<log::Level, log::Sink>> layers;
  layers.emplace_back(log::Level::Trace, log::file_sink(*file));
  // The captured copy shares the state and keeps it alive as long as the sink exists.
  layers.emplace_back(log::Level::Info, [diag](const log::Record& r) { blackbox_layer(diag, r); });
  auto installed = log::set_global_default(log::Filter::from_env(), std::move(layers));
  if (!installed) return std::unexpected(DiagError(DiagError::Kind::SubscriberInit, installed.error()));
  return std::pair{log_path, diag.blackbox().writer_path()};
}

// Earlier runs are checked before the own marker is written: in a container both can have the same
// pid and so the same file name, and the rename would wipe out the evidence. A logging failure
// does not stop the start-up but is handed to the caller.
StartUp start_up(DiagConfig config) {
  auto diag = Diagnostics::init(std::move(config));
  diag.check_previous_run();
  diag.write_run_marker();
  install_panic_hook(diag);
  auto logging = init_logging(diag);
  return StartUp{std::move(diag), std::move(logging)};
}

}  // namespace velk::diag
