// The meter server: puts one simulated meter on a TCP listener (any number of masters, one session
// per connection) or on a serial line (one session on the line itself), and keeps it there until it
// is stopped. Asio stays in the .cpp.
#pragma once

#include <velk/async/cancel.hpp>
#include <velk/async/task.hpp>
#include <velk/async/watch.hpp>
#include <velk/core/endpoint.hpp>
#include <velk/dlt645/meter.hpp>
#include <velk/transport/options.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velk::transport {
class StreamListener;
class Transport;
}  // namespace velk::transport

namespace velk::dlt645 {

// Connections one TCP meter serves at once; a newcomer to a full meter takes the place of the
// connection that has gone longest without a whole frame among those the meter has never answered,
// and is turned away when answered reading devices hold every place.
inline constexpr std::uint32_t kMaxMeterConnections = 64;

namespace detail {
struct ServerState;
}

// One meter's link, settings and store. Cheap to copy (a shared handle); run it once.
class Dlt645Server {
 public:
  // Binds "tcp://host:port" (port 0: the system chooses); run() serves at most
  // kMaxMeterConnections connections, without a limit on waiting for a request.
  static async::Task<std::expected<Dlt645Server, Dlt645ServerError>> bind_tcp(core::Endpoint endpoint,
                                                                              Dlt645ServerConfig config,
                                                                              std::shared_ptr<MeterStore> store);
  // Opens a "serial://" link with its line settings.
  static async::Task<std::expected<Dlt645Server, Dlt645ServerError>> open_serial(std::string uri,
                                                                                 Dlt645ServerConfig config,
                                                                                 std::shared_ptr<MeterStore> store);

  // TCP: accepts and serves until `stop` is cancelled (then sessions waiting for a request end at
  // once, the others get a short grace and are aborted after it) or accepting fails for good.
  // Serial: serves the line until `stop` is cancelled or the line fails; a request that cannot be
  // handled is published as rejected and the line goes on. A normal end closes the line.
  async::Task<std::expected<void, Dlt645ServerError>> run(async::CancellationToken stop) const;

  bool is_tcp() const;
  // TCP: the bound port.
  std::optional<std::uint16_t> local_port() const;
  const std::shared_ptr<MeterStore>& store() const;
  const Dlt645ServerConfig& config() const;
  // Open TCP connections (always 0 on serial), and a watch that carries every change.
  std::uint32_t clients() const;
  async::WatchReceiver<std::uint32_t> watch_clients() const;

 private:
  explicit Dlt645Server(std::shared_ptr<detail::ServerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ServerState> s_;
};

// A running meter: owns the run task of one Dlt645Server. Not running once the task has ended for
// any reason; a new server can then be started in its place.
class MeterServer {
 public:
  // Told once, from the run task, when it ends by itself or by a stop: with the error when the
  // run failed (accepting failed for good, the serial line failed), none for a normal end (a stop,
  // or a serial line whose far end went away). Not called when the handle aborts the task.
  using EndHook = std::function<void(const std::optional<Dlt645ServerError>&)>;

  // Spawns the run task under a child of `stop`: cancelling `stop` stops the meter too.
  static std::unique_ptr<MeterServer> start(Dlt645Server server, const async::CancellationToken& stop,
                                            EndHook on_end = {});
  ~MeterServer();  // aborts the run task if it still runs

  bool running() const;
  // Cancels the meter's token and waits for the run task (bounded by the sessions' stop grace).
  async::Task<void> stop();
  const Dlt645Server& server() const { return server_; }

  // Made by start() only.
  struct Key {
   private:
    friend class MeterServer;
    Key() = default;
  };
  MeterServer(Key, Dlt645Server server, async::CancellationToken token);

 private:
  struct Run;
  Dlt645Server server_;
  async::CancellationToken token_;
  std::shared_ptr<Run> run_;
};

}  // namespace velk::dlt645
