// Reading command arguments from the one JSON argument object, with the texts the interface
// shows for a missing or mistyped argument. nlohmann-json here: argument objects are small and
// their texts need no exact reproduction.
#pragma once

#include <nlohmann/json.hpp>
#include <velk/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app::args {

using Json = nlohmann::json;

// How a JSON value is named in a mismatch text: "integer `5`", "string \"x\"", "sequence", ...
std::string describe(const Json& v);

std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);

// One argument key of one command; `payload` is the parsed argument object (any JSON value,
// or nullopt when the invocation carried raw bytes).
class Reader {
 public:
  // `malformed`: why the payload text did not parse (empty when it did); every read then fails
  // with "invalid args payload for command `{command}`: {malformed}".
  Reader(std::string_view command, const Json* payload, std::string_view malformed = {})
      : command_(command), payload_(payload), malformed_(malformed) {}

  // Each read answers the full argument error text on failure:
  // "invalid args `{key}` for command `{command}`: {reason}".
  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
  std::expected<double, std::string> number(std::string_view key) const;
  std::expected<std::vector<std::uint8_t>, std::string> bytes(std::string_view key) const;
  std::expected<Json, std::string> value(std::string_view key) const;

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  // The member, or the "missing required key" / "bytes payload" error text.
  std::expected<const Json*, std::string> member(std::string_view key, bool optional = false) const;

  std::string_view command_;
  const Json* payload_;
  std::string_view malformed_;
};

// An argument value in velk-json's form, for the code that reads values exactly (a point's written
// value): converted as it was parsed, with no text between. Integers and floats keep their kinds
// (a non-negative integer is unsigned, a negative one signed), and object members keep the
// argument object's order (sorted by key).
json::Value exact_value(const Json& v);

// Unsigned integer of at most `max`, as a record field or argument: the reason text on failure.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max, std::string_view type_name);

}  // namespace velk::app::args
