// The shell's hot paths: handing a relayed record to the web views, finding an interface file;
// and the stages a large project passes through when the page stores it and reads it back.
#include "assets.hpp"
#include "bridge.hpp"
#include "commands.hpp"
#include "protocols/iec104.hpp"
#include "relay.hpp"

#include <velk/opcuasim/events.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// A Read's records as the relay writes them into a batch while a page is open: the request's and
// the answer's frame records and the call's record, each as its whole message with its frame
// header. The chunks are a Read of one Double and its answer, as a client of the benchmarks sends.
std::vector<std::uint8_t> ua_chunk(const char* type, std::uint32_t request_id, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> c(type, type + 4);
  const auto le = [&c](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(static_cast<std::uint32_t>(24 + body.size()));
  for (std::uint32_t v : {3u, 1u, 1000u + request_id, request_id}) le(v);
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

void BM_RelayOpcuaReadRecords(benchmark::State& state) {
  using namespace velk::opcuasim;
  // ReadRequest: its type id, the header (token, time, handle, hints), max age, one node's value.
  const auto request = ua_chunk("MSGF", 77,
                                {0x01, 0x00, 0x77, 0x02, 0x05, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x9c, 0x3e, 0x51,
                                 0xd7, 0x1a, 0x4b, 0x29, 0xa4, 0x8f, 0x12, 0xc3, 0x55, 0x60, 0x1e, 0x2b, 0x88, 0x70,
                                 0xf1, 0xab, 0x12, 0x00, 0x80, 0x52, 0x63, 0xc1, 0xdd, 0x01, 0x4d, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0xd1, 0x07, 0x0d, 0x00, 0x00, 0x00, 0xff, 0xff,
                                 0xff, 0xff, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff});
  // ReadResponse: the header (time, handle, result), one DataValue of a Double with its times.
  const auto answer = ua_chunk("MSGF", 77,
                               {0x01, 0x00, 0x7a, 0x02, 0x12, 0xc3, 0x55, 0x60, 0x1e, 0x2b, 0xdb, 0x01, 0x4d, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00,
                                0x01, 0x00, 0x00, 0x00, 0x0d, 0x0b, 0x9a, 0x99, 0x99, 0x99, 0x99, 0x19, 0x45, 0x40,
                                0x80, 0x52, 0x63, 0xc1, 0x1e, 0x2b, 0xdb, 0x01, 0x12, 0xc3, 0x55, 0x60, 0x1e, 0x2b,
                                0xdb, 0x01, 0xff, 0xff, 0xff, 0xff});
  const OpcuaFrameEvent received{"opc-bench", ChunkDirection::Received, request, 1797084198025, false, {}};
  const OpcuaFrameEvent sent{"opc-bench", ChunkDirection::Sent, answer, 1797084198025, false, {}};
  const OpcuaCallEvent call{"opc-bench", "Read", 3, 77, 0, true};
  const std::string frame_prefix = R"({"event":"brask:opcua:frame","payload":)";
  const std::string call_prefix = R"({"event":"brask:opcua:call","payload":)";
  velk::app::EventBatch frames, calls;
  frames.text.reserve(1 << 20);
  calls.text.reserve(1 << 18);
  velk::json::Writer scratch;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A relay's batch holds at most 1024 records.
    if (frames.items.size() >= 1024) {
      bytes += frames.text.size() + calls.text.size();
      frames.text.clear();
      frames.items.clear();
      calls.text.clear();
      calls.items.clear();
    }
    for (const auto* record : {&received, &sent})
      frames.add_with(frame_prefix, [&](std::string& text) { velk::app::RecordView(*record).append_to(text, scratch); });
    calls.add_with(call_prefix, [&](std::string& text) { velk::app::RecordView(call).append_to(text, scratch); });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayOpcuaReadRecords);

void BM_AssetLookup(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(velk::app::resolve_asset("/index.html"));
    benchmark::DoNotOptimize(velk::app::resolve_asset("/some/route"));
  }
}
BENCHMARK(BM_AssetLookup);

// An IEC 104 project of one station with 300,000 points (40 MiB of compact text), as the page
// sends it: the project's text as a JSON string in the argument object.
const std::string& large_project() {
  static const std::string text = [] {
    std::string t = R"({"formatVersion":1,"name":"large","tickIntervalMs":500,"devices":[{"id":"iec-1","name":"large",)"
                    R"("port":2404,"commonAddr":1,"points":[)";
    for (std::uint32_t ioa = 1; ioa <= 300'000; ++ioa) {
      t += fmt::format(R"({{"ioa":{},"kind":"float","value":60.0,"writable":false,)"
                       R"("simulation":{{"kind":"sine","periodMs":8000,"amplitude":25.0,"offset":60.0}}}},)",
                       ioa);
    }
    t.back() = ']';
    return t + "}]}";
  }();
  return text;
}

void set_bytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The argument object read (parsed) and the project's text taken out of it, the body handed over
// as the front ends hand it (its copy for each round is not timed).
void BM_LargeProjectPayload(benchmark::State& state) {
  const std::string body = R"({"json":)" + velk::app::json_string(large_project()) + "}";
  for (auto _ : state) {
    state.PauseTiming();
    std::string handed = body;
    state.ResumeTiming();
    auto read = velk::app::read_payload(velk::app::Payload::json(std::move(handed)));
    velk::app::Call call{"set_iec_project", std::move(read.payload), {}, {}, {}};
    auto text = call.take_text("json");
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state, body.size());
}
BENCHMARK(BM_LargeProjectPayload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The project read, checked and written again.
void BM_LargeProjectAccept(benchmark::State& state) {
  for (auto _ : state) {
    auto accepted = velk::app::Iec104Binding::accept(large_project());
    if (!accepted) state.SkipWithError(accepted.error().c_str());
    benchmark::DoNotOptimize(accepted);
  }
  set_bytes(state, large_project().size());
}
BENCHMARK(BM_LargeProjectAccept)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stored text as the answer's JSON string (set and get both answer it).
void BM_LargeProjectAnswer(benchmark::State& state) {
  auto accepted = velk::app::Iec104Binding::accept(large_project());
  if (!accepted) return state.SkipWithError(accepted.error().c_str());
  for (auto _ : state) {
    auto answer = velk::app::json_string(accepted->text);
    benchmark::DoNotOptimize(answer);
  }
  set_bytes(state, accepted->text.size());
}
BENCHMARK(BM_LargeProjectAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
