#include <velk/opcuasim/events.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace velk::opcuasim {
namespace {

opcua::FrameSummary summary(std::string msg, std::string chunk, std::uint32_t size, bool plain) {
  opcua::FrameSummary s;
  s.msg_type = std::move(msg);
  s.chunk_type = std::move(chunk);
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
