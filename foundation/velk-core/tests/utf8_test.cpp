/*
 * Runs utf8_prefix over a table of texts and limits, comparing each result with the expected
 * prefix.
 */
#include "velk/core/utf8.hpp"

#include <gtest/gtest.h>

namespace velk::core {
namespace {

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
  struct Case {
    std::string_view text;
    // In bytes: limit 2 on "a\xC3\xA9" would keep a lone C3, so "a" is expected.
    std::size_t limit;
    std::string_view prefix;
  };
  // "é" is two bytes, "€" three.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC"
       "b",
       2, ""},
      {"\xE2\x82\xAC"
       "b",
       3, "\xE2\x82\xAC"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.limit), c.prefix) << c.text << " / " << c.limit;
}

}  // namespace
}  // namespace velk::core
