#pragma once
// Saving a file in one step: the new bytes are written and flushed beside the target, then
// renamed over it. Blocking; callers run it on their pool for blocking work.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velk::files {

// The sibling's name: "." + the target's name (shortened to fit the directory's name limit)
// + "." + 12 lower-case hex digits + ".tmp".
inline constexpr std::size_t kSiblingHexDigits = 12;
inline constexpr std::string_view kSiblingSuffix = ".tmp";

struct ReplaceOptions {
  mode_t mode = 0666;             // of a new file, before the umask
  bool keep_target_mode = false;  // an existing target's permission bits carry over
  bool follow_links = true;       // a symbolic link stays a link; the file it names is replaced
  // false: the sibling has its name while it is written, the way file systems without unnamed
  // files are served anyway.
  bool unnamed = true;
};

struct ReplaceError {
  enum class Step { Write, Rename };
  Step step;
  int err;  // errno
  friend bool operator==(const ReplaceError&, const ReplaceError&) = default;
};

// Replaces the file at `path` with `data`. A target without a file name (empty, ".", "..", a
// path ending in "/") fails at Write with the error that writing to it gives. On any failure the
// target is unchanged and no sibling is left behind.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                                               const ReplaceOptions& options = {});
inline std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view text,
                                                      const ReplaceOptions& options = {}) {
  return replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

// Whether `name` is one of our siblings of a target named `target_name` in `dir`.
bool is_sibling_name(const std::filesystem::path& dir, std::string_view target_name, std::string_view name);

// Removes the siblings of `target` that no save holds any more. Answers how many went.
std::size_t remove_stale_siblings(const std::filesystem::path& target);

}  // namespace velk::files
