// The point state of one running simulated server: one cell per point, in project order, behind
// one blocking mutex. The tick task drives it, the point commands write and release it, and OPC UA
// clients read and write it through the SimPointSource binding of each variable node.
//
// Lock order: the server state may be held while this mutex is taken (bindings run under it);
// never the reverse. Holders only copy or store values under it.
//
// Reads of the points come from every client's request and every sampling tick, writes from the
// tick and the commands: each cell whose value fits one machine word (every type but String) is
// also published in an atomic word, stored under the mutex whenever the cell may have changed, so
// that a read loads it without the mutex and without waiting for anyone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velk/opcua/address_space.hpp"
#include "velk/opcuasim/project.hpp"

namespace velk::opcuasim {

// Numeric identifiers of a device's own nodes in its namespace.
inline constexpr std::uint32_t kDeviceObjectId = 2000;
inline constexpr std::uint32_t kFirstPointId = 2001;

struct PointSpec {
  std::string name;
  opcua::NodeId node_id;
  OpcuaPointDataType data_type = OpcuaPointDataType::Double;
  bool writable = false;
  bool historizing = false;
  SimSource simulation;
  bool operator==(const PointSpec&) const = default;
};

struct Cell {
  PointSpec spec;
  opcua::Variant effective;  // a scalar of spec.data_type
  bool overridden = false;   // pinned by a write until the override is reset
};

// The specs of a device's points in namespace `ns` (point k is ns;i=2001+k) and their initial
// values (none where a point has no initial value or it does not fit).
struct CompiledPoints {
  std::vector<PointSpec> specs;
  std::vector<std::optional<opcua::Variant>> initial;
};
CompiledPoints compile_points(const OpcuaSimDevice& device, std::uint16_t ns);

// One value the tick changed.
struct PointChange {
  std::string name;
  opcua::NodeId node_id;
  std::size_t index = 0;
  opcua::Variant value;
};

class DeviceState {
 public:
  // Cells start at their initial value, else at their source's value at t = 0.
  static std::shared_ptr<DeviceState> create(std::vector<PointSpec> specs,
                                             std::vector<std::optional<opcua::Variant>> initial = {});

  // Exclusive access to the cells. A guard left by an exception poisons the state: every later
  // guard still gets the cells but reports poisoned().
  class Guard {
   public:
    explicit Guard(DeviceState& s);
    // Publishes every cell again: a holder may have changed any of them.
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return was_poisoned_; }
    std::vector<Cell>& cells() { return state_.cells_; }

   private:
    friend class DeviceState;
    friend class SimPointSource;
    // For the state's own operations, which publish what they change themselves.
    Guard(DeviceState& s, bool republish);

    DeviceState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_poisoned_;
    bool republish_ = true;
  };
  Guard lock() { return Guard(*this); }

  std::chrono::steady_clock::time_point started() const { return started_; }
  // Seconds since the state was built: the source time of the tick.
  double elapsed_s() const;
  std::size_t size() const { return size_; }

  // Pins `value` (already of the point's type) on cell `index`; answers a copy of the stored value
  // or BadInternalError (poisoned), BadNodeIdUnknown (no such cell), BadNotWritable.
  std::expected<opcua::Variant, opcua::StatusCode> write_cell(std::size_t index, opcua::Variant value);

  // One tick at source time `t_s`: every cell not pinned takes its source's value; the cells whose
  // value changed (by Variant equality, so NaN always counts) in cell order, written over the
  // first slots of `slots` (grown when short, never shrunk: a caller that keeps it from tick to
  // tick allocates nothing once its slots and their names have grown). None when poisoned.
  std::span<const PointChange> advance(double t_s, std::vector<PointChange>& slots);
  // The current value of every historizing cell, stamped `now`, in cell order (pinned cells
  // included). None when poisoned.
  std::vector<std::pair<opcua::NodeId, opcua::DataValue>> history_samples(opcua::DateTime now);

  std::string debug();

  // The value of cell `index` as last published, without the mutex: BadInternalError when the
  // state is poisoned, BadNodeIdUnknown beyond the cells, none when the cell's value is not
  // published (a String) and must be copied under the mutex.
  std::optional<std::expected<opcua::Variant, opcua::StatusCode>> published(std::size_t index) const;
  // The same written over `out` (left as it was when there is nothing or a failure to give).
  std::optional<std::expected<void, opcua::StatusCode>> published_into(std::size_t index, opcua::Variant& out) const;

  explicit DeviceState(std::vector<Cell> cells);

 private:
  // One cell's value as one word; `kind` never changes, `bits` is stored under the mutex.
  struct Published {
    enum class Kind : std::uint8_t { None, Boolean, Int32, UInt32, Int64, Float, Double };
    std::atomic<std::uint64_t> bits{0};
    // Cleared for good if the cell ever holds a value of another type than its point's.
    std::atomic<bool> valid{false};
    Kind kind = Kind::None;
  };
  // Under the mutex.
  void publish(std::size_t index);
  void publish_all();

  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::vector<Cell> cells_;
  std::size_t size_;
  std::unique_ptr<Published[]> published_;
};

// The value binding of point `index`'s variable node.
class SimPointSource final : public opcua::ValueBinding {
 public:
  SimPointSource(std::shared_ptr<DeviceState> state, std::size_t index) : state_(std::move(state)), index_(index) {}

  std::string debug() const override;
  // The current value with a fresh source timestamp.
  std::expected<opcua::DataValue, opcua::StatusCode> read() override;
  std::expected<void, opcua::StatusCode> read_into(opcua::DataValue& out) override;
  // Pins the written Variant as it arrives (the Write service has checked type and shape).
  opcua::StatusCode write(const opcua::DataValue& value) override;

 private:
  std::shared_ptr<DeviceState> state_;
  std::size_t index_;
};

inline constexpr opcua::StatusCode kBadInternalError{0x80020000u};
inline constexpr opcua::StatusCode kBadNodeIdUnknown{0x80340000u};
inline constexpr opcua::StatusCode kBadNotWritable{0x803B0000u};

}  // namespace velk::opcuasim
