#include "relay.hpp"

#include "startup.hpp"

#include "commands.hpp"

#include <fmt/format.h>
#include <velk/async/runtime.hpp>
#include <velk/dltsim/events.hpp>
#include <velk/json/writer.hpp>
#include <velk/log/log.hpp>
#include <velk/modsim/events.hpp>
#ifdef VELK_HAVE_IEC104SIM
#include <velk/iec104sim/runtime.hpp>
#endif
#ifdef VELK_HAVE_OPCUASIM
#include <velk/opcuasim/data_event.hpp>
#include <velk/opcuasim/events.hpp>
#endif

namespace velk::app {

namespace {

// A relay takes what its channel holds, emits it as one batch, then lets records gather for a
// moment: the producers (the Modbus sessions) wake it at most once per pause instead of once per
// record, and the front ends write once per pause. Each wake-up costs two thread switches (the
// relay's, then the front end's writer): the pause makes them rare next to the requests. It is
// short next to what the eye sees and to the time the frame channel's capacity lasts (4096
// records: 40 ms at 100,000 records/s); an idle relay waits without a timer.
constexpr auto kRelayPause = std::chrono::milliseconds(10);
constexpr std::size_t kMaxBatch = 1024;

// Each record type brings its own JSON writer, found by its namespace: one that appends the text
// to the batch (the frame records, written at the rate of the traffic), one that writes into the
// relay's reused writer, or one that answers the text.
template <class R>
void write_record(const R& record, json::Writer& w) {
  if constexpr (requires { to_json(record, w); }) {
    to_json(record, w);
  } else {
    w.raw(to_json(record));
  }
}

// Marks the batch's last record with the count of records lost just before it: the payload (a JSON
// object) gains the member "lost", so the page can say what it never got.
void mark_lost(EventBatch& batch, std::uint64_t lost) {
  auto& item = batch.items.back();
  if (item.payload_end < item.payload + 2 || batch.text[item.payload_end - 1] != '}') return;
  const bool empty = batch.text[item.payload_end - 2] == '{';
  const std::string member = fmt::format("{}\"lost\":{}", empty ? "" : ",", lost);
  batch.text.insert(item.payload_end - 1, member);
  item.payload_end += static_cast<std::uint32_t>(member.size());
  item.end += static_cast<std::uint32_t>(member.size());
}

template <class R>
async::Task<void> relay_loop(std::shared_ptr<Events> events, async::BroadcastReceiver<R> receiver, std::string event,
                             CountEvent count_event) {
  const std::string prefix = "{\"event\":" + json_string(event) + ",\"payload\":";
  json::Writer writer;  // its buffer is reused for every record
  std::size_t last_size = 0;
  std::uint64_t lost = 0;  // records the channel overwrote since the last one written out
  std::shared_ptr<EventBatch> batch;
  const auto flush = [&] {
    if (batch && !batch->items.empty()) {
      last_size = batch->text.size();
      events->emit_batch(std::move(batch));
    }
    batch.reset();
  };
  for (;;) {
    co_await receiver.ready();
    // A sink that cannot keep up (a page that reads slowly) holds the relay back: the channel
    // then overwrites its oldest records, and the relay reports and counts them as lagged.
    while (events->congested()) co_await async::sleep(kRelayPause);
    bool closed = false;
    // With no front end connected the records are still taken (so that the channel's lag rule
    // keeps counting what is lost), but none is written out: nobody would read the text.
    const bool listened = events->listened();
    for (;;) {
      if (!batch) {
        batch = std::make_shared<EventBatch>();
        batch->event = event;
        batch->text.reserve(last_size);
      }
      auto taken = receiver.drain(
          [&](const R& record) {
            if (!listened) return;
            if constexpr (requires(std::string& out) { append_json(record, out); }) {
              batch->add_with(prefix, [&](std::string& text) { append_json(record, text); });
            } else {
              writer.clear();
              write_record(record, writer);
              batch->add(prefix, writer.view());
            }
            if (lost != 0) {
              mark_lost(*batch, lost);
              lost = 0;
            }
          },
          kMaxBatch - batch->items.size());
      if (taken) {
        if (batch->items.size() >= kMaxBatch) {
          flush();
          // Masters that keep the channel full keep the relay in this loop: a sink that fills up
          // meanwhile must hold it back here as well, or the sink overflows and drops its page
          // with records no one counted.
          if (events->congested()) break;
        }
        continue;
      }
      if (taken.error().kind == async::RecvError::Lagged) {
        const std::uint64_t skipped = taken.error().skipped;
        velk::log::warn_fields(kLogTarget, "event receiver lagged", {{"skipped", skipped}, {"event", event}});
        // Counted whether or not the filter lets the warning through.
        count_event(event, skipped);
        if (listened) lost += skipped;
        continue;
      }
      closed = taken.error().kind == async::RecvError::Closed;
      break;
    }
    flush();
    if (closed) co_return;
    co_await async::sleep(kRelayPause);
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
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<dltsim::DltStateEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<dltsim::DltFrameEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<dltsim::DltDataEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<dltsim::ClientsEvent>,
                                          std::string, CountEvent);

#ifdef VELK_HAVE_IEC104SIM
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<iec104sim::ServerStatusEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<iec104sim::IecFrameEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<iec104sim::IecDataEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<iec104sim::IecClientsEvent>,
                                          std::string, CountEvent);
#endif

#ifdef VELK_HAVE_OPCUASIM
// The OPC UA frames have a relay of their own (velk/opcuasim/frame_relay.hpp).
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<opcuasim::ServerStatusEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<opcuasim::OpcuaCallEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<opcuasim::OpcuaDataEvent>,
                                          std::string, CountEvent);
template async::JoinHandle forward_events(std::shared_ptr<Events>, async::BroadcastReceiver<opcuasim::OpcuaClientsEvent>,
                                          std::string, CountEvent);
#endif

}  // namespace velk::app
