/*
 * Converts between the system's or Asio's forms and the library's own: timeouts become deadlines,
 * error codes become IoError, and socket addresses go both ways. The two descriptor queries share
 * one template that takes the system call as a parameter and passes its result through the
 * sockaddr conversion. Nothing here keeps state, and failures come back as empty optionals, -1 or
 * an errno value.
 */
#include "io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace velk::transport::detail {

SteadyTime deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = SteadyTime::max() - now;
  // The room is compared before adding, because the sum would overflow the clock's signed count. A
  // timeout of nanoseconds::max(), which a huge serial read_timeout saturates to, ends up here.
  if (timeout >= room) return now + std::chrono::hours(24 * 365 * 30);
  return now + std::chrono::duration_cast<SteadyTime::duration>(timeout);
}

IoError io_error_from(const boost::system::error_code& ec) {
  // Both categories carry errno numbers on Linux, so the number is kept for callers that test it,
  // as is_cancelled_io does. Asio's eof belongs to another category and is matched below.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return IoError::from_os(ec.value());
  }
  if (ec == asio::error::eof) return IoError::custom(IoError::Kind::UnexpectedEof, "unexpected end of file");
  return IoError::custom(IoError::Kind::Other, ec.message());
}

IoError last_os_error() { return IoError::from_os(errno); }

asio::ip::tcp::endpoint to_tcp(const SocketAddress& a) {
  if (a.is_v4()) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.addr.data(), 4);
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.addr.data(), 16);
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}

asio::ip::udp::endpoint to_udp(const SocketAddress& a) {
  auto t = to_tcp(a);
  return {t.address(), t.port()};
}

SocketAddress from_asio(const asio::ip::address& addr, unsigned short port) {
  SocketAddress s;
  s.port = port;
  if (addr.is_v4()) {
    s.family = SocketAddress::Family::V4;
    auto b = addr.to_v4().to_bytes();
    std::memcpy(s.addr.data(), b.data(), 4);
  } else {
    s.family = SocketAddress::Family::V6;
    auto v6 = addr.to_v6();
    auto b = v6.to_bytes();
    std::memcpy(s.addr.data(), b.data(), 16);
    s.scope_id = v6.scope_id();
  }
  return s;
}

namespace {

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& ss) {
  SocketAddress s;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    s.family = SocketAddress::Family::V4;
    std::memcpy(s.addr.data(), &in.sin_addr, 4);
    s.port = ntohs(in.sin_port);
    return s;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    s.family = SocketAddress::Family::V6;
    std::memcpy(s.addr.data(), &in6.sin6_addr, 16);
    s.port = ntohs(in6.sin6_port);
    // Port and flow label arrive in network byte order and are swapped; the scope id is already in
    // host order.
    s.flowinfo = ntohl(in6.sin6_flowinfo);
    s.scope_id = in6.sin6_scope_id;
    return s;
  }
  return std::nullopt;
}

template <class F>
std::optional<SocketAddress> address_with(F get, int fd, int* err) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  auto a = from_sockaddr(ss);
  // The call succeeded but the family is neither IPv4 nor IPv6, so errno says nothing and a code
  // is supplied.
  if (!a && err) *err = EAFNOSUPPORT;
  return a;
}

}  // namespace

std::optional<SocketAddress> local_address_of(int fd, int* err) { return address_with(::getsockname, fd, err); }
std::optional<SocketAddress> peer_address_of(int fd, int* err) { return address_with(::getpeername, fd, err); }

int open_socket(bool v6, int type) { return ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

}  // namespace velk::transport::detail
