// Relay tasks: one per event kind of a started device, turning its broadcast records into
// interface events.
#pragma once

#include "app_state.hpp"

#include <velk/async/broadcast.hpp>
#include <velk/async/spawn.hpp>

#include <memory>
#include <string>

namespace velk::app {

inline constexpr std::string_view kModbusStateEvent = "brask:state";
inline constexpr std::string_view kModbusFrameEvent = "brask:frame";
inline constexpr std::string_view kModbusDataEvent = "brask:data";
inline constexpr std::string_view kModbusClientsEvent = "brask:clients";
inline constexpr std::string_view kIecStateEvent = "brask:iec:state";
inline constexpr std::string_view kIecFrameEvent = "brask:iec:frame";
inline constexpr std::string_view kIecDataEvent = "brask:iec:data";
inline constexpr std::string_view kIecClientsEvent = "brask:iec:clients";

// Spawns the relay for records of type R (instantiated for the Modbus and IEC 104 records). It writes each
// record as compact JSON and emits it under `event`; on lag it logs WARN "event receiver lagged"
// {skipped, event} and adds the lost count to the diagnostics; it ends when the channel closes.
template <class R>
async::JoinHandle forward_events(std::shared_ptr<Events> events, async::BroadcastReceiver<R> receiver, std::string event,
                                 CountEvent count_event);

}  // namespace velk::app
