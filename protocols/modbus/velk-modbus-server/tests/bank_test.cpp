/*
 * Exercises the in-memory register bank through its handle: range and window checks, the Modbus
 * operations, the diagnostic counters and event log, file records, and use from several threads.
 * Most tests create a fresh handle, send requests through it, then look through h.bank at the
 * counters and cells those requests left. Counter expectations are cumulative within a test, so
 * adding, removing or reordering a request shifts the numbers asserted after it.
 */
#include "velk/modbus/bank.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace velk::modbus;
using Words = std::vector<std::uint16_t>;

namespace {

// kAddr is expected for cells or records that are out of range or absent, kValue for malformed
// requests such as a quantity of zero.
constexpr auto kAddr = ModbusException::IllegalDataAddress;
constexpr auto kValue = ModbusException::IllegalDataValue;

// An empty list is not the same as no list: a bank with no windows serves nothing, while a null
// pointer turns the window check off.
std::shared_ptr<const Windows> windows(std::initializer_list<AccessWindow> w) {
  return std::make_shared<const Windows>(w);
}

// Without a unit the window applies to requests for any unit.
AccessWindow holding(std::uint16_t address, std::uint16_t quantity, std::optional<std::uint8_t> unit = std::nullopt) {
  return {DataArea::HoldingRegisters, address, quantity, unit};
}

}  // namespace

// Each area has addresses 0 to 9999, and the whole range must fit: 9875 + 125 = 10000 is accepted,
// 9876 + 125 = 10001 is refused.
TEST(RegisterBank, FullModeReadBounds) {
  auto h = BankHandle::create();
  EXPECT_TRUE(h.read_holding_registers(1, 9875, 125));
  EXPECT_EQ(h.read_holding_registers(1, 9876, 125).error(), kAddr);
  EXPECT_EQ(h.read_coils(1, 9999, 2).error(), kAddr);
  EXPECT_EQ(h.read_input_registers(1, 0, 0).error(), kValue);
  // Refusals inside the operation still count: three refusals and one success above.
  EXPECT_EQ(h.bank->read()->message_counter(), 4);
  EXPECT_EQ(h.bank->read()->event_counter(), 4);
  EXPECT_EQ(h.write_single_coil(1, 10000, true).error(), kAddr);
  EXPECT_EQ(h.write_single_register(1, 65535, 1).error(), kAddr);
  EXPECT_EQ(h.mask_write_register(1, 10000, 0, 0).error(), kAddr);
  EXPECT_EQ(h.write_multiple_registers(1, 9999, Words{1, 2}).error(), kAddr);
  EXPECT_EQ(h.write_multiple_coils(1, 0, {}).error(), kValue);
  // Refused writes, whether for the address or the quantity, do not move the change counter.
  EXPECT_EQ(h.bank->read()->change_counter(), 0u);
}

// A request is served when the windows matching its area and unit together cover each address it
// asks for; no single window has to hold it all.
TEST(RegisterBank, WindowCoverTable) {
  struct Case {
    std::vector<AccessWindow> windows;
    std::uint8_t unit;
    std::uint16_t address;
    std::uint16_t quantity;
    bool served;
  };
  const std::vector<Case> cases = {
      {{holding(0, 10), holding(10, 10)}, 1, 0, 20, true},
      {{holding(10, 10), holding(0, 10)}, 1, 0, 20, true},  // any order
      {{holding(0, 10), holding(11, 9)}, 1, 0, 20, false},  // gap at 10
      {{holding(0, 15), holding(5, 20)}, 1, 3, 20, true},   // overlap
      {{holding(0, 10, 5)}, 5, 0, 10, true},
      {{holding(0, 10, 5)}, 6, 0, 10, false},
      {{holding(0, 10, 5), holding(0, 10)}, 6, 0, 10, true},
      {{holding(0, 10, 5), holding(0, 10, 6)}, 6, 0, 10, true},
      {{{DataArea::InputRegisters, 0, 10, {}}}, 1, 0, 1, false},  // other area
      {{}, 1, 0, 1, false},                                       // custom mode, no window
      {{holding(65530, 6)}, 1, 65530, 6, true},                   // no 16-bit wrap
      {{holding(65535, 1), holding(0, 10)}, 1, 65535, 1, true},
      {{holding(0, 10)}, 1, 9, 2, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Windows w(c.windows);
    // Windows 0-9 and 11-19 fail a request for 0-19 because nothing covers address 10, while 0-9
    // and 10-19 join without a gap.
    EXPECT_EQ(RegisterBank::check_windows(&w, DataArea::HoldingRegisters, c.unit, c.address, c.quantity).has_value(),
              c.served)
        << "case " << i;
  }
  const Windows none;
  EXPECT_TRUE(RegisterBank::check_windows(&none, DataArea::Coils, 1, 0, 0));  // quantity 0 accepted
  EXPECT_TRUE(RegisterBank::check_windows(nullptr, DataArea::Coils, 1, 0, 2000));
  // Many windows (beyond the inline buffer) still cover.
  Windows many;
  // Adds one-register windows from 99 down to 0, so covering 0-99 needs all hundred of them, given
  // in the reverse of address order.
  for (std::uint16_t a = 0; a < 100; ++a) many.push_back(holding(static_cast<std::uint16_t>(99 - a), 1));
  EXPECT_TRUE(RegisterBank::check_windows(&many, DataArea::HoldingRegisters, 1, 0, 100));
  // Address 100 has no window, so one register more is refused.
  EXPECT_FALSE(RegisterBank::check_windows(&many, DataArea::HoldingRegisters, 1, 0, 101));
}

// A window refusal happens before the operation is counted, unlike the range refusals inside the
// bank, which do count.
TEST(RegisterBank, WindowRefusalsLeaveCountersAlone) {
  auto h = BankHandle::create(windows({holding(0, 10), holding(11, 9)}));
  EXPECT_EQ(h.read_holding_registers(1, 0, 20).error(), kAddr);
  // Addresses 5 to 14 cross the gap at 10.
  EXPECT_EQ(h.write_multiple_registers(1, 5, Words(10, 1)).error(), kAddr);
  EXPECT_EQ(h.read_coils(1, 0, 1).error(), kAddr);
  EXPECT_EQ(h.bank->read()->message_counter(), 0);
  EXPECT_EQ(h.bank->read()->event_log().size(), 0u);
  EXPECT_TRUE(h.read_holding_registers(1, 0, 10));
  EXPECT_EQ(h.bank->read()->message_counter(), 1);
  // Read/write checks the write range first, then the read range, both before counting.
  EXPECT_EQ(h.read_write_multiple_registers(1, 0, 20, 0, Words{1}).error(), kAddr);
  // The write to register 0 was allowed on its own, so the zero shows that the refused read range
  // stopped it before anything was stored.
  EXPECT_EQ(h.bank->read()->registers(DataArea::HoldingRegisters)[0], 0);
  EXPECT_EQ(h.bank->read()->message_counter(), 1);
}

TEST(RegisterBank, WritesAndMask) {
  auto h = BankHandle::create();
  ASSERT_TRUE(h.write_single_register(1, 7, 0x0012));
  // The result is (current AND and-mask) OR (or-mask AND NOT and-mask): 0x12 & 0xF2 = 0x12, 0x25 &
  // 0x0D = 0x05, together 0x17.
  ASSERT_TRUE(h.mask_write_register(1, 7, 0x00F2, 0x0025));
  EXPECT_EQ(*h.read_holding_registers(1, 7, 1), Words{0x0017});
  ASSERT_TRUE(h.write_multiple_coils(1, 9998, {true, true}));
  EXPECT_EQ(*h.read_coils(1, 9997, 3), (std::vector<bool>{false, true, true}));
  ASSERT_TRUE(h.write_single_coil(1, 9997, true));
  EXPECT_EQ(*h.read_coils(1, 9997, 1), std::vector<bool>{true});
  ASSERT_TRUE(h.write_multiple_registers(1, 9998, Words{5, 6}));
  // One step per successful write request, however many cells it changes: two single writes, one
  // mask write and two multiple writes.
  EXPECT_EQ(h.bank->read()->change_counter(), 5u);
  // Input registers and discrete inputs are only written directly.
  h.bank->write()->registers(DataArea::InputRegisters)[3] = 33;
  h.bank->write()->bits(DataArea::DiscreteInputs)[4] = 1;
  EXPECT_EQ(*h.read_input_registers(1, 3, 1), Words{33});
  EXPECT_EQ(*h.read_discrete_inputs(1, 4, 1), std::vector<bool>{true});
}

TEST(RegisterBank, ReadWriteMultipleWritesFirst) {
  auto h = BankHandle::create();
  // The arguments after the unit are read address, read quantity, write address and values;
  // reading back 7 proves the write came first.
  EXPECT_EQ(*h.read_write_multiple_registers(1, 100, 1, 100, Words{7}), Words{7});
  EXPECT_EQ(h.read_write_multiple_registers(1, 9990, 20, 200, Words{8}).error(), kAddr);
  EXPECT_EQ(*h.read_holding_registers(1, 200, 1), Words{8});  // the write stays done
  EXPECT_EQ(h.read_write_multiple_registers(1, 0, 0, 300, Words{9}).error(), kValue);
  EXPECT_EQ(*h.read_holding_registers(1, 300, 1), Words{9});
  EXPECT_EQ(h.read_write_multiple_registers(1, 0, 1, 9999, Words{1, 2}).error(), kAddr);
  // Three writes were stored, two of them in requests that then failed on the read half; the last
  // request failed on its write range and changed nothing.
  EXPECT_EQ(h.bank->read()->change_counter(), 3u);
}

TEST(RegisterBank, EventLogAndDiagnostics) {
  auto h = BankHandle::create();
  // The request counts itself before it answers, so a new bank reports 1.
  EXPECT_EQ(h.get_comm_event_counter()->event_count, 1);
  for (int i = 0; i < 69; ++i) (void)h.read_coils(1, 0, 1);
  {
    // The inner block ends this access to the bank before the next request needs it.
    auto b = h.bank->read();
    EXPECT_EQ(b->message_counter(), 70);
    // The log stops at 64 entries although 70 requests were made.
    EXPECT_EQ(b->event_log(), std::vector<std::uint8_t>(64, 0x04));
  }
  auto log = h.get_comm_event_log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 0);
  // 70 earlier requests plus this one.
  EXPECT_EQ(log->event_count, 71);
  EXPECT_EQ(log->message_count, 71);
  EXPECT_EQ(log->events.size(), 64u);

  EXPECT_EQ(*h.diagnostics(0, 0xA537), 0xA537);
  EXPECT_EQ(*h.diagnostics(2, 0x1234), 0);
  // Subfunction 1 echoes its data and clears both counters and the log; the zeros below show that
  // it is not counted itself.
  EXPECT_EQ(*h.diagnostics(1, 0xFF00), 0xFF00);
  EXPECT_EQ(h.bank->read()->message_counter(), 0);
  EXPECT_EQ(h.bank->read()->event_counter(), 0);
  EXPECT_TRUE(h.bank->read()->event_log().empty());
  (void)h.read_coils(1, 0, 1);
  // Subfunction 10 clears as well, but answers 0 instead of echoing. The coil read before it makes
  // sure there is something to clear.
  EXPECT_EQ(*h.diagnostics(10, 0x1234), 0);
  EXPECT_EQ(h.bank->read()->message_counter(), 0);
  EXPECT_TRUE(h.bank->read()->event_log().empty());
  for (std::uint16_t sub : {3, 4, 9, 11, 0xFFFF})
    EXPECT_EQ(h.diagnostics(sub, 0).error(), ModbusException::IllegalFunction);
  // Each of the five refused subfunctions still counted as a message.
  EXPECT_EQ(h.bank->read()->message_counter(), 5);
  EXPECT_EQ(*h.read_exception_status(), 0);
  EXPECT_EQ(h.bank->read()->message_counter(), 6);
}

TEST(RegisterBank, CountersWrapAt16Bits) {
  RegisterBank bank;
  // 65536 requests bring a 16-bit counter back to exactly 0; the full event log shows that they
  // were recorded.
  for (int i = 0; i < 65536; ++i) (void)bank.read_exception_status();
  EXPECT_EQ(bank.message_counter(), 0);
  EXPECT_EQ(bank.event_counter(), 0);
  EXPECT_EQ(bank.event_log().size(), 64u);
}

TEST(RegisterBank, IdentificationFifoAndServerId) {
  auto h = BankHandle::create();
  // The text "Velk ModSim", then two bytes, the last equal to the 17 passed in.
  const std::vector<std::uint8_t> id = {'V', 'e', 'l', 'k', ' ', 'M', 'o', 'd', 'S', 'i', 'm', 0xFF, 0x11};
  EXPECT_EQ(*h.report_server_id(17), id);
  EXPECT_EQ(*h.read_fifo_queue(0), (Words{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(h.read_fifo_queue(1).error(), kAddr);

  auto all = h.read_device_identification(1, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->objects.size(), 3u);
  EXPECT_EQ(all->conformity_level, 0x01);
  EXPECT_EQ(all->read_code, 1);
  EXPECT_FALSE(all->more_follows);
  EXPECT_EQ(all->next_object_id, 0);
  EXPECT_EQ(all->objects[0].value, (std::vector<std::uint8_t>{'V', 'e', 'l', 'k'}));
  EXPECT_EQ(all->objects[2].value, (std::vector<std::uint8_t>{'0', '.', '1', '.', '0'}));
  auto one = h.read_device_identification(4, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->objects.size(), 1u);
  EXPECT_EQ(one->objects[0].value, (std::vector<std::uint8_t>{'M', 'o', 'd', 'S', 'i', 'm'}));
  // Object ids run from 0 to 2, so a start at 3 is an address error, while an unknown read code
  // such as 5 is a value error.
  EXPECT_EQ(h.read_device_identification(2, 3).error(), kAddr);
  EXPECT_EQ(h.read_device_identification(4, 9).error(), kAddr);
  EXPECT_EQ(h.read_device_identification(5, 0).error(), kValue);
  // A read starts at the given id, so starting at 2 leaves only the last object.
  EXPECT_EQ(h.read_device_identification(3, 2)->objects.size(), 1u);
}

TEST(RegisterBank, FileRecords) {
  auto h = BankHandle::create();
  const std::vector<FileRecordRequest> r2 = {{1, 2, 8}};
  // Preloaded words are record number * 100 plus position from 1: record 2 starts at 201, and
  // record 4 ends at 408.
  EXPECT_EQ(*h.read_file_record(r2), (std::vector<Words>{{201, 202, 203, 204, 205, 206, 207, 208}}));
  const std::vector<FileRecordRequest> r0r4 = {{1, 0, 8}, {1, 4, 8}};
  EXPECT_EQ((*h.read_file_record(r0r4))[1].back(), 408);
  // The requested length must match the stored one: 4 words of an 8-word record is a value error,
  // not a partial read.
  EXPECT_EQ(h.read_file_record(std::vector<FileRecordRequest>{{1, 2, 4}}).error(), kValue);
  const std::vector<FileRecordRequest> r5 = {{1, 5, 2}};
  EXPECT_EQ(h.read_file_record(r5).error(), kAddr);
  EXPECT_TRUE(h.read_file_record({})->empty());

  // The record before the failing one stays written.
  const std::vector<FileRecordWrite> writes = {{1, 5, {7, 8}}, {1, 6, {}}, {1, 7, {9}}};
  // Record 5 is stored, the empty record 6 fails, and record 7 is never reached.
  EXPECT_EQ(h.write_file_record(writes).error(), kValue);
  EXPECT_EQ(*h.read_file_record(r5), (std::vector<Words>{{7, 8}}));
  EXPECT_EQ(h.read_file_record(std::vector<FileRecordRequest>{{1, 7, 1}}).error(), kAddr);
  // File record writes are not included in the change counter.
  EXPECT_EQ(h.bank->read()->change_counter(), 0u);

  // At most 1024 stored records: replacing one still works, a new key is refused.
  for (std::uint16_t r = 0; h.bank->read()->file_record_count() < RegisterBank::kMaxFileRecords; ++r) {
    // Fills file 2 until the bank's total, which includes the records of file 1, reaches the
    // limit.
    ASSERT_TRUE(h.write_file_record(std::vector<FileRecordWrite>{{2, r, {r}}}));
  }
  EXPECT_EQ(h.write_file_record(std::vector<FileRecordWrite>{{3, 0, {1}}}).error(), kAddr);
  // Record 0 of file 1 already exists, so it can be replaced even when full, and with a different
  // length.
  EXPECT_TRUE(h.write_file_record(std::vector<FileRecordWrite>{{1, 0, {1}}}));
}

TEST(DataArea, TextForms) {
  EXPECT_EQ(*data_area_from_str("coils"), DataArea::Coils);
  EXPECT_EQ(*data_area_from_str("discrete_inputs"), DataArea::DiscreteInputs);
  EXPECT_EQ(*data_area_from_str("holding_registers"), DataArea::HoldingRegisters);
  EXPECT_EQ(*data_area_from_str("input_registers"), DataArea::InputRegisters);
  EXPECT_EQ(data_area_from_str("Coils").error(), "unknown data area 'Coils'");
  EXPECT_EQ(to_string(DataArea::InputRegisters), "input_registers");
}

TEST(BankHandle, OperationsFromSeveralConnectionsAreSerialised) {
  auto h = BankHandle::create();
  constexpr int kThreads = 4;
  constexpr int kRequests = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own copy of the handle, but all copies share one bank. Each writes only
    // its own register, so the final values are predictable.
    threads.emplace_back([h, t] {
      for (int i = 0; i < kRequests; ++i) {
        (void)h.write_single_register(1, static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(i));
        (void)h.read_holding_registers(1, 0, 4);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto bank = h.bank->read();
  EXPECT_EQ(bank->change_counter(), std::uint64_t{kThreads} * kRequests);
  // One write and one read per turn give 2 * 4 * 2000 = 16000 messages, below the 16-bit wrap; a
  // lost update would show as a smaller count.
  EXPECT_EQ(bank->message_counter(), static_cast<std::uint16_t>(2 * kThreads * kRequests));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bank->registers(DataArea::HoldingRegisters)[t], kRequests - 1);
}
