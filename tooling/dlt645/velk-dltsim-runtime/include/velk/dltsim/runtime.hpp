// The DL/T 645 simulator runtime: one simulated meter on the shared simulator runtime
// (velk/sim/runtime.hpp), which owns its start and stop, its tick, its client count and its record
// channels. What is DL/T 645 here: the meter's address, password and item store with its
// simulated items, its server on TCP or a serial line, and the records it publishes.
//
// Lock order: the runtime's lifecycle, then the meter's simulated items, then its item table.
#pragma once

#include <velk/async/task.hpp>
#include <velk/dlt645/meter.hpp>
#include <velk/dlt645/server.hpp>
#include <velk/dltproject/project.hpp>
#include <velk/dltsim/events.hpp>
#include <velk/sim/runtime.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::dltsim {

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

// What a start builds for the meter.
struct MeterEntry {
  std::shared_ptr<dlt645::MeterStore> store;
  std::mutex simulated_lock;
  std::vector<SimulatedItem> simulated;
  std::uint16_t port = 0;  // the bound TCP port; 0 on serial
};

struct MeterStatus {
  std::string device_id;
  bool running = false;
  std::uint32_t clients = 0;
  friend bool operator==(const MeterStatus&, const MeterStatus&) = default;
};

struct DltsimStatus {
  std::string project_name;
  std::vector<MeterStatus> meters;  // the meter
  std::size_t configured = 0;
  std::size_t active = 0;
};

// The DL/T 645 part of the shared runtime.
struct DltTraits {
  struct Device {
    dltproject::MeterDevice meter;
    std::string project_name;
  };
  using Live = MeterEntry;
  using Server = dlt645::Dlt645Server;
  using FrameRecord = dlt645::MeterFrameRecord;
  using FrameEvent = DltFrameEvent;

  static constexpr std::string_view kLogTarget = "velk_dltsim_core::runtime";
  // Every record fills the window; at most 10 records with an error pass in one second.
  static constexpr sim::WindowedRecords kWindowed = sim::WindowedRecords::Every;

  static DltsimError already_started() { return DltsimError::operation("runtime is already started"); }
  // The meter's address, password, item table and simulated items.
  static std::expected<std::shared_ptr<MeterEntry>, DltsimError> prepare(const Device& d);
  static async::Task<std::expected<Server, DltsimError>> open(const Device& d, MeterEntry& entry,
                                                              core::FrameSink<FrameRecord> frames);
  static std::optional<async::WatchReceiver<std::uint32_t>> client_counts(const Server& s) {
    if (!s.is_tcp()) return std::nullopt;
    return s.watch_clients();
  }
  static async::Task<std::optional<std::string>> run(Server server, async::CancellationToken token);
  // A link that failed: logged and published as the meter's faulted state.
  static void ended(const Device& d, const MeterEntry&, sim::EndedBy by, const std::string* error,
                    const sim::Outlets<DltTraits>& outlets);
  static void describe(const Device& d, FrameRecord&& record, FrameEvent& event);
  // Evaluates the meter's simulated items into its table: its revision, none when it has no
  // simulated item.
  static std::optional<std::uint64_t> tick(MeterEntry& entry, std::uint64_t t_ms);
  static DltDataEvent data_record(const Device& d, const MeterEntry&) { return DltDataEvent{d.meter.id}; }
  static DltStateEvent started(const Device& d, const MeterEntry&) {
    return {DltStateEvent::Kind::Started, {d.meter.id}, {}, {}};
  }
  static DltStateEvent stopped(const Device& d, const MeterEntry&) {
    return {DltStateEvent::Kind::Stopped, {d.meter.id}, {}, {}};
  }
  static ClientsEvent clients_record(const Device& d, std::uint32_t clients) { return {d.meter.id, clients}; }
};

class DltsimRuntime : public sim::DeviceRuntime<DltTraits> {
 public:
  // Validates the project, which holds the meter the runtime serves and nothing else.
  static std::expected<std::shared_ptr<DltsimRuntime>, DltsimError> create(dltproject::DltsimProject project);
  // Lets a test bind port 0 although validation refuses it in a project.
  static std::shared_ptr<DltsimRuntime> create_unchecked(dltproject::DltsimProject project);

  // The meter runs while the runtime is started, also after its server ended with an error (its
  // faulted state says so).
  async::Task<DltsimStatus> status() const;

  // The meter as configured (the shared runtime's), and the store (with its item table) of the
  // running meter.
  using DeviceRuntime::device;
  std::expected<std::shared_ptr<dlt645::MeterStore>, DltsimError> device(std::string_view id) const;
  static std::expected<dlt645::DataIdentifier, DltsimError> parse_di(std::string_view text);
  // A command changed the meter's items.
  void publish_data_changed(std::string device_id);

  const dltproject::MeterDevice& meter() const { return device().meter; }
  // TCP port the started meter listens on (the system's choice when the project asked for port 0).
  std::optional<std::uint16_t> local_port(std::string_view id) const;

  // Made by create() only.
  DltsimRuntime(DltTraits::Device device, std::chrono::milliseconds tick_period)
      : DeviceRuntime(std::move(device), tick_period) {}
};

namespace runtime_tasks {
// One pass of the tick over a meter: its table's revision after the pass, none when it has no
// simulated item.
std::optional<std::uint64_t> tick_pass(MeterEntry& meter, std::uint64_t t_ms);
}  // namespace runtime_tasks

}  // namespace velk::dltsim
