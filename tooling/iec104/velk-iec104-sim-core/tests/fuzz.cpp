// The mutation fuzzer of the IEC 104 simulator's project format (see project_fuzz.hpp for the
// properties). Seeds: the texts of the project tests and a project of the records' defaults.
// Arguments: --seconds S (default 3), --seed N (default 2404).
#include "project_fuzz.hpp"
#include "velk/iec104sim/project.hpp"

namespace {

using velk::iec104sim::Iec104SimProject;

struct Iec104Format {
  using Project = Iec104SimProject;
  static constexpr const char* kName = "iec104 project";

  static std::expected<Project, std::string> load(std::string_view text) {
    auto p = Iec104SimProject::from_json(text);
    if (!p) return std::unexpected(p.error().message());
    return std::move(*p);
  }
  static std::expected<void, std::string> check(const Project& p) { return p.validate(); }
  static std::expected<std::string, std::string> save(const Project& p) { return p.to_json(); }

  static std::vector<std::string> seeds() {
    std::vector<std::string> out = {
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
    Iec104SimProject defaults;
    defaults.devices.emplace_back();
    defaults.devices[0].points.emplace_back();
    out.push_back(defaults.to_json());
    return out;
  }
};

}  // namespace

VELK_PROJECT_FUZZ_ALLOCATION_LIMIT

int main(int argc, char** argv) { return velk::testing::ProjectFuzz<Iec104Format>::main(argc, argv, 2404); }
