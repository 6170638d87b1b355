// The link records behind a Transport and the per-kind operations that the
// dispatch in transport.cpp calls with the link's lock held.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <velk/async/mutex.hpp>
#include <velk/transport/transport.hpp>

#include "io.hpp"

namespace velk::transport::detail {

using velk::capture::CaptureHub;

struct TcpLink {
  explicit TcpLink(asio::ip::tcp::socket s) : stream(std::move(s)) {}
  asio::ip::tcp::socket stream;
  Endpoint endpoint;
  std::string local_text;
  std::string endpoint_text;
  SocketAddress peer_addr;
  std::optional<SocketAddress> local_addr;
  // Served before the stream; empty at open and nothing in this system fills it.
  std::mutex pending_mutex;
  std::vector<std::uint8_t> pending;
  std::optional<CaptureHub> capture;
};

struct UdpLink {
  explicit UdpLink(asio::ip::udp::socket s) : socket(std::move(s)) {}
  asio::ip::udp::socket socket;
  SocketAddress local_addr;
  SocketAddress peer_addr;
  std::optional<CaptureHub> capture;
  bool connected = true;
};

struct SerialLink {
  explicit SerialLink(asio::posix::stream_descriptor p) : port(std::move(p)) {}
  asio::posix::stream_descriptor port;
  std::string port_name;
  SerialOptions settings;
  std::optional<CaptureHub> capture;
};

struct LinkShared {
  velk::async::Mutex mutex;
  LinkKind kind = LinkKind::Tcp;
  std::shared_ptr<LinkStats> stats = std::make_shared<LinkStats>();
  // Copies made at open, readable without the lock.
  std::optional<SocketAddress> local_addr;
  std::optional<SocketAddress> peer_addr;
  std::string endpoint_text;
  std::string port_name;
  std::optional<SerialOptions> serial_settings;

  std::unique_ptr<TcpLink> tcp;
  std::unique_ptr<UdpLink> udp;
  std::unique_ptr<SerialLink> serial;

  static Transport wrap(std::shared_ptr<LinkShared> s) { return Transport(std::move(s)); }
};

using Received = std::expected<std::size_t, CoreError>;
using Closed = std::expected<void, CoreError>;

// Opening, by kind. Each returns a filled LinkShared (unlocked).
Task<std::expected<std::shared_ptr<LinkShared>, CoreError>> open_tcp(const Endpoint& ep, const TransportOptions& o);
Task<std::expected<std::shared_ptr<LinkShared>, CoreError>> open_udp(const Endpoint& ep, const TransportOptions& o,
                                                                     std::optional<CaptureHub> capture);
Task<std::expected<std::shared_ptr<LinkShared>, CoreError>> open_serial(const Endpoint& ep, const TransportOptions& o,
                                                                        std::optional<CaptureHub> capture);

// With the lock held. recv captures; send leaves capturing to the caller,
// which publishes after releasing the lock.
Task<Received> tcp_recv(LinkShared& l, std::span<std::uint8_t> buf);
Task<Received> tcp_send(LinkShared& l, std::span<const std::uint8_t> bytes);
Task<Closed> tcp_close(LinkShared& l);
Task<Received> udp_recv(LinkShared& l, std::span<std::uint8_t> buf);
Task<Received> udp_send(LinkShared& l, std::span<const std::uint8_t> bytes);
Task<Received> serial_recv(LinkShared& l, std::span<std::uint8_t> buf);
Task<Received> serial_send(LinkShared& l, std::span<const std::uint8_t> bytes);
Task<Closed> serial_close(LinkShared& l);
Closed serial_set_rts(LinkShared& l, bool level);

void capture_link_chunk(const std::optional<CaptureHub>& hub, velk::capture::CaptureDirection dir,
                        std::span<const std::uint8_t> chunk, std::string source, std::optional<std::string> link,
                        const char* kind);

}  // namespace velk::transport::detail
