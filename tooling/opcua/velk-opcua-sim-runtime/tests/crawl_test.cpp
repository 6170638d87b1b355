// A generic client's crawl of a running simulated server: node-opcua walks every node from the Root
// folder, reads every attribute of each and checks the information-model rules such clients rely on
// (protocols/opcua-v2/peers/ua_crawl_peer.js names them).
#include "velk/opcuasim/runtime.hpp"

#include "node_peer.hpp"
#include "sim_point.hpp"

#include <velk/async/runtime.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace velk::opcuasim {
namespace {

using test_points::point;
using T = OpcuaPointDataType;

// Every data type a point can have, with each value source, writable and historizing points among them.
OpcuaSimDevice every_kind_of_point() {
  OpcuaSimDevice d;
  d.id = "ua-crawl";
  d.name = "Crawled server";
  d.bind = "127.0.0.1";
  d.port = 0;
  d.points = {point("flag", T::Boolean, {source::Pulse{1, 1}}, true),
              point("count", T::Int32, {source::Gradient{0, 100, 5}}, true, true),
              point("total", T::UInt32, {source::Constant{7}}),
              point("energy", T::Int64, {source::Gradient{0, 1000, 10}}, false, true),
              point("ratio", T::Float, {source::Noise{0, 1, 3}}, true),
              point("temperature", T::Double, {source::Sine{10, 30, 4}}, false, true),
              point("label", T::String, {source::Constant{0}}, true)};
  d.points.back().initial = json::Value(std::string("ready"));
  return d;
}

TEST(OpcuaSimCrawl, EveryNodeAndAttributeKeepsTheInformationModelRules) {
  auto h = OpcuaSimRuntime::create(every_kind_of_point(), 20, std::nullopt);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(async::block_on((*h)->start_device()));
  const auto text = opcua::testing::run_node_peer("ua_crawl_peer.js", {{"endpoint", (*h)->endpoint_url()}});
  async::block_on((*h)->stop_device());

  const auto lines = opcua::testing::json_lines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  const auto& crawl = lines[0];
  ASSERT_TRUE(crawl.value("ok", false)) << crawl.dump(2);
  EXPECT_GT(crawl["nodes"].get<int>(), 300);
  EXPECT_EQ(crawl["device"], 8) << "the device object and its seven points";
  EXPECT_EQ(crawl["reads"].get<int>(), crawl["nodes"].get<int>() * 27);
  EXPECT_GT(crawl["responses"].get<int>(), 0);
  // What namespace 0 is built to hold although the rules say otherwise: Root without a type
  // definition; the BuildInfo members as properties under HasComponent; the enumerations and most
  // structures (Argument, ServerStatusDataType, ServerState, the diagnostics types) placed directly
  // under BaseDataType, so their values' built-in types and their definitions' kinds do not follow
  // from the hierarchy; no definition for Union and TrustListDataType; inverse names on the symmetric
  // References and GeneratesEvent; event fields and condition variables without a value.
  std::map<std::string, int> found;
  for (const auto& [rule, v] : crawl["violations"].items()) found[rule] = v["count"].get<int>();
  EXPECT_EQ(found, (std::map<std::string, int>{{"component.isProperty", 6},
                                               {"definition.baseDataType", 1},
                                               {"definition.missing", 2},
                                               {"definition.onSimpleType", 3},
                                               {"referenceType.symmetricInverseName", 2},
                                               {"typeDefinition.count", 1},
                                               {"value.dataType", 22},
                                               {"value.null", 27}}))
      << crawl["violations"].dump(2);
}

}  // namespace
}  // namespace velk::opcuasim
