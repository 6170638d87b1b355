// Fault injection: the profile a device may carry (delay, dropped answers, forced exceptions, bit
// flips), its check, and the injector that the Modbus servers' hook calls around every decoded
// request. Waiting is not done here: the server side awaits the delay this module computes (see
// FaultInjector::response_delay_ms), so the module stays free of any runtime. The frame records
// of the same exchanges are the server's (velk/modbus/frames.hpp).
#pragma once

#include "velk/modbus/frame.hpp"
#include "velk/modbus/frames.hpp"
#include "velk/modbus/pdu.hpp"
#include "velk/modsim/simulate.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velk::modsim {

namespace delay {
struct Fixed {
  std::uint64_t millis = 0;
  bool operator==(const Fixed&) const = default;
};
struct Uniform {
  std::uint64_t min_ms = 0;  // bounds inclusive
  std::uint64_t max_ms = 0;
  bool operator==(const Uniform&) const = default;
};
}  // namespace delay
// JSON tag `kind`: "fixed" {millis}, "uniform" {min_ms, max_ms}.
using DelaySpec = std::variant<delay::Fixed, delay::Uniform>;

struct ExceptionOverride {
  std::uint8_t function_code = 0;
  std::uint8_t code = 0;  // Modbus exception code to answer with
  bool operator==(const ExceptionOverride&) const = default;
};

class FaultError {
 public:
  enum class Kind : std::uint8_t {
    DropRateOutOfRange,
    BitFlipRateOutOfRange,
    UniformDelayInverted,
    ZeroFixedDelay,
    InvalidExceptionCode,
  };
  static FaultError of(Kind k, std::uint8_t code = 0) { return FaultError(k, code); }

  Kind kind() const { return kind_; }
  std::uint8_t code() const { return code_; }
  // "drop rate must be in 0.0..=1.0", ..., "unknown exception code 7".
  std::string message() const;

  bool operator==(const FaultError&) const = default;

 private:
  FaultError(Kind k, std::uint8_t c) : kind_(k), code_(c) {}
  Kind kind_;
  std::uint8_t code_;
};

struct FaultProfile {
  std::optional<DelaySpec> delay;
  double drop_rate = 0.0;
  std::vector<ExceptionOverride> exception_overrides;
  double bit_flip_rate = 0.0;

  // Checks in order: drop rate, bit flip rate (0.0..=1.0, NaN outside), delay, override codes.
  std::expected<void, FaultError> validate() const;
  std::string debug_text() const;

  bool operator==(const FaultProfile&) const = default;
};

// A uniform delay of up to 2^64 - 1 ms does not fit a clock duration: saturate.
std::chrono::nanoseconds delay_duration(std::uint64_t millis);

// The fault profiles of the units a device answers for, applied around every decoded request.
class FaultInjector {
 public:
  struct UnitEntry {
    std::string device_id;
    std::uint8_t unit_id = 0;
    FaultProfile profile;
  };
  struct CatchAllEntry {
    std::string device_id;
    FaultProfile profile;
  };

  // A later entry for the same unit replaces the earlier one. Generators start at the unit id
  // (1 for units 0 and 1); the catch-all's at 1.
  FaultInjector(std::vector<UnitEntry> entries, std::optional<CatchAllEntry> catch_all);
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // "FaultInjector { devices: {..}, catch_all: .. }"
  std::string debug_text() const;

  // An overridden function code is answered with its exception (codes outside 1,2,3,5,6,8,10,11
  // go out as 4). None: serve the request. Nothing happens for a unit the injector does not cover.
  std::optional<modbus::ModbusResponse> request_override(const modbus::ExchangeFrame& ctx) const;

  // The answer step is cut at its wait: the server asks for the delay (drawing the generator for a
  // uniform delay), waits that long on the connection's task only, then calls draw_answer.
  //   auto ms = faults.response_delay_ms(ctx); if (ms) co_await sleep(delay_duration(ms));
  //   auto answer = faults.draw_answer(ctx, std::move(answer));
  std::uint64_t response_delay_ms(const modbus::ExchangeFrame& ctx) const;
  // Drop draw (none: send nothing), flip draw and flip; returns what is sent.
  std::optional<modbus::ModbusResponse> draw_answer(const modbus::ExchangeFrame& ctx,
                                                    modbus::ModbusResponse answer) const;

  // The generator state of a unit's entry (the catch-all's for a unit without one); for tests.
  std::optional<std::uint64_t> rng_state(std::uint8_t unit_id) const;

 private:
  struct DeviceFault;
  const DeviceFault* choose(std::uint8_t unit_id) const;

  std::array<std::unique_ptr<DeviceFault>, 256> devices_;  // by unit id: O(1) choice per request
  std::unique_ptr<DeviceFault> catch_all_;
};

}  // namespace velk::modsim
