/*
 * Checks how a device described in JSON turns into nodes of an OPC UA address space. The helpers
 * build a space with namespace 0 and one application namespace, and parse a project holding a
 * single device. populate_address_space then adds a device node and one variable per point, and
 * returns the state whose cells hold the live values. The first test compares nodes, references
 * and cells with a table and then writes a cell to see it through the node; the second covers a
 * device without points and an id clash.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcuasim/device_space.hpp"
#include "velk/opcuasim/value.hpp"

namespace velk::opcuasim {
namespace {

using opcua::NodeId;

// Namespace 0 plus the application namespace, as a server state holds them before the build adds
// a device.
opcua::AddressSpace server_space() {
  opcua::AddressSpace space;
  EXPECT_TRUE(opcua::namespace0::build(space).has_value());
  // The tests pass 1 to populate_address_space and look nodes up in namespace 1, so the
  // registration has to return exactly that index.
  EXPECT_EQ(space.register_namespace("urn:app"), 1);
  return space;
}

// Doubled braces are fmt's escape for single ones. On a parse failure the check is recorded and an
// empty device returned, since ASSERT macros cannot be used in a function that returns a value.
OpcuaSimDevice device(std::string_view points_json) {
  auto p = opcua_project::from_json(fmt::format(R"({{"devices":[{{"id":"dev","points":{}}}]}})", points_json));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? p->devices[0] : OpcuaSimDevice{};
}

bool has_forward(const opcua::Node& n, std::uint32_t type, const NodeId& target) {
  for (const auto& r : n.references) {
    // Inverse references are ignored, so a link recorded only from the target's side does not
    // satisfy this.
    if (r.is_forward && r.reference_type_id == NodeId::numeric(0, type) && r.target_id == target) return true;
  }
  return false;
}

TEST(DeviceSpace, NodesAttributesReferencesAndBindings) {
  auto space = server_space();
  // "ro" and "both" name no dataType and are expected as Double; "rw" gives its Int32 initial as
  // text, which must be converted.
  const auto d = device(R"([
      {"name":"ro","historizing":true,"simulation":{"kind":"constant","value":5}},
      {"name":"rw","dataType":"int32","writable":true,"initial":"12"},
      {"name":"both","writable":true,"historizing":true,"simulation":{"kind":"sine","min":0,"max":10,"periodS":4}},
      {"name":"flag","dataType":"boolean","simulation":{"kind":"pulse","onS":1,"offS":1}},
      {"name":"bad","dataType":"uint32","initial":-1,"simulation":{"kind":"constant","value":9}}])");
  auto r = populate_address_space(d, 1, space);
  ASSERT_TRUE(r.has_value()) << opcua::message(r.error());
  EXPECT_EQ(r->device_node, NodeId::numeric(1, 2000));
  EXPECT_EQ(r->state->size(), 5u);

  const opcua::Node* obj = space.find_node(NodeId::numeric(1, 2000));
  ASSERT_NE(obj, nullptr);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(obj->browse_name, (opcua::QualifiedName{1, "dev"}));
  EXPECT_EQ(obj->description.text, "VelkIIoT simulated device");
  EXPECT_EQ(obj->as<opcua::ObjectAttributes>()->event_notifier, 1);
  EXPECT_TRUE(has_forward(*space.find_node(NodeId::numeric(0, opcua::node_ids::Objects)), opcua::node_ids::Organizes,
                          obj->node_id));
  EXPECT_TRUE(has_forward(*obj, opcua::node_ids::HasTypeDefinition, NodeId::numeric(0, opcua::node_ids::FolderType)));

  struct Want {
    std::uint32_t id;
    const char* name;
    std::uint32_t data_type;
    std::uint8_t access;
    opcua::Variant first;
    const char* description;
  };
  // Access adds 1 for reading, 2 for writing and 4 for reading history, so "ro" has 1 + 4 = 5 and
  // "both" has 7. Data types are the standard ids: 1 Boolean, 6 Int32, 7 UInt32, 11 Double. Rows
  // must stay in project order, because the row number is also used as the cell index.
  const Want wants[] = {
      {2001, "ro", 11, 5, opcua::ScalarValue(5.0), "Constant { value: 5.0 }"},
      {2002, "rw", 6, 3, opcua::ScalarValue(std::int32_t{12}), nullptr},
      {2003, "both", 11, 7, opcua::ScalarValue(5.0), nullptr},  // a sine starts mid-range
      {2004, "flag", 1, 1, opcua::ScalarValue(true), nullptr},
      {2005, "bad", 7, 1, opcua::ScalarValue(std::uint32_t{9}), nullptr},  // unusable initial: source at 0
  };
  for (std::size_t k = 0; k < std::size(wants); ++k) {
    const Want& w = wants[k];
    const NodeId id = NodeId::numeric(1, w.id);
    const opcua::Node* n = space.find_node(id);
    ASSERT_NE(n, nullptr) << w.name;
    EXPECT_EQ(n->browse_name, (opcua::QualifiedName{1, w.name}));
    EXPECT_EQ(n->display_name.text, w.name);
    // A null description in the table means it is not checked for that point.
    if (w.description) {
      EXPECT_EQ(n->description.text, w.description);
    }
    const auto* v = n->as<opcua::VariableAttributes>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data_type, NodeId::numeric(0, w.data_type)) << w.name;
    EXPECT_EQ(v->access_level, w.access) << w.name;
    EXPECT_EQ(v->user_access_level, w.access) << w.name;
    EXPECT_EQ(v->value_rank, -1);
    EXPECT_EQ(v->minimum_sampling_interval, 50.0);
    EXPECT_EQ(v->value.value, w.first) << w.name;
    EXPECT_TRUE(v->value.source_timestamp.has_value());
    EXPECT_TRUE(has_forward(*obj, opcua::node_ids::HasComponent, id));
    EXPECT_TRUE(
        has_forward(*n, opcua::node_ids::HasTypeDefinition, NodeId::numeric(0, opcua::node_ids::BaseDataVariableType)));
    // The node and the cell start alike, and reads go through the binding to the cell.
    EXPECT_EQ(r->state->lock().cells()[k].effective, w.first) << w.name;
    auto read = space.read_value(*n);
    ASSERT_TRUE(read.has_value()) << w.name;
    EXPECT_EQ(read->value, w.first);
  }
  // Cell 1 is "rw", node 2002. Only the cell is written, so seeing -4 through the space proves
  // that the read does not use the value stored in the node.
  ASSERT_TRUE(r->state->write_cell(1, opcua::ScalarValue(std::int32_t{-4})).has_value());
  EXPECT_EQ(space.read_value(*space.find_node(NodeId::numeric(1, 2002)))->value,
            opcua::Variant(opcua::ScalarValue(std::int32_t{-4})));
}

TEST(DeviceSpace, EmptyDeviceAndNamespaceZeroCollision) {
  auto space = server_space();
  auto empty = populate_address_space(device("[]"), 1, space);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->state->size(), 0u);
  // Without points there are no component references, which leaves two.
  EXPECT_EQ(space.find_node(NodeId::numeric(1, 2000))->references.size(), 2u);

  // An application URI equal to namespace 0's URI puts the device in namespace 0, where its fourth
  // point would be the standard ServerType node.
  auto space0 = server_space();
  auto clash = populate_address_space(device(R"([{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}])"), 0, space0);
  ASSERT_FALSE(clash.has_value());
  // The message is compared so that a failure for some other reason does not pass as the clash.
  EXPECT_EQ(opcua::message(clash.error()), "node already exists");
}

}  // namespace
}  // namespace velk::opcuasim
