// Fault injection: the profile a device may carry (delay, dropped answers, forced exceptions, bit
// flips), its check, and the synchronous core of the traffic hook that the Modbus servers call
// around every decoded request. The hook publishes every request it sees and every answer it lets
// through as a frame record. Waiting is not done here: the server side awaits the delay this
// module computes (see TrafficHook::response_delay_ms), so the module stays free of any runtime.
#pragma once

#include "velk/modbus/frame.hpp"
#include "velk/modbus/pdu.hpp"
#include "velk/modsim/events.hpp"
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

// What the hook reads of the server's request context. `framing` says how the answer goes on the
// wire, so the record of a sent frame carries exactly the bytes written.
struct FrameContext {
    std::span<const std::uint8_t> raw;  // the whole frame as received
    std::uint16_t transaction_id = 0;   // MBAP; 0 for RTU and ASCII
    std::uint8_t unit_id = 0;
    std::uint8_t function = 0;  // the first PDU byte as received
    modbus::Framing framing = modbus::Framing::Mbap;
};

// A uniform delay of up to 2^64 - 1 ms does not fit a clock duration: saturate.
std::chrono::nanoseconds delay_duration(std::uint64_t millis);

class TrafficHook {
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
    // Sends records on the runtime's frame channel, in order and together (a request and its
    // answer); must not block. The records are the hook's (reused for the next ones): copy what you
    // keep.
    using FramePublisher = std::function<void(std::span<const ModbusFrameEvent>)>;
    // Wall-clock milliseconds for `ts_ms`; tests pass a fixed clock.
    using WallClock = std::function<std::uint64_t()>;

    // A later entry for the same unit replaces the earlier one. Generators start at the unit id
    // (1 for units 0 and 1); the catch-all's at 1.
    TrafficHook(std::vector<UnitEntry> entries, std::optional<CatchAllEntry> catch_all, FramePublisher publish,
                WallClock clock = wall_clock_ms);
    ~TrafficHook();
    TrafficHook(const TrafficHook&) = delete;
    TrafficHook& operator=(const TrafficHook&) = delete;

    // "TrafficHook { devices: {..}, catch_all: .., events: <frame sender> }"
    std::string debug_text() const;

    // Publishes the received frame, then answers an overridden function code with its exception
    // (codes outside 1,2,3,5,6,8,10,11 go out as 4). None: serve the request. Never waits.
    // Nothing happens for a unit the hook does not cover.
    std::optional<modbus::ModbusResponse> before_request(const FrameContext& ctx) const;

    // The two halves of before_request, for a server that answers first and publishes after.
    void publish_request(const FrameContext& ctx) const;
    std::optional<modbus::ModbusResponse> request_override(const FrameContext& ctx) const;

    // The after-response step is cut at its wait: the server asks for the delay (drawing the generator
    // for a uniform delay), waits that long on the connection's task only, then calls finish_response.
    //   auto ms = hook.response_delay_ms(ctx); if (ms) co_await sleep(delay_duration(ms));
    //   auto answer = hook.finish_response(ctx, std::move(answer));
    std::uint64_t response_delay_ms(const FrameContext& ctx) const;
    // Drop draw (none: send nothing, no record), flip draw and flip, then publishes the answer as
    // framed on the wire (the bare PDU when the framing's answer checks fail) and returns it.
    std::optional<modbus::ModbusResponse> finish_response(const FrameContext& ctx, modbus::ModbusResponse answer) const;

    // The two halves of finish_response. `wire`: the answer's bytes as the server wrote them; empty,
    // the hook frames the answer itself.
    std::optional<modbus::ModbusResponse> draw_answer(const FrameContext& ctx, modbus::ModbusResponse answer) const;
    void publish_answer(const FrameContext& ctx, const modbus::ModbusResponse& answer,
                        std::span<const std::uint8_t> wire = {}) const;
    // publish_request then publish_answer, as one group of two records.
    void publish_exchange(const FrameContext& ctx, const modbus::ModbusResponse& answer,
                          std::span<const std::uint8_t> wire = {}) const;

    // The generator state of a unit's entry (the catch-all's for a unit without one); for tests.
    std::optional<std::uint64_t> rng_state(std::uint8_t unit_id) const;

private:
    struct DeviceFault;
    const DeviceFault* choose(std::uint8_t unit_id) const;
    // What a request's and an answer's records share; then each record of its own.
    void fill_frame_event(ModbusFrameEvent& e, const DeviceFault& d, const FrameContext& ctx) const;
    void fill_request_event(ModbusFrameEvent& e, const DeviceFault& d, const FrameContext& ctx) const;
    void fill_answer_event(ModbusFrameEvent& e, const DeviceFault& d, const FrameContext& ctx,
                           const modbus::ModbusResponse& answer, std::span<const std::uint8_t> wire) const;

    std::array<std::unique_ptr<DeviceFault>, 256> devices_;  // by unit id: O(1) choice per request
    std::unique_ptr<DeviceFault> catch_all_;
    FramePublisher publish_;
    WallClock clock_;
};

}  // namespace velk::modsim
