// The IEC 104 simulator runtime: one station on the shared simulator runtime (velk/sim/runtime.hpp),
// which owns its start and stop, its tick, its client count and its record channels. What is
// IEC 104 here: the station built from the configured device at each start, its TCP server, the
// records it publishes and its value curves.
//
//   auto h = Iec104SimRuntime::create(device, project.tick_interval_ms);   // checked, not bound
//   auto state = (*h)->subscribe_state();                                   // before the start
//   co_await (*h)->start_device();   // binds, spawns the tasks, announces "监听中"
//   ...
//   co_await (*h)->stop_device();    // "服务器正常退出" as the server ends, then "已停止"
//
// The sessions' frame records and the station's changes are described straight into the frame and
// data channels: the relays' receivers are the only places a record can be lost.
#pragma once

#include "velk/iec104sim/events.hpp"
#include "velk/iec104sim/project.hpp"
#include "velk/iec104sim/simulate.hpp"

#include <velk/async/task.hpp>
#include <velk/async/watch.hpp>
#include <velk/iec104/server.hpp>
#include <velk/iec104/station.hpp>
#include <velk/sim/runtime.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::iec104sim {

inline constexpr std::string_view kListening = "监听中";
inline constexpr std::string_view kStopped = "已停止";

class Iec104SimError {
 public:
  enum class Kind : std::uint8_t { Transport, Config, MissingIoa };
  static Iec104SimError transport(std::string text) { return {Kind::Transport, std::move(text), 0}; }
  static Iec104SimError config(std::string text) { return {Kind::Config, std::move(text), 0}; }
  static Iec104SimError missing_ioa(std::uint32_t ioa) { return {Kind::MissingIoa, {}, ioa}; }

  Kind kind() const { return kind_; }
  // "传输错误:{}", "配置无效:{}" or "IOA {} 不在点表".
  std::string message() const;

 private:
  Iec104SimError(Kind k, std::string text, std::uint32_t ioa) : kind_(k), text_(std::move(text)), ioa_(ioa) {}
  Kind kind_;
  std::string text_;
  std::uint32_t ioa_;
};

// One configured point as a running station holds it now.
struct PointView {
  std::uint32_t ioa = 0;
  PointKind kind = PointKind::Single;
  std::uint8_t ti = 0;
  std::optional<double> value;
  std::uint8_t quality = 0;
  bool writable = false;
  bool simulate = false;
};

struct DeviceView {
  std::string name;
  std::string id;
  std::uint16_t port = 0;
  std::uint16_t common_addr = 0;
  std::uint32_t clients = 0;
  bool running = false;
  std::vector<PointView> points;  // configured order
};

// Channel capacities of a station's records.
inline constexpr std::size_t kStateCapacity = 64;
inline constexpr std::size_t kDataCapacity = 4096;
inline constexpr std::size_t kFrameCapacity = 2048;
inline constexpr std::size_t kClientsCapacity = 256;

// What a start builds: the station, the curves of its simulated points and the bound port.
struct StationEntry {
  struct Simulated {
    simulate::PointSimState state;
    Iec104SimPoint point;  // the configured point the curve's values are checked against
  };
  std::shared_ptr<iec104::Station> station;
  std::vector<Simulated> simulated;  // driven by the tick alone
  std::atomic<std::uint16_t> port{0};
};

// The IEC 104 part of the shared runtime.
struct Iec104Traits {
  using Device = Iec104SimDevice;
  using Live = StationEntry;
  struct Server {
    iec104::Iec104Server server;
    std::shared_ptr<iec104::Station> station;
    async::WatchReceiver<std::uint32_t> clients;
  };
  using FrameRecord = iec104::LinkFrameRecord;
  using FrameEvent = IecFrameEvent;
  // One record per information object, published by the station itself as it changes.
  using DataEvent = IecDataEvent;

  static constexpr std::string_view kLogTarget = "velk_iec104_sim";
  static constexpr sim::ChannelCapacities kCapacities{
      .state = kStateCapacity, .frames = kFrameCapacity, .data = kDataCapacity, .clients = kClientsCapacity};
  // Every frame record reaches the page, error or not.
  static constexpr sim::WindowedRecords kWindowed = sim::WindowedRecords::None;
  // Late ticks are delivered at once, so a curve never skips a sample time.
  static constexpr async::MissedTick kMissedTicks = async::MissedTick::Burst;

  static Iec104SimError already_started() { return Iec104SimError::config("station already started"); }
  // The station with its configured values; its changes go to the data channel as they happen.
  static std::expected<std::shared_ptr<StationEntry>, Iec104SimError> prepare(
      const Device& d, const sim::Outlets<Iec104Traits>& outlets);
  // Binds "tcp://0.0.0.0:{port}".
  static async::Task<std::expected<Server, Iec104SimError>> open(const Device& d, StationEntry& entry,
                                                                 core::FrameSink<FrameRecord> frames);
  static std::optional<async::WatchReceiver<std::uint32_t>> client_counts(const Server& s) { return s.clients; }
  static async::Task<std::optional<std::string>> run(Server server, async::CancellationToken token);
  // Every end of the server is announced: "服务器正常退出" or "服务器退出:{}".
  static void ended(const Device& d, const StationEntry& entry, sim::EndedBy by, const std::string* error,
                    const sim::Outlets<Iec104Traits>& outlets);
  static void describe(const Device& d, FrameRecord&& record, FrameEvent& event) {
    describe_frame(d.id, std::move(record), event);
  }
  // Stores each curve's value in its point (the station publishes it); none: the records are the
  // station's own.
  static std::optional<std::uint64_t> tick(StationEntry& entry, std::uint64_t t_ms);
  static ServerStatusEvent started(const Device& d, const StationEntry& entry) {
    return {d.id, true, entry.port.load(), std::string(kListening)};
  }
  static ServerStatusEvent stopped(const Device& d, const StationEntry& entry) {
    return {d.id, false, entry.port.load(), std::string(kStopped)};
  }
  static IecClientsEvent clients_record(const Device& d, std::uint32_t clients) { return {d.id, clients}; }
};

class Iec104SimRuntime : public sim::DeviceRuntime<Iec104Traits> {
 public:
  // Checks the device; nothing is bound or spawned yet, and the record channels can be subscribed
  // at once.
  static std::expected<std::shared_ptr<Iec104SimRuntime>, Iec104SimError> create(Iec104SimDevice device,
                                                                                 std::uint64_t tick_interval_ms);

  DeviceView device_view() const;
  // The running station; none while stopped.
  std::shared_ptr<iec104::Station> station() const;
  // The bound port once started (the configured one before).
  std::uint16_t port() const;

  // Sets a configured point of the running station from a number: the point's checks first
  // ("配置无效:{}" with their message), "IOA {} 不在点表" for an address the station does not have.
  // Published at once.
  std::expected<void, Iec104SimError> set_value(std::uint32_t ioa, double value);

  // Made by create() only.
  Iec104SimRuntime(Iec104SimDevice device, std::chrono::milliseconds tick_period)
      : DeviceRuntime(std::move(device), tick_period) {}
};

}  // namespace velk::iec104sim
