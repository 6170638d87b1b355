// The frame relay of a simulated OPC UA server.
#pragma once

#include <velk/async/broadcast.hpp>
#include <velk/async/task.hpp>
#include <velk/opcuasim/events.hpp>

#include <string>
#include <vector>

namespace velk::opcuasim {

// At most this many chunks wait for the frame relay while the frame channel has no receiver.
inline constexpr std::size_t kPendingFrameLimit = 2048;

// Emits every backlog record in order (chunks seen before the relay subscribed), then each live
// record; on lag logs WARN "{event} receiver lagged" {skipped} and counts the loss; ends when the
// channel closes. Emission failures are ignored.
async::Task<void> forward_opcua_frame(EmitEvent emit, CountLost count_lost,
                                      async::BroadcastReceiver<OpcuaFrameEvent> receiver, std::string event,
                                      std::vector<OpcuaFrameEvent> backlog);

}  // namespace velk::opcuasim
