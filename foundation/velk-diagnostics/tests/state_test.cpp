#include "velk/diag/diagnostics.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fake_probe.hpp"
#include "test_util.hpp"
#include "velk/json/writer.hpp"

namespace velk::diag {
namespace {

using testing::FakeProbe;
using testing::lines_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

DiagConfig config_in(const TempDir& dir, std::shared_ptr<PlatformProbe> probe = nullptr) {
    DiagConfig c;
    c.dir = dir.path();
    c.probe = std::move(probe);
    return c;
}

TEST(RunMarker, ParseTable) {
    struct Case {
        const char* text;
        std::optional<MarkerInfo> expected;
    };
    const Case cases[] = {
        {"4242 5000\n", MarkerInfo{4242, 5000}},
        {"+4711", MarkerInfo{4711, 0}},
        {"4711 letters", MarkerInfo{4711, 0}},
        {"4711 1 2 3", MarkerInfo{4711, 1}},
        {"\t 4711\n\n  +77  ", MarkerInfo{4711, 77}},
        {"4711\xE2\x80\x83" "9", MarkerInfo{4711, 9}},  // U+2003 EM SPACE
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
    const Case cases[] = {
        {Liveness::Dead, std::nullopt, true, false},
        {Liveness::Unknown, std::nullopt, true, true},
        {Liveness::Alive, 5000, false, false},
        {Liveness::Alive, 5000 + 4000, false, false},  // the marker is written a little after the start
        {Liveness::Alive, 5000 + 60'000, true, false},  // another process got the id
        {Liveness::Alive, std::nullopt, true, true},    // its start cannot be read
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto probe = std::make_shared<FakeProbe>();
        probe->liveness[4242] = c.answer;
        if (c.started_ms) probe->start_ms[4242] = *c.started_ms;
        auto diag = Diagnostics::init(config_in(dir, probe));
        spit(diag.marker_path(), "4242 5000\n");
        diag.check_previous_run();
        diag.write_run_marker();
        EXPECT_EQ(diag.dirty_prev_run(), c.record);
        auto tail = diag.blackbox().tail(10);
        ASSERT_EQ(tail.size(), c.record ? 1u : 0u);
        if (c.record) {
            auto line = tail[0].write_json_line().value();
            auto expected = fmt::format(
                R"({{"t_ms":{},"lvl":"WARN","target":"diag","msg":"abnormal_exit","fields":{{"liveness_unknown":{},"prev_epoch_ms":5000,"prev_pid":4242}}}})",
                tail[0].t_ms, c.unknown ? "true" : "false");
            EXPECT_EQ(line, expected);
            EXPECT_EQ(diag.blackbox().prev_run().prev_pid, 4242u);
            EXPECT_TRUE(diag.blackbox().prev_run().abnormal_exit);
            // not urgent: nothing on disk before a flush
            EXPECT_EQ(slurp(diag.blackbox_path()), "");
            diag.on_exit();
            EXPECT_EQ(lines_of(diag.blackbox_path()), std::vector<std::string>{line});
        }
        if (c.record) {
            EXPECT_FALSE(std::filesystem::exists(diag.marker_path()));
        } else {
            auto marker = slurp(diag.marker_path());
            EXPECT_EQ(parse_run_marker(marker)->pid, static_cast<std::uint32_t>(::getpid()));
            EXPECT_TRUE(marker.ends_with("\n"));
        }
    }
}

TEST(RunMarker, LinuxProbeJudgesAnEndedProcessDead) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);

    TempDir dir;
    auto diag = Diagnostics::init(config_in(dir));
    spit(diag.marker_path(), fmt::format("{} 5000\n", child));
    auto fields = diag.check_previous_run();
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(json::write(*fields), fmt::format(R"({{"liveness_unknown":false,"prev_epoch_ms":5000,"prev_pid":{}}})", child));

    LinuxProbe p;
    EXPECT_EQ(p.process_alive(static_cast<std::uint32_t>(::getpid())), Liveness::Alive);
    EXPECT_EQ(p.process_alive(1), Liveness::Alive);  // EPERM or ours: alive either way
    // ids that kill() would read as process groups name no process
    EXPECT_EQ(p.process_alive(0), Liveness::Dead);
    EXPECT_EQ(p.process_alive(UINT32_MAX), Liveness::Dead);
    EXPECT_EQ(p.process_alive(static_cast<std::uint32_t>(INT_MAX) + 1), Liveness::Dead);
}

// In a container the program is pid 1 on every start: a marker naming our own process is the
// record of a run that ended, never a run that still goes on.
TEST(RunMarker, OwnPidIsNeverThePreviousRun) {
    TempDir dir;
    auto probe = std::make_shared<FakeProbe>();
    const auto own = static_cast<std::uint32_t>(::getpid());
    probe->liveness[own] = Liveness::Alive;
    probe->start_ms[own] = 5000;
    auto diag = Diagnostics::init(config_in(dir, probe));
    spit(diag.marker_path(), fmt::format("{} 5000\n", own));
    auto fields = diag.check_previous_run();
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(json::write(*fields), fmt::format(R"({{"liveness_unknown":false,"prev_epoch_ms":5000,"prev_pid":{}}})", own));
    EXPECT_TRUE(diag.dirty_prev_run());
}

// The Linux probe's start time of a live process matches when it was started.
TEST(RunMarker, LinuxProbeKnowsWhenAProcessStarted) {
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    LinuxProbe p;
    const auto started = p.process_start_ms(static_cast<std::uint32_t>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(started.has_value());
    // The boot time is known to the second, the start to the clock tick.
    EXPECT_LT(*started > before ? *started - before : before - *started, 2000u);
    // A live process with the marker's id that started long before is not the previous run.
    EXPECT_EQ(previous_run_liveness(p, 0, MarkerInfo{1, before}), Liveness::Dead);
}

TEST(RunMarker, NoMarkerNoCheck) {
    TempDir dir;
    auto diag = Diagnostics::init(config_in(dir, std::make_shared<FakeProbe>()));
    EXPECT_FALSE(diag.check_previous_run().has_value());
    EXPECT_FALSE(diag.dirty_prev_run());
    diag.write_run_marker();
    auto m = parse_run_marker(slurp(diag.marker_path()));
    ASSERT_TRUE(m.has_value());
    EXPECT_GT(m->epoch_ms, 1'600'000'000'000u);
}

TEST(Rules, FileTable) {
    RuleConfig d;
    auto with = [&](auto f) {
        RuleConfig r = d;
        f(r);
        return r;
    };
    struct Case {
        const char* text;
        RuleConfig expected;
    };
    const Case cases[] = {
        {R"({"storm_hz": 50})", with([](RuleConfig& r) { r.storm_hz = 50.0; })},
        {R"({"storm_hz": "50"})", d},
        {"[120, 3]", with([](RuleConfig& r) {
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
    spit(dir / "diag-rules.json", R"({"storm_hz": 50})");
    EXPECT_EQ(Diagnostics::init(config_in(dir)).rules().storm_hz, 50.0);
}

TEST(Directory, ExecutableDirOrPrivateStateDir) {
    TempDir exe;
    EXPECT_EQ(choose_diag_dir(exe.path()), exe.path());
    EXPECT_FALSE(std::filesystem::exists(exe / ".velk-diag-writable"));

    TempDir state;
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    auto chosen = choose_diag_dir(exe / "no-such-dir");
    EXPECT_EQ(chosen, state / "velk-diagnostics");
    struct stat st {};
    ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(user_state_dir(), std::filesystem::path("/home/someone/.local/state"));
    ::unsetenv("XDG_STATE_HOME");
}

TEST(Counters, RecordErrorKeeps1024Times) {
    TempDir dir;
    auto diag = Diagnostics::init(config_in(dir, std::make_shared<FakeProbe>()));
    for (int i = 0; i < 1100; ++i) diag.record_error("modsim dev-" + std::to_string(i));
    EXPECT_EQ(diag.error_times().size(), 1024u);
    auto tail = diag.blackbox().tail(5000);
    ASSERT_EQ(tail.size(), 1100u);
    EXPECT_EQ(tail.back().write_json_line().value(),
              fmt::format(R"({{"t_ms":{},"lvl":"ERROR","target":"app","msg":"snapshot_timeout","fields":{{"detail":"modsim dev-1099"}}}})",
                          tail.back().t_ms));
    // the flush budget held: at most ten flushes per second reached the file
    EXPECT_LT(lines_of(diag.blackbox_path()).size(), 1100u);

    diag.count_event("brask:frame", 3);
    diag.count_event("brask:frame", 4);
    diag.count_event("brask:data");
    auto counts = diag.event_counts();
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

    log::info_fields("velk_transport::udp", "bound", {{"port", 5020}, {"payload", "00ff"}, {"password", "hunter2"}});
    log::debug("velk_transport::udp", "too verbose");
    log::info("brask_one_app", "=== brask-one-app started ===");
    log::error("velk_modsim", "failed {}", 1);

    auto log_lines = lines_of(paths->first);
    ASSERT_EQ(log_lines.size(), 2u);
    EXPECT_NE(log_lines[0].find("  INFO velk_transport::udp: bound port=5020"), std::string::npos);
    EXPECT_EQ(log_lines[0].find("hunter2"), std::string::npos);
    EXPECT_NE(log_lines[1].find(" ERROR velk_modsim: failed 1"), std::string::npos);

    auto tail = diag.blackbox().tail(10);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(json::write(*tail[0].fields), R"({"port":5020})");
    EXPECT_EQ(tail[1].lvl, "ERROR");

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
    auto r = init_logging(diag);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "io: Not a directory (os error 20)");
    // the blackbox counts its failures instead
    diag.record(log::Level::Error, "velk_x", "lost");
    EXPECT_EQ(diag.blackbox().io_errors(), 1u);
}

TEST(Panic, SetsFlagAndWritesLastWords) {
    TempDir dir;
    auto diag = Diagnostics::init(config_in(dir, std::make_shared<FakeProbe>()));
    diag.panic("called `Option::unwrap()` on a `None` value");
    EXPECT_TRUE(diag.panicked());
    auto lines = lines_of(diag.blackbox_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("msg":"PANIC last words: called `Option::unwrap()` on a `None` value")"), std::string::npos);
}

TEST(Panic, TerminateLeavesLastWordsWithTheExceptionTypeAndDies) {
    TempDir dir;
    auto probe = std::make_shared<FakeProbe>();
    auto path = dir / "brask-one-diag.jsonl";
    EXPECT_EXIT(
        {
            auto diag = Diagnostics::init(config_in(dir, probe));
            diag.record(log::Level::Info, "velk_x", "buffered, not flushed by the panic");
            install_panic_hook(diag, false);
            try {
                throw std::runtime_error("boom in task");
            } catch (...) {
                std::terminate();
            }
        },
        ::testing::KilledBySignal(SIGABRT), "");
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"x("msg":"PANIC last words: terminate called after throwing an instance of 'std::runtime_error': boom in task")x"),
              std::string::npos)
        << lines[0];
}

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
    EXPECT_NE(lines[0].find(R"x("msg":"PANIC last words: fatal signal 6 (SIGABRT)")x"), std::string::npos);
}

}  // namespace
}  // namespace velk::diag
