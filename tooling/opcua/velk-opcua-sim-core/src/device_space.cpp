// The device object and point variables of a simulated server.
#include "velk/opcuasim/device_space.hpp"

#include "velk/opcuasim/value.hpp"

#include <velk/opcua/node_ids.hpp>

namespace velk::opcuasim {

namespace {

// Turns one simulated device into address-space nodes: an object under Objects and, below it, one
// variable per point. The points are compiled first, then their first values are worked out, and
// the shared DeviceState is built from the same specs, so a position in the specs is also the
// index of the cell behind that variable. Binding each variable to its cell comes last, and the
// state and the device's node id go back to the caller.
constexpr std::string_view kDeviceDescription = "VelkIIoT simulated device";
constexpr std::uint8_t kSubscribeToEvents = 1;
constexpr std::uint8_t kCurrentRead = 1, kCurrentWrite = 2, kHistoryRead = 4;
constexpr double kMinimumSamplingMs = 50.0;

opcua::NodeId ns0(std::uint32_t id) { return opcua::NodeId::numeric(0, id); }

opcua::LocalizedText text(std::string s) { return opcua::LocalizedText{std::nullopt, std::move(s)}; }

opcua::Node named_node(opcua::NodeId id, std::uint16_t ns, const std::string& name, std::string description,
                       opcua::NodeAttributes attributes) {
  opcua::Node n = opcua::Node::make(std::move(id), name, std::move(attributes));
  n.browse_name = opcua::QualifiedName{ns, name};
  n.description = text(std::move(description));
  return n;
}

}  // namespace

opcua::NodeId data_type_node(OpcuaPointDataType t) {
  namespace id = opcua::node_ids;
  // In OpcuaPointDataType's order.
  static constexpr std::uint32_t kIds[] = {id::Boolean, id::Int32,  id::UInt32, id::Int64,
                                           id::Float,   id::Double, id::String};
  // The enum's ordinal is the table index, so a new or moved data type needs the same change in
  // kIds: Double has ordinal 5 and picks the sixth entry.
  return ns0(kIds[static_cast<std::size_t>(t)]);
}

// Stops at the first step the address space refuses and returns that error; nodes inserted before
// it are not taken out again here.
std::expected<DeviceNodes, opcua::AddressSpaceError> populate_address_space(const OpcuaSimDevice& device,
                                                                            std::uint16_t ns,
                                                                            opcua::AddressSpace& space) {
  CompiledPoints points = compile_points(device, ns);
  // The node's first value and the cell's are the same: initial value, else the source at t = 0.
  std::vector<opcua::Variant> first;
  first.reserve(points.specs.size());
  // Has to run before DeviceState::create, which takes points.initial by move. An entry is empty
  // when the point has no initial value or one that did not convert to its type.
  for (std::size_t k = 0; k < points.specs.size(); ++k) {
    first.push_back(points.initial[k] ? *points.initial[k]
                                      : evaluate(points.specs[k].simulation, points.specs[k].data_type, 0.0));
  }
  auto state = DeviceState::create(points.specs, std::move(points.initial));

  const opcua::NodeId device_node = opcua::NodeId::numeric(ns, kDeviceObjectId);
  const std::string name = server_name(device);
  if (auto r = space.insert_node(named_node(device_node, ns, name, std::string(kDeviceDescription),
                                            opcua::ObjectAttributes{kSubscribeToEvents}));
      !r)
    return std::unexpected(r.error());
  namespace id = opcua::node_ids;
  if (auto r = space.add_reference(ns0(id::Objects), ns0(id::Organizes), true, device_node); !r)
    return std::unexpected(r.error());
  if (auto r = space.add_reference(device_node, ns0(id::HasTypeDefinition), true, ns0(id::FolderType)); !r)
    return std::unexpected(r.error());

  // Taken once, so the first values of all points carry the same source timestamp.
  const opcua::DateTime now = opcua::DateTime::now();
  for (std::size_t k = 0; k < points.specs.size(); ++k) {
    const PointSpec& spec = points.specs[k];
    opcua::VariableAttributes attrs;
    attrs.value.value = std::move(first[k]);
    attrs.value.source_timestamp = now;
    attrs.data_type = data_type_node(spec.data_type);
    // -1 is the OPC UA value rank of a scalar.
    attrs.value_rank = -1;
    attrs.minimum_sampling_interval = kMinimumSamplingMs;
    attrs.historizing = spec.historizing;
    // The bits add up per point: read-only gives 1, writable 1 | 2 = 3, writable and historizing
    // 7.
    attrs.access_level = static_cast<std::uint8_t>(kCurrentRead | (spec.writable ? kCurrentWrite : 0) |
                                                   (spec.historizing ? kHistoryRead : 0));
    attrs.user_access_level = attrs.access_level;
    if (auto r =
            space.insert_node(named_node(spec.node_id, ns, spec.name, describe(spec.simulation), std::move(attrs)));
        !r)
      return std::unexpected(r.error());
    if (auto r = space.add_reference(device_node, ns0(id::HasComponent), true, spec.node_id); !r)
      return std::unexpected(r.error());
    if (auto r = space.add_reference(spec.node_id, ns0(id::HasTypeDefinition), true, ns0(id::BaseDataVariableType)); !r)
      return std::unexpected(r.error());
    // k serves as the cell index because DeviceState::create keeps the order of the specs.
    if (auto r = space.bind_value(spec.node_id, std::make_shared<SimPointSource>(state, k)); !r)
      return std::unexpected(r.error());
  }
  return DeviceNodes{std::move(state), device_node};
}

}  // namespace velk::opcuasim
