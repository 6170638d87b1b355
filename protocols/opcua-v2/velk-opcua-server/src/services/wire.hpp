// What the wire handlers of the services share: reading lists with the request limits and writing the
// response frame.
#pragma once

#include "velk/opcua/server.hpp"
#include "velk/opcua/services.hpp"

#include <sys/random.h>

namespace velk::opcua::services {
// Namespace-0 ids the services follow by number.
namespace ids {
inline constexpr std::uint32_t kValue = 13;
inline constexpr std::uint32_t kHierarchicalReferences = 33;
inline constexpr std::uint32_t kHasChild = 34;
inline constexpr std::uint32_t kHasEncoding = 38;
inline constexpr std::uint32_t kHasTypeDefinition = 40;
inline constexpr std::uint32_t kHasSubtype = 45;
inline constexpr std::uint32_t kHasProperty = 46;
inline constexpr std::uint32_t kHasComponent = 47;
inline constexpr std::uint32_t kBaseObjectType = 58;
inline constexpr std::uint32_t kBaseDataVariableType = 63;
inline constexpr std::uint32_t kObjectsFolder = 85;
inline constexpr std::uint32_t kServer = 2253;

inline NodeId ns0(std::uint32_t n) { return NodeId::numeric(0, n); }
inline bool is_ns0(const NodeId& id, std::uint32_t n) {
    const auto v = id.ns0_numeric();
    return v && *v == n;
}
}  // namespace ids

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
}  // namespace velk::opcua::services

namespace velk::opcua::services::wire {

inline constexpr DecodeLimits kLimits{};
inline constexpr std::size_t kMaxOperations = 1000;

inline HandlerError decoding(const CodecError& e) { return {HandlerError::Kind::Decoding, e.to_string()}; }

#define VELK_SVC_TRY(var, expr)                                                   \
    auto var##_r = (expr);                                                        \
    if (!var##_r) return std::unexpected(::velk::opcua::services::wire::decoding(var##_r.error())); \
    auto var = std::move(*var##_r)

#define VELK_SVC_CHECK(expr)                                                      \
    do {                                                                          \
        auto velk_svc_s = (expr);                                                 \
        if (!velk_svc_s) return std::unexpected(::velk::opcua::services::wire::decoding(velk_svc_s.error())); \
    } while (0)

inline Result<RequestHeader> header(Reader& in) {
    return RequestHeader::decode(in, kLimits.max_byte_string, kLimits.max_string);
}
inline Result<NodeId> node_id(Reader& in) { return binary::read_node_id(in, kLimits.max_byte_string, kLimits.max_string); }
inline Status end(const Reader& in) {
    if (in.remaining() != 0) return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(in.remaining())));
    return {};
}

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

// The response header with the service result and its diagnostics.
inline ResponseHeader response_header(const RequestHeader& request, StatusCode result) {
    auto h = ResponseHeader::for_request(request);
    h.service_result = result;
    std::tie(h.service_diagnostics, h.string_table) = service_diagnostics(request.return_diagnostics, result);
    return h;
}
using ::velk::opcua::operation_diagnostics;

// Header, then `fields`.
template <class F>
HandlerResult respond(const ResponseHeader& header, F&& fields) {
    Buffer out;
    out.reserve(128);
    if (auto s = header.encode(out); !s) return std::unexpected(decoding(s.error()));
    if (auto s = fields(out); !s) return std::unexpected(decoding(s.error()));
    return Bytes::from_vector(std::move(out));
}

// The one-call form of a staged service (see StagedCall): decode, act, encode in turn. A Call has
// `static std::expected<Call, HandlerError> decode(Bytes)`, `std::expected<StatusCode, HandlerError>
// act(const SessionResolver&)` (the service result; the only step that touches the state) and
// `HandlerResult encode() const`.
template <class Call>
HandlerResult run_call(const SessionResolver& resolve, Bytes body) {
    auto call = Call::decode(std::move(body));
    if (!call) return std::unexpected(std::move(call.error()));
    if (auto done = call->act(resolve); !done) return std::unexpected(std::move(done.error()));
    return call->encode();
}

// A service whose answer is one StatusCode per item: decode the items, resolve the session, judge
// the count, run each item, encode.
template <class Item>
struct StatusCall {
    RequestHeader header;
    std::vector<Item> items;
    StatusCodeResponse response;

    template <class Decode>
    static std::expected<StatusCall, HandlerError> decode_items(Bytes body, Decode&& decode) {
        Reader in(std::move(body));
        StatusCall call;
        VELK_SVC_TRY(h, wire::header(in));
        VELK_SVC_TRY(items, list<Item>(in, decode));
        VELK_SVC_CHECK(end(in));
        call.header = std::move(h);
        call.items = std::move(items);
        return call;
    }
    template <class Run>
    std::expected<StatusCode, HandlerError> act_items(const SessionResolver& resolve, Run&& run) {
        auto ctx = resolve(header);
        if (!ctx) return std::unexpected(ctx.error());
        const auto result = count_status(items.size());
        response.header = response_header(header, result);
        if (result == codes::kGood) {
            response.results.reserve(items.size());
            for (const auto& item : items) response.results.push_back(run(*ctx, item));
            response.diagnostic_infos = operation_diagnostics(header.return_diagnostics, response.results);
        }
        return result;
    }
    HandlerResult encode() const {
        auto out = StatusCodeResponse::encode(response);
        if (!out) return std::unexpected(decoding(out.error()));
        return std::move(*out);
    }
};

template <class Item, class Decode, class Run>
HandlerResult status_service(const SessionResolver& resolve, Bytes body, Decode&& decode, Run&& run) {
    auto call = StatusCall<Item>::decode_items(std::move(body), decode);
    if (!call) return std::unexpected(std::move(call.error()));
    if (auto done = call->act_items(resolve, run); !done) return std::unexpected(std::move(done.error()));
    return call->encode();
}

// The staged services (their one-call handlers are `read`, `write`, `browse`).
struct ReadCall {
    RequestHeader header;
    double max_age = 0;
    std::uint32_t timestamps = 0;
    std::vector<ReadValueId> items;
    ReadResponse response;

    static std::expected<ReadCall, HandlerError> decode(Bytes body);
    std::expected<StatusCode, HandlerError> act(const SessionResolver& resolve);
    HandlerResult encode() const;
};

struct WriteCall : StatusCall<WriteValue> {
    static std::expected<WriteCall, HandlerError> decode(Bytes body);
    std::expected<StatusCode, HandlerError> act(const SessionResolver& resolve);
};

struct BrowseCall {
    RequestHeader header;
    NodeId view_id;
    std::uint32_t max_per_node = 0;
    std::vector<BrowseDescription> items;
    StatusCode result{};
    std::vector<BrowseResult> results;

    static std::expected<BrowseCall, HandlerError> decode(Bytes body);
    std::expected<StatusCode, HandlerError> act(const SessionResolver& resolve);
    HandlerResult encode();  // once: takes the results
};

}  // namespace velk::opcua::services::wire
