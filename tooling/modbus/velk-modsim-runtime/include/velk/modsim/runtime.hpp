// The Modbus simulator runtime: runs the simulated slave devices of one validated project.
//
// It owns the device table (one register bank per device with its point simulations and client
// count), the four broadcast channels of state, frame, data and client records, and while started
// the handles of every task it spawned. `start_device` starts every device of the project;
// `stop_device` cancels and awaits everything a start left running. Dropping a runtime stops
// nothing: the owner always stops it first.
//
// Lock order: lifecycle, then running, then the device table; the tick task takes the table, then
// a slot's points, then that slot's bank; servers take only a bank; the register commands take the
// table and then a bank. The table lock is a short synchronous lock, never held across a wait.
#pragma once

#include "velk/async/broadcast.hpp"
#include "velk/async/mutex.hpp"
#include "velk/async/task.hpp"
#include "velk/modbus/bank.hpp"
#include "velk/modbus/server.hpp"
#include "velk/modsim/events.hpp"
#include "velk/modsim/project.hpp"
#include "velk/modsim/simulate.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velk::modsim {

// Channel capacities: the frame channel is the largest because every request can give two records.
inline constexpr std::size_t kStateChannelCapacity = 256;
inline constexpr std::size_t kFrameChannelCapacity = 4096;
inline constexpr std::size_t kDataChannelCapacity = 1024;
inline constexpr std::size_t kClientsChannelCapacity = 256;
inline constexpr std::size_t kGarbageChannelCapacity = 256;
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

// One device's entry in the device table.
struct DeviceSlot {
  std::string device_id;
  // The simulation state that persists from tick to tick, in the order of the device's points.
  std::mutex points_lock;
  std::vector<SimulatedPoint> points;
  // The device's bank (handle.bank) and its window list in custom mode; what servers and the
  // register commands use.
  modbus::BankHandle handle;
  // The client count as last published by the device's client-count task; 0 for serial devices.
  std::atomic<std::uint32_t> clients{0};
  std::uint8_t unit_id = 0;  // 0 in any-unit mode
  bool any_unit = false;
  // False once the device's server task has ended by itself (a failed accept, a lost serial port).
  std::atomic<bool> server_running{true};
};

// The device table: slots in project order, found by id.
struct DeviceTable {
  mutable std::shared_mutex lock;
  std::vector<std::shared_ptr<DeviceSlot>> slots;
  std::unordered_map<std::string, std::shared_ptr<DeviceSlot>> by_id;
};

struct ModsimDeviceStatus {
  std::string device_id;
  std::uint32_t clients = 0;
  bool running = false;
  bool operator==(const ModsimDeviceStatus&) const = default;
};

struct ModsimStatus {
  std::string project_name;
  std::vector<ModsimDeviceStatus> devices;  // one per project device, in project order
  std::size_t configured_devices = 0;
  std::size_t active_devices = 0;  // devices whose server runs
  bool operator==(const ModsimStatus&) const = default;
};

namespace detail {
struct PendingServers;
}  // namespace detail

class ModsimRuntime {
 public:
  // Validates the project; the runtime starts stopped. Records can be subscribed at once.
  static std::expected<std::shared_ptr<ModsimRuntime>, ModsimError> create(ModsimProject project);

  ~ModsimRuntime();
  ModsimRuntime(const ModsimRuntime&) = delete;
  ModsimRuntime& operator=(const ModsimRuntime&) = delete;

  // Starts every device of the project. A failure leaves no bound port, open link or task.
  async::Task<std::expected<void, ModsimError>> start_device();
  // Stops everything a start left running and waits for every task; nothing when not started.
  async::Task<void> stop_device();
  // What runs. Takes `running` and the table lock only briefly; abandoning it (abort, deadline)
  // leaves every lock released.
  async::Task<ModsimStatus> device_statuses() const;

  const ModsimProject& project() const { return *project_; }
  bool is_started() const { return started_.load(); }
  // Started, and no device's server has ended by itself (a failed accept, a lost serial port).
  // A runtime that is not serving is started again by stopping it first.
  bool is_serving() const;

  // The device table, for the register commands: lock it (shared) around `unit_bank` and the
  // bank operation that follows.
  const std::shared_ptr<DeviceTable>& devices() const { return devices_; }
  // The slot serving `unit_id` on device `device_id`; the caller holds the table's lock.
  static std::expected<std::shared_ptr<DeviceSlot>, ModsimError> unit_bank(const DeviceTable& table,
                                                                           std::string_view device_id,
                                                                           std::uint8_t unit_id);
  // The same, taking the table's lock for the look-up only.
  std::expected<std::shared_ptr<DeviceSlot>, ModsimError> find_unit(std::string_view device_id,
                                                                    std::uint8_t unit_id) const;

  // New receivers; each sees only records sent after it subscribed.
  async::BroadcastReceiver<ModbusStateEvent> subscribe_state() const { return state_events_.subscribe(); }
  async::BroadcastReceiver<ModbusFrameEvent> subscribe_frames() const { return frame_events_.subscribe(); }
  async::BroadcastReceiver<ModbusDataEvent> subscribe_data() const { return data_events_.subscribe(); }
  async::BroadcastReceiver<ClientsEvent> subscribe_clients() const { return clients_events_.subscribe(); }

  // For tests: the request time limit of TCP sessions (30 s by default), read at each start.
  void set_request_timeout(std::chrono::nanoseconds limit) { request_timeout_ = limit; }

 private:
  struct Running;
  friend struct ModsimRuntimeTestAccess;

  explicit ModsimRuntime(ModsimProject project);
  async::Task<std::expected<void, ModsimError>> start_locked();
  std::unique_ptr<Running> launch(const ModsimProject& project, detail::PendingServers& pending,
                                  const async::CancellationToken& token);

  std::shared_ptr<const ModsimProject> project_;
  std::shared_ptr<DeviceTable> devices_;
  async::BroadcastSender<ModbusStateEvent> state_events_;
  async::BroadcastSender<ModbusFrameEvent> frame_events_;
  async::BroadcastSender<ModbusDataEvent> data_events_;
  async::BroadcastSender<ClientsEvent> clients_events_;
  mutable async::Mutex running_lock_;
  std::unique_ptr<Running> running_;
  async::Mutex lifecycle_;
  std::atomic<bool> started_{false};
  std::chrono::nanoseconds request_timeout_ = modbus::kDefaultRequestTimeout;
};

// The runtime's tasks, spawned by `start_device`; exposed for tests.
namespace runtime_tasks {

async::Task<void> tick_task(std::chrono::nanoseconds period, std::shared_ptr<DeviceTable> devices,
                            async::BroadcastSender<ModbusDataEvent> data_tx, async::CancellationToken token);
async::Task<void> garbage_forwarder(std::string device_id, async::BroadcastReceiver<modbus::GarbageFrame> garbage,
                                    async::BroadcastSender<ModbusFrameEvent> frame_tx, async::CancellationToken token);

}  // namespace runtime_tasks

}  // namespace velk::modsim
