// One running OPC UA server: the UA TCP connection of each client (Hello, secure channel, message
// chunks) as a state machine fed with frames, and `run_server`, which serves a listener with it.
// The state machine knows no sockets and no clock of its own (the caller passes the time), so the
// byte exchanges are tested without a network.
#pragma once

#include "velk/opcua/server.hpp"

#include <velk/async/cancel.hpp>
#include <velk/async/owner.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/task.hpp>
#include <velk/core/error.hpp>

#include <atomic>
#include <mutex>

namespace velk::transport {
class StreamListener;
}

namespace velk::opcua {

// ---- Hello ----

// What a Hello settles. Requests are held to the server's own limits, which the Acknowledge
// announces; responses to the client's, from its Hello, within the server's.
struct HelloLimits {
  // The largest chunk the server accepts (at most the client's SendBufferSize) and the largest it
  // sends (at most the client's ReceiveBufferSize).
  std::uint32_t receive_buffer_size = 0;
  std::uint32_t send_buffer_size = 0;
  std::uint32_t max_request_size = 0;
  std::uint32_t max_request_chunks = 0;
  // A response's sealed size and chunk count.
  std::uint32_t max_response_size = 0;
  std::uint32_t max_response_chunks = 0;
  bool operator==(const HelloLimits&) const = default;
};

struct HelloRefusal {
  StatusCode status;
  std::string reason;
  bool operator==(const HelloRefusal&) const = default;
};

// Checks a Hello body and settles the limits against the server's buffer and message sizes.
std::expected<HelloLimits, HelloRefusal> negotiate_hello(std::span<const std::uint8_t> body,
                                                         const ServerConfig& config);
// One final frame of `type` around `body`; FrameTooLarge above `limit`.
std::expected<std::vector<std::uint8_t>, UaTcpError> frame_message(MessageType type, std::span<const std::uint8_t> body,
                                                                   std::uint64_t limit);

// ---- secure channel ----

inline constexpr std::uint64_t kTokenGraceMs = 5000;
inline constexpr std::uint32_t kMaxTokenLifetimeMs = 600'000;

struct TokenTimes {
  std::uint32_t id = 0;
  std::uint64_t created_ms = 0;
  std::uint32_t lifetime_ms = 0;
};

struct SecureChannel {
  TokenTimes current;
  std::optional<TokenTimes> previous;
  MessageSecurityMode security_mode = MessageSecurityMode::None;
  SecurityPolicy policy = SecurityPolicy::None;
  bool open = true;
  // Keys for the chunks the client sends and for the chunks the server sends.
  TokenKeySlot receive_keys;
  TokenKeySlot send_keys;

  // The current token until its end, the previous one until its own end plus the grace.
  bool token_valid(std::uint32_t token_id, std::uint64_t now_ms) const;
};

// ---- one connection ----

enum class UaTcpState : std::uint8_t { AwaitHello = 0, AwaitOpen = 1, Open = 3, Closing = 4 };

// What a received frame leads to: frames to send (in order), a complete request to dispatch, and
// whether the connection ends (with an error text, or without one after CloseSecureChannel).
// A complete request: its body lies in the frame when it came in one chunk unencrypted, else in the
// connection's own buffers, until the connection's next frame.
struct ReceivedRequest {
  std::uint32_t request_id = 0;
  std::span<const std::uint8_t> body;
};

struct FrameOutcome {
  std::vector<std::vector<std::uint8_t>> send;
  std::optional<ReceivedRequest> request;
  std::optional<std::string> error;
  bool close = false;
};

class ServerConnection {
 public:
  ServerConnection(const ServerConfig& config, std::uint32_t channel_id);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // One whole frame (header included).
  FrameOutcome on_frame(std::span<const std::uint8_t> frame, std::uint64_t now_ms);
  // The same with the frame's header as the caller's framing already read it from `frame`.
  FrameOutcome on_frame(const MessageHeader& header, std::span<const std::uint8_t> frame, std::uint64_t now_ms);
  // The chunks answering `request_id` with a message (type id first), sealed at `now_ms` under the
  // token the last request arrived with (the previous token only while its grace lasts); a message
  // beyond the client's limits becomes a ServiceFault BadResponseTooLarge.
  std::expected<std::vector<std::vector<std::uint8_t>>, std::string> seal(std::uint32_t request_id,
                                                                          std::span<const std::uint8_t> message,
                                                                          std::uint64_t now_ms);
  // The same into `chunks`, reusing the room of the buffers it holds (a connection seals its
  // answers one after another into the same ones).
  std::expected<void, std::string> seal_into(std::vector<std::vector<std::uint8_t>>& chunks, std::uint32_t request_id,
                                             std::span<const std::uint8_t> message, std::uint64_t now_ms);

  UaTcpState state() const { return state_; }
  std::uint32_t channel_id() const { return channel_id_; }
  const std::optional<SecureChannel>& channel() const { return channel_; }
  const HelloLimits& limits() const { return limits_; }
  RequestContext context(SteadyTime now) const;
  // The Error message telling the client why a frame that cannot be framed ends the connection.
  std::vector<std::uint8_t> framing_error(const UaTcpError& error) const;
  // Once the last request is served: lets go of the message assembled from its chunks and of a
  // decrypted chunk's room past the usual, so that a connection idle after a large request holds
  // none of it.
  void let_go_of_request();

 private:
  FrameOutcome on_hello(std::span<const std::uint8_t> body);
  FrameOutcome on_open(const MessageHeader& header, std::span<const std::uint8_t> payload, std::uint64_t now_ms);
  FrameOutcome on_symmetric(const MessageHeader& header, std::span<const std::uint8_t> payload, std::uint64_t now_ms);
  // The refusal of the sender named in an OpenSecureChannel header, or none.
  std::optional<FrameOutcome> check_sender(const AsymmetricSecurityHeader& sh) const;
  // An Error message (empty when it cannot be framed).
  std::vector<std::uint8_t> error_frame(StatusCode status, std::string_view reason) const;
  // The connection ends with `error` after an Error message with `status` and `reason`.
  FrameOutcome refuse(StatusCode status, std::string_view reason, std::string error) const;
  // An outcome that ends the connection gets an Error message carrying `status` and its text,
  // unless it brings its own.
  void tell(FrameOutcome& outcome, StatusCode status) const;
  // The chunks of `message` into `chunks`; false when they exceed the response limits of the Hello.
  std::expected<bool, std::string> seal_within_limits(std::vector<std::vector<std::uint8_t>>& chunks,
                                                      std::uint32_t request_id, std::span<const std::uint8_t> message);

  const ServerConfig& config_;
  std::uint32_t channel_id_;
  UaTcpState state_ = UaTcpState::AwaitHello;
  HelloLimits limits_;
  std::optional<ChannelSecurity> security_;  // this connection's copy; none for policy None
  std::optional<SecureChannel> channel_;
  ChunkAssembler assembler_;
  // What the assembler holds of a request in pieces, counted in the budget.
  std::shared_ptr<AssemblyBudget> budget_;
  std::uint64_t assembling_ = 0;
  std::uint32_t next_token_id_ = 1;
  std::uint32_t send_sequence_ = 1;
  std::uint32_t reply_token_id_ = 0;
  // A chunk's decrypted content, its room kept for the next.
  std::vector<std::uint8_t> decrypted_;
};

// ---- the server ----

// Publish responses the engine finished for one channel, waiting for its connection: the owner
// appends and wakes the connection, which takes them without a trip to the owner.
struct PublishMailbox {
  std::mutex m;
  std::vector<std::pair<std::uint32_t, Bytes>> answers;  // (request id, message with type id)
  async::CancellationToken wake;                         // cancelled when answers arrive
};

// A running server: its state with the one owner that touches it. Connections, background tasks and
// the simulator do their work on the state holding the owner (`run`): at once on their own thread
// when it is free, else by its holder. Tasks on the owner's home context have no right of their own.
struct SharedServer {
  // The owner's home context (its turns, the engine tick and the session sweep) is the runtime's
  // context `owner_context`.
  SharedServer(async::Runtime& runtime, unsigned owner_context);

  async::Owner owner;
  std::unique_ptr<ServerState> state;
  // Secure channel ids: one per accepted connection, never 0.
  std::atomic<std::uint32_t> next_channel_id{1};
  SteadyTime start = std::chrono::steady_clock::now();
  unsigned owner_index = 0;
  // Per context of the runtime: the connections whose socket lives there.
  std::vector<std::atomic<std::uint32_t>> connections_on;
  // Holding the owner only: per open channel, where the engine leaves its Publish responses.
  std::unordered_map<std::uint32_t, std::shared_ptr<PublishMailbox>> mailboxes;

  std::uint32_t take_channel_id();
  // Runs fn(state) on the owner and answers its result (see async::Owner::run).
  template <class F>
  async::Task<std::invoke_result_t<F&, ServerState&>> run(F fn) {
    return owner.run([this, fn = std::move(fn)]() mutable { return fn(*state); });
  }
};

// The engine tick's schedule is the grid origin + k * period. The next tick after the one at `last`
// (none: the first) is the first grid instant after it that is not before `now`: a tick that ran late
// skips the ticks it overran, so the schedule neither drifts nor bursts.
SteadyTime next_tick(SteadyTime origin, std::optional<SteadyTime> last, SteadyTime now,
                     std::chrono::nanoseconds period);

// Serves `listener` until `token` is cancelled (then every connection and background task is
// aborted and the listener closed before it returns) or accepting fails. `ready` is called with
// the shared server before the first connection is accepted.
async::Task<std::expected<void, core::CoreError>> run_server(std::shared_ptr<transport::StreamListener> listener,
                                                             std::unique_ptr<ServerState> state,
                                                             async::CancellationToken token,
                                                             std::function<void(std::shared_ptr<SharedServer>)> ready);

}  // namespace velk::opcua
