// Project texts shared by the project tests and the fuzzer's seeds.
#pragma once

#include <string_view>

namespace velk::modsim::samples {

// Defaults left out, optional members, positional records, unknown members, every connection and
// the fault profile's forms.
inline constexpr std::string_view kEveryForm =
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
       "exception_overrides":[[3,2]],"bit_flip_rate":0}}]})";

}  // namespace velk::modsim::samples
