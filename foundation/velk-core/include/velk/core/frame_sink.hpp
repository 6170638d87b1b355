// Where a protocol server publishes the frames it receives and sends, for whatever shows them. One
// type for every protocol, parameterised by the protocol's frame record. Pure: the channel behind
// a sink (usually an async broadcast ring) is bound where the sink is made, so codecs and servers
// that publish know nothing of the task runtime.
//
//   core::FrameSink<LinkFrameRecord> sink = tx;   // tx: async::BroadcastSender<LinkFrameRecord>
//   if (sink.receiver_count() > 0) sink.send_with([&](LinkFrameRecord& r) { ... });
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace velk::core {

template <class Record>
class FrameSink {
 public:
  // An empty sink: nobody listens, nothing is built or sent.
  FrameSink() = default;

  // Binds any channel that takes records the way a broadcast sender does: `receiver_count()`,
  // `send(Record)` and `send_group_with(count, fill(i, Record&))`. Copies of the sink share it.
  template <class Channel>
  requires(!std::same_as<std::remove_cvref_t<Channel>, FrameSink>) &&
      requires(Channel& c, Record r, void (*fill)(std::size_t, Record&)) {
    { c.receiver_count() } -> std::convertible_to<std::size_t>;
    c.send(std::move(r));
    c.send_group_with(std::size_t{1}, fill);
  }
  FrameSink(Channel channel)  // NOLINT: binding a channel is what a sink is for
      : channel_(std::make_shared<Bound<std::remove_cvref_t<Channel>>>(std::move(channel))) {}

  // As above, the records wanted only while `wanted` holds (someone shows them now): otherwise the
  // sink counts no receiver, so the servers that publish build nothing.
  template <class Channel>
  FrameSink(Channel channel, std::shared_ptr<const std::atomic<bool>> wanted) : FrameSink(std::move(channel)) {
    wanted_ = std::move(wanted);
  }

  explicit operator bool() const { return channel_ != nullptr; }

  // Receivers that would see a record sent now; 0 when nobody listens, nobody wants the records
  // now, or the sink is empty.
  std::size_t receiver_count() const { return open() ? channel_->receiver_count() : 0; }

  // Never waits. Returns how many receivers will see the record(s); 0: dropped.
  std::size_t send(Record record) const { return open() ? channel_->send(std::move(record)) : 0; }

  // The record written in place by `fill(Record&)`, which sets every field it publishes (the
  // channel may hand over an older record whose buffers it reuses).
  template <class F>
  std::size_t send_with(F&& fill) const {
    if (!open()) return 0;
    auto one = [&fill](std::size_t, Record& r) { fill(r); };
    return channel_->send_group(1, &call<decltype(one)>, &one);
  }

  // `count` records in a row, no other sender's between them, the i-th written by `fill(i, Record&)`.
  template <class F>
  std::size_t send_group_with(std::size_t count, F&& fill) const {
    if (!open()) return 0;
    void* context = const_cast<void*>(static_cast<const void*>(std::addressof(fill)));
    return channel_->send_group(count, &call<std::remove_reference_t<F>>, context);
  }

 private:
  using Fill = void (*)(void* context, std::size_t index, Record& slot);

  bool open() const { return channel_ && (!wanted_ || wanted_->load(std::memory_order_relaxed)); }

  template <class F>
  static void call(void* context, std::size_t index, Record& slot) {
    (*static_cast<F*>(context))(index, slot);
  }

  struct Channel {
    virtual ~Channel() = default;
    virtual std::size_t receiver_count() const = 0;
    virtual std::size_t send(Record&& record) = 0;
    virtual std::size_t send_group(std::size_t count, Fill fill, void* context) = 0;
  };

  template <class C>
  struct Bound final : Channel {
    explicit Bound(C c) : channel(std::move(c)) {}
    std::size_t receiver_count() const override { return channel.receiver_count(); }
    std::size_t send(Record&& record) override { return channel.send(std::move(record)); }
    std::size_t send_group(std::size_t count, Fill fill, void* context) override {
      return channel.send_group_with(count, [fill, context](std::size_t i, Record& slot) { fill(context, i, slot); });
    }
    C channel;
  };

  // Sending changes the channel, not the sink: a const sink (a shared configuration) may send.
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<const std::atomic<bool>> wanted_;
};

}  // namespace velk::core
