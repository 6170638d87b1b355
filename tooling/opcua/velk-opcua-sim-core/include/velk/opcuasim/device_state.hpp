// The point state of one running simulated server: one cell per point, in project order, behind
// one blocking mutex. The tick task drives it, the point commands write and release it, and OPC UA
// clients read and write it through the SimPointSource binding of each variable node.
//
// Lock order: the server state may be held while this mutex is taken (bindings run under it);
// never the reverse. Holders only copy or store values under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return was_poisoned_; }
    std::vector<Cell>& cells() { return state_.cells_; }

   private:
    DeviceState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_poisoned_;
  };
  Guard lock() { return Guard(*this); }

  std::chrono::steady_clock::time_point started() const { return started_; }
  // Seconds since the state was built: the source time of the tick.
  double elapsed_s() const;
  std::size_t size() const { return size_; }

  // Pins `value` (already of the point's type) on cell `index`; answers a copy of the stored value
  // or BadInternalError (poisoned), BadNodeIdUnknown (no such cell), BadNotWritable.
  std::expected<opcua::Variant, opcua::StatusCode> write_cell(std::size_t index, opcua::Variant value);

  std::string debug();

  DeviceState(std::vector<Cell> cells) : cells_(std::move(cells)), size_(cells_.size()) {}

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  bool poisoned_ = false;
  std::vector<Cell> cells_;
  std::size_t size_;
};

// The value binding of point `index`'s variable node.
class SimPointSource final : public opcua::ValueBinding {
 public:
  SimPointSource(std::shared_ptr<DeviceState> state, std::size_t index) : state_(std::move(state)), index_(index) {}

  std::string debug() const override;
  // The current value with a fresh source timestamp.
  std::expected<opcua::DataValue, opcua::StatusCode> read() override;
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
