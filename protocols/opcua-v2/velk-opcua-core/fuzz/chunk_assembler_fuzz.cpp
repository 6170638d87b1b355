// Mutation fuzzer of the receive path of a secure channel, bounded in time so
// ctest can run it under ASan/UBSan. Seeds are streams of chunks sealed by our
// own writers in every mode; each round mutates a stream (bit flips, size and
// sequence fields set to edge values, cuts, insertions, chunks repeated or
// dropped) and reads it as a connection would: header, open, assemble.
// Invariants: nothing crashes, the assembler never holds more than its limit,
// and what it completes is no larger than the limit. Mutated asymmetric
// security headers either fail or write back to exactly the bytes they were
// read from, which the check of a received OpenSecureChannel relies on.
// Usage: velk_opcua_core_chunk_fuzz [seconds] [seed]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "velk/opcua/secure_channel.hpp"

using namespace velk::opcua;
namespace sec = ::velk::security;

namespace {

using Stream = std::vector<std::uint8_t>;

constexpr std::uint32_t kChunkLimit = 2048;
constexpr std::uint64_t kMessageLimit = 6000;

struct Seed {
  MessageSecurityMode mode;
  Stream bytes;
};

std::vector<Seed> seeds(const sec::ChannelKeys& keys) {
  std::vector<Seed> out;
  std::uint32_t seq = 1;
  for (auto mode : {MessageSecurityMode::None, MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
    Stream stream;
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{5000}, std::size_t{9000}}) {
      SymmetricChunk m{std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(size)),
                       seq,
                       seq,
                       7,
                       3,
                       MessageType::Message,
                       ChunkType::Final};
      auto chunks = security::seal_message(m, &keys, mode, kChunkLimit, 0);
      if (!chunks) std::abort();
      for (const auto& c : *chunks) {
        stream.insert(stream.end(), c.begin(), c.end());
        seq = next_sequence_number(seq);
      }
    }
    out.push_back({mode, std::move(stream)});
  }
  return out;
}

void put_u32(Stream& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4 && at + i < s.size(); ++i) s[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void mutate(Stream& s, std::mt19937& gen) {
  auto pick = [&](std::size_t n) {
    return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
  };
  static constexpr std::uint32_t kEdges[] = {0,  1,  7,          8,          16,         24,        55,
                                             56, 64, 0xFFFFFBFF, 0xFFFFFC00, 0x7FFFFFFF, 0xFFFFFFFF};
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    switch (pick(7)) {
      case 0:
        s[pick(s.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        put_u32(s, pick(s.size()), kEdges[pick(std::size(kEdges))]);
        break;
      case 2:
        s.resize(pick(s.size()));
        break;
      case 3:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size())), pick(40), static_cast<std::uint8_t>(gen()));
        break;
      case 4: {  // repeat a stretch, as a replayed chunk would be
        const std::size_t from = pick(s.size());
        const std::size_t len = std::min<std::size_t>(pick(3000), s.size() - from);
        s.insert(s.end(), s.begin() + static_cast<std::ptrdiff_t>(from),
                 s.begin() + static_cast<std::ptrdiff_t>(from + len));
        break;
      }
      case 5:
        s[pick(s.size())] = "FCAX"[pick(4)];
        break;  // chunk type letters
      default:
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size())));
        break;
    }
  }
}

// Reads the stream as the connection task does; stops at the first error that
// would end the connection.
void feed(const Stream& s, MessageSecurityMode mode, const sec::ChannelKeys& keys) {
  ChunkAssembler assembler;
  assembler.secure_channel_id = 7;
  assembler.max_message_size = kMessageLimit;
  assembler.max_chunk_count = 5;
  std::span<const std::uint8_t> rest(s);
  while (!rest.empty()) {
    auto header = MessageHeader::decode(rest, kChunkLimit);
    if (!header || header->message_size > rest.size()) return;
    const auto chunk = rest.first(header->message_size);
    rest = rest.subspan(header->message_size);
    auto opened = security::open_symmetric_chunk(*header, chunk.subspan(8), &keys, mode);
    if (!opened) return;
    auto r = assembler.accept(std::move(*opened));
    if (assembler.buffer.size() > kMessageLimit) std::abort();
    if (!r) {
      const auto& e = r.error();
      const bool goes_on =
          e.kind() == SecureChannelError::Kind::PeerAborted ||
          (e.kind() == SecureChannelError::Kind::UaTcp && e.uatcp().kind() == UaTcpError::Kind::FrameTooLarge);
      if (!goes_on) return;
      assembler.oversized_request_id.reset();
      continue;
    }
    if (*r && (*r)->body.size() > kMessageLimit) std::abort();
  }
}

// The assembler alone, meeting chunks whose fields are picked near the values
// that matter: the next sequence number or not, the same request or not, each
// chunk type, tokens current, previous or other.
void conversation(std::mt19937& gen) {
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(gen); };
  ChunkAssembler a;
  a.secure_channel_id = 7;
  a.token_id = pick(2) == 0 ? 0 : 3;
  a.previous_token_id = 2;
  a.max_message_size = pick(300);
  a.max_chunk_count = pick(4);
  std::uint32_t seq = pick(2) == 0 ? 0xFFFFFBF0 + pick(20) : 1 + pick(5);
  std::uint32_t req = 1;
  for (int i = 0; i < 40; ++i) {
    seq = pick(8) == 0 ? seq + pick(3) : next_sequence_number(seq);
    if (pick(4) == 0) req += pick(3);
    SymmetricChunk c{std::vector<std::uint8_t>(pick(120)),
                     seq,
                     req,
                     pick(10) == 0 ? 8u : 7u,
                     1 + pick(4),
                     pick(6) == 0 ? MessageType::CloseSecureChannel : MessageType::Message,
                     static_cast<ChunkType>(pick(3))};
    auto r = a.accept(std::move(c));
    if (a.buffer.size() > a.max_message_size) std::abort();
    if (r && *r && (*r)->body.size() > a.max_message_size) std::abort();
  }
}

Stream header_seed() {
  Stream out;
  const AsymmetricSecurityHeader h{std::string(policy_uri(SecurityPolicy::Basic256Sha256)),
                                   std::vector<std::uint8_t>(40, 0xC3), std::vector<std::uint8_t>(20, 0x7E)};
  if (!h.encode(out)) std::abort();
  return out;
}

void header_round_trip(const Stream& bytes) {
  std::span<const std::uint8_t> in(bytes);
  auto h = AsymmetricSecurityHeader::decode(in, 64);
  if (!h) return;
  Stream again;
  if (!h->encode(again)) std::abort();
  if (!std::equal(again.begin(), again.end(), bytes.begin(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - in.size()))) {
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> secret(32, 0x11), nonce(32, 0x22);
  const sec::ChannelKeys keys = sec::crypto::derive_channel_keys(secret, nonce);
  const std::vector<Seed> corpus = seeds(keys);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0;
  for (const Seed& s : corpus) feed(s.bytes, s.mode, keys);
  while (std::chrono::steady_clock::now() < end) {
    const Seed& s = corpus[runs % corpus.size()];
    Stream input = s.bytes;
    mutate(input, gen);
    feed(input, s.mode, keys);
    conversation(gen);
    Stream header = header_seed();
    mutate(header, gen);
    header_round_trip(header);
    ++runs;
  }
  std::printf("chunk fuzz: %zu runs, seed %u\n", runs, seed);
  return 0;
}
