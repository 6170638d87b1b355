// What the protocols' mutation fuzzers share: their command line (--seconds, --seed), their time
// bound, and the octet edits (flip a bit, set, insert or delete an octet, splice in the tail of
// another corpus entry). Each fuzzer keeps its own seeds, mending and properties.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace velk::testing {

// The octets in hex, for the report of an input that broke a property.
inline std::string hex(std::span<const std::uint8_t> octets) {
  std::string s;
  for (const auto c : octets) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  return s;
}

struct FuzzRun {
  double seconds = 3;
  unsigned seed = 0;
};

// --seconds S and --seed N; a run is repeatable from its seed.
inline FuzzRun fuzz_run(int argc, char** argv, unsigned default_seed) {
  FuzzRun run{3, default_seed};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) run.seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--seed") == 0) run.seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  return run;
}

// Calls `one()` in batches until the run's time is up (the clock is read once a batch); returns
// how many inputs ran.
template <class One>
std::uint64_t for_seconds(double seconds, One&& one) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 256; ++batch, ++runs) one(runs);
  }
  return runs;
}

class OctetMutator {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit OctetMutator(unsigned seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // One to four edits. Octets set or inserted come half of the time from `alphabet` when it is
  // given (the characters a text framing gives meaning to). A splice inserts the tail of a corpus
  // entry at a random position, or at the end.
  void mutate(Bytes& b, std::span<const Bytes> corpus, std::span<const std::uint8_t> alphabet = {},
              bool splice_at_end = false) {
    auto octet = [&] {
      return alphabet.empty() || pick(2) == 0 ? static_cast<std::uint8_t>(pick(256)) : alphabet[pick(alphabet.size())];
    };
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      switch (pick(5)) {
        case 0:
          if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
        case 1:
          if (!b.empty()) b[pick(b.size())] = octet();
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), octet());
          break;
        case 3:
          if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())));
          break;
        case 4: {
          const Bytes& o = corpus[pick(corpus.size())];
          const std::size_t from = pick(o.size());
          const std::size_t at = splice_at_end ? b.size() : pick(b.size() + 1);
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
          break;
        }
      }
    }
  }

 private:
  std::mt19937 rng_;
};

}  // namespace velk::testing
