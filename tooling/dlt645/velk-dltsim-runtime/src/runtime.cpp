// The DL/T 645 simulator runtime: start, stop, status, and its tick, frame and client-count tasks.
// g++ 12 reports a std::expected held in the race result's variant as maybe uninitialized (a
// known false positive of that compiler); it is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/dltsim/runtime.hpp"

#include <velk/async/interval.hpp>
#include <velk/async/memory.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/async/watch.hpp>
#include <velk/core/endpoint.hpp>
#include <velk/dlt645/server.hpp>
#include <velk/json/text.hpp>
#include <velk/log/log.hpp>
#include <velk/sim/client_count.hpp>
#include <velk/sim/curve.hpp>

#include <fmt/format.h>

#include <cctype>

namespace velk::dltsim {

namespace {

using async::CancellationToken;
using async::JoinHandle;
using async::Task;
using dltproject::DltVersion;
using dltproject::MeterDevice;

constexpr std::string_view kLogTarget = "velk_dltsim_core::runtime";

std::expected<dlt645::MeterAddress, std::string> meter_address(const MeterDevice& d) {
  const bool wide = d.version == DltVersion::V2007;
  if (std::holds_alternative<dltproject::AnyAddress>(d.address)) {
    dlt645::MeterAddress a;
    for (std::size_t i = 0; i < (wide ? 6u : 4u); ++i) a.octets[i] = 0x99;
    return a;
  }
  const auto text = json::trim_white_space(std::get<dltproject::FixedAddress>(d.address).meter);
  const std::size_t digits = wide ? 12 : 8;
  if (text.size() != digits) {
    return std::unexpected(
        fmt::format("{} meter address must be {} digits, got '{}'", dltproject::version_text(d.version), digits, text));
  }
  auto a = dlt645::MeterAddress::parse(text);
  if (!a) return std::unexpected(a.error().message());
  return *a;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::optional<std::array<std::uint8_t, 4>>, std::string> meter_password(const MeterDevice& d) {
  const auto text = json::trim_white_space(d.password);
  if (text.empty()) return std::nullopt;
  bool hex = text.size() % 2 == 0;
  for (char c : text) hex = hex && hex_value(c) >= 0;
  if (!hex) return std::unexpected(fmt::format("'{}' is not a hex string", text));
  if (text.size() != 8) {
    return std::unexpected(fmt::format("device password must be 4 bytes (8 hex digits), got {}", text.size() / 2));
  }
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return out;
}

std::expected<std::shared_ptr<MeterEntry>, std::string> build_entry(const MeterDevice& d) {
  auto address = meter_address(d);
  if (!address) return std::unexpected(address.error());
  auto password = meter_password(d);
  if (!password) return std::unexpected(password.error());
  std::vector<dltproject::ItemDef> defs;
  defs.reserve(d.items.size());
  for (const auto& item : d.items) defs.push_back(item.def());
  auto table = dltproject::ItemTable::build(defs);
  if (!table) return std::unexpected(table.error());
  auto entry = std::make_shared<MeterEntry>();
  entry->store = std::make_shared<dlt645::MeterStore>(std::move(*table), *address, *password,
                                                      std::holds_alternative<dltproject::AnyAddress>(d.address));
  for (const auto& item : d.items) {
    if (!item.simulation) continue;
    if (auto ok = dltproject::check_simulation(*item.simulation); !ok) return std::unexpected(ok.error());
    auto di = dlt645::DataIdentifier::parse(item.di);
    if (!di) return std::unexpected(di.error().message());
    entry->simulated.emplace_back(*di, *item.simulation, item.value);
  }
  return entry;
}

dlt645::Dlt645ServerConfig server_config(const MeterDevice& d, const dlt645::MeterStore& store,
                                         core::FrameSink<dlt645::MeterFrameRecord> sink) {
  dlt645::Dlt645ServerConfig c;
  c.frame_timeout = std::chrono::milliseconds(500);
  c.frame_sink = std::move(sink);
  if (!store.answer_any()) c.address = store.address();
  const bool wide = d.version == DltVersion::V2007;
  c.version = wide ? dlt645::AddressWidth::V2007 : dlt645::AddressWidth::V1997;
  c.password_len = wide ? 4 : 0;
  c.op_code_len = wide ? 4 : 0;
  return c;
}

Task<void> frame_forward_task(std::string device_id, DltVersion version,
                              async::BroadcastReceiver<dlt645::MeterFrameRecord> sink,
                              async::BroadcastSender<DltFrameEvent> frame_tx, CancellationToken token) {
  FrameWindow window(FrameWindow::Clock::now());
  for (;;) {
    if (token.is_cancelled()) co_return;
    auto next = co_await async::race(sink.recv(), &token, std::nullopt);
    if (!next.completed()) co_return;
    auto& got = next.value();
    if (!got) {
      if (got.error().kind == async::RecvError::Lagged) {
        log::warn_fields(kLogTarget, "DL/T 645 frame receiver lagged", {log::Field{"skipped", got.error().skipped}});
        continue;
      }
      co_return;
    }
    auto error = window.admit(FrameWindow::Clock::now(), got->error);
    if (!error) continue;
    frame_tx.send(frame_event(device_id, version, std::move(*got), std::move(*error)));
  }
}

Task<void> tick_task(std::chrono::milliseconds period, std::shared_ptr<MeterMap> meters,
                     async::BroadcastSender<DltDataEvent> data_tx, CancellationToken token) {
  const auto start = std::chrono::steady_clock::now();
  async::Interval interval(period, async::MissedTick::Skip);
  std::unordered_map<std::string, std::uint64_t> seen;
  for (;;) {
    if (token.is_cancelled()) co_return;
    auto ticked = co_await async::race(interval.tick(), &token, std::nullopt);
    if (!ticked.completed()) co_return;
    for (auto& id : runtime_tasks::tick_pass(*meters, sim::elapsed_ms(start), seen))
      data_tx.send(DltDataEvent{std::move(id)});
  }
}

}  // namespace

namespace runtime_tasks {

std::vector<std::string> tick_pass(MeterMap& meters, std::uint64_t t,
                                   std::unordered_map<std::string, std::uint64_t>& seen) {
  std::vector<std::string> changed;
  std::shared_lock map(meters.lock);
  for (const auto& [id, entry] : meters.meters) {
    std::uint64_t revision = 0;
    {
      std::lock_guard simulated(entry->simulated_lock);
      if (entry->simulated.empty()) continue;
      revision = entry->store->with_items_mut([&](dltproject::ItemTable& table) {
        for (auto& item : entry->simulated) {
          const double v = item.next(t);
          // A value the format cannot hold leaves the octets as they are.
          (void)table.write_value(item.di, v);
        }
        return table.revision();
      });
    }
    auto [it, inserted] = seen.try_emplace(id, revision);
    if (inserted || it->second != revision) {
      it->second = revision;
      changed.push_back(id);
    }
  }
  return changed;
}

}  // namespace runtime_tasks

std::string DltsimError::message() const {
  switch (kind_) {
    case Kind::Project:
      return text_;
    case Kind::Operation:
      return fmt::format("invalid DL/T 645 simulation runtime operation: {}", text_);
    case Kind::DeviceFailed:
      return fmt::format("device '{}' failed: {}", id_, text_);
  }
  return text_;
}

struct DltsimRuntime::Running {
  std::vector<std::unique_ptr<dlt645::MeterServer>> servers;
  std::vector<JoinHandle> side;
  CancellationToken token;
  JoinHandle tick;
};

DltsimRuntime::DltsimRuntime(dltproject::DltsimProject project)
    : project_(std::make_shared<const dltproject::DltsimProject>(std::move(project))),
      meters_(std::make_shared<MeterMap>()),
      state_tx_(async::broadcast<DltStateEvent>(kStateChannelCapacity).first),
      frame_tx_(async::broadcast<DltFrameEvent>(kFrameChannelCapacity, async::frame_ring_bound<DltFrameEvent>()).first),
      data_tx_(async::broadcast<DltDataEvent>(kDataChannelCapacity).first),
      clients_tx_(async::broadcast<ClientsEvent>(kClientsChannelCapacity).first) {}

DltsimRuntime::~DltsimRuntime() {
  // Dropped while started: its tasks end by themselves; nothing waits for them.
  if (running_) running_->token.cancel();
  async::release_freed_memory();
}

std::expected<std::shared_ptr<DltsimRuntime>, DltsimError> DltsimRuntime::create(dltproject::DltsimProject project) {
  if (auto ok = project.validate(); !ok) {
    return std::unexpected(DltsimError::project(dltproject::DltProjectError::invalid(std::move(ok.error()))));
  }
  return create_unchecked(std::move(project));
}

std::shared_ptr<DltsimRuntime> DltsimRuntime::create_unchecked(dltproject::DltsimProject project) {
  return std::shared_ptr<DltsimRuntime>(new DltsimRuntime(std::move(project)));
}

Task<std::expected<void, DltsimError>> DltsimRuntime::start_device() {
  auto lifecycle = co_await lifecycle_.lock();
  {
    auto g = co_await running_lock_.lock();
    if (running_) co_return std::unexpected(DltsimError::operation("runtime is already started"));
  }
  const auto& project = *project_;
  std::unordered_map<std::string, std::shared_ptr<MeterEntry>> fresh;
  std::vector<std::shared_ptr<MeterEntry>> ordered;
  for (const auto& d : project.devices) {
    auto entry = build_entry(d);
    if (!entry) co_return std::unexpected(DltsimError::device_failed(d.id, std::move(entry.error())));
    ordered.push_back(*entry);
    fresh[d.id] = std::move(*entry);
  }

  auto running = std::make_unique<Running>();
  const CancellationToken token = running->token;
  auto fail = [&](const std::string& id, std::string text) -> Task<std::expected<void, DltsimError>> {
    token.cancel();
    for (auto& s : running->servers) co_await s->stop();
    for (auto& h : running->side) co_await h.join();
    co_return std::unexpected(DltsimError::device_failed(id, std::move(text)));
  };
  for (std::size_t i = 0; i < project.devices.size(); ++i) {
    const MeterDevice& d = project.devices[i];
    const auto& entry = ordered[i];
    auto [sink_tx, sink_rx] = async::broadcast<dlt645::MeterFrameRecord>(
        kFrameSinkCapacity, async::frame_ring_bound<dlt645::MeterFrameRecord>());
    running->side.push_back(
        async::spawn(frame_forward_task(d.id, d.version, std::move(sink_rx), frame_tx_, token), kLogTarget));
    auto config = server_config(d, *entry->store, std::move(sink_tx));
    std::expected<dlt645::Dlt645Server, dlt645::Dlt645ServerError> server =
        std::unexpected(dlt645::Dlt645ServerError::peer_closed());
    if (const auto* tcp = std::get_if<dltproject::TcpConnection>(&d.connection)) {
      auto endpoint = core::Endpoint::parse(fmt::format("tcp://0.0.0.0:{}", tcp->port));
      if (!endpoint) co_return co_await fail(d.id, endpoint.error().message());
      server = co_await dlt645::Dlt645Server::bind_tcp(*endpoint, config, entry->store);
    } else {
      server = co_await dlt645::Dlt645Server::open_serial(std::get<dltproject::SerialConnection>(d.connection).uri,
                                                          config, entry->store);
    }
    if (!server) co_return co_await fail(d.id, server.error().message());
    if (server->is_tcp()) {
      entry->port = server->local_port().value_or(0);
      auto on_count = [id = d.id, entry, clients_tx = clients_tx_](std::uint32_t n) mutable {
        entry->clients.store(n);
        clients_tx.send(ClientsEvent{id, n});
      };
      running->side.push_back(
          async::spawn(sim::follow_client_count(server->watch_clients(), on_count, token), kLogTarget));
    }
    auto on_end = [id = d.id, entry, state_tx = state_tx_](const std::optional<dlt645::Dlt645ServerError>& e) mutable {
      entry->serving = false;
      if (!e) return;
      log::warn_fields(kLogTarget, "DL/T 645 simulated link stopped",
                       {log::Field{"device_id", id}, log::Field{"error", e->message()}});
      state_tx.send(DltStateEvent{DltStateEvent::Kind::Faulted, {}, id, e->message()});
    };
    running->servers.push_back(dlt645::MeterServer::start(std::move(*server), token, std::move(on_end)));
  }
  running->tick = async::spawn(tick_task(std::chrono::milliseconds(project.tick_interval_ms), meters_, data_tx_, token),
                               kLogTarget);
  {
    std::unique_lock map(meters_->lock);
    meters_->meters = std::move(fresh);
  }
  {
    auto g = co_await running_lock_.lock();
    running_ = std::move(running);
    started_ = true;
  }
  std::vector<std::string> ids;
  for (const auto& d : project.devices) ids.push_back(d.id);
  state_tx_.send(DltStateEvent{DltStateEvent::Kind::Started, std::move(ids), {}, {}});
  co_return std::expected<void, DltsimError>{};
}

Task<void> DltsimRuntime::stop_device() {
  auto lifecycle = co_await lifecycle_.lock();
  std::unique_ptr<Running> running;
  {
    auto g = co_await running_lock_.lock();
    running = std::move(running_);
    started_ = false;
  }
  if (!running) co_return;
  running->token.cancel();
  for (auto& s : running->servers) co_await s->stop();
  for (auto& h : running->side) co_await h.join();
  co_await running->tick.join();
  {
    std::unique_lock map(meters_->lock);
    meters_->meters.clear();
  }
  std::vector<std::string> ids;
  for (const auto& d : project_->devices) ids.push_back(d.id);
  state_tx_.send(DltStateEvent{DltStateEvent::Kind::Stopped, std::move(ids), {}, {}});
  async::release_freed_memory();
}

Task<DltsimStatus> DltsimRuntime::status() const {
  bool started = false;
  {
    auto g = co_await running_lock_.lock();
    started = running_ != nullptr;
  }
  DltsimStatus s;
  s.project_name = project_->name;
  s.configured = project_->devices.size();
  s.active = started ? s.configured : 0;
  std::shared_lock map(meters_->lock);
  for (const auto& d : project_->devices) {
    MeterStatus m{d.id, false, 0};
    if (auto it = meters_->meters.find(d.id); it != meters_->meters.end()) {
      m.running = true;
      m.clients = it->second->clients.load();
    }
    s.meters.push_back(std::move(m));
  }
  co_return s;
}

bool DltsimRuntime::is_serving() const {
  if (!started_.load()) return false;
  std::shared_lock map(meters_->lock);
  for (const auto& [id, entry] : meters_->meters) {
    if (!entry->serving.load()) return false;
  }
  return true;
}

std::expected<std::shared_ptr<dlt645::MeterStore>, DltsimError> DltsimRuntime::device(std::string_view id) const {
  std::shared_lock map(meters_->lock);
  auto it = meters_->meters.find(std::string(id));
  if (it == meters_->meters.end())
    return std::unexpected(DltsimError::operation(fmt::format("unknown device '{}'", id)));
  return it->second->store;
}

std::expected<dlt645::DataIdentifier, DltsimError> DltsimRuntime::parse_di(std::string_view text) {
  auto di = dlt645::DataIdentifier::parse(text);
  if (!di) return std::unexpected(DltsimError::operation(di.error().message()));
  return *di;
}

void DltsimRuntime::publish_data_changed(std::string device_id) { data_tx_.send(DltDataEvent{std::move(device_id)}); }

std::optional<std::uint16_t> DltsimRuntime::local_port(std::string_view id) const {
  std::shared_lock map(meters_->lock);
  auto it = meters_->meters.find(std::string(id));
  if (it == meters_->meters.end() || it->second->port == 0) return std::nullopt;
  return it->second->port;
}

}  // namespace velk::dltsim
