/*
 * Turns an HTTP status and body from the update server into a CheckResult and prints that result
 * in two text forms. parse_manifest_response drives the work: a 200 body goes through
 * read_manifest and the JSON codecs, then parse_version makes the published and the running
 * version comparable, while another status is searched for a numeric error code. to_json and
 * debug_text each visit the finished result. The codec specialisations stand between the two
 * velk::update blocks because C++ needs them declared before the first use that would instantiate
 * them. The functions share no mutable state.
 */
#include "velk/update/manifest.hpp"

#include <velk/json/map.hpp>

#include <fmt/format.h>

#include <charconv>

namespace velk::update {

namespace {

// Length of the Unicode White_Space character that `s` starts (or, with `back`, ends) with,
// 0 when there is none. UTF-8 only: other bytes are never white space.
std::size_t white_space_len(std::string_view s, bool back) {
  // Each entry is one whole UTF-8 sequence, so a match removes a complete character: U+3000 takes
  // 3 bytes, U+00A0 takes 2. A byte such as 0xA0 on its own matches nothing.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  // front() and back() on an empty view are undefined, and the 0 returned here also ends the
  // trimming loops in parse_version.
  if (s.empty()) return 0;
  const char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kMultiByte) {
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

// Reads one number between the dots. from_chars takes no plus sign, so a single one is removed
// first: "+7" gives 7, "++7" gives nothing. Leading zeros are accepted, so "01" gives 1.
std::optional<std::uint64_t> version_part(std::string_view p) {
  if (p.starts_with('+')) p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  // Refuses values above 64 bits, and also trailing text: for "3-beta" parsing stops after the 3,
  // so end is short of the end of the part.
  if (ec != std::errc{} || end != p.data() + p.size()) return std::nullopt;
  return n;
}

}  // namespace

// Accepts exactly three numbers, with white space around them and one lower-case v in front. "
// v1.2.3 " gives 1, 2, 3. White space after the v is not trimmed, so "v 1.2.3" gives nothing.
std::optional<Version> parse_version(std::string_view text) {
  while (auto n = white_space_len(text, false)) text.remove_prefix(n);
  while (auto n = white_space_len(text, true)) text.remove_suffix(n);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
    auto n = version_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    text.remove_prefix(i == 2 ? text.size() : dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace velk::update

namespace velk::json {

template <>
struct Codec<update::UpdateFile> {
  static Result<void> read(const Value& v, update::UpdateFile& f) {
    // A file entry without a url fails the whole manifest, while a missing digest or size does
    // not.
    return Fields("UpdateFile")
        .required("url", f.url)
        .optional("md5", f.md5)
        .optional("sha256", f.sha256)
        .optional("size", f.size)
        .read(v);
  }
  static void write(Writer& w, const update::UpdateFile& f) {
    w.begin_object();
    put_field(w, "url", f.url);
    put_field(w, "md5", f.md5);
    put_field(w, "sha256", f.sha256);
    put_field(w, "size", f.size);
    w.end_object();
  }
};

template <>
struct Codec<update::Manifest> {
  static Result<void> read(const Value& v, update::Manifest& m) {
    // Version alone is a complete manifest. The date is read under either spelling but written
    // back as pubDate.
    return Fields("Manifest")
        .required("version", m.version)
        .optional("pubDate", m.pub_date)
        .alias("pub_date")
        .optional("note", m.note)
        .optional("files", m.files)
        .read(v);
  }
  static void write(Writer& w, const update::Manifest& m) {
    w.begin_object();
    put_field(w, "version", m.version);
    put_field(w, "pubDate", m.pub_date);
    put_field(w, "note", m.note);
    put_field(w, "files", m.files);
    w.end_object();
  }
};

}  // namespace velk::json

namespace velk::update {

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  auto m = json::from_text<Manifest>(text);
  if (!m) return std::unexpected(m.error().message());
  return std::move(*m);
}

// Decides the outcome of a check from the answer. A coded error object is looked for when the
// status is not 200; with 200 the body has to be a manifest.
CheckResult parse_manifest_response(std::uint16_t status, std::string_view body, std::string_view current) {
  if (status == 200) {
    auto manifest = read_manifest(body);
    if (!manifest) return Invalid{fmt::format("manifest 解析失败: {}", manifest.error())};
    const auto remote = parse_version(manifest->version);
    if (!remote) return Invalid{fmt::format("版本号非法: {}", manifest->version)};
    const auto local = parse_version(current);
    // When the running version cannot be parsed, a valid published one counts as newer. Equal
    // versions are not an update: 0.1.9 against 0.1.9 gives Latest.
    if (!local || *remote > *local) return Available{std::move(*manifest)};
    return Latest{};
  }
  // Any other status: the server's coded error object, or the bare status.
  if (auto doc = json::parse(body); doc && doc->is_object()) {
    const json::Value* code = doc->find("code");
    // The kind is checked before get_uint. A code that is absent, text or negative falls through
    // to the bare status below.
    if (code != nullptr && code->kind() == json::Value::Kind::UInt) {
      switch (code->get_uint()) {
        case kCodeBadManifestName:
          return Invalid{"清单名非法(频道或产品不符合词表)"};
        case kCodeNoRelease:
          return NoRelease{};
        default:
          return Invalid{fmt::format("服务端 code={}", code->get_uint())};
      }
    }
  }
  return Invalid{fmt::format("HTTP {}", status)};
}

std::string to_json(const CheckResult& result) {
  json::Writer w;
  w.begin_object();
  w.key("state");
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Latest>) {
          w.string("latest");
        } else if constexpr (std::is_same_v<T, NoRelease>) {
          w.string("no_release");
        } else if constexpr (std::is_same_v<T, Available>) {
          w.string("available");
          json::put_field(w, "manifest", r.manifest);
        } else {
          w.string("invalid");
          json::put_field(w, "reason", r.reason);
        }
      },
      result);
  w.end_object();
  return w.take();
}

namespace {

// Quoted and escaped as the JSON mapper quotes a found text ("string \"x\""), without its prefix.
void debug_string(std::string& out, std::string_view s) {
  static constexpr std::string_view kPrefix = "string ";
  // Cuts the 7 characters of the prefix, so `string "a"` becomes `"a"`. This depends on describe
  // keeping that exact wording for strings.
  out += json::describe(json::Value(s)).substr(kPrefix.size());
}

// The callback appends to the same out between the brackets, so it must write the value directly:
// a size of 5 gives Some(5), an empty optional gives None.
template <class T, class F>
void debug_optional(std::string& out, const std::optional<T>& v, F&& inner) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  inner(*v);
  out += ')';
}

void debug_file(std::string& out, const UpdateFile& f) {
  out += "UpdateFile { url: ";
  debug_string(out, f.url);
  out += ", md5: ";
  debug_optional(out, f.md5, [&](const std::string& s) { debug_string(out, s); });
  out += ", sha256: ";
  debug_optional(out, f.sha256, [&](const std::string& s) { debug_string(out, s); });
  out += ", size: ";
  debug_optional(out, f.size, [&](std::uint64_t n) { out += fmt::format("{}", n); });
  out += " }";
}

void debug_manifest(std::string& out, const Manifest& m) {
  out += "Manifest { version: ";
  debug_string(out, m.version);
  out += ", pub_date: ";
  debug_optional(out, m.pub_date, [&](const std::string& s) { debug_string(out, s); });
  out += ", note: ";
  debug_optional(out, m.note, [&](const std::string& s) { debug_string(out, s); });
  out += ", files: {";
  bool first = true;
  // The separator goes before each entry but the first, so an empty map prints as {}.
  for (const auto& [key, file] : m.files) {
    if (!first) out += ", ";
    first = false;
    debug_string(out, key);
    out += ": ";
    debug_file(out, file);
  }
  out += "} }";
}

}  // namespace

// Gives the one-line form that the log test expects after state=, for example Invalid { reason:
// "HTTP 404" }. Changing the wording here changes that text.
std::string debug_text(const CheckResult& result) {
  std::string out;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Latest>) {
          out = "Latest";
        } else if constexpr (std::is_same_v<T, NoRelease>) {
          out = "NoRelease";
        } else if constexpr (std::is_same_v<T, Available>) {
          out = "Available { manifest: ";
          debug_manifest(out, r.manifest);
          out += " }";
        } else {
          out = "Invalid { reason: ";
          debug_string(out, r.reason);
          out += " }";
        }
      },
      result);
  return out;
}

}  // namespace velk::update
