/*
 * Pins the exact JSON text of state, data, client and frame events, including member order and
 * which members are left out. Frame events are checked as a returned string, as text appended to a
 * buffer and through the JSON writer, and one more test fills a used event from a server's record
 * before writing it.
 */
#include "velk/modsim/events.hpp"
#include "velk/json/writer.hpp"

#include <gtest/gtest.h>

using namespace velk::modsim;

TEST(EventJson, Golden) {
  // Stopped and started events carry device_ids even when the list is empty; a faulted event
  // carries device_id and message in its place.
  EXPECT_EQ(to_json(ModbusStateEvent{StateKind::Stopped, {"dev-1", "dev-2"}, {}, {}}),
            R"({"kind":"stopped","device_ids":["dev-1","dev-2"]})");
  EXPECT_EQ(to_json(ModbusStateEvent{StateKind::Started, {}, {}, {}}), R"({"kind":"started","device_ids":[]})");
  EXPECT_EQ(to_json(ModbusStateEvent{StateKind::Faulted, {}, "ser", "serial line \"x\" closed"}),
            R"({"kind":"faulted","device_id":"ser","message":"serial line \"x\" closed"})");
  EXPECT_EQ(to_json(ModbusDataEvent{"dev-1", {0}}), R"({"device_id":"dev-1","unit_ids":[0]})");
  EXPECT_EQ(to_json(ClientsEvent{"dev-\"q\"", 3}), R"({"device_id":"dev-\"q\"","clients":3})");

  // Direction and kind are not set here, so the expected "recv" and "decoded" also pin the
  // defaults.
  ModbusFrameEvent recv;
  recv.device_id = "dev-1";
  recv.raw = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
  recv.ts_ms = 1700000000123;
  recv.transaction_id = 1;
  recv.unit_id = 1;
  recv.function = 3;
  EXPECT_EQ(to_json(recv),
            R"({"device_id":"dev-1","direction":"recv","unit_id":1,"transaction_id":1,"function":3,)"
            R"("is_exception":false,"raw":[0,1,0,0,0,6,1,3,0,0,0,10],"kind":"decoded","ts_ms":1700000000123})");

  ModbusFrameEvent sent = recv;
  sent.direction = FrameDirection::Sent;
  sent.is_exception = true;
  // 0x83 is function 3 with the exception bit 0x80 set. The raw list shows it as 131, while the
  // function member stays 3.
  sent.raw = {0, 1, 0, 0, 0, 3, 1, 0x83, 2};
  EXPECT_EQ(to_json(sent),
            R"({"device_id":"dev-1","direction":"send","unit_id":1,"transaction_id":1,"function":3,)"
            R"("is_exception":true,"raw":[0,1,0,0,0,3,1,131,2],"kind":"decoded","ts_ms":1700000000123})");

  // The raw bytes begin with transaction id 1, yet the three header members come out as 0, since
  // nothing is taken from a frame that failed to decode.
  const auto garbage = ModbusFrameEvent::undecodable("dev-9", {0, 1, 0, 1, 0, 6, 1},
                                                     "invalid Modbus frame: MBAP protocol identifier must be zero", 5);
  EXPECT_EQ(to_json(garbage), R"({"device_id":"dev-9","direction":"recv","unit_id":0,"transaction_id":0,"function":0,)"
                              R"("is_exception":false,"raw":[0,1,0,1,0,6,1],"kind":"undecodable",)"
                              R"("error":"invalid Modbus frame: MBAP protocol identifier must be zero","ts_ms":5})");
}

// The relays append frame records to a batch's text; the writer form is the same text.
TEST(EventJson, FrameRecordAppendedAfterOtherText) {
  ModbusFrameEvent e;
  e.device_id = "dev-\"q\"\n";
  // The bytes stand on both sides of each change in digit count, 9 to 10 and 99 to 100, and the
  // time stamp is the largest u64, which a detour through double would round.
  e.raw = {0, 9, 10, 99, 100, 255};
  e.ts_ms = 18446744073709551615u;
  e.transaction_id = 65535;
  e.unit_id = 255;
  e.function = 16;
  const std::string expected =
      R"({"device_id":"dev-\"q\"\n","direction":"recv","unit_id":255,"transaction_id":65535,"function":16,)"
      R"("is_exception":false,"raw":[0,9,10,99,100,255],"kind":"decoded","ts_ms":18446744073709551615})";
  std::string text = "[";
  append_json(e, text);
  EXPECT_EQ(text, "[" + expected);
  EXPECT_EQ(to_json(e), expected);
  velk::json::Writer w;
  w.begin_array();
  to_json(e, w);
  to_json(e, w);
  w.end_array();
  EXPECT_EQ(w.take(), "[" + expected + "," + expected + "]");

  e.raw.clear();
  EXPECT_NE(to_json(e).find(R"("raw":[],)"), std::string::npos);
}

// The bound is in milliseconds and lies in 2020; a clock read in seconds would give a number about
// a thousand times too small and fail.
TEST(EventJson, WallClock) { EXPECT_GT(wall_clock_ms(), 1'600'000'000'000u); }

// A server's record becomes the device's frame record; every field is written, so a slot that
// held an undecodable frame before holds nothing of it after.
TEST(EventJson, ServerRecordDescribedIntoAReusedSlot) {
  ModbusFrameEvent slot = ModbusFrameEvent::undecodable("old", {1, 2, 3}, "invalid Modbus frame: x", 9);
  velk::modbus::ModbusFrameRecord sent;
  sent.raw = {0, 1, 0, 0, 0, 3, 1, 0x83, 2};
  sent.transaction_id = 1;
  sent.direction = FrameDirection::Sent;
  sent.is_exception = true;
  sent.unit_id = 1;
  sent.function = 3;
  // The record is handed over as an rvalue, so sent must not be read afterwards.
  describe("dev-1", std::move(sent), 1700000000123, slot);
  EXPECT_EQ(to_json(slot),
            R"({"device_id":"dev-1","direction":"send","unit_id":1,"transaction_id":1,"function":3,)"
            R"("is_exception":true,"raw":[0,1,0,0,0,3,1,131,2],"kind":"decoded","ts_ms":1700000000123})");
}
