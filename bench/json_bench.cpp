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

// Many short strings, a fifth of them with an escape or a non-ASCII name: names, ids and texts of
// points, as a project's records carry them.
std::string strings_text() {
  std::string s = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i) s += ',';
    s += i % 5 == 0
             ? R"({"name":"Pumpe \"Nord\" )" + std::to_string(i) + R"(","unit":"\u00b0C","note":"Druck Förderstufe"})"
             : R"({"name":"point-)" + std::to_string(i) + R"(","unit":"kPa","note":"pressure at the outlet"})";
  }
  return s + "]";
}

void BM_ParseStrings(benchmark::State& state) {
  const std::string text = strings_text();
  if (!velk::json::parse(text)) return state.SkipWithError("the text does not read");
  for (auto _ : state) {
    auto v = velk::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrings);

// One long string holding a document of its own (a project's text sent as an argument): its
// escapes every few bytes, the length given in MiB of the inner text.
void BM_ParseLongString(benchmark::State& state) {
  const std::string record = strings_text();
  std::string inner;
  while (inner.size() < static_cast<std::size_t>(state.range(0)) << 20) inner += record;
  const std::string text = R"({"json":)" + velk::json::write(velk::json::Value(inner)) + "}";
  for (auto _ : state) {
    auto v = velk::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLongString)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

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
