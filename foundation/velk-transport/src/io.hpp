// Private helpers shared by the stream, tcp, udp and serial halves: deadlines,
// error mapping, socket creation with close-on-exec. Asio lives here, not in
// the public headers.
//
// g++ 12 mishandles lambda closures and brace-initialised temporaries that sit
// inside a co_await expression (they are destroyed after resumption from a
// dead stack slot): bind such arguments to a named local before awaiting.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <velk/async/task.hpp>
#include <velk/core/endpoint.hpp>
#include <velk/core/error.hpp>

namespace velk::transport::detail {

namespace asio = boost::asio;
using velk::async::Task;
using velk::core::CoreError;
using velk::core::IoError;
using velk::core::SocketAddress;
using SteadyTime = std::chrono::steady_clock::time_point;

// now + timeout; about 30 years ahead when the sum cannot be represented.
SteadyTime deadline_after(std::chrono::nanoseconds timeout);

IoError io_error_from(const boost::system::error_code& ec);
// errno of the last failed call, as an I/O error.
IoError last_os_error();

asio::ip::tcp::endpoint to_tcp(const SocketAddress& a);
asio::ip::udp::endpoint to_udp(const SocketAddress& a);
SocketAddress from_asio(const asio::ip::address& addr, unsigned short port);

// getsockname / getpeername on a raw descriptor.
std::optional<SocketAddress> local_address_of(int fd, int* err = nullptr);
std::optional<SocketAddress> peer_address_of(int fd, int* err = nullptr);

// A non-blocking, close-on-exec socket; -1 with errno set on failure.
int open_socket(bool v6, int type);

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
  bool timed_out = false;
};

// Runs one deferred I/O operation (signature void(error_code, size_t)),
// racing it against the deadline when one is given. A result the operation
// produced at the same moment as the timer fired is kept, never dropped.
template <class Op>
Task<IoResult> run_until(Op op, std::optional<SteadyTime> deadline) {
  if (!deadline) {
    auto [ec, n] = co_await std::move(op)(asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n, false};
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, *deadline);
  auto [order, ec, n, timer_ec] =
      co_await asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (order[0] == 1 && ec == asio::error::operation_aborted) co_return IoResult{{}, 0, true};
  co_return IoResult{ec, n, false};
}

}  // namespace velk::transport::detail
