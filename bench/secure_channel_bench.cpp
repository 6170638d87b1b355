// Secure-channel chunk protection: sealing a 64 KiB message with
// Basic256Sha256 SignAndEncrypt, and opening and assembling it again. Each
// figure is given as a ratio (`x_crypto`) to the bare cryptography over the
// same bytes measured in the same run (one HMAC-SHA256 and one in-place
// AES-256-CBC pass), with the allocations per operation in our code
// (operator new) and inside OpenSSL (its memory hooks).
//
// OpenSecureChannel as the server receives it: the CPU per OPN of the paired
// client, against a 64 KiB OPN from a stranger (encrypted to the server's
// public certificate, as anyone can build once and replay), which the server
// refuses on the certificate before its private key does any work; beside it
// the opening of that same OPN, the work a refusal would cost if the key went
// first.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "velk/opcua/runtime.hpp"
#include "velk/opcua/secure_channel.hpp"
#include "velk/security/pki.hpp"

#include "allocation_counter.hpp"

namespace {
std::atomic<std::uint64_t> g_ossl_allocations{0};

void* ossl_malloc(std::size_t n, const char*, int) {
  g_ossl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* ossl_realloc(void* p, std::size_t n, const char*, int) {
  g_ossl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void ossl_free(void* p, const char*, int) { std::free(p); }

using namespace velk::opcua;
namespace sec = ::velk::security;

constexpr std::size_t kBody = 64 * 1024;

const sec::ChannelKeys& keys() {
  static const sec::ChannelKeys k =
      sec::crypto::derive_channel_keys(std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2));
  return k;
}

SymmetricChunk message() {
  return SymmetricChunk{std::vector<std::uint8_t>(kBody, 0x5A), 1, 1, 7, 3, MessageType::Message, ChunkType::Final};
}

// Nanoseconds of the bare cryptography over the body: one HMAC-SHA256 and one
// in-place AES-256-CBC pass. No protection of the same bytes can be cheaper.
double crypto_floor_ns() {
  std::vector<std::uint8_t> data(kBody, 0x5A);
  constexpr int kRounds = 200;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto mac = sec::crypto::hmac_sha256(keys().signing_key, data);
    benchmark::DoNotOptimize(mac);
    auto ok = sec::crypto::aes256_cbc_encrypt_in_place(keys().encrypting_key, keys().iv, data);
    benchmark::DoNotOptimize(ok);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRounds;
}

// Per operation: time as a ratio to the floor (`x_crypto`), allocations in
// our code and inside OpenSSL.
template <class F>
void measure(benchmark::State& state, F op) {
  const double floor = crypto_floor_ns();
  const auto ours = velk::bench::allocations();
  const auto ossl = g_ossl_allocations.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) op();
  const auto n = static_cast<double>(state.iterations());
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
  state.counters["allocs_per_op"] = static_cast<double>(velk::bench::allocations() - ours) / n;
  state.counters["ossl_allocs_per_op"] = static_cast<double>(g_ossl_allocations.load() - ossl) / n;
  state.counters["x_crypto"] = ns / floor;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

// Argument: the chunk size (8192 is common, 65536 the largest the server sends).
void BM_SealMessage64K_Basic256Sha256(benchmark::State& state) {
  const SymmetricChunk m = message();
  const auto chunk_size = static_cast<std::uint32_t>(state.range(0));
  measure(state, [&] {
    auto chunks = security::seal_message(m, &keys(), MessageSecurityMode::SignAndEncrypt, chunk_size, 0);
    benchmark::DoNotOptimize(chunks);
  });
}
BENCHMARK(BM_SealMessage64K_Basic256Sha256)->Arg(8192)->Arg(65536);

void BM_OpenAndAssemble64K_Basic256Sha256(benchmark::State& state) {
  const auto chunk_size = static_cast<std::uint32_t>(state.range(0));
  const auto chunks =
      security::seal_message(message(), &keys(), MessageSecurityMode::SignAndEncrypt, chunk_size, 0).value();
  measure(state, [&] {
    ChunkAssembler assembler;
    assembler.secure_channel_id = 7;
    assembler.max_message_size = 1 << 24;
    for (const auto& c : chunks) {
      const auto header = MessageHeader::decode(c, chunk_size).value();
      auto opened =
          security::open_symmetric_chunk(header, std::span(c).subspan(8), &keys(), MessageSecurityMode::SignAndEncrypt);
      auto done = assembler.accept(std::move(*opened));
      benchmark::DoNotOptimize(done);
    }
  });
}
BENCHMARK(BM_OpenAndAssemble64K_Basic256Sha256)->Arg(8192)->Arg(65536);

// ---- OpenSecureChannel ----

struct Party {
  ApplicationCredentials credentials;
  std::vector<std::uint8_t> certificate;
};

Party party(std::string_view uri) {
  auto pair = sec::pki::generate(uri, std::vector<std::string>{"localhost"}).value();
  auto key = sec::RsaPrivateKey::from_pkcs8_der(pair.key_der).value();
  return {security::validate_application_credentials(pair.cert_der, std::move(key)).value(), pair.cert_der};
}

struct OpenBench {
  Party server = party("urn:velk:bench:server");
  Party client = party("urn:velk:bench:client");
  Party stranger = party("urn:velk:bench:stranger");
  ServerConfig config;
  std::vector<std::uint8_t> hello;

  OpenBench() {
    config.security = ChannelSecurity::create(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt,
                                              server.credentials, client.certificate)
                          .value();
    const std::string_view url = "opc.tcp://bench";
    hello = {'H', 'E', 'L', 'F'};
    for (std::uint32_t v : {std::uint32_t(32 + url.size()), 0u, 65536u, 65536u, 0u, 0u, std::uint32_t(url.size())})
      hello.insert(hello.end(), reinterpret_cast<const std::uint8_t*>(&v),
                   reinterpret_cast<const std::uint8_t*>(&v) + 4);
    hello.insert(hello.end(), url.begin(), url.end());
  }
  // An Issue request sealed by `from` to the server, its body padded to `padding` more bytes.
  std::vector<std::uint8_t> open(const Party& from, std::size_t padding) const {
    Buffer body;
    binary::write_ns0_numeric(body, 446);
    RequestHeader h;
    h.request_handle = 1;
    (void)h.encode(body);
    for (auto v : {0u, 0u, 3u}) binary::put<std::uint32_t>(body, v);
    (void)binary::write_byte_string(body, std::vector<std::uint8_t>(32, 7));
    binary::put<std::uint32_t>(body, 600000);
    body.resize(body.size() + padding, 0);
    auto sender = ChannelSecurity::create(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt,
                                          from.credentials, server.certificate)
                      .value();
    OpenChunk chunk;
    chunk.header = AsymmetricSecurityHeader::for_channel(sender);
    chunk.body = std::move(body);
    chunk.sequence_number = 1;
    chunk.request_id = 1;
    return security::seal_open_chunk(sender, chunk).value();
  }
  // The largest stranger's OPN that fits the server's 64 KiB frame limit.
  std::vector<std::uint8_t> large_stranger_open() const {
    std::size_t padding = 60000;
    auto frame = open(stranger, padding);
    while (frame.size() > kDefaultBufferSize) frame = open(stranger, padding -= 256);
    return frame;
  }
  // One new connection after its Hello receiving `frame`: whether the server answered.
  bool serve(const std::vector<std::uint8_t>& frame) const {
    ServerConnection conn(config, 1);
    (void)conn.on_frame(hello, 0);
    return !conn.on_frame(frame, 0).error;
  }
};

const OpenBench& open_bench() {
  static const OpenBench b;
  return b;
}

void BM_OpenSecureChannel_PairedClient(benchmark::State& state) {
  const auto& b = open_bench();
  const auto frame = b.open(b.client, 0);
  if (!b.serve(frame)) state.SkipWithError("the paired client's OPN was refused");
  for (auto _ : state) benchmark::DoNotOptimize(b.serve(frame));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_OpenSecureChannel_PairedClient)->Unit(benchmark::kMicrosecond);

void BM_OpenSecureChannel_Stranger64K_Refused(benchmark::State& state) {
  const auto& b = open_bench();
  const auto frame = b.large_stranger_open();
  if (b.serve(frame)) state.SkipWithError("the stranger's OPN was accepted");
  for (auto _ : state) benchmark::DoNotOptimize(b.serve(frame));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_OpenSecureChannel_Stranger64K_Refused)->Unit(benchmark::kMicrosecond);

// What the refusal would cost with the private key first: decrypting and verifying that OPN.
void BM_OpenSecureChannel_Stranger64K_Opened(benchmark::State& state) {
  const auto& b = open_bench();
  const auto frame = b.large_stranger_open();
  const auto header = MessageHeader::decode(frame, UINT32_MAX).value();
  for (auto _ : state) {
    auto opened = security::open_open_chunk(header, std::span(frame).subspan(8), *b.config.security);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenSecureChannel_Stranger64K_Opened)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything.
  CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free);
  // In this otherwise empty heap the 128 KiB buffer of each assembled message
  // is the top of the heap, and glibc would hand it back to the system after
  // every message and fault it in again; a running server's heap does not
  // shrink per message, so neither does this one.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
