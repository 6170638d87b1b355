// TCP client links. Logs under velk_transport::tcp.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <velk/async/runtime.hpp>

#include "link.hpp"

namespace velk::transport::detail {

// Opens outgoing TCP connections and carries out receive, send and close on the resulting links.
// open_tcp turns an endpoint into a list of addresses, parsing a literal itself and passing a name
// to resolve, then lets connect_one try them in order until one answers. The winning socket gets
// its options and moves into a TcpLink owned by a LinkShared, which tcp_recv, tcp_send and
// tcp_close later work on. Failures are returned as CoreError values.
void apply_soft_tcp_options(int fd, const TcpOptions& o, std::string_view target, std::string_view recv_msg);

namespace {

constexpr std::string_view kTcpTarget = "velk_transport::tcp";

// Either error is set or addresses holds the result. The list can be empty without an error, when
// no entry was IPv4 or IPv6, so open_tcp tests for that separately.
struct Resolved {
  std::vector<SocketAddress> addresses;
  std::optional<std::string> error;
};

// getaddrinfo on the blocking pool; the list keeps the resolver's order.
Task<Resolved> resolve(std::string host, std::uint16_t port) {
  auto work = [host = std::move(host), port]() {
    Resolved out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once for each type, and every repeat
    // would cost another connect attempt.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      // EAI_SYSTEM means the real cause is in errno, so it is read here, on the thread that made
      // the call and before another call can change it.
      out.error = rc == EAI_SYSTEM ? velk::core::os_error_text(errno) : std::string(::gai_strerror(rc));
      return out;
    }
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, p->ai_addr, std::min<std::size_t>(p->ai_addrlen, sizeof ss));
      SocketAddress a;
      // This branch leaves the family at its default, so that default has to remain V4. The port
      // is the host-order argument rather than sin_port, which is in network order.
      if (p->ai_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(a.addr.data(), &in.sin_addr, 4);
        a.port = port;
      } else if (p->ai_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        a.family = SocketAddress::Family::V6;
        std::memcpy(a.addr.data(), &in6.sin6_addr, 16);
        a.scope_id = in6.sin6_scope_id;
        a.port = port;
      } else {
        continue;
      }
      out.addresses.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
  };
  auto task = velk::async::spawn_blocking(std::move(work));
  Resolved r = co_await std::move(task);
  co_return r;
}

Task<std::expected<asio::ip::tcp::socket, CoreError>> connect_one(const SocketAddress& addr, const TcpOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  auto refused = [&](const std::string& why) {
    return CoreError::connection_refused(fmt::format("connect to {} failed: {}", addr.to_string(), why));
  };
  const int fd = open_socket(addr.is_v6(), SOCK_STREAM);
  if (fd < 0) co_return std::unexpected(refused(velk::core::os_error_text(errno)));
  boost::system::error_code ec;
  // On success the socket owns fd and closes it on every later return; on failure fd still belongs
  // to this function, hence the explicit close.
  sock.assign(addr.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(refused(io_error_from(ec).message()));
  }
  // A connect completes with an error code alone, so a count of 0 is added to give run_until an
  // (error, size) result.
  auto op = sock.async_connect(to_tcp(addr), asio::deferred([](boost::system::error_code e) {
                                 return asio::deferred.values(e, std::size_t{0});
                               }));
  auto r = co_await run_until(std::move(op), deadline_after(o.connect_timeout));
  // Tested before the error code, so that a passed deadline is reported as a timeout whatever code
  // the connect ended with.
  if (r.timed_out) co_return std::unexpected(CoreError::connection_timeout(o.connect_timeout));
  if (r.ec) co_return std::unexpected(refused(io_error_from(r.ec).message()));
  co_return std::move(sock);
}

}  // namespace

// Both parameters are references read after suspensions, so the caller must keep them alive until
// the task ends; open_endpoint does so in its own frame.
Task<std::expected<std::shared_ptr<LinkShared>, CoreError>> open_tcp(const Endpoint& ep, const TransportOptions& o) {
  std::vector<SocketAddress> addresses;
  if (auto v4 = velk::core::parse_ipv4(ep.host)) {
    addresses.push_back(SocketAddress::v4(*v4, ep.port));
  } else if (auto v6 = velk::core::parse_ipv6(ep.host)) {
    SocketAddress a;
    a.family = SocketAddress::Family::V6;
    a.addr = *v6;
    a.port = ep.port;
    addresses.push_back(a);
  } else {
    auto r = co_await resolve(ep.host, ep.port);
    if (r.error) {
      co_return std::unexpected(
          CoreError::connection_refused(fmt::format("DNS lookup for {}:{} failed: {}", ep.host, ep.port, *r.error)));
    }
    addresses = std::move(r.addresses);
  }
  if (addresses.empty()) {
    co_return std::unexpected(
        CoreError::connection_refused(fmt::format("no addresses resolved for {}:{}", ep.host, ep.port)));
  }

  std::optional<asio::ip::tcp::socket> stream;
  std::optional<CoreError> last;
  // The deadline starts afresh for each address: with three silent addresses and a timeout of 5 s
  // the open can take about 15 s. Only the last failure is kept.
  for (const auto& addr : addresses) {
    auto s = co_await connect_one(addr, o.tcp);
    if (s) {
      stream.emplace(std::move(*s));
      break;
    }
    last = std::move(s.error());
  }
  // The list was not empty, so having no stream means at least one attempt failed and last is set.
  if (!stream) co_return std::unexpected(std::move(*last));

  // finish_connect
  const int fd = stream->native_handle();
  int err = 0;
  // The peer address is required and its failure ends the open, while a missing local address is
  // tolerated and shown as "unknown".
  auto peer = peer_address_of(fd, &err);
  if (!peer) co_return std::unexpected(CoreError::io(IoError::from_os(err)));
  auto local = local_address_of(fd);
  int nodelay = o.tcp.nodelay ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) != 0) {
    co_return std::unexpected(
        CoreError::invalid_config(fmt::format("failed to set nodelay: {}", velk::core::os_error_text(errno))));
  }
  apply_soft_tcp_options(fd, o.tcp, kTcpTarget, "failed to set TCP recv buffer size");

  auto link = std::make_unique<TcpLink>(std::move(*stream));
  link->endpoint = ep;
  link->local_addr = local;
  link->local_text = local ? local->to_string() : std::string("unknown");
  link->endpoint_text = ep.to_string();
  link->peer_addr = *peer;

  auto shared = std::make_shared<LinkShared>();
  shared->kind = LinkKind::Tcp;
  shared->local_addr = local;
  shared->peer_addr = *peer;
  // Copied while link still owns the text; the next statement moves link away.
  shared->endpoint_text = link->endpoint_text;
  shared->tcp = std::move(link);
  co_return shared;
}

// Serves leftover bytes from pending before touching the socket, and does not mix the two in one
// call. With 10 pending bytes and a 4-byte buffer it returns 4 and keeps 6.
Task<Received> tcp_recv(LinkShared& l, std::span<std::uint8_t> buf) {
  TcpLink& t = *l.tcp;
  std::size_t n = 0;
  {
    // The scope ends before the co_await below: a std::mutex must not stay locked over a
    // suspension, which may resume on another thread.
    std::lock_guard lk(t.pending_mutex);
    if (!t.pending.empty()) {
      n = std::min(buf.size(), t.pending.size());
      std::memcpy(buf.data(), t.pending.data(), n);
      t.pending.erase(t.pending.begin(), t.pending.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  if (n == 0) {
    auto [ec, got] =
        co_await t.stream.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    // End of stream is the peer's orderly close; it counts as an error in the stats but gets its
    // own CoreError, apart from I/O failures.
    if (ec == asio::error::eof) {
      l.stats->count_error();
      co_return std::unexpected(
          CoreError::connection_closed(fmt::format("peer {} closed connection", t.peer_addr.to_string())));
    }
    if (ec) {
      l.stats->count_error();
      co_return std::unexpected(CoreError::io(io_error_from(ec)));
    }
    n = got;
  }
  if (n > 0) {
    l.stats->count_received(n);
    if (t.capture) {
      capture_link_chunk(t.capture, velk::capture::CaptureDirection::Rx, buf.first(n), t.endpoint_text,
                         fmt::format("{} -> {}", t.local_text, t.peer_addr.to_string()), "tcp");
    }
  }
  co_return n;
}

// One write may accept only part of the span: if 600 of 1000 bytes go out, 600 is counted and
// returned, and the caller must send the other 400. Capture of sent bytes is left to send_on.
Task<Received> tcp_send(LinkShared& l, std::span<const std::uint8_t> bytes) {
  TcpLink& t = *l.tcp;
  auto [ec, n] =
      co_await t.stream.async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    l.stats->count_error();
    co_return std::unexpected(CoreError::io(io_error_from(ec)));
  }
  l.stats->count_sent(n);
  co_return n;
}

// Ends the sending direction only, so the peer sees end of stream while the descriptor stays open
// with the link's stream.
Task<Closed> tcp_close(LinkShared& l) {
  TcpLink& t = *l.tcp;
  // ENOTCONN means the connection is already gone, which counts as closed, so the capture is still
  // shut down below.
  if (::shutdown(t.stream.native_handle(), SHUT_WR) != 0 && errno != ENOTCONN) {
    co_return std::unexpected(CoreError::io(last_os_error()));
  }
  if (t.capture) co_await velk::capture::close_all(*t.capture);
  co_return Closed{};
}

}  // namespace velk::transport::detail
