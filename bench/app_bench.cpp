// The shell's hot paths: handing a relayed record to the web views, finding an interface file.
#include "assets.hpp"
#include "bridge.hpp"
#include "commands.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// Builds the events-socket message as browser mode does, without the socket.
struct MessageSink : velk::app::EventSink {
  std::size_t bytes = 0;
  void emit(std::string_view event, const std::string& payload) override {
    std::string msg;
    msg.reserve(payload.size() + event.size() + 24);
    msg += "{\"event\":";
    msg += velk::app::json_string(event);
    msg += ",\"payload\":";
    msg += payload;
    msg += '}';
    bytes += msg.size();
  }
};

void BM_EventFanOut(benchmark::State& state) {
  velk::app::Events events;
  auto sink = std::make_shared<MessageSink>();
  for (int i = 0; i < state.range(0); ++i) events.add(sink);
  const std::string payload =
      R"({"device_id":"dev-1","direction":"send","unit_id":1,"transaction_id":7,"function":3,"is_exception":false,)"
      R"("raw":[0,7,0,0,0,7,1,3,4,0,1,0,2],"kind":"decoded","ts_ms":1797084198025})";
  for (auto _ : state) events.emit("brask:frame", payload);
  benchmark::DoNotOptimize(sink->bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventFanOut)->Arg(1)->Arg(2);

void BM_AssetLookup(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(velk::app::resolve_asset("/index.html"));
    benchmark::DoNotOptimize(velk::app::resolve_asset("/some/route"));
  }
}
BENCHMARK(BM_AssetLookup);

}  // namespace

BENCHMARK_MAIN();
