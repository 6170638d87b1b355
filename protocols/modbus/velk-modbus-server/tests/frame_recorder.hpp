// A frame sink for tests that keeps every record published and the size of each group. The slots it
// hands out hold a stale record first, as a broadcast ring's reused slots do, so a fill that leaves
// a field unset shows.
#pragma once

#include "velk/modbus/frames.hpp"

#include <cstddef>
#include <vector>

namespace velk::modbus::testing {

struct FrameRecorder {
  std::vector<ModbusFrameRecord> records;
  std::vector<std::size_t> groups;  // the size of each publication

  struct Channel {
    FrameRecorder* r;
    std::size_t receiver_count() const { return 1; }
    std::size_t send(ModbusFrameRecord e) {
      r->records.push_back(std::move(e));
      r->groups.push_back(1);
      return 1;
    }
    template <class F>
    std::size_t send_group_with(std::size_t count, F&& fill) {
      for (std::size_t i = 0; i < count; ++i) {
        auto& slot = r->records.emplace_back(stale());
        fill(i, slot);
      }
      r->groups.push_back(count);
      return 1;
    }
  };
  FrameSink sink() { return Channel{this}; }
  void clear() {
    records.clear();
    groups.clear();
  }

  static ModbusFrameRecord stale() {
    return {std::vector<std::uint8_t>(7, 0xEE), "stale", 0xEEEE, FrameDirection::Sent, true,
            FrameKind::Undecodable, 0xEE, 0xEE};
  }
};

}  // namespace velk::modbus::testing
