// Connected UDP links, with broadcast and multicast. Logs under velk_transport::udp.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include <velk/log/log.hpp>

#include "link.hpp"

namespace velk::transport::detail {

namespace {

// Opens UDP sockets bound to a free local port and connected to one peer, and moves datagrams over
// them. open_udp does the setup in a fixed order: create, bind, set options, join a group if the
// endpoint asks for one, connect. It then stores the socket in a UdpLink inside a LinkShared, on
// which udp_recv and udp_send work, updating its counters and turning socket errors into CoreError
// values. A failed buffer size only logs a warning; the other options end the open.
constexpr std::string_view kUdpTarget = "velk_transport::udp";

// Reads errno as it stands, so it has to be called before anything else that could change it.
std::string errno_text() { return velk::core::os_error_text(errno); }

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Keeps a large setting from wrapping in the cast: 4294967295 would typically become -1, but here
// gives INT_MAX, 2147483647.
int clamp_to_int(std::uint64_t v) { return v > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

}  // namespace

Task<std::expected<std::shared_ptr<LinkShared>, CoreError>> open_udp(const Endpoint& ep, const TransportOptions& o,
                                                                     std::optional<CaptureHub> capture) {
  auto peer = velk::core::endpoint::parse_ip(ep);
  if (!peer) co_return std::unexpected(peer.error());
  // The peer's family decides the socket, the wildcard bind address and the option level, so that
  // the later connect matches the socket.
  const bool v6 = peer->is_v6();
  const char* bind_text = v6 ? "[::]:0" : "0.0.0.0:0";

  const int fd = open_socket(v6, SOCK_DGRAM);
  // Takes the error number as an argument so that errno is read at the point of failure. Socket
  // creation, assign and bind all report through it.
  auto bind_failed = [&](int err) {
    return CoreError::io(velk::core::IoError::custom(
        velk::core::IoError::Kind::AddrInUse,
        fmt::format("failed to bind UDP {}: {}", bind_text, velk::core::os_error_text(err))));
  };
  if (fd < 0) co_return std::unexpected(bind_failed(errno));
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  // Until assign succeeds nothing else owns fd, so it is closed by hand; afterwards sock closes it
  // on every early return.
  if (ec) {
    ::close(fd);
    co_return std::unexpected(bind_failed(ec.value()));
  }
  // Port 0 lets the system pick a free port.
  const auto any =
      v6 ? asio::ip::udp::endpoint(asio::ip::udp::v6(), 0) : asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
  if (::bind(fd, any.data(), static_cast<socklen_t>(any.size())) != 0) co_return std::unexpected(bind_failed(errno));

  int err = 0;
  auto local = local_address_of(fd, &err);
  if (!local) co_return std::unexpected(CoreError::io(velk::core::IoError::from_os(err)));

  const auto& u = o.udp;
  // Has to come before the connect, because the system refuses to connect a UDP socket to a
  // broadcast address without this option.
  if (u.broadcast && !set_int(fd, SOL_SOCKET, SO_BROADCAST, 1)) {
    co_return std::unexpected(CoreError::invalid_config(fmt::format("failed to set broadcast: {}", errno_text())));
  }
  if (u.multicast_ttl) {
    const int ttl = clamp_to_int(*u.multicast_ttl);
    const bool ok = local->is_v6() ? set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl)
                                   : set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
    if (!ok) {
      co_return std::unexpected(
          CoreError::invalid_config(fmt::format("failed to set multicast TTL: {}", errno_text())));
    }
  }
  {
    // Written for off as well as on, so the link does not depend on the system's default.
    const int loop = u.multicast_loopback ? 1 : 0;
    const bool ok = local->is_v6() ? set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, loop)
                                   : set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, loop);
    if (!ok) {
      co_return std::unexpected(
          CoreError::invalid_config(fmt::format("failed to set multicast loopback: {}", errno_text())));
    }
  }
  // The system may refuse or limit a buffer size and the link still works without it, so a failure
  // is logged and the open goes on.
  if (u.send_buffer_size && !set_int(fd, SOL_SOCKET, SO_SNDBUF, clamp_to_int(*u.send_buffer_size))) {
    velk::log::warn_fields(kUdpTarget, "failed to set UDP send buffer size",
                           {{"error", errno_text()}, {"size", *u.send_buffer_size}});
  }
  if (u.recv_buffer_size && !set_int(fd, SOL_SOCKET, SO_RCVBUF, clamp_to_int(*u.recv_buffer_size))) {
    velk::log::warn_fields(kUdpTarget, "failed to set UDP recv buffer size",
                           {{"error", errno_text()}, {"size", *u.recv_buffer_size}});
  }

  if (ep.multicast) {
    if (auto g6 = velk::core::parse_ipv6(ep.host)) {
      // IPv6 multicast addresses all begin with the byte 0xFF: ff02::1 passes, fe80::1 is refused.
      if ((*g6)[0] != 0xFF) {
        co_return std::unexpected(CoreError::invalid_endpoint(fmt::format("{} is not a multicast address", ep.host)));
      }
      ipv6_mreq mreq{};
      std::memcpy(&mreq.ipv6mr_multiaddr, g6->data(), 16);
      // Index 0 leaves the choice of interface to the system, as INADDR_ANY does for IPv4 below.
      mreq.ipv6mr_interface = 0;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        co_return std::unexpected(
            CoreError::invalid_config(fmt::format("failed to join multicast group: {}", errno_text())));
      }
      velk::log::info_fields(kUdpTarget, "joined multicast group", {{"group", ep.host}, {"port", ep.port}});
    } else if (auto g4 = velk::core::parse_ipv4(ep.host)) {
      // No range check here: the system refuses a non-multicast group itself.
      ip_mreq mreq{};
      std::memcpy(&mreq.imr_multiaddr, g4->data(), 4);
      mreq.imr_interface.s_addr = htonl(INADDR_ANY);
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        co_return std::unexpected(
            CoreError::invalid_config(fmt::format("failed to join multicast group: {}", errno_text())));
      }
      velk::log::info_fields(kUdpTarget, "joined multicast group", {{"ip", ep.host}, {"port", ep.port}});
    } else {
      co_return std::unexpected(CoreError::invalid_endpoint(fmt::format("invalid multicast IP: {}", ep.host)));
    }
  }

  const auto peer_ep = to_udp(*peer);
  // Sends no datagram; it records the peer as the destination, so later sends need no address.
  if (::connect(fd, peer_ep.data(), static_cast<socklen_t>(peer_ep.size())) != 0) {
    co_return std::unexpected(
        CoreError::connection_refused(fmt::format("UDP connect to {} failed: {}", peer->to_string(), errno_text())));
  }

  // From here the link owns the socket; the local address was read earlier and is copied in beside
  // it.
  auto link = std::make_unique<UdpLink>(std::move(sock));
  link->local_addr = *local;
  link->peer_addr = *peer;
  link->capture = std::move(capture);
  // Selects the calls without an address in udp_recv and udp_send, so it may be set only after the
  // connect has succeeded.
  link->connected = true;

  auto shared = std::make_shared<LinkShared>();
  shared->kind = LinkKind::Udp;
  shared->local_addr = *local;
  shared->peer_addr = *peer;
  shared->endpoint_text = ep.to_string();
  shared->udp = std::move(link);
  co_return shared;
}

// Each call takes one datagram. If it is larger than buf the rest is lost: 100 bytes read into a
// 64-byte buffer return 64, and the other 36 do not come with the next call.
Task<Received> udp_recv(LinkShared& l, std::span<std::uint8_t> buf) {
  UdpLink& u = *l.udp;
  std::size_t n = 0;
  boost::system::error_code ec;
  if (u.connected) {
    std::tie(ec, n) =
        co_await u.socket.async_receive(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  } else {
    asio::ip::udp::endpoint from;
    std::tie(ec, n) = co_await u.socket.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                           asio::as_tuple(asio::use_awaitable));
  }
  // On a connected UDP socket this can also be the late result of an earlier send, such as
  // connection refused when the peer's port was closed.
  if (ec) {
    l.stats->count_error();
    co_return std::unexpected(CoreError::io(io_error_from(ec)));
  }
  // An empty datagram is valid input and not an end of stream: it is counted with n = 0 and
  // returned as success, but not captured.
  l.stats->count_received(n);
  if (u.capture && n > 0) {
    capture_link_chunk(u.capture, velk::capture::CaptureDirection::Rx, buf.first(n), u.local_addr.to_string(),
                       fmt::format("{} <- {}", u.local_addr.to_string(), u.peer_addr.to_string()), "udp");
  }
  co_return n;
}

// The whole span goes out as one datagram, so the caller's boundaries are kept and a span too
// large for a datagram fails instead of being split. send_on captures what was sent.
Task<Received> udp_send(LinkShared& l, std::span<const std::uint8_t> bytes) {
  UdpLink& u = *l.udp;
  std::size_t n = 0;
  boost::system::error_code ec;
  if (u.connected) {
    std::tie(ec, n) =
        co_await u.socket.async_send(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, n) = co_await u.socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), to_udp(u.peer_addr),
                                                      asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    l.stats->count_error();
    co_return std::unexpected(CoreError::io(io_error_from(ec)));
  }
  l.stats->count_sent(n);
  co_return n;
}

}  // namespace velk::transport::detail
