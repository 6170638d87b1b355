#include "relay.hpp"

#include "commands.hpp"
#include "startup.hpp"

#include <array>
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <velk/core/recycler.hpp>
#include <velk/async/memory.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/log/log.hpp>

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
// Records a relay held back by its front end goes on with once its channel overwrote some meanwhile.
// The page it waited for reads slower than the records come: the older ones of the channel would
// reach it later than it takes a batch, and after a flood its first look would show the flood's
// middle, not its end.
constexpr std::size_t kKeptAfterHold = kMaxBatch;
// Room a frame record's writer asks for beyond the text it writes (its numbers and strings at their
// longest): a batch reserves it once besides its expected text.
constexpr std::size_t kRecordRoom = 4096;
// A channel quiet this long after records went through has seen its traffic stop: the buffers the
// traffic grew (the ring's records, the relay's writer) go back, rather than stay at the size of
// the busiest spell for as long as the device runs. Long next to the pause and to a simulator's
// tick (500 ms by default, often 1 s), so traffic that comes in periodic bursts keeps its buffers
// instead of handing them back between two bursts and mapping them again at the next.
constexpr auto kQuietRelease = std::chrono::seconds(3);

// The last batches the front ends let go of, kept whole for the relay's next ones. A busy channel's
// batch text runs to hundreds of KiB: made afresh each pause, it came from pages the system had to
// map and zero again every time (a page fault per 4 KiB), on the relay's thread and again where the
// batch was freed; its list of records and its event name were allocations of every batch too. A
// few, since a full channel is taken as several batches in one turn; the front end that drops a
// batch and the relay never wait for each other.
using BatchRecycler = core::Recycler<EventBatch, 4>;

// A batch of `event` emptied of an earlier one's records, its buffers kept; once every front end
// has let go of it, it goes back to `recycler`.
std::shared_ptr<EventBatch> recycled_batch(const std::shared_ptr<BatchRecycler>& recycler, const std::string& event) {
  auto batch = recycler->take_boxed();
  if (!batch) batch = std::make_unique<EventBatch>();
  batch->text.clear();
  batch->items.clear();
  batch->event = event;  // the same name as before: no allocation
  return std::shared_ptr<EventBatch>(batch.release(), [recycler](EventBatch* b) {
    recycler->give_boxed(std::unique_ptr<EventBatch>(b));
  });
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
  batch.frame_last();
}

// Writes each record taken into the batch as one message, unless no front end listens, and marks
// the first one after a loss.
class BatchWriter final : public RecordVisitor {
 public:
  BatchWriter(EventBatch& batch, const std::string& prefix, json::Writer& scratch, std::uint64_t& lost, bool listened)
      : batch_(batch), prefix_(prefix), scratch_(scratch), lost_(lost), listened_(listened) {}

  void take(const RecordView& record) override {
    if (!listened_) return;
    batch_.add_with(prefix_, [&](std::string& text) { record.append_to(text, scratch_); });
    if (lost_ != 0) {
      mark_lost(batch_, lost_);
      lost_ = 0;
    }
  }

 private:
  EventBatch& batch_;
  const std::string& prefix_;
  json::Writer& scratch_;
  std::uint64_t& lost_;
  bool listened_;
};

async::Task<void> relay_loop(std::shared_ptr<Events> events, std::unique_ptr<RecordChannel> channel, std::string event,
                             CountEvent count_event) {
  const std::string prefix = "{\"event\":" + json_string(event) + ",\"payload\":";
  json::Writer writer;  // its buffer is reused for every record
  std::size_t last_size = 0;
  std::size_t last_items = 0;
  std::uint64_t lost = 0;  // records the channel overwrote since the last one written out
  std::shared_ptr<EventBatch> batch;
  const auto recycler = std::make_shared<BatchRecycler>();
  bool held = false;  // records went through since the last release
  bool held_back = false;  // by a front end since records were last taken
  BatchPace pace(kRelayPause);
  const auto flush = [&] {
    if (batch && !batch->items.empty()) {
      last_size = batch->text.size();
      last_items = batch->items.size();
      events->emit_batch(std::move(batch));
    }
    batch.reset();
  };
  for (;;) {
    // While records keep coming they are there when the pause ends: no wait, and no timer for it.
    if (channel->has_news()) {
    } else if (held) {
      auto quiet = async::timeout(kQuietRelease, channel->ready());
      const bool woken = (co_await std::move(quiet)).has_value();
      if (!woken) {
        channel->release_taken();
        writer = json::Writer{};
        recycler->drop();
        last_size = 0;
        last_items = 0;
        held = false;
        async::release_freed_memory();
        co_await channel->ready();
      }
    } else {
      co_await channel->ready();
    }
    if (const auto gather = pace.before_taking(BatchPace::Clock::now()); gather > BatchPace::Clock::duration::zero())
      co_await async::sleep(gather);
    // A sink that cannot keep up (a page that reads slowly) holds the relay back: the channel
    // then overwrites its oldest records, and the relay reports and counts them as lagged.
    while (events->congested()) {
      held_back = true;
      co_await async::sleep(kRelayPause);
    }
    bool closed = false;
    // With no front end connected the records are still taken (so that the channel's lag rule
    // keeps counting what is lost), but none is written out: nobody would read the text.
    const bool listened = events->listened();
    // Records taken since the relay last let its context's other tasks run.
    std::size_t taken_in_turn = 0;
    for (;;) {
      if (!batch) {
        batch = recycled_batch(recycler, event);
        // A quarter more than the last batch, and the room a record asks beyond its text: its
        // records reserve room for the most their text can take, and a batch as large as the last
        // would otherwise move to a larger block (a copy of all of it) for the room of its last
        // records. Small batches (a slow trickle) were moved so about once in three.
        batch->text.reserve(last_size + last_size / 4 + kRecordRoom);
        // Its records' list the same way: grown one record at a time it moved to a larger block
        // at every doubling.
        batch->items.reserve(std::min(kMaxBatch, last_items + last_items / 4 + 1));
      }
      BatchWriter into_batch{*batch, prefix, writer, lost, listened};
      auto taken = channel->drain(into_batch, kMaxBatch - batch->items.size());
      if (taken) {
        held = true;
        held_back = false;
        if (batch->items.size() >= kMaxBatch) {
          flush();
          // Masters that keep the channel full keep the relay in this loop: a sink that fills up
          // meanwhile must hold it back here as well, or the sink overflows and drops its page
          // with records no one counted.
          if (events->congested()) {
            held_back = true;
            break;
          }
        }
        // Nor may they keep the relay's thread: the sessions placed on its context (their reads
        // and answers) would wait until the traffic paused. A batch's worth at a time (written out
        // first), they run in between.
        taken_in_turn += *taken;
        if (taken_in_turn >= kMaxBatch) {
          taken_in_turn = 0;
          co_await async::yield_now();
        }
        continue;
      }
      if (taken.error().kind == async::RecvError::Lagged) {
        std::uint64_t skipped = taken.error().skipped;
        if (held_back) skipped += channel->skip_to_newest(kKeptAfterHold);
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
    if (pace.pause_after_batch(BatchPace::Clock::now())) {
      co_await async::sleep(kRelayPause);
      pace.paused(channel->has_news());
    }
  }
}

}  // namespace

async::JoinHandle forward_events(std::shared_ptr<Events> events, std::unique_ptr<RecordChannel> channel,
                                 std::string event, CountEvent count_event) {
  return async::spawn(relay_loop(std::move(events), std::move(channel), std::move(event), std::move(count_event)),
                      kLogTarget);
}

SpawnRelays spawn_later(std::shared_ptr<Events> events, CountEvent count_event, std::vector<SubscribedRelay> relays) {
  return [events = std::move(events), count = std::move(count_event), relays = std::move(relays)]() mutable {
    std::vector<async::JoinHandle> handles;
    handles.reserve(relays.size());
    for (auto& r : relays) handles.push_back(forward_events(events, std::move(r.channel), std::string(r.event), count));
    relays.clear();
    return handles;
  };
}

}  // namespace velk::app
