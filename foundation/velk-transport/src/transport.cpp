// Transport dispatch: open by scheme, then every operation under the link's lock.
#include <fmt/format.h>

#include "link.hpp"

namespace velk::transport {

using namespace detail;
using velk::capture::CaptureDirection;

namespace detail {

// Opens a link of the kind named by the endpoint's scheme and routes each later operation to the
// TCP, UDP or serial code behind it. A Transport shares a LinkShared; its operations hand that
// pointer to a task, which takes the link's mutex, switches on kind and awaits the matching
// function. Received bytes are captured inside the TCP and UDP receive functions and sent ones in
// send_on, both through capture_link_chunk, which publishes one record for a non-empty chunk when
// a hub is set.
void capture_link_chunk(const std::optional<CaptureHub>& hub, CaptureDirection dir, std::span<const std::uint8_t> chunk,
                        std::string source, std::optional<std::string> link, const char* kind) {
  if (!hub || chunk.empty()) return;
  velk::capture::CaptureRecord rec;
  rec.source = std::move(source);
  rec.link = std::move(link);
  rec.timestamp = velk::capture::CaptureTimestamp::now();
  // The chunk is a view of the caller's buffer, which can be reused once this returns, so the
  // record carries its own bytes.
  rec.payload = velk::capture::SharedBytes::copy_of(chunk);
  rec.kind = kind;
  rec.direction = dir;
  velk::capture::publish(*hub, rec);
}

}  // namespace detail

namespace {

// The public entry points copy their arguments here, so a task created now and
// awaited later never reads a caller's temporary.
Task<std::expected<Transport, CoreError>> open_text(std::string endpoint_text) {
  auto ep = velk::core::endpoint::parse(endpoint_text);
  if (!ep) co_return std::unexpected(ep.error());
  const TransportOptions defaults;
  // Built before it is awaited: g++ 12 mishandles owning temporaries inside co_await.
  auto task = Transport::open_with_options(*ep, defaults, std::nullopt);
  auto t = co_await std::move(task);
  co_return t;
}

// Takes everything by value because open_tcp and open_udp receive endpoint and options by
// reference; this frame keeps them alive until those tasks end.
Task<std::expected<Transport, CoreError>> open_endpoint(Endpoint endpoint, TransportOptions options,
                                                        std::optional<CaptureHub> capture) {
  if (auto v = options.validate(); !v) co_return std::unexpected(v.error());
  // Only a starting value, since std::expected has to hold something; each scheme that reaches the
  // check after the switch overwrites it.
  std::expected<std::shared_ptr<LinkShared>, CoreError> link = std::unexpected(CoreError::other(""));
  switch (endpoint.scheme) {
    case velk::core::EndpointScheme::Tcp: {
      auto task = open_tcp(endpoint, options);
      link = co_await std::move(task);
      // open_tcp takes no hub, so it is attached here, once the link exists and before a Transport
      // is handed out. The UDP and serial openers receive it as an argument.
      if (link && capture) (*link)->tcp->capture = std::move(capture);
      break;
    }
    case velk::core::EndpointScheme::Udp: {
      auto task = open_udp(endpoint, options, std::move(capture));
      link = co_await std::move(task);
      break;
    }
    case velk::core::EndpointScheme::Serial: {
      auto task = open_serial(endpoint, options, std::move(capture));
      link = co_await std::move(task);
      break;
    }
    case velk::core::EndpointScheme::Can:
    case velk::core::EndpointScheme::Slcan:
      co_return std::unexpected(CoreError::unsupported_protocol(
          fmt::format("{} is frame-oriented; use the CanIo path instead of byte-stream Transport",
                      velk::core::to_string(endpoint.scheme))));
  }
  if (!link) co_return std::unexpected(std::move(link.error()));
  co_return LinkShared::wrap(std::move(*link));
}

}  // namespace

// A plain function rather than a coroutine, so the text is copied during the call itself; a
// coroutine taking the view might read it only after the caller's string is gone.
Task<std::expected<Transport, CoreError>> Transport::open(std::string_view endpoint_text) {
  return open_text(std::string(endpoint_text));
}

Task<std::expected<Transport, CoreError>> Transport::open_with_options(const Endpoint& endpoint,
                                                                       const TransportOptions& options,
                                                                       std::optional<CaptureHub> capture) {
  return open_endpoint(endpoint, options, std::move(capture));
}

namespace {

// Holding the shared_ptr by value keeps the link alive even if the Transport is destroyed first.
// The memory behind buf is not copied, so the caller must keep it valid until the task completes.
Task<std::expected<std::size_t, CoreError>> recv_on(std::shared_ptr<LinkShared> link, std::span<std::uint8_t> buf) {
  // Held across the awaited receive, so operations that take this lock run one at a time on a
  // link.
  auto guard = co_await link->mutex.lock();
  Received r = 0;
  switch (link->kind) {
    case LinkKind::Tcp:
      r = co_await tcp_recv(*link, buf);
      break;
    case LinkKind::Udp:
      r = co_await udp_recv(*link, buf);
      break;
    case LinkKind::Serial:
      r = co_await serial_recv(*link, buf);
      break;
  }
  co_return r;
}

Task<std::expected<std::size_t, CoreError>> send_on(std::shared_ptr<LinkShared> link,
                                                    std::span<const std::uint8_t> bytes) {
  auto guard = co_await link->mutex.lock();
  Received r = 0;
  // Points at the optional inside the link, so it may be read only while guard is held.
  const std::optional<CaptureHub>* hub = nullptr;
  switch (link->kind) {
    case LinkKind::Tcp:
      r = co_await tcp_send(*link, bytes);
      hub = &link->tcp->capture;
      break;
    case LinkKind::Udp:
      r = co_await udp_send(*link, bytes);
      hub = &link->udp->capture;
      break;
    case LinkKind::Serial:
      r = co_await serial_send(*link, bytes);
      hub = &link->serial->capture;
      break;
  }
  // Without a hub a send builds nothing: no copy of the texts, no record.
  if (!r || !*hub || *r == 0) co_return r;
  // Hub and source text are copied under the lock, because set_capture_on can replace the hub as
  // soon as the lock is released.
  std::optional<CaptureHub> tap = **hub;
  std::string source;
  const char* kind = "tcp";
  switch (link->kind) {
    case LinkKind::Tcp:
      source = link->tcp->endpoint_text;
      break;
    case LinkKind::Udp:
      source = link->udp->local_addr.to_string();
      kind = "udp";
      break;
    case LinkKind::Serial:
      source = link->serial->port_name;
      kind = "serial";
      break;
  }
  // Publishing needs only the copies, so the link is released for the next operation first.
  guard.unlock();
  // Only the accepted bytes are recorded: when 60 of 100 were sent, the record holds the first 60.
  // The caller's bytes must therefore stay valid beyond the send itself.
  capture_link_chunk(tap, CaptureDirection::Tx, bytes.first(*r), std::move(source), std::nullopt, kind);
  co_return r;
}

// The default r is success and is what UDP returns: it has no connection to end, so only its
// capture is closed. The link object itself lives on until its last shared_ptr goes.
Task<std::expected<void, CoreError>> close_on(std::shared_ptr<LinkShared> link) {
  auto guard = co_await link->mutex.lock();
  Closed r;
  switch (link->kind) {
    case LinkKind::Tcp:
      r = co_await tcp_close(*link);
      break;
    case LinkKind::Udp:
      if (link->udp->capture) co_await velk::capture::close_all(*link->udp->capture);
      break;
    case LinkKind::Serial:
      r = co_await serial_close(*link);
      break;
  }
  co_return r;
}

Task<std::expected<void, CoreError>> set_rts_on(std::shared_ptr<LinkShared> link, bool level) {
  // Tested before the lock, so a call on the wrong kind of link fails at once instead of waiting
  // for a running operation.
  if (link->kind != LinkKind::Serial) {
    co_return std::unexpected(CoreError::invalid_config("RTS control needs a serial link"));
  }
  auto guard = co_await link->mutex.lock();
  co_return serial_set_rts(*link, level);
}

// An empty hub turns capture off. The lock keeps the swap from happening under a running receive,
// which reads the hub after its await; a send that has already unlocked goes on with its own copy.
Task<void> set_capture_on(std::shared_ptr<LinkShared> link, std::optional<CaptureHub> hub) {
  auto guard = co_await link->mutex.lock();
  switch (link->kind) {
    case LinkKind::Tcp:
      link->tcp->capture = std::move(hub);
      break;
    case LinkKind::Udp:
      link->udp->capture = std::move(hub);
      break;
    case LinkKind::Serial:
      link->serial->capture = std::move(hub);
      break;
  }
}

}  // namespace

Task<std::expected<std::size_t, CoreError>> Transport::recv(std::span<std::uint8_t> buf) const {
  return recv_on(link_, buf);
}
Task<std::expected<std::size_t, CoreError>> Transport::send(std::span<const std::uint8_t> bytes) const {
  return send_on(link_, bytes);
}
Task<std::expected<void, CoreError>> Transport::close() const { return close_on(link_); }
Task<std::expected<void, CoreError>> Transport::set_rts(bool level) const { return set_rts_on(link_, level); }
Task<void> Transport::set_capture(std::optional<CaptureHub> hub) const { return set_capture_on(link_, std::move(hub)); }

// These accessors read the link without its lock, so the fields must not change once the link is
// open. Returned references point into the link and are valid only while something still owns it.
LinkKind Transport::kind() const { return link_->kind; }
const std::shared_ptr<LinkStats>& Transport::stats() const { return link_->stats; }
std::optional<SocketAddress> Transport::local_addr() const { return link_->local_addr; }
std::optional<SocketAddress> Transport::peer_addr() const { return link_->peer_addr; }
const std::string& Transport::endpoint_text() const { return link_->endpoint_text; }
// The TCP and UDP openers set neither this nor serial_settings, so on those links both keep their
// defaults.
const std::string& Transport::port_name() const { return link_->port_name; }
const std::optional<SerialOptions>& Transport::serial_settings() const { return link_->serial_settings; }

}  // namespace velk::transport
