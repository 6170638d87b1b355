#include "velk/iec104sim/runtime.hpp"

#include "velk/iec104sim/simulate.hpp"

#include "velk/async/cancel.hpp"
#include "velk/async/interval.hpp"
#include "velk/async/memory.hpp"
#include "velk/async/mutex.hpp"
#include "velk/async/select.hpp"
#include "velk/async/spawn.hpp"
#include "velk/async/watch.hpp"
#include "velk/iec104/server.hpp"
#include "velk/iec104/station.hpp"
#include "velk/log/log.hpp"
#include "velk/sim/client_count.hpp"
#include "velk/sim/curve.hpp"
#include "velk/transport/stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

namespace velk::iec104sim {

namespace {

using async::Task;
constexpr std::string_view kTarget = "velk_iec104_sim";

iec104::PointKind station_kind(PointKind k) {
  // Both enumerations list the kinds in the same order.
  static_assert(static_cast<int>(PointKind::Counter) == static_cast<int>(iec104::PointKind::Counter));
  return static_cast<iec104::PointKind>(k);
}

}  // namespace

std::string Iec104SimError::message() const {
  switch (kind_) {
    case Kind::Transport:
      return fmt::format("传输错误:{}", text_);
    case Kind::Config:
      return fmt::format("配置无效:{}", text_);
    case Kind::MissingIoa:
      return fmt::format("IOA {} 不在点表", ioa_);
  }
  return text_;
}

// What every task of a station shares; fixed after the start but for the two atomic cells.
struct Iec104SimRuntime::Shared {
  std::string id;
  std::shared_ptr<iec104::Station> station;
  std::atomic<std::uint32_t> clients{0};
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> lost_frames{0};
  std::atomic<std::uint64_t> lost_data{0};
  async::BroadcastSender<ServerStatusEvent> state_tx = async::broadcast<ServerStatusEvent>(kStateCapacity).first;
  async::BroadcastSender<IecDataEvent> data_tx = async::broadcast<IecDataEvent>(kDataCapacity).first;
  async::BroadcastSender<IecFrameEvent> frame_tx =
      async::broadcast<IecFrameEvent>(kFrameCapacity, async::frame_ring_bound<IecFrameEvent>()).first;
  async::BroadcastSender<IecClientsEvent> clients_tx = async::broadcast<IecClientsEvent>(kClientsCapacity).first;

  void announce(bool running_now, std::string detail) {
    state_tx.send(ServerStatusEvent{id, running_now, port.load(), std::move(detail)});
  }
};

struct Iec104SimRuntime::Tasks {
  async::CancellationToken cancel;
  bool started = false;
  bool stopped = false;
  std::optional<async::JoinHandle> server;
  std::mutex m;  // held only to append or take the handles below, never across a wait
  std::vector<async::JoinHandle> others;
  async::Mutex lifecycle;
};

namespace {

Task<void> server_task(iec104::Iec104Server server, std::shared_ptr<Iec104SimRuntime::Shared> shared,
                       async::CancellationToken token) {
  auto result = co_await server.run(shared->station, std::move(token));
  shared->running = false;
  shared->announce(false, iec104::server_exit_detail(result));
}

// Every due tick is delivered, late ones at once, so a curve never skips a sample time.
Task<void> tick_task(std::shared_ptr<Iec104SimRuntime::Shared> shared, std::vector<Iec104SimPoint> points,
                     std::vector<simulate::PointSimState> list, std::uint64_t tick_interval_ms,
                     async::CancellationToken token, std::chrono::steady_clock::time_point start) {
  async::Interval interval(simulate::tick_period(tick_interval_ms), async::MissedTick::Burst);
  std::vector<std::pair<std::uint32_t, double>> values;
  values.reserve(list.size());
  for (;;) {
    if (token.is_cancelled()) co_return;
    auto ticked = co_await async::race(interval.tick(), &token, std::nullopt);
    if (!ticked.completed()) co_return;
    const std::uint64_t t = sim::elapsed_ms(start);
    values.clear();
    for (auto& entry : list) values.emplace_back(entry.ioa, simulate::evaluate(entry, t));
    for (const auto& [ioa, value] : values) {
      auto it = std::find_if(points.begin(), points.end(), [ioa](const auto& p) { return p.ioa == ioa; });
      if (it == points.end()) continue;
      Iec104SimPoint candidate = *it;
      candidate.value = value;
      // A value outside the point's domain is dropped: the point keeps its last value.
      if (!candidate.validate()) continue;
      auto element = iec104::make_element(station_kind(candidate.kind), value);
      if (!element) continue;
      (void)shared->station->set_point(ioa, std::move(*element));
    }
  }
}

// The sessions publish a frame record per APDU, a burst of hundreds in a few milliseconds for an
// interrogation. The describer lets them gather for a pause after the first, then takes them all:
// the sessions wake it at most once per pause (a wake-up costs the publishing session's thread a
// system call between the master's acknowledgement and its next frames), and its work comes after
// the burst instead of competing with it. The sink holds what a pause gathers at any rate the
// relays after it carry (kFrameSinkCapacity).
constexpr auto kDescribePause = std::chrono::milliseconds(5);
constexpr std::size_t kDescribeBatch = 512;

// A forwarder fell behind its source: the loss is logged and counted.
void report_lag(RecordStream stream, std::uint64_t skipped, const CountLost& count_lost) {
  log::warn_fields(
      kTarget, stream == RecordStream::Frames ? "iec104-sim frame receiver lagged" : "iec104-sim data receiver lagged",
      {log::Field{"skipped", skipped}});
  if (count_lost) count_lost(stream, skipped);
}

}  // namespace

Task<void> frame_forward_task(std::string id, async::BroadcastReceiver<iec104::LinkFrameRecord> frames,
                              async::BroadcastSender<IecFrameEvent> frame_tx, CountLost count_lost) {
  const auto describe = [&](const iec104::LinkFrameRecord& record) {
    // Describing costs a decode; nobody listening, nothing to describe.
    if (frame_tx.receiver_count() > 0) frame_tx.send(describe_frame(id, record));
  };
  for (;;) {
    co_await frames.ready();
    // The first record of a burst wakes the describer; the rest of the burst (an interrogation
    // takes a few milliseconds) leaves before the describing starts.
    co_await async::sleep(kDescribePause);
    for (;;) {
      auto taken = frames.drain(describe, kDescribeBatch);
      if (taken) {
        // Other tasks of this context (a session, perhaps) go first between two batches.
        if (*taken == kDescribeBatch) co_await async::yield_now();
        continue;
      }
      if (taken.error().kind == async::RecvError::Closed) co_return;
      if (taken.error().kind == async::RecvError::Empty) break;
      report_lag(RecordStream::Frames, taken.error().skipped, count_lost);
    }
  }
}

Task<void> data_forward_task(std::string id, iec104::ChangeReceiver changes,
                             async::BroadcastSender<IecDataEvent> data_tx, CountLost count_lost) {
  for (;;) {
    auto next = co_await changes.recv();
    if (!next) {
      if (next.error().kind == async::RecvError::Closed) co_return;
      report_lag(RecordStream::Data, next.error().skipped, count_lost);
      continue;
    }
    for (auto& e : data_events(id, **next)) data_tx.send(std::move(e));
  }
}

Iec104SimRuntime::Iec104SimRuntime(Iec104SimDevice device, std::uint64_t tick_interval_ms,
                                   std::shared_ptr<Shared> shared)
    : device_(std::move(device)),
      tick_interval_ms_(tick_interval_ms),
      shared_(std::move(shared)),
      tasks_(std::make_unique<Tasks>()) {}

std::expected<std::shared_ptr<Iec104SimRuntime>, Iec104SimError> Iec104SimRuntime::create(
    Iec104SimDevice device, std::uint64_t tick_interval_ms) {
  if (auto checked = device.validate(); !checked) return std::unexpected(Iec104SimError::config(checked.error()));
  iec104::StationConfig config;
  config.common_addr = device.common_addr;
  config.points.reserve(device.points.size());
  for (const auto& p : device.points) config.points.push_back({p.ioa, station_kind(p.kind), p.value, p.writable});
  auto station = iec104::Station::create(std::move(config));
  if (!station) return std::unexpected(Iec104SimError::config(station.error()));
  auto shared = std::make_shared<Shared>();
  shared->id = device.id;
  shared->station = std::move(*station);
  shared->port = device.port;
  return std::shared_ptr<Iec104SimRuntime>(
      new Iec104SimRuntime(std::move(device), tick_interval_ms, std::move(shared)));
}

Iec104SimRuntime::~Iec104SimRuntime() {
  tasks_->cancel.cancel();
  std::vector<async::JoinHandle> others;
  {
    std::lock_guard lock(tasks_->m);
    others.swap(tasks_->others);
  }
  for (auto& h : others) h.abort();
  // The server task ends through the cancelled token and keeps what it needs alive itself.
  async::release_freed_memory();
}

Task<std::expected<void, Iec104SimError>> Iec104SimRuntime::start_device() {
  auto lifecycle = co_await tasks_->lifecycle.lock();
  if (tasks_->started) co_return std::unexpected(Iec104SimError::config("station already started"));

  auto [sink, sink_rx] = async::broadcast<iec104::LinkFrameRecord>(iec104::kFrameSinkCapacity,
                                                                   async::frame_ring_bound<iec104::LinkFrameRecord>());
  iec104::LinkParams link;
  link.frame_sink = frames_wanted_ ? core::FrameSink<iec104::LinkFrameRecord>(sink, frames_wanted_)
                                   : core::FrameSink<iec104::LinkFrameRecord>(sink);
  if (auto v = link.validate(); !v) co_return std::unexpected(Iec104SimError::config(v.error().message()));
  auto bound = co_await iec104::Iec104Server::bind(device_.port, std::move(link));
  if (!bound) {
    const auto* transport = bound.error().transport();
    co_return std::unexpected(transport ? Iec104SimError::transport(transport->message())
                                        : Iec104SimError::config(bound.error().message()));
  }
  iec104::Iec104Server server = std::move(*bound);
  const auto addr = server.listener->local_addr();
  if (!addr) co_return std::unexpected(Iec104SimError::transport(addr.error().message()));
  shared_->port = addr->port;
  auto [count_tx, count_rx] = async::watch<std::uint32_t>(0);
  server.clients_tx = std::make_shared<async::WatchSender<std::uint32_t>>(std::move(count_tx));

  shared_->running = true;
  tasks_->started = true;
  auto server_token = tasks_->cancel.child();
  tasks_->server = async::spawn(server_task(std::move(server), shared_, std::move(server_token)), kTarget);
  {
    std::lock_guard lock(tasks_->m);
    // Counted here as well as by the application, so the handle can tell what its forwarders lost.
    CountLost count = [shared = shared_, outer = count_lost_](RecordStream stream, std::uint64_t n) {
      (stream == RecordStream::Frames ? shared->lost_frames : shared->lost_data) += n;
      if (outer) outer(stream, n);
    };
    tasks_->others.push_back(
        async::spawn(frame_forward_task(device_.id, sink.subscribe(), shared_->frame_tx, count), kTarget));
    tasks_->others.push_back(
        async::spawn(data_forward_task(device_.id, shared_->station->subscribe(), shared_->data_tx, count), kTarget));
    auto on_count = [id = device_.id, shared = shared_](std::uint32_t n) {
      shared->clients = n;
      shared->clients_tx.send(IecClientsEvent{id, n});
    };
    tasks_->others.push_back(async::spawn(sim::follow_client_count(std::move(count_rx), on_count), kTarget));
  }
  if (auto list = simulate::prepare_points(device_.points); list && !list->empty()) {
    const auto start = std::chrono::steady_clock::now();
    auto tick = async::spawn(
        tick_task(shared_, device_.points, std::move(*list), tick_interval_ms_, tasks_->cancel, start), kTarget);
    std::lock_guard lock(tasks_->m);
    tasks_->others.push_back(std::move(tick));
  }
  // Subscribers taken before the start (the interface's relays) see the announcement.
  shared_->announce(true, std::string(kListening));
  co_return std::expected<void, Iec104SimError>{};
}

Task<void> Iec104SimRuntime::stop_device() {
  auto lifecycle = co_await tasks_->lifecycle.lock();
  if (!tasks_->started || tasks_->stopped) co_return;
  tasks_->stopped = true;
  tasks_->cancel.cancel();
  if (auto server = std::exchange(tasks_->server, std::nullopt)) co_await server->join();
  std::vector<async::JoinHandle> others;
  {
    std::lock_guard lock(tasks_->m);
    others.swap(tasks_->others);
  }
  for (auto& h : others) h.abort();
  shared_->announce(false, std::string(kStopped));
  async::release_freed_memory();
}

std::uint64_t Iec104SimRuntime::lost(RecordStream stream) const {
  return (stream == RecordStream::Frames ? shared_->lost_frames : shared_->lost_data).load();
}

bool Iec104SimRuntime::is_serving() const { return shared_->running.load(); }

std::uint16_t Iec104SimRuntime::port() const { return shared_->port.load(); }

const std::shared_ptr<iec104::Station>& Iec104SimRuntime::station() const { return shared_->station; }

DeviceView Iec104SimRuntime::device_view() const {
  DeviceView v;
  v.name = device_.name;
  v.id = device_.id;
  v.port = shared_->port.load();
  v.common_addr = device_.common_addr;
  v.clients = shared_->clients.load();
  v.running = shared_->running.load();
  const auto values = shared_->station->snapshot();
  v.points.reserve(device_.points.size());
  for (const auto& p : device_.points) {
    PointView row{p.ioa, p.kind, kind_type_id(p.kind), p.value, 0, p.writable, p.simulation.has_value()};
    auto it = std::lower_bound(values.begin(), values.end(), p.ioa,
                               [](const auto& entry, std::uint32_t ioa) { return entry.first < ioa; });
    if (it != values.end() && it->first == p.ioa) {
      const auto reading = iec104::read_point(it->second);
      row.value = reading.value;
      row.quality = reading.quality;
      row.ti = iec104::element_type_id(it->second).value_or(row.ti);
    }
    v.points.push_back(row);
  }
  return v;
}

std::expected<void, Iec104SimError> Iec104SimRuntime::set_value(std::uint32_t ioa, double value) {
  auto it = std::find_if(device_.points.begin(), device_.points.end(), [ioa](const auto& p) { return p.ioa == ioa; });
  if (it == device_.points.end()) return std::unexpected(Iec104SimError::missing_ioa(ioa));
  Iec104SimPoint candidate = *it;
  candidate.value = value;
  if (auto checked = candidate.validate(); !checked) return std::unexpected(Iec104SimError::config(checked.error()));
  auto element = iec104::make_element(station_kind(candidate.kind), value);
  if (!element) return std::unexpected(Iec104SimError::config(element.error().message()));
  if (auto stored = shared_->station->set_point(ioa, std::move(*element)); !stored) {
    return std::unexpected(Iec104SimError::config(stored.error()));
  }
  return {};
}

async::BroadcastReceiver<ServerStatusEvent> Iec104SimRuntime::subscribe_state() const {
  return shared_->state_tx.subscribe();
}
async::BroadcastReceiver<IecFrameEvent> Iec104SimRuntime::subscribe_frames() const {
  return shared_->frame_tx.subscribe();
}
async::BroadcastReceiver<IecDataEvent> Iec104SimRuntime::subscribe_data() const { return shared_->data_tx.subscribe(); }
async::BroadcastReceiver<IecClientsEvent> Iec104SimRuntime::subscribe_clients() const {
  return shared_->clients_tx.subscribe();
}

}  // namespace velk::iec104sim
