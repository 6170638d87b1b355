#include <velk/opcuasim/frame_relay.hpp>

#include <velk/log/log.hpp>

#include <fmt/format.h>

namespace velk::opcuasim {

namespace {
constexpr std::string_view kLogTarget = "opcua_relay";
}

async::Task<void> forward_opcua_frame(EmitEvent emit, CountLost count_lost,
                                      async::BroadcastReceiver<OpcuaFrameEvent> receiver, std::string event,
                                      std::vector<OpcuaFrameEvent> backlog) {
    // Chunks a client exchanged before this relay subscribed go first, oldest first; the frame
    // task parked them instead of publishing, so none of them arrives again on the channel.
    for (auto& record : backlog) (void)emit(event, to_json(record));
    backlog = {};

    const std::string lag_message = fmt::format("{} receiver lagged", event);
    for (;;) {
        auto next = co_await receiver.recv();
        if (next) {
            (void)emit(event, to_json(*next));
            continue;
        }
        if (next.error().kind == async::RecvError::Closed) co_return;
        if (next.error().kind == async::RecvError::Lagged) {
            const std::uint64_t skipped = next.error().skipped;
            velk::log::warn_fields(kLogTarget, lag_message, {{"skipped", skipped}});
            count_lost(event, skipped);
        }
    }
}

}  // namespace velk::opcuasim
