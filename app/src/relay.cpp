#include "relay.hpp"

#include "startup.hpp"

#include <velk/log/log.hpp>
#include <velk/modsim/events.hpp>
#ifdef VELK_HAVE_IEC104SIM
#include <velk/iec104sim/runtime.hpp>
#endif

namespace velk::app {

namespace {

template <class R>
async::Task<void> relay_loop(std::shared_ptr<Events> events, async::BroadcastReceiver<R> receiver, std::string event,
                             CountEvent count_event) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (next) {
      events->emit(event, to_json(*next));  // the record's own writer, found by its namespace
      continue;
    }
    if (next.error().kind == async::RecvError::Closed) co_return;
    if (next.error().kind == async::RecvError::Lagged) {
      const std::uint64_t skipped = next.error().skipped;
      velk::log::warn_fields(kLogTarget, "event receiver lagged", {{"skipped", skipped}, {"event", event}});
      // Counted whether or not the filter lets the warning through.
      count_event(event, skipped);
    }
  }
}

}  // namespace

template <class R>
async::JoinHandle forward_events(std::shared_ptr<Events> events, async::BroadcastReceiver<R> receiver, std::string event,
                                 CountEvent count_event) {
  return async::spawn(relay_loop<R>(std::move(events), std::move(receiver), std::move(event), std::move(count_event)),
                      kLogTarget);
}

template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<modsim::ModbusStateEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<modsim::ModbusFrameEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<modsim::ModbusDataEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<modsim::ClientsEvent>,
                                          std::string, CountEvent);

#ifdef VELK_HAVE_IEC104SIM
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<iec104sim::ServerStatusEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<iec104::IecFrameEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<iec104::IecDataEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<iec104::IecClientsEvent>,
                                          std::string, CountEvent);
#endif

}  // namespace velk::app
