/*
 * Passes each new client count from a watch channel to a callback, looping until the sender is
 * gone or the optional token is cancelled.
 */
#include "velk/sim/client_count.hpp"

#include <velk/async/select.hpp>

namespace velk::sim {

async::Task<void> follow_client_count(async::WatchReceiver<std::uint32_t> counts,
                                      std::function<void(std::uint32_t)> on_count,
                                      std::optional<async::CancellationToken> token) {
  for (;;) {
    bool changed = false;
    if (token) {
      // Checked before every wait, so cancelling from inside on_count ends the loop too.
      if (token->is_cancelled()) co_return;
      auto raced = co_await async::race(counts.changed(), &*token, std::nullopt);
      if (!raced.completed()) co_return;
      changed = raced.value();
    } else {
      changed = co_await counts.changed();
    }
    if (!changed) co_return;
    on_count(counts.borrow());
  }
}

}  // namespace velk::sim
