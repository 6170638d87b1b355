// Blank texts and the quoted form of a text in messages.
#include <gtest/gtest.h>

#include <string>

#include "velk/json/map.hpp"
#include "velk/json/text.hpp"

namespace velk::json {
namespace {

TEST(Text, BlankAndTrimmed) {
  struct Row {
    std::string text;
    std::string trimmed;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\x85\xc2\xa0", ""},                                  // U+0085, U+00A0
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a", ""},              // U+1680, U+2000, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", ""},  // U+2028, U+2029, U+202F, U+205F
      {"\xe3\x80\x80", ""},                                      // U+3000
      {"\xe3\x80\x80 a b\xc2\xa0", "a b"},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // U+200B ZERO WIDTH SPACE is no white space
      {"\x1f", "\x1f"},
      {"\xc2\x84", "\xc2\x84"},
      {" \xe6\xb5\x8b ", "\xe6\xb5\x8b"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff ", "\xff"},          // a byte that starts no code point is kept
      {" \xe3\x80", "\xe3\x80"},  // a cut-off sequence too
  };
  for (const Row& r : rows) {
    EXPECT_EQ(trim_white_space(r.text), r.trimmed) << testing::PrintToString(r.text);
    EXPECT_EQ(is_blank(r.text), r.trimmed.empty()) << testing::PrintToString(r.text);
  }
}

TEST(Text, StrictUtf8) {
  const std::string ascii(20, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {ascii, true},
      {"\x7f", true},
      {"\xc2\x80 \xdf\xbf", true},                  // U+0080, U+07FF
      {"\xe0\xa0\x80 \xef\xbf\xbf", true},          // U+0800, U+FFFF
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true},  // U+10000, U+10FFFF
      {"1234567\xe4\xb8\xad" + ascii, true},        // a sequence across a word of eight
      {"\x80", false},                              // a continuation without a lead
      {"\xc0\xaf", false},                          // overlong
      {"\xe0\x9f\xbf", false},                      // overlong
      {"\xf0\x8f\xbf\xbf", false},                  // overlong
      {"\xed\xa0\x80", false},                      // a surrogate
      {"\xf4\x90\x80\x80", false},                  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},              // no such lead byte
      {ascii + "\xe4\xb8", false},                  // cut off at the end
      {"\xe4" "a\xad", false},                      // a lead followed by no continuation
      {ascii + "\xff" + ascii, false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << quote(c.text);
}

// The three quoted forms differ only in controls, U+FFFD and bytes that are not UTF-8.
TEST(Text, QuotedForms) {
  struct Row {
    std::string text;
    std::string debug, code_points, json;
  };
  const Row rows[] = {
      {"dev-1", R"("dev-1")", R"("dev-1")", R"("dev-1")"},
      {"a \"b\" \\", R"("a \"b\" \\")", R"("a \"b\" \\")", R"("a \"b\" \\")"},
      {"\t\n\r", R"("\t\n\r")", R"("\t\n\r")", R"("\t\n\r")"},
      {std::string("\0", 1), R"("\0")", R"("\0")", R"("\u0000")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")", "\"\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\u{8}\u{c}")", R"("\u{8}\u{c}")", R"("\b\f")"},
      {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")", R"("\u{80}\u{9f}")", "\"\xc2\x80\xc2\x9f\""},
      {"\xc2\xa0\xe6\xb5\x8b", "\"\xc2\xa0\xe6\xb5\x8b\"", "\"\xc2\xa0\xe6\xb5\x8b\"", "\"\xc2\xa0\xe6\xb5\x8b\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", R"("\u{fffd}")", "\"\xef\xbf\xbd\""},
      {"\xff"
       "a",
       "\"\xff"
       "a\"",
       R"("\u{fffd}a")",
       "\"\xff"
       "a\""},
      {"a\xe6\xb5", "\"a\xe6\xb5\"", R"("a\u{fffd}\u{fffd}")", "\"a\xe6\xb5\""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(quote(r.text), r.debug) << testing::PrintToString(r.text);
    EXPECT_EQ(quote(r.text, Quoting::DebugCodePoints), r.code_points) << testing::PrintToString(r.text);
    EXPECT_EQ(quote(r.text, Quoting::Json), r.json) << testing::PrintToString(r.text);
  }
}

TEST(Text, DescribeQuotesAsTheMappingAsks) {
  const Value v("a\x01");
  EXPECT_EQ(describe(v), R"(string "a\u{1}")");
  {
    QuotingScope json(Quoting::Json);
    EXPECT_EQ(describe(v), R"(string "a\u0001")");
  }
  EXPECT_EQ(from_value<std::uint8_t>(v, Quoting::Json).error().message(),
            R"(invalid type: string "a\u0001", expected u8)");
  EXPECT_EQ(current_quoting(), Quoting::Debug);
}

}  // namespace
}  // namespace velk::json
