/*
 * Turns comma-separated directives such as velk=debug,other=off into target prefixes, each with a
 * minimum level, and answers whether an event passes. Parsing rejects the whole text at the first
 * bad piece and leaves the list sorted by falling target length. The lookup depends on that order,
 * since it stops at the first prefix that fits. An environment value that is unset, malformed or
 * not UTF-8 gives the default filter instead.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "velk/log/setup.hpp"

namespace velk::log {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A level text: trace|debug|info|warn|error|off or 5..0, any case.
enum class LevelText { Invalid, Off, Trace, Debug, Info, Warn, Error };

// The digits run against the order of Level: "5" is trace, which compares lowest.
LevelText parse_level(std::string_view s) {
  if (iequals(s, "trace") || s == "5") return LevelText::Trace;
  if (iequals(s, "debug") || s == "4") return LevelText::Debug;
  if (iequals(s, "info") || s == "3") return LevelText::Info;
  if (iequals(s, "warn") || s == "2") return LevelText::Warn;
  if (iequals(s, "error") || s == "1") return LevelText::Error;
  if (iequals(s, "off") || s == "0") return LevelText::Off;
  return LevelText::Invalid;
}

// Off becomes nullopt, which the filter reads as "nothing passes". Invalid would give the same, so
// parse_directive rules it out first.
std::optional<Level> to_level(LevelText t) {
  switch (t) {
    case LevelText::Trace:
      return Level::Trace;
    case LevelText::Debug:
      return Level::Debug;
    case LevelText::Info:
      return Level::Info;
    case LevelText::Warn:
      return Level::Warn;
    case LevelText::Error:
      return Level::Error;
    default:
      return std::nullopt;
  }
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || u >= 0x80;
  });
}

// A piece that is itself a level gets the empty target, a prefix of every name. Otherwise the
// first '=' splits it: "velk" and "velk=" both mean trace, "=info" fails on its empty target and
// "a=b=c" on the level "b=c".
std::optional<Directive> parse_directive(std::string_view piece) {
  if (auto lvl = parse_level(piece); lvl != LevelText::Invalid) return Directive{"", to_level(lvl)};
  auto eq = piece.find('=');
  std::string_view target = piece.substr(0, eq);
  if (!valid_target(target)) return std::nullopt;
  if (eq == std::string_view::npos) return Directive{std::string(target), Level::Trace};
  std::string_view level = piece.substr(eq + 1);
  if (level.empty()) return Directive{std::string(target), Level::Trace};
  auto lvl = parse_level(level);
  if (lvl == LevelText::Invalid) return std::nullopt;
  return Directive{std::string(target), to_level(lvl)};
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80)
      n = 0;
    else if ((c >> 5) == 0x6)
      n = 1;
    else if ((c >> 4) == 0xE)
      n = 2;
    else if ((c >> 3) == 0x1E)
      n = 3;
    else
      return false;
    // The lead byte promises n more bytes; a text that ends before them is malformed.
    if (i + n >= s.size()) return false;
    std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
    // below the 0x80 where two-byte forms begin.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::unexpected("invalid filter directive `" + std::string(piece) + "`");
      // A later directive for the same target replaces the earlier one.
      std::erase_if(f.directives_, [&](const Directive& x) { return x.target == d->target; });
      f.directives_.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Longest target first, so that enabled can stop at its first match; the empty target of a bare
  // level sorts last.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// kDefaultFilter must parse, as the result is dereferenced unchecked.
Filter Filter::default_filter() { return *parse(kDefaultFilter); }

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  std::string_view v(value);
  if (!valid_utf8(v)) return default_filter();
  auto f = parse(v);
  return f ? std::move(*f) : default_filter();
}

Filter Filter::from_env(const char* var) { return from_env_value(std::getenv(var)); }

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match decides even when it is off: with velk_transport=off,velk=debug an error
    // from velk_transport::udp is refused without looking at velk=debug.
    if (target.starts_with(d.target)) return d.level && level >= *d.level;
  }
  return false;
}

// The most verbose threshold of the directives, or nullopt when each is off or there are none.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> best;
  for (const auto& d : directives_) {
    if (d.level && (!best || *d.level < *best)) best = d.level;
  }
  return best;
}

}  // namespace velk::log
