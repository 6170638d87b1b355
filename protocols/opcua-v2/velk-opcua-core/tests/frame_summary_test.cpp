/*
 * Checks the short description made from the captured bytes of one OPC UA TCP frame. Helpers
 * assemble frames from a type, a size and a body, and a formatter turns the resulting summary into
 * one line that lists just the fields present. The table compares those lines, including what is
 * left out when a frame is protected, short or malformed. A second pass reuses one summary for two
 * frames in turn to show that the first leaves no trace.
 */
#include "test_util.hpp"

#include "velk/opcua/frame_summary.hpp"

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

// The type holds three message letters and the chunk letter. The size field counts the 8 header
// bytes too, so a hello with 20 bytes of numbers and a 4 + 11 byte URL says 43. Passing a size
// makes the header claim something other than what follows.
Buffer chunk(std::string_view type, const Buffer& body, std::optional<std::uint32_t> size = {}) {
  Buffer b(type.begin(), type.end());
  const std::uint32_t n = size.value_or(static_cast<std::uint32_t>(8 + body.size()));
  b = cat({b, le32(static_cast<std::int32_t>(n)), body});
  return b;
}

// The five numbers in front of a hello's URL, which are also the whole 20-byte body of an
// acknowledge: version, two buffer sizes, two limits.
const Buffer kSizes = cat({le32(0), le32(65536), le32(65536), le32(0), le32(0)});
// channel 5, token 1, sequence 51, request 2
const Buffer kSeq = cat({le32(5), le32(1), le32(51), le32(2)});

// A compact form of the summary: the fields present, in order.
std::string show(const FrameSummary& s) {
  std::string out =
      fmt::format("{} {} {} {}", s.msg_type, s.chunk_type, s.message_size, s.plain ? "plain" : "protected");
  if (s.negotiation) {
    out += fmt::format(" negotiation={},{},{}", s.negotiation->protocol_version, s.negotiation->receive_buffer,
                       s.negotiation->max_chunk_count);
    if (s.negotiation->endpoint_url) out += fmt::format(" url='{}'", *s.negotiation->endpoint_url);
  }
  if (s.error) out += fmt::format(" error={}:'{}'", s.error->code, s.error->reason);
  // The sequence and request id are dereferenced on the strength of the channel id alone, so a
  // summary has to set the three together.
  if (s.secure_channel_id) out += fmt::format(" ids={},{},{}", *s.secure_channel_id, *s.sequence, *s.request_id);
  // Tested apart from the ids because either can come without the other: an open frame has a
  // service but no ids, and a message with an unknown type id has ids but no service.
  if (s.service) out += fmt::format(" service={}", *s.service);
  return out;
}

TEST(FrameSummaryDecode, Table) {
  struct Case {
    const char* name;
    Buffer bytes;
    bool secured;
    std::string want;
  };
  const Buffer read_body = cat({hex("01 00 77 02"), Buffer(10)});
  // Damage costs as little as possible. Under 8 bytes or with an unknown type, nothing is known; a
  // protected frame gives its header alone; a hello with a trailing byte or null URL loses its
  // negotiation but keeps its header. Request id 0 drops both ids and service. The size shown is
  // the one claimed, so 1000000 appears though 38 bytes were captured.
  const Case cases[] = {
      {"empty", {}, false, "? ? 0 plain"},
      {"short, protected", hex("48454C46 0800"), true, "? ? 0 protected"},
      {"hello protected", chunk("HELF", cat({kSizes, str("opc.tcp://h")})), true, "HEL F 43 protected"},
      {"hello", chunk("HELF", cat({kSizes, str("opc.tcp://h")})), false,
       "HEL F 43 plain negotiation=0,65536,0 url='opc.tcp://h'"},
      {"hello empty url", chunk("HELF", cat({kSizes, str("")})), false, "HEL F 32 plain negotiation=0,65536,0 url=''"},
      {"hello extra byte", chunk("HELF", cat({kSizes, str("x"), hex("00")})), false, "HEL F 34 plain"},
      {"hello null url", chunk("HELF", cat({kSizes, le32(-1)})), false, "HEL F 32 plain"},
      {"acknowledge", chunk("ACKF", kSizes), false, "ACK F 28 plain negotiation=0,65536,0"},
      {"acknowledge 21 bytes", chunk("ACKF", cat({kSizes, hex("00")})), false, "ACK F 29 plain"},
      {"error", chunk("ERRF", cat({le32(static_cast<std::int32_t>(0x80070000)), str("bad")})), false,
       "ERR F 19 plain error=2147942400:'bad'"},
      {"error bad utf-8", chunk("ERRF", cat({le32(1), le32(1), hex("FF")})), false, "ERR F 17 plain"},
      {"open", chunk("OPNF", kSeq), false, "OPN F 24 plain service=OpenSecureChannel"},
      {"close", chunk("CLOF", kSeq), false, "CLO F 24 plain ids=5,51,2 service=CloseSecureChannel"},
      {"read request", chunk("MSGF", cat({kSeq, read_body})), false, "MSG F 38 plain ids=5,51,2 service=Read"},
      {"intermediate chunk", chunk("MSGC", cat({kSeq, read_body})), false, "MSG C 38 plain ids=5,51,2 service=Read"},
      {"request id 0", chunk("MSGF", cat({le32(5), le32(1), le32(51), le32(0), read_body})), false, "MSG F 38 plain"},
      {"string type id", chunk("MSGF", cat({kSeq, hex("03 00 00 01000000 41")})), false, "MSG F 32 plain ids=5,51,2"},
      {"unknown type id", chunk("MSGF", cat({kSeq, hex("00 05")})), false, "MSG F 26 plain ids=5,51,2"},
      {"claims more than captured", chunk("MSGF", cat({kSeq, read_body}), 1'000'000), false,
       "MSG F 1000000 plain ids=5,51,2 service=Read"},
      {"unknown type", chunk("XYZF", kSeq), false, "? ? 0 plain"},
      {"read response", chunk("MSGF", cat({kSeq, hex("01 00 7A 02")})), false,
       "MSG F 28 plain ids=5,51,2 service=Read"},
      {"numeric type id", chunk("MSGF", cat({kSeq, hex("02 0000 77020000")})), false,
       "MSG F 31 plain ids=5,51,2 service=Read"},
      {"numeric type id, namespace 1", chunk("MSGF", cat({kSeq, hex("02 0100 77020000")})), false,
       "MSG F 31 plain ids=5,51,2"},
      {"four-byte type id, namespace 1", chunk("MSGF", cat({kSeq, hex("01 01 77 02")})), false,
       "MSG F 28 plain ids=5,51,2"},
      {"four-byte type id cut short", chunk("MSGF", cat({kSeq, hex("01 00 77")})), false, "MSG F 27 plain ids=5,51,2"},
      {"no type id", chunk("MSGF", kSeq), false, "MSG F 24 plain ids=5,51,2"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(FrameSummary::decode(c.bytes, c.secured)), c.want) << c.name;
  // A summary kept in a reused record is written over its predecessor: nothing of that one stays.
  for (const auto& before : cases) {
    for (const auto& c : cases) {
      FrameSummary s = FrameSummary::decode(before.bytes, before.secured);
      // For example, a read request written over a hello must clear the negotiation and URL, and
      // an empty capture must clear everything.
      s.assign(c.bytes, c.secured);
      EXPECT_EQ(s, FrameSummary::decode(c.bytes, c.secured)) << c.name << " over " << before.name;
    }
  }
}

}  // namespace
