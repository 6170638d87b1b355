// The mutation fuzzer of a project format's reader and writer: a text is read into a project or
// refused, and what is read must keep its meaning through a save:
// - the reader answers (a project or an error) without a crash, a sanitizer report or a hang;
// - the project's checks answer on whatever was read;
// - a project that passes its checks saves, and the saved text is not out of all proportion to
//   the text read;
// - the saved text reads again into an equal project, as valid as the first, that saves into the
//   same text.
// A failing input is reduced (spans of characters dropped while the same property fails) and
// printed as a C string before the run aborts. Arguments: --seconds S, --seed N, or --input FILE to
// check one text.
//
// A format is given by its three functions, as member or free functions of the project:
//   Load:  the reader, text -> std::expected<Project, E>;
//   Check: the project's checks, project -> std::expected<void, E>;
//   Save:  the writer, project -> std::string or std::expected<std::string, E>;
// with E a std::string or an error with `message()`; and by its seeds (the texts of its tests and
// a project of its records' defaults).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json_mutation.hpp"
#include "mutation.hpp"

namespace velk::testing {

// The property that failed; null when every property holds.
using Fault = const char*;

// A text as a C string literal, for pasting into a table of cases.
inline std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X\"\"", c);  // closes and reopens: no hex run-on
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

template <class E>
std::string message_of(const E& e) {
  if constexpr (std::is_convertible_v<E, std::string>) {
    return e;
  } else {
    return e.message();
  }
}

template <auto Load, auto Check, auto Save>
class ProjectFuzz {
 public:
  using Project = typename std::invoke_result_t<decltype(Load), std::string_view>::value_type;

  struct Depth {
    std::uint64_t loaded = 0;  // read into a project
    std::uint64_t valid = 0;   // and passing the checks
  };

  // The saved text, or none with the writer's message in `why`.
  static std::optional<std::string> save(const Project& p, std::string& why) {
    auto r = std::invoke(Save, p);
    if constexpr (std::is_same_v<decltype(r), std::string>) {
      return r;
    } else {
      if (!r) {
        why = message_of(r.error());
        return std::nullopt;
      }
      return std::move(*r);
    }
  }

  static Fault exercise(std::string_view text, Depth* depth = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const Fault fault = properties(text, depth);
    if (fault) return fault;
    // Far beyond what a text of 64 KiB takes even under the sanitizers: a reader that loops.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return "reading and saving took over 5 s";
    return nullptr;
  }

  static Fault properties(std::string_view text, Depth* depth) {
    auto read = std::invoke(Load, text);
    if (!read) return message_of(read.error()).empty() ? "refused without a message" : nullptr;
    if (depth) ++depth->loaded;
    const auto checked = std::invoke(Check, *read);
    if (!checked && message_of(checked.error()).empty()) return "check fails without a message";
    std::string why;
    const auto saved = save(*read, why);
    if (!saved) {
      if (why.empty()) return "refuses to save without a message";
      return checked ? "a project that passes its checks does not save" : nullptr;
    }
    if (depth && checked) ++depth->valid;
    if (saved->size() > 1000 * text.size() + 65536) return "the saved text is out of proportion to the text read";
    const auto again = std::invoke(Load, *saved);
    if (!again) return "the saved text does not read again";
    if (!(*again == *read)) return "the saved text reads into another project";
    if (std::invoke(Check, *again).has_value() != checked.has_value())
      return "the saved text changes the checks' answer";
    const auto resaved = save(*again, why);
    if (!resaved || *resaved != *saved) return "saving the project read from the saved text gives another text";
    return nullptr;
  }

  // Drops spans of characters, longest first, while the same property fails.
  static std::string reduce(std::string text, Fault fault) {
    auto fails = [&](const std::string& t) {
      const Fault f = exercise(t);
      return f != nullptr && std::strcmp(f, fault) == 0;
    };
    int budget = 20000;
    for (std::size_t width = text.size() / 2; width >= 1 && budget > 0; width /= 2) {
      for (bool shrunk = true; shrunk && budget > 0;) {
        shrunk = false;
        for (std::size_t at = 0; at + width <= text.size() && budget > 0; ++at, --budget) {
          std::string shorter = text;
          shorter.erase(at, width);
          if (fails(shorter)) {
            text = std::move(shorter);
            shrunk = true;
          }
        }
      }
    }
    return text;
  }

  // `defaults`: a project of the records' defaults, whose saved text joins the seeds.
  static int main(int argc, char** argv, const char* name, unsigned default_seed, std::vector<std::string> corpus,
                  const Project& defaults) {
    // --input FILE: the properties on that one text (a reproduction), instead of a run.
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--input") != 0) continue;
      std::ifstream in(argv[i + 1], std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const Fault fault = exercise(text);
      const auto read = std::invoke(Load, text);
      const std::string answer = read ? "read" : "refused: " + message_of(read.error());
      std::printf("%s: %s; %s\n", name, answer.c_str(), fault ? fault : "every property holds");
      return fault ? 1 : 0;
    }
    const auto run = fuzz_run(argc, argv, default_seed);
    std::string why;
    if (auto text = save(defaults, why)) corpus.push_back(std::move(*text));
    JsonMutator mutator(run.seed);
    Depth depth;
    auto check = [&](const std::string& text) {
      const Fault fault = exercise(text, &depth);
      if (!fault) return;
      const std::string minimal = reduce(text, fault);
      std::fprintf(stderr, "%s: property failed: %s\ninput:   %s\nreduced: %s\n", name, fault, c_string(text).c_str(),
                   c_string(minimal).c_str());
      std::abort();
    };
    for (const auto& seed : corpus) check(seed);
    const std::size_t seeds = corpus.size();
    const auto runs = for_seconds(run.seconds, [&](std::uint64_t) {
      std::string text = corpus[mutator.pick(corpus.size())];
      mutator.mutate(text, corpus);
      check(text);
      // Texts that read join the corpus now and then, so that later mutations start deeper.
      if (corpus.size() < 2048 && mutator.pick(16) == 0 && std::invoke(Load, text)) corpus.push_back(text);
    });
    std::printf("%s: %llu inputs in %.1f s, seed %u: %llu read, %llu passed the checks; corpus %zu (%zu seeds)\n", name,
                static_cast<unsigned long long>(runs), run.seconds, run.seed,
                static_cast<unsigned long long>(depth.loaded), static_cast<unsigned long long>(depth.valid),
                corpus.size(), seeds);
    return 0;
  }
};

}  // namespace velk::testing

// Blocks of memory beyond any project's need end the run as a fault rather than slowing the
// machine; a small quarantine keeps the churn of parsed trees in pages already touched (the
// default one made the kernel's page clearing half of the run). ASAN_OPTIONS still override.
#define VELK_PROJECT_FUZZ_ALLOCATION_LIMIT \
  extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=512:quarantine_size_mb=16"; }

// A project fuzzer's main, for a file that defines `seeds()` and `defaults()` (see ProjectFuzz::main).
#define VELK_PROJECT_FUZZ_MAIN(name, default_seed, load, check, save)                                                  \
  VELK_PROJECT_FUZZ_ALLOCATION_LIMIT                                                                                   \
  int main(int argc, char** argv) {                                                                                    \
    return ::velk::testing::ProjectFuzz<load, check, save>::main(argc, argv, name, default_seed, seeds(), defaults()); \
  }
