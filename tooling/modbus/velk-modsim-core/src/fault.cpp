#include "velk/modsim/fault.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace velk::modsim {

using modbus::ModbusException;
using modbus::ModbusResponse;

namespace {

bool rate_ok(double r) { return r >= 0.0 && r <= 1.0; }  // NaN fails both

std::string float_text(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

std::string delay_text(const std::optional<DelaySpec>& d) {
  if (!d) return "None";
  if (const auto* f = std::get_if<delay::Fixed>(&*d)) return fmt::format("Some(Fixed {{ millis: {} }})", f->millis);
  const auto& u = std::get<delay::Uniform>(*d);
  return fmt::format("Some(Uniform {{ min_ms: {}, max_ms: {} }})", u.min_ms, u.max_ms);
}

// The answer kinds whose data a bit flip may alter. Draws only for those kinds.
void flip_one_bit(ModbusResponse& answer, XorShift64& rng) {
  using namespace modbus::response;
  const auto flip_word = [&rng](std::vector<std::uint16_t>& words) {
    if (words.empty()) return;
    const auto s1 = rng.next();
    const auto s2 = rng.next();
    words[s1 % words.size()] ^= static_cast<std::uint16_t>(1u << (s2 & 15));
  };
  const auto flip_bit = [&rng](std::vector<bool>& bits) {
    if (bits.empty()) return;
    const auto i = rng.next() % bits.size();
    bits[i] = !bits[i];
  };
  if (auto* r = std::get_if<ReadCoils>(&answer.kind))
    flip_bit(r->bits);
  else if (auto* r = std::get_if<ReadDiscreteInputs>(&answer.kind))
    flip_bit(r->bits);
  else if (auto* r = std::get_if<ReadHoldingRegisters>(&answer.kind))
    flip_word(r->values);
  else if (auto* r = std::get_if<ReadInputRegisters>(&answer.kind))
    flip_word(r->values);
  else if (auto* r = std::get_if<ReadWriteMultipleRegisters>(&answer.kind))
    flip_word(r->values);
}

}  // namespace

std::string FaultError::message() const {
  switch (kind_) {
    case Kind::DropRateOutOfRange:
      return "drop rate must be in 0.0..=1.0";
    case Kind::BitFlipRateOutOfRange:
      return "bit flip rate must be in 0.0..=1.0";
    case Kind::UniformDelayInverted:
      return "uniform delay minimum exceeds maximum";
    case Kind::ZeroFixedDelay:
      return "fixed delay must be non-zero";
    case Kind::InvalidExceptionCode:
      return fmt::format("unknown exception code {}", code_);
  }
  return {};
}

std::expected<void, FaultError> FaultProfile::validate() const {
  using K = FaultError::Kind;
  if (!rate_ok(drop_rate)) return std::unexpected(FaultError::of(K::DropRateOutOfRange));
  if (!rate_ok(bit_flip_rate)) return std::unexpected(FaultError::of(K::BitFlipRateOutOfRange));
  if (delay) {
    if (const auto* f = std::get_if<delay::Fixed>(&*delay); f && f->millis == 0) {
      return std::unexpected(FaultError::of(K::ZeroFixedDelay));
    }
    if (const auto* u = std::get_if<delay::Uniform>(&*delay); u && u->min_ms > u->max_ms) {
      return std::unexpected(FaultError::of(K::UniformDelayInverted));
    }
  }
  for (const auto& o : exception_overrides) {
    if (!modbus::exception_from_code(o.code)) return std::unexpected(FaultError::of(K::InvalidExceptionCode, o.code));
  }
  return {};
}

std::string FaultProfile::debug_text() const {
  std::string overrides;
  for (const auto& o : exception_overrides) {
    if (!overrides.empty()) overrides += ", ";
    overrides += fmt::format("ExceptionOverride {{ function_code: {}, code: {} }}", o.function_code, o.code);
  }
  return fmt::format("FaultProfile {{ delay: {}, drop_rate: {}, exception_overrides: [{}], bit_flip_rate: {} }}",
                     delay_text(delay), float_text(drop_rate), overrides, float_text(bit_flip_rate));
}

std::chrono::nanoseconds delay_duration(std::uint64_t millis) {
  constexpr auto kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  if (millis > kMaxMillis) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

struct FaultInjector::DeviceFault {
  std::string device_id;
  FaultProfile profile;
  // The generator's state, shared by every connection of the device. Every answer draws from it,
  // so it takes no lock: a step reads the state, draws on a copy and publishes the copy's state
  // if nobody drew meanwhile, else draws again from the newer state. Each draw is thus one step
  // of the single sequence, as under a lock.
  mutable std::atomic<std::uint64_t> rng_state;

  DeviceFault(std::string id, FaultProfile p, std::uint64_t seed)
      : device_id(std::move(id)), profile(std::move(p)), rng_state{seed} {}

  // Runs `draw` on a copy of the generator until its steps can be published as one.
  template <class F>
  auto with_rng(F&& draw) const {
    std::uint64_t seen = rng_state.load(std::memory_order_relaxed);
    for (;;) {
      XorShift64 rng{seen};
      auto result = draw(rng);
      if (rng_state.compare_exchange_weak(seen, rng.state, std::memory_order_relaxed)) return result;
    }
  }

  std::string debug_text() const {
    return fmt::format("DeviceFault {{ device_id: \"{}\", profile: {}, rng: XorShift64 {{ state: {} }} }}", device_id,
                       profile.debug_text(), rng_state.load(std::memory_order_relaxed));
  }
};

FaultInjector::FaultInjector(std::vector<UnitEntry> entries, std::optional<CatchAllEntry> catch_all) {
  for (auto& e : entries) {
    const std::uint64_t seed = e.unit_id <= 1 ? 1 : e.unit_id;
    devices_[e.unit_id] = std::make_unique<DeviceFault>(std::move(e.device_id), std::move(e.profile), seed);
  }
  if (catch_all)
    catch_all_ = std::make_unique<DeviceFault>(std::move(catch_all->device_id), std::move(catch_all->profile), 1);
}

FaultInjector::~FaultInjector() = default;

std::string FaultInjector::debug_text() const {
  std::string devices;
  for (std::size_t unit = 0; unit < devices_.size(); ++unit) {
    if (!devices_[unit]) continue;
    if (!devices.empty()) devices += ", ";
    devices += fmt::format("{}: {}", unit, devices_[unit]->debug_text());
  }
  const auto catch_all = catch_all_ ? fmt::format("Some({})", catch_all_->debug_text()) : std::string("None");
  return fmt::format("FaultInjector {{ devices: {{{}}}, catch_all: {} }}", devices, catch_all);
}

const FaultInjector::DeviceFault* FaultInjector::choose(std::uint8_t unit_id) const {
  if (const auto& d = devices_[unit_id]) return d.get();
  return catch_all_.get();
}

std::optional<ModbusResponse> FaultInjector::request_override(const modbus::ExchangeFrame& ctx) const {
  const auto* d = choose(ctx.unit_id);
  if (!d) return std::nullopt;
  for (const auto& o : d->profile.exception_overrides) {
    if (o.function_code != ctx.function) continue;
    // Only codes a peer can be sent as such go out unchanged; anything else is a device failure.
    auto code = modbus::exception_from_code(o.code).value_or(ModbusException::ServerDeviceFailure);
    return ModbusResponse::exception(ctx.function, code);
  }
  return std::nullopt;
}

std::uint64_t FaultInjector::response_delay_ms(const modbus::ExchangeFrame& ctx) const {
  const auto* d = choose(ctx.unit_id);
  if (!d || !d->profile.delay) return 0;
  if (const auto* f = std::get_if<delay::Fixed>(&*d->profile.delay)) return f->millis;
  const auto& u = std::get<delay::Uniform>(*d->profile.delay);
  const std::uint64_t draw = d->with_rng([](XorShift64& rng) { return rng.next(); });
  // max - min + 1 wraps to 0 for the whole u64 range; every draw is then a delay of the range.
  const std::uint64_t span = u.max_ms - u.min_ms + 1;
  return u.min_ms + (span == 0 ? draw : draw % span);
}

std::optional<ModbusResponse> FaultInjector::draw_answer(const modbus::ExchangeFrame& ctx,
                                                         ModbusResponse answer) const {
  const auto* d = choose(ctx.unit_id);
  if (!d) return answer;
  // The flip draw happens whatever the rate, so a rate of 0.0 still advances the generator; a
  // dropped answer makes no flip draw. The flip itself works on a copy of the answer's data only
  // when one is due, so a retried step starts from the answer as given.
  std::optional<ModbusResponse> flipped;
  const bool dropped = d->with_rng([&](XorShift64& rng) {
    flipped.reset();
    if (d->profile.drop_rate > rng.next_unit()) return true;
    if (d->profile.bit_flip_rate > rng.next_unit()) {
      flipped = answer;
      flip_one_bit(*flipped, rng);
    }
    return false;
  });
  if (dropped) return std::nullopt;
  if (flipped) return flipped;
  return answer;
}

std::optional<std::uint64_t> FaultInjector::rng_state(std::uint8_t unit_id) const {
  const auto* d = choose(unit_id);
  if (!d) return std::nullopt;
  return d->rng_state.load(std::memory_order_relaxed);
}

}  // namespace velk::modsim
