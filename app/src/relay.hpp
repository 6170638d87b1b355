// Relay tasks: one per event kind of a started device, turning the records of its broadcast
// channel into interface events. One relay loop serves every record type: the channel and the
// record are seen through a type-erased writer, so a protocol brings only its records' JSON writers.
#pragma once

#include "bridge.hpp"

#include <velk/async/broadcast.hpp>
#include <velk/async/spawn.hpp>
#include <velk/async/task.hpp>
#include <velk/json/writer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::app {

// Adds n to the diagnostics total of an event name (records lost by a lagging relay).
using CountEvent = std::function<void(std::string_view event, std::uint64_t n)>;

// One record as a relay writes it, whatever its type: a view of the record and the writer of its
// interface payload. The writer is found by the record's namespace: one that appends the text
// (the frame records, written at the rate of the traffic), one that writes into a json::Writer, or
// one that answers the text.
class RecordView {
 public:
  template <class R>
  explicit RecordView(const R& record) : record_(&record), write_(&write<R>) {}

  // Appends the payload's JSON text to `out`; `scratch` is the relay's reused writer.
  void append_to(std::string& out, velk::json::Writer& scratch) const { write_(record_, out, scratch); }

 private:
  template <class R>
  static void write(const void* p, std::string& out, velk::json::Writer& scratch) {
    const R& record = *static_cast<const R*>(p);
    if constexpr (requires { append_json(record, out); }) {
      append_json(record, out);
    } else {
      scratch.clear();
      if constexpr (requires { to_json(record, scratch); }) {
        to_json(record, scratch);
      } else {
        scratch.raw(to_json(record));
      }
      out += scratch.view();
    }
  }

  const void* record_;
  void (*write_)(const void*, std::string&, velk::json::Writer&);
};

// Takes the records a channel hands over, one at a time.
class RecordVisitor {
 public:
  virtual void take(const RecordView& record) = 0;

 protected:
  ~RecordVisitor() = default;
};

// A record channel as a relay reads it.
class RecordChannel {
 public:
  virtual ~RecordChannel() = default;
  // Waits until a record can be taken, or the channel is closed or lagged for this reader.
  virtual async::Task<void> ready() = 0;
  // Hands at most `max` records to `visitor`, oldest first: the count handed, or why none was
  // (Lagged, with the records lost; Closed; Empty).
  virtual std::expected<std::size_t, async::RecvError> drain(RecordVisitor& visitor, std::size_t max) = 0;
  // Called when the channel went quiet after a busy spell, everything taken: the channel lets go of
  // what it holds for the records already taken.
  virtual void release_taken() {}
  // Something ready() would not wait for is there now. A channel that cannot tell says false.
  virtual bool has_news() const { return false; }
  // Moves past all but the newest `keep` records: the number passed (lost ones included). A channel
  // that cannot skips none.
  virtual std::uint64_t skip_to_newest(std::size_t /*keep*/) { return 0; }
};

// A broadcast receiver as a relay reads it.
template <class R>
class ReceiverChannel final : public RecordChannel {
 public:
  explicit ReceiverChannel(async::BroadcastReceiver<R> receiver) : receiver_(std::move(receiver)) {}

  async::Task<void> ready() override { return receiver_.ready(); }

  std::expected<std::size_t, async::RecvError> drain(RecordVisitor& visitor, std::size_t max) override {
    return receiver_.drain([&visitor](const R& record) { visitor.take(RecordView(record)); }, max);
  }

  void release_taken() override { receiver_.release_read(); }

  bool has_news() const override { return receiver_.has_news(); }

  std::uint64_t skip_to_newest(std::size_t keep) override { return receiver_.skip_to_newest(keep); }

 private:
  async::BroadcastReceiver<R> receiver_;
};

// Spawns the relay of one channel. It takes what the channel holds, writes each record once as
// the browser's message and hands the batch to every front end, then, while records keep coming,
// pauses so that they gather (BatchPace); a congested front end holds it back; with no front end it
// takes records but writes none; held back until its channel overwrote records, it goes on from the
// newest ones (the page is that far behind: older records would only reach it late), counting the
// rest as lost with them. Once its channel stayed empty for 3 s after records went through, the channel's ring
// and the relay give back the memory that traffic made them hold. On lag it logs WARN "event receiver lagged" {skipped, event}, adds the lost count to the
// diagnostics and marks the next record written with "lost"; it ends when the channel closes.
async::JoinHandle forward_events(std::shared_ptr<Events> events, std::unique_ptr<RecordChannel> channel,
                                 std::string event, CountEvent count_event);

// When a relay takes its next batch. Records that keep coming are taken a pause apart, so that
// their producers wake the relay at most once a pause and the front ends write once a pause; the
// pause after a batch tells which: records came during it or not. Records that come in bursts with
// quiet between (a simulator's tick) found nothing in the pause after their batch: the next burst
// is then taken as soon as it wakes the relay and no pause follows it (one wake-up a burst, not
// two), unless it came sooner than a pause after the last batch, when it waits out the rest.
class BatchPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BatchPace(Clock::duration pause) : pause_(pause) {}
  // Woken by records at `now`: how long to let more gather before taking them (zero: now).
  Clock::duration before_taking(Clock::time_point now) {
    if (gathering_ || now - last_batch_ >= pause_) return Clock::duration::zero();
    gathering_ = true;
    return pause_ - (now - last_batch_);
  }
  // A batch went out at `now`: whether to pause before looking at the channel again.
  bool pause_after_batch(Clock::time_point now) {
    last_batch_ = now;
    return gathering_;
  }
  // The pause ended; `news`: records came during it.
  void paused(bool news) { gathering_ = news; }

 private:
  Clock::duration pause_;
  Clock::time_point last_batch_{};
  bool gathering_ = true;
};

template <class R>
async::JoinHandle forward_events(std::shared_ptr<Events> events, async::BroadcastReceiver<R> receiver,
                                 std::string event, CountEvent count_event) {
  return forward_events(std::move(events), std::make_unique<ReceiverChannel<R>>(std::move(receiver)),
                        std::move(event), std::move(count_event));
}

// A relay subscribed to its channel but not yet spawned.
struct SubscribedRelay {
  std::unique_ptr<RecordChannel> channel;
  std::string_view event;
};

template <class R>
SubscribedRelay subscribed(async::BroadcastReceiver<R> receiver, std::string_view event) {
  return {std::make_unique<ReceiverChannel<R>>(std::move(receiver)), event};
}

// The relays of a runtime, subscribed but not yet spawned: calling it spawns them and answers
// their handles in spawn order.
using SpawnRelays = std::move_only_function<std::vector<async::JoinHandle>()>;

SpawnRelays spawn_later(std::shared_ptr<Events> events, CountEvent count_event, std::vector<SubscribedRelay> relays);

// The relays of a runtime's channels (state, frames, calls where it has them, data, clients),
// under the binding's event names; the runtime builds frame records only while a page listens.
template <class Binding, class Runtime>
SpawnRelays standard_relays(std::shared_ptr<Events> events, CountEvent count_event, Runtime& rt) {
  // While no page is connected the device's server builds no frame record at all.
  rt.record_frames_while(events->listening());
  std::vector<SubscribedRelay> relays;
  relays.push_back(subscribed(rt.subscribe_state(), Binding::kStateEvent));
  relays.push_back(subscribed(rt.subscribe_frames(), Binding::kFrameEvent));
  if constexpr (requires { rt.subscribe_calls(); }) relays.push_back(subscribed(rt.subscribe_calls(), Binding::kCallEvent));
  relays.push_back(subscribed(rt.subscribe_data(), Binding::kDataEvent));
  relays.push_back(subscribed(rt.subscribe_clients(), Binding::kClientsEvent));
  return spawn_later(std::move(events), std::move(count_event), std::move(relays));
}

}  // namespace velk::app
