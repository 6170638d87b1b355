// Project texts shared by the project tests and the fuzzer's seeds.
#pragma once

#include <string_view>

namespace velk::dltproject::samples {

// Every member and form the reader takes: aliases, positional records, unknown members, padded
// addresses and versions, every item format and curve.
inline constexpr std::string_view kFull =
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
 ]})";

}  // namespace velk::dltproject::samples
