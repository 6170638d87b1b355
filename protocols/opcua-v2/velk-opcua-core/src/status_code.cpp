/*
 * Looks up the symbolic name of a status code by binary search in a generated table, whose order
 * is checked at compile time; a code not listed gives nullopt, not a neighbour's name.
 */
#include "velk/opcua/codec.hpp"

#include <algorithm>

namespace velk::opcua {
namespace {

struct NamedCode {
  std::uint32_t code;
  std::string_view name;
};

constexpr NamedCode kNamedCodes[] = {
#include "status_code_table.inc"
};

static_assert(std::ranges::is_sorted(kNamedCodes, {}, &NamedCode::code), "the generator sorts by code");

}  // namespace

std::optional<std::string_view> StatusCode::name(StatusCode code) {
  const auto it = std::ranges::lower_bound(kNamedCodes, code.value, {}, &NamedCode::code);
  if (it == std::end(kNamedCodes) || it->code != code.value) return std::nullopt;
  return it->name;
}

}  // namespace velk::opcua
