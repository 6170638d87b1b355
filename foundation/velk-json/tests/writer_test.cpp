#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"

namespace velk::json {
namespace {

std::string float_text(double d, FloatStyle style = FloatStyle::Shortest) {
  std::string s;
  append_double(s, d, style);
  return s;
}

TEST(Writer, FloatForms) {
  struct Row {
    double value;
    const char* shortest;
    const char* plus_exponent;
  };
  const Row rows[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {60.0, "60.0", "60.0"},
      {600.0, "600.0", "600.0"},
      {1234.0, "1234.0", "1234.0"},
      {0.5, "0.5", "0.5"},
      {0.25, "0.25", "0.25"},
      {0.42, "0.42", "0.42"},
      {12.345, "12.345", "12.345"},
      {-1.5, "-1.5", "-1.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.00001, "0.00001", "0.00001"},
      {0.000015, "0.000015", "0.000015"},
      {0.000001, "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992.0"},
      {1e16, "1e16", "1e+16"},
      {2.5e20, "2.5e20", "2.5e+20"},
      {-2.5e20, "-2.5e20", "-2.5e+20"},
      {1.2345678901234568e17, "1.2345678901234568e17", "1.2345678901234568e+17"},
      {5e-324, "5e-324", "5e-324"},
      {DBL_MAX, "1.7976931348623157e308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "null"},
      {std::numeric_limits<double>::infinity(), "null", "null"},
      {-std::numeric_limits<double>::infinity(), "null", "null"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(float_text(r.value), r.shortest) << r.shortest;
    EXPECT_EQ(float_text(r.value, FloatStyle::ShortestPlusExponent), r.plus_exponent) << r.plus_exponent;
  }
}

TEST(Writer, StringEscapes) {
  struct Row {
    std::string in;
    const char* out;
  };
  const Row rows[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"caf\xc3\xa9 \xe6\xa8\xa1\xe6\x8b\x9f \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\xa8\xa1\xe6\x8b\x9f \xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& r : rows) {
    std::string s;
    append_string(s, r.in);
    EXPECT_EQ(s, r.out);
  }
}

// Plain runs are looked at eight or sixteen characters at a time: a character that needs an escape
// (each of the short ones, and \u00xx beside them) must be found wherever it falls in or after such
// a run, and bytes at the edges of the escape rule (0x1f/0x20, 0x7f, 0x80 and above, the neighbours
// of '"' and '\\') must not be taken for one.
TEST(Writer, StringEscapesAtEveryPlace) {
  const struct {
    char c;
    const char* escaped;
  } specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"},
                  {'\b', "\\b"}, {'\t', "\\t"},  {'\f', "\\f"}, {'\r', "\\r"},       {'\v', "\\u000b"}};
  const std::string long_plain = std::string("abc !#[]~\x7f\x80\xff") + "0123456789";  // 0x20, 0x21, 0x23, 0x5b, 0x5d
  for (const std::string& plain : {long_plain, std::string("ab]~\x7f")}) {
    for (const auto& sp : specials) {
      for (std::size_t at = 0; at <= plain.size(); ++at) {
        std::string in = plain;
        in.insert(at, 1, sp.c);
        std::string out;
        append_string(out, in);
        EXPECT_EQ(out, "\"" + plain.substr(0, at) + sp.escaped + plain.substr(at) + "\"") << "at " << at;
        EXPECT_EQ(quoted_size(in), out.size()) << "at " << at;
        std::string room;
        append_with_room(room, string_room(in.size()), [&](TextCursor& c) { c.string(in); });
        EXPECT_EQ(room, out) << "at " << at;
      }
    }
    std::string out;
    append_string(out, plain);
    EXPECT_EQ(out, "\"" + plain + "\"");
  }
}

// A text made room for keeps what it held, however large the room.
TEST(Writer, RoomKeepsTheText) {
  for (const std::size_t room : {std::size_t{0}, std::size_t{100}, std::size_t{16} << 20}) {
    std::string text = "kept";
    reserve_text(text, room);
    EXPECT_EQ(text, "kept");
    EXPECT_GE(text.capacity(), room);
    text.append(room, 'x');
    EXPECT_EQ(text.size(), room + 4);
  }
}

TEST(Writer, CompactAndPrettyLayout) {
  Object device;
  device.push_back("id", "dev-1");
  device.push_back("port", 502);
  device.push_back("windows", Value::array());
  device.push_back("fault", nullptr);
  device.push_back("extra", Value::object());
  Object project;
  project.push_back("format_version", 2);
  project.push_back("ratio", 0.5);
  project.push_back("offset", -3);
  project.push_back("devices", Array{Value(std::move(device)), Value(true)});
  const Value v(std::move(project));

  EXPECT_EQ(
      write(v),
      R"({"format_version":2,"ratio":0.5,"offset":-3,"devices":[{"id":"dev-1","port":502,"windows":[],"fault":null,"extra":{}},true]})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"format_version\": 2,\n"
            "  \"ratio\": 0.5,\n"
            "  \"offset\": -3,\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"id\": \"dev-1\",\n"
            "      \"port\": 502,\n"
            "      \"windows\": [],\n"
            "      \"fault\": null,\n"
            "      \"extra\": {}\n"
            "    },\n"
            "    true\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value(Array{Value(1), Value(Array{})})), "[\n  1,\n  []\n]");
  EXPECT_EQ(write(Value(nullptr)), "null");
}

TEST(Writer, IntegersAtTheEdges) {
  EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(write(Value(std::int64_t{0})), "0");
}

// Numbers written into room made beforehand, at every change of width and at the ends of both
// types, as to_chars writes them.
TEST(Writer, TextCursorNumbers) {
  std::vector<std::uint64_t> values{0, std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t p = 1; p <= 1'000'000'000'000'000'000u; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
  }
  values.push_back(1'734'150'000'123u);  // a time in milliseconds
  for (const auto v : values) {
    std::string out = "x";
    append_with_room(out, kNumberRoom, [v](TextCursor& c) { c.uint(v); });
    EXPECT_EQ(out, "x" + std::to_string(v));
    for (const auto i : {static_cast<std::int64_t>(v), -static_cast<std::int64_t>(v)}) {
      std::string signed_out;
      append_with_room(signed_out, kNumberRoom, [i](TextCursor& c) { c.int64(i); });
      EXPECT_EQ(signed_out, std::to_string(i));
    }
  }
  std::string lowest;
  append_with_room(lowest, kNumberRoom, [](TextCursor& c) { c.int64(std::numeric_limits<std::int64_t>::min()); });
  EXPECT_EQ(lowest, "-9223372036854775808");
}

// Byte arrays are written into room made beforehand: every width of number, and text already in
// the string, must come out exact.
TEST(Writer, ByteArrays) {
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{0}, "[0]"},
      {{255}, "[255]"},
      {{9, 10, 99, 100}, "[9,10,99,100]"},
      {{1, 1, 1, 1, 1}, "[1,1,1,1,1]"},
      {{200, 201, 202}, "[200,201,202]"},
  };
  for (const auto& c : cases) {
    std::string out = "{\"raw\":";
    append_byte_array(out, c.bytes);
    EXPECT_EQ(out, std::string("{\"raw\":") + c.text);
  }
  std::vector<std::uint8_t> all(256);
  std::string expected = "[";
  for (int v = 0; v < 256; ++v) {
    all[v] = static_cast<std::uint8_t>(v);
    expected += (v > 0 ? "," : "") + std::to_string(v);
  }
  std::string out;
  append_byte_array(out, all);
  EXPECT_EQ(out, expected + "]");

  // Every pair of values side by side, starting at an even place and, after one byte more, at an
  // odd one: the bytes are written in groups, and no group may carry one byte's text into the next.
  std::vector<std::uint8_t> pairs;
  std::string pair_texts;
  for (unsigned pair = 0; pair < 65536; ++pair) {
    for (const unsigned v : {pair >> 8, pair & 0xff}) {
      pairs.push_back(static_cast<std::uint8_t>(v));
      pair_texts += "," + std::to_string(v);
    }
  }
  out.clear();
  append_byte_array(out, pairs);
  EXPECT_EQ(out, "[" + pair_texts.substr(1) + "]");
  pairs.insert(pairs.begin(), 7);
  out.clear();
  append_byte_array(out, pairs);
  EXPECT_EQ(out, "[7" + pair_texts + "]");
}

// A byte's store may write past its own text into the room made for the rest, never past the
// room: at every length around the loop's steps, for the shortest and the longest texts, nothing
// after the room is touched.
TEST(Writer, ByteArraysKeepToTheirRoom) {
  for (std::size_t n = 0; n <= 20; ++n) {
    for (const std::uint8_t value : {0, 255}) {
      const std::vector<std::uint8_t> bytes(n, value);
      const std::size_t room = byte_array_room(n);
      std::string buffer(room + 16, '#');
      TextCursor c(buffer.data(), buffer.data() + room);
      c.byte_array(bytes);
      std::string expected = "[";
      for (std::size_t i = 0; i < n; ++i) expected += (i == 0 ? "" : ",") + std::to_string(value);
      expected += "]";
      EXPECT_EQ(std::string_view(buffer.data(), c.position()), expected) << n;
      EXPECT_EQ(buffer.substr(room), std::string(16, '#')) << n << " bytes of " << int{value};
    }
  }
}

// Texts whose size is known only when running are copied by widths chosen from their size: every
// size up to past the widest, in room made exactly, with nothing after it touched.
TEST(Writer, TextCursorShortTexts) {
  std::string source;
  for (int i = 0; i < 48; ++i) source += static_cast<char>('a' + i % 26);
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string_view s(source.data(), n);
    const std::size_t room = n + 1 + (n + 2);
    std::string buffer(room + 40, '#');
    TextCursor c(buffer.data(), buffer.data() + room);
    c.text(s);
    c.character('|');
    c.plain_string(s);
    EXPECT_EQ(buffer, std::string(s) + "|\"" + std::string(s) + "\"" + std::string(40, '#')) << n;
  }
}

// Text written into room made beforehand: what fits exactly is kept whole, and a write past the
// room (a miscounted size) ends the process instead of running over the string's block.
TEST(Writer, TextCursorKeepsToItsRoom) {
  std::string out = "x";
  // Each write asks for its most: 1, the quoted string 6, 1, the array 2 + 4 a byte.
  append_with_room(out, 1 + 6 + 1 + 6, [](TextCursor& c) {
    c.literal("{");
    c.string("a\"b");
    c.character(':');
    c.byte_array(std::vector<std::uint8_t>{7});
  });
  EXPECT_EQ(out, "x{\"a\\\"b\":[7]");
  const auto overrun = [](auto write) {
    std::string text;
    append_with_room(text, 3, write);
  };
  EXPECT_DEATH(overrun([](TextCursor& c) { c.literal("abcd"); }), "past the room");
  EXPECT_DEATH(overrun([](TextCursor& c) { c.string("\n\n"); }), "past the room");
  EXPECT_DEATH(overrun([](TextCursor& c) { c.uint(1); }), "past the room");
}

TEST(Writer, StreamingMatchesTreeWriter) {
  Writer w;
  w.begin_object();
  w.key("kind");
  w.string("frame");
  w.key("seq");
  w.number(std::uint64_t{42});
  w.key("delta");
  w.number(std::int64_t{-7});
  w.key("value");
  w.number(1.0);
  w.key("ok");
  w.boolean(false);
  w.key("none");
  w.null();
  w.key("bytes");
  w.begin_array();
  w.number(1);
  w.number(2u);
  w.end_array();
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("raw");
  w.raw("[1,2]");
  w.end_object();
  EXPECT_EQ(
      w.take(),
      R"({"kind":"frame","seq":42,"delta":-7,"value":1.0,"ok":false,"none":null,"bytes":[1,2],"empty":{},"raw":[1,2]})");
  // take() resets the writer for the next record.
  w.begin_array();
  w.end_array();
  EXPECT_EQ(w.take(), "[]");

  Writer p(WriteOptions{.pretty = true});
  p.begin_object();
  p.key("a");
  p.value(*parse(R"({"b":[1,{}],"c":{}})"));
  p.end_object();
  EXPECT_EQ(p.take(), "{\n  \"a\": {\n    \"b\": [\n      1,\n      {}\n    ],\n    \"c\": {}\n  }\n}");
}

// Writing, reading and writing again gives the same text (compact and pretty, both float styles).
TEST(Writer, RoundTripIsAFixedPoint) {
  const char* docs[] = {
      R"({"a":[1,-2,3.5,1e300,-0.0,0.1,1e-7,12345678901234567890,-9223372036854775808],"b":{"c":null,"d":true}})",
      R"(["\u0000\u001f\"\\/\b\f\n\r\t","é模拟😀",[],{},[[[]]],{"":{"":""}}])",
      R"({"x":1e16,"y":2.5e20,"z":0.00001,"w":1.5e-7,"v":5e-324,"u":18446744073709551616})",
      R"("just a string")",
      R"(0)",
  };
  for (const char* doc : docs) {
    for (bool pretty : {false, true}) {
      for (FloatStyle style : {FloatStyle::Shortest, FloatStyle::ShortestPlusExponent}) {
        const WriteOptions opt{.pretty = pretty, .floats = style};
        auto first = parse(doc);
        ASSERT_TRUE(first.has_value()) << doc;
        const std::string once = write(*first, opt);
        auto second = parse(once);
        ASSERT_TRUE(second.has_value()) << once;
        EXPECT_EQ(*first, *second) << once;
        EXPECT_EQ(write(*second, opt), once);
      }
    }
  }
}

}  // namespace
}  // namespace velk::json
