// A mutation fuzzer of the reader and the writer, against nlohmann-json on the same texts. Both
// read RFC 8259 strictly, so they must agree on which texts are JSON and on what they hold
// (compared in one canonical form: members sorted by key, the last of repeated keys kept,
// integers in decimal, floats as the writer writes them). Where the two differ by design, the
// text is not compared:
// - nesting: this reader refuses the array or object that opens level 128 (a project file has
//   no use for more, and the mapping layer recurses); nlohmann-json has no limit;
// - numbers beyond the double range ("1e400"): refused here, read as infinity by nlohmann-json,
//   which the writer could not write back;
// - a UTF-8 byte order mark before the value: skipped by nlohmann-json, refused here as any
//   byte that cannot start a value (project files are written without one);
// - a NUL byte: nlohmann-json takes it for the end of the text and reads what stands before it;
//   here it is a character like any other, refused outside strings and raw inside them.
// Zeros are compared by value only: "-0" is read here as the float -0.0, its sign kept, and by
// nlohmann-json as the integer 0.
// Repeated keys are kept here (the records' mapping refuses them) and overridden there: the
// canonical form keeps the last, which is what `Object::find` answers.
// What reads must also write back: the compact and the pretty text read again into an equal
// value, and writing that value again gives the same text.
// Arguments: --seconds S (default 3), --seed N (default 8259).
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json_mutation.hpp"
#include "mutation.hpp"
#include "project_fuzz.hpp"
#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"

namespace {

namespace json = velk::json;
using velk::testing::Fault;

struct Depth {
  std::uint64_t read = 0;     // read by both
  std::uint64_t refused = 0;  // refused by both
  std::uint64_t skipped = 0;  // outside the compared ground
} depth;

// The two canonical forms of the last text compared, for the report.
std::string ours_canonical;
std::string theirs_canonical;

void append_number(std::string& out, double d) {
  if (d == 0) {
    out += "0";
  } else {
    json::append_double(out, d);
  }
}

void canonical(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      out += "null";
      return;
    case json::Value::Kind::Bool:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::Value::Kind::Int:
      out += std::to_string(v.get_int());
      return;
    case json::Value::Kind::UInt:
      out += std::to_string(v.get_uint());
      return;
    case json::Value::Kind::Float:
      append_number(out, v.get_float());
      return;
    case json::Value::Kind::String:
      json::append_string(out, v.get_string());
      return;
    case json::Value::Kind::Array:
      out += '[';
      for (const auto& e : v.get_array()) {
        canonical(e, out);
        out += ',';
      }
      out += ']';
      return;
    case json::Value::Kind::Object: {
      json::Object sorted = v.get_object();
      sorted.sort_and_dedup();
      out += '{';
      for (const auto& m : sorted) {
        json::append_string(out, m.key);
        out += ':';
        canonical(m.value, out);
        out += ',';
      }
      out += '}';
      return;
    }
  }
}

void canonical(const nlohmann::json& v, std::string& out) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;  // "-0": 0
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case T::number_float:
      append_number(out, v.get<double>());
      return;
    case T::string:
      json::append_string(out, v.get_ref<const std::string&>());
      return;
    case T::array:
      out += '[';
      for (const auto& e : v) {
        canonical(e, out);
        out += ',';
      }
      out += ']';
      return;
    case T::object:
      out += '{';
      for (const auto& [key, value] : v.items()) {
        json::append_string(out, key);
        out += ':';
        canonical(value, out);
        out += ',';
      }
      out += '}';
      return;
    default:
      out += "?";
      return;
  }
}

Fault exercise(std::string_view text) {
  const auto ours = json::parse(text);
  if (ours) {
    // What reads writes back.
    for (const bool pretty : {false, true}) {
      const std::string written = pretty ? json::write_pretty(*ours) : json::write(*ours);
      const auto again = json::parse(written);
      if (!again) return "the written text does not read";
      if (!(*again == *ours)) return "the written text reads into another value";
      if ((pretty ? json::write_pretty(*again) : json::write(*again)) != written)
        return "writing twice gives another text";
    }
  } else if (ours.error().message().empty()) {
    return "refused without a message";
  }
  if (!ours && (ours.error().text() == "recursion limit exceeded" || ours.error().text() == "number out of range")) {
    ++depth.skipped;
    return nullptr;
  }
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    ++depth.skipped;
    return nullptr;
  }
  const auto theirs = nlohmann::json::parse(text, nullptr, false);
  if (theirs.is_discarded() != !ours)
    return ours ? "read here, refused by nlohmann-json" : "refused here, read by nlohmann-json";
  if (!ours) {
    ++depth.refused;
    return nullptr;
  }
  ++depth.read;
  ours_canonical.clear();
  theirs_canonical.clear();
  canonical(*ours, ours_canonical);
  canonical(theirs, theirs_canonical);
  return ours_canonical == theirs_canonical ? nullptr : "read into another value than nlohmann-json's";
}

std::vector<std::string> seeds() {
  return {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"([0,-0,1,-1,0.5,-0.0,1e2,1E-2,2.5e+3,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1e308,4.9e-324,123456789012345678901234567890])",
      R"(["",  "\"\\\/\b\f\n\r\t", "\u0000\u001f\u00e9\u2028\uffff", "\ud83d\ude00", "é中😀", "\u0041"])",
      "{\n  \"nested\": [[[[{\"x\": [[]]}]]]],\n  \"dup\": 1,\n  \"dup\": 2\n}",
      R"({"formatVersion":1,"name":"Line 3","tickIntervalMs":250,"devices":[{"id":"opc-1","port":4841,"points":[{"name":"T","simulation":{"kind":"sine","min":20.0,"max":80.0,"periodS":60.0}}]}]})",
      "  \t\r\n 42 \n",
      "\"top\"",
      "null",
  };
}

}  // namespace

VELK_PROJECT_FUZZ_ALLOCATION_LIMIT

int main(int argc, char** argv) {
  const auto run = velk::testing::fuzz_run(argc, argv, 8259);
  std::vector<std::string> corpus = seeds();
  velk::testing::JsonMutator mutator(run.seed);
  auto check = [&](const std::string& text) {
    const Fault fault = exercise(text);
    if (!fault) return;
    std::fprintf(stderr, "velk-json: property failed: %s\ninput: %s\nhere:     %s\nnlohmann: %s\n", fault,
                 velk::testing::c_string(text).c_str(), ours_canonical.c_str(), theirs_canonical.c_str());
    std::abort();
  };
  for (const auto& seed : corpus) check(seed);
  const auto runs = velk::testing::for_seconds(run.seconds, [&](std::uint64_t) {
    std::string text = corpus[mutator.pick(corpus.size())];
    mutator.mutate(text, corpus);
    check(text);
    if (corpus.size() < 2048 && mutator.pick(16) == 0 && json::parse(text)) corpus.push_back(text);
  });
  std::printf(
      "velk-json: %llu inputs in %.1f s, seed %u: %llu read by both, %llu refused by both, %llu not compared; corpus "
      "%zu\n",
      static_cast<unsigned long long>(runs), run.seconds, run.seed, static_cast<unsigned long long>(depth.read),
      static_cast<unsigned long long>(depth.refused), static_cast<unsigned long long>(depth.skipped), corpus.size());
  return 0;
}
