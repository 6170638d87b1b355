// The update server's manifest, the version rule and the outcome of one update check.
// Pure computation: no input or output, no shared state.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velk::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "1.2.3", "v1.2.3", "01.02.3", "+1.2.3" with Unicode white space around it. Pre-release and
// build suffixes make the text no version at all.
std::optional<Version> parse_version(std::string_view text);

// One downloadable package. `md5` is carried through only; the download checks `sha256`.
struct UpdateFile {
  std::string url;
  std::optional<std::string> md5;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  bool operator==(const UpdateFile&) const = default;
};

struct Manifest {
  std::string version;
  std::optional<std::string> pub_date;  // "pubDate", also read from "pub_date"
  std::optional<std::string> note;
  std::map<std::string, UpdateFile> files;  // platform key -> package, in byte order of the keys
  bool operator==(const Manifest&) const = default;
};

struct Latest {
  bool operator==(const Latest&) const = default;
};
struct NoRelease {
  bool operator==(const NoRelease&) const = default;
};
struct Available {
  Manifest manifest;
  bool operator==(const Available&) const = default;
};
struct Invalid {
  std::string reason;
  bool operator==(const Invalid&) const = default;
};
using CheckResult = std::variant<Latest, NoRelease, Available, Invalid>;

// The server's coded errors, answered with a status other than 200.
inline constexpr std::uint64_t kCodeBadManifestName = 1001;
inline constexpr std::uint64_t kCodeNoRelease = 1002;

// Turns one answer of the update server into a check result against the running version.
// A remote version that is not a valid version is Invalid: a broken server must never read as
// "up to date".
CheckResult parse_manifest_response(std::uint16_t status, std::string_view body, std::string_view current);

// Reads a manifest document; the error is the reader's message with its position.
std::expected<Manifest, std::string> read_manifest(std::string_view text);

// {"state":"latest"}, {"state":"available","manifest":{...}}, ... (compact, fixed member order).
std::string to_json(const CheckResult& result);
// The log form: Latest, Invalid { reason: "..." }, Available { manifest: Manifest { ... } }.
std::string debug_text(const CheckResult& result);

}  // namespace velk::update
