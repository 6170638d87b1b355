// The mutation fuzzer of the OPC UA simulator's project format (see project_fuzz.hpp for the
// properties). Arguments: --seconds S (default 3), --seed N (default 4840).
#include "project_fuzz.hpp"
#include "velk/opcuasim/project.hpp"

namespace {

using namespace velk::opcuasim;

// Texts of the project tests.
std::vector<std::string> seeds() {
  // Adjacent literals with no comma between them join into one text, so this list holds four
  // seeds, not one per source line. A comma lost at the end of a seed would join it to the next
  // one and leave text after the closing brace, which the reader refuses as trailing characters.
  // The first three repeat texts that project_test.cpp reads successfully, so mutation can start
  // from accepted input with aliases, positional records and a number beyond 64 bits.
  return {
      R"({"devices":[{"points":[{}]},{"security":{"policy":"basic256Sha256"}}]})",
      R"({"devices":[{"points":[)"
      R"({"name":"a","initial":null,"simulation":{"period_s":5,"kind":"sine","min":0,"max":1,"comment":1}},)"
      R"({"dataType":{"float":null},"simulation":["pulse",1,0.5]},)"
      R"(["c","int32",7,true,false,{"kind":"gradient","min":0,"max":10,"rate_per_s":2}])"
      R"(],"comment":"x","comment":"y"}]})",
      R"({"formatVersion":7,"x":[1,{"y":null}],"devices":[{"id":"d\u00e9\n","points":[)"
      R"({"simulation":{"kind":"sine","min":0.00001,"max":1e16,"period_s":0.000001},)"
      R"("initial":{"b":[1],"c":[1,2.5,-3,1e300,{}],"a":"q\"\u0001","b":18446744073709551616}},)"
      R"({"simulation":{"kind":"pulse","on_s":60,"off_s":-0.0}})"
      R"(]}]})",
      R"({"formatVersion":1,"name":"Line 3","tickIntervalMs":250,"devices":[{"id":"opc-1","name":"Boiler","bind":"0.0.0.0","port":4841,)"
      R"("maxSessions":5,"security":{"policy":"basic256Sha256","mode":"signEncrypt","identity":"username",)"
      R"("users":[{"username":"operator","password":"secret"}]},"applicationUri":"","points":[)"
      R"({"name":"Temperature","dataType":"double","writable":false,"historizing":true,"simulation":{"kind":"sine","min":20.0,"max":80.0,"periodS":60.0}},)"
      R"({"name":"Level","dataType":"float","initial":50,"writable":true,"historizing":false,"simulation":{"kind":"gradient","min":0.0,"max":100.0,"ratePerS":2.5}},)"
      R"({"name":"Running","dataType":"boolean","initial":true,"writable":true,"simulation":{"kind":"pulse","onS":5.0,"offS":2.0}},)"
      R"({"name":"Vibration","dataType":"double","simulation":{"kind":"noise","min":-1.0,"max":1.0,"periodS":10.0}},)"
      R"({"name":"Id","dataType":"string","initial":"x"},{"name":"Big","dataType":"int64","initial":-9223372036854775808},{"name":"U","dataType":"uint32","initial":4294967295},)"
      R"({"name":"Counter","dataType":"int32","initial":7,"writable":true,"simulation":{"kind":"constant","value":7.0}}]}]})",
  };
}

// A device of the records' defaults but for its id, with a point of the defaults.
OpcuaSimProject defaults() {
  OpcuaSimProject p;
  // The reference stays valid because no second device is added; growing d.points does not move
  // the device.
  OpcuaSimDevice& d = p.devices.emplace_back();
  // validate refuses a blank device id, so this field cannot stay at its default.
  d.id = "opc-1";
  d.points.emplace_back();
  return p;
}

}  // namespace

// The functions are passed in the order reader, validator, writer, and 4840 is the seed used when
// --seed is absent.
VELK_PROJECT_FUZZ_MAIN("opcua project", 4840, &opcua_project::from_json, &opcua_project::validate,
                       &opcua_project::to_json)
