// The session of a request as the address-space services' context, and the values those services read
// from the server's live state (diagnostics counters and the session diagnostics arrays).
#include "service.hpp"

#include <algorithm>

namespace velk::opcua::services {
namespace {

// ReadCount to UnregisterNodesCount: the ServiceCounterDataType fields after UnauthorizedRequestCount.
constexpr std::size_t kServiceCounters = 28;

// Saturates instead of wrapping, because the counters are UInt32 on the wire: a size of 4294967296
// is reported as 4294967295, where a plain cast would give 0.
void put_counter(std::uint32_t& to, std::size_t n) {
  to = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// A session with no identity kind, or a kind outside the three cases, yields nullopt, which
// write_string puts on the wire as a null string, not as an empty one.
std::optional<std::string_view> mechanism(std::optional<IdentityToken::Kind> kind) {
  if (!kind) return std::nullopt;
  switch (*kind) {
    case IdentityToken::Kind::Anonymous:
      return "Anonymous";
    case IdentityToken::Kind::UserName:
      return "UserName";
    case IdentityToken::Kind::Certificate:
      return "Certificate";
  }
  return std::nullopt;
}

// One SessionDiagnosticsDataType: the session's id, timeout and live share of the subscription
// engine; the rest is not tracked.
Result<Bytes> session_diagnostics(const ServerState& state, const Session& s) {
  // The binary encoding carries no field names or tags, so a reader finds each field by position
  // alone. Untracked fields must therefore still be written with a placeholder of the right width;
  // dropping or reordering one shifts everything after it.
  Buffer b;
  constexpr std::optional<std::string_view> null;
  VELK_UA_CHECK(binary::write_node_id(b, NodeId{1, Guid{s.session_id}}));
  VELK_UA_CHECK(binary::write_string(b, null));  // SessionName
  // ClientDescription: ApplicationUri, ProductUri, ApplicationName, ApplicationType (Server),
  // GatewayServerUri, DiscoveryProfileUri, DiscoveryUrls.
  VELK_UA_CHECK(binary::write_string(b, std::string_view{}));
  VELK_UA_CHECK(binary::write_string(b, std::string_view{}));
  VELK_UA_CHECK(binary::write_localized_text(b, LocalizedText{}));
  binary::put(b, std::int32_t{0});
  VELK_UA_CHECK(binary::write_string(b, null));
  VELK_UA_CHECK(binary::write_string(b, null));
  // An Int32 of -1 in the place of an array length encodes a null array, and no elements follow
  // it.
  binary::put(b, std::int32_t{-1});
  VELK_UA_CHECK(binary::write_string(b, null));  // ServerUri
  VELK_UA_CHECK(binary::write_string(b, null));  // EndpointUrl
  binary::put(b, std::int32_t{-1});              // LocaleIds
  binary::put(b, static_cast<double>(s.timeout.count()));
  binary::put(b, std::uint32_t{0});  // MaxResponseMessageSize
  binary::put(b, std::int64_t{0});   // ClientConnectionTime
  binary::put(b, std::int64_t{0});   // ClientLastContactTime
  const auto share = state.subscriptions.share_of(s.session_id);
  // The order in the braces is the wire order: current subscriptions, then monitored items, then
  // queued publish requests. Each is narrowed through put_counter before it is written as four
  // bytes.
  for (std::size_t n : {share.subscriptions, share.monitored_items, share.publish_requests}) {
    std::uint32_t v = 0;
    put_counter(v, n);
    binary::put(b, v);
  }
  // A ServiceCounterDataType is two UInt32 values, the total and the error count, so one zero
  // UInt64 fills both. The loop below uses the same shortcut for the per-service counters, 28 * 8
  // = 224 bytes of zeros.
  binary::put(b, std::uint64_t{0});  // TotalRequestCount
  binary::put(b, std::uint32_t{0});  // UnauthorizedRequestCount
  for (std::size_t i = 0; i < kServiceCounters; ++i) binary::put(b, std::uint64_t{0});
  return Bytes::from_vector(std::move(b));
}

// One SessionSecurityDiagnosticsDataType: who the session is and how its channel is secured.
Result<Bytes> session_security_diagnostics(const Session& s) {
  Buffer b;
  VELK_UA_CHECK(binary::write_node_id(b, NodeId{1, Guid{s.session_id}}));
  // A session without a principal gets a null user name, which a client can tell apart from an
  // empty one.
  VELK_UA_CHECK(binary::write_string(b, s.principal ? std::optional<std::string_view>(*s.principal) : std::nullopt));
  // Length 0 makes this an empty array, unlike the -1 used for null arrays and for a missing
  // certificate below.
  binary::put(b, std::int32_t{0});  // ClientUserIdHistory
  VELK_UA_CHECK(binary::write_string(b, mechanism(s.identity)));
  VELK_UA_CHECK(binary::write_string(b, std::string_view("UA Binary")));
  VELK_UA_CHECK(binary::write_string(b, std::string_view("opc.tcp")));
  // MessageSecurityMode on the wire: None 1, Sign 2, SignAndEncrypt 3.
  binary::put(b, static_cast<std::int32_t>(s.security_mode) + 1);
  VELK_UA_CHECK(binary::write_string(b, policy_uri(s.security_policy)));
  if (s.client_certificate)
    VELK_UA_CHECK(binary::write_byte_string(b, *s.client_certificate));
  else
    binary::put(b, std::int32_t{-1});
  return Bytes::from_vector(std::move(b));
}

// A session diagnostics array holds the reading session's own entry only: another session's user
// name and certificate are not for every client to see.
std::optional<DataValue> own_session_entry(const ServerState& state, const SessionView& reader, std::uint32_t array) {
  // If the reader's key is not in the session table the vector stays empty and the answer is still
  // a value, an array of length zero. Only a failed encoding of the body gives nullopt.
  std::vector<ExtensionObject> entries;
  if (const auto it = state.sessions.entries.find(reader.key); it != state.sessions.entries.end()) {
    // Whatever is not the security array is taken for the plain diagnostics array, so callers must
    // pass one of the two ids, as counter does.
    const bool security =
        array == node_ids::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray;
    auto body = security ? session_security_diagnostics(it->second) : session_diagnostics(state, it->second);
    if (!body) return std::nullopt;
    // The type id has to follow the same flag as the body built above, since a client picks its
    // decoder by that id.
    entries.push_back(ExtensionObject::binary(
        security ? type_ids::SessionSecurityDiagnosticsDataType : type_ids::SessionDiagnosticsDataType,
        std::move(*body)));
  }
  return DataValue{Variant(ArrayValue(std::move(entries)))};
}

// The distinct publishing intervals of the server's subscriptions.
std::size_t publishing_interval_count(const ServerState& state) {
  // std::unique only drops neighbours that are equal, so the sort must come first: 500, 100, 500
  // becomes 100, 500, 500 and counts as 2. The intervals are compared as exact doubles.
  std::vector<double> intervals;
  for (const auto& [id, s] : state.subscriptions.subscriptions.table) intervals.push_back(s.publishing_interval);
  std::ranges::sort(intervals);
  return static_cast<std::size_t>(std::unique(intervals.begin(), intervals.end()) - intervals.begin());
}

// The diagnostics counters and arrays, read from the server's live state.
std::optional<DataValue> counter(const ServerState& state, const NodeId& id, const SessionView& reader) {
  // Only numeric ids of namespace 0 can match the cases below; for others the function answers
  // nullopt, the same as for a numeric id it does not serve.
  const auto n = id.ns0_numeric();
  if (!n) return std::nullopt;
  std::uint32_t v = 0;
  // Cases that set v and break share the scalar UInt32 return at the end. The summary structure
  // and the two arrays build their own value and return directly.
  switch (*n) {
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_CurrentSessionCount:
      put_counter(v, state.sessions.entries.size());
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_CumulatedSessionCount:
      v = state.sessions.cumulated_session_count;
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_SecurityRejectedSessionCount:
      v = state.security_rejected_session_count;
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_RejectedSessionCount:
      v = state.sessions.rejected_session_count;
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_SessionTimeoutCount:
      v = state.sessions.session_timeout_count;
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_PublishingIntervalCount:
      put_counter(v, publishing_interval_count(state));
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_CurrentSubscriptionCount:
      put_counter(v, state.subscriptions.subscriptions.table.size());
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_CumulatedSubscriptionCount:
      v = state.subscriptions.subscriptions.cumulated_subscriptions;
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_SecurityRejectedRequestsCount:
      v = state.security_rejected_requests_count;
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_RejectedRequestsCount:
      v = state.rejected_requests_count;
      break;
    case node_ids::Server_ServerDiagnostics_ServerDiagnosticsSummary: {
      Buffer b;
      std::uint32_t sessions = 0, subscriptions = 0, intervals = 0;
      put_counter(sessions, state.sessions.entries.size());
      put_counter(subscriptions, state.subscriptions.subscriptions.table.size());
      put_counter(intervals, publishing_interval_count(state));
      // Twelve UInt32 fields, 48 bytes, in the order of ServerDiagnosticsSummaryDataType. The two
      // literal zeros hold the places of ServerViewCount and SessionAbortCount, which have no
      // source in the state. Keep the other values in step with the single-counter cases above, so
      // that a client reading both ways sees the same numbers.
      for (std::uint32_t f :
           {0u, sessions, state.sessions.cumulated_session_count, state.security_rejected_session_count,
            state.sessions.rejected_session_count, state.sessions.session_timeout_count, 0u, subscriptions,
            state.subscriptions.subscriptions.cumulated_subscriptions, intervals,
            state.security_rejected_requests_count, state.rejected_requests_count})
        binary::put(b, f);
      return DataValue{Variant(ScalarValue(
          ExtensionObject::binary(type_ids::ServerDiagnosticsSummaryDataType, Bytes::from_vector(std::move(b)))))};
    }
    case node_ids::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionDiagnosticsArray:
    case node_ids::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray:
      return own_session_entry(state, reader, *n);
    default:
      return std::nullopt;
  }
  return DataValue{Variant(ScalarValue(v))};
}

}  // namespace

// Turns a request into the context the address-space services run on. The token is validated
// first, against the channel and the request time, so an invalid session returns its error before
// anything in the state is touched.
std::expected<ServiceContext, ServiceError> session_context(ServerState& state, const RequestContext& request,
                                                            const RequestHeader& header) {
  VELK_UA_READ(session, state.validate_session(header.authentication_token, request.channel_id, request.now));
  // Installed on the first request that gets here and kept afterwards. The stored function holds a
  // reference to the state, so the state must stay at its address for as long as its services are
  // used. The reading session arrives as an argument on each call, which lets one function serve
  // all sessions.
  if (!state.services.dynamic_values)
    state.services.dynamic_values = [&state = state](const NodeId& id, const SessionView& reader) {
      return counter(state, id, reader);
    };
  // The context carries two times: the wall clock from DateTime::now() and this millisecond count,
  // taken from the request's own time point.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.now.time_since_epoch()).count();
  // The principal is viewed in the session, which outlives the context (not in a copy).
  return ServiceContext{state.address_space, state.services, view_of(*session), DateTime::now(),
                        static_cast<std::int64_t>(ms)};
}

// Reads the status back out of an already encoded response by decoding just the header at its
// start. If the header does not decode, the result is Good.
StatusCode service_result_of(const Bytes& response) {
  Reader in(response);
  auto h = ResponseHeader::decode(in, kRequestLimits);
  return h ? h->service_result : StatusCode::good();
}

}  // namespace velk::opcua::services
