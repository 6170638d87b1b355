// The state of one running OPC UA server and what the service handlers share: the configuration
// record, the session table, user authentication, the handler table of the service dispatch, the
// call log and the discovery registry. Plain synchronous code: once the runtime shares the state,
// every caller holds the state's owner, one request at a time. No sockets, no Asio.
#pragma once

#include "velk/core/frame_sink.hpp"
#include "velk/opcua/address_space.hpp"
#include "velk/opcua/history.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/requests.hpp"
#include "velk/opcua/responses.hpp"
#include "velk/opcua/secure_channel.hpp"
#include "velk/opcua/services.hpp"
#include "velk/opcua/subscription.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velk::async {
class Owner;
}

namespace velk::opcua {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kTransportProfileUri =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
inline constexpr std::uint32_t kDefaultBufferSize = 65536;
// The largest request, and response, of a connection: what servers of the field announce. A
// request being assembled is held in memory whole, so this is also what one connection may make
// the server hold, within a session's budget of parked data (four of them in the whole server).
inline constexpr std::uint32_t kDefaultMaxMessageSize = 4 * 1024 * 1024;
inline constexpr std::size_t kCallLogLimit = 1024;
// What the call log keeps of a request's audit entry id. Real ids are short (a GUID, a user and a
// time), but the field is the client's own text of up to a whole message, from any peer past its
// Hello: 1024 entries of 4 MiB ids held 4 GB.
inline constexpr std::size_t kCallLogAuditIdLimit = 256;
inline constexpr std::size_t kRegisteredServerLimit = 1024;
inline constexpr double kMinSessionTimeoutMs = 1000.0;
inline constexpr double kMaxSessionTimeoutMs = 3'600'000.0;
// How long a session whose secure channel is gone keeps its place in a full table against a new
// client. A standard client comes back after a broken connection within seconds (node-opcua's
// first tries after 1, 2 and 4 s; others retry every 5 s) and expects its session to be there;
// a client that has not come back by then is taken for gone.
inline constexpr std::chrono::seconds kReconnectGrace{10};

// One copy of a UA TCP frame for the traffic view.
struct ServerTraffic {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> note;
  std::chrono::system_clock::time_point time;
  std::uint8_t direction = 0;  // 1 received, 0 sent
};

// One answered request of the call log.
struct ServiceCallRecord {
  std::optional<std::string> audit_entry_id;
  std::uint32_t request_type_id = 0;
  std::uint32_t channel_id = 0;
  std::uint32_t request_handle = 0;
  std::uint32_t status = 0;
  bool operator==(const ServiceCallRecord&) const = default;
};

// The last kCallLogLimit calls, oldest first ([0]). Once full, a call is written over the oldest
// entry's slot: recording takes no allocation per call (a deque took a block every nine), and the
// slots are made as the log fills, so a quiet server holds only the calls it had.
class CallLog {
 public:
  void push(ServiceCallRecord record) {
    if (slots_.size() < kCallLogLimit) {
      slots_.push_back(std::move(record));
      return;
    }
    slots_[oldest_] = std::move(record);
    oldest_ = (oldest_ + 1) % slots_.size();
  }
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  const ServiceCallRecord& operator[](std::size_t i) const {
    const std::size_t at = oldest_ + i;
    return slots_[at < slots_.size() ? at : at - slots_.size()];
  }
  const ServiceCallRecord& front() const { return (*this)[0]; }
  const ServiceCallRecord& back() const { return (*this)[slots_.size() - 1]; }

 private:
  std::vector<ServiceCallRecord> slots_;
  std::size_t oldest_ = 0;  // stays 0 until the log is full
};

// ---- user authentication ----

enum class IdentityError : std::uint8_t {
  AnonymousDisabled,
  UnknownPolicy,
  UnsupportedIdentity,
  UsernameNeedsEncryption,
  UnsupportedEncryption,
  InvalidCredentials,
  UntrustedCertificate,
};
std::string_view message(IdentityError e);
// The standard code a client is answered with: BadIdentityTokenRejected, BadIdentityTokenInvalid or
// BadUserAccessDenied.
StatusCode status_of(IdentityError e);

struct IdentityToken {
  enum class Kind : std::uint8_t { Anonymous, UserName, Certificate };
  Kind kind = Kind::Anonymous;
  std::string policy_id;
  std::string user_name;
  std::vector<std::uint8_t> secret;  // the password (decrypted) or the certificate DER
  std::string encryption_algorithm;
};

struct ChannelContext {
  bool password_decrypted = false;
  MessageSecurityMode mode = MessageSecurityMode::None;
  SecurityPolicy policy = SecurityPolicy::None;
};

struct Principal {
  std::string name;
  std::vector<NodeId> roles;
};

class AccessControl {
 public:
  virtual ~AccessControl() = default;
  virtual std::string fmt() const = 0;
  virtual std::expected<Principal, IdentityError> authenticate(const IdentityToken& token,
                                                               const ChannelContext& channel) const = 0;
};

// The roles every anonymous and every authenticated principal holds.
inline constexpr std::uint32_t kAnonymousRole = node_ids::WellKnownRole_Anonymous;
inline constexpr std::uint32_t kAuthenticatedUserRole = node_ids::WellKnownRole_AuthenticatedUser;

struct DefaultAccessControl final : AccessControl {
  bool allow_anonymous = true;
  std::string anonymous_policy_id = "anonymous";
  std::string username_policy_id = "username";
  std::string x509_policy_id = "certificate";
  std::map<std::string, std::vector<std::uint8_t>> users;
  std::map<std::vector<std::uint8_t>, std::string> x509_users;
  std::map<std::string, std::vector<NodeId>> principal_roles;

  std::string fmt() const override;
  std::expected<Principal, IdentityError> authenticate(const IdentityToken& token,
                                                       const ChannelContext& channel) const override;
  std::vector<NodeId> roles_for(const std::string& principal, std::uint32_t default_role) const;
};

// Equal length, then every byte compared: the time taken does not tell how many leading bytes match.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// ---- configuration ----

// The bytes of requests being assembled from several chunks, shared by the connections of every
// server that uses it (by default all of the process): connections that each send the largest
// request together hold no more than `capacity`. A request that finds it spent is dropped with an
// abort chunk, as one beyond the server's own limit. Holders check and then count without a lock, so
// the total may pass `capacity` by one chunk per connection at most.
class AssemblyBudget {
 public:
  static constexpr std::uint64_t kProcessCapacity = std::uint64_t{128} * 1024 * 1024;

  explicit AssemblyBudget(std::uint64_t capacity) : capacity_(capacity) {}
  static std::shared_ptr<AssemblyBudget> process();

  // The most a holder that now holds `held` may hold.
  std::uint64_t room(std::uint64_t held) const;
  // The holder now holds `now` instead of `held` (updated).
  void hold(std::uint64_t& held, std::uint64_t now);
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
};

// The configuration of one server, built by the simulator and owned by the server state.
struct ServerConfig {
  std::optional<ChannelSecurity> security;  // none: policy None, mode None
  ApplicationDescription application;
  std::string endpoint_url;
  std::vector<UserTokenPolicy> user_token_policies;
  std::vector<std::string> server_profiles;
  bool auditing = false;
  std::shared_ptr<const AccessControl> access_control = std::make_shared<DefaultAccessControl>();
  std::uint32_t receive_buffer_size = kDefaultBufferSize;
  std::uint32_t send_buffer_size = kDefaultBufferSize;
  std::uint32_t max_message_size = kDefaultMaxMessageSize;
  std::shared_ptr<AssemblyBudget> assembly_budget;  // empty: the process's
  core::FrameSink<ServerTraffic> frame_sink;        // empty: nothing is published
  // Guards against peers that never authenticate: connections served at once (a newcomer takes
  // the place of the connection accepted longest ago that holds no activated session), the time a
  // new connection has to hold an activated session (its Hello included; the same limit bounds a
  // frame that arrives in pieces), and the time one answer may take to leave.
  std::uint32_t max_connections = 256;
  std::chrono::milliseconds hello_deadline{5000};
  std::chrono::milliseconds write_limit{5000};
  // How long a session nobody has activated yet keeps its place in a full table against a new
  // client. A client sends ActivateSession as soon as CreateSession's answer arrives (milliseconds),
  // so a grace spares a client that a newcomer overtakes in that moment. Off by default: with a
  // grace, a peer that keeps creating sessions it never activates holds every place of a full table
  // and locks every other client out, while without one a newcomer takes the oldest such place.
  std::chrono::milliseconds activation_grace{0};
  bool call_log_enabled = false;

  MessageSecurityMode security_mode() const { return security ? security->mode : MessageSecurityMode::None; }
  SecurityPolicy security_policy() const { return security ? security->policy : SecurityPolicy::None; }
};

// ---- sessions ----

using SessionKey = std::array<std::uint8_t, 16>;

enum class SessionState : std::uint8_t { Created, Activated, Closed };

struct Session {
  std::optional<std::vector<std::uint8_t>> client_certificate;
  std::vector<std::uint8_t> server_nonce;
  SessionKey session_id{};
  SessionKey authentication_token{};
  std::chrono::milliseconds timeout{0};
  SteadyTime last_activity{};
  std::optional<std::string> principal;
  std::vector<NodeId> roles;
  std::uint32_t channel_id = 0;
  // When the channel the session is bound to closed; unset while it is open.
  std::optional<SteadyTime> channel_lost;
  SessionState state = SessionState::Created;
  std::string application_uri;
  // The channel's security and the identity of the last activation, for the session diagnostics.
  MessageSecurityMode security_mode = MessageSecurityMode::None;
  SecurityPolicy security_policy = SecurityPolicy::None;
  std::optional<IdentityToken::Kind> identity;

  bool expired_at(SteadyTime now) const;
};

struct SessionKeyHash {
  std::size_t operator()(const SessionKey& k) const noexcept;
};

enum class SessionCheck : std::uint8_t { Valid, Invalid, Expired };

struct SessionTable {
  std::unordered_map<SessionKey, Session, SessionKeyHash> entries;
  std::unordered_map<SessionKey, SessionKey, SessionKeyHash> token_index;
  std::uint32_t cumulated_session_count = 0;
  std::uint32_t rejected_session_count = 0;
  std::uint32_t session_timeout_count = 0;

  // `valid`, when given, receives the session when the check passes.
  SessionCheck check_and_touch(const SessionKey& key, std::uint32_t channel_id, SteadyTime now,
                               Session** valid = nullptr);
  std::optional<Session> remove(const SessionKey& key);
  std::vector<SessionKey> remove_expired(SteadyTime now);
  // The instant the first session expires unless it is used before; none without sessions.
  std::optional<SteadyTime> next_expiry() const;
  // Whether an activated session is bound to the channel.
  bool activated_on(std::uint32_t channel_id) const;
  // The session created longest ago, and at least `grace` ago, that was never activated, if any.
  std::optional<SessionKey> oldest_not_activated(SteadyTime now, SteadyTime::duration grace) const;
  // The session idle longest whose secure channel is not among `open_channels`, if any, once
  // `kReconnectGrace` has passed since its last request and since the loss of its channel.
  std::optional<SessionKey> oldest_without_channel(const std::unordered_set<std::uint32_t>& open_channels,
                                                   SteadyTime now) const;
  // The key behind an authentication token: a Guid NodeId of any namespace.
  std::optional<SessionKey> key_for(const NodeId& token) const;
};

// ---- the dispatch's contract ----

// A handler's error; the dispatch answers it with a ServiceFault.
struct ServiceError {
  enum class Kind : std::uint8_t { Unsupported, Status, SessionInvalid, Decoding, TooManySessions };
  Kind kind = Kind::Unsupported;
  StatusCode status{};
  std::string text;

  ServiceError() = default;
  ServiceError(Kind k, StatusCode s, std::string t) : kind(k), status(s), text(std::move(t)) {}
  // A request the codec cannot read is answered as a decoding fault with the codec's text.
  ServiceError(const CodecError& e) : kind(Kind::Decoding), text(e.to_string()) {}

  static ServiceError unsupported() { return {Kind::Unsupported, {}, {}}; }
  static ServiceError of(StatusCode s) { return {Kind::Status, s, {}}; }
  static ServiceError of(std::uint32_t s) { return {Kind::Status, StatusCode{s}, {}}; }
  static ServiceError session_invalid() { return {Kind::SessionInvalid, {}, {}}; }
  static ServiceError decoding(std::string t) { return {Kind::Decoding, {}, std::move(t)}; }
  static ServiceError decoding(const CodecError& e) { return {Kind::Decoding, {}, e.to_string()}; }
  static ServiceError too_many_sessions() { return {Kind::TooManySessions, {}, {}}; }

  // The ServiceFault's status.
  StatusCode fault_status() const;
  // The status counted and logged (Unsupported counts as BadDecodingError).
  StatusCode recorded_status() const;
};

using ServiceResult = std::expected<Bytes, ServiceError>;

// What a handler knows of the request's connection.
struct RequestContext {
  std::uint32_t channel_id = 0;
  MessageSecurityMode mode = MessageSecurityMode::None;
  SecurityPolicy policy = SecurityPolicy::None;
  SteadyTime now{};
  // The largest response the connection sends, sealed (0: the server's max_message_size).
  std::uint32_t max_response_size = 0;
};

struct ServerState;

// One request of a service between the three steps of its dispatch, so that the server's owner does
// only the work on the state: the request is decoded before it reaches the owner and its response
// encoded on the connection's own context afterwards (the Call shape of src/services/service.hpp).
class ServiceCall {
 public:
  virtual ~ServiceCall() = default;
  // On the owner: the session check and the operations. Gives the response's service result.
  virtual std::expected<StatusCode, ServiceError> act(ServerState& state, const RequestContext& ctx) = 0;
  // Off the owner: the response body, ResponseHeader first.
  virtual ServiceResult encode() = 0;
  // The same body appended to `out` (the caller's buffer, the type id already in it); on an error
  // `out` may hold part of the body. A call that writes its body in place saves the body's buffer.
  virtual std::expected<void, ServiceError> encode_into(Buffer& out) {
    auto body = encode();
    if (!body) return std::unexpected(std::move(body.error()));
    out.insert(out.end(), body->begin(), body->end());
    return {};
  }
  // The request's header, when the decode read it: the dispatch takes the request handle and
  // audit entry id from it rather than reading the header a second time.
  virtual const RequestHeader* request_header() const { return nullptr; }
  // Small enough to be kept for the connection's next request of its service (see SpareCall).
  virtual bool worth_keeping() const { return false; }
  // Ready to be read into again (see ServiceRedecoder), the room of its lists kept.
  virtual void clear() {}
};
// Reads `body` (the message after its type id, RequestHeader first) without the state.
using ServiceDecoder = std::expected<std::unique_ptr<ServiceCall>, ServiceError> (*)(Bytes body);
// The same into a call of the same service that served an earlier request and was cleared since.
using ServiceRedecoder = std::expected<void, ServiceError> (*)(ServiceCall& call, Bytes body);

struct ServiceKind {
  std::uint32_t request_id = 0;
  std::uint32_t response_id = 0;
  bool requires_session = false;
  ServiceDecoder decode = nullptr;          // null: served elsewhere (Publish)
  ServiceRedecoder decode_again = nullptr;  // null: every request gets a call of its own
};

// The table of served services, filled from the one list in src/services/service_table.cpp; the
// dispatch answers an id without an entry (or without a decoder) with BadServiceUnsupported.
class ServiceRegistry {
 public:
  static ServiceRegistry& instance();
  void add(ServiceKind kind);
  const ServiceKind* find(std::uint32_t request_id) const;

 private:
  std::unordered_map<std::uint32_t, ServiceKind> kinds_;
};

// ---- the state ----

struct RegisteredServerEntry {
  std::uint32_t record_id = 0;
  RegisteredServer server;
};

struct ServerState {
  ServerConfig config;
  std::uint32_t max_sessions = 1;
  AddressSpace address_space;
  SessionTable sessions;
  std::unordered_map<std::string, RegisteredServerEntry> registered_servers;
  std::uint32_t next_registered_server_id = 2;
  std::uint32_t security_rejected_session_count = 0;
  std::uint32_t rejected_requests_count = 0;
  std::uint32_t security_rejected_requests_count = 0;
  CallLog call_log;
  // Calls ever recorded: the newest entry of the log is call number `calls_recorded` (from 1), so
  // a reader can tell new entries from repeats of identical requests.
  std::uint64_t calls_recorded = 0;
  // Called once, on the owner, when the next call is recorded, then cleared: a reader of the log
  // that found nothing new leaves the ring of its async::Doorbell here and sleeps until a call
  // comes, instead of looking again on a timer.
  std::function<void()> on_next_call;
  // Called once each, on the owner, at the next change of the session table (a session created,
  // activated or moved to another channel, or ended), then cleared: a task that watches the
  // sessions and finds nothing to do leaves its doorbell's ring here.
  std::vector<std::function<void()>> on_session_change;
  // The address-space services' tables: continuation points, conditions, event hooks.
  ServicesState services;
  // Hooks of the services that keep per-session data (continuation points, subscriptions,
  // parked Publish requests): told about every session that ends, with whether its subscriptions
  // go with it. Runs on the owner.
  std::vector<std::function<void(ServerState&, const SessionKey&, bool delete_subscriptions)>> on_session_end;
  // Withdraws a session's parked Publish requests carrying a request handle (Cancel); answers how
  // many. Set by the subscription service; without it nothing is parked and nothing is cancelled.
  std::function<std::uint32_t(ServerState&, const SessionKey&, std::uint32_t request_handle)> on_cancel;
  // Secure channels whose connection is alive and has sent a request. Answers produced later for
  // a channel not in this set (Publish responses) are dropped, never queued.
  std::unordered_set<std::uint32_t> open_channels;
  // Told when a connection with an open channel ends, for any reason, so that what is queued for
  // the channel is discarded. Runs on the owner.
  std::vector<std::function<void(ServerState&, std::uint32_t channel_id)>> on_channel_closed;
  // Told when ActivateSession moves a session to another channel, so that what the session left
  // waiting on its old channel is not answered there. Runs on the owner.
  std::vector<std::function<void(ServerState&, const SessionKey&, std::uint32_t channel_id)>> on_session_moved;

  // Subscriptions, monitored items, parked Publish requests and the event queue, on the engine
  // clock (milliseconds since `engine_start`); the value history with its continuation points.
  subscription::SubscriptionState subscriptions;
  history::HistoryStore history;
  history::Continuations history_continuations;
  SteadyTime engine_start = std::chrono::steady_clock::now();
  // Called when the subscription engine gets work while its tick is parked (the first
  // subscription); set by the runtime.
  std::function<void()> wake_subscription_tick;
  // The owner whose holder alone touches the state once it is shared (set by the runtime). Each
  // service's act step and each entry point below checks that its thread holds it, in builds with
  // assertions.
  const async::Owner* owner = nullptr;

#ifdef NDEBUG
  void assert_owned() const {}
#else
  void assert_owned() const;
#endif

  bool channel_open(std::uint32_t channel_id) const { return open_channels.contains(channel_id); }
  // Rings what waits on `on_session_change`.
  void sessions_changed() {
    for (auto& ring : std::exchange(on_session_change, {})) ring();
  }
  std::uint64_t engine_ms(SteadyTime now) const;
  // The sessions bound to the channel note `now` as the loss of their channel.
  void close_channel(std::uint32_t channel_id, SteadyTime now);

  // Namespace 0 is built; the application URI joins the namespace table.
  static std::expected<std::unique_ptr<ServerState>, std::string> create(ServerConfig config,
                                                                         std::uint32_t session_limit);

  // The session of a request, refreshed; SessionInvalid otherwise (an expired one is removed).
  std::expected<Session*, ServiceError> validate_session(const NodeId& token, std::uint32_t channel_id, SteadyTime now);
  std::vector<SessionKey> purge_expired_sessions(SteadyTime now);
  void end_session(const SessionKey& key, bool delete_subscriptions);
  void record_call(ServiceCallRecord record);
};

// ---- events and value history raised from outside a request ----
// Both are called on the state's owner, like the services.

// Queues one event for the event monitored items: every item whose node the event's source reaches
// and whose filter passes receives it with its next Publish. A missing event id, Time or ReceiveTime
// is filled in; the serial is the queue's. Answers the event id.
Bytes raise_event(ServerState& state, events::EventRecord record);

// Records one new value of a historizing Variable for HistoryRead, keyed by its source timestamp (the
// time of recording when absent). Nothing is recorded for a node that is not a Variable with its
// Historizing attribute set, nor a value larger than the history's byte budgets allow: answers whether
// the value was recorded.
bool record_history(ServerState& state, const NodeId& node, const DataValue& value);

// ---- the Publish path and the engine tick (used by the runtime) ----

namespace subscription_service {

// One Publish request (type id first): its immediate answer (type id first: a PublishResponse or a
// ServiceFault), or none when it was parked until the engine answers it.
std::optional<Bytes> admit_publish(ServerState& state, const RequestContext& ctx, std::uint32_t request_id,
                                   const Bytes& message);
// Whether the engine has nothing to do: no subscription, no parked or cancelled Publish request.
bool idle(const ServerState& state);
// The engine-clock instant (ms) of the engine's next work, as SubscriptionState::next_due_ms.
std::uint64_t next_due(const ServerState& state);
// One engine tick (sampling, then the publish cycle); answers the channels with answers waiting.
std::vector<std::uint32_t> tick(ServerState& state, SteadyTime now);
// The answers waiting for a channel: (request id, message with its type id first).
std::vector<std::pair<std::uint32_t, Bytes>> take_answers(ServerState& state, std::uint32_t channel_id);
// Connects the engine to the state's hooks (session end, Cancel, closed channels, condition and
// model-change events); called once when the state is built.
void attach(ServerState& state);

}  // namespace subscription_service

// ---- common frame ----

// Every request body is read with these limits.
inline constexpr DecodeLimits kRequestLimits{};
// Remaining bytes after the last field: "invalid length {}" with their number.
Status expect_end(const Reader& in);
ResponseHeader response_header(const RequestHeader& request);
// The service-level diagnostics for `mask` and `status`, with the string table they refer to.
std::pair<DiagnosticInfo, std::vector<std::string>> service_diagnostics(std::uint32_t mask, StatusCode status);
// One DiagnosticInfo per status when the mask asks for operation diagnostics, else none.
std::vector<DiagnosticInfo> operation_diagnostics(std::uint32_t mask, std::span<const StatusCode> statuses);

namespace dispatcher {

// ServiceFault (type id included) for `handle` and `status`.
Bytes service_fault(std::uint32_t request_handle, StatusCode status);
std::uint32_t fault_request_header(const Bytes& body);

// One complete request (type id first) to the response message (type id first). Publish is not
// served here (nullopt: the caller's Publish path takes it). `prepare`, `serve` and `finish` in turn.
std::optional<Bytes> dispatch(ServerState& state, const RequestContext& ctx, const Bytes& message);

// A request between the steps of its dispatch: `prepare` and `finish` run on the connection's
// context, `serve` on the state's owner, so that the owner does only the handler's work on the state.
struct PreparedRequest {
  const ServiceKind* kind = nullptr;
  std::uint32_t handle = 0;
  std::optional<std::string> audit_entry_id;
  std::unique_ptr<ServiceCall> call;
  std::optional<ServiceResult> result;  // the encoded answer, or the error of a step
  std::optional<Bytes> response;        // answered without the state (malformed, unsupported)
  bool publish = false;                 // for the Publish path, never served here
};
PreparedRequest prepare(const Bytes& message);
// A connection's served call kept for its next request: a client that reads again and again has
// each Read decoded into the call (and the room of its lists) the previous one left.
struct SpareCall {
  const ServiceKind* kind = nullptr;
  std::unique_ptr<ServiceCall> call;
};
// `prepare` that reads into `spare` when it is of the request's service (and takes it).
PreparedRequest prepare(const Bytes& message, SpareCall& spare);
// After `finish`: the request's call becomes the spare, cleared, when its service reads in place
// and it is small; otherwise the spare is left as it was. Done after the answer is sent, the clear
// is not on the next request's way.
void keep_spare(PreparedRequest& request, SpareCall& spare);
void serve(ServerState& state, const RequestContext& ctx, PreparedRequest& request);
// The response message (type id first).
Bytes finish(PreparedRequest& request);
// The same written into `out`, which is cleared first: a caller that keeps `out` between requests
// allocates nothing for the message.
void finish_into(PreparedRequest& request, Buffer& out);

}  // namespace dispatcher

namespace services {

// The session and discovery services (src/services/session.cpp, discovery.cpp), in one step each.
ServiceResult create_session(ServerState& state, const RequestContext& ctx, Bytes body);
ServiceResult activate_session(ServerState& state, const RequestContext& ctx, Bytes body);
ServiceResult close_session(ServerState& state, const RequestContext& ctx, Bytes body);
ServiceResult cancel(ServerState& state, const RequestContext& ctx, Bytes body);
ServiceResult find_servers(ServerState& state, const RequestContext& ctx, Bytes body);
ServiceResult find_servers_on_network(ServerState& state, const RequestContext& ctx, Bytes body);
ServiceResult get_endpoints(ServerState& state, const RequestContext& ctx, Bytes body);
ServiceResult register_server(ServerState& state, const RequestContext& ctx, Bytes body);
ServiceResult register_server2(ServerState& state, const RequestContext& ctx, Bytes body);

EndpointDescription endpoint_description(const ServerState& state, std::string_view requested_url);
// True: refused (the registry is full).
bool registered_server_update(ServerState& state, RegisteredServer record);
std::expected<std::vector<std::uint8_t>, std::string> parse_username_secret(std::span<const std::uint8_t> secret,
                                                                            std::span<const std::uint8_t> nonce);

}  // namespace services
}  // namespace velk::opcua
