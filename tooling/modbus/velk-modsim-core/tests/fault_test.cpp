/*
 * Tests the checks on a fault profile and the faults a device's traffic goes through. Traffic
 * joins a FaultInjector with a FramePublication in the order a server uses them: publish the
 * request and ask for an override, ask for the delay, then let the answer through the drop and
 * flip draws and publish what is left. Expected results are worked out from a fixed generator
 * sequence, so the number and order of draws are part of what is pinned.
 */
#include "velk/modsim/fault.hpp"

#include "frame_recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velk::modsim;
using velk::modbus::ExchangeFrame;
using velk::modbus::FrameDirection;
using velk::modbus::FramePublication;
using velk::modbus::Framing;
using velk::modbus::ModbusException;
using velk::modbus::ModbusFrameRecord;
using velk::modbus::ModbusResponse;
namespace resp = velk::modbus::response;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The xorshift64 (13, 7, 17) sequence from seed 1, computed independently, and its uniform draws.
constexpr std::uint64_t kSeedOneSeq[] = {1082269761ull, 1152992998833853505ull, 11177516664432764457ull,
                                         17678023832001937445ull};
// u1 = 5.87e-11, u2 = 0.0625039, u3 = 0.605934, u4 = 0.958328

const Bytes kRtuRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
// The first two bytes, 0x002A, are the transaction id 42 that mbap_ctx passes, and the length 6
// counts the bytes from the unit id on.
const Bytes kMbapRequest = {0x00, 0x2A, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};

using Recorder = velk::modbus::testing::FrameRecorder;

// The raw bytes stay those of unit 1, function 3 for any arguments; tests of other units and
// functions rely on the context's own fields.
ExchangeFrame mbap_ctx(std::uint8_t unit = 1, std::uint8_t function = 3) {
  return {kMbapRequest, 42, unit, function, Framing::Mbap};
}

// A device's traffic as a server drives it: fault injection, and the frames of the same units
// published, the request as it is seen and the answer as it is let through.
struct Traffic {
  FaultInjector faults;
  FramePublication frames;

  // Members are initialised in declaration order, faults before frames. The entries go to faults
  // without a move because unit_of still has to read them for frames.
  Traffic(std::vector<FaultInjector::UnitEntry> entries, std::optional<FaultInjector::CatchAllEntry> catch_all,
          velk::modbus::FrameSink publish)
      : faults(entries, catch_all), frames(unit_of(entries, catch_all), std::move(publish)) {}

  // The request is published before the override is looked up, so it is recorded even when an
  // override answers it.
  std::optional<ModbusResponse> before_request(const ExchangeFrame& ctx) const {
    frames.publish_request(ctx);
    return faults.request_override(ctx);
  }
  std::uint64_t response_delay_ms(const ExchangeFrame& ctx) const { return faults.response_delay_ms(ctx); }
  // Publishing comes after the draws: a dropped answer leaves no record, and a flipped one is
  // recorded as it is sent.
  std::optional<ModbusResponse> finish_response(const ExchangeFrame& ctx, ModbusResponse answer) const {
    auto kept = faults.draw_answer(ctx, std::move(answer));
    if (kept) frames.publish_answer(ctx, *kept);
    return kept;
  }
  std::optional<std::uint64_t> rng_state(std::uint8_t unit) const { return faults.rng_state(unit); }
  std::string debug_text() const { return faults.debug_text(); }

 private:
  // The frames of a device with a catch-all are every unit's; else those of its one unit.
  static std::optional<std::uint8_t> unit_of(const std::vector<FaultInjector::UnitEntry>& entries,
                                             const std::optional<FaultInjector::CatchAllEntry>& catch_all) {
    if (catch_all || entries.empty()) return std::nullopt;
    // Only the last entry's unit is returned, so without a catch-all the entries should be for a
    // single unit.
    return entries.back().unit_id;
  }
};

std::unique_ptr<Traffic> unit_hook(Recorder& rec, FaultProfile profile, std::uint8_t unit = 1) {
  return std::make_unique<Traffic>(std::vector<FaultInjector::UnitEntry>{{"dev-1", unit, std::move(profile)}},
                                   std::nullopt, rec.sink());
}

ModbusResponse registers(std::vector<std::uint16_t> v) {
  return ModbusResponse{resp::ReadHoldingRegisters{std::move(v)}};
}

}  // namespace

TEST(FaultProfileValidate, Table) {
  struct Case {
    FaultProfile profile;
    std::string result;
  };
  const double nan = std::nan("");
  // The fields are delay, drop rate, overrides and bit flip rate. Rows with two faults fix the
  // order of the checks: a drop rate of 1.5 is reported before a flip rate of 2.0, and a reversed
  // uniform delay before exception code 7. NaN has its own rows because comparisons with it are
  // false, so a test for "below 0 or above 1" would let it pass. The bound 1.0 itself is accepted,
  // and so are function codes 0 and 255.
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{std::nullopt, 1.5, {}, 2.0}, "drop rate must be in 0.0..=1.0"},
      {{std::nullopt, nan, {}, 0.0}, "drop rate must be in 0.0..=1.0"},
      {{std::nullopt, 1.0, {}, -0.1}, "bit flip rate must be in 0.0..=1.0"},
      {{std::nullopt, 0.0, {}, nan}, "bit flip rate must be in 0.0..=1.0"},
      {{delay::Fixed{0}, 0.0, {}, 0.0}, "fixed delay must be non-zero"},
      {{delay::Uniform{5, 4}, 0.0, {{3, 7}}, 0.0}, "uniform delay minimum exceeds maximum"},
      {{delay::Uniform{100, 100}, 0.0, {}, 0.0}, "ok"},
      {{delay::Fixed{1}, 0.0, {{3, 2}, {4, 7}, {5, 9}}, 0.0}, "unknown exception code 7"},
      {{std::nullopt, 0.0, {{3, 0}}, 0.0}, "unknown exception code 0"},
      {{std::nullopt, 0.0, {{0, 11}, {255, 4}}, 0.0}, "ok"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = cases[i].profile.validate();
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), cases[i].result) << "case " << i;
  }
}

TEST(DeviceTraffic, PassesAnAnswerWithoutAFaultAndShowsBothFrames) {
  Recorder rec;
  auto hook = unit_hook(rec, {});
  const auto ctx = mbap_ctx();
  EXPECT_FALSE(hook->before_request(ctx));
  EXPECT_EQ(hook->response_delay_ms(ctx), 0u);
  auto out = hook->finish_response(ctx, registers({1, 2}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, registers({1, 2}));
  ASSERT_EQ(rec.records.size(), 2u);
  EXPECT_EQ(rec.records[0].direction, FrameDirection::Received);
  EXPECT_EQ(rec.records[1].direction, FrameDirection::Sent);
  // Drop draw and flip draw happen even at rate 0.
  EXPECT_EQ(hook->rng_state(1), kSeedOneSeq[1]);
}

TEST(DeviceTraffic, ExceptionOverrides) {
  Recorder rec;
  FaultProfile p;
  // Function 3 is listed twice and the first entry, code 2, wins. Code 7 would fail validate, but
  // the profile is used here without that check, and it is answered as ServerDeviceFailure, the
  // same as code 4.
  p.exception_overrides = {{3, 2}, {3, 6}, {6, 7}, {16, 4}};
  auto hook = unit_hook(rec, p);
  EXPECT_EQ(hook->before_request(mbap_ctx(1, 3)), ModbusResponse::exception(3, ModbusException::IllegalDataAddress));
  EXPECT_EQ(hook->before_request(mbap_ctx(1, 6)), ModbusResponse::exception(6, ModbusException::ServerDeviceFailure));
  EXPECT_EQ(hook->before_request(mbap_ctx(1, 16)), ModbusResponse::exception(16, ModbusException::ServerDeviceFailure));
  EXPECT_FALSE(hook->before_request(mbap_ctx(1, 4)));
  EXPECT_EQ(rec.records.size(), 4u);  // every received frame is published
  rec.records.clear();
  ASSERT_TRUE(hook->finish_response(mbap_ctx(1, 3), ModbusResponse::exception(3, ModbusException::IllegalDataAddress)));
  EXPECT_TRUE(rec.records[0].is_exception);
  EXPECT_EQ(rec.records[0].function, 3);
  // The transaction id 0x002A comes from the request. The length 3 counts the unit id, the
  // function 0x83 (3 with 0x80 set) and the exception code 2.
  EXPECT_EQ(rec.records[0].raw, (Bytes{0x00, 0x2A, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02}));
}

TEST(DeviceTraffic, UncoveredUnitsPassUntouched) {
  Recorder rec;
  FaultProfile p;
  // Each fault set here would show on a function 3 request to unit 1. The context below asks for
  // unit 2, so any leak across units changes the override, the delay, the answer or the records.
  p.drop_rate = 1.0;
  p.exception_overrides = {{3, 2}};
  p.delay = delay::Fixed{500};
  auto hook = unit_hook(rec, p, 1);
  const auto ctx = mbap_ctx(2);
  EXPECT_FALSE(hook->before_request(ctx));
  EXPECT_EQ(hook->response_delay_ms(ctx), 0u);
  EXPECT_EQ(hook->finish_response(ctx, registers({1})), registers({1}));
  EXPECT_TRUE(rec.records.empty());
  // A unit without an entry or a catch-all has no generator state at all.
  EXPECT_FALSE(hook->rng_state(2));
}

TEST(DeviceTraffic, DropDrawsReplay) {
  Recorder rec;
  FaultProfile p;
  p.drop_rate = 0.06;  // u1 = 5.9e-11 drops, u2 = 0.0625 does not
  auto hook = unit_hook(rec, p);
  const auto ctx = mbap_ctx();
  EXPECT_FALSE(hook->finish_response(ctx, registers({1})));
  EXPECT_TRUE(rec.records.empty());          // no record for a dropped answer
  EXPECT_EQ(hook->rng_state(1), kSeedOneSeq[0]);  // a dropped answer makes no flip draw
  EXPECT_TRUE(hook->finish_response(ctx, registers({1})));
  // The second answer is kept, so it takes a drop draw and a flip draw, moving the state from the
  // first step to the third.
  EXPECT_EQ(hook->rng_state(1), kSeedOneSeq[2]);
  EXPECT_EQ(rec.records.size(), 1u);

  Recorder all;
  FaultProfile always;
  always.drop_rate = 1.0;
  auto dropper = unit_hook(all, always);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(dropper->finish_response(ctx, registers({1})));
}

TEST(DeviceTraffic, BitFlipDrawsReplay) {
  Recorder rec;
  FaultProfile p;
  p.bit_flip_rate = 1.0;
  auto hook = unit_hook(rec, p);
  const auto ctx = mbap_ctx();
  // Drop draw u1, flip draw u2, then word index s1 = x3 mod 3 = 0 and bit x4 & 15 = 5.
  EXPECT_EQ(hook->finish_response(ctx, registers({0, 0, 0})), registers({32, 0, 0}));
  EXPECT_EQ(hook->rng_state(1), kSeedOneSeq[3]);

  Recorder rec2;
  auto coils = unit_hook(rec2, p);
  std::vector<bool> bits(10, false);
  auto flipped = coils->finish_response(ctx, ModbusResponse{resp::ReadCoils{bits}});
  // The third draw ends in 7, so modulo 10 coils it picks coil 7.
  bits[kSeedOneSeq[2] % 10] = true;  // index 7
  EXPECT_EQ(flipped, ModbusResponse{resp::ReadCoils{bits}});
  EXPECT_EQ(rec2.records[0].raw.back(), 0x00);  // the sent record shows the flipped bits
  // Ten coils fill two data bytes, lowest coil in the lowest bit. Coil 7 is therefore the top bit
  // of the first byte, 0x80, and the last byte stays 0.
  EXPECT_EQ(rec2.records[0].raw[rec2.records[0].raw.size() - 2], 0x80);

  Recorder rec3;
  auto writes = unit_hook(rec3, p);
  const ModbusResponse echo{resp::WriteSingleRegister{1, 2}};
  EXPECT_EQ(writes->finish_response(ctx, echo), echo);
  EXPECT_EQ(writes->rng_state(1), kSeedOneSeq[1]);  // no further step for a kind that is not flipped
  // The word to flip is a draw modulo the word count, so an empty list has to pass through before
  // an index is taken.
  EXPECT_EQ(writes->finish_response(ctx, registers({})), registers({}));
}

TEST(DeviceTraffic, DelaysAndSeeds) {
  Recorder rec;
  FaultProfile uniform;
  uniform.delay = delay::Uniform{10, 20};
  auto hook = unit_hook(rec, uniform);
  // Both ends are included, so the span is 20 - 10 + 1 = 11. The first draw 1082269761 modulo 11
  // is 1, which gives a delay of 11 ms.
  EXPECT_EQ(hook->response_delay_ms(mbap_ctx()), 10 + kSeedOneSeq[0] % 11);
  EXPECT_EQ(hook->rng_state(1), kSeedOneSeq[0]);

  FaultProfile same;
  same.delay = delay::Uniform{100, 100};
  auto h100 = unit_hook(rec, same);
  // The span is 1 and any draw modulo 1 is 0, so the delay stays at 100 while the generator moves
  // on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h100->response_delay_ms(mbap_ctx()), 100u);

  FaultProfile fixed;
  fixed.delay = delay::Fixed{250};
  auto hfixed = unit_hook(rec, fixed);
  EXPECT_EQ(hfixed->response_delay_ms(mbap_ctx()), 250u);
  EXPECT_EQ(hfixed->rng_state(1), 1u);  // a fixed delay draws nothing

  // The whole u64 range: the span wraps to 0 and the draw is the delay.
  FaultProfile full;
  full.delay = delay::Uniform{0, std::numeric_limits<std::uint64_t>::max()};
  auto hfull = unit_hook(rec, full);
  EXPECT_EQ(hfull->response_delay_ms(mbap_ctx()), kSeedOneSeq[0]);

  // Unit 7 starts its generator at 7; units 0 and 1 and the catch-all at 1.
  FaultProfile ten;
  ten.delay = delay::Uniform{0, 9};
  auto h7 = unit_hook(rec, ten, 7);
  // 7575888327 is the first step from seed 7, so the delay is 7 ms.
  EXPECT_EQ(h7->response_delay_ms(mbap_ctx(7)), 7575888327ull % 10);
  auto h0 = unit_hook(rec, ten, 0);
  EXPECT_EQ(h0->rng_state(0), 1u);
  Traffic any({}, FaultInjector::CatchAllEntry{"dev-any", ten}, rec.sink());
  // A unit without its own entry reports the catch-all's generator.
  EXPECT_EQ(any.rng_state(200), 1u);
  EXPECT_EQ(any.response_delay_ms(mbap_ctx(200)), kSeedOneSeq[0] % 10);

  EXPECT_EQ(delay_duration(5), std::chrono::milliseconds(5));
  // This many milliseconds does not fit in a nanosecond count, so the conversion stops at the
  // largest duration instead of wrapping.
  EXPECT_EQ(delay_duration(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
}

TEST(DeviceTraffic, LaterEntryReplacesEarlierAndCatchAllCoversTheRest) {
  Recorder rec;
  FaultProfile a;
  a.exception_overrides = {{3, 2}};
  FaultProfile b;
  b.exception_overrides = {{3, 3}};
  // Both entries name unit 5. The answer with code 3, IllegalDataValue, shows that dev-b's profile
  // replaced dev-a's rather than being merged with it.
  Traffic hook({{"dev-a", 5, a}, {"dev-b", 5, b}}, FaultInjector::CatchAllEntry{"dev-c", {}}, rec.sink());
  EXPECT_EQ(hook.before_request(mbap_ctx(5)), ModbusResponse::exception(3, ModbusException::IllegalDataValue));
  EXPECT_FALSE(hook.before_request(mbap_ctx(9)));
  // Both requests are recorded, unit 5 and unit 9, because a catch-all widens publication to every
  // unit.
  EXPECT_EQ(rec.records.size(), 2u);
  EXPECT_NE(hook.debug_text().find("FaultInjector { devices: {5: DeviceFault { device_id: \"dev-b\""),
            std::string::npos)
      << hook.debug_text();
  EXPECT_NE(hook.debug_text().find("catch_all: Some(DeviceFault { device_id: \"dev-c\""), std::string::npos);
}

TEST(FaultProfileText, Debug) {
  FaultProfile p;
  p.delay = delay::Fixed{5};
  p.exception_overrides = {{3, 2}};
  p.drop_rate = 0.25;
  EXPECT_EQ(p.debug_text(),
            "FaultProfile { delay: Some(Fixed { millis: 5 }), drop_rate: 0.25, exception_overrides: "
            "[ExceptionOverride { function_code: 3, code: 2 }], bit_flip_rate: 0.0 }");
}
