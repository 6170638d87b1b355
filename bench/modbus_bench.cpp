// Hot paths of the Modbus simulator: request decode, answer encode and framing, register bank access.
#include "velk/modbus/bank.hpp"
#include "velk/modbus/frame.hpp"
#include "velk/modbus/frames.hpp"
#include "velk/modbus/pdu.hpp"
#include "velk/modsim/fault.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace velk;

static void BM_DecodeReadRequest(benchmark::State& state) {
  // An MBAP header (transaction 1, protocol 0, length 6, unit 1), then function 3 from address
  // 0x0010 for 0x7D = 125 registers; the length counts the unit byte and the five PDU bytes.
  const std::vector<std::uint8_t> frame = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x10, 0x00, 0x7D};
  for (auto _ : state) {
    auto adu = modbus::mbap::parse_adu(frame);
    auto req = modbus::ModbusRequest::decode(adu->pdu);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_DecodeReadRequest);

static void BM_DecodeWriteMultipleRegisters(benchmark::State& state) {
  // Function 16 from address 0: 123 registers, the most one such request may write, so the byte
  // count is 2 * 123 = 246. The resize below keeps these six bytes and fills only the data after
  // them.
  std::vector<std::uint8_t> pdu = {16, 0, 0, 0, 123, 246};
  pdu.resize(6 + 246, 0x5A);
  for (auto _ : state) {
    auto req = modbus::ModbusRequest::decode(pdu);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_DecodeWriteMultipleRegisters);

static void BM_EncodeReadAnswerRtu(benchmark::State& state) {
  const modbus::ModbusResponse answer{modbus::response::ReadHoldingRegisters{std::vector<std::uint16_t>(125, 0x1234)}};
  std::vector<std::uint8_t> pdu;
  std::vector<std::uint8_t> frame;
  // 125 registers make a PDU of 2 + 250 = 252 bytes and an RTU frame of 1 + 252 + 2 = 255, so both
  // fit what is reserved; clear() keeps that capacity from one iteration to the next.
  pdu.reserve(256);
  frame.reserve(260);
  for (auto _ : state) {
    pdu.clear();
    frame.clear();
    answer.encode_to(pdu);
    auto ok = modbus::encode_frame_to(modbus::Framing::Rtu, 0, 1, pdu, frame);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_EncodeReadAnswerRtu);

static void BM_BankReadHoldingRegisters(benchmark::State& state) {
  // Created without a window list, as the baseline for BM_BankReadWithWindows, which also reads
  // 125 registers.
  auto handle = modbus::BankHandle::create();
  for (auto _ : state) {
    auto values = handle.read_holding_registers(1, 100, 125);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_BankReadHoldingRegisters);

static void BM_BankReadWithWindows(benchmark::State& state) {
  auto windows = std::make_shared<modbus::Windows>();
  for (std::uint16_t i = 0; i < 16; ++i) {
    // The windows start at 0, 10, ... 150 and adjoin, covering 0 to 159; the read of 0 to 124
    // below therefore spans the first 13 of them without a gap.
    windows->push_back({modbus::DataArea::HoldingRegisters, static_cast<std::uint16_t>(i * 10), 10, std::nullopt});
  }
  auto handle = modbus::BankHandle::create(windows);
  for (auto _ : state) {
    auto values = handle.read_holding_registers(1, 0, 125);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_BankReadWithWindows);

// A frame sink with one listener and one slot, reused record after record as a ring's slots are.
struct OneSlot {
  // Held by shared_ptr, so copies of the sink write to the same record.
  std::shared_ptr<modbus::ModbusFrameRecord> slot = std::make_shared<modbus::ModbusFrameRecord>();
  std::size_t receiver_count() const { return 1; }
  std::size_t send(modbus::ModbusFrameRecord e) {
    *slot = std::move(e);
    return 1;
  }
  template <class F>
  std::size_t send_group_with(std::size_t count, F&& fill) {
    // Each record of a group overwrites the one before it, so only the last remains; the result is
    // the one listener, not `count`.
    for (std::size_t i = 0; i < count; ++i) fill(i, *slot);
    benchmark::DoNotOptimize(slot->raw.data());
    return 1;
  }
};

// The fault hook around one answer: draws, framing of the sent-frame record and its publication.
static void BM_HookFinishResponse(benchmark::State& state) {
  const modsim::FaultInjector faults({{"dev-1", 1, modsim::FaultProfile{}}}, std::nullopt);
  const modbus::FramePublication frames(1, OneSlot{});
  const std::vector<std::uint8_t> raw = {0x01, 0x03, 0x00, 0x00, 0x00, 0x7D, 0x84, 0x6B};
  const modbus::ExchangeFrame ctx{raw, 0, 1, 3, modbus::Framing::Rtu};
  const modbus::ModbusResponse answer{modbus::response::ReadHoldingRegisters{std::vector<std::uint16_t>(125, 0x1234)}};
  for (auto _ : state) {
    auto out = faults.draw_answer(ctx, answer);
    // A draw without an answer publishes nothing.
    if (out) frames.publish_answer(ctx, *out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HookFinishResponse);

BENCHMARK_MAIN();
