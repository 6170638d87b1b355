// velk-json: the error every reading and mapping step answers.
//
// Syntax errors carry the 1-based line and the column (bytes from the start of the line up to and
// including the character where the fault was detected). Mapping errors carry no position unless
// they were produced by `from_text` with positions attached; a line of 0 means "no position" and
// the text is then the message alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velk::json {

// The syntax faults of the reader, one fixed text each (see `to_string`).
enum class SyntaxCode : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view to_string(SyntaxCode code);

class Error {
 public:
  enum class Category : std::uint8_t {
    Syntax,  // malformed JSON
    Eof,     // the text ended early
    Data,    // well-formed JSON that does not map onto the record
  };

  // Marks "no byte offset known" for `offset()`.
  static constexpr std::uint32_t no_offset = 0xFFFFFFFFu;

  Error() = default;
  // A mapping (data) error without position.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A syntax error at a position.
  static Error syntax(SyntaxCode code, std::size_t line, std::size_t column);

  // The message without position ("missing field `mode`", "trailing characters").
  const std::string& text() const { return text_; }
  // The full rendering: "{text} at line {line} column {column}", or the text alone when line is 0.
  std::string message() const;
  std::string to_string() const { return message(); }

  Category category() const { return category_; }
  bool is_syntax() const { return category_ != Category::Data; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // Byte index into the source text where a strict streaming reader would have stood when it
  // detected this mapping error; `no_offset` when unknown. `locate` turns it into line/column.
  std::uint32_t offset() const { return offset_; }
  // How `locate` moves on from `offset()` before it counts: nowhere; past white space; or as a
  // reader does once the enclosing container has taken the value that ends at `offset()` (past
  // white space and a closing bracket, or, inside an array, past the comma and white space).
  enum class Settle : std::uint8_t { None, SkipSpace, AfterElement };
  // Sets the offset unless one is already set.
  Error& at_offset(std::uint32_t offset, Settle settle = Settle::None) {
    if (offset_ == no_offset) {
      offset_ = offset;
      settle_ = settle;
    }
    return *this;
  }
  // Sets the offset, replacing any earlier one. For AfterElement, `value_begin` is where the
  // value that ends at `offset` began (it tells whether an array holds it).
  Error& reposition(std::uint32_t offset, Settle settle = Settle::None, std::uint32_t value_begin = no_offset) {
    offset_ = offset;
    settle_ = settle;
    anchor_ = value_begin;
    return *this;
  }
  // Fills line and column from `offset()` (no-op when unknown or already positioned).
  Error& locate(std::string_view source);
  // Drops any position (line 0): the message renders alone.
  Error& strip_position() {
    line_ = 0;
    column_ = 0;
    return *this;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  Category category_ = Category::Data;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::uint32_t offset_ = no_offset;
  Settle settle_ = Settle::None;
  std::uint32_t anchor_ = no_offset;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace velk::json
