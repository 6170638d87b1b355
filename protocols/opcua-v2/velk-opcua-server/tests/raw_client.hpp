// A client of raw sockets speaking our own codec, for tests that drive the server over loopback TCP
// as a peer would, hostile ones included: Hello, OpenSecureChannel with policy None, requests in MSG
// chunks, and an anonymous session. Defined in server_fixture.cpp, compiled once into the test kit.
#pragma once

#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "velk/opcua/type_ids.hpp"

namespace velk::opcua::raw {

using Frame = std::vector<std::uint8_t>;

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int timeout_s = 5);
  ~RawClient();
  RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
  bool connected() const { return connected_; }
  bool send(std::span<const std::uint8_t> b);
  // One whole frame, or empty on timeout or close.
  Frame read_frame();
  // One whole message: the chunks of a multi-chunk answer joined into one final frame.
  Frame read_message();
  // True when nothing arrives within `ms`.
  bool quiet_for(int ms);
  // True when the server closes the connection (rather than the read timing out) before any
  // further byte arrives.
  bool closed_by_server();
  // Waits until the server's end (its FIN or a reset) has reached this socket, whatever is still
  // unread before it; false when none came within the client's time limit.
  bool wait_for_server_end();

 private:
  bool read_exact(std::uint8_t* p, std::size_t n);
  int fd_ = -1;
  bool connected_ = false;
};

using testing::le32;
using testing::put32;

Frame hello(std::uint32_t buffer, std::uint32_t max_message);

// An OpenSecureChannel of policy None: an Issue, or with `renew_channel` the Renew of that
// channel's token as sequence number and request id `sequence`.
Frame open_none(std::uint32_t lifetime_ms = 60000, std::uint32_t renew_channel = 0, std::uint32_t sequence = 1);

// One request message (type id first) in MSG chunks (or those of `type`) of policy None under
// token `token_id` (the first of a channel is 1, each renewal takes the next).
Frame message(std::uint32_t channel, std::uint32_t sequence, Buffer b, std::uint32_t chunk_size = 8192,
              MessageType type = MessageType::Message, std::uint32_t token_id = 1);

// A GetEndpoints request (type id first): the cheapest request that needs no session.
Buffer get_endpoints_request(std::uint32_t handle);

Frame get_endpoints(std::uint32_t channel, std::uint32_t sequence, std::size_t padded_to = 0,
                    std::uint32_t chunk_size = 8192);

Frame create_session(std::uint32_t channel, std::uint32_t sequence);

Frame activate_anonymous(std::uint32_t channel, std::uint32_t sequence, const NodeId& token);

// The response's type id and, for a CreateSessionResponse, the authentication token.
std::pair<std::uint32_t, NodeId> response_of(const Frame& f);

// CreateSession and an anonymous ActivateSession over an open channel, from request id `sequence`:
// the session's authentication token once activated.
std::optional<NodeId> activate_session(RawClient& c, std::uint32_t channel, std::uint32_t sequence = 2);
bool activate(RawClient& c, std::uint32_t channel, std::uint32_t sequence = 2);

// ---- requests of an activated session (type id and request header first) ----

Buffer session_request(std::uint32_t type, const NodeId& token, std::uint32_t handle);

// Read of the Value attribute of `nodes`, both timestamps.
Frame read(std::uint32_t channel, std::uint32_t sequence, const NodeId& token, std::span<const NodeId> nodes);

Frame close_session(std::uint32_t channel, std::uint32_t sequence, const NodeId& token,
                    bool delete_subscriptions);

// CloseSecureChannel, in a CLO chunk: the server closes the connection without an answer.
Frame close_channel(std::uint32_t channel, std::uint32_t sequence);

// `lifetime`: publishing intervals without a Publish request before the subscription expires.
Frame create_subscription(std::uint32_t channel, std::uint32_t sequence, const NodeId& token, double interval,
                          std::uint32_t lifetime = 30);

// Data items on the Value attribute of `nodes`, reporting, client handle = index, queue of one.
Frame create_items(std::uint32_t channel, std::uint32_t sequence, const NodeId& token,
                   std::uint32_t subscription, std::span<const NodeId> nodes, double sampling);

Frame delete_items(std::uint32_t channel, std::uint32_t sequence, const NodeId& token,
                   std::uint32_t subscription, std::span<const std::uint32_t> ids);

Frame delete_subscriptions(std::uint32_t channel, std::uint32_t sequence, const NodeId& token,
                           std::span<const std::uint32_t> ids);

// Publish without acknowledgements.
Frame publish(std::uint32_t channel, std::uint32_t sequence, const NodeId& token);

// An answer in one MSG chunk: its type id, request id, header and the rest of its body.
struct Answer {
  std::uint32_t type = 0;
  std::uint32_t request_id = 0;
  ResponseHeader header;
  Reader rest{Bytes{}};
};
std::optional<Answer> answer_of(const Frame& f);

std::optional<ReadResponse> read_answer(const Frame& f);

// The per-operation results of a CreateMonitoredItems answer: (status, item id).
std::vector<std::pair<std::uint32_t, std::uint32_t>> created_items(Answer& a);

// Hello and OpenSecureChannel without expectations (for peers that may meet a stopped server):
// the channel id, or none.
std::optional<std::uint32_t> open_channel(RawClient& c);

// Hello and OpenSecureChannel; the channel id.
std::uint32_t handshake(RawClient& c, std::uint32_t max_message = 0, std::uint32_t lifetime_ms = 60000);

}  // namespace velk::opcua::raw
