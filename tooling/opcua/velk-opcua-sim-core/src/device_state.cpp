// Point state of a running simulated server and the value binding of its variables.
#include "velk/opcuasim/device_state.hpp"

#include <bit>
#include <exception>

#include <fmt/format.h>

#include "velk/opcua/debug.hpp"
#include "velk/opcuasim/value.hpp"

namespace velk::opcuasim {

// Holds the live value of each point and serves it to reads, writes and the advance of the value
// sources. Project points become specs, whose node ids follow from list position (the third point
// gets kFirstPointId + 2), and each spec gets one cell. Cells are changed under the mutex through
// a Guard; boolean and numeric values are also published as a 64-bit atomic word, which readers
// try first before turning to the locked cell. An exception that unwinds through a Guard poisons
// the state, and reads and writes are refused from then on.
CompiledPoints compile_points(const OpcuaSimDevice& device, std::uint16_t ns) {
  CompiledPoints out;
  out.specs.reserve(device.points.size());
  out.initial.reserve(device.points.size());
  for (std::size_t k = 0; k < device.points.size(); ++k) {
    const OpcuaSimPoint& p = device.points[k];
    out.specs.push_back(PointSpec{p.name, opcua::NodeId::numeric(ns, kFirstPointId + static_cast<std::uint32_t>(k)),
                                  p.data_type, p.writable, p.historizing, p.simulation});
    out.initial.push_back(p.initial ? initial_value(*p.initial, p.data_type) : std::nullopt);
  }
  return out;
}

std::shared_ptr<DeviceState> DeviceState::create(std::vector<PointSpec> specs,
                                                 std::vector<std::optional<opcua::Variant>> initial) {
  std::vector<Cell> cells;
  cells.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Reads specs[i] before the statement below moves it into the cell. `initial` may be shorter
    // than `specs`.
    opcua::Variant first = i < initial.size() && initial[i] ? std::move(*initial[i])
                                                            : evaluate(specs[i].simulation, specs[i].data_type, 0.0);
    // Not overridden even with an initial value, so that value lasts only until advance gets a
    // different one: initial 5 with a constant source of 7 becomes 7 at the first call.
    cells.push_back(Cell{std::move(specs[i]), std::move(first), false});
  }
  return std::make_shared<DeviceState>(std::move(cells));
}

namespace {

// Packs a scalar that holds exactly T; other types are not converted. Floats keep their bit
// pattern (1.0f gives 0x3F800000) and signed integers are sign-extended, so from_word needs the
// same T: an Int32 of -1 becomes 64 one bits and narrows back to -1.
template <class T>
std::optional<std::uint64_t> word(const opcua::ScalarValue& s) {
  const T* v = std::get_if<T>(&s);
  if (!v) return std::nullopt;
  if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<std::uint32_t>(*v);
  else if constexpr (std::is_same_v<T, double>)
    return std::bit_cast<std::uint64_t>(*v);
  else
    return static_cast<std::uint64_t>(*v);
}

template <class T>
T from_word(std::uint64_t bits) {
  if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
  else if constexpr (std::is_same_v<T, double>)
    return std::bit_cast<double>(bits);
  else if constexpr (std::is_same_v<T, bool>)
    return bits != 0;
  else
    return static_cast<T>(bits);
}

// Written over `out`: a scalar already there is replaced in place, with no Variant built and moved.
template <class T>
void store_scalar(opcua::Variant& out, std::uint64_t bits) {
  if (auto* s = std::get_if<opcua::ScalarValue>(&out.value))
    s->emplace<T>(from_word<T>(bits));
  else
    out.value.emplace<opcua::ScalarValue>(std::in_place_type<T>, from_word<T>(bits));
}

}  // namespace

// Members are initialised in declaration order, so cells_ has to be declared before size_, and
// size_ before published_.
DeviceState::DeviceState(std::vector<Cell> cells)
    : cells_(std::move(cells)), size_(cells_.size()), published_(std::make_unique<Published[]>(size_)) {
  using K = Published::Kind;
  for (std::size_t i = 0; i < size_; ++i) {
    Published& p = published_[i];
    switch (cells_[i].spec.data_type) {
      case OpcuaPointDataType::Boolean: p.kind = K::Boolean; break;
      case OpcuaPointDataType::Int32: p.kind = K::Int32; break;
      case OpcuaPointDataType::UInt32: p.kind = K::UInt32; break;
      case OpcuaPointDataType::Int64: p.kind = K::Int64; break;
      case OpcuaPointDataType::Float: p.kind = K::Float; break;
      case OpcuaPointDataType::Double: p.kind = K::Double; break;
      case OpcuaPointDataType::String: p.kind = K::None; break;
    }
    // Set before publish, which returns at once while the flag is down. String points have no
    // 64-bit form, so theirs stays down.
    p.valid.store(p.kind != K::None, std::memory_order_relaxed);
    publish(i);
  }
}

// Runs with the mutex held, or from the constructor. A lowered flag is not raised again here, even
// when a later value has the point's type.
void DeviceState::publish(std::size_t index) {
  using K = Published::Kind;
  Published& p = published_[index];
  if (!p.valid.load(std::memory_order_relaxed)) return;
  const opcua::ScalarValue* s = cells_[index].effective.scalar();
  std::optional<std::uint64_t> bits;
  if (s) switch (p.kind) {
      case K::Boolean: bits = word<bool>(*s); break;
      case K::Int32: bits = word<std::int32_t>(*s); break;
      case K::UInt32: bits = word<std::uint32_t>(*s); break;
      case K::Int64: bits = word<std::int64_t>(*s); break;
      case K::Float: bits = word<float>(*s); break;
      case K::Double: bits = word<double>(*s); break;
      case K::None: break;
    }
  // A value of another type than the point's (not one the services or the commands store) is
  // served from the cell under the mutex from then on; a reader that saw the flag still set gets
  // the value before it, as if it had read just before the store.
  if (bits)
    p.bits.store(*bits, std::memory_order_release);
  else
    p.valid.store(false, std::memory_order_release);
}

void DeviceState::publish_all() {
  for (std::size_t i = 0; i < size_; ++i) publish(i);
}

std::optional<std::expected<opcua::Variant, opcua::StatusCode>> DeviceState::published(std::size_t index) const {
  opcua::Variant value;
  const auto read = published_into(index, value);
  if (!read) return std::nullopt;
  if (!*read) return std::unexpected(read->error());
  return value;
}

// Works without the mutex and has three outcomes: an empty optional sends the caller to the locked
// cell, an error is final, and success means `out` was written. Poisoning is checked first, since
// a word may stem from a change that was cut short.
std::optional<std::expected<void, opcua::StatusCode>> DeviceState::published_into(std::size_t index,
                                                                                   opcua::Variant& out) const {
  using K = Published::Kind;
  if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(kBadInternalError);
  if (index >= size_) return std::unexpected(kBadNodeIdUnknown);
  const Published& p = published_[index];
  if (!p.valid.load(std::memory_order_acquire)) return std::nullopt;
  const std::uint64_t bits = p.bits.load(std::memory_order_acquire);
  switch (p.kind) {
    case K::Boolean: store_scalar<bool>(out, bits); break;
    case K::Int32: store_scalar<std::int32_t>(out, bits); break;
    case K::UInt32: store_scalar<std::uint32_t>(out, bits); break;
    case K::Int64: store_scalar<std::int64_t>(out, bits); break;
    case K::Float: store_scalar<float>(out, bits); break;
    case K::Double: store_scalar<double>(out, bits); break;
    case K::None: return std::nullopt;
  }
  return std::expected<void, opcua::StatusCode>();
}

// The form for holders that may change any cell: all words are published again at the end. Code
// that only reads, or publishes its own index, passes false to skip that work.
DeviceState::Guard::Guard(DeviceState& s) : Guard(s, true) {}

// Noting the count of exceptions in flight lets a guard made during an unwinding tell a new
// exception from the one already under way.
DeviceState::Guard::Guard(DeviceState& s, bool republish)
    : state_(s),
      lock_(s.mutex_),
      exceptions_(std::uncaught_exceptions()),
      was_poisoned_(s.poisoned_.load(std::memory_order_relaxed)),
      republish_(republish) {}

DeviceState::Guard::~Guard() {
  // The destructor body runs before lock_ is destroyed, so the words and the poison flag are set
  // with the mutex still held.
  if (republish_) state_.publish_all();
  // Unwinding through a holder leaves the cells in an unknown state.
  if (std::uncaught_exceptions() > exceptions_) state_.poisoned_.store(true, std::memory_order_release);
}

double DeviceState::elapsed_s() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::expected<opcua::Variant, opcua::StatusCode> DeviceState::write_cell(std::size_t index, opcua::Variant value) {
  Guard g(*this, false);
  if (g.poisoned()) return std::unexpected(kBadInternalError);
  if (index >= g.cells().size()) return std::unexpected(kBadNodeIdUnknown);
  Cell& c = g.cells()[index];
  if (!c.spec.writable) return std::unexpected(kBadNotWritable);
  // The value's type is not compared with the point's; publish answers a mismatch by withdrawing
  // the word. The overridden flag makes advance pass this cell by, so the written value stays.
  c.effective = std::move(value);
  c.overridden = true;
  publish(index);
  return c.effective;
}

// Brings each cell that is not overridden to its source's value at t_s and returns those that
// changed. The span covers the first n entries of the caller's `slots`, which are reused between
// calls, so it holds only until `slots` changes: after 3 changes in one call and 1 in the next,
// `slots` keeps 3 entries and the span shows 1.
std::span<const PointChange> DeviceState::advance(double t_s, std::vector<PointChange>& slots) {
  std::size_t n = 0;
  Guard g(*this, false);
  if (g.poisoned()) return {};
  slots.reserve(g.cells().size());
  for (std::size_t i = 0; i < g.cells().size(); ++i) {
    Cell& c = g.cells()[i];
    if (c.overridden) continue;
    opcua::Variant next = evaluate(c.spec.simulation, c.spec.data_type, t_s);
    if (next == c.effective) continue;
    c.effective = next;
    publish(i);
    if (n == slots.size()) slots.emplace_back();
    PointChange& slot = slots[n++];
    slot.name.assign(c.spec.name);
    slot.node_id = c.spec.node_id;
    slot.index = i;
    slot.value = std::move(next);
  }
  return {slots.data(), n};
}

// Samples each historizing point whether or not it changed, all with the same source timestamp;
// the result is empty when the state is poisoned.
std::vector<std::pair<opcua::NodeId, opcua::DataValue>> DeviceState::history_samples(opcua::DateTime now) {
  std::vector<std::pair<opcua::NodeId, opcua::DataValue>> out;
  Guard g(*this, false);
  if (g.poisoned()) return out;
  for (const Cell& c : g.cells()) {
    if (!c.spec.historizing) continue;
    opcua::DataValue dv;
    dv.value = c.effective;
    dv.source_timestamp = now;
    out.emplace_back(c.spec.node_id, std::move(dv));
  }
  return out;
}

std::string DeviceState::debug() {
  Guard g(*this, false);
  std::string out = "DeviceState { cells: [";
  for (std::size_t i = 0; i < g.cells().size(); ++i) {
    const Cell& c = g.cells()[i];
    out += fmt::format(
        "{}Cell {{ spec: PointSpec {{ name: \"{}\", node_id: {}, data_type: {}, writable: {}, historizing: {}, "
        "simulation: {} }}, effective: {}, overridden: {} }}",
        i == 0 ? "" : ", ", c.spec.name, nodeid::format(c.spec.node_id), data_type_display(c.spec.data_type),
        c.spec.writable, c.spec.historizing, describe(c.spec.simulation), opcua::debug::text(c.effective),
        c.overridden);
  }
  out += "] }";
  return out;
}

std::string SimPointSource::debug() const { return fmt::format("SimPointSource {{ index: {} }}", index_); }

std::expected<opcua::DataValue, opcua::StatusCode> SimPointSource::read() {
  opcua::DataValue dv;
  if (auto read = read_into(dv); !read) return std::unexpected(read.error());
  return dv;
}

// On an error `out` is left as it was, because both paths fail before assigning to it.
std::expected<void, opcua::StatusCode> SimPointSource::read_into(opcua::DataValue& out) {
  if (auto word = state_->published_into(index_, out.value)) {
    if (!*word) return std::unexpected(word->error());
  } else {
    // Reached for strings and for points whose word was withdrawn.
    DeviceState::Guard g(*state_, false);
    if (g.poisoned()) return std::unexpected(kBadInternalError);
    if (index_ >= g.cells().size()) return std::unexpected(kBadNodeIdUnknown);
    out.value = g.cells()[index_].effective;
  }
  out.status = opcua::StatusCode::good();
  out.source_timestamp = opcua::DateTime::now();
  // `out` may hold an earlier read, so its leftover optional fields are cleared.
  out.source_picoseconds.reset();
  out.server_timestamp.reset();
  out.server_picoseconds.reset();
  return {};
}

// Uses only the value; the caller's status and timestamps are dropped, as read_into sets its own.
// The first guard ends with its block before write_cell takes another, and since the state may
// change in between, write_cell repeats the checks.
opcua::StatusCode SimPointSource::write(const opcua::DataValue& value) {
  {
    DeviceState::Guard g(*state_, false);
    if (g.poisoned() || index_ >= g.cells().size()) return kBadNodeIdUnknown;
    if (!g.cells()[index_].spec.writable) return kBadNotWritable;
  }
  if (!state_->write_cell(index_, value.value)) return kBadNotWritable;
  return opcua::StatusCode::good();
}

}  // namespace velk::opcuasim
