// The records a simulated OPC UA server publishes for the interface, and their compact JSON
// payloads ("brask:opcua:state", "brask:opcua:frame", "brask:opcua:call", "brask:opcua:clients").
// Member order in JSON is fixed; the point-value record lives in data_event.hpp.
#pragma once

#include <velk/json/writer.hpp>
#include <velk/opcua/frame_summary.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::opcuasim {

inline constexpr std::string_view kOpcuaStateEvent = "brask:opcua:state";
inline constexpr std::string_view kOpcuaFrameEvent = "brask:opcua:frame";
inline constexpr std::string_view kOpcuaCallEvent = "brask:opcua:call";
inline constexpr std::string_view kOpcuaDataEvent = "brask:opcua:data";
inline constexpr std::string_view kOpcuaClientsEvent = "brask:opcua:clients";

// Status of one server; also what the start emits directly with detail "initial state".
struct ServerStatusEvent {
  std::string device_id;
  bool running = false;
  std::uint16_t port = 0;
  std::string detail;
  bool operator==(const ServerStatusEvent&) const = default;
};

enum class ChunkDirection : std::uint8_t { Received, Sent };  // "recv", "send"

// At most this many chunks wait for the frame relay while the frame channel has no receiver; the
// relay hands them to the page before the channel's own records.
inline constexpr std::size_t kPendingFrameLimit = 2048;

// One UA TCP chunk that crossed a link of the server. Its summary is read from `raw` when the
// record is written as text, on the relay's thread: the connection that records the chunk only
// copies it, and the record's slot in the frame ring stays a few cache lines.
struct OpcuaFrameEvent {
  std::string device_id;
  ChunkDirection direction = ChunkDirection::Received;
  std::vector<std::uint8_t> raw;
  std::int64_t ts_ms = 0;
  // The endpoint protects its messages: the summary reads the chunk's header only.
  bool secured = false;
  std::optional<std::string> error;

  opcua::FrameSummary summary() const { return opcua::FrameSummary::decode(raw, secured); }
  bool operator==(const OpcuaFrameEvent&) const = default;
};

// One answered service request.
struct OpcuaCallEvent {
  std::string device_id;
  std::string service;
  std::uint32_t channel_id = 0;
  std::uint32_t request_handle = 0;
  std::uint32_t status = 0;
  bool status_good = false;
  bool operator==(const OpcuaCallEvent&) const = default;
};

struct OpcuaSessionRow {
  std::string id;
  std::uint32_t channel_id = 0;
  std::string state;
  std::string application_uri;
  std::string security_mode;
  std::optional<std::string> principal;  // the user identity; null in JSON when none
  bool operator==(const OpcuaSessionRow&) const = default;
};

struct OpcuaClientsEvent {
  std::string device_id;
  std::vector<OpcuaSessionRow> sessions;
  std::uint32_t total_created = 0;
  bool operator==(const OpcuaClientsEvent&) const = default;
};

std::string_view to_string(ChunkDirection d);

// Wall-clock milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::int64_t wall_clock_ms();

// Compact JSON payloads:
// {"deviceId","running","port","detail"}
// {"deviceId","direction","raw":[..],"tsMs","summary":{..},"error" (left out when none)}, the
// summary read from the chunk
// {"deviceId","service","channelId","requestHandle","status","statusGood"}
// {"deviceId","sessions":[..],"totalCreated"}
std::string to_json(const ServerStatusEvent& e);
std::string to_json(const OpcuaFrameEvent& e);
// The same text appended to `out` (the relays write frame records this way).
void append_json(const OpcuaFrameEvent& e, std::string& out);
std::string to_json(const OpcuaCallEvent& e);
// The same into `w`, or appended to `out` (the relays write call records this way).
void to_json(const OpcuaCallEvent& e, json::Writer& w);
void append_json(const OpcuaCallEvent& e, std::string& out);
std::string to_json(const OpcuaClientsEvent& e);

// The chunk summary as a JSON object: msgType, chunkType, messageSize, plain, then negotiation,
// error, secureChannelId, sequence, requestId and service, each only when present. The type
// letters and the service are written as they are, unescaped: they are the decoder's fixed words.
void write_summary(json::Writer& w, const opcua::FrameSummary& s);
// The same text appended to `out`.
void append_summary(std::string& out, const opcua::FrameSummary& s);

// Writes the member "sessions" and its rows into the object being written. The session command
// answers {"sessions","totalCreated"} with this same writer.
void write_opcua_sessions(json::Writer& w, std::span<const OpcuaSessionRow> rows);

// {"sessions":[..],"totalCreated":n}: the session command's answer for the same rows.
std::string sessions_answer(std::span<const OpcuaSessionRow> rows, std::uint32_t total_created);

// Hands one payload to the web views; false when the event was refused.
using EmitEvent = std::function<bool(std::string_view event, std::string payload)>;
// Adds `n` lost records to the counter of the event.
using CountLost = std::function<void(std::string_view event, std::uint64_t n)>;

// Writes the status payload and emits it; the answer is the emission's.
bool emit_opcua_status(const EmitEvent& emit, std::string_view event, ServerStatusEvent status);

}  // namespace velk::opcuasim
