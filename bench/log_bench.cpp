// Logging and blackbox costs on the paths every module takes.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include "velk/diag/blackbox.hpp"
#include "velk/log/log.hpp"
#include "velk/log/setup.hpp"

namespace {

// A DEBUG event under the default filter: one relaxed atomic load, no formatting.
void BM_LogDisabledLevel(benchmark::State& state) {
  velk::log::set_filter(velk::log::Filter::default_filter());
  int i = 0;
  for (auto _ : state) {
    velk::log::debug("velk_transport::udp", "frame {} bytes", ++i);
  }
}
BENCHMARK(BM_LogDisabledLevel);

// An INFO event of a target the filter rejects: the directive walk, still no formatting.
void BM_LogFilteredTarget(benchmark::State& state) {
  velk::log::set_filter(velk::log::Filter::default_filter());
  int i = 0;
  for (auto _ : state) {
    velk::log::info("brask_one_app", "tick {}", ++i);
  }
}
BENCHMARK(BM_LogFilteredTarget);

void BM_FormatLine(benchmark::State& state) {
  const velk::log::Field fields[] = {{"skipped", 904u}, {"event", "brask:frame"}};
  velk::log::Record r{velk::log::Level::Warn,           "velk_transport::udp",
                      "event receiver lagged",          fields,
                      std::chrono::system_clock::now(), 0};
  for (auto _ : state) benchmark::DoNotOptimize(velk::log::format_line(r));
}
BENCHMARK(BM_FormatLine);

// A blackbox INFO record: render, ring push, line buffered (flushed every 64).
void BM_BlackboxRecord(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("velk-bench-bb-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    velk::diag::Blackbox bb(dir / "bench-diag.jsonl", 4096, 524'288, 1);
    for (auto _ : state) bb.record(velk::log::Level::Info, "velk_transport::udp", "client 127.0.0.1:5020 connected");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BlackboxRecord);

}  // namespace

BENCHMARK_MAIN();
