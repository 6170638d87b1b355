/*
 * Runs forward_opcua_frame to completion over a real broadcast channel and checks what it emits
 * and what it reports as lost. Everything is sent and the channel closed before the relay starts,
 * so results depend on order and capacity, not on timing. Timestamps identify the records
 * throughout.
 */
#include <velk/opcuasim/frame_relay.hpp>

#include <velk/async/runtime.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::opcuasim {
namespace {

OpcuaFrameEvent chunk(std::int64_t ts) {
    return OpcuaFrameEvent{"ua-1", ChunkDirection::Received, {}, ts, {}, {}};
}

// Skips the 7 characters of the key, which must be present; stoll then stops at the first
// non-digit, so "tsMs":12, gives 12.
std::int64_t ts_of(const std::string& payload) {
    const auto at = payload.find("\"tsMs\":") + 7;
    return std::stoll(payload.substr(at));
}

// Refused emissions are recorded too, and lost holds one entry per lag report rather than a
// running total.
struct RelayRun {
    std::vector<std::int64_t> emitted;
    std::vector<std::uint64_t> lost;
};

// Runs the relay to the end: the sender is dropped after `live` is sent, closing the channel.
RelayRun run_relay(std::vector<OpcuaFrameEvent> backlog, std::vector<std::int64_t> live, std::size_t capacity = 16) {
    RelayRun run;
    // Nothing receives while the loop below sends, so more live records than capacity means a lag.
    auto [tx, rx] = async::broadcast<OpcuaFrameEvent>(capacity);
    for (auto ts : live) tx.send(chunk(ts));
    { auto closing = std::move(tx); }
    // Every other emission is refused: the relay carries on regardless.
    bool accept = false;
    EmitEvent emit = [&](std::string_view event, std::string payload) {
        EXPECT_EQ(event, kOpcuaFrameEvent);
        run.emitted.push_back(ts_of(payload));
        accept = !accept;
        return accept;
    };
    CountLost count = [&](std::string_view event, std::uint64_t n) {
        EXPECT_EQ(event, kOpcuaFrameEvent);
        run.lost.push_back(n);
    };
    async::block_on(forward_opcua_frame(emit, count, std::move(rx), std::string(kOpcuaFrameEvent), std::move(backlog)));
    return run;
}

TEST(OpcuaFrameRelay, BacklogFirstThenLive) {
    const struct {
        std::vector<std::int64_t> backlog, live;
        std::vector<std::int64_t> emitted;
    } cases[] = {
        {{1, 2, 3}, {4, 5}, {1, 2, 3, 4, 5}},
        {{}, {4, 5}, {4, 5}},
        {{1, 2}, {}, {1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<OpcuaFrameEvent> backlog;
        for (auto ts : c.backlog) backlog.push_back(chunk(ts));
        const auto run = run_relay(std::move(backlog), c.live);
        EXPECT_EQ(run.emitted, c.emitted);
        EXPECT_TRUE(run.lost.empty());
    }
}

TEST(OpcuaFrameRelay, LagIsCountedAndTheRelayGoesOn) {
    // Six records into four slots push out 10 and 11: one report of 2, then 12 to 15. Backlog
    // record 1 bypasses the channel and cannot be lost.
    const auto run = run_relay({chunk(1)}, {10, 11, 12, 13, 14, 15}, 4);
    EXPECT_EQ(run.emitted, (std::vector<std::int64_t>{1, 12, 13, 14, 15}));
    EXPECT_EQ(run.lost, (std::vector<std::uint64_t>{2}));
}

}  // namespace
}  // namespace velk::opcuasim
