#include <velk/opcuasim/events.hpp>

#include <gtest/gtest.h>

#include <velk/opcua/envelope.hpp>

#include <cstdint>
#include <thread>
#include <vector>

namespace velk::opcuasim {
namespace {

opcua::FrameSummary summary(std::string_view msg, std::string_view chunk, std::uint32_t size, bool plain) {
  opcua::FrameSummary s;
  s.msg_type = msg;
  s.chunk_type = chunk;
  s.message_size = size;
  s.plain = plain;
  return s;
}

TEST(OpcuaPayloads, StatusAndCall) {
  EXPECT_EQ(to_json(ServerStatusEvent{"ua-1", true, 4840, "initial state"}),
            R"({"deviceId":"ua-1","running":true,"port":4840,"detail":"initial state"})");
  EXPECT_EQ(to_json(OpcuaCallEvent{"ua-1", "ReadRequest", 7, 4294967295u, 0x80340000u, false}),
            R"({"deviceId":"ua-1","service":"ReadRequest","channelId":7,"requestHandle":4294967295,)"
            R"("status":2150891520,"statusGood":false})");
}

TEST(OpcuaPayloads, EmitStatusAnswersTheEmission) {
  std::vector<std::pair<std::string, std::string>> seen;
  const EmitEvent refuse = [&](std::string_view ev, std::string p) {
    seen.emplace_back(ev, std::move(p));
    return false;
  };
  EXPECT_FALSE(emit_opcua_status(refuse, kOpcuaStateEvent, {"ua-1", false, 0, "simulated UA server stopped"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "brask:opcua:state");
  EXPECT_EQ(seen[0].second, R"({"deviceId":"ua-1","running":false,"port":0,"detail":"simulated UA server stopped"})");
}

TEST(OpcuaPayloads, FrameSummaryMembers) {
  auto hello = summary("HEL", "F", 56, true);
  hello.negotiation = opcua::FrameNegotiation{0, 65536, 65536, 0, 0, std::string("opc.tcp://h:4840")};
  auto ack = summary("ACK", "F", 28, true);
  ack.negotiation = opcua::FrameNegotiation{0, 8192, 8192, 16777216, 5000, std::nullopt};
  auto err = summary("ERR", "F", 30, true);
  err.error = opcua::FrameError{0x80820000u, "too big"};
  auto msg = summary("MSG", "F", 120, true);
  msg.secure_channel_id = 3;
  msg.sequence = 52;
  msg.request_id = 9;
  msg.service = "BrowseRequest";
  auto secured = summary("MSG", "C", 8192, false);

  const struct {
    opcua::FrameSummary s;
    std::string_view json;
  } cases[] = {
      {hello,
       R"({"msgType":"HEL","chunkType":"F","messageSize":56,"plain":true,"negotiation":{"protocolVersion":0,)"
       R"("receiveBuffer":65536,"sendBuffer":65536,"maxMessage":0,"maxChunkCount":0,"endpointUrl":"opc.tcp://h:4840"}})"},
      {ack,
       R"({"msgType":"ACK","chunkType":"F","messageSize":28,"plain":true,"negotiation":{"protocolVersion":0,)"
       R"("receiveBuffer":8192,"sendBuffer":8192,"maxMessage":16777216,"maxChunkCount":5000}})"},
      // The chunk's own error sits in the summary (the record's own follows it).
      {err, R"({"msgType":"ERR","chunkType":"F","messageSize":30,"plain":true,"error":{"code":2156003328,"reason":"too big"}})"},
      {msg,
       R"({"msgType":"MSG","chunkType":"F","messageSize":120,"plain":true,"secureChannelId":3,"sequence":52,)"
       R"("requestId":9,"service":"BrowseRequest"})"},
      {secured, R"({"msgType":"MSG","chunkType":"C","messageSize":8192,"plain":false})"},
      {opcua::FrameSummary{}, R"({"msgType":"?","chunkType":"?","messageSize":0,"plain":true})"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_summary(out, c.s);
    EXPECT_EQ(out, c.json) << c.s.msg_type;
  }
}

TEST(OpcuaPayloads, DecodedHelloKeepsItsEndpoint) {
  // A Hello as a client sends it: header, five numbers, then the endpoint URL.
  const std::string url = "opc.tcp://x";
  std::vector<std::uint8_t> raw = {'H', 'E', 'L', 'F', 0, 0, 0, 0};
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (std::uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) put(v);
  put(static_cast<std::uint32_t>(url.size()));
  raw.insert(raw.end(), url.begin(), url.end());
  const auto size = static_cast<std::uint32_t>(raw.size());
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));

  std::string out;
  append_summary(out, opcua::FrameSummary::decode(raw, false));
  EXPECT_EQ(out, R"({"msgType":"HEL","chunkType":"F","messageSize":)" + std::to_string(size) +
                     R"(,"plain":true,"negotiation":{"protocolVersion":0,"receiveBuffer":65536,)"
                     R"("sendBuffer":65536,"maxMessage":0,"maxChunkCount":0,"endpointUrl":"opc.tcp://x"}})");
}

// The whole record as the page receives it, for chunks as they cross a link: the summary is read
// from the chunk's own bytes.
TEST(OpcuaPayloads, FrameRecordOfAChunk) {
  const auto le = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // A ReadRequest (type 631, a four-byte node id) on channel 7, sequence 52, request 9.
  std::vector<std::uint8_t> read = {'M', 'S', 'G', 'F'};
  le(read, 30);
  for (std::uint32_t v : {7u, 1u, 52u, 9u}) le(read, v);
  for (std::uint8_t b : {0x01, 0x00, 0x77, 0x02, 0xff, 0x00}) read.push_back(b);
  std::vector<std::uint8_t> refused = {'E', 'R', 'R', 'F'};
  le(refused, 18);
  le(refused, 0x80820000u);
  le(refused, 2);
  refused.push_back('n');
  refused.push_back('o');

  const struct {
    std::vector<std::uint8_t> raw;
    bool secured;
    std::optional<std::string> error;
    std::string_view json;
  } cases[] = {
      {read, false, std::nullopt,
       R"({"deviceId":"ua-1","direction":"recv","raw":[77,83,71,70,30,0,0,0,7,0,0,0,1,0,0,0,52,0,0,0,9,0,0,0,1,0,)"
       R"(119,2,255,0],"tsMs":1700000000123,"summary":{"msgType":"MSG","chunkType":"F","messageSize":30,"plain":true,)"
       R"("secureChannelId":7,"sequence":52,"requestId":9,"service":"Read"}})"},
      // A secured endpoint's chunk: only its header is read.
      {read, true, std::nullopt,
       R"({"deviceId":"ua-1","direction":"recv","raw":[77,83,71,70,30,0,0,0,7,0,0,0,1,0,0,0,52,0,0,0,9,0,0,0,1,0,)"
       R"(119,2,255,0],"tsMs":1700000000123,"summary":{"msgType":"MSG","chunkType":"F","messageSize":30,"plain":false}})"},
      {refused, false, std::string("a \"quoted\" note"),
       R"({"deviceId":"ua-1","direction":"recv","raw":[69,82,82,70,18,0,0,0,0,0,130,128,2,0,0,0,110,111],)"
       R"("tsMs":1700000000123,"summary":{"msgType":"ERR","chunkType":"F","messageSize":18,"plain":true,)"
       R"("error":{"code":2156003328,"reason":"no"}},"error":"a \"quoted\" note"})"},
      // Fewer bytes than a header: nothing is read from them.
      {{'M', 'S', 'G'}, false, std::string("header cut"),
       R"({"deviceId":"ua-1","direction":"recv","raw":[77,83,71],"tsMs":1700000000123,)"
       R"("summary":{"msgType":"?","chunkType":"?","messageSize":0,"plain":true},"error":"header cut"})"},
  };
  for (const auto& c : cases) {
    const OpcuaFrameEvent e{"ua-1", ChunkDirection::Received, c.raw, 1700000000123, c.secured, c.error};
    EXPECT_EQ(to_json(e), c.json) << c.json.substr(0, 60);
    std::string appended = "[";
    append_json(e, appended);
    EXPECT_EQ(appended, "[" + std::string(c.json));
  }
}

// A frame record as the general, escaping writer writes it, member by member: the record's own
// writer (unescaped fixed words, a time's digits kept while it repeats, a byte's text looked up)
// must agree with it byte for byte.
std::string record_by_writer(const OpcuaFrameEvent& e) {
  const auto s = opcua::FrameSummary::decode(e.raw, e.secured);
  json::Writer w;
  const auto u32 = [&w](std::string_view key, std::uint32_t v) {
    w.key(key);
    w.number(std::uint64_t{v});
  };
  w.begin_object();
  w.key("deviceId");
  w.string(e.device_id);
  w.key("direction");
  w.string(to_string(e.direction));
  w.key("raw");
  w.begin_array();
  for (const std::uint8_t b : e.raw) w.number(std::uint64_t{b});
  w.end_array();
  w.key("tsMs");
  w.number(e.ts_ms);
  w.key("summary");
  w.begin_object();
  w.key("msgType");
  w.string(s.msg_type);
  w.key("chunkType");
  w.string(s.chunk_type);
  u32("messageSize", s.message_size);
  w.key("plain");
  w.boolean(s.plain);
  if (s.negotiation) {
    w.key("negotiation");
    w.begin_object();
    u32("protocolVersion", s.negotiation->protocol_version);
    u32("receiveBuffer", s.negotiation->receive_buffer);
    u32("sendBuffer", s.negotiation->send_buffer);
    u32("maxMessage", s.negotiation->max_message);
    u32("maxChunkCount", s.negotiation->max_chunk_count);
    if (s.negotiation->endpoint_url) {
      w.key("endpointUrl");
      w.string(*s.negotiation->endpoint_url);
    }
    w.end_object();
  }
  if (s.error) {
    w.key("error");
    w.begin_object();
    u32("code", s.error->code);
    w.key("reason");
    w.string(s.error->reason);
    w.end_object();
  }
  if (s.secure_channel_id) u32("secureChannelId", *s.secure_channel_id);
  if (s.sequence) u32("sequence", *s.sequence);
  if (s.request_id) u32("requestId", *s.request_id);
  if (s.service) {
    w.key("service");
    w.string(*s.service);
  }
  w.end_object();
  if (e.error) {
    w.key("error");
    w.string(*e.error);
  }
  w.end_object();
  return w.take();
}

std::vector<std::uint8_t> chunk(std::string_view type, std::initializer_list<std::uint32_t> words,
                                std::vector<std::uint8_t> tail = {}) {
  std::vector<std::uint8_t> out(type.begin(), type.end());
  const auto le = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(static_cast<std::uint32_t>(8 + 4 * words.size() + tail.size()));
  for (const std::uint32_t v : words) le(v);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// A text as the chunk's own string: its length, then its bytes.
std::vector<std::uint8_t> ua_string(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

TEST(OpcuaPayloads, FrameRecordsAgreeWithTheEscapingWriter) {
  std::vector<std::uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // A Read answer on the highest channel, sequence and request ids (type 634, four-byte form).
  const auto answer = chunk("MSGF", {0xffffffffu, 1, 0xffffffffu, 0xfffffffeu}, {0x01, 0x00, 0x7a, 0x02, 0x00});
  const auto control_reason = std::string("tab\there \"q\" \\ \x01\x1f end");
  const struct {
    std::string device;
    ChunkDirection direction;
    std::vector<std::uint8_t> raw;
    std::int64_t ts;
    bool secured;
    std::optional<std::string> error;
  } cases[] = {
      {"ua-1", ChunkDirection::Received, chunk("MSGF", {7, 1, 52, 9}, {0x01, 0x00, 0x77, 0x02}), 1700000000123, false, {}},
      // The same time again, then a shorter and a longer one: the kept digits must follow.
      {"ua-1", ChunkDirection::Sent, answer, 1700000000123, false, {}},
      {"ua-1", ChunkDirection::Sent, answer, 7, false, {}},
      {"ua-1", ChunkDirection::Sent, answer, 0, false, {}},
      {"ua-1", ChunkDirection::Sent, answer, 0, false, {}},
      {"ua-1", ChunkDirection::Sent, answer, INT64_MAX, false, {}},
      {"ua-1", ChunkDirection::Sent, answer, -1, false, {}},
      {"ua-1", ChunkDirection::Sent, answer, 1700000000124, true, {}},
      // Names and notes that need escapes.
      {"dev \"quoted\" \\ \n\x02", ChunkDirection::Received, answer, 1700000000124, false, control_reason},
      {"", ChunkDirection::Received, answer, 1700000000124, false, std::string()},
      {"ua-1", ChunkDirection::Received,
       chunk("HELF", {0, 65536, 65536, 0, 0}, ua_string("opc.tcp://h:4840/\"x\"\n")), 1, false, {}},
      {"ua-1", ChunkDirection::Sent, chunk("ACKF", {0, 8192, 8192, 16777216, 5000}), 2, false, {}},
      {"ua-1", ChunkDirection::Sent, chunk("ERRF", {0x80820000u}, ua_string(control_reason)), 3, false, {}},
      {"ua-1", ChunkDirection::Received, chunk("OPNF", {0}, {0x01, 0x02}), 4, false, {}},
      {"ua-1", ChunkDirection::Received, chunk("CLOF", {7, 1, 53, 10}), 5, false, {}},
      {"ua-1", ChunkDirection::Received, chunk("MSGC", {7, 1, 54, 11}, {0x01, 0x00, 0x77, 0x02}), 6, false, {}},
      {"ua-1", ChunkDirection::Received, chunk("MSGA", {7, 1, 55, 12}, {0x00, 0xff}), 6, false, {}},
      // A type id no service has, an unknown message type, a cut header, no bytes at all.
      {"ua-1", ChunkDirection::Received, chunk("MSGF", {7, 1, 56, 13}, {0x01, 0x00, 0x01, 0x00}), 6, false, {}},
      {"ua-1", ChunkDirection::Received, chunk("XYZF", {1, 2}), 6, false, {}},
      {"ua-1", ChunkDirection::Received, {'M', 'S', 'G', 'F', 1}, 6, false, std::string("cut")},
      {"ua-1", ChunkDirection::Received, {}, 6, false, {}},
      // Every byte value, and lengths on either side of the writer's groups of four.
      {"ua-1", ChunkDirection::Received, every_byte, 6, false, {}},
      {"ua-1", ChunkDirection::Received, {255}, 6, false, {}},
      {"ua-1", ChunkDirection::Received, {9, 10, 99, 100, 255}, 6, false, {}},
      {"ua-1", ChunkDirection::Received, {0, 1, 2, 3, 4, 5, 6}, 6, false, {}},
  };
  const auto agree = [](const OpcuaFrameEvent& e) {
    std::string appended = "[";
    append_json(e, appended);
    EXPECT_EQ(appended, "[" + record_by_writer(e)) << "record of " << e.raw.size() << " bytes at " << e.ts_ms;
  };
  for (const auto& c : cases) agree(OpcuaFrameEvent{c.device, c.direction, c.raw, c.ts, c.secured, c.error});
  // Bytes are written two at a time, eight a step: every length up to two steps and a pair, of
  // one-, two- and three-digit values, from either end of the byte table.
  for (std::size_t n = 0; n <= 18; ++n) {
    std::vector<std::uint8_t> raw(n);
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 255 - i : i * 37);
    agree(OpcuaFrameEvent{"ua-1", ChunkDirection::Sent, raw, 6, false, {}});
  }
  // Every service's name in a Read-shaped chunk: names of every length the short copies take.
  for (std::uint32_t id = 0; id < 100000; ++id) {
    if (!opcua::envelope::service_name(id)) continue;
    const std::vector<std::uint8_t> body{0x02, 0x00, 0x00, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                                         static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
    agree(OpcuaFrameEvent{"ua-1", ChunkDirection::Received, chunk("MSGF", {7, 1, 52, 9}, body), 6, false, {}});
  }
  // A thread's first record, whose device has the empty name and time 0: nothing kept yet may
  // pass for them.
  std::thread first([&agree] {
    agree(OpcuaFrameEvent{"", ChunkDirection::Received, {1, 2}, 0, false, {}});
    agree(OpcuaFrameEvent{"ua-2", ChunkDirection::Received, {1, 2}, 0, false, {}});
  });
  first.join();
}

// Written unescaped in a record's summary: every service's name must need no escape.
TEST(OpcuaPayloads, ServiceNamesNeedNoEscape) {
  int names = 0;
  for (std::uint32_t id = 0; id < 100000; ++id) {
    const auto name = opcua::envelope::service_name(id);
    if (!name) continue;
    ++names;
    std::string quoted;
    json::append_string(quoted, *name);
    EXPECT_EQ(quoted, "\"" + std::string(*name) + "\"") << id;
  }
  EXPECT_GT(names, 20);
}

TEST(OpcuaPayloads, SessionsShareOneWriter) {
  const std::vector<OpcuaSessionRow> rows = {
      {"ns=1;i=1", 4, "activated", "urn:client", "SignAndEncrypt", std::string("alice")},
      {"ns=1;i=2", 5, "created", "urn:other", "None", std::nullopt},
  };
  const std::string sessions =
      R"("sessions":[{"id":"ns=1;i=1","channelId":4,"state":"activated","applicationUri":"urn:client",)"
      R"("securityMode":"SignAndEncrypt","principal":"alice"},{"id":"ns=1;i=2","channelId":5,"state":"created",)"
      R"("applicationUri":"urn:other","securityMode":"None","principal":null}])";
  EXPECT_EQ(to_json(OpcuaClientsEvent{"ua-1", rows, 9}), R"({"deviceId":"ua-1",)" + sessions + R"(,"totalCreated":9})");
  EXPECT_EQ(sessions_answer(rows, 9), "{" + sessions + R"(,"totalCreated":9})");
  // No session: an empty array, the count since start unchanged.
  EXPECT_EQ(to_json(OpcuaClientsEvent{"ua-1", {}, 9}), R"({"deviceId":"ua-1","sessions":[],"totalCreated":9})");
  EXPECT_EQ(sessions_answer({}, 0), R"({"sessions":[],"totalCreated":0})");
}

}  // namespace
}  // namespace velk::opcuasim
