/*
 * Feeds hand-built octets and chunks to the OPC UA TCP framing code and compares the answers with
 * literal values and error texts. The first tests cover frame headers, length-prefixed strings and
 * the relation between chunk and message size. The others send chunks to a ChunkAssembler, which
 * joins the bodies of a request until its final chunk and keeps the sequence number, tokens and
 * partial message between calls. Because of that state, the steps of a script must run in order on
 * one assembler.
 */
#include "velk/opcua/chunk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace velk::opcua {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// Builds the eight header octets: the letters as given, then the size from its lowest octet up, so
// 132 (0x84) becomes 84 00 00 00. The letters go in unchecked, which lets the table form unknown
// types.
Bytes8 header_bytes(std::string_view letters4, std::uint32_t size) {
  Bytes8 out(letters4.begin(), letters4.end());
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(size >> s));
  return out;
}

TEST(MessageHeader, DecodeTable) {
  struct Case {
    Bytes8 bytes;
    std::uint64_t limit;
    std::variant<MessageHeader, std::string> expected;  // header, or the error text
  };
  // The limit is inclusive, so 132 passes with 132 and 101 fails with 100. A size of 7 is below
  // the header's own eight octets and is refused although it is under the limit.
  const Case cases[] = {
      {Bytes8{'H', 'E', 'L', 'F', 8, 0, 0}, 100, std::string("incomplete frame")},
      {header_bytes("HELF", 8), 100, MessageHeader{MessageType::Hello, ChunkType::Final, 8}},
      {header_bytes("ACKF", 28), 100, MessageHeader{MessageType::Acknowledge, ChunkType::Final, 28}},
      {header_bytes("ERRF", 16), 100, MessageHeader{MessageType::Error, ChunkType::Final, 16}},
      {header_bytes("OPNF", 132), 132, MessageHeader{MessageType::OpenSecureChannel, ChunkType::Final, 132}},
      {header_bytes("MSGC", 99), 100, MessageHeader{MessageType::Message, ChunkType::Intermediate, 99}},
      {header_bytes("CLOA", 24), 100, MessageHeader{MessageType::CloseSecureChannel, ChunkType::Abort, 24}},
      {header_bytes("MSGF", 7), 100, std::string("invalid frame length 7")},
      {header_bytes("MSGF", 101), 100, std::string("frame exceeds limit: 101 > 100")},
      {header_bytes("MSGX", 24), 100, std::string("unknown chunk type")},
      {header_bytes("MSXF", 24), 100, std::string("unknown message type")},
      {header_bytes("msgF", 24), 100, std::string("unknown message type")},
      {header_bytes("HECF", 24), 100, std::string("unknown message type")},
      // The traffic view's largest limit only validates the form.
      {header_bytes("MSGF", 0xFFFFFFFF), UINT64_MAX, MessageHeader{MessageType::Message, ChunkType::Final, 0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    auto got = MessageHeader::decode(c.bytes, c.limit);
    if (const auto* header = std::get_if<MessageHeader>(&c.expected)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *header);
      Bytes8 again;
      got->encode(again);
      EXPECT_EQ(again, c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
    }
  }
  // Literal octets check the layout without header_bytes: OPNF in ASCII, then 132 from its lowest
  // octet up.
  Bytes8 encoded;
  MessageHeader{MessageType::OpenSecureChannel, ChunkType::Final, 132}.encode(encoded);
  EXPECT_EQ(encoded, (Bytes8{0x4F, 0x50, 0x4E, 0x46, 0x84, 0x00, 0x00, 0x00}));
}

TEST(TcpString, PresentUtf8WithinInput) {
  struct Case {
    Bytes8 bytes;
    std::string expected;  // the text, or "error: <message>"
  };
  // There is no null form here: FF FF FF FF asks for more octets than the input holds and gives an
  // incomplete frame. Text that is not UTF-8 is reported as an invalid frame length with the
  // declared length, 5 in the C3 28 case.
  const Case cases[] = {
      {{3, 0, 0, 0, 'a', 'b', 'c', 0xEE}, "abc"},
      {{0, 0, 0, 0}, ""},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "error: incomplete frame"},
      {{1, 0, 0}, "error: incomplete frame"},
      {{4, 0, 0, 0, 'a'}, "error: incomplete frame"},
      {{5, 0, 0, 0, 0xC3, 0x28, 'a', 'b', 'c'}, "error: invalid frame length 5"},
      {{2, 0, 0, 0, 0xC0, 0x80}, "error: invalid frame length 2"},  // overlong NUL
      {{3, 0, 0, 0, 0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    Reader in(Bytes::copy_of(c.bytes));
    auto got = binary::read_tcp_string(in);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.expected);
    if (got) {
      // A read takes the four length octets and the text, no more: the first case leaves 8 - 4 - 3
      // = 1 octet, the trailing 0xEE.
      EXPECT_EQ(in.remaining(), c.bytes.size() - 4 - got->size());
    }
  }
}

TEST(ChunkLimits, ChunkSizeFirstThenMessageSize) {
  EXPECT_EQ(check_chunk_limits(7, 100).error(), ChunkLimitError::ChunkBelowHeader);
  // Both rules are broken here, as 7 is below the header size and 3 is below 7. The answer shows
  // that the chunk size is judged first.
  EXPECT_EQ(check_chunk_limits(7, 3).error(), ChunkLimitError::ChunkBelowHeader);
  EXPECT_EQ(check_chunk_limits(8192, 8191).error(), ChunkLimitError::MessageBelowChunk);
  EXPECT_TRUE(check_chunk_limits(8192, 8192));
  EXPECT_TRUE(check_chunk_limits(8192, 0));  // no limit
  EXPECT_EQ(message(ChunkLimitError::MessageBelowChunk), "message size is below chunk size");
}

// One step of a conversation with the assembler: the chunk sent and what it answers.
struct Step {
  std::uint32_t seq;
  std::uint32_t req;
  char type;  // 'F', 'C' or 'A'
  std::size_t body = 10;
  std::uint32_t token = 1;
  std::string expect = "pending";  // "pending", "message <req> <size>" or the error text
  std::uint32_t channel = 7;
  MessageType message_type = MessageType::Message;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
  std::uint64_t max_message_size = 1 << 20;
  // 0 sets no limit. With 2, the third intermediate chunk is refused, and the error then gives 0
  // as the size.
  std::uint32_t max_chunk_count = 0;
  // 0 means that no token is known yet: the first chunk sets it, and a later chunk with a
  // different one is refused.
  std::uint32_t token = 1;
  std::optional<std::uint32_t> previous_token;
  // The number the first step must follow, so 3 here refuses a chunk numbered 5. Left empty, the
  // first chunk sets the start, as 0xFFFFFBFF does in one script.
  std::optional<std::uint32_t> last_sequence;
};

// Flattens the two layers of a result into one text. A success without a message is "pending",
// which covers both a chunk stored for later and a chunk dropped.
std::string outcome(const std::expected<std::optional<AssembledMessage>, SecureChannelError>& r) {
  if (!r) return r.error().message();
  if (!*r) return "pending";
  return fmt::format("message {} {}", (*r)->request_id, (*r)->body.size());
}

TEST(ChunkAssembler, Conversations) {
  // A refused sequence number leaves the old one standing: after 0xFFFFFBFF, 0xFFFFFC00 is refused
  // and 1 is still accepted as the successor. A chunk refused for its request does use up its
  // number. When request 8 interrupts request 7 at number 2, number 3 is accepted next, and the
  // partial body is gone, so request 9 gives 3 octets and not 13.
  const Script scripts[] = {
      {"one final chunk", {{1, 1, 'F', 10, 1, "message 1 10"}}},
      {"empty body", {{1, 1, 'F', 0, 1, "message 1 0"}}},
      {"three chunks join in order", {{1, 1, 'C'}, {2, 1, 'C'}, {3, 1, 'F', 5, 1, "message 1 25"}}},
      {"sequence wraps to 1",
       {{0xFFFFFBFF, 3, 'F', 1, 1, "message 3 1"}, {1, 4, 'F', 1, 1, "message 4 1"}},
       1 << 20,
       0,
       1,
       std::nullopt,
       0xFFFFFBFE},
      {"no wrap to 0xFFFFFC00",
       {{0xFFFFFBFF, 3, 'F', 1, 1, "message 3 1"},
        {0xFFFFFC00, 4, 'F', 1, 1, "invalid sequence number"},
        {1, 4, 'F', 1, 1, "message 4 1"}}},
      {"skipped sequence number", {{5, 1, 'F', 1, 1, "invalid sequence number"}}, 1 << 20, 0, 1, std::nullopt, 3},
      {"other channel", {{1, 1, 'F', 1, 1, "invalid secure channel", 8}}},
      {"first chunk gives the token",
       {{1, 1, 'F', 1, 9, "message 1 1"}, {2, 2, 'F', 1, 9, "message 2 1"}, {3, 3, 'F', 1, 1, "invalid token"}},
       1 << 20,
       0,
       0},
      {"previous token still accepted",
       {{1, 1, 'F', 1, 4, "message 1 1"}, {2, 2, 'F', 1, 5, "message 2 1"}, {3, 3, 'F', 1, 6, "invalid token"}},
       1 << 20,
       0,
       5,
       4},
      {"abort drops the message, next starts fresh",
       {{1, 1, 'C'}, {2, 1, 'A', 8, 1, "peer aborted the current message transfer"}, {3, 2, 'F', 4, 1, "message 2 4"}}},
      {"interleaved request",
       {{1, 7, 'C'}, {2, 8, 'F', 10, 1, "UA-TCP error: invalid frame length 0"}, {3, 9, 'F', 3, 1, "message 9 3"}}},
      {"interleaved message type",
       {{1, 7, 'C'}, {2, 7, 'F', 10, 1, "UA-TCP error: invalid frame length 0", 7, MessageType::CloseSecureChannel}}},
      {"size limit reached exactly", {{1, 1, 'C', 60}, {2, 1, 'F', 40, 1, "message 1 100"}}, 100},
      {"size limit exceeded",
       {{1, 1, 'C', 60}, {2, 1, 'F', 41, 1, "UA-TCP error: frame exceeds limit: 101 > 100"}},
       100},
      {"chunk count exceeded",
       {{1, 1, 'C'}, {2, 1, 'C'}, {3, 1, 'C', 10, 1, "UA-TCP error: frame exceeds limit: 0 > 2"}},
       1 << 20,
       2},
      // The rest of a message dropped for its size is never read as a new
      // request: its chunks are dropped up to its final one.
      {"rest of an oversized message is dropped",
       {{1, 5, 'C', 60},
        {2, 5, 'C', 60, 1, "UA-TCP error: frame exceeds limit: 120 > 100"},
        {3, 5, 'C', 60},
        {4, 5, 'F', 30},
        {5, 6, 'F', 30, 1, "message 6 30"}},
       100},
      {"rest of a message over the chunk count is dropped up to its abort",
       {{1, 5, 'C'},
        {2, 5, 'C', 10, 1, "UA-TCP error: frame exceeds limit: 0 > 1"},
        {3, 5, 'A'},
        {4, 6, 'F', 10, 1, "message 6 10"}},
       1 << 20,
       1},
      {"a final chunk over the limit leaves nothing to drop",
       {{1, 5, 'F', 101, 1, "UA-TCP error: frame exceeds limit: 101 > 100"}, {2, 5, 'F', 10, 1, "message 5 10"}},
       100},
  };
  for (const Script& s : scripts) {
    ChunkAssembler a;
    a.secure_channel_id = 7;
    a.token_id = s.token;
    a.previous_token_id = s.previous_token;
    a.last_sequence_number = s.last_sequence;
    a.max_message_size = s.max_message_size;
    a.max_chunk_count = s.max_chunk_count;
    // Each answer depends on the steps before it. In the oversized script 60 + 60 = 120 breaks the
    // limit of 100 at the second step, the next two chunks of request 5 are dropped as pending,
    // and request 6 then arrives with its own 30 octets.
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      SymmetricChunk chunk{Bytes8(st.body, static_cast<std::uint8_t>(i)),
                           st.seq,
                           st.req,
                           st.channel,
                           st.token,
                           st.message_type,
                           st.type == 'F'   ? ChunkType::Final
                           : st.type == 'C' ? ChunkType::Intermediate
                                            : ChunkType::Abort};
      EXPECT_EQ(outcome(a.accept(std::move(chunk))), st.expect) << s.name << ", step " << i;
    }
  }
}

TEST(ChunkAssembler, RefusalsKeepChannelStateAndMarkOversizedRequests) {
  ChunkAssembler a;
  a.secure_channel_id = 7;
  a.token_id = 1;
  a.max_message_size = 100;
  // The next number due is 11. The two refusals below must leave it so, because the oversized
  // chunk then uses 11 itself.
  a.last_sequence_number = 10;
  ASSERT_FALSE(a.accept({Bytes8(5), 12, 1, 7, 1}));  // wrong sequence: nothing changes
  EXPECT_EQ(a.last_sequence_number, 10u);
  ASSERT_FALSE(a.accept({Bytes8(5), 11, 1, 7, 2}));  // wrong token: nothing changes
  EXPECT_EQ(a.last_sequence_number, 10u);
  EXPECT_EQ(a.token_id, 1u);

  // A chunk refused for its size still counts as received.
  auto big = a.accept({Bytes8(101), 11, 42, 7, 1});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().uatcp(), UaTcpError::frame_too_large(101, 100));
  EXPECT_EQ(a.oversized_request_id, 42u);
  EXPECT_EQ(a.last_sequence_number, 11u);

  // Joined bodies keep their order.
  ASSERT_TRUE(a.accept({Bytes8{1, 2}, 12, 43, 7, 1, MessageType::Message, ChunkType::Intermediate}));
  // The omitted chunk and message types must act as Final and Message for request 43 to complete
  // here. Bytes8{3} is one octet of value 3, whereas Bytes8(5) above is five zero octets.
  auto done = a.accept({Bytes8{3}, 13, 43, 7, 1});
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->body, (Bytes8{1, 2, 3}));
  EXPECT_TRUE(a.buffer.empty());
  EXPECT_FALSE(a.current_message_type);
}

}  // namespace
}  // namespace velk::opcua
