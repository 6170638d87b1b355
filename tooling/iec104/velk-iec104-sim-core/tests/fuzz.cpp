// The mutation fuzzer of the IEC 104 simulator's project format (see project_fuzz.hpp for the
// properties). Arguments: --seconds S (default 3), --seed N (default 2404).
#include "project_fuzz.hpp"
#include "velk/iec104sim/project.hpp"

namespace {

using namespace velk::iec104sim;

// Texts of the project tests.
std::vector<std::string> seeds() {
  return {
      "{}",
      R"({"comment":1,"devices":[{},{"id":"iec-1","points":[{"ioa":5,"kind":"double","value":1,"simulation":null},)"
      R"({"ioa":6,"kind":{"float":null},"writable":true,"simulation":["sine",1000,10,5]}]}]})",
      R"({"formatVersion":1,"name":"st","tickIntervalMs":100,"devices":[{"id":"iec-1","name":"st","port":2405,"commonAddr":7,"points":[)"
      R"({"ioa":1,"kind":"single","value":1},{"ioa":2,"kind":"step","value":-3},{"ioa":3,"kind":"normalized","value":0.5},)"
      R"({"ioa":4,"kind":"scaled","value":-32768},{"ioa":5,"kind":"bitstring","value":4294967295},{"ioa":6,"kind":"counter","value":-1},)"
      R"({"ioa":7,"kind":"float","simulation":{"kind":"ramp","min":0,"max":10,"step":1,"periodMs":1}},)"
      R"({"ioa":8,"kind":"float","simulation":{"kind":"random","min":0,"max":10}},)"
      R"({"ioa":9,"kind":"float","simulation":{"kind":"pulse","high":1,"low":0,"periodMs":10,"duty":0.5}},)"
      R"({"ioa":10,"kind":"float","simulation":{"kind":"sine","periodMs":1000,"amplitude":1,"offset":0}}]}]})",
  };
}

// A device and a point of the records' defaults.
Iec104SimProject defaults() {
  Iec104SimProject p;
  p.devices.emplace_back().points.emplace_back();
  return p;
}

}  // namespace

VELK_PROJECT_FUZZ_MAIN("iec104 project", 2404, &Iec104SimProject::from_json, &Iec104SimProject::validate,
                       &Iec104SimProject::to_json)
