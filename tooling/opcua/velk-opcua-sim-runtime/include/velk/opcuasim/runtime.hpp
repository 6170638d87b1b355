// One running simulated OPC UA server: the server built from its configured device (namespace 0,
// the device's own nodes bound to its point state, the endpoint security), its main loop, the four
// tasks that keep it going (value tick, frames, service calls, session list) and the five record
// channels the interface listens to.
//
//   auto h = co_await OpcuaSimRuntime::prepare(device, project.tick_interval_ms, store);  // pairing
//   auto frames = (*h)->subscribe_frames();      // relays subscribe before the start
//   co_await (*h)->start_device();   // binds, serves, spawns the tasks, announces "initial state"
//   ...
//   co_await (*h)->stop_device();    // waits at most 2 s for the main loop, aborts the tasks
//
// Dropping the last reference without a stop only cancels: every task ends at its next wait.
// The server state is touched only on the server's owner (SharedServer::run); the point state is a
// short blocking lock of its own, which the value bindings take on the owner and the tick task
// elsewhere, never across a suspension.
#pragma once

#include "velk/opcuasim/device_state.hpp"
#include "velk/opcuasim/pki.hpp"
#include "velk/opcuasim/project.hpp"
#include "velk/opcuasim/value.hpp"

#include <velk/async/broadcast.hpp>
#include <velk/async/task.hpp>
#include <velk/json/value.hpp>
#include <velk/opcuasim/data_event.hpp>
#include <velk/opcuasim/events.hpp>

#include <atomic>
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
inline constexpr std::size_t kStateCapacity = 64;
inline constexpr std::size_t kDataCapacity = 4096;
inline constexpr std::size_t kCallCapacity = 2048;
inline constexpr std::size_t kFrameCapacity = 4096;
inline constexpr std::size_t kClientsCapacity = 128;
inline constexpr std::size_t kTrafficCapacity = 4096;
// The stop waits this long for the server's main loop, then lets it finish by itself.
inline constexpr std::chrono::milliseconds kStopWait{2000};
inline constexpr std::uint64_t kMinTickMs = 10;
inline constexpr std::chrono::milliseconds kCallPeriod{250};
// The frame task takes the server's chunks in batches, at most kFrameBatches of kFrameBatch at a
// time (the traffic channel's capacity), and pauses between them so that chunks gather and the
// connections wake it at most once per pause: as the relays do.
inline constexpr std::size_t kFrameBatch = 1024;
inline constexpr std::size_t kFrameBatches = kTrafficCapacity / kFrameBatch;
inline constexpr std::chrono::milliseconds kFramePause{10};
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

// The frame channel as a relay takes it: a receiver, then the records that waited for one (oldest
// first). Taken in that order under the backlog's lock, so no record falls between the two.
// `lost_before` counts the server's chunks the frame task lost (it fell behind the traffic ring)
// and nobody was told of yet: the relay takes and tells them as its own lag.
struct FrameSubscription {
  async::BroadcastReceiver<OpcuaFrameEvent> receiver;
  std::vector<OpcuaFrameEvent> backlog;
  std::shared_ptr<std::atomic<std::uint64_t>> lost_before;
};

// The service name of a request's binary encoding id ("Read" for 631), "Unknown" for any other: the
// codec's list of the services (envelope::request_service_name).
std::string_view service_name(std::uint32_t request_type_id);
// A 128-bit session id (16 bytes, most significant first) as unsigned decimal text.
std::string session_id_text(std::span<const std::uint8_t, 16> id);
// An event id as lower-case hexadecimal digits.
std::string event_id_hex(std::span<const std::uint8_t> id);

class OpcuaSimRuntime {
 public:
  // Checks the device's security against the material and assembles its server configuration;
  // nothing is bound or spawned yet, and the record channels can be subscribed at once.
  static std::expected<std::shared_ptr<OpcuaSimRuntime>, OpcuaSimError> create(
      OpcuaSimDevice device, std::uint64_t tick_interval_ms, std::optional<OpcuaPkiMaterial> material);
  // A device start's build: the pairing material of a secured device (loaded, or generated when
  // absent or invalid; on the blocking pool), then create. The answer's error is the text shown to
  // the user (the store's text, or the OpcuaSimError's message). `store` is only consulted for a
  // secured device, so its error only fails those.
  static async::Task<std::expected<std::shared_ptr<OpcuaSimRuntime>, std::string>> prepare(
      OpcuaSimDevice device, std::uint64_t tick_interval_ms, std::expected<OpcuaPkiStore, std::string> store);

  // Cancels the device's token and announces "simulated UA server dropped"; the tasks end at their
  // next wait (nothing is aborted or awaited here).
  ~OpcuaSimRuntime();
  OpcuaSimRuntime(const OpcuaSimRuntime&) = delete;
  OpcuaSimRuntime& operator=(const OpcuaSimRuntime&) = delete;

  // Binds `bind`:`port`, builds the server state (namespace 0, the device's nodes and bindings),
  // starts the main loop and waits until it serves, then spawns the tick, call, clients and frame
  // tasks and announces "initial state" on the state channel. A failure leaves nothing bound or
  // running. One start per handle.
  async::Task<std::expected<void, OpcuaSimError>> start_device();
  // Cancels the token, waits at most 2 s for the main loop (then lets it go), aborts the four
  // tasks and awaits their end, and announces "simulated UA server stopped". A later stop only
  // announces again.
  async::Task<void> stop_device();

  // Started, not cancelled, and the main loop has not ended by itself.
  bool is_serving() const;

  const OpcuaSimDevice& device() const { return device_; }
  const std::string& device_id() const { return device_.id; }
  // The bound port once started (the configured one before).
  std::uint16_t port() const;
  std::uint16_t namespace_index() const;
  // "opc.tcp://{host}:{port}", with the bound port when the configured one is 0.
  std::string endpoint_url() const;
  // The point state; null before the start.
  std::shared_ptr<DeviceState> device_state() const;
  // The running server; null before the start.
  std::shared_ptr<opcua::SharedServer> server() const;

  // Sessions (on the server's owner), then points (under the point state's lock). Abandoning it
  // (a race with a deadline) leaves nothing held.
  async::Task<OpcuaSimStatus> status() const;
  // status() abandoned after `limit`: none when the server's owner stayed busy that long.
  async::Task<std::optional<OpcuaSimStatus>> status_within(std::chrono::milliseconds limit) const;
  // The current point rows (point state only).
  std::vector<OpcuaPointRow> point_rows() const;
  async::Task<OpcuaSessionList> sessions() const;

  // The first cell whose name, else whose NodeId text, equals `point`.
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

  async::BroadcastReceiver<ServerStatusEvent> subscribe_state() const;
  // `shown`: whether the subscriber's page shows frames now (a front end is connected); while it
  // is false the server builds no frame record at all. None: always.
  FrameSubscription subscribe_frames(std::shared_ptr<const std::atomic<bool>> shown = nullptr) const;
  async::BroadcastReceiver<OpcuaCallEvent> subscribe_calls() const;
  async::BroadcastReceiver<OpcuaDataEvent> subscribe_data() const;
  async::BroadcastReceiver<OpcuaClientsEvent> subscribe_clients() const;

  struct Shared;
  struct Build;

 private:
  OpcuaSimRuntime(OpcuaSimDevice device, std::uint64_t tick_interval_ms, std::unique_ptr<Build> build);
  struct Tasks;

  OpcuaSimDevice device_;
  std::uint64_t tick_interval_ms_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Build> build_;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace velk::opcuasim
