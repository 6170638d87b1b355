// The frame records a server publishes of an exchange: what each holds, how an answer that was not
// written is framed, which units are shown, and which records go out together.
#include "velk/modbus/frames.hpp"

#include "frame_recorder.hpp"

#include <gtest/gtest.h>

namespace velk::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kRtuRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
const Bytes kMbapRequest = {0x00, 0x2A, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};

using Recorder = testing::FrameRecorder;

ExchangeFrame mbap_frame(std::uint8_t unit = 1) { return {kMbapRequest, 42, unit, 3, Framing::Mbap}; }

ModbusResponse registers(std::vector<std::uint16_t> v) {
  return ModbusResponse{response::ReadHoldingRegisters{std::move(v)}};
}

TEST(ModbusFrames, RequestAsReceivedAnswerAsSent) {
  Recorder rec;
  const FramePublication frames(1, rec.sink());
  frames.publish_request(mbap_frame());
  frames.publish_answer(mbap_frame(), registers({1, 2}));
  ASSERT_EQ(rec.records.size(), 2u);
  const auto& recv = rec.records[0];
  EXPECT_EQ(recv.direction, FrameDirection::Received);
  EXPECT_EQ(recv.raw, kMbapRequest);
  EXPECT_EQ(recv.transaction_id, 42);
  EXPECT_EQ(recv.unit_id, 1);
  EXPECT_EQ(recv.function, 3);
  EXPECT_FALSE(recv.error);
  const auto& sent = rec.records[1];
  EXPECT_EQ(sent.direction, FrameDirection::Sent);
  EXPECT_EQ(sent.raw, (Bytes{0x00, 0x2A, 0x00, 0x00, 0x00, 0x07, 0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}));
  EXPECT_FALSE(sent.is_exception);
  EXPECT_EQ(sent.kind, FrameKind::Decoded);
  EXPECT_EQ(sent.function, 3);

  rec.records.clear();
  frames.publish_answer(mbap_frame(), ModbusResponse::exception(3, ModbusException::IllegalDataAddress));
  EXPECT_TRUE(rec.records[0].is_exception);
  EXPECT_EQ(rec.records[0].function, 3);
  EXPECT_EQ(rec.records[0].raw, (Bytes{0x00, 0x2A, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02}));
}

// An exchange published at once gives the records the two halves give, as one group; and the
// records of the last exchange leave nothing in the next one (the sink reuses its records).
TEST(ModbusFrames, ExchangeIsTheRequestAndTheAnswerInOneGroup) {
  const std::vector<std::pair<ModbusResponse, Bytes>> answers = {
      {registers({1, 2}), {}},
      {ModbusResponse::exception(3, ModbusException::IllegalDataAddress), Bytes{0, 42, 0, 0, 0, 3, 1, 0x83, 2}},
  };
  for (const auto& [answer, wire] : answers) {
    Recorder halves;
    const FramePublication one(1, halves.sink());
    one.publish_request(mbap_frame());
    one.publish_answer(mbap_frame(), answer, wire);
    Recorder whole;
    const FramePublication other(1, whole.sink());
    other.publish_exchange(mbap_frame(), registers(std::vector<std::uint16_t>(100, 7)));
    whole.records.clear();
    whole.groups.clear();
    other.publish_exchange(mbap_frame(), answer, wire);
    EXPECT_EQ(whole.records, halves.records);
    EXPECT_EQ(whole.groups, std::vector<std::size_t>{2});
    EXPECT_EQ(halves.groups, (std::vector<std::size_t>{1, 1}));
  }
}

TEST(ModbusFrames, AnswersNotWrittenAreFramedAsTheRequest) {
  Recorder rec;
  const FramePublication frames(std::nullopt, rec.sink());
  const auto answer = registers({0x1234});  // PDU 03 02 12 34
  struct Case {
    ExchangeFrame frame;
    Bytes raw;
  };
  const std::vector<Case> cases = {
      // The most common RTU request: the answer is an RTU frame, not an MBAP frame guessed from its bytes.
      {{kRtuRequest, 0, 1, 3, Framing::Rtu}, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}},
      {{std::span(kRtuRequest).first(1), 0, 1, 3, Framing::Ascii},
       Bytes{':', '0', '1', '0', '3', '0', '2', '1', '2', '3', '4', 'B', '4', '\r', '\n'}},
      {{kMbapRequest, 7, 1, 3, Framing::Mbap}, {0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x12, 0x34}},
      // A unit RTU cannot address: the bare PDU.
      {{kRtuRequest, 0, 248, 3, Framing::Rtu}, {0x03, 0x02, 0x12, 0x34}},
  };
  for (const auto& c : cases) {
    rec.records.clear();
    frames.publish_answer(c.frame, answer);
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_EQ(rec.records[0].raw, c.raw) << to_string(c.frame.framing);
  }
  // A PDU too long for any framing goes out bare; the next, short answer carries nothing of it.
  rec.records.clear();
  const auto oversize = registers(std::vector<std::uint16_t>(127, 0xABCD));
  frames.publish_answer(cases[2].frame, oversize);
  frames.publish_answer(cases[2].frame, answer);
  ASSERT_EQ(rec.records.size(), 2u);
  EXPECT_EQ(rec.records[0].raw, oversize.encode());
  EXPECT_EQ(rec.records[0].raw.size(), 256u);
  EXPECT_EQ(rec.records[1].raw, cases[2].raw);
}

TEST(ModbusFrames, OnlyTheDevicesUnitsAreShownButEveryUndecodableFrame) {
  Recorder rec;
  const FramePublication unit1(1, rec.sink());
  unit1.publish_exchange(mbap_frame(2), registers({1}));
  EXPECT_TRUE(rec.records.empty());
  const FramePublication any(std::nullopt, rec.sink());
  any.publish_exchange(mbap_frame(2), registers({1}));
  EXPECT_EQ(rec.records.size(), 2u);

  rec.records.clear();
  rec.groups.clear();
  unit1.publish_undecodable(Bytes{0x00, 0x01}, "invalid Modbus frame: x");
  unit1.publish_undecodable(Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x09, 0x2C}, "unsupported Modbus function 0x2C",
                            Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x09, 0xAC, 0x01}, 7, 9, 0x2C);
  ASSERT_EQ(rec.records.size(), 3u);
  EXPECT_EQ(rec.groups, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(rec.records[0].kind, FrameKind::Undecodable);
  EXPECT_EQ(rec.records[0].error, "invalid Modbus frame: x");
  EXPECT_EQ(rec.records[0].unit_id, 0);
  EXPECT_EQ(rec.records[0].function, 0);
  // The exception written back: a decoded frame sent, with the request's transaction, unit and code.
  const auto& answer = rec.records[2];
  EXPECT_EQ(answer.direction, FrameDirection::Sent);
  EXPECT_TRUE(answer.is_exception);
  EXPECT_EQ(answer.kind, FrameKind::Decoded);
  EXPECT_EQ(answer.transaction_id, 7);
  EXPECT_EQ(answer.unit_id, 9);
  EXPECT_EQ(answer.function, 0x2C);
  EXPECT_FALSE(answer.error);
}

}  // namespace
}  // namespace velk::modbus
