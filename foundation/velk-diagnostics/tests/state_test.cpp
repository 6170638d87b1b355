/*
 * Checks the state behind the diagnostics: run markers, rule files, the choice of directory,
 * counters, log set-up and last words on a crash. The marker tests follow one path: a start-up
 * reads the markers it finds, asks the probe about each process, records a dead one in the
 * blackbox file and then writes its own marker, which a clean exit removes. The check has to come
 * before the write, because a marker with the program's own pid counts as that of an ended run.
 * The fake probe covers the decision table, while real child processes are killed to show what
 * survives on disk.
 */
#include "velk/diag/diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fake_probe.hpp"
#include "test_util.hpp"
#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"

namespace velk::diag {
namespace {

using testing::FakeProbe;
using testing::lines_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Without a probe argument the field stays null and init supplies a real one, which the tests with
// forked processes rely on.
DiagConfig config_in(const TempDir& dir, std::shared_ptr<PlatformProbe> probe = nullptr) {
  DiagConfig c;
  c.dir = dir.path();
  c.probe = std::move(probe);
  return c;
}

// The first word must be a pid that fits 32 bits, with an optional plus sign, or the whole marker
// is refused. The second is the time in ms and turns into 0 when missing or unreadable. Further
// words are ignored.
TEST(RunMarker, ParseTable) {
  struct Case {
    const char* text;
    std::optional<MarkerInfo> expected;
  };
  // 18446744073709551616 is 2^64, one too many for the time, so only the time is lost. 4294967296
  // is 2^32, one too many for the pid, so nothing is left. The byte FF is not valid UTF-8 and
  // spoils the text even after a good pid. The EM SPACE literal is split because the 9 would
  // otherwise join the hex escape.
  const Case cases[] = {
      {"4242 5000\n", MarkerInfo{4242, 5000}},
      {"+4711", MarkerInfo{4711, 0}},
      {"4711 letters", MarkerInfo{4711, 0}},
      {"4711 1 2 3", MarkerInfo{4711, 1}},
      {"\t 4711\n\n  +77  ", MarkerInfo{4711, 77}},
      {"4711\xE2\x80\x83"
       "9",
       MarkerInfo{4711, 9}},  // U+2003 EM SPACE
      {"4711 18446744073709551616", MarkerInfo{4711, 0}},
      {"-4711 1", std::nullopt},
      {"+ 1", std::nullopt},
      {"abc 1", std::nullopt},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"4294967296 1", std::nullopt},
      {"4711 \xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_run_marker(c.text), c.expected) << c.text;
}

TEST(RunMarker, AbnormalExitRecordFromStaleMarker) {
  struct Case {
    Liveness answer;
    std::optional<std::uint64_t> started_ms;  // of the live process with the marker's id
    bool record;
    bool unknown;
  };
  // The marker says 5000 ms. A live process that started at 9000 still passes as the same run,
  // while one from 65000 is a later owner of the id, so the tolerance lies between 4 s and 60 s.
  // When the answer stays open, a record is written and marked liveness_unknown.
  const Case cases[] = {
      {Liveness::Dead, std::nullopt, true, false},
      {Liveness::Unknown, std::nullopt, true, true},
      {Liveness::Alive, 5000, false, false},
      {Liveness::Alive, 5000 + 4000, false, false},   // the marker is written a little after the start
      {Liveness::Alive, 5000 + 60'000, true, false},  // another process got the id
      {Liveness::Alive, std::nullopt, true, true},    // its start cannot be read
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto probe = std::make_shared<FakeProbe>();
    probe->liveness[4242] = c.answer;
    // Without an entry the probe returns no start time, which is the last row's case.
    if (c.started_ms) probe->start_ms[4242] = *c.started_ms;
    auto diag = Diagnostics::init(config_in(dir, probe));
    const auto legacy = dir / "brask-one.running";  // the one shared marker of earlier versions
    spit(legacy, "4242 5000\n");
    diag.check_previous_run();
    diag.write_run_marker();
    EXPECT_EQ(diag.dirty_prev_run(), c.record);
    auto tail = diag.blackbox().tail(10);
    // A run that still goes on must leave no trace in the blackbox.
    ASSERT_EQ(tail.size(), c.record ? 1u : 0u);
    if (c.record) {
      auto line = tail[0].write_json_line().value();
      auto expected = fmt::format(
          R"({{"t_ms":{},"lvl":"WARN","target":"diag","msg":"abnormal_exit","fields":{{"liveness_unknown":{},"prev_epoch_ms":5000,"prev_pid":4242}}}})",
          tail[0].t_ms, c.unknown ? "true" : "false");
      EXPECT_EQ(line, expected);
      EXPECT_EQ(diag.blackbox().prev_run().prev_pid, 4242u);
      EXPECT_TRUE(diag.blackbox().prev_run().abnormal_exit);
      // on disk at once: the next run may die before any flush
      EXPECT_EQ(lines_of(diag.blackbox_path()), std::vector<std::string>{line});
      EXPECT_FALSE(std::filesystem::exists(legacy));
    } else {
      EXPECT_EQ(slurp(legacy), "4242 5000\n");  // a live program's
    }
    // The program's own marker has a separate file name, so writing it does not touch the shared
    // one checked above.
    auto marker = slurp(diag.marker_path());
    EXPECT_EQ(parse_run_marker(marker)->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(marker.ends_with("\n"));
    diag.on_exit();
    EXPECT_FALSE(std::filesystem::exists(diag.marker_path()));
    // A clean exit adds no record of its own; the file holds at most the one about the previous
    // run.
    EXPECT_EQ(lines_of(diag.blackbox_path()).size(), c.record ? 1u : 0u);
  }
}

TEST(RunMarker, LinuxProbeJudgesAnEndedProcessDead) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The child must be reaped before the check. Until then it stays a zombie, and kill() still
  // finds its id.
  int status = 0;
  ::waitpid(child, &status, 0);

  TempDir dir;
  auto diag = Diagnostics::init(config_in(dir));
  // Written after init, because it is check_previous_run that looks for markers.
  spit(dir / "brask-one.running", fmt::format("{} 5000\n", child));
  auto fields = diag.check_previous_run();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(json::write(fields[0]),
            fmt::format(R"({{"liveness_unknown":false,"prev_epoch_ms":5000,"prev_pid":{}}})", child));

  LinuxProbe p;
  EXPECT_EQ(p.process_alive(static_cast<std::uint32_t>(::getpid())), Liveness::Alive);
  EXPECT_EQ(p.process_alive(1), Liveness::Alive);  // EPERM or ours: alive either way
  // ids that kill() would read as process groups name no process
  EXPECT_EQ(p.process_alive(0), Liveness::Dead);
  // As a pid_t, UINT32_MAX becomes -1, which kill() takes for every process it may signal, and
  // INT_MAX + 1 becomes negative as well. The probe has to refuse both before it asks the system.
  EXPECT_EQ(p.process_alive(UINT32_MAX), Liveness::Dead);
  EXPECT_EQ(p.process_alive(static_cast<std::uint32_t>(INT_MAX) + 1), Liveness::Dead);
}

// In a container the program is pid 1 on every start: a marker naming our own process is the
// record of a run that ended, never a run that still goes on.
TEST(RunMarker, OwnPidIsNeverThePreviousRun) {
  TempDir dir;
  auto probe = std::make_shared<FakeProbe>();
  const auto own = static_cast<std::uint32_t>(::getpid());
  // Alive with a start time equal to the marker's: by the usual rule this would be a run still
  // going on. The comparison with the own pid must therefore decide first.
  probe->liveness[own] = Liveness::Alive;
  probe->start_ms[own] = 5000;
  auto diag = Diagnostics::init(config_in(dir, probe));
  spit(dir / "brask-one.running", fmt::format("{} 5000\n", own));
  auto fields = diag.check_previous_run();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(json::write(fields[0]),
            fmt::format(R"({{"liveness_unknown":false,"prev_epoch_ms":5000,"prev_pid":{}}})", own));
  EXPECT_TRUE(diag.dirty_prev_run());
}

// The Linux probe's start time of a live process matches when it was started.
TEST(RunMarker, LinuxProbeKnowsWhenAProcessStarted) {
  // Wall-clock time in ms since the epoch, the same scale as a marker's time, taken before the
  // fork so the child cannot be older.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  LinuxProbe p;
  // Read while the child waits in pause(). It is killed and reaped before the assertions, so a
  // failed one leaves no process behind.
  const auto started = p.process_start_ms(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The values are unsigned and rounding can put the start slightly before the first reading, so
  // the smaller is subtracted from the larger below.
  ASSERT_TRUE(started.has_value());
  // The boot time is known to the second, the start to the clock tick.
  EXPECT_LT(*started > before ? *started - before : before - *started, 2000u);
  // A live process with the marker's id that started long before is not the previous run.
  EXPECT_EQ(previous_run_liveness(p, 0, MarkerInfo{1, before}), Liveness::Dead);
}

TEST(RunMarker, NoMarkerNoCheck) {
  TempDir dir;
  auto diag = Diagnostics::init(config_in(dir, std::make_shared<FakeProbe>()));
  EXPECT_TRUE(diag.check_previous_run().empty());
  EXPECT_FALSE(diag.dirty_prev_run());
  diag.write_run_marker();
  auto m = parse_run_marker(slurp(diag.marker_path()));
  ASSERT_TRUE(m.has_value());
  // The bound is a date in 2020 in milliseconds. A time in seconds would be about a thousand times
  // smaller and fail.
  EXPECT_GT(m->epoch_ms, 1'600'000'000'000u);
}

// A program that runs the application's diagnostics start-up in `dir` (run_driver.cpp).
class RunDriver {
 public:
  // Started and waited for until its start-up is done ("ready" on its stdout).
  RunDriver(const std::filesystem::path& dir, const char* mode) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these descriptors out of later drivers; only the copies made by dup2
    // survive the exec. If a second driver inherited the writing end of the first one's stdin,
    // closing it here would not end the first one's input, and stop() would hang.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // Child side. If the exec fails it leaves with 127 and has written nothing, so the parent sees
    // the end of the pipe and ready() stays false.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(VELK_DIAG_RUN_DRIVER, VELK_DIAG_RUN_DRIVER, dir.c_str(), mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Holding this end open is what keeps a driver in "hold" mode running.
    stdin_ = in[1];
    std::string said;
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces, so reading goes on to the newline. It gives up after 30 s
    // without data, on an error or at the end of the pipe.
    while (said.find('\n') == std::string::npos && ::poll(&p, 1, 30'000) == 1) {
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // exec keeps the pid, so the number the driver prints must equal the one fork returned.
    // Partial or extra text also counts as not ready.
    ready_ = said == fmt::format("ready {}\n", pid_);
  }
  ~RunDriver() {
    // The check is essential: after stop() or kill9() the pid is -1, and kill(-1, SIGKILL) would
    // hit every process the user may signal.
    if (pid_ > 0) kill9();
  }
  bool ready() const { return ready_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // A clean exit: its stdin closes, it runs its exit handling.
  int stop() {
    ::close(stdin_);
    return reap();
  }
  // SIGKILL cannot be caught, so no exit handling runs and the marker stays behind as evidence.
  void kill9() {
    ::kill(pid_, SIGKILL);
    reap();
    ::close(stdin_);
  }

 private:
  // Waits for the end, so the process is truly gone and not a zombie when the next start-up judges
  // it. Returns the exit code, or -1 when a signal ended it.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the object as finished for the destructor.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// The previous-run pids the blackbox file reports, in file order.
std::vector<std::uint32_t> abnormal_exits_on_disk(const std::filesystem::path& blackbox) {
  std::vector<std::uint32_t> pids;
  for (const auto& line : lines_of(blackbox)) {
    auto doc = json::parse(line);
    // Lines that do not parse or carry another message are passed over. A record that does match
    // must have fields.prev_pid, since its value is taken unchecked.
    if (!doc) continue;
    const auto* msg = doc->find("msg");
    if (msg == nullptr || !msg->is_string() || msg->get_string() != "abnormal_exit") continue;
    pids.push_back(static_cast<std::uint32_t>(doc->find("fields")->find("prev_pid")->as_u64().value()));
  }
  return pids;
}

// Two programs on one directory: each has its own marker, so the clean exit of one takes
// nothing from the other, a start-up while the first still runs reports nothing, and its
// later kill -9 is reported by the next start.
TEST(RunMarker, TwoProgramsEachKeepTheirOwnEvidence) {
  TempDir dir;
  const auto blackbox = dir / "brask-one-diag.jsonl";
  RunDriver first(dir.path(), "hold");
  ASSERT_TRUE(first.ready());
  // Starts while the first one runs, so it finds a live process behind the first marker and must
  // leave it alone.
  RunDriver second(dir.path(), "hold");
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second.stop(), 0);
  {
    RunDriver while_first_runs(dir.path(), "exit");
    ASSERT_TRUE(while_first_runs.ready());
    EXPECT_EQ(while_first_runs.stop(), 0);
  }
  EXPECT_TRUE(abnormal_exits_on_disk(blackbox).empty());
  // The marker of the first program has outlived two clean exits of others.
  EXPECT_TRUE(std::filesystem::exists(dir / fmt::format("brask-one.{}.running", first.pid())));
  // Saved now, because kill9() resets the pid.
  const auto killed = first.pid();
  first.kill9();
  RunDriver next(dir.path(), "hold");
  ASSERT_TRUE(next.ready());
  // On disk while the next run still runs: it may die before any flush of its own.
  EXPECT_EQ(abnormal_exits_on_disk(blackbox), std::vector<std::uint32_t>{killed});
  next.kill9();
  // Being killed writes nothing by itself. This second death would show only after a further
  // start-up, so the list still has one entry.
  EXPECT_EQ(abnormal_exits_on_disk(blackbox), std::vector<std::uint32_t>{killed});
}

// A crash loop: every run is killed right after its start-up, and each one's end is reported.
TEST(RunMarker, CrashLoopLosesNoAbnormalExit) {
  // Each start-up has to report the run before it and put down its own marker before it says it is
  // ready, or a kill at that point would lose one of the two.
  constexpr int kRuns = 8;
  TempDir dir;
  std::vector<std::uint32_t> killed;
  for (int i = 0; i < kRuns; ++i) {
    RunDriver run(dir.path(), "hold");
    ASSERT_TRUE(run.ready()) << i;
    killed.push_back(run.pid());
    run.kill9();
  }
  RunDriver last(dir.path(), "hold");
  ASSERT_TRUE(last.ready());
  // Run 2 reports run 1 and so on, and the last driver reports the eighth. The file therefore
  // lists each pid once, in the order of the starts.
  EXPECT_EQ(abnormal_exits_on_disk(dir / "brask-one-diag.jsonl"), killed);
  // Each reported marker was removed by the run that reported it, and this exit removes the last
  // one, so the loop below finds none.
  EXPECT_EQ(last.stop(), 0);
  // Only the marker form is read as a marker.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".running")) << e.path();
}

TEST(RunMarker, MarkerNames) {
  // The middle part must be all digits, at least one. 12345678901 has eleven, more than a 32-bit
  // pid can need. The name without a pid is refused here, although check_previous_run still reads
  // that file.
  const std::pair<const char*, bool> cases[] = {
      {"brask-one.4242.running", true}, {"brask-one.1.running", true},
      {"brask-one.running", false},     {"brask-one..running", false},
      {"brask-one.42a.running", false}, {"brask-one.4242.running.new", false},
      {"other.4242.running", false},    {"brask-one.12345678901.running", false},
  };
  for (const auto& [name, marker] : cases) EXPECT_EQ(is_run_marker_name("brask-one", name), marker) << name;
}

TEST(Rules, FileTable) {
  RuleConfig d;
  // Starts from the defaults and changes only what the row names, so each expectation shows just
  // the difference.
  auto with = [&](auto f) {
    RuleConfig r = d;
    f(r);
    return r;
  };
  struct Case {
    const char* text;
    RuleConfig expected;
  };
  // A file counts as a whole or not at all: a wrong type, a repeated key or text after the end
  // gives back all defaults, not just the faulty rule's. Whole-number rules refuse 5.0, -1 and
  // 2^32. Unknown keys are skipped with their contents.
  const Case cases[] = {
      {R"({"storm_hz": 50})", with([](RuleConfig& r) { r.storm_hz = 50.0; })},
      {R"({"storm_hz": "50"})", d},
      {"[120, 3]", with([](RuleConfig& r) {
         // The array form fills the fields by position. Two values set the first two and the rest
         // keep their defaults; twelve fill them all, and a thirteenth voids the file.
         r.webview2_min_major = 120;
         r.mem_warn_slope_mb_s = 3.0;
       })},
      {R"({"error_warn_per_min": 5.0})", d},
      {R"({"cpu_warn_frac": 0.5, "cpu_warn_frac": 0.6})", d},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13]", d},
      {"[1,2,3,4,5,6,7,8,9,10,11,12]", RuleConfig{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {R"({"unknown": {"x": [1]}, "error_crit_per_min": 40})", with([](RuleConfig& r) { r.error_crit_per_min = 40; })},
      {R"({"webview2_min_major": 4294967296})", d},
      {R"({"error_warn_per_min": -1})", d},
      {R"({"storm_hz": null})", d},
      {"", d},
      {"42", d},
      {R"({"storm_hz": 50} x)", d},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rules(c.text), c.expected) << c.text;

  TempDir dir;
  // The file must be in place before init, which reads it.
  spit(dir / "diag-rules.json", R"({"storm_hz": 50})");
  EXPECT_EQ(Diagnostics::init(config_in(dir)).rules().storm_hz, 50.0);
}

TEST(Directory, ExecutableDirOrPrivateStateDir) {
  TempDir exe;
  EXPECT_EQ(choose_diag_dir(exe.path()), exe.path());
  // Finding out whether the directory can be written to must leave nothing behind.
  EXPECT_FALSE(std::filesystem::exists(exe / ".velk-diag-writable"));

  TempDir state;
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  // The preferred directory does not exist, so the choice falls back to the user's state directory
  // and creates a folder there.
  auto chosen = choose_diag_dir(exe / "no-such-dir");
  EXPECT_EQ(chosen, state / "velk-diagnostics");
  struct stat st {};
  // lstat does not follow links, so a symbolic link in this place would fail the directory check.
  ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A relative XDG_STATE_HOME is ignored, and the path is then built from HOME.
  EXPECT_EQ(user_state_dir(), std::filesystem::path("/home/someone/.local/state"));
  ::unsetenv("XDG_STATE_HOME");
}

// The list of error times is capped while the blackbox keeps every record: of 1100 errors the list
// holds 1024 and the tail all 1100.
TEST(Counters, RecordErrorKeeps1024Times) {
  TempDir dir;
  auto diag = Diagnostics::init(config_in(dir, std::make_shared<FakeProbe>()));
  for (int i = 0; i < 1100; ++i) diag.record_error("modsim dev-" + std::to_string(i));
  EXPECT_EQ(diag.error_times().size(), 1024u);
  // Asked directly, the blackbox has no 500-record limit; that one belongs to the diag_blackbox
  // command.
  auto tail = diag.blackbox().tail(5000);
  ASSERT_EQ(tail.size(), 1100u);
  EXPECT_EQ(
      tail.back().write_json_line().value(),
      fmt::format(
          R"({{"t_ms":{},"lvl":"ERROR","target":"app","msg":"snapshot_timeout","fields":{{"detail":"modsim dev-1099"}}}})",
          tail.back().t_ms));
  // the flush budget held: at most ten flushes per second reached the file
  EXPECT_LT(lines_of(diag.blackbox_path()).size(), 1100u);

  diag.count_event("brask:frame", 3);
  diag.count_event("brask:frame", 4);
  diag.count_event("brask:data");
  auto counts = diag.event_counts();
  // Calls for one name add up, 3 + 4 = 7, and a call without a number counts as 1.
  EXPECT_EQ(counts["brask:frame"].total, 7u);
  EXPECT_EQ(counts["brask:data"].total, 1u);
}

TEST(Logging, FilterDecidesForFileAndBlackbox) {
  ::unsetenv("VELK_LOG");
  TempDir dir;
  auto diag = Diagnostics::init(config_in(dir, std::make_shared<FakeProbe>()));
  auto paths = init_logging(diag);
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(paths->first, dir / "brask-one.log");
  EXPECT_EQ(paths->second, dir / "brask-one-diag.jsonl");

  // Of the three fields only the port may pass. Payload and password are dropped for the log file
  // and for the blackbox.
  log::info_fields("velk_transport::udp", "bound", {{"port", 5020}, {"payload", "00ff"}, {"password", "hunter2"}});
  log::debug("velk_transport::udp", "too verbose");
  log::info("brask_one_app", "=== brask-one-app started ===");
  log::error("velk_modsim", "failed {}", 1);

  auto log_lines = lines_of(paths->first);
  // Four records go in and two come out. The debug one is below the level, and the default filter
  // does not let the info line of brask_one_app through.
  ASSERT_EQ(log_lines.size(), 2u);
  // The level is padded to five characters, hence two spaces before INFO and one before ERROR.
  EXPECT_NE(log_lines[0].find("  INFO velk_transport::udp: bound port=5020"), std::string::npos);
  EXPECT_EQ(log_lines[0].find("hunter2"), std::string::npos);
  EXPECT_NE(log_lines[1].find(" ERROR velk_modsim: failed 1"), std::string::npos);

  auto tail = diag.blackbox().tail(10);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(json::write(*tail[0].fields), R"({"port":5020})");
  EXPECT_EQ(tail[1].lvl, "ERROR");

  // The subscriber is set once per process, so a second call has to fail even with the same
  // Diagnostics.
  auto again = init_logging(diag);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "subscriber init: a global default trace dispatcher has already been set");
}

TEST(Logging, UnwritableDirectoryIsIoError) {
  TempDir dir;
  spit(dir / "plain-file", "x");  // a directory below a file can never be created
  DiagConfig c;
  c.dir = dir / "plain-file" / "sub";
  c.probe = std::make_shared<FakeProbe>();
  auto diag = Diagnostics::init(c);
  // This stays an io error even when the test above has already set the subscriber in the same
  // process, so the directory is tried first.
  auto r = init_logging(diag);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "io: Not a directory (os error 20)");
  // the blackbox counts its failures instead
  diag.record(log::Level::Error, "velk_x", "lost");
  // An error record is written out at once, and the failed write is counted rather than thrown at
  // the caller.
  EXPECT_EQ(diag.blackbox().io_errors(), 1u);
}

TEST(Panic, SetsFlagAndWritesLastWords) {
  TempDir dir;
  auto diag = Diagnostics::init(config_in(dir, std::make_shared<FakeProbe>()));
  diag.panic("called `Option::unwrap()` on a `None` value");
  EXPECT_TRUE(diag.panicked());
  auto lines = lines_of(diag.blackbox_path());
  // The line is on disk without a flush or an exit, because after a panic there may be neither.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"PANIC last words: called `Option::unwrap()` on a `None` value")"),
            std::string::npos);
}

TEST(Panic, TerminateLeavesLastWordsWithTheExceptionTypeAndDies) {
  TempDir dir;
  auto probe = std::make_shared<FakeProbe>();
  // The Diagnostics exists only in the child that EXPECT_EXIT starts, so the parent needs the path
  // to read what it left.
  auto path = dir / "brask-one-diag.jsonl";
  EXPECT_EXIT(
      {
        auto diag = Diagnostics::init(config_in(dir, probe));
        diag.record(log::Level::Info, "velk_x", "buffered, not flushed by the panic");
        install_panic_hook(diag, false);
        try {
          throw std::runtime_error("boom in task");
        } catch (...) {
          // Called inside the handler, while the exception is still the current one. That is how
          // the hook can name its type and text.
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT), "");
  auto lines = lines_of(path);
  // Only the last words arrive. The info record was still in the buffer and is lost, as the hook
  // does not flush it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          R"x("msg":"PANIC last words: terminate called after throwing an instance of 'std::runtime_error': boom in task")x"),
      std::string::npos)
      << lines[0];
}

// The hook writes its line and then lets the signal take effect, so the parent still sees a death
// by SIGABRT and not an ordinary exit.
TEST(Panic, FatalSignalLeavesLineAndDies) {
  TempDir dir;
  auto probe = std::make_shared<FakeProbe>();
  auto path = dir / "brask-one-diag.jsonl";
  EXPECT_EXIT(
      {
        auto diag = Diagnostics::init(config_in(dir, probe));
        install_panic_hook(diag);
        ::raise(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1u);
  // The text contains a closing bracket followed by a quote, which would end a plain raw string
  // early, hence the x delimiter.
  EXPECT_NE(lines[0].find(R"x("msg":"PANIC last words: fatal signal 6 (SIGABRT)")x"), std::string::npos);
}

}  // namespace
}  // namespace velk::diag
