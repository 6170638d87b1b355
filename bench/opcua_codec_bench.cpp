// OPC UA encoding hot paths: a Read response of 1,000 DataValues and a Publish response of 100
// notifications, encoded into one reused buffer and decoded again. Each figure comes with the heap
// allocations per operation and its ratio to copying the same number of bytes (`x_copy`), measured in
// the same run as the limit no encoder can beat.
// g++ 12 at -O2 reports the vectors inside the Variant alternatives built below as maybe uninitialized (a
// known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/opcua/responses.hpp"
#include "velk/opcua/type_ids.hpp"

#include "allocation_counter.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

namespace {

using namespace velk::opcua;

const DecodeLimits kLimits = DecodeLimits::standard();

ReadResponse read_response() {
  ReadResponse r;
  r.header.timestamp = DateTime::now();
  r.header.request_handle = 7;
  r.results.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    DataValue dv;
    dv.value = Variant{ScalarValue{static_cast<double>(i) * 0.5}};
    dv.source_timestamp = r.header.timestamp;
    dv.server_timestamp = r.header.timestamp;
    r.results.push_back(std::move(dv));
  }
  return r;
}

PublishResponse publish_response() {
  PublishResponse r;
  r.header.timestamp = DateTime::now();
  r.subscription_id = 3;
  r.available_sequence_numbers = {41, 42};
  r.notification_message.sequence_number = 42;
  r.notification_message.publish_time = r.header.timestamp;
  // 100 notifications: DataChangeNotification bodies of one monitored item each.
  for (std::uint32_t i = 0; i < 100; ++i) {
    Buffer body;
    binary::put<std::int32_t>(body, 1);
    binary::put<std::uint32_t>(body, i);
    DataValue dv{ScalarValue{std::int32_t(i)}, {}, r.header.timestamp, {}, {}, {}};
    (void)binary::write_data_value(body, dv, kLimits);
    binary::put<std::int32_t>(body, 0);
    r.notification_message.notification_data.push_back(
        ExtensionObject::binary(type_ids::DataChangeNotification, Bytes::from_vector(std::move(body))));
  }
  r.results = {StatusCode{}};
  return r;
}

// Nanoseconds per copy of n bytes into a reused buffer: the limit the ratios are given against.
double copy_ns(std::size_t n) {
  Buffer src(n, 0x5A), dst;
  dst.reserve(n);
  constexpr int kRounds = 2000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    dst.clear();
    dst.insert(dst.end(), src.begin(), src.end());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRounds;
}

template <class F>
void measure(benchmark::State& state, std::size_t bytes, F op) {
  const double limit = copy_ns(bytes);
  const auto a0 = velk::bench::allocations();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) op();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  state.counters["allocs_per_op"] =
      static_cast<double>(velk::bench::allocations() - a0) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["x_copy"] = ns / limit;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncodeReadResponse1000(benchmark::State& state) {
  const auto r = read_response();
  Buffer out;
  (void)r.encode_to(out, kLimits);
  measure(state, out.size(), [&] {
    out.clear();
    auto s = r.encode_to(out, kLimits);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_EncodeReadResponse1000);

void BM_DecodeReadResponse1000(benchmark::State& state) {
  Buffer out;
  (void)read_response().encode_to(out, kLimits);
  const auto body = Bytes::from_vector(std::move(out));
  measure(state, body.size(), [&] {
    Reader in(body);
    auto r = ReadResponse::decode(in, kLimits);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_DecodeReadResponse1000);

void BM_EncodePublishResponse100(benchmark::State& state) {
  const auto r = publish_response();
  Buffer out;
  (void)r.encode_to(out);
  measure(state, out.size(), [&] {
    out.clear();
    auto s = r.encode_to(out);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_EncodePublishResponse100);

void BM_DecodePublishResponse100(benchmark::State& state) {
  Buffer out;
  (void)publish_response().encode_to(out);
  const auto body = Bytes::from_vector(std::move(out));
  measure(state, body.size(), [&] {
    Reader in(body);
    auto r = PublishResponse::decode(in, kLimits);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_DecodePublishResponse100);

}  // namespace

BENCHMARK_MAIN();
