// One running simulated OPC UA server on the shared simulator runtime (velk/sim/runtime.hpp), which
// owns its start and stop, its tick and its record channels. What is OPC UA here: the server built
// from its configured device (namespace 0, the device's own nodes bound to its point state, the
// endpoint security), the tick's history recording, the service calls and session lists the two
// tasks beside the server publish, and the frame records described straight from the server's
// traffic records.
//
//   auto h = co_await OpcuaSimRuntime::prepare(device, project.tick_interval_ms, store);  // pairing
//   auto frames = (*h)->subscribe_frames();      // relays subscribe before the start
//   co_await (*h)->start_device();   // binds, serves, spawns the tasks, announces "initial state"
//   ...
//   co_await (*h)->stop_device();    // waits at most 2 s for the main loop, ends the tasks
//
// Dropping the runtime without a stop only cancels (and announces "simulated UA server dropped"):
// every task ends at its next wait. The server state is touched only on the server's owner
// (SharedServer::run); the point state is a short blocking lock of its own, which the value
// bindings take on the owner and the tick elsewhere, never across a suspension.
#pragma once

#include "velk/opcuasim/device_state.hpp"
#include "velk/opcuasim/pki.hpp"
#include "velk/opcuasim/project.hpp"
#include "velk/opcuasim/security_setup.hpp"
#include "velk/opcuasim/value.hpp"

#include <velk/async/broadcast.hpp>
#include <velk/async/oneshot.hpp>
#include <velk/async/task.hpp>
#include <velk/json/value.hpp>
#include <velk/opcua/server.hpp>
#include <velk/opcuasim/data_event.hpp>
#include <velk/opcuasim/events.hpp>
#include <velk/sim/runtime.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::opcua {
struct SharedServer;
}

namespace velk::opcuasim {

// The details of the state records.
inline constexpr std::string_view kInitialState = "initial state";
inline constexpr std::string_view kServerStopped = "simulated UA server stopped";
inline constexpr std::string_view kServerDropped = "simulated UA server dropped";
inline constexpr std::string_view kServerExited = "server task exited unexpectedly";

// Channel capacities; a device nobody watches uses bounded memory.
inline constexpr sim::ChannelCapacities kCapacities{
    .state = 64, .frames = 4096, .data = 4096, .clients = 128, .calls = 2048};
// The stop waits this long for the server's main loop, then lets it finish by itself.
inline constexpr std::chrono::milliseconds kStopWait{2000};
inline constexpr std::uint64_t kMinTickMs = 10;
inline constexpr std::chrono::milliseconds kCallPeriod{250};
inline constexpr std::chrono::milliseconds kClientsPeriod{1000};
inline constexpr std::uint16_t kMaxEventSeverity = 999;

// One point as the interface sees it.
struct OpcuaPointRow {
  std::string name;
  std::string node_id;  // "ns=1;i=2001"
  OpcuaPointDataType data_type = OpcuaPointDataType::Double;
  OpcuaSimValue value;
  bool writable = false;
  bool historizing = false;
  bool overridden = false;
  bool operator==(const OpcuaPointRow&) const = default;
};
// {"name","nodeId","dataType","value":<value JSON>,"writable","historizing","overridden"}
void write_point_row(json::Writer& w, const OpcuaPointRow& row);
// The rows as a JSON array, in order.
std::string point_rows_json(std::span<const OpcuaPointRow> rows);
// The rows of a stopped device from its project entry: node ids "ns=1;i={2001+k}", the initial
// value as read (Null when none or it does not convert), overridden false.
std::vector<OpcuaPointRow> configured_point_rows(const OpcuaSimDevice& device);

struct OpcuaSessionList {
  std::vector<OpcuaSessionRow> sessions;
  std::uint32_t total_created = 0;
};

// A snapshot of one running device.
struct OpcuaSimStatus {
  std::string device_id;
  std::string name;
  std::string endpoint_url;
  std::string device_node_id;
  std::vector<OpcuaSessionRow> sessions;
  std::vector<OpcuaPointRow> points;
  std::uint32_t total_created = 0;
  std::uint16_t port = 0;
  std::uint16_t namespace_index = 0;
  bool running = false;
};

// The service name of a request's binary encoding id ("Read" for 631), "Unknown" for any other: the
// codec's list of the services (envelope::request_service_name).
std::string_view service_name(std::uint32_t request_type_id);
// A 128-bit session id (16 bytes, most significant first) as unsigned decimal text.
std::string session_id_text(std::span<const std::uint8_t, 16> id);
// An event id as lower-case hexadecimal digits.
std::string event_id_hex(std::span<const std::uint8_t> id);

// What a start builds for the device: its point state, the running server and where it serves.
// Written by the start before the device is announced, only read afterwards.
struct OpcuaLive {
  OpcuaLive(std::string id, async::BroadcastSender<OpcuaDataEvent> data_tx)
      : device_id(std::move(id)), data(std::move(data_tx)) {}

  std::string device_id;
  std::shared_ptr<DeviceState> device_state;
  std::shared_ptr<opcua::SharedServer> server;  // once the main loop serves
  opcua::NodeId device_node_id;
  std::string endpoint_url;  // with the bound port
  std::uint16_t port = 0;    // the bound port
  std::uint16_t namespace_index = 0;
  bool historizing = false;  // some point records its history on each tick
  // The tick's changes, kept from tick to tick: a tick allocates nothing once they have grown.
  std::vector<PointChange> changes;
  async::BroadcastSender<OpcuaDataEvent> data;
  // Whether anyone reads the tick's value records now; unset: always.
  std::shared_ptr<const std::atomic<bool>> data_wanted;
  std::optional<async::OneshotReceiver<std::shared_ptr<opcua::SharedServer>>> ready;
};

// The server bound and built, not yet serving (defined where it runs).
struct OpcuaOpenServer;

// The OPC UA part of the shared runtime.
struct OpcuaTraits {
  struct Device {
    OpcuaSimDevice device;
    SecuritySetup security;  // checked against the pairing material by create()
  };
  using Live = OpcuaLive;
  using Server = std::shared_ptr<OpcuaOpenServer>;
  using FrameRecord = opcua::ServerTraffic;
  using FrameEvent = OpcuaFrameEvent;
  using DataEvent = OpcuaDataEvent;
  using ClientsEvent = OpcuaClientsEvent;
  using CallEvent = OpcuaCallEvent;

  static constexpr std::string_view kLogTarget = "velk_opcua_sim";
  static constexpr sim::ChannelCapacities kCapacities = opcuasim::kCapacities;
  static constexpr sim::WindowedRecords kWindowed = sim::WindowedRecords::None;
  // Every due tick is delivered, late ones at once, so a source never skips a sample time.
  static constexpr async::MissedTick kMissedTicks = async::MissedTick::Burst;
  static constexpr std::chrono::milliseconds kStopWait = opcuasim::kStopWait;

  static OpcuaSimError already_started() { return OpcuaSimError::server_task_did_not_start(); }
  static std::expected<std::shared_ptr<OpcuaLive>, OpcuaSimError> prepare(const Device& d,
                                                                          const sim::Outlets<OpcuaTraits>& outlets);
  // Binds `bind`:`port` and builds the server state (namespace 0, the device's nodes and bindings).
  static async::Task<std::expected<Server, OpcuaSimError>> open(const Device& d, OpcuaLive& live,
                                                               core::FrameSink<FrameRecord> frames);
  static std::optional<async::WatchReceiver<std::uint32_t>> client_counts(const Server&) { return std::nullopt; }
  static async::Task<std::optional<std::string>> run(Server server, async::CancellationToken token);
  // The main loop is up: the tick and the commands reach its state from now on.
  static async::Task<std::expected<void, OpcuaSimError>> until_serving(OpcuaLive& live);
  // The call and session-list tasks.
  static std::vector<async::Task<void>> side_tasks(const Device& d, std::shared_ptr<OpcuaLive> live,
                                                   const sim::Outlets<OpcuaTraits>& outlets,
                                                   async::CancellationToken token);
  // A main loop that failed: "server task exited unexpectedly".
  static void ended(const Device& d, const OpcuaLive& live, sim::EndedBy by, const std::string* error,
                    const sim::Outlets<OpcuaTraits>& outlets);
  // Takes the traffic record's bytes rather than copying them.
  static void describe(const Device& d, FrameRecord&& record, FrameEvent& event);
  // Stores the points' new values and sends their data records, then records the historizing
  // points' values in the server's history.
  static async::Task<std::optional<std::uint64_t>> tick(OpcuaLive& live, std::uint64_t t_ms);
  static ServerStatusEvent started(const Device& d, const OpcuaLive& live);
  static ServerStatusEvent stopped(const Device& d, const OpcuaLive& live);
};

class OpcuaSimRuntime : public sim::DeviceRuntime<OpcuaTraits> {
 public:
  // Checks the device's security against the material; nothing is bound or spawned yet, and the
  // record channels can be subscribed at once.
  static std::expected<std::shared_ptr<OpcuaSimRuntime>, OpcuaSimError> create(
      OpcuaSimDevice device, std::uint64_t tick_interval_ms, std::optional<OpcuaPkiMaterial> material);
  // A device start's build: the pairing material of a secured device (loaded, or generated when
  // absent or invalid; on the blocking pool), then create. The answer's error is the text shown to
  // the user (the store's text, or the OpcuaSimError's message). `store` is only consulted for a
  // secured device, so its error only fails those.
  static async::Task<std::expected<std::shared_ptr<OpcuaSimRuntime>, std::string>> prepare(
      OpcuaSimDevice device, std::uint64_t tick_interval_ms, std::expected<OpcuaPkiStore, std::string> store);

  // Made by create() only.
  OpcuaSimRuntime(OpcuaTraits::Device device, std::chrono::milliseconds tick_period)
      : DeviceRuntime(std::move(device), tick_period) {}
  // Announces "simulated UA server dropped"; the shared runtime cancels what still runs.
  ~OpcuaSimRuntime();

  const OpcuaSimDevice& sim_device() const { return device().device; }
  const std::string& device_id() const { return sim_device().id; }
  // The bound port while started (the configured one otherwise).
  std::uint16_t port() const;
  std::uint16_t namespace_index() const;
  // "opc.tcp://{host}:{port}", with the bound port while started.
  std::string endpoint_url() const;
  // The point state; null while stopped.
  std::shared_ptr<DeviceState> device_state() const;
  // The running server; null while stopped.
  std::shared_ptr<opcua::SharedServer> server() const;

  // Sessions (on the server's owner), then points (under the point state's lock). Abandoning it
  // (a race with a deadline) leaves nothing held.
  async::Task<OpcuaSimStatus> status() const;
  // status() abandoned after `limit`: none when the server's owner stayed busy that long.
  async::Task<std::optional<OpcuaSimStatus>> status_within(std::chrono::milliseconds limit) const;
  // The current point rows (point state only).
  std::vector<OpcuaPointRow> point_rows() const;
  async::Task<OpcuaSessionList> sessions() const;

  // The cell named `point`, else the first whose NodeId text equals it.
  std::optional<std::size_t> find_point(std::string_view point) const;
  // Converts `value` to the point's type, pins it and announces it on the data channel:
  // PointNotFound, ValueDoesNotFit (checked before writability), WriteRefused("BadNotWritable").
  std::expected<OpcuaPointRow, OpcuaSimError> write_point(std::string_view point, const json::Value& value);
  // Gives the point back to its source (evaluated now); no data record. PointNotFound when the
  // text names no point or the point state is unusable.
  std::expected<OpcuaPointRow, OpcuaSimError> reset_override(std::string_view point);
  // Raises a BaseEventType event from the device object (severity capped at 999) into the
  // server's event queue; answers its 16-byte EventId.
  async::Task<std::vector<std::uint8_t>> raise_event(std::string source_name, std::string message,
                                                     std::uint16_t severity);
};

}  // namespace velk::opcuasim
