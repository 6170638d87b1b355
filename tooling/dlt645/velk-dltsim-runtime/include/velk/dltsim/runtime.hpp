// The DL/T 645 simulator runtime: runs the meters of one validated project (the application gives
// each started meter a runtime of its own). It owns the meter map, the four broadcast channels of
// state, frame, data and client records and, while started, the handles of every task it spawned.
//
// Lock order: lifecycle, then running, then the meter map; the tick task takes the map, then a
// meter's simulated items, then that meter's item table. The map's lock is a short blocking lock,
// never held across an await.
#pragma once

#include <velk/async/broadcast.hpp>
#include <velk/async/cancel.hpp>
#include <velk/async/mutex.hpp>
#include <velk/async/task.hpp>
#include <velk/dlt645/meter.hpp>
#include <velk/dltproject/project.hpp>
#include <velk/dltsim/events.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::dltsim {

inline constexpr std::size_t kStateChannelCapacity = 256;
inline constexpr std::size_t kFrameChannelCapacity = 4096;
inline constexpr std::size_t kDataChannelCapacity = 1024;
inline constexpr std::size_t kClientsChannelCapacity = 256;
inline constexpr std::size_t kFrameSinkCapacity = 1024;

class DltsimError {
 public:
  enum class Kind : std::uint8_t { Project, Operation, DeviceFailed };
  static DltsimError project(dltproject::DltProjectError e) { return DltsimError(Kind::Project, {}, e.message()); }
  static DltsimError operation(std::string text) { return DltsimError(Kind::Operation, {}, std::move(text)); }
  static DltsimError device_failed(std::string id, std::string text) {
    return DltsimError(Kind::DeviceFailed, std::move(id), std::move(text));
  }
  Kind kind() const { return kind_; }
  // The project error's text, "invalid DL/T 645 simulation runtime operation: {}" or
  // "device '{}' failed: {}".
  std::string message() const;

 private:
  DltsimError(Kind k, std::string id, std::string text) : kind_(k), id_(std::move(id)), text_(std::move(text)) {}
  Kind kind_;
  std::string id_;
  std::string text_;
};

// One started meter.
struct MeterEntry {
  std::shared_ptr<dlt645::MeterStore> store;
  std::atomic<std::uint32_t> clients{0};
  std::mutex simulated_lock;
  std::vector<SimulatedItem> simulated;
  std::atomic<bool> serving{true};  // false once its server ended by itself
  std::uint16_t port = 0;           // the bound TCP port; 0 on serial
};

struct MeterMap {
  mutable std::shared_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<MeterEntry>> meters;
};

struct MeterStatus {
  std::string device_id;
  bool running = false;
  std::uint32_t clients = 0;
  friend bool operator==(const MeterStatus&, const MeterStatus&) = default;
};

struct DltsimStatus {
  std::string project_name;
  std::vector<MeterStatus> meters;  // project order
  std::size_t configured = 0;
  std::size_t active = 0;
};

class DltsimRuntime {
 public:
  static std::expected<std::shared_ptr<DltsimRuntime>, DltsimError> create(dltproject::DltsimProject project);
  ~DltsimRuntime();
  DltsimRuntime(const DltsimRuntime&) = delete;
  DltsimRuntime& operator=(const DltsimRuntime&) = delete;

  // Starts every meter; a failure leaves no task, listener or open link behind.
  async::Task<std::expected<void, DltsimError>> start_device();
  // Stops what a start left running; nothing on a runtime that is not started.
  async::Task<void> stop_device();
  async::Task<DltsimStatus> status() const;
  // Started, and no meter's server ended by itself.
  bool is_serving() const;

  // The store (and its item table) of a running meter.
  std::expected<std::shared_ptr<dlt645::MeterStore>, DltsimError> device(std::string_view id) const;
  static std::expected<dlt645::DataIdentifier, DltsimError> parse_di(std::string_view text);
  void publish_data_changed(std::string device_id);

  const dltproject::DltsimProject& project() const { return *project_; }
  // TCP port a started meter listens on (the system's choice when the project asked for port 0).
  std::optional<std::uint16_t> local_port(std::string_view id) const;

  async::BroadcastReceiver<DltStateEvent> subscribe_state() const { return state_tx_.subscribe(); }
  async::BroadcastReceiver<DltFrameEvent> subscribe_frames() const { return frame_tx_.subscribe(); }
  async::BroadcastReceiver<DltDataEvent> subscribe_data() const { return data_tx_.subscribe(); }
  async::BroadcastReceiver<ClientsEvent> subscribe_clients() const { return clients_tx_.subscribe(); }

  // Lets a test bind port 0 although validation refuses it in a project.
  static std::shared_ptr<DltsimRuntime> create_unchecked(dltproject::DltsimProject project);

 private:
  struct Running;
  explicit DltsimRuntime(dltproject::DltsimProject project);

  std::shared_ptr<const dltproject::DltsimProject> project_;
  std::shared_ptr<MeterMap> meters_;
  async::BroadcastSender<DltStateEvent> state_tx_;
  async::BroadcastSender<DltFrameEvent> frame_tx_;
  async::BroadcastSender<DltDataEvent> data_tx_;
  async::BroadcastSender<ClientsEvent> clients_tx_;
  mutable async::Mutex running_lock_;
  std::unique_ptr<Running> running_;
  async::Mutex lifecycle_;
  std::atomic<bool> started_{false};
};

namespace runtime_tasks {
// One pass of the tick over every meter with simulated items: the ids of the meters whose table
// revision differs from the one `seen` holds.
std::vector<std::string> tick_pass(MeterMap& meters, std::uint64_t t_ms,
                                   std::unordered_map<std::string, std::uint64_t>& seen);
}  // namespace runtime_tasks

}  // namespace velk::dltsim
