// A device's own nodes in its server's address space: one object (ns;i=2000) organised under the
// Objects folder and one variable per point (ns;i=2001+k), each bound to its cell of the device's
// point state. Runs before the server task starts, on a server state nobody else holds yet.
#pragma once

#include <expected>
#include <memory>

#include "velk/opcua/address_space.hpp"
#include "velk/opcuasim/device_state.hpp"
#include "velk/opcuasim/project.hpp"

namespace velk::opcuasim {

struct DeviceNodes {
  std::shared_ptr<DeviceState> state;
  opcua::NodeId device_node;
};

// The namespace-0 DataType node of a point data type (Boolean i=1 ... String i=12).
opcua::NodeId data_type_node(OpcuaPointDataType t);

// Adds the device's nodes and bindings in namespace `ns`; the first store error ends it (the
// nodes added so far stay: the failed build discards the whole server state).
std::expected<DeviceNodes, opcua::AddressSpaceError> populate_address_space(const OpcuaSimDevice& device,
                                                                            std::uint16_t ns,
                                                                            opcua::AddressSpace& space);

}  // namespace velk::opcuasim
