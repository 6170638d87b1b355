// velk-json: the strict reader (RFC 8259).
//
// Messages and positions follow one strict reader's conventions exactly, because project files
// report them verbatim: "EOF while parsing a value at line 1 column 0", "trailing characters at
// line 1 column 4", ... Columns count bytes from the start of the line up to and including the
// character at which the fault was detected (0 for an empty text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velk/json/error.hpp"
#include "velk/json/value.hpp"

namespace velk::json {

// Nesting of arrays and objects: the array or object that would open level 128 (the top-level
// value counting as level 1) is refused with "recursion limit exceeded".
inline constexpr std::size_t max_depth = 128;

// Parses exactly one JSON value; white space (space, tab, line feed, carriage return) may stand
// before and after it. Repeated object keys are kept (the mapping layer refuses them for records;
// `Object::find` answers the last one). Every value records its byte span in `text`.
// Integers that fit neither i64 nor u64 are read as floats; a float beyond the double range is
// "number out of range".
Result<Value> parse(std::string_view text);

// Reads one string as `parse` reads it, for callers that walk a text of their own shape and want
// no tree: `at` is the index just past the opening quote; the text, escapes decoded, is appended
// to `out`, which gets room once for the most it can take (`reserve_text`: a string of tens of MiB
// is neither grown step by step nor touched twice). Answers the index just past the closing quote,
// or the error `parse` reports for this string, positioned in `text`.
Result<std::size_t> read_string(std::string_view text, std::size_t at, std::string& out);

// The 1-based line and the column of byte index `index` in `text` (column = bytes between the
// start of the line and index).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t index);

}  // namespace velk::json
