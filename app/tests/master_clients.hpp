// Masters for load tests of the running program: many coroutine masters on one single-threaded
// io_context of the test, commands to the router awaited on it, and the record of device restarts
// that tells a master whether a lost link was the device's stop or a fault.
#pragma once

#include "router.hpp"

#include <velk/dlt645/frame.hpp>
#include <velk/iec104/asdu.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::app::testing {

namespace asio = boost::asio;
using Octets = std::vector<std::uint8_t>;

// A command through the router, its answer resumed on the caller's (single-threaded) io_context;
// an error answer when none comes within `limit`.
asio::awaitable<Answer> call(Router& router, std::string command, std::string body = "{}",
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

// Stops and starts of one device while masters work. An operation begun while the device was up
// may fail only when a stop came since; one begun while it was down may fail. Threads and
// coroutines may share one record.
class DeviceRestarts {
 public:
  // Before the stop command.
  void stopping();
  // After the start command answered: wakes every master waiting for the device.
  void started();
  // Changes at every stop and start, odd while the device is down: note it before an operation.
  std::uint64_t epoch() const;
  std::uint64_t stops() const { return (epoch() + 1) / 2; }
  // Whether a stop explains the failure of an operation begun at `epoch_then`.
  bool explains(std::uint64_t epoch_then) const;
  // Until the device is up (true) or `limit` passed (false).
  bool wait_up(std::chrono::milliseconds limit);
  // The same for a coroutine on a single-threaded io_context.
  asio::awaitable<bool> async_wait_up(std::chrono::milliseconds limit);

 private:
  bool down() const { return epoch_ % 2 == 1; }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t epoch_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

// One master's TCP link to 127.0.0.1, every operation bounded; a failed operation closes the
// link and `failure()` says what happened.
class MasterLink {
 public:
  explicit MasterLink(asio::any_io_executor ex);
  ~MasterLink();
  MasterLink(const MasterLink&) = delete;
  MasterLink& operator=(const MasterLink&) = delete;

  asio::awaitable<bool> connect(std::uint16_t port, std::chrono::milliseconds limit);
  asio::awaitable<bool> write(std::span<const std::uint8_t> octets, std::chrono::milliseconds limit);
  // Appends what arrives (at least one octet) to `in`.
  asio::awaitable<bool> read_some(Octets& in, std::chrono::milliseconds limit);
  void close();
  bool is_open() const;
  const std::string& failure() const { return failure_; }

 private:
  struct Inner;
  void arm(std::chrono::milliseconds limit);
  bool settle(const boost::system::error_code& ec, const char* what);
  std::shared_ptr<Inner> inner_;  // shared with a pending deadline's handler
  std::string failure_;
};

// A reading device on a DL/T 645 TCP meter (2007 form): one request, one whole reply.
class DltMaster {
 public:
  explicit DltMaster(asio::any_io_executor ex) : link_(ex) {}

  asio::awaitable<bool> connect(std::uint16_t port, std::chrono::milliseconds limit);
  // The reply to `request`; none when the link failed (`link_lost()`) or a reply arrived that a
  // reading device must reject (checksum, framing).
  asio::awaitable<std::optional<dlt645::Dlt645Frame>> ask(const dlt645::Dlt645Frame& request,
                                                          std::chrono::milliseconds limit);
  bool is_open() const { return link_.is_open(); }
  bool link_lost() const { return lost_; }
  const std::string& failure() const { return failure_; }
  void close() { link_.close(); }

 private:
  MasterLink link_;
  dlt645::FrameReader reader_{dlt645::AddressWidth::V2007};
  bool lost_ = false;
  std::string failure_;
};

// An IEC 104 controlling station: STARTDT, I frames numbered and acknowledged as a master does
// (an S frame every 8 received and before it waits), TESTFR answered. A frame out of sequence
// is a failure: the station lost or repeated one.
class Iec104Master {
 public:
  explicit Iec104Master(asio::any_io_executor ex) : link_(ex) {}

  // Connects and starts data transfer.
  asio::awaitable<bool> connect(std::uint16_t port, std::chrono::milliseconds limit);
  asio::awaitable<bool> send(const iec104::Asdu& asdu, std::chrono::milliseconds limit);
  // The next ASDU the station sends.
  asio::awaitable<std::optional<iec104::Asdu>> next(std::chrono::milliseconds limit);
  const std::string& failure() const { return failure_; }
  void close() { link_.close(); }

 private:
  asio::awaitable<std::optional<Octets>> next_apdu(std::chrono::milliseconds limit);
  asio::awaitable<bool> ack(std::chrono::milliseconds limit);
  MasterLink link_;
  Octets in_;
  std::uint16_t ns_ = 0;
  std::uint16_t nr_ = 0;
  unsigned unacked_ = 0;
  std::string failure_;
};

}  // namespace velk::app::testing
