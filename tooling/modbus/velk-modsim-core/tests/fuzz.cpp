// The mutation fuzzer of the Modbus simulator's project format (see project_fuzz.hpp for the
// properties). Seeds: the texts of the project tests and a project of the records' defaults.
// Arguments: --seconds S (default 3), --seed N (default 5020).
#include "project_fuzz.hpp"
#include "velk/modsim/project.hpp"

namespace {

using velk::modsim::ModsimProject;

struct ModsimFormat {
  using Project = ModsimProject;
  static constexpr const char* kName = "modsim project";

  static std::expected<Project, std::string> load(std::string_view text) {
    auto p = ModsimProject::from_json(text);
    if (!p) return std::unexpected(p.error().message());
    return std::move(*p);
  }
  static std::expected<void, std::string> check(const Project& p) {
    auto r = p.validate();
    if (!r) return std::unexpected(r.error().message());
    return {};
  }
  static std::expected<std::string, std::string> save(const Project& p) {
    auto r = p.to_json();
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  }

  static std::vector<std::string> seeds() {
    std::vector<std::string> out = {
        R"({"format_version":2,"name":"p"})",
        R"([2,"p"])",
        R"({"format_version":2,"name":"demo","tick_interval_ms":250,"extra":[1,{"x":2}],"devices":[
      {"id":"dev-1","name":"One","connection":{"type":"rtu_over_tcp","port":1502},"unit":{"mode":"any","unit_id":7},
       "registers":{"custom":null},"windows":[{"id":"w","area":"holding_registers","address":9990,"quantity":10}],
       "simulations":[
         {"area":"holding_registers","address":0,"sim":{"period_ms":1000,"kind":"sine","amplitude":10,"offset":0.5}},
         {"area":"input_registers","address":4,"format":"float","sim":{"kind":"constant","value":{"F32":0.1}}},
         ["coils",7,null,["pulse",{"Bool":true},{"Bool":false},500,0.25]]],
       "fault":{"drop_rate":0.5}},
      {"id":"dev-2","name":"Two","connection":{"type":"serial","uri":"serial:///dev/ttyUSB0?baud=9600","mode":{"ascii":null},"baud_rate":9600},
       "unit":{"mode":"fixed","unit_id":3},"registers":"full","fault":{"delay":{"kind":"uniform","min_ms":1,"max_ms":5},
       "exception_overrides":[[3,2]],"bit_flip_rate":0}}]})",
        "{\"format_version\":2,\"name\":\"a\\\"b\\\\c\\u0001\\u001f\\b\\t/\\u00e9\\u2028\\u007f\",\"tick_interval_ms\":18446744073709551615,"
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
    ModsimProject defaults;
    defaults.name = "p";
    velk::modsim::SimulationDevice device;
    device.id = "dev";
    device.name = "d";
    device.connection.kind = velk::modsim::SlaveConnection::Tcp{502};
    device.simulations.emplace_back();
    defaults.devices.push_back(device);
    if (auto text = defaults.to_json()) out.push_back(*text);
    return out;
  }
};

}  // namespace

VELK_PROJECT_FUZZ_ALLOCATION_LIMIT

int main(int argc, char** argv) { return velk::testing::ProjectFuzz<ModsimFormat>::main(argc, argv, 5020); }
