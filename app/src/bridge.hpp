// What the two front ends (desktop window, browser mode) share: command answers, the event
// fan-out to web views, and the front end's own framework services (dialogs, exit).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::app {

// One answer to one invocation: on success `text` is the JSON value, on failure the error text
// exactly as the interface shows it.
struct Answer {
  bool ok = false;
  std::string text;

  static Answer value(std::string json) { return {true, std::move(json)}; }
  static Answer error(std::string message) { return {false, std::move(message)}; }
  bool operator==(const Answer&) const = default;
};

// Called exactly once per invocation, from any thread.
using Reply = std::function<void(Answer)>;

// The argument payload of an invocation: a JSON text (empty text reads as {}), or raw bytes,
// from which no argument can be read.
struct Payload {
  std::variant<std::string, std::vector<std::uint8_t>> body;
  static Payload json(std::string text) { return {std::move(text)}; }
};

// A server's WebSocket frame header (FIN, unmasked: the whole message in one frame) for a payload
// of `n` octets: its size, and the header written at `p`, which answers its end.
inline constexpr std::size_t kMaxWebSocketHeader = 10;
inline constexpr std::uint8_t kWebSocketText = 0x1;
constexpr std::size_t websocket_header_size(std::uint64_t n) { return n < 126 ? 2 : n <= 0xFFFF ? 4 : 10; }
inline char* put_websocket_header(char* p, std::uint8_t opcode, std::uint64_t n) {
  *p++ = static_cast<char>(0x80 | opcode);
  if (n < 126) {
    *p++ = static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    *p++ = static_cast<char>(126);
    *p++ = static_cast<char>(n >> 8);
    *p++ = static_cast<char>(n & 0xFF);
  } else {
    *p++ = static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<char>((n >> shift) & 0xFF);
  }
  return p;
}

// Events of one name as a relay hands them on together: each record written once, as the whole
// message a browser receives ({"event":..,"payload":..}), for every sink. Immutable once emitted.
// Each message is preceded in `text` by the header of the WebSocket frame that carries it (a
// server's text frame: unmasked, the whole message in one frame), so that the browser's events
// socket writes the batch's text as it is, without copying it into frames of its own.
struct EventBatch {
  struct Item {
    std::uint32_t frame = 0;    // its frame header
    std::uint32_t begin = 0;    // the message
    std::uint32_t payload = 0;  // its payload
    std::uint32_t payload_end = 0;
    std::uint32_t end = 0;
  };
  std::string event;
  std::string text;  // the frames back to back
  std::vector<Item> items;

  std::string_view message(const Item& i) const { return std::string_view(text).substr(i.begin, i.end - i.begin); }
  std::string_view payload(const Item& i) const {
    return std::string_view(text).substr(i.payload, i.payload_end - i.payload);
  }
  // Every message in its frame, back to back: what a WebSocket carries of the batch.
  std::string_view frames() const {
    if (items.empty()) return {};
    return std::string_view(text).substr(items.front().frame, items.back().end - items.front().frame);
  }
  // Appends one message: `prefix` is {"event":<name>,"payload": and `payload_json` the payload.
  void add(std::string_view prefix, std::string_view payload_json) {
    add_with(prefix, [&](std::string& t) { t += payload_json; });
  }
  // As add, with the payload appended to `text` by `write_payload(std::string&)`.
  template <class F>
  void add_with(std::string_view prefix, F&& write_payload) {
    Item i;
    i.frame = static_cast<std::uint32_t>(text.size());
    // Room for the header of the usual message (126 to 65535 bytes), written once the message's
    // size is known, and the prefix, in one step: appended apart, each was a call into the
    // library's string code, at the rate of the traffic.
    i.begin = i.frame + kUsualHeader;
    i.payload = i.begin + static_cast<std::uint32_t>(prefix.size());
    // The size asked for is answered, not the one handed in: this library hands in the capacity
    // it grew to, which may be more.
    text.resize_and_overwrite(i.payload, [&](char* t, std::size_t) {
      std::memset(t + i.frame, 0, kUsualHeader);
      std::memcpy(t + i.begin, prefix.data(), prefix.size());
      return std::size_t{i.payload};
    });
    write_payload(text);
    i.payload_end = static_cast<std::uint32_t>(text.size());
    text += '}';
    i.end = static_cast<std::uint32_t>(text.size());
    items.push_back(i);
    frame_last();
  }
  // Writes the last message's frame header for the message as it is now (after a change of its
  // text, too); a header of another size than the room held moves the message.
  void frame_last() {
    Item& i = items.back();
    const std::uint64_t n = i.end - i.begin;
    const auto size = static_cast<std::uint32_t>(websocket_header_size(n));
    const std::uint32_t held = i.begin - i.frame;
    if (size != held) {
      if (size < held)
        text.erase(i.frame, held - size);
      else
        text.insert(i.frame, size - held, '\0');
      for (std::uint32_t* at : {&i.begin, &i.payload, &i.payload_end, &i.end}) *at = *at - held + size;
    }
    put_websocket_header(text.data() + i.frame, kWebSocketText, n);
  }

 private:
  static constexpr std::uint32_t kUsualHeader = 4;
};

// A receiver of interface events; each front end registers one.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Must not block: called by relay tasks. Records of one caller arrive in call order.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  // True while the sink holds so many events not yet delivered that relays should hold back:
  // their records then wait in the relays' channels, and what those overwrite is counted as lag,
  // instead of piling up here. Called by relays on every batch: must be cheap.
  virtual bool congested() const { return false; }
  // Every record of the batch in order, as emit would take them one by one.
  virtual void emit_batch(const std::shared_ptr<const EventBatch>& batch) {
    std::string payload;
    for (const auto& i : batch->items) {
      payload.assign(batch->payload(i));
      emit(batch->event, payload);
    }
  }
};

// Fan-out of events to every registered web view. The sink list is copied on change only, so an
// emission takes one short lock and allocates nothing.
class Events {
 public:
  void emit(std::string_view event, const std::string& payload_json) const {
    std::shared_ptr<const Sinks> sinks;
    {
      std::lock_guard lock(mutex_);
      sinks = sinks_;
    }
    for (const auto& s : *sinks) s->emit(event, payload_json);
  }
  void emit_batch(const std::shared_ptr<const EventBatch>& batch) const {
    std::shared_ptr<const Sinks> sinks;
    {
      std::lock_guard lock(mutex_);
      sinks = sinks_;
    }
    for (const auto& s : *sinks) s->emit_batch(batch);
  }
  // Whether any front end receives events now.
  bool listened() const {
    std::lock_guard lock(mutex_);
    return !sinks_->empty();
  }
  // The same as a flag that follows the front ends as they come and go, for producers that build
  // records only while someone would see them (no lock to read it).
  std::shared_ptr<const std::atomic<bool>> listening() const { return listening_; }
  bool congested() const {
    std::shared_ptr<const Sinks> sinks;
    {
      std::lock_guard lock(mutex_);
      sinks = sinks_;
    }
    for (const auto& s : *sinks)
      if (s->congested()) return true;
    return false;
  }
  void add(std::shared_ptr<EventSink> sink) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Sinks>(*sinks_);
    next->push_back(std::move(sink));
    sinks_ = std::move(next);
    listening_->store(true, std::memory_order_relaxed);
  }
  void remove(const EventSink* sink) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Sinks>(*sinks_);
    std::erase_if(*next, [&](const auto& s) { return s.get() == sink; });
    sinks_ = std::move(next);
    listening_->store(!sinks_->empty(), std::memory_order_relaxed);
  }

 private:
  using Sinks = std::vector<std::shared_ptr<EventSink>>;
  mutable std::mutex mutex_;
  std::shared_ptr<const Sinks> sinks_ = std::make_shared<const Sinks>();
  std::shared_ptr<std::atomic<bool>> listening_ = std::make_shared<std::atomic<bool>>(false);
};

// Framework services that differ between front ends.
class Shell {
 public:
  virtual ~Shell() = default;
  // `options_json` is the argument object of "plugin:dialog|open" / "plugin:dialog|save";
  // the answer is the chosen path (a JSON string, or an array for multiple selection) or null.
  virtual void open_dialog(std::string options_json, Reply reply) = 0;
  virtual void save_dialog(std::string options_json, Reply reply) = 0;
  // "plugin:window|close" and the exit signals: end the program through its exit path.
  virtual void request_exit() = 0;
};

}  // namespace velk::app
