// The structured values namespace 0 stores or serves, decoded by node-opcua (../peers, installed by
// scripts/bootstrap) into its standard structures: what a generic client sees of them.
#include "velk/opcua/namespace0.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

using namespace velk::opcua;
using nlohmann::json;

namespace {

NodeId ns0_id(std::uint32_t id) { return NodeId::numeric(0, id); }

// 2024-01-02T03:04:05.678Z.
constexpr DateTime kStart{1'704'164'645'678 * 10'000 + DateTime::kUnixEpochTicks};
// One second after kStart, since DateTime counts ticks of 100 ns: 10,000,000 ticks turn
// 03:04:05.678 into the 03:04:06.678 expected as currentTime.
constexpr DateTime kServedAt{kStart.ticks + 10'000'000};

// Two lowercase digits per byte, zero padded, so byte 0x0a gives "0a" and the text is exactly
// twice as long as the buffer. An empty buffer gives an empty string.
std::string hex(const Buffer& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The node process runs once for the whole suite: the setup encodes each case and parses the
// answers into decoded_, and the tests only read from there. A new case needs an entry in the
// setup under the same name that a test passes to decoded().
class Namespace0Peer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AddressSpace space;
    ASSERT_EQ(namespace0::build(space, kStart), namespace0::kNodeCount);
    // Must come before the values are copied below: value_2255 is expected to list this URI at
    // index 1, after the standard namespace.
    ASSERT_EQ(space.register_namespace("urn:velk:test"), 1);

    std::map<std::string, Variant> cases;
    cases["server_status"] = Variant{ScalarValue{address_space::server_status(space, kServedAt)}};
    cases["build_info"] = Variant{ScalarValue{address_space::build_info(space)}};
    for (std::uint32_t id : {12169u, 12553u, 9030u, 11494u, 12874u, 2255u})
      cases[fmt::format("value_{}", id)] = space.find_node(ns0_id(id))->as<VariableAttributes>()->value.value;
    for (std::uint32_t id : {120u, 851u, 852u, 12552u, 7594u, 338u, 862u}) {
      const Node* n = space.find_node(ns0_id(id));
      // The default encoding is the target of the data type's HasEncoding reference, when it has one.
      std::optional<NodeId> encoding;
      // Encodings are forward references from the data type. Without a match the optional stays
      // empty and is passed on as such; with several, the last one wins.
      for (const auto& r : n->references)
        if (r.is_forward && r.reference_type_id == ns0_id(38)) encoding = r.target_id;
      auto body = DataTypeDefinition::encode_body(*n->as<DataTypeAttributes>()->definition, encoding);
      ASSERT_TRUE(body);
      cases[fmt::format("definition_{}", id)] = Variant{ScalarValue{*body}};
    }

    // A writable array, because mkstemp replaces the XXXXXX in place and the same buffer then
    // names the file for the stream, the command and the removal.
    char path[] = "/tmp/velk-ns0-peer-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the stream below opens the file again by path.
    close(fd);
    {
      // The enclosing block ends the stream's life before node starts, so that buffered lines are
      // flushed to the file by then.
      std::ofstream in(path);
      for (const auto& [name, v] : cases) {
        Buffer b;
        ASSERT_TRUE(binary::write_variant(b, v, DecodeLimits::standard()));
        in << name << ' ' << hex(b) << '\n';
      }
    }
    // Joining stderr to stdout puts node's own error text into the failure message below. It also
    // means that whatever the peer prints on stderr is parsed as JSON when it exits with 0.
    const std::string cmd = fmt::format("node {}/namespace0_decode.js < {} 2>&1", VELK_OPCUA_PEERS_DIR, path);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // Waits for the peer to exit, so the input file is removed only once nobody reads it.
    const int rc = pclose(p);
    std::remove(path);
    // The peer is installed by scripts/bootstrap: its absence is a failure, not a skip.
    ASSERT_EQ(rc, 0) << "node-opcua decoder failed (run scripts/bootstrap):\n" << text;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto eol = text.find('\n', pos);
      // On a last line without a newline eol is npos, and substr cuts the huge count down to the
      // rest of the text.
      const auto line = text.substr(pos, eol - pos);
      pos = eol == std::string::npos ? text.size() : eol + 1;
      if (line.empty()) continue;
      auto j = json::parse(line);
      // Copied out as a string first, since j is moved into the map on the next line.
      const auto name = j["case"].get<std::string>();
      decoded_[name] = std::move(j);
    }
    // Answers are keyed by name, so their order is free, but a case left out or answered twice in
    // place of another makes the counts differ.
    ASSERT_EQ(decoded_.size(), cases.size()) << text;
  }

  // The decoded case; every byte must have been consumed without error.
  static const json& decoded(const std::string& name) {
    // Static, so that the reference returned for an unknown name outlives the call.
    static const json none;
    const auto it = decoded_.find(name);
    if (it == decoded_.end()) {
      ADD_FAILURE() << "no case " << name;
      return none;
    }
    EXPECT_FALSE(it->second.contains("error")) << it->second.dump();
    // The default of -1 makes an answer without a "left" count fail too, instead of passing as
    // fully consumed.
    EXPECT_EQ(it->second.value("left", -1), 0) << name;
    return it->second;
  }

  // Static because googletest builds a new fixture object for each test, while the suite's setup
  // has none to store into.
  static inline std::map<std::string, json> decoded_;
};

}  // namespace

TEST_F(Namespace0Peer, ServerStatusAndBuildInfo) {
  // The buildDate is what a DateTime of zero ticks decodes to, as OPC UA counts from 1601. The
  // same object is compared twice: nested in the server status and encoded alone.
  const json build_info = {
      {"productUri", "urn:velk:opcua-v2"}, {"manufacturerName", "VelkIIoT"}, {"productName", "Velk OPC UA V2"},
      {"softwareVersion", "0.1"},          {"buildNumber", "dev"},           {"buildDate", "1601-01-01T00:00:00.000Z"}};
  const auto& status = decoded("server_status");
  EXPECT_EQ(status["types"], json::array({"ServerStatusDataType"}));
  const auto& s = status["value"];
  EXPECT_EQ(s["startTime"], "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(s["currentTime"], "2024-01-02T03:04:06.678Z");
  EXPECT_EQ(s["state"], "Running");
  EXPECT_EQ(s["buildInfo"], build_info);
  EXPECT_EQ(s["secondsTillShutdown"], 0);
  // The "absent" default tells an empty text, which is expected here, from a text that was not
  // sent.
  EXPECT_EQ(s["shutdownReason"].value("text", "absent"), "");

  const auto& info = decoded("build_info");
  EXPECT_EQ(info["types"], json::array({"BuildInfo"}));
  EXPECT_EQ(info["value"], build_info);
}

TEST_F(Namespace0Peer, EnumValues) {
  const auto& naming = decoded("value_12169");
  EXPECT_EQ(naming["types"], json::array({"EnumValueType", "EnumValueType", "EnumValueType"}));
  EXPECT_EQ(naming["value"][0]["displayName"]["text"], "Mandatory");
  EXPECT_EQ(naming["value"][2]["displayName"]["text"], "Constraint");

  const auto& masks = decoded("value_12553");
  ASSERT_EQ(masks["value"].size(), 6u);
  std::vector<std::string> names;
  for (const auto& e : masks["value"]) {
    names.push_back(e["displayName"]["text"]);
    // Here the text must be missing altogether; an empty string would fail.
    EXPECT_FALSE(e["description"].contains("text")) << e.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"None", "TrustedCertificates", "TrustedCrls", "IssuerCertificates",
                                             "IssuerCrls", "All"}));
  // Int64 values come back as [high, low] words.
  EXPECT_EQ(masks["value"][5]["value"], json::array({0, 15}));
}

TEST_F(Namespace0Peer, Arguments) {
  const auto& refresh = decoded("value_9030");
  EXPECT_EQ(refresh["types"], json::array({"Argument", "Argument"}));
  EXPECT_EQ(refresh["value"][0], (json{{"name", "EventId"},
                                       {"dataType", "ns=0;i=15"},
                                       {"valueRank", -1},
                                       {"arrayDimensions", json::array()},
                                       {"description", json::object()}}));
  const auto& handles = decoded("value_11494");
  EXPECT_EQ(handles["value"][1]["name"], "ClientHandles");
  EXPECT_EQ(handles["value"][1]["valueRank"], 1);
  // One dimension of length 0, which in OPC UA leaves the array's length open.
  EXPECT_EQ(handles["value"][1]["arrayDimensions"], json::array({0}));
  EXPECT_EQ(decoded("value_12874")["value"][0]["name"], "SubscriptionId");
  EXPECT_EQ(decoded("value_2255")["value"], json::array({"http://opcfoundation.org/UA/", "urn:velk:test"}));
}

TEST_F(Namespace0Peer, DataTypeDefinitions) {
  const auto& state = decoded("definition_852");
  EXPECT_EQ(state["types"], json::array({"EnumDefinition"}));
  ASSERT_EQ(state["value"]["fields"].size(), 8u);
  EXPECT_EQ(state["value"]["fields"][6]["name"], "CommunicationFault");
  EXPECT_EQ(state["value"]["fields"][6]["displayName"]["text"], "CommunicationFault");
  // High word first, as for the enum values above: [0, 6] is 6, which equals the field's index.
  EXPECT_EQ(state["value"]["fields"][6]["value"], json::array({0, 6}));
  for (std::uint32_t id : {120u, 851u, 12552u})
    EXPECT_EQ(decoded(fmt::format("definition_{}", id))["types"], json::array({"EnumDefinition"})) << id;

  const auto& status = decoded("definition_862");
  EXPECT_EQ(status["types"], json::array({"StructureDefinition"}));
  const auto& s = status["value"];
  // Comes from the HasEncoding target that the setup looked up and passed to encode_body, not from
  // the definition stored on the node.
  EXPECT_EQ(s["defaultEncodingId"], "ns=0;i=864");
  EXPECT_EQ(s["baseDataType"], "ns=0;i=22");
  EXPECT_EQ(s["structureType"], "Structure");
  ASSERT_EQ(s["fields"].size(), 6u);
  EXPECT_EQ(s["fields"][3]["name"], "BuildInfo");
  // Points to the nested structure's data type, whose own definition is checked below.
  EXPECT_EQ(s["fields"][3]["dataType"], "ns=0;i=338");
  EXPECT_EQ(s["fields"][3]["valueRank"], -1);
  EXPECT_EQ(s["fields"][3]["isOptional"], false);

  EXPECT_EQ(decoded("definition_338")["value"]["defaultEncodingId"], "ns=0;i=340");
  const auto& enum_value_type = decoded("definition_7594")["value"];
  EXPECT_EQ(enum_value_type["defaultEncodingId"], "ns=0;i=8251");
  ASSERT_EQ(enum_value_type["fields"].size(), 3u);
  EXPECT_EQ(enum_value_type["fields"][2]["name"], "Description");
}
