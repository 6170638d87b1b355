// The Modbus simulator runtime: one simulated slave device on the shared simulator runtime
// (velk/sim/runtime.hpp), which owns its start and stop, its tick, its client count and its record
// channels. What is Modbus here: the device's register bank with its point simulations, its
// server (TCP, RTU over TCP or a serial line) with the fault hook, and the records it publishes.
//
// Lock order: the runtime's lifecycle, then a slot's points, then that slot's bank; servers and
// the register commands take only a bank.
#pragma once

#include "velk/modbus/bank.hpp"
#include "velk/modbus/serial.hpp"
#include "velk/modbus/server.hpp"
#include "velk/modsim/events.hpp"
#include "velk/modsim/project.hpp"
#include "velk/modsim/simulate.hpp"
#include "velk/sim/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::modsim {

// Masters one device serves at once; a newcomer to a full device takes the place of the master
// that has gone longest without a whole request.
inline constexpr std::uint32_t kMaxConnectionsPerDevice = 1024;

class ModsimError {
 public:
  enum class Kind : std::uint8_t { Project, Server, InvalidOperation, Device };

  static ModsimError project(ModsimProjectError e) { return ModsimError(std::move(e)); }
  static ModsimError server(modbus::ModbusServerError e) { return ModsimError(std::move(e)); }
  static ModsimError invalid_operation(std::string text) {
    return ModsimError(Kind::InvalidOperation, {}, std::move(text));
  }
  static ModsimError device(std::string device_id, std::string message) {
    return ModsimError(Kind::Device, std::move(device_id), std::move(message));
  }

  Kind kind() const { return kind_; }
  // "invalid project: ...", the server error's text, "invalid ModSim runtime operation: {}" or
  // "device '{}' failed: {}".
  std::string message() const;
  std::string to_string() const { return message(); }

 private:
  explicit ModsimError(ModsimProjectError e) : kind_(Kind::Project), inner_(std::move(e)) {}
  explicit ModsimError(modbus::ModbusServerError e) : kind_(Kind::Server), inner_(std::move(e)) {}
  ModsimError(Kind k, std::string id, std::string text) : kind_(k), device_id_(std::move(id)), text_(std::move(text)) {}
  Kind kind_;
  std::variant<std::monostate, ModsimProjectError, modbus::ModbusServerError> inner_;
  std::string device_id_;
  std::string text_;
};

// What a start builds for the device: its bank and the simulation state that persists from tick
// to tick.
struct DeviceSlot {
  std::string device_id;
  // The simulation state, in the order of the device's points.
  std::mutex points_lock;
  std::vector<SimulatedPoint> points;
  // The device's bank (handle.bank) and its window list in custom mode; what the server and the
  // register commands use.
  modbus::BankHandle handle;
  std::uint8_t unit_id = 0;  // 0 in any-unit mode
  bool any_unit = false;
};

struct ModsimDeviceStatus {
  std::string device_id;
  std::uint32_t clients = 0;
  bool running = false;
  bool operator==(const ModsimDeviceStatus&) const = default;
};

struct ModsimStatus {
  std::string project_name;
  std::vector<ModsimDeviceStatus> devices;  // the device
  std::size_t configured_devices = 0;
  std::size_t active_devices = 0;  // 1 while its server runs
  bool operator==(const ModsimStatus&) const = default;
};

// The Modbus part of the shared runtime.
struct ModbusTraits {
  struct Device {
    SimulationDevice config;
    std::string project_name;
    // The longest a TCP session waits for one whole request or for its answer to leave.
    std::chrono::nanoseconds request_timeout = modbus::kDefaultRequestTimeout;
  };
  using Live = DeviceSlot;
  using FrameRecord = modbus::ModbusFrameRecord;
  using FrameEvent = ModbusFrameEvent;
  // A TCP-family device's server with its client count, or a serial device's.
  struct Server {
    std::variant<modbus::ModbusTcpServer, modbus::ModbusSerialServer> server;
    std::optional<async::WatchReceiver<std::uint32_t>> clients;
  };

  static constexpr std::string_view kLogTarget = "velk_modsim_core::runtime";
  // Decoded frames always pass; undecodable ones are limited to 10 a second.
  static constexpr sim::WindowedRecords kWindowed = sim::WindowedRecords::WithError;

  static ModsimError already_started() { return ModsimError::invalid_operation("runtime is already started"); }
  static std::expected<std::shared_ptr<DeviceSlot>, ModsimError> prepare(const Device& d);
  static async::Task<std::expected<Server, ModsimError>> open(const Device& d, DeviceSlot& slot,
                                                              modbus::FrameSink frames);
  static std::optional<async::WatchReceiver<std::uint32_t>> client_counts(const Server& s) { return s.clients; }
  static async::Task<std::optional<std::string>> run(Server server, async::CancellationToken token);
  static void ended(const Device& d, const DeviceSlot&, sim::EndedBy by, const std::string* error,
                    const sim::Outlets<ModbusTraits>& outlets);
  static void describe(const Device& d, FrameRecord&& record, FrameEvent& event) {
    modsim::describe(d.config.id, std::move(record), wall_clock_ms(), event);
  }
  static std::optional<std::uint64_t> tick(DeviceSlot& slot, std::uint64_t t_ms);
  static ModbusDataEvent data_record(const Device& d, const DeviceSlot& slot) {
    return ModbusDataEvent{d.config.id, {slot.unit_id}};
  }
  static ModbusStateEvent started(const Device& d, const DeviceSlot&) {
    return {StateKind::Started, {d.config.id}, {}, {}};
  }
  static ModbusStateEvent stopped(const Device& d, const DeviceSlot&) {
    return {StateKind::Stopped, {d.config.id}, {}, {}};
  }
  static ClientsEvent clients_record(const Device& d, std::uint32_t clients) { return {d.config.id, clients}; }
};

class ModsimRuntime : public sim::DeviceRuntime<ModbusTraits> {
 public:
  // Validates the project, which holds the device the runtime serves and nothing else; the
  // runtime starts stopped. Records can be subscribed at once.
  static std::expected<std::shared_ptr<ModsimRuntime>, ModsimError> create(
      ModsimProject project, std::chrono::nanoseconds request_timeout = modbus::kDefaultRequestTimeout);

  const SimulationDevice& config() const { return device().config; }

  // What runs; never waits for a start or a stop under way.
  async::Task<ModsimStatus> device_statuses() const;

  // The slot serving `unit_id` on the running device `device_id`: "unknown device '{}'" when it
  // is not this runtime's device or does not run, "no unit {} on device '{}'" for a unit it does
  // not answer for.
  std::expected<std::shared_ptr<DeviceSlot>, ModsimError> find_unit(std::string_view device_id,
                                                                    std::uint8_t unit_id) const;

  // Made by create() only.
  ModsimRuntime(ModbusTraits::Device device, std::chrono::milliseconds tick_period)
      : DeviceRuntime(std::move(device), tick_period) {}
};

}  // namespace velk::modsim
