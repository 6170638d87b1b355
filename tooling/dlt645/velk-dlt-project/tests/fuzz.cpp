// The mutation fuzzer of the DL/T 645 simulator's project format (see project_fuzz.hpp for the
// properties). Arguments: --seconds S (default 3), --seed N (default 645).
#include "project_fuzz.hpp"
#include "sample_projects.hpp"
#include "velk/dltproject/project.hpp"

namespace {

using namespace velk::dltproject;

// Texts of the project tests.
std::vector<std::string> seeds() {
  return {
      R"({"formatVersion":1,"name":"p"})",
      std::string(samples::kFull),
      R"({"formatVersion":1,"name":"p","devices":[
      {"id":"a","name":"A","connection":{"kind":"tcp","port":1},"address":{"mode":"any"},"version":""},
      {"id":"b","name":"B","connection":{"kind":"tcp","port":2},"address":{"mode":"any"},"version":"\t1997 "}]})",
  };
}

// One meter of the records' defaults but for what the checks ask, with one item of the defaults.
DltsimProject defaults() {
  DltsimProject p;
  p.name = "p";
  p.devices.push_back(MeterDevice{.id = "m",
                                  .name = "M",
                                  .connection = TcpConnection{5020},
                                  .address = FixedAddress{"000000000001"},
                                  .items = {DataItem{"00010000"}}});
  return p;
}

}  // namespace

VELK_PROJECT_FUZZ_MAIN("dlt645 project", 645, &DltsimProject::from_json, &DltsimProject::validate,
                       &DltsimProject::to_json)
