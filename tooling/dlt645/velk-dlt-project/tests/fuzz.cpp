// The mutation fuzzer of the DL/T 645 simulator's project format (see project_fuzz.hpp for the
// properties). Seeds: the texts of the project tests and a project of the records' defaults.
// Arguments: --seconds S (default 3), --seed N (default 645).
#include "project_fuzz.hpp"
#include "velk/dltproject/project.hpp"

namespace {

using velk::dltproject::DltsimProject;

struct DltFormat {
  using Project = DltsimProject;
  static constexpr const char* kName = "dlt645 project";

  static std::expected<Project, std::string> load(std::string_view text) {
    auto p = DltsimProject::from_json(text);
    if (!p) return std::unexpected(p.error().message());
    return std::move(*p);
  }
  static std::expected<void, std::string> check(const Project& p) { return p.validate(); }
  static std::expected<std::string, std::string> save(const Project& p) {
    auto r = p.to_json();
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  }

  static std::vector<std::string> seeds() {
    std::vector<std::string> out = {
        R"({"formatVersion":1,"name":"p"})",
        R"({"formatVersion":1,"name":"meters","tickIntervalMs":250,"extra":{"x":[1,2]},
 "devices":[
  {"id":"m1","name":"Meter 1","connection":{"port":5020,"kind":"tcp"},"address":{"mode":"fixed","meter":" 000000000001 "},
   "password":"00112233","unknown":null,
   "items":[
     {"di":"00010000","value":5,"simulation":{"kind":"ramp","min":0,"max":10,"step":0.42,"period_ms":1000}},
     {"di":"02010100","format":{"kind":"bin","bytes":2,"frac_digits":1,"signed":true},"writable":true,"simulation":null},
     {"di":"02030000","format":{"kind":"float","int_digits":3},"value":1.5e-7,
      "simulation":{"kind":"random_walk","seed":7,"min":-1,"max":1,"max_step":0.5}}
   ]},
  {"id":"m2","name":"Meter 2","connection":{"kind":"serial","uri":"serial:///dev/ttyS0?baud=2400"},"version":" 1997 ",
   "address":{"mode":"any","meter":"ignored"},
   "items":[{"di":"90100F","format":["bcd",6,2]},{"di":"B61100","format":{"kind":"bcd","int_digits":3,"frac_digits":0},
     "simulation":["pulse",1,0,1000,0.5]}]}
 ]})",
        R"({"formatVersion":1,"name":"p","devices":[
      {"id":"a","name":"A","connection":{"kind":"tcp","port":1},"address":{"mode":"any"},"version":""},
      {"id":"b","name":"B","connection":{"kind":"tcp","port":2},"address":{"mode":"any"},"version":"\t1997 "}]})",
    };
    DltsimProject defaults;
    defaults.name = "p";
    velk::dltproject::MeterDevice meter;
    meter.id = "m";
    meter.name = "M";
    meter.connection = velk::dltproject::TcpConnection{5020};
    meter.address = velk::dltproject::FixedAddress{"000000000001"};
    meter.items.push_back(velk::dltproject::DataItem{"00010000"});
    defaults.devices.push_back(meter);
    if (auto text = defaults.to_json()) out.push_back(*text);
    return out;
  }
};

}  // namespace

VELK_PROJECT_FUZZ_ALLOCATION_LIMIT

int main(int argc, char** argv) { return velk::testing::ProjectFuzz<DltFormat>::main(argc, argv, 645); }
