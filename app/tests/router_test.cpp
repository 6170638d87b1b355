/*
 * Checks the command router from outside: a command name and a payload go in, and the Answer that
 * comes back is compared, often down to the exact error text. Where calls overlap, carry bytes or
 * name another window, the tests call the router directly with a callback that fills a promise, so
 * the test thread chooses when to wait. Small Shell classes stand in for the window and echo or
 * record what reaches them, which shows what the router hands on. The later tests go below the
 * router, to the reader and the value conversion that arguments pass through, and the last one
 * covers the process's open file limit.
 */
#include "router.hpp"
#include "args.hpp"
#include "bridge_client.hpp"
#include "gate.hpp"
#include "startup.hpp"

#include <velk/json/reader.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace velk::app {
namespace {

using testing::invoke;

// One row of the tables in the first two tests. NumberKinds further down declares a local type of
// the same name, which hides this one there.
struct Case {
  std::string command;
  std::string body;
  Answer expected;
};

// Names match exactly: another case or a trailing space makes an unknown command, and the error
// repeats the name as it was sent. A command that takes no arguments answers whatever the body is,
// even text that is not JSON. Framework commands fail in two ways that must stay apart: one not
// granted is "not allowed by ACL", one granted but not offered is "not found".
TEST(AppRouter, AnswersByName) {
  Router router({});
  const Case cases[] = {
      {"Start", "{}", Answer::error("Command Start not found")},
      {"stop ", "{}", Answer::error("Command stop  not found")},
      {"", "{}", Answer::error("Command  not found")},
      {"update_platform", "{}", Answer::value("\"linux\"")},
      {"update_platform", "{\"anything\":[1,2]}", Answer::value("\"linux\"")},
      {"update_platform", "", Answer::value("\"linux\"")},
      {"update_platform", "{not json", Answer::value("\"linux\"")},
      {"update_platform", "\"text\"", Answer::value("\"linux\"")},
      {"plugin:window|set_size", "{}", Answer::error("Command plugin:window|set_size not allowed by ACL")},
      {"plugin:dialog|message", "{}", Answer::error("Command plugin:dialog|message not allowed by ACL")},
      {"plugin:app|version", "{}", Answer::value("\"0.1.9\"")},
      {"plugin:event|unlisten", "{}", Answer::value("null")},
      // Granted but not offered by this front end.
      {"plugin:menu|new", "{}", Answer::error("Command plugin:menu|new not found")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(router, c.command, c.body), c.expected) << c.command;
  }
}

// The write rows name a directory that does not exist, so a call that slipped past the argument
// checks would answer with a different error. A body that is valid JSON but no object reads as one
// without the key. The cut-short body has 8 characters, hence the parse error at column 9, just
// past its end.
TEST(AppRouter, ArgumentErrors) {
  Router router({});
  const Case cases[] = {
      {"read_text_file", "{}",
       Answer::error(
           "invalid args `path` for command `read_text_file`: command read_text_file missing required key path")},
      {"read_text_file", "[1]",
       Answer::error(
           "invalid args `path` for command `read_text_file`: command read_text_file missing required key path")},
      {"read_text_file", "{\"path\":5}",
       Answer::error("invalid args `path` for command `read_text_file`: invalid type: integer `5`, expected a string")},
      {"write_text_file", "{\"path\":\"/nonexistent-dir/x\"}",
       Answer::error("invalid args `content` for command `write_text_file`: command write_text_file missing required "
                     "key content")},
      {"write_binary_file", "{\"path\":\"/nonexistent-dir/x\",\"bytes\":[256]}",
       Answer::error(
           "invalid args `bytes` for command `write_binary_file`: invalid value: integer `256`, expected u8")},
      {"write_binary_file", "{\"path\":\"/nonexistent-dir/x\",\"bytes\":[\"a\"]}",
       Answer::error("invalid args `bytes` for command `write_binary_file`: invalid type: string \"a\", expected u8")},
      {"write_binary_file", "{\"path\":\"/nonexistent-dir/x\",\"bytes\":[-1]}",
       Answer::error("invalid args `bytes` for command `write_binary_file`: invalid value: integer `-1`, expected u8")},
      {"read_text_file", "{\"path\":",
       Answer::error(
           "invalid args payload for command `read_text_file`: [json.exception.parse_error.101] parse error at "
           "line 1, column 9: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
           "a literal")},
      {"write_binary_file", "{\"path\":\"/nonexistent-dir/x\",\"bytes\":1.5}",
       Answer::error("invalid args `bytes` for command `write_binary_file`: invalid type: floating point `1.5`, "
                     "expected a sequence")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(router, c.command, c.body), c.expected) << c.command << " " << c.body;
  }
}

// A bytes payload has no keys to look up, so the error must say that rather than report the key as
// missing.
TEST(AppRouter, BytesPayloadCannotCarryArguments) {
  Router router({});
  std::promise<Answer> p;
  router.invoke("read_text_file", Payload{std::vector<std::uint8_t>{1, 2}},
                [&p](Answer a) { p.set_value(std::move(a)); });
  // Waiting here also keeps `p` in place for the callback, which holds only a reference to it.
  EXPECT_EQ(
      p.get_future().get(),
      Answer::error("invalid args `path` for command `read_text_file`: command read_text_file expected a value for "
                    "key path but the IPC call used a bytes payload"));
}

// The window's name decides as well as the command's: AnswersByName gets the version from the same
// command that is refused here for the window "other".
TEST(AppRouter, FrameworkCommandsOnlyForTheMainWindow) {
  Router router({});
  std::promise<Answer> p;
  router.invoke(
      "plugin:app|version", Payload::json("{}"), [&p](Answer a) { p.set_value(std::move(a)); }, "other");
  EXPECT_EQ(p.get_future().get(), Answer::error("Command plugin:app|version not allowed by ACL"));
  EXPECT_TRUE(framework_command_granted("plugin:window|close"));
  EXPECT_TRUE(framework_command_granted("plugin:dialog|save"));
  EXPECT_FALSE(framework_command_granted("plugin:window|set_title"));
  EXPECT_FALSE(framework_command_granted("plugin:dialog|message"));
  EXPECT_TRUE(framework_command_granted("plugin:app|framework_version"));
  // Pins the size of the whole list: a grant added or removed fails here even if it is none of
  // those named above, and this number has to change with it.
  EXPECT_EQ(granted_framework_commands().size(), 95u);
}

// An answer's value is JSON text, so the path the shell returns carries its own quotes, and a
// dialog that yields no file answers with the text null. Both must come through the router
// unchanged.
TEST(AppRouter, WindowCloseIsAnExitRequest) {
  struct RecordingShell : Shell {
    std::atomic<int> exits{0};
    void open_dialog(std::string, Reply r) override { r(Answer::value("\"/tmp/a.json\"")); }
    void save_dialog(std::string, Reply r) override { r(Answer::value("null")); }
    void request_exit() override { ++exits; }
  };
  // The test keeps its own pointer to the shell so that it can read the exit count after the
  // router was given it.
  auto shell = std::make_shared<RecordingShell>();
  Router router({.shell = shell});
  EXPECT_EQ(invoke(router, "plugin:window|close"), Answer::value("null"));
  EXPECT_EQ(shell->exits.load(), 1);
  EXPECT_EQ(invoke(router, "plugin:dialog|open"), Answer::value("\"/tmp/a.json\""));
  EXPECT_EQ(invoke(router, "plugin:dialog|save"), Answer::value("null"));
}

// Browser mode's path prompt proposes names in the home directory; no other base directory is told.
TEST(AppRouter, HomeDirectoryForThePathPrompt) {
  Router router({});
  const char* home = std::getenv("HOME");
  // Stops the test here when HOME is unset: building a std::string from a null pointer below would
  // be undefined behaviour.
  ASSERT_NE(home, nullptr);
  // The expected path is written by the JSON writer, so a home directory with a quote or backslash
  // in its name is escaped before it is compared.
  EXPECT_EQ(invoke(router, "plugin:path|resolve_directory", R"({"directory":21})"),
            Answer::value(args::Json(std::string(home)).dump()));
  EXPECT_EQ(invoke(router, "plugin:path|resolve_directory", R"({"directory":6})"), Answer::error("unknown path"));
  EXPECT_FALSE(invoke(router, "plugin:path|resolve_directory", "{}").ok);
}

// The shell echoes the options it is given, so an accepted payload shows up in the answer as it
// was written out again. The limit is 127 open levels; the opening bracket of the 128th is
// refused, and the error gives that bracket's column.
TEST(AppRouter, DeeplyNestedPayloadIsRefusedBeforeItIsWrittenOutAgain) {
  struct EchoShell : Shell {
    void open_dialog(std::string options, Reply r) override { r(Answer::value(std::move(options))); }
    void save_dialog(std::string, Reply r) override { r(Answer::value("null")); }
    void request_exit() override {}
  };
  Router router({.shell = std::make_shared<EchoShell>()});
  // Writes all the opening pieces and then all the closing ones; an empty `close` leaves the
  // brackets unbalanced, which only text inside a string may be.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The object is one level and the arrays add 126, which makes 127, the deepest that passes.
  const std::string deepest_allowed = "{\"filters\":" + nested(126, "[", "]") + "}";
  EXPECT_EQ(invoke(router, "plugin:dialog|open", deepest_allowed), Answer::value(deepest_allowed));
  // Brackets inside strings do not count.
  const std::string in_text = "{\"title\":\"" + nested(300, "[", "") + "\\\"{\"}";
  // The title also holds an escaped quote followed by a brace: a scan that took that quote for the
  // end of the string would count the brace as a level.
  EXPECT_TRUE(invoke(router, "plugin:dialog|open", in_text).ok);

  struct Row {
    std::string body;
    std::string message;
  };
  // The columns follow from where the 128th level opens. In the first row 11 characters precede
  // the arrays, and the 127th array opens level 128: 11 + 127 = 138. In the second each level
  // takes 5 characters: 127 * 5 + 1 = 636. In the third each takes one: 128. The 200000 levels of
  // the last two would strain the stack of a reader that recursed through them before refusing.
  const Row rows[] = {
      {"{\"filters\":" + nested(127, "[", "]") + "}", "recursion limit exceeded at line 1 column 138"},
      {nested(200000, "{\"a\":", "}"), "recursion limit exceeded at line 1 column 636"},
      {nested(200000, "[", "]"), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& r : rows) {
    // The same text as the project reader's.
    EXPECT_EQ(json::parse(r.body).error().message(), r.message);
    EXPECT_EQ(invoke(router, "plugin:dialog|open", r.body),
              Answer::error("invalid args payload for command `plugin:dialog|open`: " + r.message));
  }
}

// Each repeated key is noted for the commands that refuse repeats; past a few hundred the payload
// is refused instead, whether the arguments or the members of one argument repeat.
TEST(AppRouter, ManyRepeatedKeysAreRefused) {
  struct EchoShell : Shell {
    void open_dialog(std::string options, Reply r) override { r(Answer::value(std::move(options))); }
    void save_dialog(std::string, Reply r) override { r(Answer::value("null")); }
    void request_exit() override {}
  };
  Router router({.shell = std::make_shared<EchoShell>()});
  // Writes `n` + 1 copies, so `n` counts the repeats and not the members: 256 gives 257 members
  // and still passes, 257 gives 258 and is refused.
  auto repeated = [](std::size_t n, std::string_view member) {
    std::string s;
    for (std::size_t i = 0; i <= n; ++i) s += fmt::format("{}{}", i == 0 ? "" : ",", member);
    return s;
  };
  const std::string refused = "invalid args payload for command `plugin:dialog|open`: more than 256 repeated keys";
  struct Row {
    std::string body;
    Answer expected;
  };
  // Accepted repeats collapse into one member. The last row shows that repeats are counted over
  // the whole payload: 201 copies of "a" make 200 repeats, and the "k" repeated inside each adds
  // 201 more. Neither count passes 256 alone, but together they are 401.
  const Row rows[] = {
      {"{" + repeated(256, "\"a\":1") + "}", Answer::value("{\"a\":1}")},
      {"{\"a\":{" + repeated(256, "\"k\":1") + "}}", Answer::value("{\"a\":{\"k\":1}}")},
      {"{" + repeated(257, "\"a\":1") + "}", Answer::error(refused)},
      {"{\"a\":{" + repeated(257, "\"k\":1") + "}}", Answer::error(refused)},
      {"{" + repeated(200, "\"a\":{\"k\":1,\"k\":1}") + "}", Answer::error(refused)},
  };
  for (const auto& r : rows)
    EXPECT_EQ(invoke(router, "plugin:dialog|open", r.body), r.expected) << r.body.substr(0, 40);
}

// Reads of a FIFO never wait for a writer, and the other commands keep answering meanwhile.
TEST(AppRouter, FifoReadsDoNotStallOtherCommands) {
  // The process id in the name keeps test programs that run at the same time apart.
  const auto fifo = std::filesystem::temp_directory_path() / ("brask-router-fifo-" + std::to_string(::getpid()));
  // A FIFO left behind under the same name would make mkfifo fail.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Router router({});
  // Sized once and never grown: the callbacks hold references to the elements, which a
  // reallocation would leave dangling.
  std::vector<std::promise<Answer>> promises(8);
  const std::string body = R"({"path":")" + fifo.string() + R"("})";
  for (auto& p : promises)
    router.invoke("read_text_file", Payload::json(body), [&p](Answer a) { p.set_value(std::move(a)); });
  std::promise<Answer> other;
  router.invoke("read_text_file", Payload::json(R"({"path":"/nonexistent-file"})"),
                [&other](Answer a) { other.set_value(std::move(a)); });
  auto answered = other.get_future();
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. The
  // deadline turns such a stall into a failure instead of a test that hangs.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(answered.get().ok);
  for (auto& p : promises) {
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), Answer::error("failed to read " + fifo.string() + ": not a regular file"));
  }
  std::filesystem::remove(fifo);
}

// A large call of the window's page is read, and its command invoked, on the blocking pool: the
// window's thread goes on while the read is held there, and the answer is a small call's.
TEST(AppRouter, WindowCallsReadLargeOnesAside) {
  Router router({});
  auto gate = std::make_shared<testing::Gate>();
  // The callback shares ownership of the promise, so an answer that arrives after a failed
  // assertion has ended the test still has somewhere to go. The last argument is the hook through
  // which the gate can hold a call.
  auto call = [&](std::string message) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    invoke_window_call(
        router, std::move(message), [answered](Answer a) { answered->set_value(std::move(a)); },
        [gate] { gate->pass(); });
    return answer;
  };
  // The padding alone is 65536 bytes, so a large message is always longer than that while it asks
  // for the same thing as its small twin.
  const std::string pad(64u << 10, 'x');
  // Spaces after a JSON text do not change its meaning, so they enlarge the messages that must
  // stay malformed in the same way.
  const std::string blanks(64u << 10, ' ');
  const Answer not_a_call = Answer::error(R"(malformed call: expected {"cmd": name, "args": object})");
  struct Row {
    std::string name;
    std::string small, large;
    Answer expected;
  };
  // In the "too deep" row 32 characters precede the arrays and the call's own object is the first
  // level, so the 127th bracket opens level 128 at column 32 + 127 = 159. That error keeps its
  // position, while the other malformed calls share one general text.
  const Row rows[] = {
      {"answered", R"({"cmd":"update_platform","args":{}})",
       R"({"cmd":"update_platform","args":{"pad":")" + pad + R"("}})", Answer::value("\"linux\"")},
      {"argument error", R"({"cmd":"read_text_file","args":{}})",
       R"({"cmd":"read_text_file","args":{"pad":")" + pad + R"("}})",
       Answer::error(
           "invalid args `path` for command `read_text_file`: command read_text_file missing required key path")},
      {"no arguments", R"({"cmd":"read_text_file"})", R"({"cmd":"read_text_file","pad":")" + pad + R"("})",
       Answer::error(
           "invalid args `path` for command `read_text_file`: command read_text_file missing required key path")},
      {"not json", R"({"cmd":"update_platform")", R"({"cmd":"update_platform")" + blanks, not_a_call},
      {"no command", R"({"args":{}})", R"({"args":{"pad":")" + pad + R"("}})", not_a_call},
      {"too deep", R"({"cmd":"update_platform","args":)" + std::string(200, '[') + std::string(200, ']') + "}",
       R"({"cmd":"update_platform","args":)" + std::string(200, '[') + std::string(200, ']') + "}" + blanks,
       Answer::error("malformed call: recursion limit exceeded at line 1 column 159")},
  };
  for (const auto& r : rows) {
    // With the gate open, both sizes must give the same answer: which way a call was read must not
    // show in it.
    for (const auto* message : {&r.small, &r.large}) {
      auto answer = call(*message);
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << r.name;
      EXPECT_EQ(answer.get(), r.expected) << r.name << " " << message->size();
    }
  }

  auto closed = testing::Gate::close(gate);
  auto large = call(rows[0].large);
  // Waits until the large call is held at the gate. Without this the small call could be answered
  // before the large one was under way, and the test would prove nothing.
  ASSERT_TRUE(gate->wait_held()) << "the large call was not read aside";
  auto small = call(rows[0].small);
  ASSERT_EQ(small.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(small.get(), rows[0].expected);
  // A wait of zero only asks whether the answer is there. It has to come before the gate opens,
  // since the large call may be answered at any moment after that.
  EXPECT_EQ(large.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate->open();
  ASSERT_EQ(large.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(large.get(), rows[0].expected);
}

// All 64 calls are made before the first answer is awaited, so they can overlap. Each future is
// taken before its call, and the vector of promises is sized up front because the callbacks refer
// to its elements.
TEST(AppRouter, ConcurrentCommandsAllAnswer) {
  Router router({});
  std::vector<std::future<Answer>> answers;
  std::vector<std::promise<Answer>> promises(64);
  for (auto& p : promises) {
    answers.push_back(p.get_future());
    router.invoke("read_text_file", Payload::json("{\"path\":\"/nonexistent-file\"}"),
                  [&p](Answer a) { p.set_value(std::move(a)); });
  }
  for (auto& f : answers) {
    EXPECT_EQ(f.get(), Answer::error("failed to read /nonexistent-file: No such file or directory (os error 2)"));
  }
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

TEST(AppArgs, NumberKinds) {
  // A row without a `value` expects the `error` text instead.
  struct Case {
    std::string payload;
    std::optional<std::uint32_t> value;
    std::string error;
  };
  // The first row is the largest u32 and 4294967296 is one more, which must be refused and not
  // wrap to 0. A fraction is refused rather than cut to 1. An integer out of range is an invalid
  // value; anything that is not an integer is an invalid type.
  const Case cases[] = {
      {R"({"ioa":4294967295})", 4294967295u, ""},
      {R"({"ioa":0})", 0u, ""},
      {R"({"ioa":-1})", std::nullopt,
       "invalid args `ioa` for command `iec_set_value`: invalid value: integer `-1`, expected u32"},
      {R"({"ioa":1.5})", std::nullopt,
       "invalid args `ioa` for command `iec_set_value`: invalid type: floating point `1.5`, expected u32"},
      {R"({"ioa":4294967296})", std::nullopt,
       "invalid args `ioa` for command `iec_set_value`: invalid value: integer `4294967296`, expected u32"},
      {R"({"ioa":"7"})", std::nullopt,
       "invalid args `ioa` for command `iec_set_value`: invalid type: string \"7\", expected u32"},
      {R"({"ioa":null})", std::nullopt,
       "invalid args `ioa` for command `iec_set_value`: invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    const auto payload = args::Json::parse(c.payload);
    const auto v = args::Reader("iec_set_value", &payload).u32("ioa");
    if (c.value) {
      EXPECT_EQ(v.value(), *c.value) << c.payload;
    } else {
      EXPECT_EQ(v.error(), c.error) << c.payload;
    }
  }
  // Optional text: absent and null read as nothing; another type is an error.
  const auto payload = args::Json::parse(R"({"base":null,"bad":5})");
  const args::Reader r("update_check", &payload);
  EXPECT_EQ(r.optional_text("base").value(), std::nullopt);
  EXPECT_EQ(r.optional_text("absent").value(), std::nullopt);
  EXPECT_EQ(r.optional_text("bad").error(),
            "invalid args `bad` for command `update_check`: invalid type: integer `5`, expected a string");
  // The argument just refused as text reads as a number, and an integer is accepted where a double
  // is asked for.
  EXPECT_EQ(r.number("bad").value(), 5.0);
}

// A written value reaches the exact reader's form straight from the parsed arguments: the same
// value the text written out and read again by the exact reader gave, with no text between.
TEST(AppArgs, ExactValueIsWhatTheExactReaderReadsOfTheArgument) {
  // The rows sit where a conversion could change a number's kind or value: zero with a sign, whole
  // numbers written as fractions, the lowest signed and the highest unsigned 64-bit integer, and
  // one past the latter, which no 64-bit integer holds.
  const char* texts[] = {"1",
                         "0",
                         "-0",
                         "-1",
                         "1.0",
                         "-0.0",
                         "2.5",
                         "1e2",
                         "1e308",
                         "-9223372036854775808",
                         "18446744073709551615",
                         "18446744073709551616",
                         "true",
                         "null",
                         R"("a\u00e9\n")",
                         R"([1,-2,3.5,[],{}])",
                         R"({"b":1,"a":[2.0,"x"]})"};
  for (const char* text : texts) {
    const auto parsed = args::Json::parse(text);
    // The reference is read from the parsed value written out again, not from the row's own text,
    // because that is the route the direct conversion has to agree with.
    const auto through_text = json::parse(parsed.dump());
    ASSERT_TRUE(through_text) << text;
    const json::Value exact = args::exact_value(parsed);
    EXPECT_EQ(exact, *through_text) << text;
    // Compared separately so that an integer turned into a floating point number of equal value is
    // caught whatever equality makes of the two.
    EXPECT_EQ(exact.kind(), through_text->kind()) << text;
  }
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

// The limit belongs to the whole process, so the test saves it first and puts it back at the end
// for the tests that run after it.
TEST(AppStartup, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Half of a hard limit of 1 is 0, which would leave the process unable to open anything.
  if (saved.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = saved;
  // Only the soft limit is lowered, since a process without privileges cannot raise its hard limit
  // again. With a hard limit of 4096 the soft one becomes 2048 and must be back at 4096 after the
  // call, so a function that did nothing would fail.
  low.rlim_cur = saved.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_open_file_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // An EXPECT, not an ASSERT, so that a mismatch does not skip the restore that follows.
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace velk::app
