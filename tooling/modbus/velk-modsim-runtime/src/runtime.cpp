// The Modbus part of the simulator runtime: the device's bank and point simulations, its server
// with the fault hook, its tick, and the statuses and unit look-ups of the commands.
#include "velk/modsim/runtime.hpp"

#include "velk/core/endpoint.hpp"
#include "velk/log/log.hpp"
#include "velk/modbus/serial.hpp"
#include "velk/modsim/fault.hpp"
#include "velk/transport/stream.hpp"
#include "velk/transport/transport.hpp"

#include <fmt/format.h>

namespace velk::modsim {

namespace {

using async::CancellationToken;
using async::Task;
using core::CoreError;

// Fault injection as the servers see it: synchronous steps with the delay given back to the
// server, so a request costs no extra task and the server decides what a stop does to the delay.
class DeviceFaultHook final : public modbus::ModbusServerHook {
 public:
  // The hook is the sole owner of the injector. The overrides dereference it without a null check,
  // which holds because make_hook, the only place that builds a hook, passes a freshly made one.
  explicit DeviceFaultHook(std::unique_ptr<FaultInjector> faults) : faults_(std::move(faults)) {}

  std::optional<modbus::ModbusResponse> before_request(const modbus::ModbusRequestContext& ctx) override {
    return faults_->request_override(frame(ctx));
  }
  // Only a positive number of milliseconds goes through delay_duration; zero is answered directly
  // as no delay.
  std::chrono::nanoseconds response_delay(const modbus::ModbusRequestContext& ctx) override {
    const auto ms = faults_->response_delay_ms(frame(ctx));
    return ms > 0 ? delay_duration(ms) : std::chrono::nanoseconds::zero();
  }
  // The answer is moved into the injector, so what goes out is whatever the injector hands back,
  // not the value passed in.
  std::optional<modbus::ModbusResponse> finish_response(const modbus::ModbusRequestContext& ctx,
                                                        modbus::ModbusResponse answer) override {
    return faults_->draw_answer(frame(ctx), std::move(answer));
  }

 private:
  // The fields are filled by position, so their order here must follow the declaration of
  // ExchangeFrame.
  static modbus::ExchangeFrame frame(const modbus::ModbusRequestContext& ctx) {
    return {ctx.raw, ctx.transaction_id, ctx.unit_id, ctx.function, ctx.framing};
  }
  std::unique_ptr<FaultInjector> faults_;
};

// Every started device has a hook; a device without a profile gets an empty one.
modbus::HookHandle make_hook(const SimulationDevice& d) {
  // The profile is copied out of the const configuration, so moving it into an entry below leaves
  // the device's own settings whole for the next start.
  FaultProfile profile = d.fault.value_or(FaultProfile{});
  std::vector<FaultInjector::UnitEntry> entries;
  std::optional<FaultInjector::CatchAllEntry> catch_all;
  // The profile goes to exactly one of the two places. With a fixed unit 17, entries holds one
  // item for 17 and catch_all stays empty; in any-unit mode there is no single id to file it
  // under, so entries stays empty instead.
  if (d.unit.is_any()) {
    catch_all = FaultInjector::CatchAllEntry{d.id, std::move(profile)};
  } else {
    entries.push_back(FaultInjector::UnitEntry{d.id, d.unit.unit_id(), std::move(profile)});
  }
  return std::make_shared<DeviceFaultHook>(std::make_unique<FaultInjector>(std::move(entries), std::move(catch_all)));
}

// A configured baud rate wins and the fallback is then ignored. Without one, a fallback of 20
// gives 20 ms, returned as 20,000,000 ns.
std::chrono::nanoseconds rtu_gap_for(std::optional<std::uint32_t> baud_rate, std::uint32_t fallback_ms) {
  if (baud_rate) return std::chrono::microseconds(rtu_gap_micros(*baud_rate));
  return std::chrono::milliseconds(fallback_ms);
}

// Endpoint, bind and link failures all pass through here, so callers see them as errors of kind
// Server.
modbus::ModbusServerError core_error(CoreError e) { return modbus::ModbusServerError::core(std::move(e)); }

// Binds a TCP device's listener and builds its server; nothing is served yet.
Task<std::expected<ModbusTraits::Server, ModsimError>> open_tcp(const ModbusTraits::Device& device, DeviceSlot& slot,
                                                                modbus::FrameSink frames) {
  const SimulationDevice& d = device.config;
  // Stays empty for plain Modbus TCP; only RTU over TCP, which has no length header to delimit its
  // frames, fills it in.
  std::optional<std::chrono::nanoseconds> gap;
  if (const auto* rot = std::get_if<SlaveConnection::RtuOverTcp>(&d.connection.kind))
    gap = rtu_gap_for(rot->baud_rate, rot->gap_ms);
  auto endpoint = core::Endpoint::parse(fmt::format("tcp://0.0.0.0:{}", *d.connection.tcp_port()));
  if (!endpoint) co_return std::unexpected(ModsimError::server(core_error(std::move(endpoint.error()))));
  // The device's limit of connections is the server's (below): the listener accepts freely.
  transport::TcpOptions options;
  auto listener = co_await transport::StreamListener::bind(*endpoint, options);
  if (!listener) co_return std::unexpected(ModsimError::server(core_error(std::move(listener.error()))));

  // The sending half goes into the server and the receiving half is returned beside it, where
  // client_counts() picks it up. The count starts at 0 because no session exists yet.
  auto [count_tx, count_rx] = async::watch<std::uint32_t>(0);
  modbus::ModbusTcpServer server;
  server.server.listener = std::make_shared<transport::StreamListener>(std::move(*listener));
  server.server.request_limit = device.request_timeout;
  server.server.max_sessions = kMaxConnectionsPerDevice;
  server.server.task_name = "velk_modbus_server";
  server.rtu_gap = gap;
  server.server.clients_tx = std::make_shared<async::WatchSender<std::uint32_t>>(std::move(count_tx));
  server.hook = make_hook(d);
  server.frame_sink = std::move(frames);
  // The server answers from the same slot that tick() writes simulated values into; this handle is
  // where the two meet.
  server.dispatch =
      std::make_shared<const modbus::UnitDispatch>(modbus::UnitDispatch{slot.handle, slot.unit_id, slot.any_unit});
  // The id is captured by value because the callback travels with the server and is used after
  // this coroutine and its references are gone.
  server.server.on_transient_accept_error = [id = d.id](const CoreError& e) {
    log::warn_fields(ModbusTraits::kLogTarget, "accept failed, retrying",
                     {log::Field{"device_id", id}, log::Field{"error", e.message()}});
  };
  co_return ModbusTraits::Server{std::move(server), std::move(count_rx)};
}

// Opens a serial device's link (a serial:// endpoint only: a serial device must never connect out)
// and builds its server; nothing is served yet.
Task<std::expected<ModbusTraits::Server, ModsimError>> open_serial(const SimulationDevice& d,
                                                                   const SlaveConnection::Serial& ser, DeviceSlot& slot,
                                                                   modbus::FrameSink frames) {
  // ASCII mode uses a fixed gap and ignores the baud rate; RTU mode derives its gap from the baud
  // rate.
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
  // Checks what was really opened, not just the text. The link is closed before the refusal, and
  // the result of that close is dropped because the refusal is the error worth reporting.
  if (link->kind() != transport::LinkKind::Serial) {
    (void)co_await link->close();
    co_return std::unexpected(ModsimError::server(
        core_error(CoreError::unsupported_protocol("Modbus serial server requires serial:// endpoint"))));
  }
  // Initialised by position, so the order must match the members of ModbusSerialServer. The link
  // is moved in and must not be used afterwards.
  modbus::ModbusSerialServer server{
      std::move(*link), gap,          ser.mode == SerialMode::Ascii ? modbus::Framing::Ascii : modbus::Framing::Rtu,
      slot.unit_id,     make_hook(d), std::move(frames),
      slot.handle};
  // A serial line has no connections to count, so there is no receiver.
  co_return ModbusTraits::Server{std::move(server), std::nullopt};
}

}  // namespace

// ---- error ----

std::string ModsimError::message() const {
  // The constructors set kind_ together with the matching member, so each std::get finds the
  // alternative it asks for. Leaving out a default label lets a compiler warn when a new Kind is
  // not handled.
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

// ---- the Modbus part ----

// A fresh bank with its initial contents and the simulations' values at 0 ms, so a master that
// connects before the first tick already reads them.
std::expected<std::shared_ptr<DeviceSlot>, ModsimError> ModbusTraits::prepare(const Device& device) {
  const SimulationDevice& d = device.config;
  auto slot = std::make_shared<DeviceSlot>();
  slot->device_id = d.id;
  slot->any_unit = d.unit.is_any();
  slot->unit_id = d.unit.unit_id();
  for (const PointSimulation& p : d.simulations)
    slot->points.push_back(SimulatedPoint::from_parts(p.sim, p.area, p.address, p.format));
  // Stays null unless the registers are in custom mode. The list is filled while still mutable and
  // then held as const, so it does not change once the handle has it.
  std::shared_ptr<const modbus::Windows> windows;
  if (d.registers == RegisterMode::Custom) {
    auto w = std::make_shared<modbus::Windows>();
    w->reserve(d.windows.size());
    for (const WindowDef& def : d.windows) w->push_back(def.access());
    windows = std::move(w);
  }
  slot->handle = modbus::BankHandle::create(std::move(windows));
  {
    // The inner scope releases the bank's write guard before the slot is handed out. points_lock
    // is not needed here, since nothing else can reach the slot yet.
    auto bank = slot->handle.bank->write();
    simulate::apply_points(slot->points, 0, *bank);
  }
  return slot;
}

// Only serial is singled out; RTU over TCP, and any kind added later, takes the TCP path.
Task<std::expected<ModbusTraits::Server, ModsimError>> ModbusTraits::open(const Device& device, DeviceSlot& slot,
                                                                          modbus::FrameSink frames) {
  if (const auto* ser = std::get_if<SlaveConnection::Serial>(&device.config.connection.kind)) {
    auto opened = co_await open_serial(device.config, *ser, slot, std::move(frames));
    co_return opened;
  }
  auto opened = co_await open_tcp(device, slot, std::move(frames));
  co_return opened;
}

// The server is taken by value, so this coroutine owns it for as long as it serves. An empty
// result means it ended without an error; otherwise the result is the error's text.
Task<std::optional<std::string>> ModbusTraits::run(Server server, CancellationToken token) {
  if (auto* tcp = std::get_if<modbus::ModbusTcpServer>(&server.server)) {
    auto r = co_await modbus::serve_tcp(std::move(*tcp), token);
    if (!r) co_return r.error().message();
    co_return std::nullopt;
  }
  // The variant has two alternatives and TCP was ruled out above, so this std::get cannot throw.
  auto r = co_await modbus::run_serial_session(std::move(std::get<modbus::ModbusSerialServer>(server.server)), token);
  if (!r) co_return r.error().message();
  co_return std::nullopt;
}

void ModbusTraits::ended(const Device& device, const DeviceSlot&, sim::EndedBy by, const std::string* error,
                         const sim::Outlets<ModbusTraits>& outlets) {
  // A requested stop, or an end without an error, is neither logged nor published here. Past this
  // line error is non-null, which both uses below depend on.
  if (by == sim::EndedBy::Stop || !error) return;
  const bool serial = std::holds_alternative<SlaveConnection::Serial>(device.config.connection.kind);
  log::error_fields(kLogTarget, serial ? "Modbus serial server ended" : "Modbus TCP server ended",
                    {log::Field{"device_id", device.config.id}, log::Field{"error", *error}});
  // The page learns of it only through this: the device no longer serves, with the reason.
  auto state = outlets.state;
  // Unlike started() and stopped(), which put the id in the list, a fault leaves the list empty
  // and names the device in its own field next to the reason.
  state.send(ModbusStateEvent{StateKind::Faulted, {}, device.config.id, *error});
}

// Every write of a point, changed value or not, advances the bank's change counter: that counter
// is the device's change mark.
std::optional<std::uint64_t> ModbusTraits::tick(DeviceSlot& slot, std::uint64_t t_ms) {
  // Keeps the simulation state to one user at a time, and is taken before the bank to respect the
  // lock order.
  std::lock_guard points(slot.points_lock);
  auto bank = slot.handle.bank->write();
  simulate::apply_points(slot.points, t_ms, *bank);
  // Read while the write guard is still held, so no other writer can slip in between this tick's
  // writes and the mark returned for them.
  return bank->change_counter();
}

// ---- the runtime ----

std::expected<std::shared_ptr<ModsimRuntime>, ModsimError> ModsimRuntime::create(
    ModsimProject project, std::chrono::nanoseconds request_timeout) {
  if (auto ok = project.validate(); !ok) return std::unexpected(ModsimError::project(std::move(ok.error())));
  // Refuses an empty project as well as one with several devices; the call to front() below relies
  // on this.
  if (project.devices.size() != 1) {
    return std::unexpected(ModsimError::invalid_operation(
        fmt::format("a runtime serves one device; the project holds {}", project.devices.size())));
  }
  const std::chrono::milliseconds tick = sim::tick_period(project.tick_interval_ms);
  // make_shared needs a public constructor, so only convention keeps callers to create(). A
  // runtime constructed directly would skip both checks above.
  return std::make_shared<ModsimRuntime>(
      ModbusTraits::Device{std::move(project.devices.front()), std::move(project.name), request_timeout}, tick);
}

Task<ModsimStatus> ModsimRuntime::device_statuses() const {
  // Read once, so that the active count and the device's running flag agree even if a start or
  // stop happens meanwhile.
  const bool running = is_serving();
  ModsimStatus status;
  status.project_name = device().project_name;
  status.configured_devices = 1;
  status.active_devices = running ? 1 : 0;
  status.devices.push_back(ModsimDeviceStatus{config().id, clients(), running});
  co_return status;
}

std::expected<std::shared_ptr<DeviceSlot>, ModsimError> ModsimRuntime::find_unit(std::string_view device_id,
                                                                                 std::uint8_t unit_id) const {
  // The shared pointer keeps the slot alive for the caller even if the device stops after this
  // look-up.
  auto slot = live();
  if (!slot || device_id != config().id)
    return std::unexpected(ModsimError::invalid_operation(fmt::format("unknown device '{}'", device_id)));
  // In any-unit mode every unit id leads to the same slot, and so to the same bank. On a device
  // fixed to unit 5, asking for 7 is refused.
  if (!slot->any_unit && slot->unit_id != unit_id)
    return std::unexpected(
        ModsimError::invalid_operation(fmt::format("no unit {} on device '{}'", unit_id, device_id)));
  return slot;
}

}  // namespace velk::modsim
