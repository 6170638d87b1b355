// The register bank of one simulated Modbus device: four data areas of 10000 points, the
// diagnostic counters and event log, identification objects, FIFO queues and file records.
// Refusals are Modbus exception codes carried as values. Pure: no I/O, no async, no logging.
#pragma once

#include "velk/modbus/pdu.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::modbus {

enum class DataArea : std::uint8_t { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

// "coils", "discrete_inputs", "holding_registers", "input_registers".
std::string_view to_string(DataArea area);
// Exact, case-sensitive; fails with "unknown data area '{}'" naming the text given.
std::expected<DataArea, std::string> data_area_from_str(std::string_view text);
constexpr bool is_bit_area(DataArea a) { return a == DataArea::Coils || a == DataArea::DiscreteInputs; }

// What the bank uses of a device's window (a simulator project's window): only these addresses are served
// in custom register mode. `unit_id` absent: the window applies to every unit.
struct AccessWindow {
  DataArea area = DataArea::Coils;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  std::optional<std::uint8_t> unit_id;
  bool operator==(const AccessWindow&) const = default;
};
using Windows = std::vector<AccessWindow>;

template <class T>
using BankResult = std::expected<T, ModbusException>;

class RegisterBank {
 public:
  static constexpr std::size_t kAreaSize = 10000;
  static constexpr std::size_t kEventLogCapacity = 64;
  static constexpr std::size_t kMaxFileRecords = 1024;
  static constexpr std::uint8_t kReceiveEvent = 0x04;
  static constexpr std::string_view kServerId = "Velk ModSim";

  // Every point false / 0, identification objects (0 "Velk", 1 "ModSim", 2 "0.1.0"), one FIFO queue at
  // pointer address 0 holding 1..8, file 1 records 0..4 with record r holding 100r+1 .. 100r+8.
  RegisterBank();

  // The union of the windows of `area` that apply to `unit` must cover [address, address + quantity)
  // without a gap; no window list (full mode) or quantity 0 accepts. Refusal: IllegalDataAddress.
  static BankResult<void> check_windows(const Windows* windows, DataArea area, std::uint8_t unit, std::uint16_t address,
                                        std::size_t quantity);

  // Protocol operations. Each runs, in order: the window check of its data area (a refusal leaves the
  // bank untouched, counters included), then adds 1 to both communication counters and logs the
  // event byte 0x04, then does its own work. The caller holds the bank's lock (see SharedBank): the
  // four reads of a data area need it shared only (they count through atomics), the rest exclusive.
  BankResult<std::vector<bool>> read_coils(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                           std::uint16_t quantity) const;
  BankResult<std::vector<bool>> read_discrete_inputs(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                                     std::uint16_t quantity) const;
  BankResult<std::vector<std::uint16_t>> read_holding_registers(const Windows* w, std::uint8_t unit,
                                                                std::uint16_t address, std::uint16_t quantity) const;
  BankResult<std::vector<std::uint16_t>> read_input_registers(const Windows* w, std::uint8_t unit,
                                                              std::uint16_t address, std::uint16_t quantity) const;
  BankResult<void> write_single_coil(const Windows* w, std::uint8_t unit, std::uint16_t address, bool value);
  BankResult<void> write_single_register(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                         std::uint16_t value);
  BankResult<void> write_multiple_coils(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                        const std::vector<bool>& values);
  BankResult<void> write_multiple_registers(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                            std::span<const std::uint16_t> values);
  BankResult<void> mask_write_register(const Windows* w, std::uint8_t unit, std::uint16_t address,
                                       std::uint16_t and_mask, std::uint16_t or_mask);
  // Writes first; a read refused afterwards leaves the write done (peers rely on that order).
  BankResult<std::vector<std::uint16_t>> read_write_multiple_registers(const Windows* w, std::uint8_t unit,
                                                                       std::uint16_t read_address,
                                                                       std::uint16_t read_quantity,
                                                                       std::uint16_t write_address,
                                                                       std::span<const std::uint16_t> values);
  // Sub-functions 0, 1, 2 and 10; any other: IllegalFunction. Returns the data to answer with.
  BankResult<std::uint16_t> diagnostics(std::uint16_t sub_function, std::uint16_t data);
  BankResult<response::GetCommEventCounter> get_comm_event_counter();
  BankResult<response::GetCommEventLog> get_comm_event_log();
  // "Velk ModSim", 0xFF (run indicator on), the unit id.
  BankResult<std::vector<std::uint8_t>> report_server_id(std::uint8_t unit);
  BankResult<std::vector<std::uint16_t>> read_fifo_queue(std::uint16_t pointer_address);
  BankResult<response::ReadDeviceIdentification> read_device_identification(std::uint8_t read_code,
                                                                            std::uint8_t object_id);
  BankResult<std::vector<std::vector<std::uint16_t>>> read_file_record(std::span<const FileRecordRequest> requests);
  // Records before a failing one stay written.
  BankResult<void> write_file_record(std::span<const FileRecordWrite> records);
  // Function 7 has no operation of its own in the protocol table; same frame, no window check.
  BankResult<std::uint8_t> read_exception_status();

  // Direct access for the simulation and the register commands: no windows, no counters.
  // Bit areas hold one byte per point, 0 or 1.
  std::span<std::uint8_t> bits(DataArea area);
  std::span<const std::uint8_t> bits(DataArea area) const;
  std::span<std::uint16_t> registers(DataArea area);
  std::span<const std::uint16_t> registers(DataArea area) const;
  // Every write into a data area adds one, whether or not a value changed.
  std::uint64_t change_counter() const { return change_counter_; }
  void note_change() { ++change_counter_; }

  std::uint16_t message_counter() const { return static_cast<std::uint16_t>(comm_.load(std::memory_order_relaxed)); }
  std::uint16_t event_counter() const {
    return static_cast<std::uint16_t>(comm_.load(std::memory_order_relaxed) >> 16);
  }
  std::uint16_t diagnostic_register() const { return diagnostic_register_; }
  std::uint8_t exception_status() const { return exception_status_; }
  std::vector<std::uint8_t> event_log() const;  // oldest first
  std::size_t file_record_count() const { return file_records_.size(); }

 private:
  void count_request() const;
  void clear_counters();
  BankResult<std::vector<bool>> read_bits(DataArea area, const Windows* w, std::uint8_t unit, std::uint16_t address,
                                          std::uint16_t quantity) const;
  BankResult<std::vector<std::uint16_t>> read_words(DataArea area, const Windows* w, std::uint8_t unit,
                                                    std::uint16_t address, std::uint16_t quantity) const;

  std::vector<std::uint8_t> coils_;
  std::vector<std::uint8_t> discrete_inputs_;
  std::vector<std::uint16_t> holding_registers_;
  std::vector<std::uint16_t> input_registers_;
  // The communication counters in one word, so that reads under the shared lock count with one
  // atomic step: message counter (bits 0-15), event counter (16-31), entries in the event log
  // (32-39, at most kEventLogCapacity). Every event logged is a receive event, so the log is its
  // length.
  mutable std::atomic<std::uint64_t> comm_{0};
  std::vector<std::pair<std::uint8_t, std::string>> device_id_objects_;
  std::unordered_map<std::uint16_t, std::vector<std::uint16_t>> fifo_queues_;
  std::unordered_map<std::uint32_t, std::vector<std::uint16_t>> file_records_;  // key: file << 16 | record
  std::uint64_t change_counter_ = 0;
  std::uint16_t diagnostic_register_ = 0;
  std::uint8_t exception_status_ = 0;
};

// A bank behind its one lock. The tick, writes and protocol operations take it exclusively; the
// protocol's reads of a data area (the requests masters repeat most) and the register commands'
// reads take it shared. Never held across a wait.
class SharedBank {
 public:
  template <class Lock, class Bank>
  class Guard {
   public:
    Guard(Lock lock, Bank& bank) : lock_(std::move(lock)), bank_(&bank) {}
    Bank& operator*() const { return *bank_; }
    Bank* operator->() const { return bank_; }

   private:
    Lock lock_;
    Bank* bank_;
  };
  using WriteGuard = Guard<std::unique_lock<std::shared_mutex>, RegisterBank>;
  using ReadGuard = Guard<std::shared_lock<std::shared_mutex>, const RegisterBank>;

  WriteGuard write() { return WriteGuard(std::unique_lock(mutex_), bank_); }
  ReadGuard read() const { return ReadGuard(std::shared_lock(mutex_), bank_); }

 private:
  mutable std::shared_mutex mutex_;
  RegisterBank bank_;
};

// A device's bank with its optional window list (present exactly in custom register mode).
// Cheap to copy. The protocol operations check the windows before the lock, then run the bank's
// operation under the lock for its own duration only.
struct BankHandle {
  std::shared_ptr<SharedBank> bank;
  std::shared_ptr<const Windows> windows;

  static BankHandle create(std::shared_ptr<const Windows> windows = nullptr);

  BankResult<std::vector<bool>> read_coils(std::uint8_t unit, std::uint16_t address, std::uint16_t quantity) const;
  BankResult<std::vector<bool>> read_discrete_inputs(std::uint8_t unit, std::uint16_t address,
                                                     std::uint16_t quantity) const;
  BankResult<std::vector<std::uint16_t>> read_holding_registers(std::uint8_t unit, std::uint16_t address,
                                                                std::uint16_t quantity) const;
  BankResult<std::vector<std::uint16_t>> read_input_registers(std::uint8_t unit, std::uint16_t address,
                                                              std::uint16_t quantity) const;
  BankResult<void> write_single_coil(std::uint8_t unit, std::uint16_t address, bool value) const;
  BankResult<void> write_single_register(std::uint8_t unit, std::uint16_t address, std::uint16_t value) const;
  BankResult<void> write_multiple_coils(std::uint8_t unit, std::uint16_t address,
                                        const std::vector<bool>& values) const;
  BankResult<void> write_multiple_registers(std::uint8_t unit, std::uint16_t address,
                                            std::span<const std::uint16_t> values) const;
  BankResult<void> mask_write_register(std::uint8_t unit, std::uint16_t address, std::uint16_t and_mask,
                                       std::uint16_t or_mask) const;
  BankResult<std::vector<std::uint16_t>> read_write_multiple_registers(std::uint8_t unit, std::uint16_t read_address,
                                                                       std::uint16_t read_quantity,
                                                                       std::uint16_t write_address,
                                                                       std::span<const std::uint16_t> values) const;
  BankResult<std::uint16_t> diagnostics(std::uint16_t sub_function, std::uint16_t data) const;
  BankResult<response::GetCommEventCounter> get_comm_event_counter() const;
  BankResult<response::GetCommEventLog> get_comm_event_log() const;
  BankResult<std::vector<std::uint8_t>> report_server_id(std::uint8_t unit) const;
  BankResult<std::vector<std::uint16_t>> read_fifo_queue(std::uint16_t pointer_address) const;
  BankResult<response::ReadDeviceIdentification> read_device_identification(std::uint8_t read_code,
                                                                            std::uint8_t object_id) const;
  BankResult<std::vector<std::vector<std::uint16_t>>> read_file_record(
      std::span<const FileRecordRequest> requests) const;
  BankResult<void> write_file_record(std::span<const FileRecordWrite> records) const;
  BankResult<std::uint8_t> read_exception_status() const;
};

}  // namespace velk::modbus
