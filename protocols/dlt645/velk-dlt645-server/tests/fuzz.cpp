// A bounded mutation fuzzer for the parts that read what a peer sends: the frame decoder, the
// stream reassembler, the item decoders and the request handling. Run under the sanitizers by
// ctest; a fault aborts the run. Arguments: seconds (default 3) and seed (default: random).
#include "velk/dlt645/meter.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

using namespace velk::dlt645;
using Bytes = std::vector<std::uint8_t>;

// Valid frames of both forms to mutate from.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (bool wide : {true, false}) {
    for (std::uint8_t control : {0x11, 0x14, 0x01, 0x04, 0x05, 0x08, 0x18, 0x13}) {
      Dlt645Frame f;
      f.wide = wide;
      f.address = *MeterAddress::parse(wide ? "000000000001" : "00000001");
      f.control = control;
      const Bytes data = control == 0x14 ? Bytes{0x00, 0x04, 0x00, 0x04, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 9, 0}
                                         : Bytes{0x00, 0x00, 0x01, 0x00};
      f.set_data(data);
      out.push_back(encode_frame(f));
    }
  }
  return out;
}

Bytes mutate(Bytes b, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> op(0, 5);
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds; ++i) {
    const auto at = b.empty() ? 0 : rng() % b.size();
    switch (op(rng)) {
      case 0:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 4:
        b.resize(rng() % 260, static_cast<std::uint8_t>(rng()));
        break;
      default: {  // mend the checksum so that mutated content gets past it
        if (b.size() >= 2) {
          unsigned sum = 0;
          for (std::size_t k = 0; k + 2 < b.size(); ++k) sum += b[k];
          b[b.size() - 2] = static_cast<std::uint8_t>(sum);
        }
      }
    }
  }
  return b;
}

ItemFormat random_format(std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0:
      return BcdFormat{static_cast<std::uint8_t>(rng() % 20), static_cast<std::uint8_t>(rng() % 20), (rng() & 1) != 0};
    case 1:
      return BinFormat{static_cast<std::uint8_t>(rng() % 10), static_cast<std::uint8_t>(rng()), (rng() & 1) != 0};
    default:
      return FloatFormat{};
  }
}

double random_double(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: {
      const std::uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 1:
      return std::uniform_real_distribution<double>(-1e20, 1e20)(rng);
    case 2:
      return static_cast<double>(static_cast<std::int64_t>(rng()));
    default:
      return std::uniform_real_distribution<double>(-1000, 1000)(rng);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::printf("dlt645 fuzz: %.1f s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const auto corpus = seeds();

  const std::vector<ItemDef> items{{"00010000", BcdFormat{6, 2, false}, 1234.56, true},
                                   {"04000400", BinFormat{2, 0, false}, 7, true},
                                   {"00000100", FloatFormat{}, 1.5, true}};
  MeterStore store(*velk::dlt645::ItemTable::build(items), *MeterAddress::parse("000000000001"),
                   std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}, false);
  Dlt645ServerConfig wide_cfg;
  wide_cfg.address = store.address();
  Dlt645ServerConfig narrow_cfg = wide_cfg;
  narrow_cfg.version = AddressWidth::V1997;
  narrow_cfg.password_len = narrow_cfg.op_code_len = 0;

  FrameReader readers[] = {FrameReader(AddressWidth::V2007), FrameReader(AddressWidth::V1997),
                           FrameReader(AddressWidth::Unpinned)};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 256; ++batch, ++runs) {
      const Bytes input = mutate(corpus[rng() % corpus.size()], rng);
      for (auto width : {AddressWidth::V1997, AddressWidth::V2007, AddressWidth::Unpinned}) {
        auto f = decode_frame(input, width);
        if (!f) {
          (void)f.error().message();
          continue;
        }
        auto reply = handle_request(*f, input, store, f->wide ? wide_cfg : narrow_cfg);
        if (reply && *reply && encode_frame(**reply).size() > 12 + kMaxData) std::abort();
      }
      auto& reader = readers[rng() % 3];
      reader.append(input);
      for (;;) {
        auto next = reader.next_frame();
        if (next.kind == NextFrame::Kind::NeedMore) break;
      }
      if (reader.pending().size() > FrameReader::kPendingTrim + input.size()) std::abort();
      if (reader.skipped().size() > FrameReader::kSkippedMax) std::abort();
      if (rng() % 64 == 0) reader.flush_skipped({});

      const auto format = random_format(rng);
      (void)format.decode(std::span(input).first(std::min<std::size_t>(input.size(), rng() % 12)));
      const double v = random_double(rng);
      auto enc = format.encode(v);
      if (enc) {
        if (enc->size() != format.byte_len()) std::abort();
        if (!format.decode(*enc)) std::abort();
      } else {
        (void)enc.error().message();
      }
    }
  }
  std::printf("dlt645 fuzz: %llu inputs, clean\n", static_cast<unsigned long long>(runs));
  return 0;
}
