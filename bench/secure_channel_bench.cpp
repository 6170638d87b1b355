// Secure-channel chunk protection: sealing a 64 KiB message with
// Basic256Sha256 SignAndEncrypt, and opening and assembling it again. Each
// figure is given as a ratio (`x_crypto`) to the bare cryptography over the
// same bytes measured in the same run (one HMAC-SHA256 and one in-place
// AES-256-CBC pass), with the allocations per operation in our code
// (operator new) and inside OpenSSL (its memory hooks).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "velk/opcua/secure_channel.hpp"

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
  const auto chunks = security::seal_message(message(), &keys(), MessageSecurityMode::SignAndEncrypt, chunk_size, 0).value();
  measure(state, [&] {
    ChunkAssembler assembler;
    assembler.secure_channel_id = 7;
    assembler.max_message_size = 1 << 24;
    for (const auto& c : chunks) {
      const auto header = MessageHeader::decode(c, chunk_size).value();
      auto opened = security::open_symmetric_chunk(header, std::span(c).subspan(8), &keys(),
                                                   MessageSecurityMode::SignAndEncrypt);
      auto done = assembler.accept(std::move(*opened));
      benchmark::DoNotOptimize(done);
    }
  });
}
BENCHMARK(BM_OpenAndAssemble64K_Basic256Sha256)->Arg(8192)->Arg(65536);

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
