// The UA TCP connection fed frame by frame: Hello negotiation and refusals as bytes, the secure
// channel's open, renew and token rules, oversized messages.
#include "raw_client.hpp"
#include "server_fixture.hpp"

#include <cstring>
#include "velk/opcua/type_ids.hpp"

namespace velk::opcua {
namespace {

using Frame = std::vector<std::uint8_t>;

using testing::le32;
using testing::put32;

Frame hello(std::uint32_t version, std::uint32_t receive, std::uint32_t send, std::uint32_t max_message,
            std::uint32_t max_chunks, std::string_view url = "opc.tcp://x:4840") {
  Frame body;
  for (auto v : {version, receive, send, max_message, max_chunks}) put32(body, v);
  put32(body, static_cast<std::uint32_t>(url.size()));
  body.insert(body.end(), url.begin(), url.end());
  Frame f;
  MessageHeader{MessageType::Hello, ChunkType::Final, static_cast<std::uint32_t>(body.size() + 8)}.encode(f);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Frame ack(std::uint32_t receive, std::uint32_t send, std::uint32_t max_message, std::uint32_t chunks) {
  Frame f = {'A', 'C', 'K', 'F', 28, 0, 0, 0};
  for (auto v : {0u, receive, send, max_message, chunks}) put32(f, v);
  return f;
}

Frame error_frame(std::uint32_t status, std::string_view reason) {
  Frame f = {'E', 'R', 'R', 'F'};
  put32(f, static_cast<std::uint32_t>(16 + reason.size()));
  put32(f, status);
  put32(f, static_cast<std::uint32_t>(reason.size()));
  f.insert(f.end(), reason.begin(), reason.end());
  return f;
}

struct OpenRequest {
  std::uint32_t request_type = 0;  // 0 Issue, 1 Renew
  std::uint32_t wire_mode = 1;     // 1 None, 2 Sign, 3 SignAndEncrypt
  std::uint32_t lifetime = 60000;
  std::uint32_t sequence = 1;
  std::string policy_uri = std::string(::velk::opcua::policy_uri(SecurityPolicy::None));
  std::size_t nonce = 0;
};

Frame open_frame(const OpenRequest& r) {
  Buffer body;
  binary::write_ns0_numeric(body, type_ids::OpenSecureChannelRequest);
  RequestHeader h;
  h.request_handle = 7;
  EXPECT_TRUE(h.encode(body));
  for (auto v : {0u, r.request_type, r.wire_mode}) binary::put<std::uint32_t>(body, v);
  if (r.nonce == 0) {
    binary::put<std::int32_t>(body, -1);
  } else {
    EXPECT_TRUE(binary::write_byte_string(body, std::vector<std::uint8_t>(r.nonce, 1)));
  }
  binary::put<std::uint32_t>(body, r.lifetime);
  OpenChunk chunk;
  chunk.header.security_policy_uri = r.policy_uri;
  chunk.body = std::move(body);
  chunk.sequence_number = r.sequence;
  chunk.request_id = r.sequence;
  Frame wire;
  EXPECT_TRUE(chunk.encode(wire));
  Frame f;
  MessageHeader{MessageType::OpenSecureChannel, ChunkType::Final, static_cast<std::uint32_t>(wire.size() + 8)}.encode(
      f);
  f.insert(f.end(), wire.begin(), wire.end());
  return f;
}

// The revised lifetime and token id of an OpenSecureChannel response sent under policy None.
struct Token {
  std::uint32_t channel = 0, id = 0, lifetime = 0;
};
Token token_of(const Frame& response) {
  std::span<const std::uint8_t> payload(response);
  payload = payload.subspan(8);
  auto opened = security::open_open_chunk(*MessageHeader::decode(response, UINT64_MAX), payload, ChannelSecurity{});
  EXPECT_TRUE(opened.has_value());
  Reader in(Bytes::copy_of(opened->body));
  EXPECT_EQ(*in.u8(), 0x01);  // four-byte numeric id
  (void)in.u8();
  EXPECT_EQ(*in.u16(), type_ids::OpenSecureChannelResponse);
  EXPECT_TRUE(ResponseHeader::decode(in, DecodeLimits::standard()));
  (void)in.u32();
  Token t;
  t.channel = *in.u32();
  t.id = *in.u32();
  (void)in.i64();
  t.lifetime = *in.u32();
  return t;
}

Frame msg_frame(std::uint32_t channel, std::uint32_t token, std::uint32_t sequence, std::span<const std::uint8_t> body,
                std::uint32_t chunk_size = 65536) {
  return raw::message(channel, sequence, Buffer(body.begin(), body.end()), chunk_size, MessageType::Message, token);
}

std::vector<std::uint8_t> get_endpoints(std::uint32_t handle) { return raw::get_endpoints_request(handle); }

struct ConnectionFixture {
  ServerConfig config = testing::base_config();
  ServerConnection conn{config, 5};

  FrameOutcome feed(const Frame& f, std::uint64_t now = 0) { return conn.on_frame(f, now); }
  Token open(std::uint64_t now = 0, OpenRequest r = {}) {
    EXPECT_EQ(feed(hello(0, 65536, 65536, 0, 0)).send.size(), 1u);
    auto out = feed(open_frame(r), now);
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.send.size(), 1u);
    return out.send.empty() ? Token{} : token_of(out.send[0]);
  }
};

TEST(UaConnection, HelloNegotiationAndRefusals) {
  constexpr std::uint32_t kMax = kDefaultMaxMessageSize;
  struct Row {
    Frame hello;
    Frame answer;
    std::optional<std::string> error;
    // What a response may hold, from the client's Hello within the server's limits.
    std::uint32_t response_size = 0, response_chunks = 0;
  };
  // The Acknowledge announces the server's own request limits, with chunks enough for them; the
  // chunk sizes stay within what the client sends and receives.
  const Row rows[] = {
      {hello(0, 8192, 8192, 0, 0), ack(8192, 8192, kMax, kMax / 8192), {}, kMax, kMax / 8192},
      {hello(0, 1048576, 8192, 0, 5), ack(8192, 65536, kMax, kMax / 8192), {}, kMax, 5},
      {hello(0, 65536, 65536, 65536, 0), ack(65536, 65536, kMax, kMax / 65536), {}, 65536, kMax / 65536},
      {hello(1, 65536, 65536, 0, 0), error_frame(0x80BE0000, "unsupported protocol version 1"),
       "handshake rejected StatusCode(2159935488): unsupported protocol version 1"},
      {hello(0, 8191, 65536, 0, 0), error_frame(0x80810000, "buffer sizes below the protocol minimum"), "-"},
      {hello(0, 65536, 8191, 0, 0), error_frame(0x80810000, "buffer sizes below the protocol minimum"), "-"},
      {hello(0, 65536, 65536, 8191, 0), error_frame(0x80810000, "buffer sizes below the protocol minimum"), "-"},
      {hello(0, 65536, 65536, 16384, 0), error_frame(0x80820000, "message size is below chunk size"), "-"},
      {hello(0, 65536, 65536, 0, 0, ""), error_frame(0x80830000, "invalid endpoint URL"), "-"},
  };
  for (const auto& row : rows) {
    ConnectionFixture f;
    auto out = f.feed(row.hello);
    ASSERT_EQ(out.send.size(), 1u);
    EXPECT_EQ(out.send[0], row.answer);
    EXPECT_EQ(out.error.has_value(), row.error.has_value());
    if (row.error && *row.error != "-") {
      EXPECT_EQ(*out.error, *row.error);
    }
    if (!row.error) {
      EXPECT_EQ(f.conn.limits().max_response_size, row.response_size);
      EXPECT_EQ(f.conn.limits().max_response_chunks, row.response_chunks);
    }
  }
}

// Frames the connection cannot take end it, and the client is told why first.
TEST(UaConnection, FramesOutOfOrderEndTheConnection) {
  ConnectionFixture f;
  auto out = f.feed(msg_frame(5, 1, 1, get_endpoints(1)));
  EXPECT_EQ(*out.error, "invalid UA-TCP state for Message");
  EXPECT_EQ(out.send, std::vector<Frame>{error_frame(0x807E0000, "invalid UA-TCP state for Message")});
  ConnectionFixture g;
  (void)g.feed(hello(0, 65536, 65536, 0, 0));
  out = g.feed(hello(0, 65536, 65536, 0, 0));
  EXPECT_EQ(*out.error, "invalid UA-TCP state for Hello");
  EXPECT_EQ(out.send, std::vector<Frame>{error_frame(0x807E0000, "invalid UA-TCP state for Hello")});
  ConnectionFixture h;
  Frame piece = hello(0, 65536, 65536, 0, 0);
  piece[3] = 'C';
  out = h.feed(piece);
  EXPECT_EQ(*out.error, "Hello is not a final chunk");
  EXPECT_EQ(out.send, std::vector<Frame>{error_frame(0x807E0000, "Hello is not a final chunk")});
  EXPECT_EQ(h.conn.framing_error(UaTcpError::unknown_message_type()), error_frame(0x807E0000, "unknown message type"));
  EXPECT_EQ(h.conn.framing_error(UaTcpError::frame_too_large(70000, 65536)),
            error_frame(0x80800000, "frame exceeds limit: 70000 > 65536"));
}

TEST(UaConnection, OpenSecureChannelScenarios) {
  {  // lifetime clamp, first token 1, channel id of the connection
    ConnectionFixture f;
    const auto t = f.open(0, {.lifetime = 3'600'000});
    EXPECT_EQ(t.lifetime, 600000u);
    EXPECT_EQ(t.id, 1u);
    EXPECT_EQ(t.channel, 5u);
  }
  struct Row {
    OpenRequest second;  // after a successful Issue; request_type 0 again is "Issue twice"
    std::string error;
  };
  const Row after_open[] = {
      {{.request_type = 0, .sequence = 2}, "secure channel is already open"},
      {{.request_type = 1, .sequence = 3}, "invalid OPN sequence"},
      {{.request_type = 7, .sequence = 2}, "invalid OpenSecureChannel request type"},
      {{.request_type = 1, .wire_mode = 2, .sequence = 2}, "OPN security mode does not match endpoint"},
  };
  // A refused channel is told so (BadSecurityChecksFailed) before the connection closes.
  for (const auto& row : after_open) {
    ConnectionFixture f;
    f.open();
    auto out = f.feed(open_frame(row.second));
    EXPECT_EQ(out.error.value_or("accepted"), row.error);
    EXPECT_EQ(out.send, std::vector<Frame>{error_frame(0x80130000, row.error)});
  }
  ConnectionFixture zero;
  (void)zero.feed(hello(0, 65536, 65536, 0, 0));
  auto refused = zero.feed(open_frame({.lifetime = 0}));
  EXPECT_EQ(refused.error.value_or(""), "invalid frame length 0");
  EXPECT_EQ(refused.send, std::vector<Frame>{error_frame(0x80130000, "invalid frame length 0")});
}

// A refused chunk or OpenSecureChannel names the cause a client can act on (a channel or token the
// connection does not have, a nonce of the wrong size); whatever else fails in a chunk's security is
// BadSecurityChecksFailed.
TEST(UaConnection, RefusalsNameWhatTheClientCanActOn) {
  struct Row {
    const char* what;
    Frame frame;
    std::uint64_t at;
    std::uint32_t status;
    std::string reason;
  };
  Frame token_0 = msg_frame(5, 1, 2, get_endpoints(1));  // the sealer takes no token 0
  std::memset(token_0.data() + 12, 0, 4);
  // The channel is 5 with token 1, issued at 0 ms for 1000 ms.
  const Row rows[] = {
      {"another channel", msg_frame(6, 1, 2, get_endpoints(1)), 0, 0x807F0000, "invalid secure channel"},
      {"close of another channel", raw::close_channel(6, 2), 0, 0x807F0000, "invalid secure channel"},
      {"unknown token", msg_frame(5, 7, 2, get_endpoints(1)), 0, 0x80870000, "expired or invalid token"},
      {"token 0", token_0, 0, 0x80870000, "invalid token"},
      {"expired token", msg_frame(5, 1, 2, get_endpoints(1)), 1001, 0x80870000, "expired or invalid token"},
      {"sequence number skipped", msg_frame(5, 1, 4, get_endpoints(1)), 0, 0x80130000, "invalid sequence number"},
      {"sequence number repeated", msg_frame(5, 1, 1, get_endpoints(1)), 0, 0x80130000, "invalid sequence number"},
  };
  for (const auto& row : rows) {
    ConnectionFixture f;
    f.open(0, {.lifetime = 1000});
    auto out = f.feed(row.frame, row.at);
    EXPECT_EQ(out.error.value_or("accepted"), row.reason) << row.what;
    EXPECT_EQ(out.send, std::vector<Frame>{error_frame(row.status, row.reason)}) << row.what;
  }
  // Policy None takes no nonce.
  ConnectionFixture nonce;
  (void)nonce.feed(hello(0, 65536, 65536, 0, 0));
  auto out = nonce.feed(open_frame({.nonce = 32}));
  EXPECT_EQ(out.error.value_or("accepted"), "invalid frame length 32");
  EXPECT_EQ(out.send, std::vector<Frame>{error_frame(0x80240000, "invalid frame length 32")});
}

TEST(UaConnection, PolicyNoneIsOpenOnASecuredEndpointButModesAndPoliciesMustMatch) {
  const auto server = testing::generate_pair("urn:velk:test:server");
  const auto client = testing::generate_pair("urn:velk:test:client");
  struct Row {
    OpenRequest open;
    std::string outcome;
  };
  const Row rows[] = {
      {{}, "accepted"},
      {{.wire_mode = 2}, "OPN security mode does not match endpoint"},
      {{.policy_uri = std::string(policy_uri(SecurityPolicy::Aes256_Sha256_RsaPss))},
       "unsupported SecurityPolicy in OPN"},
  };
  for (const auto& row : rows) {
    ConnectionFixture f;
    f.config.security =
        testing::secured(SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign, server, client.cert);
    (void)f.feed(hello(0, 65536, 65536, 0, 0));
    auto out = f.feed(open_frame(row.open));
    EXPECT_EQ(out.error.value_or("accepted"), row.outcome);
  }
}

// The sender's certificate is judged before the server's private key touches the chunk: a chunk that
// no key decrypts is refused as an untrusted sender when the certificate is a stranger's, and fails in
// the decryption only when it is the trusted one. A trusted sender naming another server certificate
// than this one is told so.
TEST(UaConnection, AStrangersOpenSecureChannelIsRefusedBeforeAnyDecryption) {
  const auto server = testing::generate_pair("urn:velk:test:server");
  const auto client = testing::generate_pair("urn:velk:test:client");
  struct Row {
    const std::vector<std::uint8_t>* sender;
    std::optional<std::vector<std::uint8_t>> receiver_thumbprint;
    std::string error;
    std::uint32_t status;
  };
  const Row rows[] = {
      {&server.cert, {}, "invalid application certificate or private key", 0x80130000},
      {&client.cert, {}, "invalid token", 0x80130000},  // trusted: decrypted, and the garbage fails there
      {&client.cert, std::vector<std::uint8_t>(20, 0x11), "invalid security header", 0x80120000},
  };
  for (const auto& row : rows) {
    ConnectionFixture f;
    f.config.security =
        testing::secured(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, server, client.cert);
    (void)f.feed(hello(0, 65536, 65536, 0, 0));
    OpenChunk chunk;
    chunk.header.security_policy_uri = std::string(policy_uri(SecurityPolicy::Basic256Sha256));
    chunk.header.sender_certificate = *row.sender;
    if (row.receiver_thumbprint) chunk.header.receiver_certificate_thumbprint = *row.receiver_thumbprint;
    chunk.sequence_number = 1;
    chunk.request_id = 1;
    chunk.body.assign(8 * 256 - 8, 0xA5);  // eight RSA blocks after the sequence header
    Frame wire;
    ASSERT_TRUE(chunk.encode(wire));
    Frame frame;
    MessageHeader{MessageType::OpenSecureChannel, ChunkType::Final, static_cast<std::uint32_t>(wire.size() + 8)}.encode(
        frame);
    frame.insert(frame.end(), wire.begin(), wire.end());
    const auto out = f.feed(frame);
    EXPECT_EQ(out.error.value_or("accepted"), row.error);
    EXPECT_EQ(out.send, std::vector<Frame>{error_frame(row.status, row.error)}) << row.error;
  }
}

TEST(UaConnection, PreviousTokenLastsUntilItsOwnEndPlusGrace) {
  struct Row {
    std::uint64_t at;
    bool accepted;
  };
  // Token 1 from 0 ms for 1000 ms; renewed at 500 ms (token 2 until 1500 ms).
  const Row rows[] = {{5999, true}, {6000, true}, {6001, false}};
  for (const auto& row : rows) {
    ConnectionFixture f;
    f.open(0, {.lifetime = 1000});
    const auto renewed = f.feed(open_frame({.request_type = 1, .lifetime = 1000, .sequence = 2}), 500);
    ASSERT_FALSE(renewed.error) << *renewed.error;
    EXPECT_EQ(token_of(renewed.send[0]).id, 2u);
    auto out = f.feed(msg_frame(5, 1, 3, get_endpoints(1)), row.at);
    EXPECT_EQ(!out.error, row.accepted) << row.at << " " << out.error.value_or("");
    if (row.accepted)
      EXPECT_TRUE(out.request.has_value());
    else
      EXPECT_EQ(*out.error, "expired or invalid token");
  }
  SecureChannel c;
  c.current = {2, 500, 1000};
  c.previous = TokenTimes{1, 0, 1000};
  EXPECT_TRUE(c.token_valid(2, 1500));
  EXPECT_FALSE(c.token_valid(2, 1501));
  EXPECT_FALSE(c.token_valid(3, 0));
}

TEST(UaConnection, AnswersGoUnderThePreviousTokenOnlyWhileItsGraceLasts) {
  struct Row {
    std::uint64_t sealed_at;
    std::uint32_t token;
  };
  // Token 1 from 0 ms for 1000 ms, acceptable until 6000 ms; renewed at 500 ms; a request under
  // token 1 at 900 ms, answered (a parked Publish request may be) at `sealed_at`.
  const Row rows[] = {{900, 1}, {6000, 1}, {6001, 2}};
  for (const auto& row : rows) {
    ConnectionFixture f;
    f.open(0, {.lifetime = 1000});
    ASSERT_FALSE(f.feed(open_frame({.request_type = 1, .lifetime = 1000, .sequence = 2}), 500).error);
    ASSERT_TRUE(f.feed(msg_frame(5, 1, 3, get_endpoints(1)), 900).request);
    const auto answer = f.conn.seal(3, get_endpoints(1), row.sealed_at);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(le32(answer->front(), 12), row.token) << row.sealed_at;
    // Once the grace is over the previous token is not taken up again.
    if (row.token != 2) continue;
    const auto next = f.conn.seal(4, get_endpoints(1), 900);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(le32(next->front(), 12), 2u);
  }
}

TEST(UaConnection, RenewOfAnExpiredTokenIsRefused) {
  ConnectionFixture f;
  f.open(0, {.lifetime = 1000});
  EXPECT_FALSE(f.feed(open_frame({.request_type = 1, .lifetime = 1000, .sequence = 2}), 1000).error);
  ConnectionFixture g;
  g.open(0, {.lifetime = 1000});
  EXPECT_EQ(g.feed(open_frame({.request_type = 1, .lifetime = 1000, .sequence = 2}), 1001).error.value_or(""),
            "invalid frame length 2");
}

// The chunks of a request of `size` bytes (a GetEndpoints padded) in 8192-byte chunks, one frame each.
std::vector<Frame> request_chunks(std::uint32_t channel, std::uint32_t sequence, std::size_t size) {
  std::vector<std::uint8_t> big = get_endpoints(1);
  big.resize(size, 0);
  const auto chunks = msg_frame(channel, 1, sequence, big, 8192);
  std::vector<Frame> frames;
  for (std::size_t at = 0; at < chunks.size();) {
    const auto n = le32(chunks, at + 4);
    frames.emplace_back(chunks.begin() + static_cast<std::ptrdiff_t>(at),
                        chunks.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return frames;
}

TEST(UaConnection, OversizedRequestIsAbortedAndTheConnectionGoesOn) {
  ConnectionFixture f;
  f.config.max_message_size = 16384;  // the server's request limit
  (void)f.feed(hello(0, 8192, 8192, 0, 0));
  ASSERT_FALSE(f.feed(open_frame({})).error);
  // A request of 20000 bytes in 8192-byte chunks: the abort comes at the chunk that passes
  // 16384 bytes; the remaining chunk gives nothing.
  const auto frames = request_chunks(5, 2, 20000);
  ASSERT_EQ(frames.size(), 3u);
  std::vector<Frame> sent;
  for (const auto& fr : frames) {
    auto out = f.feed(fr);
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_FALSE(out.request);
    sent.insert(sent.end(), out.send.begin(), out.send.end());
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][3], 'A');
  EXPECT_EQ(le32(sent[0], 24), 0x80800000u);  // after header, channel, token, sequence header
  EXPECT_EQ(le32(sent[0], 20), 2u);           // the aborted request's id
  // A one-chunk request is given where it lies in its frame.
  const auto one_chunk = msg_frame(5, 1, 5, get_endpoints(2));
  auto next = f.feed(one_chunk);
  ASSERT_FALSE(next.error) << *next.error;
  ASSERT_TRUE(next.request.has_value());
  EXPECT_EQ(next.request->request_id, 5u);
  EXPECT_TRUE(std::ranges::equal(next.request->body, get_endpoints(2)));
  EXPECT_EQ(next.request->body.data(), one_chunk.data() + 24);
}

// Requests in pieces held by many connections share one budget: a connection that would pass it
// has its request dropped like one beyond the limit, and the budget is free again once the
// holders' requests are complete or their connections gone.
TEST(UaConnection, RequestsInPiecesShareOneBudget) {
  ServerConfig config = testing::base_config();
  config.assembly_budget = std::make_shared<AssemblyBudget>(24000);
  auto first = std::make_unique<ServerConnection>(config, 5);
  ServerConnection second(config, 6);
  for (auto* c : {first.get(), &second}) {
    ASSERT_EQ(c->on_frame(hello(0, 8192, 8192, 0, 0), 0).send.size(), 1u);
    ASSERT_FALSE(c->on_frame(open_frame({}), 0).error);
  }
  const auto held = request_chunks(5, 2, 20000);  // three chunks: the first two are held
  for (std::size_t k = 0; k < 2; ++k) ASSERT_TRUE(first->on_frame(held[k], 0).send.empty());
  EXPECT_GT(config.assembly_budget->used(), 16000u);
  const auto refused = request_chunks(6, 2, 20000);
  const auto out = second.on_frame(refused[0], 0);
  ASSERT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.send.size(), 1u);
  EXPECT_EQ(out.send[0][3], 'A');  // dropped with an abort chunk
  (void)second.on_frame(refused[1], 0);
  (void)second.on_frame(refused[2], 0);

  const auto whole = first->on_frame(held[2], 0);
  ASSERT_TRUE(whole.request.has_value());
  auto expected = get_endpoints(1);
  expected.resize(20000, 0);
  EXPECT_TRUE(std::ranges::equal(whole.request->body, expected));
  EXPECT_EQ(config.assembly_budget->used(), 0u);
  const auto taken = request_chunks(6, 5, 20000);
  for (std::size_t k = 0; k < 2; ++k) ASSERT_TRUE(second.on_frame(taken[k], 0).send.empty());
  EXPECT_TRUE(second.on_frame(taken[2], 0).request.has_value());

  // A connection that ends inside a request gives its share back.
  for (std::size_t k = 0; k < 2; ++k) ASSERT_TRUE(first->on_frame(request_chunks(5, 5, 20000)[k], 0).send.empty());
  EXPECT_GT(config.assembly_budget->used(), 0u);
  first.reset();
  EXPECT_EQ(config.assembly_budget->used(), 0u);
}

// A response beyond the client's limits (its Hello's MaxMessageSize, counted as sealed, and
// MaxChunkCount) is answered with a ServiceFault BadResponseTooLarge for the same request; the
// connection goes on.
TEST(UaConnection, AResponseBeyondTheClientsLimitsBecomesAFault) {
  struct Row {
    std::uint32_t max_message, max_chunks;
    std::size_t size;
    bool fits;
  };
  const Row rows[] = {
      {16384, 0, 12000, true},
      {16384, 1, 12000, false},
      {16384, 0, 20000, false},
      {0, 0, 20000, true},
  };
  for (const auto& row : rows) {
    ConnectionFixture f;
    ASSERT_EQ(f.feed(hello(0, 8192, 8192, row.max_message, row.max_chunks)).send.size(), 1u);
    ASSERT_FALSE(f.feed(open_frame({})).error);
    Buffer message;
    binary::write_ns0_numeric(message, type_ids::ReadResponse);
    ResponseHeader header;
    header.request_handle = 42;
    ASSERT_TRUE(header.encode(message));
    message.resize(row.size, 0);
    auto chunks = f.conn.seal(9, message, 0);
    ASSERT_TRUE(chunks) << chunks.error();
    Frame body;
    for (const auto& c : *chunks) {
      EXPECT_EQ(le32(c, 20), 9u);  // the request's id
      body.insert(body.end(), c.begin() + 24, c.end());
    }
    Reader in(Bytes::copy_of(body));
    const auto type = binary::read_node_id(in, 0, 0);
    ASSERT_TRUE(type);
    const auto answered = ResponseHeader::decode(in, DecodeLimits::standard());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->request_handle, 42u);
    if (row.fits) {
      EXPECT_EQ(type->ns0_numeric(), type_ids::ReadResponse);
      EXPECT_EQ(body.size(), row.size);
    } else {
      EXPECT_EQ(type->ns0_numeric(), type_ids::ServiceFault) << row.size;
      EXPECT_EQ(answered->service_result, codes::kBadResponseTooLarge);
      EXPECT_EQ(chunks->size(), 1u);
    }
  }
}

}  // namespace
}  // namespace velk::opcua
