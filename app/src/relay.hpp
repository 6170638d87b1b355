// Relay tasks: one per event kind of a started device, turning its broadcast records into
// interface events.
#pragma once

#include "app_state.hpp"

#include <velk/async/broadcast.hpp>
#include <velk/async/spawn.hpp>

#include <array>
#include <memory>
#include <string>

namespace velk::app {

inline constexpr std::string_view kModbusStateEvent = "brask:state";
inline constexpr std::string_view kModbusFrameEvent = "brask:frame";
inline constexpr std::string_view kModbusDataEvent = "brask:data";
inline constexpr std::string_view kModbusClientsEvent = "brask:clients";
inline constexpr std::string_view kDltStateEvent = "brask:dlt:state";
inline constexpr std::string_view kDltFrameEvent = "brask:dlt:frame";
inline constexpr std::string_view kDltDataEvent = "brask:dlt:data";
inline constexpr std::string_view kDltClientsEvent = "brask:dlt:clients";
inline constexpr std::string_view kIecStateEvent = "brask:iec:state";
inline constexpr std::string_view kIecFrameEvent = "brask:iec:frame";
inline constexpr std::string_view kIecDataEvent = "brask:iec:data";
inline constexpr std::string_view kIecClientsEvent = "brask:iec:clients";

// Spawns the relay for records of type R (instantiated for the Modbus, DL/T 645 and IEC 104 records). It writes each
// record as compact JSON and emits it under `event`; on lag it logs WARN "event receiver lagged"
// {skipped, event} and adds the lost count to the diagnostics; it ends when the channel closes.
template <class R>
async::JoinHandle forward_events(std::shared_ptr<Events> events, async::BroadcastReceiver<R> receiver, std::string event,
                                 CountEvent count_event);

// The four relays of a device (state, frames, data, clients): subscribed now, spawned when the
// answer is called. Runtime has subscribe_state(), subscribe_frames(), subscribe_data() and
// subscribe_clients(); `names` are the event names in that order.
template <class Runtime>
SpawnRelays subscribe_relays(const AppState& st, const Runtime& rt, std::array<std::string_view, 4> names) {
  return [events = st.events, count = st.count_event, names, state = rt.subscribe_state(), frames = rt.subscribe_frames(),
          data = rt.subscribe_data(), clients = rt.subscribe_clients()]() mutable {
    std::vector<async::JoinHandle> handles;
    handles.push_back(forward_events(events, std::move(state), std::string(names[0]), count));
    handles.push_back(forward_events(events, std::move(frames), std::string(names[1]), count));
    handles.push_back(forward_events(events, std::move(data), std::string(names[2]), count));
    handles.push_back(forward_events(events, std::move(clients), std::string(names[3]), count));
    return handles;
  };
}

}  // namespace velk::app
