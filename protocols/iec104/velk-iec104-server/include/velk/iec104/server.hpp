// The TCP server of one simulated station: the shared server skeleton of velk-transport accepts
// masters and runs one link session per connection on the station. The session drives the link
// state machine of velk-iec104-core over the socket; the station answers its requests.
#pragma once

#include "velk/async/cancel.hpp"
#include "velk/async/clock.hpp"
#include "velk/async/task.hpp"
#include "velk/async/watch.hpp"
#include "velk/iec104/link.hpp"
#include "velk/iec104/station.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velk::transport {
class StreamListener;
class StreamConnection;
class SessionWatch;
class ConnectionBudget;
}  // namespace velk::transport

namespace velk::iec104 {

inline constexpr const char* kServerLogTarget = "velk_iec104_server";
// How long a session sleeps at most without traffic: spontaneous data arrives on its own wake-up,
// this bounds timer lateness only.
inline constexpr std::chrono::milliseconds kMaxSleep{200};
inline constexpr const char* kServerExitOk = "服务器正常退出";

struct Iec104Server {
  std::shared_ptr<transport::StreamListener> listener;
  LinkParams link;
  // Masters connected now; each change is also published on `clients_tx` (when set).
  std::shared_ptr<std::atomic<std::uint32_t>> clients = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<async::WatchSender<std::uint32_t>> clients_tx;
  // Told about each transient accept error before the retry; empty: logged here.
  std::function<void(const core::CoreError&)> on_transient_accept_error;
  // Empty: the process's connection budget.
  std::shared_ptr<transport::ConnectionBudget> budget;
  const async::Clock* clock = &async::system_clock();

  // Binds "tcp://{host}:{port}" with the link's connection limit (port 0: the system picks one).
  static async::Task<std::expected<Iec104Server, LinkError>> bind(std::uint16_t port, LinkParams link,
                                                                  std::string host = "0.0.0.0");
  // The bound port (0 when it cannot be read).
  std::uint16_t port() const;

  // Serves until the token is cancelled (success, after every session has closed its connection or
  // was cut off after the stop grace) or accepting fails for good (the transport error).
  async::Task<std::expected<void, LinkError>> run(std::shared_ptr<Station> station,
                                                  async::CancellationToken token) const;
};

// One master's connection until the token is cancelled (success) or the link ends (its error).
async::Task<std::expected<void, LinkError>> run_session(transport::StreamConnection conn, LinkParams link,
                                                        std::shared_ptr<Station> station,
                                                        async::CancellationToken token, transport::SessionWatch watch,
                                                        const async::Clock& clock = async::system_clock());

// The status detail after the server's end: "服务器正常退出" or "服务器退出:{}" with the error.
std::string server_exit_detail(const std::expected<void, LinkError>& result);
// The same from the error's text (none: a clean end).
std::string server_exit_detail(const std::string* error);

}  // namespace velk::iec104
