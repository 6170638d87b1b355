/*
 * Holds the data of one simulated Modbus device in memory and carries out requests against it.
 * Calls enter through BankHandle: where a request addresses one of the four data areas, the handle
 * first checks the allowed windows without the lock, then calls the bank's method of the same name
 * with null windows, so the check is not repeated. Inside the bank a request is counted first,
 * then its quantity and range are checked, then the data is touched. Reads of the four areas go
 * through bank->read() and the remaining calls through bank->write(); the counters sit in one
 * atomic word because the const reads update them too.
 */
#include "velk/modbus/bank.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velk::modbus {

namespace {

// Indexed by the numeric value of DataArea, so the order here must follow the enumerators. Both
// conversions below rely on it.
constexpr std::array<std::string_view, 4> kAreaNames = {"coils", "discrete_inputs", "holding_registers",
                                                        "input_registers"};

// The bare std::unexpected converts to a BankResult of whatever value type, so one helper serves
// methods with different results.
std::unexpected<ModbusException> refuse(ModbusException e) { return std::unexpected(e); }
const auto kAddress = ModbusException::IllegalDataAddress;
const auto kValue = ModbusException::IllegalDataValue;

// The file number takes the high 16 bits and the record number the low 16, so no two pairs share a
// key: file 1, record 3 gives 0x00010003.
constexpr std::uint32_t file_key(std::uint16_t file, std::uint16_t record) {
  return (std::uint32_t{file} << 16) | record;
}

// Ends past the area, computed without 16-bit wrap.
bool beyond(std::size_t address, std::size_t quantity) { return address + quantity > RegisterBank::kAreaSize; }

}  // namespace

// The value indexes the table without a range check, so it must be one of the four enumerators.
std::string_view to_string(DataArea area) { return kAreaNames[static_cast<std::size_t>(area)]; }

// The match is exact, including case. Text that names no area comes back inside the error message.
std::expected<DataArea, std::string> data_area_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kAreaNames.size(); ++i) {
    if (kAreaNames[i] == text) return static_cast<DataArea>(i);
  }
  return std::unexpected(fmt::format("unknown data area '{}'", text));
}

// Each area is allocated at full size and zeroed, so a Modbus address is directly the index into
// its vector. Bits take one byte each, holding 0 or 1. The identification objects, the queue and
// the file records get sample content, so those requests have something to answer with from the
// start.
RegisterBank::RegisterBank()
    : coils_(kAreaSize, 0),
      discrete_inputs_(kAreaSize, 0),
      holding_registers_(kAreaSize, 0),
      input_registers_(kAreaSize, 0),
      device_id_objects_{{0, "Velk"}, {1, "ModSim"}, {2, "0.1.0"}} {
  // The key is the pointer address that read_fifo_queue looks up.
  fifo_queues_[0] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::uint16_t r = 0; r < 5; ++r) {
    std::vector<std::uint16_t> values(8);
    // Gives every record recognisable values: record 2 of file 1 holds 201 to 208.
    for (std::uint16_t i = 0; i < 8; ++i) values[i] = static_cast<std::uint16_t>(100 * r + 1 + i);
    file_records_[file_key(1, r)] = std::move(values);
  }
}

// Succeeds when the windows of this area and unit together cover every address from `address` to
// `address + quantity - 1`. Windows may come in any order, touch or overlap. With windows of 0 to
// 9 and 10 to 19, a request for 10 items at 5 passes: the covered position moves from 5 to 10,
// then to 20, which is past the end at 15. Were the second window to start at 11, address 10 would
// be a gap and the request refused.
BankResult<void> RegisterBank::check_windows(const Windows* windows, DataArea area, std::uint8_t unit,
                                             std::uint16_t address, std::size_t quantity) {
  // Null windows mean no restriction, whereas a list that is present but empty refuses every
  // non-zero quantity. A zero quantity passes here so that the operation itself can refuse it as
  // an illegal value and not as an illegal address.
  if (windows == nullptr || quantity == 0) return {};
  // A device has a handful of windows: a small local array keeps the hot path free of allocation.
  constexpr std::size_t kInline = 32;
  std::array<std::pair<std::uint32_t, std::uint32_t>, kInline> inline_spans;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> heap_spans;
  std::size_t n = 0;
  for (const auto& w : *windows) {
    // A window without a unit applies to every unit.
    if (w.area != area || (w.unit_id && *w.unit_id != unit)) continue;
    // The stop is exclusive and computed in 32 bits: a window of one item at 65535 stops at 65536,
    // which would wrap to 0 in 16 bits.
    const std::pair<std::uint32_t, std::uint32_t> span{w.address, std::uint32_t{w.address} + w.quantity};
    if (n < kInline) {
      inline_spans[n] = span;
    } else {
      // Runs once, at the 33rd matching window: the 32 spans gathered so far move to the vector,
      // which from then on holds the complete list.
      if (heap_spans.empty()) heap_spans.assign(inline_spans.begin(), inline_spans.end());
      heap_spans.push_back(span);
    }
    ++n;
  }
  // The matching spans are all in one place, either the first n inline slots or the vector. The
  // inline slots past n are uninitialised and must stay out of the view.
  std::span<std::pair<std::uint32_t, std::uint32_t>> spans =
      heap_spans.empty() ? std::span(inline_spans.data(), n) : std::span(heap_spans);
  // The sweep below can only recognise a gap if the spans come in order of their start.
  std::sort(spans.begin(), spans.end());
  std::uint64_t position = address;
  const std::uint64_t end = std::uint64_t{address} + quantity;
  for (const auto& [start, stop] : spans) {
    // Later spans start no earlier than this one, so none of them can cover `position` either.
    if (start > position) break;
    // A span lying inside an earlier one stops before `position`; the maximum keeps the sweep from
    // moving back.
    position = std::max<std::uint64_t>(position, stop);
    if (position >= end) return {};
  }
  // Reached after a gap, or when the spans run out before the end of the request.
  return refuse(kAddress);
}

// Advances three counters packed in one word: messages in bits 0 to 15, events in bits 16 to 31,
// and the length of the event log from bit 32 up. The first two wrap from 0xFFFF to 0, while the
// log length stops at its capacity. It is const and atomic because reads that hold the bank only
// for reading count as well.
void RegisterBank::count_request() const {
  std::uint64_t seen = comm_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t messages = (seen + 1) & 0xFFFF;
    // The mask keeps a wrapping event count from carrying into the log length above it.
    const std::uint64_t events = ((seen >> 16) + 1) & 0xFFFF;
    const std::uint64_t logged = std::min<std::uint64_t>((seen >> 32) + 1, kEventLogCapacity);
    // On failure the exchange loads the current word into `seen`, so the next round recomputes all
    // three values from it and no concurrent count is lost. Relaxed order is enough because no
    // other data is published through this word.
    if (comm_.compare_exchange_weak(seen, messages | events << 16 | logged << 32, std::memory_order_relaxed)) return;
  }
}

// One store resets all three values together, so a concurrent count never meets a half-cleared
// word.
void RegisterBank::clear_counters() { comm_.store(0, std::memory_order_relaxed); }

// No log is stored, only its length: every entry is the same receive event, so the bytes can be
// produced on demand.
std::vector<std::uint8_t> RegisterBank::event_log() const {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(comm_.load(std::memory_order_relaxed) >> 32),
                                   kReceiveEvent);
}

// Every area other than Coils ends up at the discrete inputs, so callers must pass one of the two
// bit areas.
std::span<std::uint8_t> RegisterBank::bits(DataArea area) {
  return area == DataArea::Coils ? std::span(coils_) : std::span(discrete_inputs_);
}
std::span<const std::uint8_t> RegisterBank::bits(DataArea area) const {
  return area == DataArea::Coils ? std::span(coils_) : std::span(discrete_inputs_);
}
// As with bits(), every area other than HoldingRegisters selects the input registers; a bit area
// must not be passed.
std::span<std::uint16_t> RegisterBank::registers(DataArea area) {
  return area == DataArea::HoldingRegisters ? std::span(holding_registers_) : std::span(input_registers_);
}
std::span<const std::uint16_t> RegisterBank::registers(DataArea area) const {
  return area == DataArea::HoldingRegisters ? std::span(holding_registers_) : std::span(input_registers_);
}

// The order of checks decides both the exception and the counting. A window refusal returns before
// the request is counted; a zero quantity or a range past the area is refused after it. The values
// are copied out, so the result stays valid once the caller has released the bank.
BankResult<std::vector<bool>> RegisterBank::read_bits(DataArea area, const Windows* w, std::uint8_t unit,
                                                      std::uint16_t address, std::uint16_t quantity) const {
  if (auto ok = check_windows(w, area, unit, address, quantity); !ok) return std::unexpected(ok.error());
  count_request();
  if (quantity == 0) return refuse(kValue);
  if (beyond(address, quantity)) return refuse(kAddress);
  const auto src = bits(area).subspan(address, quantity);
  return std::vector<bool>(src.begin(), src.end());
}

// Follows the same order of checks as read_bits, for the two register areas.
BankResult<std::vector<std::uint16_t>> RegisterBank::read_words(DataArea area, const Windows* w, std::uint8_t unit,
                                                                std::uint16_t address, std::uint16_t quantity) const {
  if (auto ok = check_windows(w, area, unit, address, quantity); !ok) return std::unexpected(ok.error());
  count_request();
  if (quantity == 0) return refuse(kValue);
  if (beyond(address, quantity)) return refuse(kAddress);
  const auto src = registers(area).subspan(address, quantity);
  return std::vector<std::uint16_t>(src.begin(), src.end());
}

BankResult<std::vector<bool>> RegisterBank::read_coils(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                                       std::uint16_t quantity) const {
  return read_bits(DataArea::Coils, w, unit, address, quantity);
}
BankResult<std::vector<bool>> RegisterBank::read_discrete_inputs(const Windows* w, std::uint8_t unit,
                                                                 std::uint16_t address, std::uint16_t quantity) const {
  return read_bits(DataArea::DiscreteInputs, w, unit, address, quantity);
}
BankResult<std::vector<std::uint16_t>> RegisterBank::read_holding_registers(const Windows* w, std::uint8_t unit,
                                                                            std::uint16_t address,
                                                                            std::uint16_t quantity) const {
  return read_words(DataArea::HoldingRegisters, w, unit, address, quantity);
}
BankResult<std::vector<std::uint16_t>> RegisterBank::read_input_registers(const Windows* w, std::uint8_t unit,
                                                                          std::uint16_t address,
                                                                          std::uint16_t quantity) const {
  return read_words(DataArea::InputRegisters, w, unit, address, quantity);
}

BankResult<void> RegisterBank::write_single_coil(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                                 bool value) {
  if (auto ok = check_windows(w, DataArea::Coils, unit, address, 1); !ok) return ok;
  count_request();
  if (address >= kAreaSize) return refuse(kAddress);
  coils_[address] = value ? 1 : 0;
  // Reached only after the value is stored, so a refused write is not noted as a change. The other
  // register and coil writes keep this order.
  note_change();
  return {};
}

BankResult<void> RegisterBank::write_single_register(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                                     std::uint16_t value) {
  if (auto ok = check_windows(w, DataArea::HoldingRegisters, unit, address, 1); !ok) return ok;
  count_request();
  if (address >= kAreaSize) return refuse(kAddress);
  holding_registers_[address] = value;
  note_change();
  return {};
}

// The whole range is checked before the first coil is copied, so a refusal here leaves the coils
// as they were. Each bool becomes a 0 or 1 byte.
BankResult<void> RegisterBank::write_multiple_coils(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                                    const std::vector<bool>& values) {
  if (auto ok = check_windows(w, DataArea::Coils, unit, address, values.size()); !ok) return ok;
  count_request();
  if (values.empty()) return refuse(kValue);
  if (beyond(address, values.size())) return refuse(kAddress);
  std::copy(values.begin(), values.end(), coils_.begin() + address);
  note_change();
  return {};
}

BankResult<void> RegisterBank::write_multiple_registers(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                                        std::span<const std::uint16_t> values) {
  if (auto ok = check_windows(w, DataArea::HoldingRegisters, unit, address, values.size()); !ok) return ok;
  count_request();
  if (values.empty()) return refuse(kValue);
  if (beyond(address, values.size())) return refuse(kAddress);
  std::copy(values.begin(), values.end(), holding_registers_.begin() + address);
  note_change();
  return {};
}

BankResult<void> RegisterBank::mask_write_register(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                                   std::uint16_t and_mask, std::uint16_t or_mask) {
  if (auto ok = check_windows(w, DataArea::HoldingRegisters, unit, address, 1); !ok) return ok;
  count_request();
  if (address >= kAreaSize) return refuse(kAddress);
  auto& r = holding_registers_[address];
  // Bits set in the AND mask keep their old value, the others come from the OR mask. A register of
  // 0x1234 with AND 0xFF00 and OR 0x0056 becomes 0x1200 | 0x0056 = 0x1256. The operators work on
  // int, hence the cast back to 16 bits.
  r = static_cast<std::uint16_t>((r & and_mask) | (or_mask & ~and_mask));
  note_change();
  return {};
}

// Both ranges must lie inside the windows before anything is written or counted.
BankResult<std::vector<std::uint16_t>> RegisterBank::read_write_multiple_registers(
    const Windows* w, std::uint8_t unit, std::uint16_t read_address, std::uint16_t read_quantity,
    std::uint16_t write_address, std::span<const std::uint16_t> values) {
  if (auto ok = check_windows(w, DataArea::HoldingRegisters, unit, write_address, values.size()); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_windows(w, DataArea::HoldingRegisters, unit, read_address, read_quantity); !ok) {
    return std::unexpected(ok.error());
  }
  count_request();
  if (values.empty()) return refuse(kValue);
  if (beyond(write_address, values.size())) return refuse(kAddress);
  // The write comes before the read, so where the ranges overlap the answer carries the new
  // values: writing 7 to register 10 and reading register 10 returns 7.
  std::copy(values.begin(), values.end(), holding_registers_.begin() + write_address);
  note_change();
  if (read_quantity == 0) return refuse(kValue);
  if (beyond(read_address, read_quantity)) return refuse(kAddress);
  const auto src = std::span(holding_registers_).subspan(read_address, read_quantity);
  return std::vector<std::uint16_t>(src.begin(), src.end());
}

// The request is counted before the switch, so the two sub-functions that clear the counters wipe
// their own count too. The cast accepts any 16-bit number; those without a case are refused as an
// illegal function, but still counted.
BankResult<std::uint16_t> RegisterBank::diagnostics(std::uint16_t sub_function, std::uint16_t data) {
  count_request();
  using Sub = DiagnosticsSubFunction;
  switch (static_cast<Sub>(sub_function)) {
    case Sub::ReturnQueryData:
      return data;
    case Sub::RestartCommunications:
      clear_counters();
      return data;
    case Sub::ReturnDiagnosticRegister:
      return diagnostic_register_;
    case Sub::ClearCountersAndDiagnosticRegister:
      clear_counters();
      diagnostic_register_ = 0;
      return 0;
    default:
      return refuse(ModbusException::IllegalFunction);
  }
}

BankResult<response::GetCommEventCounter> RegisterBank::get_comm_event_counter() {
  count_request();
  return response::GetCommEventCounter{0x0000, event_counter()};
}

// The counters and the log are fetched one after another, so they describe the same moment only if
// no other request counts in between. BankHandle therefore needs to reach this through
// bank->write().
BankResult<response::GetCommEventLog> RegisterBank::get_comm_event_log() {
  count_request();
  return response::GetCommEventLog{0x0000, event_counter(), message_counter(), event_log()};
}

// The unit is passed in because the bank does not know it; it becomes the last byte of the answer.
BankResult<std::vector<std::uint8_t>> RegisterBank::report_server_id(std::uint8_t unit) {
  count_request();
  std::vector<std::uint8_t> data(kServerId.begin(), kServerId.end());
  data.push_back(0xFF);
  data.push_back(unit);
  return data;
}

// Returns a copy of the whole queue and removes nothing, so repeated reads give the same values.
BankResult<std::vector<std::uint16_t>> RegisterBank::read_fifo_queue(std::uint16_t pointer_address) {
  count_request();
  const auto it = fifo_queues_.find(pointer_address);
  if (it == fifo_queues_.end()) return refuse(kAddress);
  return it->second;
}

BankResult<response::ReadDeviceIdentification> RegisterBank::read_device_identification(std::uint8_t read_code,
                                                                                        std::uint8_t object_id) {
  count_request();
  if (read_code < 1 || read_code > 4) return refuse(kValue);
  response::ReadDeviceIdentification answer{false, read_code, 0x01, 0, {}};
  for (const auto& [id, text] : device_id_objects_) {
    // Read code 4 picks the single object asked for, while codes 1 to 3 take that object and every
    // higher one. With the initial objects 0, 1 and 2, asking for object 1 returns 1 and 2 with
    // code 1, but only 1 with code 4. Object 3 selects nothing and is refused below.
    const bool selected = read_code == 4 ? id == object_id : id >= object_id;
    if (selected) answer.objects.push_back({id, std::vector<std::uint8_t>(text.begin(), text.end())});
  }
  if (answer.objects.empty()) return refuse(kAddress);
  return answer;
}

// The answer is all or nothing: the first bad request discards the records gathered so far.
BankResult<std::vector<std::vector<std::uint16_t>>> RegisterBank::read_file_record(
    std::span<const FileRecordRequest> requests) {
  count_request();
  std::vector<std::vector<std::uint16_t>> out;
  out.reserve(requests.size());
  for (const auto& r : requests) {
    const auto it = file_records_.find(file_key(r.file_number, r.record_number));
    if (it == file_records_.end()) return refuse(kAddress);
    // Records are read only whole. The initial records hold 8 registers, so asking for 4 of them
    // is refused as an illegal value.
    if (it->second.size() != r.record_length) return refuse(kValue);
    out.push_back(it->second);
  }
  return out;
}

// Writes are applied in list order, so when a record appears twice the later data stays. An
// existing record is replaced together with its length, and later reads must ask for the new
// length.
BankResult<void> RegisterBank::write_file_record(std::span<const FileRecordWrite> records) {
  count_request();
  for (const auto& r : records) {
    if (r.data.empty()) return refuse(kValue);
    const auto key = file_key(r.file_number, r.record_number);
    const auto it = file_records_.find(key);
    if (it == file_records_.end()) {
      // The limit applies only to new records; existing ones can still be overwritten when the
      // store is full.
      if (file_records_.size() >= kMaxFileRecords) return refuse(kAddress);
      file_records_.emplace(key, r.data);
    } else {
      it->second = r.data;
    }
  }
  return {};
}

BankResult<std::uint8_t> RegisterBank::read_exception_status() {
  count_request();
  return exception_status_;
}

// Each call makes a separate bank, shared by the copies of the returned handle. Null windows leave
// every address open.
BankHandle BankHandle::create(std::shared_ptr<const Windows> windows) {
  return BankHandle{std::make_shared<SharedBank>(), std::move(windows)};
}

namespace {

// Window refusals happen before the lock is taken and leave the counters alone.
#define VELK_BANK_CHECK(area, unit, address, quantity)                                            \
  if (auto ok = RegisterBank::check_windows(windows.get(), area, unit, address, quantity); !ok) { \
    return std::unexpected(ok.error());                                                           \
  }

}  // namespace

// The null argument tells the bank that the windows were already checked. Shared read access is
// enough because the bank's own method is const; its counting goes through the atomic word.
BankResult<std::vector<bool>> BankHandle::read_coils(std::uint8_t unit, std::uint16_t address,
                                                     std::uint16_t quantity) const {
  VELK_BANK_CHECK(DataArea::Coils, unit, address, quantity)
  return bank->read()->read_coils(nullptr, unit, address, quantity);
}
BankResult<std::vector<bool>> BankHandle::read_discrete_inputs(std::uint8_t unit, std::uint16_t address,
                                                               std::uint16_t quantity) const {
  VELK_BANK_CHECK(DataArea::DiscreteInputs, unit, address, quantity)
  return bank->read()->read_discrete_inputs(nullptr, unit, address, quantity);
}
BankResult<std::vector<std::uint16_t>> BankHandle::read_holding_registers(std::uint8_t unit, std::uint16_t address,
                                                                          std::uint16_t quantity) const {
  VELK_BANK_CHECK(DataArea::HoldingRegisters, unit, address, quantity)
  return bank->read()->read_holding_registers(nullptr, unit, address, quantity);
}
BankResult<std::vector<std::uint16_t>> BankHandle::read_input_registers(std::uint8_t unit, std::uint16_t address,
                                                                        std::uint16_t quantity) const {
  VELK_BANK_CHECK(DataArea::InputRegisters, unit, address, quantity)
  return bank->read()->read_input_registers(nullptr, unit, address, quantity);
}
// Writes follow the same pattern as the reads above, but need bank->write() since they change the
// registers or coils.
BankResult<void> BankHandle::write_single_coil(std::uint8_t unit, std::uint16_t address, bool value) const {
  VELK_BANK_CHECK(DataArea::Coils, unit, address, 1)
  return bank->write()->write_single_coil(nullptr, unit, address, value);
}
BankResult<void> BankHandle::write_single_register(std::uint8_t unit, std::uint16_t address,
                                                   std::uint16_t value) const {
  VELK_BANK_CHECK(DataArea::HoldingRegisters, unit, address, 1)
  return bank->write()->write_single_register(nullptr, unit, address, value);
}
BankResult<void> BankHandle::write_multiple_coils(std::uint8_t unit, std::uint16_t address,
                                                  const std::vector<bool>& values) const {
  VELK_BANK_CHECK(DataArea::Coils, unit, address, values.size())
  return bank->write()->write_multiple_coils(nullptr, unit, address, values);
}
BankResult<void> BankHandle::write_multiple_registers(std::uint8_t unit, std::uint16_t address,
                                                      std::span<const std::uint16_t> values) const {
  VELK_BANK_CHECK(DataArea::HoldingRegisters, unit, address, values.size())
  return bank->write()->write_multiple_registers(nullptr, unit, address, values);
}
BankResult<void> BankHandle::mask_write_register(std::uint8_t unit, std::uint16_t address, std::uint16_t and_mask,
                                                 std::uint16_t or_mask) const {
  VELK_BANK_CHECK(DataArea::HoldingRegisters, unit, address, 1)
  return bank->write()->mask_write_register(nullptr, unit, address, and_mask, or_mask);
}
// Two window checks run here, one per range, and either one ends the call before the bank is
// locked.
BankResult<std::vector<std::uint16_t>> BankHandle::read_write_multiple_registers(
    std::uint8_t unit, std::uint16_t read_address, std::uint16_t read_quantity, std::uint16_t write_address,
    std::span<const std::uint16_t> values) const {
  VELK_BANK_CHECK(DataArea::HoldingRegisters, unit, write_address, values.size())
  VELK_BANK_CHECK(DataArea::HoldingRegisters, unit, read_address, read_quantity)
  return bank->write()->read_write_multiple_registers(nullptr, unit, read_address, read_quantity, write_address,
                                                      values);
}
// From here on no windows are checked, because these requests do not address the four data areas.
// They all use bank->write(), even those that only fetch something, since the bank's methods
// behind them are not const.
BankResult<std::uint16_t> BankHandle::diagnostics(std::uint16_t sub_function, std::uint16_t data) const {
  return bank->write()->diagnostics(sub_function, data);
}
BankResult<response::GetCommEventCounter> BankHandle::get_comm_event_counter() const {
  return bank->write()->get_comm_event_counter();
}
BankResult<response::GetCommEventLog> BankHandle::get_comm_event_log() const {
  return bank->write()->get_comm_event_log();
}
BankResult<std::vector<std::uint8_t>> BankHandle::report_server_id(std::uint8_t unit) const {
  return bank->write()->report_server_id(unit);
}
BankResult<std::vector<std::uint16_t>> BankHandle::read_fifo_queue(std::uint16_t pointer_address) const {
  return bank->write()->read_fifo_queue(pointer_address);
}
BankResult<response::ReadDeviceIdentification> BankHandle::read_device_identification(std::uint8_t read_code,
                                                                                      std::uint8_t object_id) const {
  return bank->write()->read_device_identification(read_code, object_id);
}
BankResult<std::vector<std::vector<std::uint16_t>>> BankHandle::read_file_record(
    std::span<const FileRecordRequest> requests) const {
  return bank->write()->read_file_record(requests);
}
BankResult<void> BankHandle::write_file_record(std::span<const FileRecordWrite> records) const {
  return bank->write()->write_file_record(records);
}
BankResult<std::uint8_t> BankHandle::read_exception_status() const { return bank->write()->read_exception_status(); }

#undef VELK_BANK_CHECK

}  // namespace velk::modbus
