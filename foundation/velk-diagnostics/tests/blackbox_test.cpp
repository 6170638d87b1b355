/*
 * Checks the blackbox from its in-memory ring to the file on disk and back through the reader of
 * the previous run. Most tests build a Blackbox in a fresh temporary directory, push records with
 * chosen times, and compare the ring's tail or the file's lines. The constructor takes the path,
 * the ring capacity, the size limit of the file and the number of rotated files to keep. Because
 * writes are buffered, many tests depend on exactly when a flush happens, so the order of pushes
 * and flushes matters.
 */
#include "velk/diag/blackbox.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"

namespace velk::diag {
namespace {

using testing::lines_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Gives a record without fields and with a fixed target, so that tests vary only time, message and
// level.
BlackboxRecord rec(std::uint64_t t, std::string msg, std::string lvl = "INFO") {
  return BlackboxRecord{t, std::move(lvl), "velk_test", std::move(msg), std::nullopt};
}

std::vector<std::string> msgs(const std::vector<BlackboxRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.msg);
  return out;
}

json::Value parse(std::string_view s) { return json::parse(s).value(); }

TEST(BlackboxRing, CapacityAndTail) {
  TempDir dir;
  struct Case {
    std::size_t capacity;
    std::size_t tail;
    std::vector<std::string> expected;
  };
  // With five pushes, capacity 3 leaves 3, 4 and 5. A capacity of 0 still holds one record, and
  // asking for more than the ring holds returns what is there.
  const Case cases[] = {
      {3, 2, {"4", "5"}}, {3, 10, {"3", "4", "5"}}, {3, 0, {}}, {0, 10, {"5"}}, {1, 1, {"5"}}, {10, 3, {"3", "4", "5"}},
  };
  for (const auto& c : cases) {
    Blackbox bb(dir / "bb.jsonl", c.capacity, 0, 1);
    for (int i = 1; i <= 5; ++i) bb.push(rec(static_cast<std::uint64_t>(i), std::to_string(i)), false);
    EXPECT_EQ(msgs(bb.tail(c.tail)), c.expected) << "capacity " << c.capacity << " tail " << c.tail;
  }
}

TEST(BlackboxLine, FormatAndFields) {
  // The input keys are out of order on purpose: the rendered fields must come out sorted. A record
  // without fields has no "fields" key at all.
  BlackboxRecord r{5000, "WARN", "diag", "abnormal_exit",
                   blackbox::render_fields(parse(R"({"prev_pid":4242,"prev_epoch_ms":0,"liveness_unknown":true})"))};
  EXPECT_EQ(
      r.write_json_line().value(),
      R"({"t_ms":5000,"lvl":"WARN","target":"diag","msg":"abnormal_exit","fields":{"liveness_unknown":true,"prev_epoch_ms":0,"prev_pid":4242}})");
  EXPECT_EQ(rec(1, "no fields").write_json_line().value(),
            R"({"t_ms":1,"lvl":"INFO","target":"velk_test","msg":"no fields"})");
  // Control bytes, quotes and backslashes are escaped, while the two bytes of the non-ASCII letter
  // pass through unchanged.
  BlackboxRecord esc{2, "INFO", "t", "q\"b\\\x01\n\t\xC3\xA9", std::nullopt};
  EXPECT_EQ(esc.write_json_line().value(),
            "{\"t_ms\":2,\"lvl\":\"INFO\",\"target\":\"t\",\"msg\":\"q\\\"b\\\\\\u0001\\n\\t\xC3\xA9\"}");

  struct FieldCase {
    const char* in;
    const char* out;  // nullptr = no fields
  };
  // Payload-like keys are dropped in any letter case, and an object left empty by that counts as
  // no fields. The token_id case guards against too wide a match: a key that merely contains
  // "token" must survive.
  const FieldCase cases[] = {
      {R"({"Payload":"x","Data":1,"len":3})", R"({"len":3})"},
      {R"({"raw":"x"})", nullptr},
      {R"({"RAW":1,"bytes":2,"hex":3,"PAYLOAD":4,"frame":5,"packet":6,"data":7})", nullptr},
      {R"("plain")", R"("plain")"},
      {R"({"z":1,"a":{"y":2,"b":3}})", R"({"a":{"b":3,"y":2},"z":1})"},
      {R"({"password":"hunter2","user":"u"})", R"({"user":"u"})"},
      // credentials never reach the blackbox, whatever the key's spelling or depth
      {R"({"user_password":"p","Api_Token":"t","client_secret":"s","n":1})", R"({"n":1})"},
      {R"({"user":{"name":"u","password":"p"},"list":[{"passphrase":"p","k":2}]})",
       R"({"list":[{"k":2}],"user":{"name":"u"}})"},
      {R"({"token_id":7})", R"({"token_id":7})"},
  };
  for (const auto& c : cases) {
    auto f = blackbox::render_fields(parse(c.in));
    if (c.out == nullptr) {
      EXPECT_FALSE(f.has_value()) << c.in;
    } else {
      ASSERT_TRUE(f.has_value()) << c.in;
      EXPECT_EQ(json::write(*f), c.out) << c.in;
    }
  }
}

TEST(BlackboxText, HexFolding) {
  const std::string h40(40, 'f');
  std::string pairs16, pairs32;
  for (int i = 0; i < 16; ++i) pairs16 += (i ? " " : "") + std::string("0a");
  for (int i = 0; i < 32; ++i) pairs32 += (i ? " " : "") + std::string("ff");
  struct Case {
    std::string in, out;
  };
  // The letters a, b and c are hex digits themselves, so "abc" joins the 40 that follow and the
  // run counts 43. Folding starts at 32 digits for an unbroken run and at 16 for spaced pairs. A
  // folded group of pairs keeps its first pair, and the number covers the whole group, that pair
  // included.
  const Case cases[] = {
      {"abc" + h40, "[hex:43]"},
      {"sha " + h40 + " ok", "sha [hex:40] ok"},
      {std::string(31, '1'), std::string(31, '1')},
      {std::string(32, '1'), "[hex:32]"},
      {"01 02 03", "01 02 03"},
      {"rx " + pairs16 + " end", "rx 0a[hexbytes:16] end"},
      {pairs32, "ff[hexbytes:32]"},
      {std::string(15 * 3 - 1, ' '), std::string(15 * 3 - 1, ' ')},
      // a group directly followed by a double quote ends the count: 15 pairs stay
      {pairs16.substr(0, 15 * 3 - 1) + " 0b\"", pairs16.substr(0, 15 * 3 - 1) + " 0b\""},
      {"plain words stay", "plain words stay"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(blackbox::render_hex(c.in), c.out) << c.in;
}

TEST(BlackboxText, RecordTextIsValidUtf8) {
  // Bytes from a peer can reach a message or a field; the line and the answers built from
  // the ring must stay valid UTF-8 text.
  TempDir dir;
  Blackbox bb(dir / "bb.jsonl", 8, 0, 1);
  json::Object f;
  f.push_back("name", json::Value(std::string("dev\xFF\xFE")));
  // The cut-off sequence E2 82 becomes one replacement character, whereas FF and FE in the field
  // become one each.
  bb.record(log::Level::Error, "velk_\xC3", "got \xE2\x82 from peer", json::Value(std::move(f)));
  const auto r = bb.tail(1).at(0);
  EXPECT_EQ(r.msg, "got \xEF\xBF\xBD from peer");
  EXPECT_EQ(r.target, "velk_\xEF\xBF\xBD");
  EXPECT_EQ(json::write(*r.fields), "{\"name\":\"dev\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  bb.panic_record("bad \xFF text");
  EXPECT_EQ(bb.tail(1).at(0).msg, "bad \xEF\xBF\xBD text");
  // There is no flush before this read: panic_record() has to put its line in the file by itself.
  EXPECT_NE(slurp(dir / "bb.jsonl").find("PANIC last words: bad \xEF\xBF\xBD text"), std::string::npos);
}

TEST(BlackboxText, ShortenAt240Bytes) {
  // The limit covers the kept text only; the three-byte ellipsis comes on top, so a cut message
  // can reach 243 bytes.
  EXPECT_EQ(blackbox::shorten(std::string(300, 'a')), std::string(240, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(blackbox::shorten(std::string(240, 'a')), std::string(240, 'a'));
  // byte 240 falls inside a 3-byte character that starts at byte 239
  std::string s = std::string(239, 'a') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(blackbox::shorten(s), std::string(239, 'a') + "\xE2\x80\xA6");
  // record() renders hex first, then cuts
  TempDir dir;
  Blackbox bb(dir / "bb.jsonl", 8, 0, 1);
  // The letter x is no hex digit, so the text reaches the cut at full length. A run of 300 times
  // "a" would be folded to a short marker first and never be cut.
  bb.record(log::Level::Info, "t", std::string(300, 'x'));
  EXPECT_EQ(bb.tail(1)[0].msg.size(), 243u);
  // Debug records do not enter the ring, so its size stays at 1.
  bb.record(log::Level::Debug, "t", "ignored");
  EXPECT_EQ(bb.ring_size(), 1u);
}

TEST(BlackboxWriter, NonUrgentFlushAfter64Lines) {
  TempDir dir;
  auto path = dir / "bb.jsonl";
  Blackbox bb(path, 4096, 0, 1);
  // 63 lines stay in memory and the 64th writes them all. The 65th starts a new batch, which waits
  // for the explicit flush.
  for (int i = 0; i < 63; ++i) bb.push(rec(1, "line"), false);
  EXPECT_EQ(slurp(path), "");
  bb.push(rec(1, "line"), false);
  EXPECT_EQ(lines_of(path).size(), 64u);
  bb.push(rec(1, "line"), false);
  EXPECT_EQ(lines_of(path).size(), 64u);
  bb.flush();
  EXPECT_EQ(lines_of(path).size(), 65u);
}

TEST(BlackboxWriter, UrgentFlushBudgetPerSecond) {
  TempDir dir;
  auto path = dir / "bb.jsonl";
  Blackbox bb(path, 4096, 0, 1);
  bb.push(rec(4000, "info first"), false);
  for (std::uint64_t i = 0; i < 15; ++i) {
    // Records are 60 ms apart, so all 15 fall within the second that starts at 5000. Ten flushes
    // are allowed: after i = 0 the file has 2 lines, after i = 9 it has 11, and e10 to e14 stay
    // buffered.
    bb.push(rec(5000 + i * 60, "e" + std::to_string(i), "ERROR"), true);
    // the first ten flush (and carry the buffered INFO line with them)
    EXPECT_EQ(lines_of(path).size(), std::min<std::uint64_t>(i + 2, 11)) << i;
  }
  // 5999 is 999 ms into the window, so this record is buffered as the sixth one waiting.
  bb.push(rec(5999, "still in window", "ERROR"), true);
  EXPECT_EQ(lines_of(path).size(), 11u);
  // At 6000 a new window opens and the budget is fresh. The flush writes the six waiting lines and
  // this one: 11 + 7 = 18.
  bb.push(rec(6000, "new window", "ERROR"), true);
  EXPECT_EQ(lines_of(path).size(), 18u);
  EXPECT_EQ(bb.writer().window_start_ms, 6000u);
}

TEST(BlackboxWriter, RotationKeepsGenerations) {
  for (std::uint32_t keep : {0u, 1u, 3u}) {
    TempDir dir;
    auto path = dir / "brask-one-diag.jsonl";
    Blackbox bb(path, 16, 100, keep);
    std::vector<std::string> written;
    for (int i = 0; i < 5; ++i) {
      auto r = rec(1000 + static_cast<std::uint64_t>(i), "msg-" + std::to_string(i) + std::string(6, 'x'));
      written.push_back(r.write_json_line().value());
      // Each line must fit the limit of 100 bytes alone, while two together must exceed it. That
      // makes every push after the first rotate the file.
      ASSERT_GT(written.back().size() + 1, 50u);
      ASSERT_LE(written.back().size() + 1, 100u);
      bb.push(r, false);
      bb.flush();
    }
    // Keeping 0 generations behaves like keeping 1. With 3, the rotated files hold messages 3, 2
    // and 1, newest first, and message 0 is gone.
    const std::uint32_t k = std::max(keep, 1u);
    EXPECT_EQ(lines_of(path), std::vector<std::string>{written[4]}) << keep;
    for (std::uint32_t g = 1; g <= k; ++g)
      EXPECT_EQ(lines_of(blackbox::rotated_path(path, g)), std::vector<std::string>{written[4 - g]}) << keep;
    EXPECT_FALSE(std::filesystem::exists(blackbox::rotated_path(path, k + 1))) << keep;
  }
  EXPECT_EQ(blackbox::rotated_path("/d/brask-one-diag.jsonl", 1), "/d/brask-one-diag.jsonl.1");
}

TEST(BlackboxWriter, DefaultLimitRotatesAt524288Bytes) {
  TempDir dir;
  auto path = dir / "brask-one-diag.jsonl";
  Blackbox bb(path, 16, 524'288, 1);
  std::uint64_t total = 0;
  std::uint64_t line_len = 0;
  // Stops at the first rotation, whatever the length of a line.
  while (!std::filesystem::exists(blackbox::rotated_path(path, 1))) {
    auto r = rec(1, std::string(200, 'y'));
    line_len = r.write_json_line()->size() + 1;
    bb.push(r, false);
    bb.flush();
    total += line_len;
  }
  EXPECT_GT(total, 524'288u);
  // The size is checked before writing: the line that would pass the limit goes to the new file,
  // so the old one never exceeds it and the new one holds exactly that line.
  EXPECT_LE(std::filesystem::file_size(blackbox::rotated_path(path, 1)), 524'288u);
  EXPECT_EQ(std::filesystem::file_size(path), line_len);
}

TEST(BlackboxWriter, UnwritableDirectoryCountsIoErrors) {
  TempDir dir;
  auto path = dir / "missing" / "bb.jsonl";
  Blackbox bb(path, 8, 0, 1);
  EXPECT_EQ(bb.io_errors(), 0u);
  // A missing directory shows up only at the first write, so neither the constructor nor this
  // buffered push counts an error.
  bb.push(rec(1, "a"), false);
  bb.flush();
  EXPECT_EQ(bb.io_errors(), 1u);
  // An urgent push tries to write at once and fails again. The failed attempts leave nothing
  // buffered, yet the ring keeps both records.
  bb.push(rec(2, "b", "ERROR"), true);
  EXPECT_EQ(bb.io_errors(), 2u);
  bb.flush();  // nothing buffered: no attempt
  EXPECT_EQ(bb.io_errors(), 2u);
  EXPECT_EQ(bb.ring_size(), 2u);
}

TEST(BlackboxPanic, LineWrittenWhileWriterLockHeld) {
  TempDir dir;
  auto path = dir / "bb.jsonl";
  Blackbox bb(path, 8, 0, 1);
  bb.push(rec(1, "buffered"), false);
  {
    // This thread already holds the writer lock, so panic_record() would hang here if it waited
    // for it. It has to write past the buffer, which is why the earlier line is not in the file
    // yet.
    std::lock_guard hold(bb.writer_mutex());
    bb.panic_record("boom at src/x.cpp:12: " + std::string(40, 'a'));
  }
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1u);
  auto v = parse(lines[0]);
  EXPECT_EQ(v.find("msg")->get_string(), "PANIC last words: boom at src/x.cpp:12: [hex:40]");
  EXPECT_EQ(v.find("target")->get_string(), "diag");
  auto tail = bb.tail(1);
  // The ring keeps the message without the prefix and without hex folding, unlike the line in the
  // file.
  EXPECT_EQ(tail[0].msg, "boom at src/x.cpp:12: " + std::string(40, 'a'));
  bb.flush();  // the buffered line lands after the panic line
  EXPECT_EQ(lines_of(path).size(), 2u);
}

std::string line_of(std::uint64_t t, std::string msg) {
  return rec(t, std::move(msg)).write_json_line().value() + "\n";
}

TEST(PreviousRun, ReadsTailPanicAndMalformed) {
  TempDir dir;
  auto path = dir / "bb.jsonl";
  std::string text;
  // The panic line is number 10, far outside the tail that is returned, so had_panic must come
  // from all lines read and not from the tail alone.
  for (int i = 0; i < 250; ++i)
    text += line_of(static_cast<std::uint64_t>(i), i == 10 ? "PANIC last words: x" : "m" + std::to_string(i));
  // Blank lines are skipped and not counted as malformed.
  text += "   \n\n\t\r\n";
  text += R"({"t_ms":-1,"lvl":"INFO","target":"t","msg":"m"})"
          "\n";
  text += R"({"t_ms":1.5,"lvl":"INFO","target":"t","msg":"m"})"
          "\n";
  text += R"({"t_ms":1,"t_ms":2,"lvl":"INFO","target":"t","msg":"m"})"
          "\n";
  text += R"({"t_ms":1,"lvl":"INFO","target":"t"})"
          "\n";
  text += R"({"t_ms":1,"lvl":"INFO","target":"t","msg":"m"} x)"
          "\n";
  // This line is valid: null fields mean no fields, an unknown key is ignored and the carriage
  // return does no harm.
  text += R"({"t_ms":7,"lvl":"INFO","target":"t","msg":"nullf","fields":null,"extra":[1]})"
          "\r\n";
  // A record may also be an array of its five values in order; the next one, with four, is
  // malformed.
  text += R"([8,"WARN","t","arr",{"k":1}])"
          "\n";
  text += R"([8,"WARN","t","arr"])"
          "\n";
  text += R"({"t_ms":9,"lvl":"INFO","target":"t","msg":"last no newline"})";
  spit(path, text);
  auto info = blackbox::read_previous_run(path);
  EXPECT_TRUE(info.had_panic);
  // The six are the negative time, the fractional time, the repeated key, the missing msg, the
  // text after the object and the short array.
  EXPECT_EQ(info.malformed_lines, 6u);
  ASSERT_EQ(info.tail.size(), 200u);
  // 250 generated lines and 3 later valid ones make 253, so the last 200 begin at index 53.
  EXPECT_EQ(info.tail.front().msg, "m53");
  EXPECT_EQ(info.tail[info.tail.size() - 3].msg, "nullf");
  EXPECT_FALSE(info.tail[info.tail.size() - 3].fields.has_value());
  EXPECT_EQ(json::write(*info.tail[info.tail.size() - 2].fields), R"({"k":1})");
  EXPECT_EQ(info.tail.back().msg, "last no newline");
  EXPECT_FALSE(info.prev_pid.has_value());

  EXPECT_EQ(blackbox::read_previous_run(dir / "absent").tail.size(), 0u);
}

TEST(PreviousRun, ReadWindowBoundary) {
  // An invalid first line counts when the file is read whole, not when the read began inside it.
  for (std::uint64_t size : {262'144u, 262'145u}) {
    TempDir dir;
    auto path = dir / "bb.jsonl";
    const std::string last = line_of(1, "ok");
    // The filler leaves room for the last line and one newline, so that the file has exactly the
    // wanted size.
    std::string text(size - last.size() - 1, 'z');
    text += "\n" + last;
    ASSERT_EQ(text.size(), size);
    spit(path, text);
    auto info = blackbox::read_previous_run(path);
    EXPECT_EQ(info.malformed_lines, size == 262'144u ? 1u : 0u) << size;
    EXPECT_EQ(info.tail.size(), 1u);
  }
}

}  // namespace
}  // namespace velk::diag
