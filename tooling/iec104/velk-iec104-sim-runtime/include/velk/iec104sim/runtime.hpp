// One running station of the IEC 104 simulator: the station built from its configured device,
// its TCP server, the four record channels the interface listens to (status, frames, data,
// client count) and the tick task that drives its value curves.
//
//   auto h = Iec104SimRuntime::create(device, project.tick_interval_ms);   // checked, not bound
//   auto state = (*h)->subscribe_state();                                   // before the start
//   co_await (*h)->start_device();   // binds, spawns the tasks, announces "监听中"
//   ...
//   co_await (*h)->stop_device();    // "服务器正常退出" from the server task, then "已停止"
//
// Dropping the last reference without a stop cancels and aborts every task without waiting.
#pragma once

#include "velk/iec104sim/events.hpp"
#include "velk/iec104sim/project.hpp"

#include "velk/async/broadcast.hpp"
#include "velk/async/task.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::iec104 {
class Station;
}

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

// The two record streams the runtime derives from the station (frames from the link sessions'
// frame sink, data from the change broadcast): what their forwarders lose when they fall behind
// is logged and handed to a `CountLost`, which the application adds to the diagnostics.
enum class RecordStream : std::uint8_t { Frames, Data };
using CountLost = std::function<void(RecordStream stream, std::uint64_t n)>;

// Describes each frame record into `frame_tx` (only while it has a receiver); on lag logs WARN
// "iec104-sim frame receiver lagged" {skipped}, counts the loss and goes on. Ends when the sink closes.
async::Task<void> frame_forward_task(std::string id, async::BroadcastReceiver<iec104::LinkFrameRecord> frames,
                                     async::BroadcastSender<IecFrameEvent> frame_tx, CountLost count_lost);
// Turns each change into data records; on lag logs WARN "iec104-sim data receiver lagged" {skipped},
// counts the loss and goes on. Ends when the change broadcast closes.
async::Task<void> data_forward_task(std::string id,
                                    async::BroadcastReceiver<std::shared_ptr<const iec104::Asdu>> changes,
                                    async::BroadcastSender<IecDataEvent> data_tx, CountLost count_lost);

// Channel capacities of a station's records.
inline constexpr std::size_t kStateCapacity = 64;
inline constexpr std::size_t kDataCapacity = 4096;
inline constexpr std::size_t kFrameCapacity = 2048;
inline constexpr std::size_t kClientsCapacity = 256;

class Iec104SimRuntime {
 public:
  // Checks the device and builds its station; nothing is bound or spawned yet, and the record
  // channels can be subscribed at once.
  static std::expected<std::shared_ptr<Iec104SimRuntime>, Iec104SimError> create(Iec104SimDevice device,
                                                                                 std::uint64_t tick_interval_ms);
  ~Iec104SimRuntime();
  Iec104SimRuntime(const Iec104SimRuntime&) = delete;
  Iec104SimRuntime& operator=(const Iec104SimRuntime&) = delete;

  // Binds "tcp://0.0.0.0:{port}", spawns the server, forwarding and tick tasks and announces
  // "监听中". A failure leaves nothing bound or running. One start per handle.
  async::Task<std::expected<void, Iec104SimError>> start_device();
  // Ends the server (waiting for it), aborts the other tasks and announces "已停止". Only the
  // first stop of a started handle does anything.
  async::Task<void> stop_device();

  // Started, not stopped, and the server has not ended by itself.
  bool is_serving() const;
  DeviceView device_view() const;

  const Iec104SimDevice& device() const { return device_; }
  const std::shared_ptr<iec104::Station>& station() const;
  // The bound port once started (the configured one before).
  std::uint16_t port() const;

  // Where the forwarders' losses are counted (besides `lost(stream)`); set before the start.
  void count_lost_with(CountLost count) { count_lost_ = std::move(count); }
  // The sessions build frame records only while `wanted` holds (a page shows the traffic): a
  // master's traffic then costs no copy, description or text that nobody reads. Set before the
  // start; unset, the records are built whenever the frame channel has a receiver.
  void record_frames_while(std::shared_ptr<const std::atomic<bool>> wanted) { frames_wanted_ = std::move(wanted); }
  // Records the forwarders lost since the start.
  std::uint64_t lost(RecordStream stream) const;

  // Sets a configured point from a number: the point's checks first ("配置无效:{}" with their
  // message), "IOA {} 不在点表" for an address the station does not have. Published at once.
  std::expected<void, Iec104SimError> set_value(std::uint32_t ioa, double value);

  async::BroadcastReceiver<ServerStatusEvent> subscribe_state() const;
  async::BroadcastReceiver<IecFrameEvent> subscribe_frames() const;
  async::BroadcastReceiver<IecDataEvent> subscribe_data() const;
  async::BroadcastReceiver<IecClientsEvent> subscribe_clients() const;

  struct Shared;

 private:
  Iec104SimRuntime(Iec104SimDevice device, std::uint64_t tick_interval_ms, std::shared_ptr<Shared> shared);
  struct Tasks;

  Iec104SimDevice device_;
  std::uint64_t tick_interval_ms_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Tasks> tasks_;
  CountLost count_lost_;
  std::shared_ptr<const std::atomic<bool>> frames_wanted_;
};

}  // namespace velk::iec104sim
