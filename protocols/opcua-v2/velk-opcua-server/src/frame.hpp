// What the service handlers of this module share privately: reading a field or ending the handler
// with the codec's text.
#pragma once

#include "velk/opcua/server.hpp"

// Binds `var` to the value of `expr` (a Result), or returns the codec text as a Decoding error.
#define VELK_UA_READ(var, expr)                                                                 \
    auto var##_read = (expr);                                                                   \
    if (!var##_read) return std::unexpected(::velk::opcua::ServiceError::decoding(var##_read.error())); \
    auto var = std::move(*var##_read)

#define VELK_UA_CHECK(expr)                                                                     \
    do {                                                                                        \
        auto velk_ua_status = (expr);                                                           \
        if (!velk_ua_status)                                                                    \
            return std::unexpected(::velk::opcua::ServiceError::decoding(velk_ua_status.error())); \
    } while (0)

namespace velk::opcua::detail {

inline Result<RequestHeader> read_request_header(Reader& in) {
    return RequestHeader::decode(in, kRequestLimits.max_byte_string, kRequestLimits.max_string);
}

// The response body: header then the fields `write` appends.
template <class F>
ServiceResult encode_response(const ResponseHeader& header, F&& write) {
    Buffer out;
    out.reserve(128);
    if (auto s = header.encode(out); !s) return std::unexpected(ServiceError::decoding(s.error()));
    if (auto s = write(out); !s) return std::unexpected(ServiceError::decoding(s.error()));
    return Bytes::from_vector(std::move(out));
}

inline Status no_fields(Buffer&) { return {}; }

}  // namespace velk::opcua::detail
