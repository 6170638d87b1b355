#pragma once

// A simulated point as the simulator's tests declare them.

#include "velk/opcuasim/project.hpp"

#include <string>
#include <utility>

namespace velk::opcuasim::test_points {

inline OpcuaSimPoint point(std::string name, OpcuaPointDataType type, SimSource src, bool writable = false,
                           bool historizing = false) {
  OpcuaSimPoint p;
  p.name = std::move(name);
  p.data_type = type;
  p.simulation = std::move(src);
  p.writable = writable;
  p.historizing = historizing;
  return p;
}

}  // namespace velk::opcuasim::test_points
