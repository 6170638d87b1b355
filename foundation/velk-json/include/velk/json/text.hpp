// velk-json: the text rules the project formats share in their checks and messages: what counts
// as blank (Unicode white space only) and how a text is quoted inside a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::json {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The code point that starts at s[i] and its length in bytes. The lead byte alone decides the
// length; a lead byte that starts no sequence, or a sequence cut off by the end of the text, is
// U+FFFD of length 1. Continuation bytes are not checked: names typed by people are read, not
// validated, here.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view s);
// Nothing but white space (the empty text included).
bool is_blank(std::string_view s);

enum class Quoting : std::uint8_t {
  // In double quotes, \" \\ \n \r \t \0 escaped, the other C0 controls, DEL and the C1 controls
  // as \u{hex}; every other byte as it is (texts that are not UTF-8 pass through).
  Debug,
  // As Debug, read by code points: U+FFFD and bytes that start no code point are \u{fffd}.
  DebugCodePoints,
  // As a JSON string is written (\u001f, \b, \f).
  Json,
};

// Appends `s` quoted for a message.
void append_quoted(std::string& out, std::string_view s, Quoting quoting = Quoting::Debug);
std::string quote(std::string_view s, Quoting quoting = Quoting::Debug);

}  // namespace velk::json
