#include <velk/opcuasim/events.hpp>

#include <chrono>

namespace velk::opcuasim {

namespace {

constexpr std::size_t kPayloadReserve = 128;

void write_u32(json::Writer& w, std::string_view key, std::uint32_t v) {
  w.key(key);
  w.number(std::uint64_t{v});
}

}  // namespace

std::string_view to_string(ChunkDirection d) { return d == ChunkDirection::Received ? "recv" : "send"; }

std::int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string to_json(const ServerStatusEvent& e) {
  json::Writer w;
  w.reserve(kPayloadReserve);
  w.begin_object();
  w.key("deviceId");
  w.string(e.device_id);
  w.key("running");
  w.boolean(e.running);
  w.key("port");
  w.number(std::uint64_t{e.port});
  w.key("detail");
  w.string(e.detail);
  w.end_object();
  return w.take();
}

namespace {

// Room for the summary's text: its member names and punctuation with every optional member
// present (249 characters), its eleven numbers, and its strings.
std::size_t summary_room(const opcua::FrameSummary& s) {
  std::size_t room = 256 + 11 * json::kNumberRoom + json::string_room(s.msg_type.size()) +
                     json::string_room(s.chunk_type.size());
  if (s.negotiation && s.negotiation->endpoint_url) room += json::string_room(s.negotiation->endpoint_url->size());
  if (s.error) room += json::string_room(s.error->reason.size());
  if (s.service) room += json::string_room(s.service->size());
  return room;
}

void write_member(json::TextCursor& c, std::string_view key, const std::optional<std::uint32_t>& v) {
  if (!v) return;
  c.literal(key);
  c.uint(*v);
}

// Written by hand, not through a json::Writer: the relay writes a summary for every chunk, and the
// writer's bookkeeping per key cost more than the rest of the record but its bytes.
void write_summary(json::TextCursor& c, const opcua::FrameSummary& s) {
  // The type letters and the service come from the decoder's fixed tables: nothing in them to escape.
  c.literal(R"({"msgType":)");
  c.plain_string(s.msg_type);
  c.literal(R"(,"chunkType":)");
  c.plain_string(s.chunk_type);
  c.literal(R"(,"messageSize":)");
  c.uint(s.message_size);
  c.literal(R"(,"plain":)");
  c.boolean(s.plain);
  if (s.negotiation) {
    const auto& n = *s.negotiation;
    c.literal(R"(,"negotiation":{"protocolVersion":)");
    c.uint(n.protocol_version);
    c.literal(R"(,"receiveBuffer":)");
    c.uint(n.receive_buffer);
    c.literal(R"(,"sendBuffer":)");
    c.uint(n.send_buffer);
    c.literal(R"(,"maxMessage":)");
    c.uint(n.max_message);
    c.literal(R"(,"maxChunkCount":)");
    c.uint(n.max_chunk_count);
    if (n.endpoint_url) {
      c.literal(R"(,"endpointUrl":)");
      c.string(*n.endpoint_url);
    }
    c.character('}');
  }
  if (s.error) {
    c.literal(R"(,"error":{"code":)");
    c.uint(s.error->code);
    c.literal(R"(,"reason":)");
    c.string(s.error->reason);
    c.character('}');
  }
  write_member(c, R"(,"secureChannelId":)", s.secure_channel_id);
  write_member(c, R"(,"sequence":)", s.sequence);
  write_member(c, R"(,"requestId":)", s.request_id);
  if (s.service) {
    c.literal(R"(,"service":)");
    c.plain_string(*s.service);
  }
  c.character('}');
}

}  // namespace

void append_summary(std::string& out, const opcua::FrameSummary& s) {
  json::append_with_room(out, summary_room(s), [&s](json::TextCursor& c) { write_summary(c, s); });
}

void write_summary(json::Writer& w, const opcua::FrameSummary& s) {
  w.raw_appended([&](std::string& out) { append_summary(out, s); });
}

// A time's digits, kept while it repeats: the records of a busy link come many to a millisecond.
class TimeText {
 public:
  std::string_view of(std::int64_t ms) {
    if (ms != ms_ || size_ == 0) {
      json::TextCursor c(text_, text_ + sizeof text_);
      c.int64(ms);
      ms_ = ms;
      size_ = static_cast<std::size_t>(c.position() - text_);
    }
    // Told to the compiler, which cannot bound the kept size and would see the copy's widest paths
    // reading past the digits.
    if (size_ > sizeof text_) __builtin_unreachable();
    return {text_, size_};
  }

 private:
  std::int64_t ms_ = 0;
  std::size_t size_ = 0;
  char text_[json::kNumberRoom + 1];
};

// A device's name quoted and escaped, kept while it repeats: a ring's records are one device's.
class QuotedName {
 public:
  std::string_view of(std::string_view name) {
    if (!kept_ || name != name_) {
      name_.assign(name);
      quoted_.clear();
      json::append_string(quoted_, name);
      kept_ = true;
    }
    return quoted_;
  }

 private:
  bool kept_ = false;
  std::string name_;
  std::string quoted_;
};

// The relay writes one record per chunk, at the rate of the traffic; the chunk's bytes are most of
// its text. Room: the member names and punctuation (67 characters), the time, the strings.
void append_json(const OpcuaFrameEvent& e, std::string& out) {
  // Read here rather than where the chunk is recorded, over this thread's last summary (an error's
  // reason and an endpoint URL keep their buffers), while the chunk's bytes are about to be written.
  thread_local opcua::FrameSummary summary;
  thread_local TimeText time;
  thread_local QuotedName device;
  summary.assign(e.raw, e.secured);
  const std::string_view ts = time.of(e.ts_ms);
  const std::string_view quoted_device = device.of(e.device_id);
  std::size_t room = 72 + json::kNumberRoom + json::string_room(e.device_id.size()) +
                     json::byte_array_room(e.raw.size()) + summary_room(summary);
  if (e.error) room += json::string_room(e.error->size());
  json::append_with_room(out, room, [&e, &s = summary, ts, quoted_device](json::TextCursor& c) {
    c.literal(R"({"deviceId":)");
    c.text(quoted_device);
    if (e.direction == ChunkDirection::Received)
      c.literal(R"(,"direction":"recv","raw":)");
    else
      c.literal(R"(,"direction":"send","raw":)");
    c.byte_array(e.raw);
    c.literal(R"(,"tsMs":)");
    c.text(ts);
    c.literal(R"(,"summary":)");
    write_summary(c, s);
    if (e.error) {
      c.literal(R"(,"error":)");
      c.string(*e.error);
    }
    c.character('}');
  });
}

std::string to_json(const OpcuaFrameEvent& e) {
  std::string out;
  out.reserve(kPayloadReserve + 4 * e.raw.size());
  append_json(e, out);
  return out;
}

std::string to_json(const OpcuaCallEvent& e) {
  std::string out;
  out.reserve(kPayloadReserve);
  append_json(e, out);
  return out;
}

// By hand, as the frame records: one record per service call. Room: the member names and
// punctuation (83 characters), four numbers, two strings.
void append_json(const OpcuaCallEvent& e, std::string& out) {
  const std::size_t room = 88 + 4 * json::kNumberRoom + json::string_room(e.device_id.size()) +
                           json::string_room(e.service.size());
  json::append_with_room(out, room, [&e](json::TextCursor& c) {
    c.literal(R"({"deviceId":)");
    c.string(e.device_id);
    c.literal(R"(,"service":)");
    c.string(e.service);
    c.literal(R"(,"channelId":)");
    c.uint(e.channel_id);
    c.literal(R"(,"requestHandle":)");
    c.uint(e.request_handle);
    c.literal(R"(,"status":)");
    c.uint(e.status);
    c.literal(R"(,"statusGood":)");
    c.boolean(e.status_good);
    c.character('}');
  });
}

void to_json(const OpcuaCallEvent& e, json::Writer& w) {
  w.raw_appended([&](std::string& out) { append_json(e, out); });
}

void write_opcua_sessions(json::Writer& w, std::span<const OpcuaSessionRow> rows) {
  w.key("sessions");
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.key("id");
    w.string(r.id);
    write_u32(w, "channelId", r.channel_id);
    w.key("state");
    w.string(r.state);
    w.key("applicationUri");
    w.string(r.application_uri);
    w.key("securityMode");
    w.string(r.security_mode);
    w.key("principal");
    if (r.principal)
      w.string(*r.principal);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
}

std::string to_json(const OpcuaClientsEvent& e) {
  json::Writer w;
  w.reserve(kPayloadReserve);
  w.begin_object();
  w.key("deviceId");
  w.string(e.device_id);
  write_opcua_sessions(w, e.sessions);
  write_u32(w, "totalCreated", e.total_created);
  w.end_object();
  return w.take();
}

std::string sessions_answer(std::span<const OpcuaSessionRow> rows, std::uint32_t total_created) {
  json::Writer w;
  w.reserve(kPayloadReserve);
  w.begin_object();
  write_opcua_sessions(w, rows);
  write_u32(w, "totalCreated", total_created);
  w.end_object();
  return w.take();
}

bool emit_opcua_status(const EmitEvent& emit, std::string_view event, ServerStatusEvent status) {
  return emit(event, to_json(status));
}

}  // namespace velk::opcuasim
