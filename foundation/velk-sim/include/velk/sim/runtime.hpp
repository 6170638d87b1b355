// The runtime of one simulated device, the same for every protocol: its start and stop, whether
// it serves, the tick that drives its values, its client count, and the four record channels the
// application relays to the interface (state, frames, data, clients), with a fifth (calls) for a
// protocol that names one. A protocol brings a small traits type (below) that builds its server,
// describes its frame records and evaluates its points.
//
//   struct MeterTraits { ... };                       // the protocol's part, see DeviceTraits
//   sim::DeviceRuntime<MeterTraits> rt(device, 500ms);
//   auto frames = rt.subscribe_frames();               // before the start: the first records too
//   co_await rt.start_device();                        // open, spawn, announce
//   ...
//   co_await rt.stop_device();                         // cancel, await every task, announce
//
// The server publishes its frames on a core::FrameSink of its own record type. The sink feeds the
// frame channel itself: each record is described into the interface's record in its slot of that
// channel, with no second channel and no task between. So the relay's channel is the only place a
// frame record can be lost, and the relay counts and reports every loss ("lost" on the next
// record the page gets, the diagnostics' count of the event).
//
// Lock order: the lifecycle lock (held through a whole start or stop), then the live lock (held
// only to read or swap the running device's state, never across a wait).
#pragma once

#include "velk/sim/client_count.hpp"
#include "velk/sim/curve.hpp"
#include "velk/sim/frame_window.hpp"

#include <velk/async/broadcast.hpp>
#include <velk/async/cancel.hpp>
#include <velk/async/interval.hpp>
#include <velk/async/memory.hpp>
#include <velk/async/mutex.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/async/task.hpp>
#include <velk/async/watch.hpp>
#include <velk/core/frame_sink.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::sim {

// Capacities of a device's record channels. The frame channel is the largest: a request and its
// answer are two records.
struct ChannelCapacities {
  std::size_t state = 256;
  std::size_t frames = 4096;
  std::size_t data = 1024;
  std::size_t clients = 256;
  std::size_t calls = 2048;  // only for traits that name a CallEvent
};

// Which frame records the window of velk/sim/frame_window.hpp sees: every record (an error-free
// one fills the window too), only the records that carry an error, or none (every record passes).
enum class WindowedRecords : std::uint8_t { Every, WithError, None };

// How a device's server ended: by the device's stop, or by itself (a failed accept, a lost line).
enum class EndedBy : std::uint8_t { Stop, Itself };

// What a protocol brings. `Live` is what a start builds for the device (its bank or item store
// and the state of its simulated points), shared by the server, the tick and the commands.
//
//   using Device, Live, Server;                              // Server: opened, not yet run
//   using FrameRecord;                                       // what the server publishes; its
//                                                            // `error` (optional text) says why
//                                                            // a frame was refused
//   using FrameEvent;                                        // the interface's frame record; its
//                                                            // `raw` bytes bound its ring
// and the functions below; the error type and the state, data and clients records are what they
// answer.
//   static constexpr std::string_view kLogTarget;
//   static constexpr ChannelCapacities kCapacities;          // optional: ChannelCapacities{}
//   static constexpr WindowedRecords kWindowed;
//   static constexpr async::MissedTick kMissedTicks;         // optional: Skip
//   static Error already_started();
//   static std::expected<std::shared_ptr<Live>, Error> prepare(const Device&);
//       or prepare(const Device&, const Outlets&)            // live state that publishes records itself
//   static Task<std::expected<Server, Error>> open(const Device&, Live&, core::FrameSink<FrameRecord>);
//   static std::optional<async::WatchReceiver<std::uint32_t>> client_counts(const Server&);
//   static Task<std::optional<std::string>> run(Server, CancellationToken);  // the error it ended with
//   static void ended(const Device&, const Live&, EndedBy, const std::string* error, const Outlets&);
//   static void describe(const Device&, FrameRecord&&, FrameEvent&);  // sets every field
//   static std::optional<std::uint64_t> tick(Live&, std::uint64_t t_ms);  // change mark; none: nothing to report
//       or Task<std::optional<std::uint64_t>> tick(Live&, std::uint64_t)  // a pass that waits (on its server)
//   static DataEvent data_record(const Device&, const Live&);  // or `using DataEvent` where the live
//                                                              // state publishes its data records itself
//   static StateEvent started(const Device&, const Live&), stopped(const Device&, const Live&);
//   static ClientsEvent clients_record(const Device&, std::uint32_t clients);  // or `using ClientsEvent`
//                                                                             // where a side task publishes them
// Optional, for a server that takes a while to serve and has more to report:
//   using CallEvent;                                         // a fifth channel, subscribe_calls()
//   static Task<std::expected<void, Error>> until_serving(Live&);  // awaited after the server is
//                                                            // spawned, before anything else starts
//   static std::vector<Task<void>> side_tasks(const Device&, std::shared_ptr<Live>, const Outlets&,
//                                             CancellationToken);  // beside the server, until the stop
//   static constexpr std::chrono::milliseconds kStopWait;    // the stop waits that long for the server,
//                                                            // then lets it end by itself
template <class T>
concept DeviceTraits = requires {
  typename T::Device;
  typename T::Live;
  typename T::Server;
  typename T::FrameRecord;
  typename T::FrameEvent;
  { T::kLogTarget } -> std::convertible_to<std::string_view>;
  { T::kWindowed } -> std::convertible_to<WindowedRecords>;
};

// A protocol's error and records, as its functions answer them.
template <class T>
using ErrorOf = decltype(T::already_started());
template <class T>
using StateEventOf =
    decltype(T::started(std::declval<const typename T::Device&>(), std::declval<const typename T::Live&>()));

namespace detail {
template <class T>
struct DataEventOf {
  using type =
      decltype(T::data_record(std::declval<const typename T::Device&>(), std::declval<const typename T::Live&>()));
};
template <class T>
requires requires { typename T::DataEvent; }
struct DataEventOf<T> {
  using type = typename T::DataEvent;
};
}  // namespace detail

template <class T>
using DataEventOf = typename detail::DataEventOf<T>::type;
namespace detail {
template <class T>
struct ClientsEventOf {
  using type = decltype(T::clients_record(std::declval<const typename T::Device&>(), std::uint32_t{}));
};
template <class T>
requires requires { typename T::ClientsEvent; }
struct ClientsEventOf<T> {
  using type = typename T::ClientsEvent;
};

// The calls channel of traits that name a CallEvent; nothing for the others.
struct NoChannel {};
template <class T>
struct CallsOutlet {
  using type = NoChannel;
};
template <class T>
requires requires { typename T::CallEvent; }
struct CallsOutlet<T> {
  using type = async::BroadcastSender<typename T::CallEvent>;
};
}  // namespace detail

template <class T>
using ClientsEventOf = typename detail::ClientsEventOf<T>::type;

// The senders of a device's channels, for the protocol's own records (a faulted state, a
// command's data change). Sending never waits; a record nobody subscribed to is dropped.
template <class Traits>
struct Outlets {
  async::BroadcastSender<StateEventOf<Traits>> state;
  async::BroadcastSender<typename Traits::FrameEvent> frames;
  async::BroadcastSender<DataEventOf<Traits>> data;
  async::BroadcastSender<ClientsEventOf<Traits>> clients;
  [[no_unique_address]] typename detail::CallsOutlet<Traits>::type calls;
  // Whether anyone reads the traffic's and the values' records now (see record_frames_while);
  // unset: always.
  std::shared_ptr<const std::atomic<bool>> traffic_wanted;
};

// Whether records under `wanted` are to be made now.
inline bool wanted_now(const std::shared_ptr<const std::atomic<bool>>& wanted) {
  return !wanted || wanted->load(std::memory_order_relaxed);
}

namespace detail {

// What a server's frame sink is bound to: each record the server writes is admitted by the
// device's window, then described into the interface's record in its slot of the frame channel.
// Records of one group (a request and its answer) stay together.
template <class Traits>
class DescribedFrames {
 public:
  using Record = typename Traits::FrameRecord;
  using Event = typename Traits::FrameEvent;

  DescribedFrames(std::shared_ptr<const typename Traits::Device> device, async::BroadcastSender<Event> events)
      : device_(std::move(device)),
        events_(std::move(events)),
        window_(std::make_shared<Window>(FrameWindow::Clock::now())) {}

  std::size_t receiver_count() const { return events_.receiver_count(); }

  std::size_t send(Record record) {
    return send_group_with(1, [&record](std::size_t, Record& slot) { slot = std::move(record); });
  }

  // A group goes or stays as a whole, as the window judges its first record: an answer goes with
  // the request it answers, whatever the window holds.
  template <class F>
  std::size_t send_group_with(std::size_t count, F&& fill) {
    if (count == 0) return 0;
    // Written here first, per thread and reused: their buffers keep their capacity.
    thread_local std::vector<Record> scratch;
    if (scratch.size() < count) scratch.resize(count);
    for (std::size_t i = 0; i < count; ++i) fill(i, scratch[i]);
    if (!admit(scratch[0])) return 0;
    return events_.send_group_with(
        count, [this](std::size_t i, Event& slot) { Traits::describe(*device_, std::move(scratch[i]), slot); });
  }

 private:
  struct Window {
    explicit Window(FrameWindow::Clock::time_point start) : window(start) {}
    std::mutex lock;
    FrameWindow window;
  };

  // False: the window discards the record. Sessions on several threads publish at once, hence
  // the lock; it is held for the window's arithmetic only.
  bool admit(Record& r) {
    if constexpr (Traits::kWindowed == WindowedRecords::None) {
      return true;
    } else {
      if (Traits::kWindowed == WindowedRecords::WithError && !r.error) return true;
      std::optional<std::optional<std::string>> admitted;
      {
        std::lock_guard g(window_->lock);
        admitted = window_->window.admit(FrameWindow::Clock::now(), r.error);
      }
      if (!admitted) return false;
      if (*admitted != r.error) r.error = std::move(*admitted);
      return true;
    }
  }

  std::shared_ptr<const typename Traits::Device> device_;
  async::BroadcastSender<Event> events_;
  std::shared_ptr<Window> window_;
};

}  // namespace detail

// A sink whose records are described straight into `events`, as a device's server publishes them;
// with `wanted`, only while it holds. Each device runtime makes one per start; a benchmark may make
// its own for a server it runs alone.
template <class Traits>
core::FrameSink<typename Traits::FrameRecord> described_frames(
    std::shared_ptr<const typename Traits::Device> device, async::BroadcastSender<typename Traits::FrameEvent> events,
    std::shared_ptr<const std::atomic<bool>> wanted = nullptr) {
  using Sink = core::FrameSink<typename Traits::FrameRecord>;
  detail::DescribedFrames<Traits> described(std::move(device), std::move(events));
  return wanted ? Sink(std::move(described), std::move(wanted)) : Sink(std::move(described));
}

// What a test defines (one specialization of its own) to reach a runtime's internals.
template <class Tag>
struct RuntimeTestAccess;

template <DeviceTraits Traits>
class DeviceRuntime {
 public:
  using Device = typename Traits::Device;
  using Live = typename Traits::Live;
  using Error = ErrorOf<Traits>;

  // The device is kept as given; nothing is opened or spawned. The channels can be subscribed at once.
  DeviceRuntime(Device device, std::chrono::milliseconds tick_period)
      : device_(std::make_shared<const Device>(std::move(device))),
        tick_period_(tick_period),
        outlets_{async::broadcast<StateEventOf<Traits>>(kCapacities.state).first,
                 async::broadcast<typename Traits::FrameEvent>(kCapacities.frames,
                                                               async::frame_ring_bound<typename Traits::FrameEvent>())
                     .first,
                 async::broadcast<DataEventOf<Traits>>(kCapacities.data).first,
                 async::broadcast<ClientsEventOf<Traits>>(kCapacities.clients).first,
                 calls_outlet(),
                 nullptr} {}

  // Dropped while started: its token is cancelled and its tasks end by themselves; nothing waits
  // for them and no stopped record is sent.
  ~DeviceRuntime() {
    if (running_) running_->token.cancel();
    async::release_freed_memory();
  }
  DeviceRuntime(const DeviceRuntime&) = delete;
  DeviceRuntime& operator=(const DeviceRuntime&) = delete;

  // Prepares the device, opens its server, spawns the server, the client-count follower and the
  // tick, then announces the start. A failure leaves no port, link or task behind.
  async::Task<std::expected<void, Error>> start_device() {
    auto lifecycle = co_await lifecycle_.lock();
    if (running_) co_return std::unexpected(Traits::already_started());
    auto live = [this] {
      if constexpr (requires { Traits::prepare(*device_, outlets_); })
        return Traits::prepare(*device_, outlets_);
      else
        return Traits::prepare(*device_);
    }();
    if (!live) co_return std::unexpected(std::move(live.error()));
    auto frames = described_frames<Traits>(device_, outlets_.frames, frames_wanted_);
    auto server = co_await Traits::open(*device_, **live, std::move(frames));
    if (!server) co_return std::unexpected(std::move(server.error()));

    auto running = std::make_unique<Running>();
    const async::CancellationToken token = running->token;
    auto counts = Traits::client_counts(*server);
    serving_->store(true);
    running->server =
        async::spawn(serve(std::move(*server), token, device_, *live, serving_, outlets_), Traits::kLogTarget);
    if constexpr (requires { Traits::until_serving(**live); }) {
      auto serving = co_await Traits::until_serving(**live);
      if (!serving) {
        // Nothing else was spawned: the server is all there is to end.
        running->token.cancel();
        co_await join_server(running->server);
        serving_->store(false);
        co_return std::unexpected(std::move(serving.error()));
      }
    }
    if constexpr (requires { Traits::side_tasks(*device_, *live, outlets_, token); }) {
      for (auto& task : Traits::side_tasks(*device_, *live, outlets_, token))
        running->side.push_back(async::spawn(std::move(task), Traits::kLogTarget));
    }
    if constexpr (requires { Traits::clients_record(*device_, std::uint32_t{}); }) {
      if (counts) {
        auto on_count = [device = device_, clients = clients_, tx = outlets_.clients](std::uint32_t n) mutable {
          clients->store(n);
          tx.send(Traits::clients_record(*device, n));
        };
        running->side.push_back(
            async::spawn(follow_client_count(std::move(*counts), std::move(on_count), token), Traits::kLogTarget));
      }
    }
    running->tick = async::spawn(tick(tick_period_, *live, device_, outlets_.data, outlets_.traffic_wanted, token),
                                 Traits::kLogTarget);
    std::shared_ptr<Live> serving_live = std::move(*live);
    {
      std::lock_guard g(live_lock_);
      live_ = serving_live;
    }
    running_ = std::move(running);
    started_ = true;
    outlets_.state.send(Traits::started(*device_, *serving_live));
    co_return std::expected<void, Error>{};
  }

  // Cancels the start's token, awaits the server (its sessions get their stop grace), then the
  // other tasks, and announces the stop. Nothing when not started.
  async::Task<void> stop_device() {
    auto lifecycle = co_await lifecycle_.lock();
    std::unique_ptr<Running> running = std::move(running_);
    started_ = false;
    if (!running) co_return;
    running->token.cancel();
    const bool server_ended = co_await join_server(running->server);
    // A server still busy after the wait ends by itself: the tasks beside it that could be waiting
    // on it are aborted rather than awaited at its pace.
    if (!server_ended) {
      for (auto& h : running->side) h.abort();
      running->tick.abort();
    }
    for (auto& h : running->side) co_await h.join();
    co_await running->tick.join();
    std::shared_ptr<Live> live;
    {
      std::lock_guard g(live_lock_);
      live = std::move(live_);
    }
    clients_->store(0);
    outlets_.state.send(Traits::stopped(*device_, *live));
    live.reset();
    // The device's server, sessions and stores are gone: their memory goes back to the system.
    async::release_freed_memory();
  }

  bool is_started() const { return started_.load(); }
  // Started, and the server has not ended by itself (a failed accept, a lost serial line): a
  // device that is not serving is started again by stopping it first.
  bool is_serving() const { return started_.load() && serving_->load(); }
  // The client count the server last reported; 0 while stopped and on serial lines.
  std::uint32_t clients() const { return clients_->load(); }

  const Device& device() const { return *device_; }
  // What the running device serves from; none while stopped.
  std::shared_ptr<Live> live() const {
    std::lock_guard g(live_lock_);
    return live_;
  }

  // New receivers; each sees only records sent after it subscribed.
  async::BroadcastReceiver<StateEventOf<Traits>> subscribe_state() const { return outlets_.state.subscribe(); }
  async::BroadcastReceiver<typename Traits::FrameEvent> subscribe_frames() const { return outlets_.frames.subscribe(); }
  async::BroadcastReceiver<DataEventOf<Traits>> subscribe_data() const { return outlets_.data.subscribe(); }
  async::BroadcastReceiver<ClientsEventOf<Traits>> subscribe_clients() const { return outlets_.clients.subscribe(); }
  auto subscribe_calls() const requires requires { typename Traits::CallEvent; }
  { return outlets_.calls.subscribe(); }

  // The channels, for the protocol's own records (a command that changed the device's values).
  const Outlets<Traits>& outlets() const { return outlets_; }

  // The server builds frame records (and the protocol its other traffic records, such as calls),
  // and the tick and the protocol their data records, only while `wanted` holds (a page is
  // connected): a peer's traffic then costs no copy, description or text that nobody reads, and a
  // tick wakes no relay only to drop its record. Set before the start; unset, the records are
  // built whenever their channel has a receiver.
  void record_frames_while(std::shared_ptr<const std::atomic<bool>> wanted) {
    outlets_.traffic_wanted = wanted;
    frames_wanted_ = std::move(wanted);
  }

 private:
  template <class>
  friend struct RuntimeTestAccess;

  static constexpr ChannelCapacities kCapacities = [] {
    if constexpr (requires { Traits::kCapacities; })
      return ChannelCapacities(Traits::kCapacities);
    else
      return ChannelCapacities{};
  }();
  static constexpr bool kTickWaits = !std::convertible_to<
      decltype(Traits::tick(std::declval<Live&>(), std::uint64_t{})), std::optional<std::uint64_t>>;
  static constexpr async::MissedTick kMissedTicks = [] {
    if constexpr (requires { Traits::kMissedTicks; })
      return async::MissedTick(Traits::kMissedTicks);
    else
      return async::MissedTick::Skip;
  }();

  static auto calls_outlet() {
    if constexpr (requires { typename Traits::CallEvent; })
      return async::broadcast<typename Traits::CallEvent>(kCapacities.calls).first;
    else
      return detail::NoChannel{};
  }

  // Awaits the server's task, at most the traits' kStopWait when they set one: false when it was
  // left running (it has seen its token and ends by itself).
  static async::Task<bool> join_server(async::JoinHandle& server) {
    if constexpr (requires { Traits::kStopWait; }) {
      auto joined = server.join_for(std::chrono::milliseconds(Traits::kStopWait));
      co_return co_await std::move(joined);
    } else {
      co_await server.join();
      co_return true;
    }
  }

  struct Running {
    async::CancellationToken token;
    async::JoinHandle server;
    std::vector<async::JoinHandle> side;
    async::JoinHandle tick;
  };

  // Runs the server and tells the protocol how it ended; when it ends by itself (its token not
  // cancelled) the device no longer serves.
  static async::Task<void> serve(typename Traits::Server server, async::CancellationToken token,
                                 std::shared_ptr<const Device> device, std::shared_ptr<Live> live,
                                 std::shared_ptr<std::atomic<bool>> serving, Outlets<Traits> outlets) {
    auto error = co_await Traits::run(std::move(server), token);
    const EndedBy by = token.is_cancelled() ? EndedBy::Stop : EndedBy::Itself;
    if (by == EndedBy::Itself) serving->store(false);
    Traits::ended(*device, *live, by, error ? &*error : nullptr, outlets);
  }

  // Evaluates the device's points on a fixed schedule at the whole milliseconds since the task
  // began (missed ticks skipped, or delivered late where the protocol asks), and reports the
  // device whenever its change mark differs from the one seen last (so always on the first tick
  // that has one). While nobody wants the records none is sent and nothing is marked seen: the
  // first tick after a page connects reports the device.
  static async::Task<void> tick(std::chrono::milliseconds period, std::shared_ptr<Live> live,
                                std::shared_ptr<const Device> device, async::BroadcastSender<DataEventOf<Traits>> data,
                                std::shared_ptr<const std::atomic<bool>> wanted, async::CancellationToken token) {
    const auto start = std::chrono::steady_clock::now();
    async::Interval interval(period, kMissedTicks);
    std::optional<std::uint64_t> seen;
    for (;;) {
      if (token.is_cancelled()) co_return;
      auto ticked = co_await async::race(interval.tick(), &token, std::nullopt);
      if (!ticked.completed()) co_return;
      std::optional<std::uint64_t> mark;
      if constexpr (kTickWaits) {
        auto pass = Traits::tick(*live, elapsed_ms(start));
        mark = co_await std::move(pass);
      } else {
        mark = Traits::tick(*live, elapsed_ms(start));
      }
      if constexpr (requires { Traits::data_record(*device, *live); }) {
        if (!mark || mark == seen || !wanted_now(wanted)) continue;
        seen = mark;
        data.send(Traits::data_record(*device, *live));
      }
    }
  }

  std::shared_ptr<const Device> device_;
  std::chrono::milliseconds tick_period_;
  Outlets<Traits> outlets_;
  std::shared_ptr<const std::atomic<bool>> frames_wanted_;
  async::Mutex lifecycle_;
  std::unique_ptr<Running> running_;  // under lifecycle_
  std::atomic<bool> started_{false};
  std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> clients_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  mutable std::mutex live_lock_;
  std::shared_ptr<Live> live_;
};

}  // namespace velk::sim
