// The task every simulator runs beside a device's server to follow its client count.
#pragma once

#include <velk/async/cancel.hpp>
#include <velk/async/task.hpp>
#include <velk/async/watch.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace velk::sim {

// Hands each client count the server announces on `counts` to `on_count` (which records it and
// publishes the simulator's own record), until the server drops its sender or `token`, when
// given, is cancelled. A burst of changes is handed over once, as its last count.
async::Task<void> follow_client_count(async::WatchReceiver<std::uint32_t> counts,
                                      std::function<void(std::uint32_t)> on_count,
                                      std::optional<async::CancellationToken> token = std::nullopt);

}  // namespace velk::sim
