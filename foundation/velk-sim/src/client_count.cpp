#include "velk/sim/client_count.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>

namespace velk::sim {

namespace {
// A master that connects asks at once (STARTDT and an interrogation, a first read): its count is
// handed over once that first exchange is on the wire. The record's way to the page crosses
// several threads and ends in a write to the events socket, which would otherwise compete with the
// session for a processor between the master's request and its answer.
constexpr std::chrono::milliseconds kCountAfter{5};
}  // namespace

async::Task<void> follow_client_count(async::WatchReceiver<std::uint32_t> counts,
                                      std::function<void(std::uint32_t)> on_count,
                                      std::optional<async::CancellationToken> token) {
  for (;;) {
    bool changed = false;
    if (token) {
      if (token->is_cancelled()) co_return;
      auto raced = co_await async::race(counts.changed(), &*token, std::nullopt);
      if (!raced.completed()) co_return;
      changed = raced.value();
    } else {
      changed = co_await counts.changed();
    }
    if (!changed) co_return;
    if (token) {
      auto settled = co_await async::race(async::sleep(kCountAfter), &*token, std::nullopt);
      if (!settled.completed()) co_return;
    } else {
      co_await async::sleep(kCountAfter);
    }
    // The last count of the burst, marked as seen: the ones before it are not handed over.
    on_count(counts.borrow_and_update());
  }
}

}  // namespace velk::sim
