// The Modbus simulator runtime: start, stop, statuses, and its tick, clients and garbage tasks.
// g++ 12 at -O2 reports a std::expected held in the race result's variant as maybe uninitialized
// (a known false positive of that compiler); it is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/modsim/runtime.hpp"

#include "velk/async/interval.hpp"
#include "velk/async/memory.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/select.hpp"
#include "velk/async/spawn.hpp"
#include "velk/async/watch.hpp"
#include "velk/core/endpoint.hpp"
#include "velk/log/log.hpp"
#include "velk/modbus/serial.hpp"
#include "velk/modsim/fault.hpp"
#include "velk/modsim/frames.hpp"
#include "velk/sim/client_count.hpp"
#include "velk/sim/curve.hpp"
#include "velk/sim/frame_window.hpp"
#include "velk/transport/stream.hpp"
#include "velk/transport/transport.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velk::modsim {

// What a start has prepared before anything is served; dropped on a failure: listeners and links
// close, and the auxiliary tasks are aborted.
struct detail::PendingServers {
  std::vector<modbus::ModbusTcpServer> tcp;
  std::vector<std::shared_ptr<DeviceSlot>> tcp_slots;
  std::vector<modbus::ModbusSerialServer> serial;
  std::vector<std::shared_ptr<DeviceSlot>> serial_slots;
  std::vector<async::JoinHandle> tasks;
  ~PendingServers() {
    for (auto& t : tasks) t.abort();
  }
};

namespace {

using detail::PendingServers;

using async::CancellationToken;
using async::JoinHandle;
using async::Task;
using core::CoreError;

constexpr std::string_view kLogTarget = "velk_modsim_core::runtime";

// Fault injection and frame publication as the servers see them: synchronous steps with the delay
// given back to the server, so a request costs no extra task and the server races the delay against
// the device's stop.
class DeviceTrafficHook final : public modbus::ModbusServerHook {
 public:
  DeviceTrafficHook(std::unique_ptr<FaultInjector> faults, FramePublication frames)
      : faults_(std::move(faults)), frames_(std::move(frames)) {}

  std::optional<modbus::ModbusResponse> before_request(const modbus::ModbusRequestContext& ctx) override {
    return faults_->request_override(frame(ctx));
  }
  std::chrono::nanoseconds response_delay(const modbus::ModbusRequestContext& ctx) override {
    const auto ms = faults_->response_delay_ms(frame(ctx));
    return ms > 0 ? delay_duration(ms) : std::chrono::nanoseconds::zero();
  }
  std::optional<modbus::ModbusResponse> finish_response(const modbus::ModbusRequestContext& ctx,
                                                        modbus::ModbusResponse answer) override {
    return faults_->draw_answer(frame(ctx), std::move(answer));
  }
  // The frame records leave once the answer has: the session does not wait for them.
  void request_seen(const modbus::ModbusRequestContext& ctx) override { frames_.publish_request(frame(ctx)); }
  void answer_sent(const modbus::ModbusRequestContext& ctx, const modbus::ModbusResponse& answer,
                   std::span<const std::uint8_t> wire) override {
    frames_.publish_answer(frame(ctx), answer, wire);
  }
  void exchange_seen(const modbus::ModbusRequestContext& ctx, const modbus::ModbusResponse& answer,
                     std::span<const std::uint8_t> wire) override {
    frames_.publish_exchange(frame(ctx), answer, wire);
  }

 private:
  static FrameContext frame(const modbus::ModbusRequestContext& ctx) {
    return FrameContext{ctx.raw, ctx.transaction_id, ctx.unit_id, ctx.function, ctx.framing};
  }
  std::unique_ptr<FaultInjector> faults_;
  FramePublication frames_;
};

// Every started device has a hook, so the frames of every decoded request for its unit are
// published; a device without a profile gets an empty one.
modbus::HookHandle make_hook(const SimulationDevice& d, const async::BroadcastSender<ModbusFrameEvent>& frames) {
  FaultProfile profile = d.fault.value_or(FaultProfile{});
  std::vector<FaultInjector::UnitEntry> entries;
  std::optional<FaultInjector::CatchAllEntry> catch_all;
  std::vector<FramePublication::UnitDevice> units;
  std::optional<std::string> catch_all_id;
  if (d.unit.is_any()) {
    catch_all = FaultInjector::CatchAllEntry{d.id, std::move(profile)};
    catch_all_id = d.id;
  } else {
    entries.push_back(FaultInjector::UnitEntry{d.id, d.unit.unit_id(), std::move(profile)});
    units.push_back(FramePublication::UnitDevice{d.id, d.unit.unit_id()});
  }
  return std::make_shared<DeviceTrafficHook>(std::make_unique<FaultInjector>(std::move(entries), std::move(catch_all)),
                                             FramePublication(std::move(units), std::move(catch_all_id), frames));
}

std::chrono::nanoseconds rtu_gap_for(std::optional<std::uint32_t> baud_rate, std::uint32_t fallback_ms) {
  if (baud_rate) return std::chrono::microseconds(rtu_gap_micros(*baud_rate));
  return std::chrono::milliseconds(fallback_ms);
}

modbus::ModbusServerError core_error(CoreError e) { return modbus::ModbusServerError::core(std::move(e)); }

// The device's server task: runs the server and, when it ends by itself with an error, says so
// and stops reporting the device as running.
Task<void> tcp_server_task(modbus::ModbusTcpServer server, CancellationToken token, std::shared_ptr<DeviceSlot> slot) {
  auto r = co_await modbus::serve_tcp(std::move(server), token);
  if (!r && !token.is_cancelled()) {
    slot->server_running = false;
    log::error_fields(kLogTarget, "Modbus TCP server ended",
                      {log::Field{"device_id", slot->device_id}, log::Field{"error", r.error().message()}});
  }
}

Task<void> serial_server_task(modbus::ModbusSerialServer server, CancellationToken token,
                              std::shared_ptr<DeviceSlot> slot) {
  auto r = co_await modbus::run_serial_session(std::move(server), token);
  if (!r && !token.is_cancelled()) {
    slot->server_running = false;
    log::error_fields(kLogTarget, "Modbus serial server ended",
                      {log::Field{"device_id", slot->device_id}, log::Field{"error", r.error().message()}});
  }
}

// What every device's server is built with.
struct StartContext {
  const async::BroadcastSender<ModbusFrameEvent>& frames;
  const async::BroadcastSender<ClientsEvent>& clients;
  std::chrono::nanoseconds request_timeout;
  CancellationToken token;
};

// A fresh table: banks with their initial contents and the simulations' values at 0 ms.
void fill_fresh_table(const ModsimProject& project, DeviceTable& fresh) {
  for (const SimulationDevice& d : project.devices) {
    auto slot = std::make_shared<DeviceSlot>();
    slot->device_id = d.id;
    slot->any_unit = d.unit.is_any();
    slot->unit_id = d.unit.unit_id();
    for (const PointSimulation& p : d.simulations)
      slot->points.push_back(SimulatedPoint::from_parts(p.sim, p.area, p.address, p.format));
    std::shared_ptr<const modbus::Windows> windows;
    if (d.registers == RegisterMode::Custom) {
      auto w = std::make_shared<modbus::Windows>();
      w->reserve(d.windows.size());
      for (const WindowDef& def : d.windows) w->push_back(def.access());
      windows = std::move(w);
    }
    slot->handle = modbus::BankHandle::create(std::move(windows));
    {
      auto bank = slot->handle.bank->write();
      simulate::apply_points(slot->points, 0, *bank);
    }
    fresh.by_id[d.id] = slot;
    fresh.slots.push_back(std::move(slot));
  }
}

// Binds a TCP device's listener and builds its server and auxiliary tasks (garbage forwarder,
// clients watcher); nothing is served yet.
Task<std::expected<void, ModsimError>> prepare_tcp_server(const StartContext& start, const SimulationDevice& d,
                                                          std::shared_ptr<DeviceSlot> slot, PendingServers& pending) {
  std::optional<std::chrono::nanoseconds> gap;
  if (const auto* rot = std::get_if<SlaveConnection::RtuOverTcp>(&d.connection.kind))
    gap = rtu_gap_for(rot->baud_rate, rot->gap_ms);
  auto endpoint = core::Endpoint::parse(fmt::format("tcp://0.0.0.0:{}", *d.connection.tcp_port()));
  if (!endpoint) co_return std::unexpected(ModsimError::server(core_error(std::move(endpoint.error()))));
  // The device's limit of connections is the server's (below): the listener accepts freely.
  transport::TcpOptions options;
  auto listener = co_await transport::StreamListener::bind(*endpoint, options);
  if (!listener) co_return std::unexpected(ModsimError::server(core_error(std::move(listener.error()))));

  auto [garbage_tx, garbage_rx] =
      async::broadcast<modbus::GarbageFrame>(kGarbageChannelCapacity, async::frame_ring_bound<modbus::GarbageFrame>());
  pending.tasks.push_back(async::spawn(
      runtime_tasks::garbage_forwarder(d.id, std::move(garbage_rx), start.frames, start.token), kLogTarget));

  auto [count_tx, count_rx] = async::watch<std::uint32_t>(0);
  auto on_count = [id = d.id, slot, clients_tx = start.clients](std::uint32_t n) mutable {
    slot->clients.store(n);
    clients_tx.send(ClientsEvent{id, n});
  };
  pending.tasks.push_back(
      async::spawn(sim::follow_client_count(std::move(count_rx), on_count, start.token), kLogTarget));

  modbus::ModbusTcpServer server;
  server.server.listener = std::make_shared<transport::StreamListener>(std::move(*listener));
  server.server.request_limit = start.request_timeout;
  server.server.max_sessions = kMaxConnectionsPerDevice;
  server.server.task_name = "velk_modbus_server";
  server.rtu_gap = gap;
  server.server.clients_tx = std::make_shared<async::WatchSender<std::uint32_t>>(std::move(count_tx));
  server.hook = make_hook(d, start.frames);
  server.garbage_tx = std::move(garbage_tx);
  server.dispatch =
      std::make_shared<const modbus::UnitDispatch>(modbus::UnitDispatch{slot->handle, slot->unit_id, slot->any_unit});
  server.server.on_transient_accept_error = [id = d.id](const CoreError& e) {
    log::warn_fields(kLogTarget, "accept failed, retrying",
                     {log::Field{"device_id", id}, log::Field{"error", e.message()}});
  };
  pending.tcp.push_back(std::move(server));
  pending.tcp_slots.push_back(std::move(slot));
  co_return std::expected<void, ModsimError>{};
}

// Opens a serial device's link (a serial:// endpoint only: a serial device must never connect out)
// and builds its server and garbage forwarder; nothing is served yet.
Task<std::expected<void, ModsimError>> prepare_serial_server(const StartContext& start, const SimulationDevice& d,
                                                             const SlaveConnection::Serial& ser,
                                                             std::shared_ptr<DeviceSlot> slot,
                                                             PendingServers& pending) {
  const auto gap = ser.mode == SerialMode::Ascii
                       ? std::chrono::nanoseconds(modbus::kAsciiGap)
                       : std::chrono::nanoseconds(std::chrono::microseconds(rtu_gap_micros(ser.baud_rate)));
  // The text is checked before anything is opened.
  auto endpoint = core::Endpoint::parse(ser.uri);
  if (!endpoint) co_return std::unexpected(ModsimError::server(core_error(std::move(endpoint.error()))));
  if (endpoint->scheme != core::EndpointScheme::Serial)
    co_return std::unexpected(ModsimError::server(
        core_error(CoreError::unsupported_protocol("Modbus serial server requires serial:// endpoint"))));
  auto link = co_await transport::Transport::open(ser.uri);
  if (!link) co_return std::unexpected(ModsimError::server(core_error(std::move(link.error()))));
  if (link->kind() != transport::LinkKind::Serial) {
    (void)co_await link->close();
    co_return std::unexpected(ModsimError::server(
        core_error(CoreError::unsupported_protocol("Modbus serial server requires serial:// endpoint"))));
  }
  auto [garbage_tx, garbage_rx] =
      async::broadcast<modbus::GarbageFrame>(kGarbageChannelCapacity, async::frame_ring_bound<modbus::GarbageFrame>());
  pending.tasks.push_back(async::spawn(
      runtime_tasks::garbage_forwarder(d.id, std::move(garbage_rx), start.frames, start.token), kLogTarget));

  modbus::ModbusSerialServer server{std::move(*link),
                                    gap,
                                    ser.mode == SerialMode::Ascii ? modbus::Framing::Ascii : modbus::Framing::Rtu,
                                    slot->unit_id,
                                    make_hook(d, start.frames),
                                    std::move(garbage_tx),
                                    slot->handle};
  pending.serial.push_back(std::move(server));
  pending.serial_slots.push_back(std::move(slot));
  co_return std::expected<void, ModsimError>{};
}

}  // namespace

// ---- error ----

std::string ModsimError::message() const {
  switch (kind_) {
    case Kind::Project:
      return std::get<ModsimProjectError>(inner_).message();
    case Kind::Server:
      return std::get<modbus::ModbusServerError>(inner_).message();
    case Kind::InvalidOperation:
      return fmt::format("invalid ModSim runtime operation: {}", text_);
    case Kind::Device:
      return fmt::format("device '{}' failed: {}", device_id_, text_);
  }
  return text_;
}

// ---- runtime ----

struct ModsimRuntime::Running {
  std::vector<JoinHandle> servers;
  std::vector<JoinHandle> tasks;
  CancellationToken token;
  JoinHandle tick;
};

ModsimRuntime::ModsimRuntime(ModsimProject project)
    : project_(std::make_shared<const ModsimProject>(std::move(project))),
      devices_(std::make_shared<DeviceTable>()),
      state_events_(async::broadcast<ModbusStateEvent>(kStateChannelCapacity).first),
      frame_events_(
          async::broadcast<ModbusFrameEvent>(kFrameChannelCapacity, async::frame_ring_bound<ModbusFrameEvent>()).first),
      data_events_(async::broadcast<ModbusDataEvent>(kDataChannelCapacity).first),
      clients_events_(async::broadcast<ClientsEvent>(kClientsChannelCapacity).first) {}

ModsimRuntime::~ModsimRuntime() { async::release_freed_memory(); }

std::expected<std::shared_ptr<ModsimRuntime>, ModsimError> ModsimRuntime::create(ModsimProject project) {
  if (auto ok = project.validate(); !ok) return std::unexpected(ModsimError::project(std::move(ok.error())));
  return std::shared_ptr<ModsimRuntime>(new ModsimRuntime(std::move(project)));
}

Task<std::expected<void, ModsimError>> ModsimRuntime::start_device() {
  auto lifecycle = co_await lifecycle_.lock();
  co_return co_await start_locked();
}

Task<std::expected<void, ModsimError>> ModsimRuntime::start_locked() {
  {
    auto g = co_await running_lock_.lock();
    if (running_) co_return std::unexpected(ModsimError::invalid_operation("runtime is already started"));
  }
  const ModsimProject& project = *project_;
  DeviceTable fresh;
  fill_fresh_table(project, fresh);

  // Everything prepared is dropped on a failure: listeners and links close, and the auxiliary
  // tasks are aborted (they would end anyway once their channels lose the last sender).
  PendingServers pending;
  const StartContext start{frame_events_, clients_events_, request_timeout_, CancellationToken{}};
  for (const SimulationDevice& d : project.devices) {
    if (!d.connection.is_tcp_family()) continue;
    auto ok = co_await prepare_tcp_server(start, d, fresh.by_id.at(d.id), pending);
    if (!ok) co_return std::unexpected(std::move(ok.error()));
  }
  for (const SimulationDevice& d : project.devices) {
    const auto* ser = std::get_if<SlaveConnection::Serial>(&d.connection.kind);
    if (!ser) continue;
    auto ok = co_await prepare_serial_server(start, d, *ser, fresh.by_id.at(d.id), pending);
    if (!ok) co_return std::unexpected(std::move(ok.error()));
  }

  auto running = launch(project, pending, start.token);
  {
    std::unique_lock table(devices_->lock);
    devices_->slots = std::move(fresh.slots);
    devices_->by_id = std::move(fresh.by_id);
  }
  {
    auto g = co_await running_lock_.lock();
    running_ = std::move(running);
    started_ = true;
  }
  std::vector<std::string> ids;
  ids.reserve(project.devices.size());
  for (const auto& d : project.devices) ids.push_back(d.id);
  state_events_.send(ModbusStateEvent{StateKind::Started, std::move(ids)});
  co_return std::expected<void, ModsimError>{};
}

// Spawns the prepared servers, takes over their auxiliary tasks and starts the tick.
std::unique_ptr<ModsimRuntime::Running> ModsimRuntime::launch(const ModsimProject& project, PendingServers& pending,
                                                              const CancellationToken& token) {
  auto running = std::make_unique<Running>();
  running->token = token;
  for (std::size_t i = 0; i < pending.tcp.size(); ++i)
    running->servers.push_back(
        async::spawn(tcp_server_task(std::move(pending.tcp[i]), token, pending.tcp_slots[i]), kLogTarget));
  for (std::size_t i = 0; i < pending.serial.size(); ++i)
    running->servers.push_back(
        async::spawn(serial_server_task(std::move(pending.serial[i]), token, pending.serial_slots[i]), kLogTarget));
  running->tasks = std::move(pending.tasks);
  pending.tasks.clear();
  running->tick = async::spawn(
      runtime_tasks::tick_task(std::chrono::milliseconds(project.tick_interval_ms), devices_, data_events_, token),
      kLogTarget);
  return running;
}

Task<void> ModsimRuntime::stop_device() {
  auto lifecycle = co_await lifecycle_.lock();
  std::unique_ptr<Running> running;
  {
    auto g = co_await running_lock_.lock();
    running = std::move(running_);
    started_ = false;
  }
  if (!running) co_return;
  running->token.cancel();
  for (auto& h : running->servers) co_await h.join();
  for (auto& h : running->tasks) co_await h.join();
  co_await running->tick.join();
  {
    std::unique_lock table(devices_->lock);
    devices_->slots.clear();
    devices_->by_id.clear();
  }
  std::vector<std::string> ids;
  ids.reserve(project_->devices.size());
  for (const auto& d : project_->devices) ids.push_back(d.id);
  state_events_.send(ModbusStateEvent{StateKind::Stopped, std::move(ids)});
  async::release_freed_memory();
}

Task<ModsimStatus> ModsimRuntime::device_statuses() const {
  bool started = false;
  {
    auto g = co_await running_lock_.lock();
    started = running_ != nullptr;
  }
  ModsimStatus status;
  status.project_name = project_->name;
  status.configured_devices = project_->devices.size();
  status.devices.reserve(project_->devices.size());
  std::shared_lock table(devices_->lock);
  for (const SimulationDevice& d : project_->devices) {
    ModsimDeviceStatus s{d.id, 0, false};
    if (auto it = devices_->by_id.find(d.id); it != devices_->by_id.end()) {
      s.clients = it->second->clients.load();
      s.running = started && it->second->server_running.load();
    }
    if (s.running) ++status.active_devices;
    status.devices.push_back(std::move(s));
  }
  co_return status;
}

bool ModsimRuntime::is_serving() const {
  if (!started_.load()) return false;
  std::shared_lock table(devices_->lock);
  return std::all_of(devices_->slots.begin(), devices_->slots.end(),
                     [](const auto& slot) { return slot->server_running.load(); });
}

std::expected<std::shared_ptr<DeviceSlot>, ModsimError> ModsimRuntime::unit_bank(const DeviceTable& table,
                                                                                 std::string_view device_id,
                                                                                 std::uint8_t unit_id) {
  auto it = table.by_id.find(std::string(device_id));
  if (it == table.by_id.end())
    return std::unexpected(ModsimError::invalid_operation(fmt::format("unknown device '{}'", device_id)));
  if (it->second->any_unit) return it->second;
  if (it->second->unit_id != unit_id)
    return std::unexpected(
        ModsimError::invalid_operation(fmt::format("no unit {} on device '{}'", unit_id, device_id)));
  return it->second;
}

std::expected<std::shared_ptr<DeviceSlot>, ModsimError> ModsimRuntime::find_unit(std::string_view device_id,
                                                                                 std::uint8_t unit_id) const {
  std::shared_lock table(devices_->lock);
  return unit_bank(*devices_, device_id, unit_id);
}

// ---- tasks ----

namespace runtime_tasks {

Task<void> tick_task(std::chrono::nanoseconds period, std::shared_ptr<DeviceTable> devices,
                     async::BroadcastSender<ModbusDataEvent> data_tx, CancellationToken token) {
  const auto start = std::chrono::steady_clock::now();
  async::Interval interval(period, async::MissedTick::Skip);
  std::unordered_map<std::string, std::uint64_t> seen;
  std::vector<ModbusDataEvent> queued;
  for (;;) {
    auto ticked = co_await async::race(interval.tick(), &token, std::nullopt);
    if (!ticked.completed()) co_return;
    const std::uint64_t t = sim::elapsed_ms(start);
    queued.clear();
    {
      std::shared_lock table(devices->lock);
      for (const auto& slot : devices->slots) {
        std::uint64_t counter = 0;
        {
          std::lock_guard points(slot->points_lock);
          auto bank = slot->handle.bank->write();
          simulate::apply_points(slot->points, t, *bank);
          counter = bank->change_counter();
        }
        auto [it, inserted] = seen.try_emplace(slot->device_id, counter);
        if (inserted || it->second != counter) {
          it->second = counter;
          queued.push_back(ModbusDataEvent{slot->device_id, {slot->unit_id}});
        }
      }
    }
    for (auto& e : queued) data_tx.send(std::move(e));
  }
}

Task<void> garbage_forwarder(std::string device_id, async::BroadcastReceiver<modbus::GarbageFrame> garbage,
                             async::BroadcastSender<ModbusFrameEvent> frame_tx, CancellationToken token) {
  sim::FrameWindow window(sim::FrameWindow::Clock::now());
  for (;;) {
    auto next = co_await async::race(garbage.recv(), &token, std::nullopt);
    if (!next.completed()) co_return;
    auto& got = next.value();
    if (!got) {
      if (got.error().kind == async::RecvError::Lagged) {
        log::warn_fields(kLogTarget, "garbage frame receiver lagged", {log::Field{"skipped", got.error().skipped}});
        continue;
      }
      co_return;
    }
    auto admitted = window.admit(sim::FrameWindow::Clock::now(), got->error.value_or("undecodable frame"));
    if (!admitted) continue;
    std::string text = std::move(**admitted);
    const auto ts = wall_clock_ms();
    frame_tx.send(ModbusFrameEvent::undecodable(device_id, std::move(got->raw), std::move(text), ts));
    if (!got->answer.empty()) {
      // The exception written back is traffic like any answer: shown and counted as sent.
      ModbusFrameEvent reply;
      reply.device_id = device_id;
      reply.raw = std::move(got->answer);
      reply.ts_ms = ts;
      reply.transaction_id = got->transaction_id;
      reply.direction = FrameDirection::Sent;
      reply.is_exception = true;
      reply.unit_id = got->unit_id;
      reply.function = got->function;
      frame_tx.send(std::move(reply));
    }
  }
}

}  // namespace runtime_tasks

}  // namespace velk::modsim
