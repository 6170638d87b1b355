// What a careless or hostile client can make one server hold, measured as heap in use (malloc's count
// of bytes handed out and not freed) before and after, in-process:
// - queues: one session, 50 subscriptions x 100 items sampling as fast as allowed, each asking for the
//   largest queue, 20 s of engine time without a Publish;
// - query: ten QueryFirst requests of under 64 KB each (every variable of namespace 0 with 4096
//   BrowseNames, one data set per answer) from one session, the rest parked under continuation points;
// - frames: 4096 frames of 60 KB into a device's frame ring that nobody reads, with the ring's byte
//   bound and, for comparison, bounded by count only.
#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/services.hpp"
#include "velk/opcua/subscription.hpp"

#include <velk/async/broadcast.hpp>

#include <fmt/format.h>

#include <malloc.h>

namespace {

using namespace velk::opcua;

double heap_mib() {
  const auto m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

class ChangingSource : public subscription::SampleSource {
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

void queues() {
  using namespace subscription;
  const double before = heap_mib();
  auto state = std::make_unique<SubscriptionState>();
  ChangingSource source;
  const SessionKey key{1};
  std::uint64_t granted = 0;
  for (int s = 0; s < 50; ++s) {
    const auto id = (*state->subscriptions.create(key, *revise({1000, 100, 10, 0}), true, 0))->id;
    for (int i = 0; i < 100; ++i) {
      ItemCreate c;
      c.node_id = NodeId::numeric(1, static_cast<std::uint32_t>(i));
      c.parameters.client_handle = static_cast<std::uint32_t>(i);
      c.parameters.sampling_interval = 0;
      c.parameters.queue_size = 0xFFFFFFFFu;
      granted += create_monitored_item(state->subscriptions, key, id, c, 0).revised_queue_size;
    }
  }
  const EventContext none{};
  for (std::uint64_t now = 0; now <= 20'000; now += 10)
    state->tick(now, DateTime{static_cast<std::int64_t>(now)}, source, none);
  std::size_t queued = 0;
  for (const auto& [id, sub] : state->subscriptions.table)
    for (const auto& [iid, item] : sub.monitored_items) queued += item.queue.size();
  fmt::print("queues: 5000 items, queue sizes granted {} in all, {} values queued, heap +{:.1f} MiB\n", granted, queued,
             heap_mib() - before);
}

void query() {
  AddressSpace space;
  (void)namespace0::build(space);
  ServicesState state;
  ServiceContext ctx{space, state, SessionView{}, DateTime::now(), 0};
  services::NodeTypeDescription type{NodeId::numeric(0, node_ids::BaseVariableType), true, {}};
  type.data_to_return.assign(4096, services::QueryDataDescription{{}, 3});
  const double before = heap_mib();
  int parked = 0, refused = 0;
  StatusCode status = codes::kGood;
  for (int i = 0; i < 10; ++i) {
    auto page = services::query_first_op(ctx, std::span(&type, 1), false, 1);
    if (page && page->continuation_point) ++parked;
    if (!page) {
      ++refused;
      status = page.error();
    }
  }
  fmt::print("query: 10 requests, {} parked, {} refused ({:#010x}), heap +{:.1f} MiB\n", parked, refused, status.value,
             heap_mib() - before);
}

struct Frame {
  std::string device_id;
  std::vector<std::uint8_t> raw;
};

void frames(bool bounded) {
  const double before = heap_mib();
  {
    auto [tx, rx] = bounded ? velk::async::broadcast<Frame>(4096, velk::async::frame_ring_bound<Frame>())
                            : velk::async::broadcast<Frame>(4096);
    for (int i = 0; i < 4096; ++i) tx.send(Frame{"ua-1", std::vector<std::uint8_t>(60 * 1024, 0x5A)});
    auto first = rx.try_recv();
    const auto lost = first ? 0 : first.error().skipped;
    fmt::print("frames ({}): 4096 x 60 KB, {} lost to the reader, heap +{:.1f} MiB\n",
               bounded ? "bytes and count" : "count only", lost, heap_mib() - before);
  }
}

}  // namespace

int main() {
  queues();
  query();
  frames(true);
  frames(false);
}
