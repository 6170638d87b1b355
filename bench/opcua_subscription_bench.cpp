// OPC UA subscription engine on a virtual engine clock: values change at every sample, items are sampled
// every 100 ms on the 10 ms tick grid, subscriptions publish every 100 ms, and every Publish request is
// answered. One iteration is 100 ms of engine time; the CPU it takes is the engine's cost, reported per
// notification and as notifications per CPU second.
//
// The limit measured in the same run is the bare encoding of the same notifications (the
// DataChangeNotification bodies alone): the engine's ratio to it shows what sampling, filtering,
// queueing and the publish cycle add to the bytes that must be produced anyway.
#include "velk/opcua/subscription.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace velk::opcua;
using namespace velk::opcua::subscription;

// Every read answers a new value: one counter shared by all nodes, bumped per read.
class ChangingSource : public SampleSource {
 public:
  double next = 0;
  DataValue read(const NodeId&, std::uint32_t, const String&) override {
    DataValue v;
    v.value = Variant(ScalarValue(next += 1.0));
    v.source_timestamp = DateTime{static_cast<std::int64_t>(next)};
    return v;
  }
  std::optional<std::pair<double, double>> eu_range(const NodeId&) override { return std::nullopt; }
};

struct Setup {
  SubscriptionState state;
  ChangingSource source;
  std::vector<SessionKey> sessions;
  std::uint64_t now = 0;
  std::uint32_t request = 0;
  std::uint64_t notifications = 0;

  Setup(int subscriptions, int items) {
    state.open_channel(1);
    for (int s = 0; s < subscriptions; ++s) {
      SessionKey key{};
      key[0] = static_cast<std::uint8_t>(s);
      key[1] = static_cast<std::uint8_t>(s >> 8);
      sessions.push_back(key);
      const auto id = (*state.subscriptions.create(key, *revise({100, 300, 100, 0}), true, 0))->id;
      for (int i = 0; i < items; ++i) {
        ItemCreate c;
        c.node_id = NodeId::numeric(1, static_cast<std::uint32_t>(i));
        c.parameters.client_handle = static_cast<std::uint32_t>(i);
        c.parameters.sampling_interval = 100;
        c.parameters.queue_size = 1;
        c.parameters.discard_oldest = true;
        create_monitored_item(state.subscriptions, key, id, c, 0);
      }
    }
    state.subscriptions.limits.max_subscriptions_per_session = 1000;
  }

  // 100 ms of engine time: ten ticks, a Publish request kept parked for every session.
  void run_100ms() {
    const EventContext none{};
    for (int t = 0; t < 10; ++t) {
      for (const auto& key : sessions)
        if (state.parked.size_of(key) < 2) {
          RequestHeader h;
          h.request_handle = ++request;
          state.admit_publish(h, {}, key, 1, request, now);
        }
      state.tick(now, DateTime{static_cast<std::int64_t>(now)}, source, none);
      for (auto& out : state.take_publish_responses(1)) {
        const auto& data = out.response.notification_message.notification_data;
        if (data.empty()) continue;
        std::int32_t count = 0;
        std::memcpy(&count, data.front().body->data(), sizeof count);
        notifications += static_cast<std::uint64_t>(count);
        // Acknowledge what was sent so the retransmission queue stays short, as a client does.
        for (const auto& key : sessions)
          if (state.subscriptions.find_owned(out.response.subscription_id, key)) {
            RequestHeader h;
            h.request_handle = ++request;
            const SubscriptionAcknowledgement ack{out.response.subscription_id,
                                                  out.response.notification_message.sequence_number};
            state.admit_publish(h, std::span(&ack, 1), key, 1, request, now);
            break;
          }
      }
      now += 10;
    }
  }
};

void engine(benchmark::State& st, int subscriptions, int items) {
  Setup s(subscriptions, items);
  s.run_100ms();  // first samples and first due visits
  s.notifications = 0;
  for (auto _ : st) s.run_100ms();
  const auto delivered = static_cast<double>(s.notifications);
  // Every value changes at every sample, so each 100 ms must deliver one notification per item.
  st.counters["delivered_per_100ms"] = delivered / static_cast<double>(st.iterations());
  st.counters["notifications_per_cpu_s"] = benchmark::Counter(delivered, benchmark::Counter::kIsRate);
}

void BM_Engine_1x1000(benchmark::State& st) { engine(st, 1, 1000); }
void BM_Engine_100x100(benchmark::State& st) { engine(st, 100, 100); }

// The limit: encoding the same number of value notifications, nothing else.
void BM_EncodeOnly_1000(benchmark::State& st) {
  std::vector<std::pair<std::uint32_t, DataValue>> values(1000);
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    values[i].first = i;
    values[i].second.value = Variant(ScalarValue(static_cast<double>(i)));
    values[i].second.source_timestamp = DateTime{i};
  }
  for (auto _ : st) {
    auto body = encode_data_change(values);
    benchmark::DoNotOptimize(body);
  }
  st.counters["notifications_per_cpu_s"] =
      benchmark::Counter(1000.0 * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Engine_1x1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_100x100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOnly_1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
