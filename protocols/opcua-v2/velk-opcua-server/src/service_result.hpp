// What the subscription and history wire handlers share privately: taking a codec Result or returning
// its error, and the response header with the service diagnostics the request asked for.
#pragma once

#include "velk/opcua/server.hpp"

#define VELK_RESULT_TAKE(var, expr) \
    auto var = (expr);              \
    if (!var) return std::unexpected(var.error())
#define VELK_RESULT_TRY(expr)                                                          \
    do {                                                                               \
        if (auto velk_s_ = (expr); !velk_s_) return std::unexpected(velk_s_.error()); \
    } while (0)

namespace velk::opcua::detail {

inline ResponseHeader header_with_diagnostics(const RequestHeader& request, StatusCode status,
                                              bool diagnostics = true) {
    ResponseHeader h = ResponseHeader::for_request(request);
    h.service_result = status;
    if (diagnostics) {
        auto [info, strings] = service_diagnostics(request.return_diagnostics, status);
        h.service_diagnostics = std::move(info);
        h.string_table = std::move(strings);
    }
    return h;
}

}  // namespace velk::opcua::detail
