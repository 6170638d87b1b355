#include <velk/opcuasim/events.hpp>

#include <charconv>
#include <chrono>

namespace velk::opcuasim {

namespace {

constexpr std::size_t kPayloadReserve = 128;

void write_u32(json::Writer& w, std::string_view key, std::uint32_t v) {
  w.key(key);
  w.number(std::uint64_t{v});
}

void write_optional_u32(json::Writer& w, std::string_view key, const std::optional<std::uint32_t>& v) {
  if (v) write_u32(w, key, *v);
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

void write_summary(json::Writer& w, const opcua::FrameSummary& s) {
  w.begin_object();
  w.key("msgType");
  w.string(s.msg_type);
  w.key("chunkType");
  w.string(s.chunk_type);
  write_u32(w, "messageSize", s.message_size);
  w.key("plain");
  w.boolean(s.plain);
  if (s.negotiation) {
    const auto& n = *s.negotiation;
    w.key("negotiation");
    w.begin_object();
    write_u32(w, "protocolVersion", n.protocol_version);
    write_u32(w, "receiveBuffer", n.receive_buffer);
    write_u32(w, "sendBuffer", n.send_buffer);
    write_u32(w, "maxMessage", n.max_message);
    write_u32(w, "maxChunkCount", n.max_chunk_count);
    if (n.endpoint_url) {
      w.key("endpointUrl");
      w.string(*n.endpoint_url);
    }
    w.end_object();
  }
  if (s.error) {
    w.key("error");
    w.begin_object();
    write_u32(w, "code", s.error->code);
    w.key("reason");
    w.string(s.error->reason);
    w.end_object();
  }
  write_optional_u32(w, "secureChannelId", s.secure_channel_id);
  write_optional_u32(w, "sequence", s.sequence);
  write_optional_u32(w, "requestId", s.request_id);
  if (s.service) {
    w.key("service");
    w.string(*s.service);
  }
  w.end_object();
}

// Written by hand but for the summary: the relay writes one record per chunk, at the rate of the
// traffic, and the chunk's bytes are most of its text.
void append_json(const OpcuaFrameEvent& e, std::string& out) {
  out += R"({"deviceId":)";
  json::append_string(out, e.device_id);
  out += R"(,"direction":")";
  out += to_string(e.direction);
  out += R"(","raw":)";
  json::append_byte_array(out, e.raw);
  out += R"(,"tsMs":)";
  char number[24];
  out.append(number, std::to_chars(number, number + sizeof number, e.ts_ms).ptr);
  out += R"(,"summary":)";
  thread_local json::Writer summary;  // its buffer is kept from record to record
  summary.clear();
  write_summary(summary, e.summary);
  out += summary.view();
  if (e.error) {
    out += R"(,"error":)";
    json::append_string(out, *e.error);
  }
  out += '}';
}

std::string to_json(const OpcuaFrameEvent& e) {
  std::string out;
  out.reserve(kPayloadReserve + 4 * e.raw.size());
  append_json(e, out);
  return out;
}

std::string to_json(const OpcuaCallEvent& e) {
  json::Writer w;
  w.reserve(kPayloadReserve);
  to_json(e, w);
  return w.take();
}

void to_json(const OpcuaCallEvent& e, json::Writer& w) {
  w.begin_object();
  w.key("deviceId");
  w.string(e.device_id);
  w.key("service");
  w.string(e.service);
  write_u32(w, "channelId", e.channel_id);
  write_u32(w, "requestHandle", e.request_handle);
  write_u32(w, "status", e.status);
  w.key("statusGood");
  w.boolean(e.status_good);
  w.end_object();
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
