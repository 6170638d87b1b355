/*
 * Words the syntax errors and works out the position at which an error is reported. A syntax error
 * gets its category and position when it is made, while an error that carries only a byte offset
 * waits until `locate` is given the source text. A line of 0 marks an error still without a
 * position, and its message is then the bare text.
 */
#include "velk/json/error.hpp"

#include <fmt/format.h>

#include "velk/json/reader.hpp"

namespace velk::json {

std::string_view to_string(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofWhileParsingList:
      return "EOF while parsing a list";
    case SyntaxCode::EofWhileParsingObject:
      return "EOF while parsing an object";
    case SyntaxCode::EofWhileParsingString:
      return "EOF while parsing a string";
    case SyntaxCode::EofWhileParsingValue:
      return "EOF while parsing a value";
    case SyntaxCode::ExpectedColon:
      return "expected `:`";
    case SyntaxCode::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case SyntaxCode::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case SyntaxCode::ExpectedSomeIdent:
      return "expected ident";
    case SyntaxCode::ExpectedSomeValue:
      return "expected value";
    case SyntaxCode::InvalidEscape:
      return "invalid escape";
    case SyntaxCode::InvalidNumber:
      return "invalid number";
    case SyntaxCode::NumberOutOfRange:
      return "number out of range";
    case SyntaxCode::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case SyntaxCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::KeyMustBeAString:
      return "key must be a string";
    case SyntaxCode::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case SyntaxCode::TrailingComma:
      return "trailing comma";
    case SyntaxCode::TrailingCharacters:
      return "trailing characters";
    case SyntaxCode::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case SyntaxCode::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  // Reached only by a value that matches none of the cases above.
  return "invalid JSON";
}

Error Error::syntax(SyntaxCode code, std::size_t line, std::size_t column) {
  Error e{std::string(velk::json::to_string(code))};
  // The end-of-text codes get a category of their own, which tells a text that stops too early
  // from a malformed one.
  switch (code) {
    case SyntaxCode::EofWhileParsingList:
    case SyntaxCode::EofWhileParsingObject:
    case SyntaxCode::EofWhileParsingString:
    case SyntaxCode::EofWhileParsingValue:
      e.category_ = Category::Eof;
      break;
    default:
      e.category_ = Category::Syntax;
  }
  e.line_ = line;
  e.column_ = column;
  return e;
}

std::string Error::message() const {
  if (line_ == 0) return text_;
  return fmt::format("{} at line {} column {}", text_, line_, column_);
}

Error& Error::locate(std::string_view source) {
  // A position already set is kept, so a second call changes nothing; without an offset there is
  // nothing to place.
  if (line_ != 0 || offset_ == no_offset) return *this;
  std::size_t index = offset_;
  auto space = [&](std::size_t i) {
    return i < source.size() && (source[i] == ' ' || source[i] == '\t' || source[i] == '\n' || source[i] == '\r');
  };
  if (settle_ != Settle::None) {
    while (space(index)) ++index;
  }
  if (settle_ == Settle::AfterElement && index < source.size()) {
    // The enclosing container's end check: it consumes its closing bracket; an array also
    // consumes the comma before the next element and the white space after it.
    if (source[index] == '}' || source[index] == ']') {
      ++index;
    } else if (source[index] == ',' && anchor_ != no_offset && anchor_ <= source.size()) {
      // What stands before the anchor, white space aside, tells an array element from an object's
      // value. In `[1, 2]` with anchor 1 and offset 2, a bracket precedes, so index passes the
      // comma and the space to 4, which is column 4. In `{"a":1,"b":2}` with anchor 5 and offset
      // 6, a colon precedes, so index stays on the comma.
      std::size_t before = anchor_;
      while (before > 0 && space(before - 1)) --before;
      if (before > 0 && (source[before - 1] == '[' || source[before - 1] == ',')) {
        ++index;
        while (space(index)) ++index;
      }
    }
  }
  // An offset beyond the text is reported at the end of the text.
  if (index > source.size()) index = source.size();
  const Position p = position_of(source, index);
  line_ = p.line;
  column_ = p.column;
  return *this;
}

}  // namespace velk::json
