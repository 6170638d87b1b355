// The mutation fuzzer of the Modbus simulator's project format (see project_fuzz.hpp for the
// properties). Arguments: --seconds S (default 3), --seed N (default 5020).
#include "project_fuzz.hpp"
#include "sample_projects.hpp"
#include "velk/modsim/project.hpp"

namespace {

using namespace velk::modsim;

// Texts of the project tests.
std::vector<std::string> seeds() {
  return {
      R"({"format_version":2,"name":"p"})",
      R"([2,"p"])",
      std::string(samples::kEveryForm),
      "{\"format_version\":2,\"name\":\"a\\\"b\\\\c\\u0001\\u001f\\b\\t/"
      "\\u00e9\\u2028\\u007f\",\"tick_interval_ms\":18446744073709551615,"
      R"("devices":[{"fault":{"bit_flip_rate":1,"exception_overrides":[{"code":11,"function_code":3}],"drop_rate":0.000001,"delay":{"millis":7,"kind":"fixed"}},)"
      R"("simulations":[{"sim":{"offset":-2.5,"amplitude":1e21,"period_ms":1000,"kind":"sine"},"format":"float_swap","address":10,"area":"input_registers"}],)"
      R"("windows":[{"quantity":2,"address":9998,"unit_id":9,"area":"discrete_inputs","id":"w1"}],)"
      R"("registers":"custom","unit":{"unit_id":9,"mode":"fixed"},"connection":{"port":1502,"type":"tcp"},"name":"Dev","id":"d1"}]})",
      R"({"format_version":2,"name":"p","devices":[{"id":"dev-1","name":"d","connection":{"type":"rtu_over_tcp","port":5,"baud_rate":19200,"gap_ms":3},"unit":{"mode":"fixed","unit_id":1},"registers":"full","simulations":[)"
      R"({"area":"holding_registers","address":3,"format":null,"sim":{"kind":"random","seed":1,"min":-5,"max":5}},)"
      R"({"area":"holding_registers","address":20,"format":"long","sim":{"kind":"constant","value":{"I32":-7}}},)"
      R"({"area":"holding_registers","address":30,"format":"uint64","sim":{"kind":"ramp","min":0,"max":100,"step":2.5,"period_ms":100}},)"
      R"({"area":"input_registers","address":40,"format":"double","sim":{"kind":"random_walk","seed":9,"min":-1,"max":1,"max_step":0.1}},)"
      R"({"area":"discrete_inputs","address":2,"sim":{"kind":"constant","value":{"Bool":true}}}]}]})",
  };
}

// A device of the records' defaults but for what the checks ask (an id, a name, a port), with one
// point of the defaults.
ModsimProject defaults() {
  ModsimProject p;
  p.name = "p";
  SimulationDevice& d = p.devices.emplace_back();
  d.id = "dev";
  d.name = "d";
  d.connection.kind = SlaveConnection::Tcp{502};
  d.simulations.emplace_back();
  return p;
}

}  // namespace

VELK_PROJECT_FUZZ_MAIN("modsim project", 5020, &ModsimProject::from_json, &ModsimProject::validate,
                       &ModsimProject::to_json)
