/*
 * Pins down what the JSON parser promises its callers: exact error messages with positions, the
 * kind chosen for each number, decoded strings, member order, byte spans and accepted whitespace.
 * Most tests hand a text to parse and inspect either the error or the resulting Value tree, first
 * asserting which of the two came back. Reading one string from inside a larger text goes through
 * read_string, which takes a start index and an output string and is tested apart. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"

namespace velk::json {
namespace {

// `message` is compared whole, so it includes the trailing " at line L column C".
struct SyntaxCase {
  std::string text;
  std::string message;
};

class SyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, MessageAndPosition) {
  const auto& c = GetParam();
  auto r = parse(c.text);
  // Must stop here on success: error() may only be called on a result that holds no value.
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().message(), c.message) << "input: " << c.text;
  // Holds for the end-of-text rows too, so is_syntax() has to answer true for errors whose
  // category is Eof, not just for malformed characters.
  EXPECT_TRUE(r.error().is_syntax());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyntaxErrors,
    ::testing::Values(
        // end of text
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        // punctuation
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{\"a\":1, }", "trailing comma at line 1 column 9"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{,}", "key must be a string at line 1 column 2"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"}, SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
        SyntaxCase{"NaN", "expected value at line 1 column 1"}, SyntaxCase{"nulx", "expected ident at line 1 column 4"},
        SyntaxCase{"trux", "expected ident at line 1 column 4"},
        SyntaxCase{"fals", "EOF while parsing a value at line 1 column 4"},
        // trailing content
        SyntaxCase{"123x", "trailing characters at line 1 column 4"},
        SyntaxCase{"{} {}", "trailing characters at line 1 column 4"},
        SyntaxCase{"[]\n\n  x", "trailing characters at line 3 column 3"},
        // numbers
        SyntaxCase{"01", "invalid number at line 1 column 2"}, SyntaxCase{"-01", "invalid number at line 1 column 3"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"}, SyntaxCase{"1.a", "invalid number at line 1 column 3"},
        SyntaxCase{"1ex", "invalid number at line 1 column 3"}, SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{".5", "expected value at line 1 column 1"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"[-1.5e308, 1e309]", "number out of range at line 1 column 16"},
        SyntaxCase{"1e99999999999", "number out of range at line 1 column 12"},
        // strings
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{std::string("\"a\x01\""),
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        // bytes that are not UTF-8 are reported at the closing quote, after any other fault
        SyntaxCase{"\"\\n\xff\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"\xc3\\u00a9\"", "invalid unicode code point at line 1 column 9"},
        SyntaxCase{"\"\\u00e9\xa9\"", "invalid unicode code point at line 1 column 9"},
        SyntaxCase{"\"\xff\\x\"", "invalid escape at line 1 column 4"},
        SyntaxCase{"\"\xff\x01\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\xff", "EOF while parsing a string at line 1 column 2"}));

// 127 open levels pass and the 128th fails at column 128, its own opening bracket, so the limit is
// applied on entering a level, before anything inside it is read.
TEST(Reader, RecursionLimitOpensAt128thLevel) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
  // These objects are never closed, so the limit must be reported ahead of the end of the text.
  // text() is the message without its position; the 128th brace would be at column 127 * 5 + 1 =
  // 636.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  r = parse(objects);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded");
}

// A number without fraction or exponent is UInt when it fits 64 unsigned bits, Int when negative
// and within 64 signed bits, and Float beyond either range. The rows sit on both sides of each
// limit. `-0` is Float because an integer could not keep its sign, and `1e-400` shows that
// underflow is accepted while overflow is an error.
TEST(Reader, NumbersKeepTheirKind) {
  struct Row {
    std::string text;
    Value::Kind kind;
  };
  const Row rows[] = {
      {"0", Value::Kind::UInt},
      {"18446744073709551615", Value::Kind::UInt},
      {"18446744073709551616", Value::Kind::Float},
      {"-1", Value::Kind::Int},
      {"-9223372036854775808", Value::Kind::Int},
      {"-9223372036854775809", Value::Kind::Float},
      {"-0", Value::Kind::Float},
      {"1.0", Value::Kind::Float},
      {"5e2", Value::Kind::Float},
      {"1e-400", Value::Kind::Float},
  };
  for (const auto& row : rows) {
    auto v = parse(row.text);
    ASSERT_TRUE(v.has_value()) << row.text;
    EXPECT_EQ(v->kind(), row.kind) << row.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->get_uint(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->get_int(), INT64_MIN);
  // 2^64 is a power of two, so the double holds it exactly although it no longer fits UInt.
  EXPECT_EQ(parse("18446744073709551616")->get_float(), 18446744073709551616.0);
  // -0.0 compares equal to 0.0, so only signbit can show that the sign was kept.
  EXPECT_TRUE(std::signbit(parse("-0")->get_float()));
  EXPECT_EQ(parse("1e-400")->get_float(), 0.0);
  EXPECT_EQ(parse("-1e-400")->get_float(), 0.0);
  // Correctly rounded, including the classic hard cases.
  EXPECT_EQ(parse("0.1")->get_float(), 0.1);
  // Lies at the border between subnormal and normal doubles, where a slightly wrong rounding picks
  // the neighbouring value.
  EXPECT_EQ(parse("2.2250738585072011e-308")->get_float(), 2.2250738585072011e-308);
  // 2^53 + 1 has no exact double. Read as UInt it stays exact; written with `.0` it falls halfway
  // between ...992 and ...994 and goes to the even one, ...992.
  EXPECT_EQ(parse("9007199254740993")->get_uint(), 9007199254740993u);
  EXPECT_EQ(parse("9007199254740993.0")->get_float(), 9007199254740992.0);
  EXPECT_EQ(parse("1.7976931348623157e308")->get_float(), 1.7976931348623157e308);
}

TEST(Reader, StringsDecodeEscapes) {
  auto v = parse(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00\u0000")");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->get_string(), std::string("a\"b\\c/d\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0", 19));
  EXPECT_EQ(parse("\"caf\xc3\xa9 \xe6\xa8\xa1\"")->get_string(), "caf\xc3\xa9 \xe6\xa8\xa1");
}

// One string read where a caller's own walk stands: the index after it, or parse's error placed
// in the whole text.
TEST(Reader, ReadStringAtAPlace) {
  struct Row {
    std::string text;
    // Index just after the opening quote, not of the quote itself.
    std::size_t at;
    std::string decoded;  // or the message
    // Zero is free to mark errors, since a successful read passes at least the closing quote.
    std::size_t end;      // 0: an error
  };
  // In `{"key":"v"}` the key starts at 2, its closing quote is at 5, and the index returned is 6.
  // The last row starts at 9 in a text of two bytes: a start past the end must give an end-of-text
  // error at column 2.
  const Row rows[] = {
      {R"({"key":"v"})", 2, "key", 6},
      {R"({"k":"a\"b\u00e9"})", 6, "a\"b\xc3\xa9", 17},
      {R"(["", "x"])", 2, "", 3},
      {"[\n \"a\\x\"]", 4, "invalid escape at line 2 column 5", 0},
      {R"("abc)", 1, "EOF while parsing a string at line 1 column 4", 0},
      {R"("a)", 9, "EOF while parsing a string at line 1 column 2", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Starts non-empty to show that read_string appends to what the caller already has. What an
    // error leaves in it is not checked.
    std::string out = "kept ";
    const auto end = read_string(row.text, row.at, out);
    if (row.end == 0) {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().message(), row.decoded);
    } else {
      ASSERT_TRUE(end.has_value()) << end.error().message();
      EXPECT_EQ(*end, row.end);
      EXPECT_EQ(out, "kept " + row.decoded);
    }
  }
}

// A string with escapes gets room once, its escaped length: the end of a long string is found 64
// bytes at a time, and a run of backslashes across such a block must be counted right (an odd run
// escapes the quote after it).
TEST(Reader, EscapedStringRoomIsItsEscapedLength) {
  // The growing lead moves the backslash run one byte at a time, so that it crosses the 64 and 128
  // byte marks at every offset.
  for (std::size_t lead = 40; lead < 140; ++lead) {
    for (std::size_t run = 1; run <= 5; ++run) {
      // `run` backslashes then a quote: an even run ends the string at that quote, an odd one
      // escapes it and the string goes on to a tail.
      std::string escaped = "\\n" + std::string(lead, 'a') + std::string(run, '\\') + '"';
      // Each pair of backslashes decodes to one; an odd one left over belongs to the quote.
      std::string decoded = "\n" + std::string(lead, 'a') + std::string(run / 2, '\\');
      // With a run of 3, the first two give a backslash and the third gives a quote, and the
      // 70-byte tail then pushes the real end more than a block further on.
      if (run % 2) {
        escaped += std::string(70, 'b');
        decoded += '"' + std::string(70, 'b');
      } else {
        // After an even run the quote is the terminator, which `text` adds itself.
        escaped.pop_back();
      }
      // The string that follows has quotes and a backslash of its own, so a search that runs past
      // the right end lands on another index.
      const std::string text = "[\"" + escaped + "\",\"next\\\"\"]";
      SCOPED_TRACE(text);
      std::string out;
      const auto end = read_string(text, 2, out);
      ASSERT_TRUE(end.has_value()) << end.error().message();
      // Start index 2, plus the escaped bytes, plus 1 for the closing quote.
      EXPECT_EQ(*end, 3 + escaped.size());
      EXPECT_EQ(out, decoded);
      // An escape never decodes to more bytes than it takes, so the escaped length is always
      // enough room. With lead 40 and run 1, 114 bytes are reserved for 112 decoded ones.
      EXPECT_EQ(out.capacity(), escaped.size());
    }
  }
}

TEST(Reader, ObjectsKeepOrderAndRepeatedKeys) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  const Object& o = v->get_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(v->find("b")->get_uint(), 3u);  // the last one answers a plain lookup
  // `o` refers into `v`, and sorting changes the object in place, so it is done on a copy. Of the
  // two `b` members the later survives, matching what find answers.
  Object copy = o;
  copy.sort_and_dedup();
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].key, "a");
  EXPECT_EQ(copy[1].value.get_uint(), 3u);
}

// Objects nested among their siblings keep their own members, in order, with repeats.
TEST(Reader, NestedObjectsKeepTheirOwnMembers) {
  const std::string text = R"({"a":{"x":1,"y":{"z":[{"q":2},{}]},"x":5},"b":{"x":3},"a":4})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  // The expected tree is built from the innermost object outwards, as each one is moved into its
  // parent.
  Object z_item;
  z_item.push_back("q", Value(2));
  Object y;
  y.push_back("z", Value(Array{Value(std::move(z_item)), Value::object()}));
  Object a;
  a.push_back("x", Value(1));
  a.push_back("y", Value(std::move(y)));
  a.push_back("x", Value(5));
  Object b;
  b.push_back("x", Value(3));
  Object top;
  top.push_back("a", Value(std::move(a)));
  top.push_back("b", Value(std::move(b)));
  top.push_back("a", Value(4));
  // The tree built by hand was given no text positions, so equality must depend on content alone.
  EXPECT_EQ(*v, Value(std::move(top)));
  // Reached by index because find("a") would answer the last `a`, the number 4. Positions inside
  // nested objects count from the start of the whole text.
  const Member& y_member = v->get_object()[0].value.get_object()[1];
  EXPECT_EQ(text.substr(0, y_member.key_end), R"({"a":{"x":1,"y")");
  EXPECT_EQ(text.substr(y_member.value.begin(), y_member.value.end() - y_member.value.begin()),
            R"({"z":[{"q":2},{}]})");
}

TEST(Reader, SpansCoverEachValue) {
  const std::string text = " {\"k\" : [1, \"x\"] } ";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  // begin is the index of the first byte and end is one past the last: the braces are at 1 and 17,
  // and the spaces around them stay outside.
  EXPECT_EQ(v->begin(), 1u);
  EXPECT_EQ(v->end(), 18u);
  const Value& arr = *v->find("k");
  EXPECT_EQ(text.substr(arr.begin(), arr.end() - arr.begin()), "[1, \"x\"]");
  EXPECT_EQ(v->get_object()[0].key_end, 5u);
}

// Every cut of a document ends in a positioned error, never a read past the end.
TEST(Reader, EveryPrefixFailsCleanly) {
  // The outermost value is an object, so no proper prefix is complete. A bare number would not do,
  // as `12` cut to `1` still parses.
  const std::string doc =
      "{\n  \"a\": [1, -2.5e-3, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\"],\n  \"b\": {\"c\": -0, \"d\": "
      "1E+2}\n}";
  ASSERT_TRUE(parse(doc).has_value());
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto r = parse(std::string_view(doc).substr(0, n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_GE(r.error().line(), 1u) << n;
    // Wherever the cut falls, even inside a literal, an exponent or a surrogate pair, the error
    // must be of the Eof category and not a complaint about the characters before it.
    EXPECT_EQ(r.error().category(), Error::Category::Eof) << n << ": " << r.error().message();
  }
}

TEST(Reader, WhitespaceAroundTheValue) {
  EXPECT_TRUE(parse(" \t\r\n{}\r\n\t ").has_value());
  // JSON whitespace is space, tab, line feed and carriage return only, so a form feed counts as
  // trailing content even though isspace accepts it.
  EXPECT_FALSE(parse("{}\f").has_value());
  EXPECT_FALSE(parse("\xef\xbb\xbf{}").has_value());  // no byte-order mark
}

}  // namespace
}  // namespace velk::json
