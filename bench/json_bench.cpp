// velk-json: reading a project-sized document, mapping-free tree writing, and the streaming
// writer on an event record (the hot path of the event relay).
#include <benchmark/benchmark.h>

#include <string>

#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"

namespace {

std::string project_text() {
  std::string s = R"({"format_version":2,"name":"bench","tick_interval_ms":100,"devices":[)";
  for (int d = 0; d < 50; ++d) {
    if (d) s += ',';
    s +=
        R"({"id":"dev-)" + std::to_string(d) + R"(","name":"Pump station","connection":{"type":"tcp","port":)" +
        std::to_string(1500 + d) +
        R"(},"unit":{"mode":"any"},"registers":"custom","windows":[{"id":"w","area":"holding_registers","unit_id":null,"address":0,"quantity":100}],"simulations":[{"area":"holding_registers","address":3,"format":"float","sim":{"kind":"sine","period_ms":1000,"amplitude":12.5,"offset":0.001}}]})";
  }
  return s + "]}";
}

void BM_Parse(benchmark::State& state) {
  const std::string text = project_text();
  for (auto _ : state) {
    auto v = velk::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_WritePretty(benchmark::State& state) {
  const auto v = velk::json::parse(project_text());
  for (auto _ : state) {
    auto s = velk::json::write_pretty(*v);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WritePretty);

void BM_StreamingEventRecord(benchmark::State& state) {
  velk::json::Writer w;
  w.reserve(256);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    w.clear();
    w.begin_object();
    w.key("kind");
    w.string("frame");
    w.key("device_id");
    w.string("dev-1");
    w.key("seq");
    w.number(++seq);
    w.key("value");
    w.number(12.5 + static_cast<double>(seq));
    w.key("bytes");
    w.begin_array();
    for (int i = 0; i < 8; ++i) w.number(i);
    w.end_array();
    w.end_object();
    benchmark::DoNotOptimize(w.view().data());
  }
}
BENCHMARK(BM_StreamingEventRecord);

}  // namespace

BENCHMARK_MAIN();
