// The base of a store: a fingerprint of the project text a page last saw, which the page sends with
// the project it stores so the core can refuse it when another page stored a project since.
//
// Form: the 32-bit FNV-1a hash of the text's UTF-8 bytes as 8 lower-case hex digits, a colon and the
// byte length in decimal ("811c9dc5:0" for the empty text). The page computes the same from the
// text it holds (ui/src/lib/projectConflict.ts); app/tests/project_bases.json holds the texts both
// sides are checked against. A hash this cheap guards against a page left behind, not an adversary:
// the length beside it makes a chance collision of two real projects rarer still.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::app {

// The argument of a protocol's set-project command that carries the base.
inline constexpr std::string_view kProjectBaseKey = "base";
// The refusal of a store whose base is not the project the core holds; the page knows it by this text.
inline constexpr std::string_view kProjectChangedElsewhere = "the project was changed by another page since this one read it";

inline std::string project_base(std::string_view text) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x01000193u;
  }
  return fmt::format("{:08x}:{}", h, text.size());
}

}  // namespace velk::app
