// JSON-aware edits for the mutation fuzzers of JSON texts, beside the kit's octet edits
// (mutation.hpp): octet edits mostly break the syntax, so on their own they rarely get past the
// reader into the mapping of records, where the faults of a format's reader lie.
//
// An edit is one of:
// - on the parsed tree (when the text parses): a value replaced by a number at a type's edge
//   (0, -1, 2^32, 2^64, 1e308, a fraction...), by a string (empty, long, not UTF-8, blank) or by a
//   value of another type; a member dropped, duplicated or renamed after a key seen elsewhere in
//   the corpus; a value wrapped in arrays up to past the reader's depth limit; an array's element
//   repeated up to a bound; a value replaced by one from another corpus entry. The tree is then
//   written compact or pretty.
// - on the text's tokens: a number or a string token replaced by one the writer never produces
//   ("-0", "1E400", "1.0", "\ud800", raw bytes), so that the reader's own forms are tried too;
// - the kit's octet edits.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mutation.hpp"
#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"

namespace velk::testing {

class JsonMutator {
 public:
  // Texts grow by at most this much in one mutation round.
  static constexpr std::size_t kMaxText = 64 * 1024;

  explicit JsonMutator(unsigned seed) : octets_(seed) {}

  std::size_t pick(std::size_t n) { return octets_.pick(n); }

  // One to three edits of the kinds above; `corpus` gives the spliced values and the keys.
  void mutate(std::string& text, std::span<const std::string> corpus) {
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
      switch (pick(8)) {
        case 0:
        case 1:
        case 2:
        case 3:
          if (edit_tree(text, corpus)) break;
          [[fallthrough]];
        case 4:
        case 5:
          edit_token(text);
          break;
        default:
          edit_octets(text, corpus);
          break;
      }
      if (text.size() > kMaxText) text.resize(kMaxText);
    }
  }

 private:
  using Value = json::Value;

  // Every value of a tree, and every object, for the edits to choose from.
  static void collect(Value& v, std::vector<Value*>& values, std::vector<json::Object*>& objects) {
    values.push_back(&v);
    if (auto* a = v.as_array()) {
      for (auto& e : *a) collect(e, values, objects);
    } else if (auto* o = v.as_object()) {
      objects.push_back(o);
      for (auto& m : *o) collect(m.value, values, objects);
    }
  }

  static std::size_t depth_of(const Value& v) {
    std::size_t deepest = 0;
    if (const auto* a = v.as_array()) {
      for (const auto& e : *a) deepest = std::max(deepest, depth_of(e));
    } else if (const auto* o = v.as_object()) {
      for (const auto& m : *o) deepest = std::max(deepest, depth_of(m.value));
    }
    return deepest + 1;
  }

  static std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> keys;
    auto walk = [&](auto& self, const Value& x) -> void {
      if (const auto* a = x.as_array()) {
        for (const auto& e : *a) self(self, e);
      } else if (const auto* o = x.as_object()) {
        for (const auto& m : *o) {
          keys.push_back(m.key);
          self(self, m.value);
        }
      }
    };
    walk(walk, v);
    return keys;
  }

  // Numbers at the edges of the types a record holds, and some fraction.
  Value edge_number() {
    static const std::vector<Value> kEdges = {Value(0),
                                              Value(-1),
                                              Value(1),
                                              Value(255u),
                                              Value(65536u),
                                              Value(4294967296ull),
                                              Value(18446744073709551615ull),
                                              Value(static_cast<long long>(INT64_MIN)),
                                              Value(0.5),
                                              Value(1e308),
                                              Value(-1e308),
                                              Value(1.8446744073709552e19),
                                              Value(1e-320)};
    const std::size_t i = pick(kEdges.size() + 1);
    return i < kEdges.size() ? kEdges[i] : Value(static_cast<double>(pick(100000)) / 8);
  }

  Value edge_string() {
    switch (pick(6)) {
      case 0:
        return Value("");
      case 1:
        return Value(std::string(1 + pick(4096), 'x'));
      case 2:
        return Value(std::string("\xff\xfe", 2));
      case 3:
        return Value(" \t\xE3\x80\x80");  // blank: spaces and an ideographic space
      case 4:
        return Value(std::string("a\0b", 3));
      default:
        return Value("\xE6\xA8\xA1\xE6\x8B\x9F");
    }
  }

  Value other_type() {
    switch (pick(5)) {
      case 0:
        return Value();
      case 1:
        return Value(pick(2) == 0);
      case 2:
        return Value::array();
      case 3:
        return Value::object();
      default:
        return Value(json::Array{Value(1), Value("x")});
    }
  }

  bool edit_tree(std::string& text, std::span<const std::string> corpus) {
    auto parsed = json::parse(text);
    if (!parsed) return false;
    Value root = std::move(*parsed);
    std::vector<Value*> values;
    std::vector<json::Object*> objects;
    collect(root, values, objects);
    Value& v = *values[pick(values.size())];
    switch (pick(11)) {
      case 0:
      case 1:
        v = edge_number();
        break;
      case 2:
        v = edge_string();
        break;
      case 3:
        v = other_type();
        break;
      case 4:
      case 5:
      case 6: {
        if (objects.empty()) return false;
        json::Object& o = *objects[pick(objects.size())];
        if (o.empty()) return false;
        const std::size_t at = pick(o.size());
        const std::size_t how = pick(3);
        std::string key = o[at].key;
        if (how == 2) {
          const auto* other = &corpus[pick(corpus.size())];
          auto other_tree = json::parse(*other);
          if (!other_tree) return false;
          const auto keys = keys_of(*other_tree);
          if (keys.empty()) return false;
          key = keys[pick(keys.size())];
        }
        json::Object rebuilt;
        for (std::size_t i = 0; i < o.size(); ++i) {
          if (i == at && how == 0) continue;  // dropped
          rebuilt.push_back(i == at ? key : o[i].key, o[i].value);
          if (i == at && how == 1) rebuilt.push_back(o[i].key, o[i].value);  // duplicated
        }
        o = std::move(rebuilt);
        break;
      }
      case 7: {
        // Around the depth limit: a value at depth d wrapped in 100..140 arrays.
        const std::size_t wraps = 100 + pick(41);
        for (std::size_t i = 0; i < wraps; ++i) {
          json::Array wrap;
          wrap.push_back(std::move(v));
          v = Value(std::move(wrap));
        }
        break;
      }
      case 8: {
        auto* a = v.as_array();
        if (a == nullptr || a->empty()) return false;
        const Value e = (*a)[pick(a->size())];
        // As many copies as the bound of a text leaves room for.
        const std::size_t room = kMaxText / (json::write(e).size() + 1);
        const std::size_t n = 1 + pick(std::min<std::size_t>(pick(4) == 0 ? 2000 : 20, room + 1));
        for (std::size_t i = 0; i < n; ++i) a->push_back(e);
        break;
      }
      default: {
        auto other = json::parse(corpus[pick(corpus.size())]);
        if (!other) return false;
        std::vector<Value*> theirs;
        std::vector<json::Object*> unused;
        collect(*other, theirs, unused);
        v = *theirs[pick(theirs.size())];
        break;
      }
    }
    // The pretty text indents every line by its depth: a long text of deep values would take
    // gigabytes. Past the bound of a text, the edit is not made.
    std::string compact = json::write(root);
    if (compact.size() > kMaxText) return false;
    if (pick(2) == 0 && compact.size() * (depth_of(root) + 1) <= 8 * kMaxText) {
      text = json::write_pretty(root);
    } else {
      text = std::move(compact);
    }
    return true;
  }

  // The spans of the number and string tokens of a text, found without parsing it.
  static std::vector<std::pair<std::size_t, std::size_t>> tokens(std::string_view t) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < t.size();) {
      const char c = t[i];
      if (c == '"') {
        std::size_t j = i + 1;
        while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
        j = std::min(j + 1, t.size());
        out.emplace_back(i, j);
        i = j;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t j = i + 1;
        while (j < t.size() && std::string_view("0123456789.eE+-").find(t[j]) != std::string_view::npos) ++j;
        out.emplace_back(i, j);
        i = j;
      } else {
        ++i;
      }
    }
    return out;
  }

  void edit_token(std::string& text) {
    static constexpr std::array<std::string_view, 30> kForms = {"0",
                                                                "-0",
                                                                "-1",
                                                                "1.0",
                                                                "0.0",
                                                                "-0.0",
                                                                "1e2",
                                                                "1E400",
                                                                "-1e400",
                                                                "1e-400",
                                                                "2.5e-7",
                                                                "1.7976931348623157e308",
                                                                "18446744073709551615",
                                                                "18446744073709551616",
                                                                "-9223372036854775808",
                                                                "-9223372036854775809",
                                                                "4294967295",
                                                                "4294967296",
                                                                "65535",
                                                                "65536",
                                                                "01",
                                                                "1.",
                                                                ".5",
                                                                "+1",
                                                                "\"\"",
                                                                "\"\\ud800\"",
                                                                "\"\\u0000\"",
                                                                "\"\\ud83d\\ude00\"",
                                                                "\"\xC0\xAF\"",
                                                                "\"\\u00e9\\t\""};
    const auto spans = tokens(text);
    if (spans.empty()) return;
    const auto [from, to] = spans[pick(spans.size())];
    text.replace(from, to - from, kForms[pick(kForms.size())]);
  }

  void edit_octets(std::string& text, std::span<const std::string> corpus) {
    static constexpr std::uint8_t kSyntax[] = {'{', '}', '[', ']', ',', ':', '"', '\\', ' ', '0', 'e', '-', 'n', 't'};
    OctetMutator::Bytes b(text.begin(), text.end());
    std::string_view other = corpus[pick(corpus.size())];
    if (other.empty()) other = "{}";
    const std::vector<OctetMutator::Bytes> splice{OctetMutator::Bytes(other.begin(), other.end())};
    octets_.mutate(b, splice, kSyntax);
    text.assign(b.begin(), b.end());
  }

  OctetMutator octets_;
};

}  // namespace velk::testing
