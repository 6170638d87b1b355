/*
 * Checks filtering, line format, redaction, repeat limiting, file rotation and the global set-up.
 * Most tests work on local objects with fixed times, so they do not depend on the clock. Two go
 * through the process-wide logger, and their order matters: the flood test publishes a filter and
 * a sink without using up the single install, then leaves a filter that passes nothing for the
 * global test to start from. File tests work in a temporary directory named after the process id.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "velk/log/log.hpp"
#include "velk/log/setup.hpp"

namespace velk::log {
namespace {

// One event put to the filter built from env; passes is the expected answer.
struct FilterCase {
  const char* env;  // nullptr = unset
  Level level;
  const char* target;
  bool passes;
};

TEST(Filter, DirectiveTable) {
  // The "vel" row shows which way the prefix test runs: the event's target must start with the
  // directive's, so a shorter name does not match velk.
  const FilterCase cases[] = {
      {nullptr, Level::Info, "velk_transport::udp", true},
      {nullptr, Level::Debug, "velk_transport::udp", false},
      {nullptr, Level::Error, "velk", true},
      {nullptr, Level::Info, "brask_one_app", false},
      {nullptr, Level::Error, "vel", false},
      {"", Level::Error, "velk_transport::udp", false},
      {",,", Level::Error, "velk_transport::udp", false},
      {"velk=info,brask_one_app=info", Level::Info, "brask_one_app", true},
      // one malformed piece discards the whole value
      {"velk=debug,velk=loud", Level::Debug, "velk_x", false},
      {"velk=debug,velk=loud", Level::Info, "velk_x", true},
      {"velk=debug,a b", Level::Info, "brask_one_app", false},
      // most specific directive wins, whatever the order
      {"velk_transport=off,velk=debug", Level::Error, "velk_transport::udp", false},
      {"velk_transport=off,velk=debug", Level::Debug, "velk_json", true},
      {"velk=warn,velk_transport::udp=trace", Level::Trace, "velk_transport::udp", true},
      {"velk=warn,velk_transport::udp=trace", Level::Info, "velk_transport::tcp", false},
      // a bare level sets the default for every target
      {"debug", Level::Debug, "anything", true},
      {"warn,velk=trace", Level::Info, "other", false},
      {"warn,velk=trace", Level::Trace, "velk_a", true},
      {"ERROR", Level::Warn, "x", false},
      {"velk", Level::Trace, "velk_a", true},
      {"velk=", Level::Trace, "velk_a", true},
      {"3", Level::Info, "x", true},
      {"3", Level::Debug, "x", false},
      {"off", Level::Error, "x", false},
  };
  for (const auto& c : cases) {
    // Uses the value directly rather than from_env, so the real environment has no influence.
    auto f = Filter::from_env_value(c.env);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
        << "env=" << (c.env ? c.env : "<unset>") << " level=" << level_name(c.level) << " target=" << c.target;
  }
}

TEST(Filter, NotUtf8FallsBackToDefault) {
  // Byte 0xFF cannot begin a UTF-8 sequence. The directive parser alone would take these bytes as
  // a target, since it allows 0x80 and up, and velk_a would then get nothing; the info check below
  // tells the two apart.
  auto f = Filter::from_env_value("\xff\xfe=trace");
  EXPECT_TRUE(f.enabled(Level::Info, "velk_a"));
  EXPECT_FALSE(f.enabled(Level::Debug, "velk_a"));
}

TEST(Filter, ParseErrorsAndMaxLevel) {
  // Here an unknown level is the error; in the next line it is the bracket, which a target may not
  // contain.
  EXPECT_FALSE(Filter::parse("velk=verbose").has_value());
  EXPECT_FALSE(Filter::parse("[span]").has_value());
  // Debug is the more verbose of the two, whichever target it belongs to.
  EXPECT_EQ(Filter::parse("velk=info,x=debug")->max_level(), Level::Debug);
  // Off and an empty text both leave no level at all, which is different from a high threshold.
  EXPECT_EQ(Filter::parse("off")->max_level(), std::nullopt);
  EXPECT_EQ(Filter::parse("")->max_level(), std::nullopt);
}

Record make_record(Level l, std::string_view target, std::string_view msg, std::span<const Field> f) {
  // 2026-03-04T05:06:07.000089Z
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767)) + std::chrono::microseconds(89);
  // The last member can be 0 because format_line takes its timestamp from t alone.
  return Record{l, target, msg, f, t, 0};
}

TEST(Format, LineAndFields) {
  // One field for each way of rendering: bare integers, doubles that keep a point or exponent, a
  // bool, quoted text with escapes, and a key whose capital letter must not get it past redaction.
  const Field fields[] = {
      {"skipped", std::uint64_t{904}},
      {"delta", -3},
      {"ratio", 1.0},
      {"big", 1e20},
      {"ok", true},
      {"event", "brask:frame"},
      {"path", std::string("a\"b\\c\nd\x01")},
      {"Password", "hunter2"},
  };
  auto line = format_line(make_record(Level::Warn, "velk_transport::udp", "event receiver lagged", fields));
  EXPECT_EQ(line,
            "2026-03-04T05:06:07.000089Z  WARN velk_transport::udp: event receiver lagged skipped=904 delta=-3 "
            "ratio=1.0 big=1e20 ok=true event=\"brask:frame\" path=\"a\\\"b\\\\c\\nd\\u{1}\" Password=<redacted>\n");
  // ERROR fills the five-character level column, so a single space precedes it, where WARN above
  // has two.
  EXPECT_EQ(format_line(make_record(Level::Error, "t", "m", {})), "2026-03-04T05:06:07.000089Z ERROR t: m\n");
  EXPECT_EQ(format_line(make_record(Level::Trace, "t", "m", {})), "2026-03-04T05:06:07.000089Z TRACE t: m\n");
}

TEST(Format, SecretValuesRedacted) {
  struct Case {
    const char* key;
    bool secret;
  };
  // "credentials" is caught as containing "credential". "tokens_lost" is not secret, as it neither
  // equals "token" nor ends in "_token".
  const Case cases[] = {
      {"password", true},   {"Password", true},      {"user_password", true}, {"passwd", true},
      {"passphrase", true}, {"client_secret", true}, {"credentials", true},   {"token", true},
      {"auth_token", true}, {"Api_Token", true},     {"private_key", true},   {"authorization", true},
      {"token_id", false},  {"user", false},         {"port", false},         {"tokens_lost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;
    const Field f[] = {{c.key, "hunter2"}};
    std::string out;
    append_fields(out, f);
    // Checks both directions: a secret value must be missing from the output, and an ordinary one
    // must be there.
    EXPECT_EQ(out.find("hunter2") == std::string::npos, c.secret) << c.key;
  }
}

TEST(Format, ColourOnlyWhenAsked) {
  auto plain = format_line(make_record(Level::Info, "t", "m", {}), false);
  // Each colour sequence begins with the escape byte, so its absence shows that none was written.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  auto coloured = format_line(make_record(Level::Info, "t", "m", {}), true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
}

TEST(Format, NoColorDisablesConsoleColour) {
  ::setenv("NO_COLOR", "1", 1);
  // The variable is looked at before the terminal, so the result is the same whether or not stderr
  // is one.
  EXPECT_FALSE(console_wants_colour());
  ::unsetenv("NO_COLOR");
}

TEST(RepeatGate, BurstThenCountThenOneSummaryPerWindow) {
  using namespace std::chrono_literals;
  // Windows of 10 s with a burst of 3.
  RepeatGate gate(10s, 3);
  // Times are passed in, so the test steps through windows without sleeping.
  const auto t0 = RepeatGate::Clock::time_point{} + 1h;
  using V = RepeatGate::Verdict;
  std::vector<V> verdicts;
  // Six events of one kind at t0 + 1s: three pass and three are counted, the first of those
  // reported apart because it is what wakes the writer thread.
  for (int i = 0; i < 6; ++i) verdicts.push_back(gate.admit(Level::Warn, "velk_x", "connection failed", t0 + 1s));
  EXPECT_EQ(verdicts, (std::vector<V>{V::Pass, V::Pass, V::Pass, V::FirstCounted, V::Counted, V::Counted}));
  // Other kinds: another message, target or level.
  EXPECT_EQ(gate.admit(Level::Warn, "velk_x", "other", t0 + 2s), V::Pass);
  EXPECT_EQ(gate.admit(Level::Warn, "velk_y", "connection failed", t0 + 2s), V::Pass);
  EXPECT_EQ(gate.admit(Level::Error, "velk_x", "connection failed", t0 + 2s), V::Pass);
  // The window runs from the kind's first event, 1 s + 10 s. The other three kinds have nothing
  // counted and do not affect the due time.
  EXPECT_EQ(gate.next_due(), t0 + 11s);
  // At t0 + 10s just 9 s have gone by.
  EXPECT_TRUE(gate.take_due(t0 + 10s).empty());
  // The end of the window is inclusive. The kinds begun at t0 + 2s are 9 s old here and stay in
  // the table.
  EXPECT_EQ(gate.take_due(t0 + 11s),
            (std::vector<RepeatGate::Summary>{{Level::Warn, "velk_x", "connection failed", 3}}));
  // Those kinds are still held, but none owes a summary.
  EXPECT_EQ(gate.next_due(), std::nullopt);
  // A new window: the burst passes again.
  EXPECT_EQ(gate.admit(Level::Warn, "velk_x", "connection failed", t0 + 12s), V::Pass);
  // A kind whose window ended with nothing counted starts afresh without a summary.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gate.admit(Level::Warn, "velk_x", "other", t0 + 30s), V::Pass);
  // "other" began at t0 + 2s, so at t0 + 30s its window restarted and the three events above used
  // up a full burst. Had the earlier event still counted, the third of them would have been held
  // back.
  EXPECT_EQ(gate.admit(Level::Warn, "velk_x", "other", t0 + 30s), V::FirstCounted);
}

TEST(RepeatGate, KindsBeyondTheTablePassUnsummarised) {
  using namespace std::chrono_literals;
  // A burst of 1 and room for two kinds, which "a" and "b" fill.
  RepeatGate gate(10s, 1, 2);
  const auto t0 = RepeatGate::Clock::time_point{} + 1h;
  EXPECT_EQ(gate.admit(Level::Warn, "a", "m", t0), RepeatGate::Verdict::Pass);
  EXPECT_EQ(gate.admit(Level::Warn, "b", "m", t0), RepeatGate::Verdict::Pass);
  // Five events against a burst of 1 all pass, because "c" finds no place and so is not counted.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gate.admit(Level::Warn, "c", "m", t0), RepeatGate::Verdict::Pass);
  // Once a window ends, its place is free again.
  EXPECT_EQ(gate.admit(Level::Warn, "c", "m", t0 + 10s), RepeatGate::Verdict::Pass);
  // "a" and "b" have run out at t0 + 10s and made room, so "c" is now tracked and its second event
  // exceeds the burst.
  EXPECT_EQ(gate.admit(Level::Warn, "c", "m", t0 + 10s), RepeatGate::Verdict::FirstCounted);
}

// A flood of one warning through the global set-up: a few lines, then one summary that the
// summariser writes by itself when the window ends, and together they account for every event.
// Runs before the test that installs the global default; its sink keeps to static storage.
TEST(Repeats, FloodIsSummarisedByTheWriterThread) {
  using namespace std::chrono_literals;
  // Leaked, as the logger is: its writer thread may still call the sink while statics are
  // destroyed at the program's exit.
  static auto& mu = *new std::mutex;
  static auto& lines = *new std::vector<std::pair<std::string, std::string>>;  // message, fields
  // The short window lets the test wait for a real summary.
  set_repeat_limits(300ms, 2);
  // set_filter and add_sink publish without marking the default as installed, so the later test
  // can still install its own.
  set_filter(Filter::parse("velk_flood=warn").value());
  add_sink(Level::Warn, [](const Record& r) {
    // This sink cannot be removed and stays for the rest of the process, so it ignores the events
    // of other tests.
    if (r.target != "velk_flood") return;
    std::string f;
    append_fields(f, r.fields);
    std::lock_guard lk(mu);
    lines.emplace_back(std::string(r.message), f);
  });
  constexpr std::uint64_t kEvents = 1000;
  // The peer differs each time, yet the events are one kind, since fields are not compared.
  for (std::uint64_t i = 0; i < kEvents; ++i) warn_fields("velk_flood", "connection failed", {{"peer", i}});
  // A plain line stands for one event, a summary for the number it gives. If the flood fits in one
  // window, that is 2 lines and one summary with repeated=998, together 1000.
  auto accounted = [&] {
    std::lock_guard lk(mu);
    std::uint64_t n = 0;
    for (const auto& [msg, f] : lines) {
      const auto at = f.find("repeated=");
      // The 9 skips "repeated=" itself; stoull then stops at the space before window_s.
      n += at == std::string::npos ? 1 : std::stoull(f.substr(at + 9));
    }
    return n;
  };
  // The last summary arrives only after its window ends, so the test polls, with a limit that
  // turns a missing summary into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (accounted() < kEvents && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(accounted(), kEvents);
  {
    std::lock_guard lk(mu);
    // Two lines per window at most, and one summary per window: the loop takes few windows.
    EXPECT_LE(lines.size(), 30u);
    // 300 ms rounds down to 0 whole seconds.
    EXPECT_NE(lines.back().second.find(" window_s=0"), std::string::npos) << lines.back().second;
  }
  // With no directives nothing passes, which the global test expects at its start.
  set_filter(Filter());
  set_repeat_limits(kRepeatWindow, kRepeatBurst);
}

TEST(LogFileOpen, RotatesAtTheLimitKeepingOnePreviousFile) {
  auto dir = std::filesystem::temp_directory_path() / ("velk-log-rotate-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, as old content would count
  // towards the limit.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "brask-one.log";
  // The limit is 100 bytes and each line below is 60, so one fits and two do not.
  auto file = LogFile::open(path, 100);
  ASSERT_TRUE(file.has_value()) << file.error();
  const std::string line(59, 'a');
  // Opens by name on each call, so it reads whichever file holds the path after a rotation.
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  (*file)->write(line + "1");
  EXPECT_FALSE(std::filesystem::exists(LogFile::previous_path(path)));
  (*file)->write(line + "2");  // 120 bytes would pass the limit: the first moves aside
  EXPECT_EQ(slurp(path), line + "2");
  EXPECT_EQ(slurp(LogFile::previous_path(path)), line + "1");
  (*file)->write(line + "3");
  EXPECT_EQ(slurp(path), line + "3");
  // The second rotation replaced the previous file, so the first line is gone.
  EXPECT_EQ(slurp(LogFile::previous_path(path)), line + "2");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    EXPECT_LE(std::filesystem::file_size(e.path()), 100u);
  }
  EXPECT_EQ(files, 2u);
  // Two programs writing one file: each rotates by what it knows, and the files stay two
  // and bounded.
  auto other = LogFile::open(path, 100);
  ASSERT_TRUE(other.has_value());
  for (int i = 0; i < 20; ++i) (i % 3 == 0 ? *other : *file)->write(line + "\n");
  files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    // The bound is twice the limit because each object adds up its own writes and does not see the
    // other's until it reopens the file.
    EXPECT_LE(std::filesystem::file_size(e.path()), 200u);
  }
  EXPECT_EQ(files, 2u);
  std::filesystem::remove_all(dir);
}

// The global state is process-wide: one test drives install, filter and sinks in order.
TEST(Global, SinkSeesFilteredInfoAndAbove) {
  // Holds copies of the text, as the entries are read after the sink has returned.
  struct Seen {
    Level level;
    std::string target, message, fields;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  EXPECT_FALSE(enabled(Level::Error, "velk_x"));  // nothing before set-up

  auto dir = std::filesystem::temp_directory_path() / ("velk-log-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "brask-one.log";
  { std::ofstream(path) << "old line\n"; }
  auto file = LogFile::open(path);
  ASSERT_TRUE(file.has_value()) << file.error();

  // Refers to this test's locals but stays registered after it, so the filter is set to off at the
  // end to keep later events away from it.
  auto sink = [&](const Record& r) {
    std::string f;
    append_fields(f, r.fields);
    std::lock_guard lk(mu);
    seen.push_back({r.level, std::string(r.target), std::string(r.message), f});
  };
  // The layers have different minimums, so a debug event should reach the file and not the sink.
  ASSERT_TRUE(set_global_default(Filter::parse("velk=debug,brask_one_app=warn").value(),
                                 {{Level::Trace, file_sink(*file)}, {Level::Info, sink}})
                  .has_value());
  // The refused call must also leave the first filter and layers working, which the events below
  // rely on.
  auto again = set_global_default(Filter::default_filter(), {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "a global default trace dispatcher has already been set");

  // Passes velk=debug and goes to the file, but stays below the sink's Info.
  debug("velk_transport::udp", "bound {}", 5020);
  info("velk_transport::udp", "bound {}", 5021);
  warn_fields("velk_modsim", "event receiver lagged", {{"skipped", 3u}, {"event", "brask:frame"}});
  trace("velk_transport::udp", "too verbose");
  // Refused by the filter, which asks for warn from brask_one_app; the error after it passes.
  info("brask_one_app", "=== brask-one-app started ===");
  error("brask_one_app", "bad {}", 1);
  // No directive covers this target, so it is dropped.
  emit(Level::Info, "other", "filtered out");

  // The info, the warning and the error; the debug event went to the file alone.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "bound 5021");
  EXPECT_EQ(seen[1].level, Level::Warn);
  // Each field brings its own leading space, so the text starts with one.
  EXPECT_EQ(seen[1].fields, " skipped=3 event=\"brask:frame\"");
  EXPECT_EQ(seen[2].target, "brask_one_app");
  EXPECT_EQ(seen[2].message, "bad 1");

  // The log file is still open, but its lines go out by direct write calls, so they can be read at
  // once.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto text = ss.str();
  EXPECT_TRUE(text.starts_with("old line\n"));
  EXPECT_NE(text.find("DEBUG velk_transport::udp: bound 5020\n"), std::string::npos);
  EXPECT_NE(text.find(" INFO velk_transport::udp: bound 5021\n"), std::string::npos);
  EXPECT_EQ(text.find("too verbose"), std::string::npos);
  EXPECT_EQ(text.find("started"), std::string::npos);
  // The old line plus the debug, info, warn and error events.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);

  // Changing the filter later changes what passes.
  set_filter(Filter::parse("off").value());
  EXPECT_FALSE(enabled(Level::Error, "velk_x"));
  std::filesystem::remove_all(dir);
}

TEST(LogFileOpen, ReportsOsError) {
  // Opening creates a missing file but not a missing directory, so this fails with error 2.
  auto r = LogFile::open("/nonexistent-dir/brask-one.log");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velk::log
