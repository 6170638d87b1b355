// What every service handler shares: the shape of a served call, the two reading macros, the session
// check that turns a request header into the request's context, the request limits and the response
// frame. Private to the server.
//
// A service is a Call in three steps, so that the state's owner does only the work on the state:
//   static std::expected<Call, ServiceError> decode(Bytes body);   // off the owner: RequestHeader onwards
//   std::expected<StatusCode, ServiceError> act(ServerState&, const RequestContext&);  // on the owner
//   ServiceResult encode();                                          // off the owner: ResponseHeader onwards
// `act` gives the response's service result, counted and logged by the dispatch. A simple service is
// one function, `ServiceResult f(ServerState&, const RequestContext&, Bytes body)`, served as
// `Whole<f>`: its decode step keeps the body and its encode step hands over what `f` answered.
#pragma once

#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/server.hpp"
#include "velk/opcua/services.hpp"
#include "velk/opcua/type_ids.hpp"

#include <sys/random.h>

#include <algorithm>
#include <memory>

// Binds `var` to the value of `expr` (a std::expected) or ends the handler with its error: a codec
// error answers as a decoding fault, a ServiceError as itself.
#define VELK_UA_READ(var, expr)                                           \
  auto var##_read = (expr);                                               \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

// Ends the handler with the error of `expr` (a std::expected), if any.
#define VELK_UA_CHECK(expr)                                                                                       \
  do {                                                                                                            \
    if (auto velk_ua_status = (expr); !velk_ua_status) return std::unexpected(std::move(velk_ua_status.error())); \
  } while (0)

namespace velk::opcua::services {

// Namespace-0 node ids by name (node_ids::HasChild) and the NodeId helpers for them.
namespace ids {
inline constexpr std::uint32_t kValue = 13;  // the Value attribute

inline NodeId ns0(std::uint32_t n) { return NodeId::numeric(0, n); }
inline bool is_ns0(const NodeId& id, std::uint32_t n) {
  const auto v = id.ns0_numeric();
  return v && *v == n;
}
}  // namespace ids

// ---- the shape of a served call ----

template <class Call>
class Served final : public ServiceCall {
 public:
  Served() = default;
  explicit Served(Call call) : call_(std::move(call)) {}

  // A Call with `decode_into` is read where it will live: a request is not moved twice on its way.
  static std::expected<std::unique_ptr<ServiceCall>, ServiceError> decode(Bytes body) {
    if constexpr (requires(Call& c) { Call::decode_into(c, std::move(body)); }) {
      auto served = std::make_unique<Served>();
      if (auto read = Call::decode_into(served->call_, std::move(body)); !read)
        return std::unexpected(std::move(read.error()));
      return served;
    } else {
      auto call = Call::decode(std::move(body));
      if (!call) return std::unexpected(std::move(call.error()));
      return std::make_unique<Served>(std::move(*call));
    }
  }
  std::expected<StatusCode, ServiceError> act(ServerState& state, const RequestContext& request) override {
    state.assert_owned();
    return call_.act(state, request);
  }
  ServiceResult encode() override { return call_.encode(); }
  std::expected<void, ServiceError> encode_into(Buffer& out) override {
    if constexpr (requires { call_.encode_into(out); })
      return call_.encode_into(out);
    else
      return ServiceCall::encode_into(out);
  }
  const RequestHeader* request_header() const override {
    if constexpr (requires { { call_.header } -> std::same_as<const RequestHeader&>; })
      return &call_.header;
    else
      return nullptr;
  }
  bool worth_keeping() const override {
    if constexpr (requires { call_.worth_keeping(); })
      return call_.worth_keeping();
    else
      return false;
  }
  // A Call that reads in place and can be cleared serves the next request of its service as well.
  static constexpr bool kReadsAgain = requires(Call& c, Bytes b) {
    c.clear();
    Call::decode_into(c, std::move(b));
  };
  void clear() override {
    if constexpr (kReadsAgain) call_.clear();
  }
  static std::expected<void, ServiceError> decode_again(ServiceCall& call, Bytes body) {
    if constexpr (kReadsAgain) {
      return Call::decode_into(static_cast<Served&>(call).call_, std::move(body));
    } else {
      return std::unexpected(ServiceError::unsupported());
    }
  }

 private:
  Call call_;
};

using WholeService = ServiceResult (*)(ServerState& state, const RequestContext& request, Bytes body);

// The service result a response body carries in its header (Good when it has none readable).
StatusCode service_result_of(const Bytes& response);

// A simple service as a Call: the whole request is handled in the act step.
template <WholeService F>
struct Whole {
  Bytes body;
  std::optional<Bytes> answer;

  static std::expected<Whole, ServiceError> decode(Bytes body) { return Whole{std::move(body), std::nullopt}; }
  std::expected<StatusCode, ServiceError> act(ServerState& state, const RequestContext& request) {
    auto out = F(state, request, std::move(body));
    if (!out) return std::unexpected(std::move(out.error()));
    answer = std::move(*out);
    return service_result_of(*answer);
  }
  ServiceResult encode() { return std::move(*answer); }
};

// The table entry of a service served by `Call`.
template <class Call>
ServiceKind entry(std::uint32_t request_id, std::uint32_t response_id, bool requires_session) {
  return {request_id, response_id, requires_session, &Served<Call>::decode,
          Served<Call>::kReadsAgain ? &Served<Call>::decode_again : nullptr};
}

// Every served service, registered in the dispatch's table.
void register_all(ServiceRegistry& registry);

// ---- the session of a request ----

// The session named by the request header, validated and refreshed: the address-space services'
// context. A refusal is the fault the session check chose.
std::expected<ServiceContext, ServiceError> session_context(ServerState& state, const RequestContext& request,
                                                            const RequestHeader& header);

// ---- limits and the response frame ----

inline constexpr DecodeLimits kLimits{};
inline constexpr std::size_t kMaxOperations = 1000;

inline Result<RequestHeader> header(Reader& in) {
  return RequestHeader::decode(in, kLimits.max_byte_string, kLimits.max_string);
}
inline Result<NodeId> node_id(Reader& in) {
  return binary::read_node_id(in, kLimits.max_byte_string, kLimits.max_string);
}
inline Status end(const Reader& in) { return expect_end(in); }

// Reads a list with `item`, -1 as empty.
template <class T, class F>
Result<std::vector<T>> list(Reader& in, F&& item) {
  auto n = binary::read_array_count(in, kLimits.max_array);
  if (!n) return std::unexpected(n.error());
  std::vector<T> out;
  out.reserve(std::min<std::size_t>(*n, in.remaining()));
  for (std::size_t i = 0; i < *n; ++i) {
    auto v = item(in);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Bad for an empty or too long operation list, Good otherwise.
inline StatusCode count_status(std::size_t n) {
  if (n == 0) return codes::kBadNothingToDo;
  if (n > kMaxOperations) return codes::kBadTooManyOperations;
  return codes::kGood;
}

// The response header with the service result and, unless `diagnostics` is false, the service
// diagnostics the request asked for.
inline ResponseHeader response_header(const RequestHeader& request, StatusCode result, bool diagnostics = true) {
  auto h = ResponseHeader::for_request(request);
  h.service_result = result;
  if (diagnostics)
    std::tie(h.service_diagnostics, h.string_table) = service_diagnostics(request.return_diagnostics, result);
  return h;
}
// The same written into a call's own header, stamped `now`: a Good answer (the usual one) has no
// diagnostics to build, and nothing is moved.
inline void fill_response_header(ResponseHeader& h, const RequestHeader& request, StatusCode result, DateTime now) {
  h.timestamp = now;
  h.request_handle = request.request_handle;
  h.service_result = result;
  if (result.value != 0)
    std::tie(h.service_diagnostics, h.string_table) = service_diagnostics(request.return_diagnostics, result);
  else if (!h.service_diagnostics.empty() || !h.string_table.empty())
    std::tie(h.service_diagnostics, h.string_table) = std::pair<DiagnosticInfo, std::vector<std::string>>();
}
using ::velk::opcua::operation_diagnostics;

// The response body: header, then the fields `write` appends.
template <class F>
ServiceResult respond(const ResponseHeader& header, F&& write) {
  Buffer out;
  out.reserve(128);
  VELK_UA_CHECK(header.encode(out));
  VELK_UA_CHECK(write(out));
  return Bytes::from_vector(std::move(out));
}

inline Status no_fields(Buffer&) { return {}; }

// 16 bytes from the kernel's cryptographic source (continuation points, event ids); none when it
// fails, so that nothing guessable is handed out. No per-thread generator state is left behind.
inline std::optional<SessionId16> random16() {
  SessionId16 out{};
  std::size_t at = 0;
  while (at < out.size()) {
    const auto n = ::getrandom(out.data() + at, out.size() - at, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    at += static_cast<std::size_t>(n);
  }
  return out;
}

// ---- calls shared by several services ----

// A service whose answer is one StatusCode per item: decode the items, check the session, judge
// the count, run each item, encode.
template <class Item>
struct StatusCall {
  RequestHeader header;
  std::vector<Item> items;
  StatusCodeResponse response;

  template <class Decode>
  static std::expected<StatusCall, ServiceError> decode_items(Bytes body, Decode&& decode) {
    // What these services keep (written values, references) outlives the request.
    Reader in = Reader::copying(std::move(body));
    StatusCall call;
    VELK_UA_READ(h, services::header(in));
    VELK_UA_READ(items, list<Item>(in, decode));
    VELK_UA_CHECK(end(in));
    call.header = std::move(h);
    call.items = std::move(items);
    return call;
  }
  template <class Run>
  std::expected<StatusCode, ServiceError> act_items(ServerState& state, const RequestContext& request, Run&& run) {
    VELK_UA_READ(ctx, session_context(state, request, header));
    const auto result = count_status(items.size());
    response.header = response_header(header, result);
    if (result == codes::kGood) {
      response.results.reserve(items.size());
      for (const auto& item : items) response.results.push_back(run(ctx, item));
      response.diagnostic_infos = operation_diagnostics(header.return_diagnostics, response.results);
    }
    return result;
  }
  ServiceResult encode() {
    VELK_UA_READ(out, StatusCodeResponse::encode(response));
    return out;
  }
};

template <class Item, class Decode, class Run>
ServiceResult status_service(ServerState& state, const RequestContext& request, Bytes body, Decode&& decode,
                             Run&& run) {
  VELK_UA_READ(call, StatusCall<Item>::decode_items(std::move(body), decode));
  VELK_UA_CHECK(call.act_items(state, request, run));
  return call.encode();
}

// The session's view for the access checks.
inline SessionView view_of(const Session& s) {
  return SessionView{s.session_id, s.roles, s.security_mode, s.principal ? std::string_view(*s.principal) : ""};
}

// ---- the session-bound services of the engine and the value history ----

// The request header and the session it names, validated and refreshed; the rest of the body stays
// in the reader.
struct Opened {
  RequestHeader header;
  Session* session = nullptr;
};
inline std::expected<Opened, ServiceError> open_request(ServerState& state, const RequestContext& request, Reader& in) {
  VELK_UA_READ(h, services::header(in));
  VELK_UA_READ(session, state.validate_session(h.authentication_token, request.channel_id, request.now));
  return Opened{std::move(h), session};
}

// The answer of a service of the engine; the engine tick wakes when the engine has work.
inline ServiceResult engine_answer(ServerState& state, Result<Bytes> out) {
  VELK_UA_READ(body, std::move(out));
  if (state.wake_subscription_tick && !subscription_service::idle(state)) state.wake_subscription_tick();
  return body;
}

// ---- the services ----

// Read, Write and Browse, the services clients call most often, decode before they reach the owner
// and encode after it.
struct ReadCall {
  RequestHeader header;
  double max_age = 0;
  std::uint32_t timestamps = 0;
  std::vector<ReadValueId> items;
  ReadResponse response;

  // Into a call default-constructed in place, or cleared.
  static std::expected<void, ServiceError> decode_into(ReadCall& call, Bytes body);
  // Ready for decode_into() again, the lists' room kept.
  void clear();
  bool worth_keeping() const;
  std::expected<StatusCode, ServiceError> act(ServerState& state, const RequestContext& request);
  ServiceResult encode();
  std::expected<void, ServiceError> encode_into(Buffer& out);
};

struct WriteCall : StatusCall<WriteValue> {
  static std::expected<WriteCall, ServiceError> decode(Bytes body);
  std::expected<StatusCode, ServiceError> act(ServerState& state, const RequestContext& request);
};

struct BrowseCall {
  RequestHeader header;
  NodeId view_id;
  std::uint32_t max_per_node = 0;
  std::vector<BrowseDescription> items;
  StatusCode result{};
  std::vector<BrowseResult> results;

  static std::expected<BrowseCall, ServiceError> decode(Bytes body);
  std::expected<StatusCode, ServiceError> act(ServerState& state, const RequestContext& request);
  ServiceResult encode();  // once: takes the results
};

// The rest in one step each (the WholeService shape), by service set.
// view.cpp
ServiceResult browse_next(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult translate_browse_paths(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult register_nodes(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult unregister_nodes(ServerState& state, const RequestContext& request, Bytes body);
// method.cpp
ServiceResult call(ServerState& state, const RequestContext& request, Bytes body);
// node_management.cpp
ServiceResult add_nodes(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult add_references(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult delete_nodes(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult delete_references(ServerState& state, const RequestContext& request, Bytes body);
// query.cpp
ServiceResult query_first(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult query_next(ServerState& state, const RequestContext& request, Bytes body);
// subscription.cpp
ServiceResult create_subscription(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult modify_subscription(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult set_publishing_mode(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult republish(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult transfer_subscriptions(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult delete_subscriptions(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult create_monitored_items(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult modify_monitored_items(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult set_monitoring_mode(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult set_triggering(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult delete_monitored_items(ServerState& state, const RequestContext& request, Bytes body);
// history.cpp
ServiceResult history_read(ServerState& state, const RequestContext& request, Bytes body);
ServiceResult history_update(ServerState& state, const RequestContext& request, Bytes body);

}  // namespace velk::opcua::services
