// The texts a project passes through on its way in and out: the argument object read, the project
// checked and written again, the answer escaped. Large projects take shorter roads through each;
// these tables hold the texts those roads must give exactly as before.
#include "app_state.hpp"
#include "bridge_client.hpp"
#include "commands.hpp"
#include "protocols/project_base.hpp"
#include "router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {
namespace {

using testing::invoke;

struct StoredCase {
  const char* what;
  std::string body;
  bool ok;
  // The answer of a stored project (the text as a JSON string), or the refusal's text.
  std::string answer;
};

// The answers are those the program gave before its texts took the shorter roads (a refusal keeps
// a byte that is not UTF-8 as it came; the browser front end replaces it in its JSON).
const StoredCase kStored[] = {
    {"members in any order, numbers at their limits, escapes and non-ASCII text",
     "{\"json\": \"{\\\"devices\\\":[{\\\"points\\\":[{\\\"writable\\\":true,\\\"value\\\":1e16,\\\"kind\\\":"
     "\\\"float\\\",\\\"ioa\\\":16777215},{\\\"ioa\\\":2,\\\"kind\\\":\\\"scaled\\\",\\\"value\\\":-32768},{\\"
     "\"ioa\\\":3,\\\"kind\\\":\\\"float\\\",\\\"value\\\":0.1,\\\"simulation\\\":{\\\"offset\\\":-0.0,\\\"amp"
     "litude\\\":1.5e-7,\\\"periodMs\\\":1,\\\"kind\\\":\\\"sine\\\"}},{\\\"ioa\\\":4,\\\"kind\\\":\\\"float\\"
     "\",\\\"value\\\":3.4028234663852886e38},{\\\"ioa\\\":5,\\\"kind\\\":\\\"counter\\\",\\\"value\\\":-21474"
     "83648,\\\"simulation\\\":{\\\"kind\\\":\\\"randomWalk\\\",\\\"seed\\\":18446744073709551615,\\\"min\\\":"
     "-1e300,\\\"max\\\":1e300,\\\"maxStep\\\":5e-324}}],\\\"commonAddr\\\":65535,\\\"port\\\":0,\\\"name\\\":"
     "\\\"é \\\\\\\" \\\\\\\\ \\\\/ \\\\u0001 \\\\u007f 中文 😀\\\",\\\"id\\\":\\\"a_B-9\\\"}],\\\"tickIntervalMs"
     "\\\":18446744073709551615,\\\"name\\\":\\\"\\\\u00e9\\\\ud83d\\\\ude00\\\\t\\\\u0000\\\",\\\"formatVersi"
     "on\\\":1}\"}",
     true,
     "\"{\\n  \\\"formatVersion\\\": 1,\\n  \\\"name\\\": \\\"é😀\\\\t\\\\u0000\\\",\\n  \\\"tickIntervalMs\\\""
     ": 18446744073709551615,\\n  \\\"devices\\\": [\\n    {\\n      \\\"id\\\": \\\"a_B-9\\\",\\n      \\\"na"
     "me\\\": \\\"é \\\\\\\" \\\\\\\\ / \\\\u0001 \x7f"
     " 中文 😀\\\",\\n      \\\"port\\\": 0,\\n      \\\"common"
     "Addr\\\": 65535,\\n      \\\"points\\\": [\\n        {\\n          \\\"ioa\\\": 16777215,\\n          \\"
     "\"kind\\\": \\\"float\\\",\\n          \\\"value\\\": 1e16,\\n          \\\"writable\\\": true\\n       "
     " },\\n        {\\n          \\\"ioa\\\": 2,\\n          \\\"kind\\\": \\\"scaled\\\",\\n          \\\"va"
     "lue\\\": -32768.0,\\n          \\\"writable\\\": false\\n        },\\n        {\\n          \\\"ioa\\\":"
     " 3,\\n          \\\"kind\\\": \\\"float\\\",\\n          \\\"value\\\": 0.1,\\n          \\\"writable\\"
     "\": false,\\n          \\\"simulation\\\": {\\n            \\\"kind\\\": \\\"sine\\\",\\n            \\"
     "\"periodMs\\\": 1,\\n            \\\"amplitude\\\": 1.5e-7,\\n            \\\"offset\\\": -0.0\\n       "
     "   }\\n        },\\n        {\\n          \\\"ioa\\\": 4,\\n          \\\"kind\\\": \\\"float\\\",\\n   "
     "       \\\"value\\\": 3.4028234663852886e38,\\n          \\\"writable\\\": false\\n        },\\n        "
     "{\\n          \\\"ioa\\\": 5,\\n          \\\"kind\\\": \\\"counter\\\",\\n          \\\"value\\\": -214"
     "7483648.0,\\n          \\\"writable\\\": false,\\n          \\\"simulation\\\": {\\n            \\\"kind"
     "\\\": \\\"randomWalk\\\",\\n            \\\"seed\\\": 18446744073709551615,\\n            \\\"min\\\": -"
     "1e300,\\n            \\\"max\\\": 1e300,\\n            \\\"maxStep\\\": 5e-324\\n          }\\n        }"
     "\\n      ]\\n    }\\n  ]\\n}\""},
    {"no stations",
     "{\"json\": \"{\\\"formatVersion\\\":1,\\\"name\\\":\\\"n\\\",\\\"tickIntervalMs\\\":500,\\\"devices\\\":"
     "[]}\"}",
     true,
     "\"{\\n  \\\"formatVersion\\\": 1,\\n  \\\"name\\\": \\\"n\\\",\\n  \\\"tickIntervalMs\\\": 500,\\n  \\\""
     "devices\\\": []\\n}\""},
    {"written pretty, every curve kind",
     "{\"json\": \"{\\n  \\\"formatVersion\\\": 1, \\\"name\\\": \\\"curves\\\", \\\"tickIntervalMs\\\": 100,"
     "\\n  \\\"devices\\\": [ { \\\"id\\\": \\\"s\\\", \\\"name\\\": \\\"s\\\", \\\"port\\\": 2404, \\\"common"
     "Addr\\\": 1, \\\"points\\\": [\\n    { \\\"ioa\\\": 1, \\\"kind\\\": \\\"single\\\", \\\"value\\\": 1, "
     "\\\"writable\\\": false, \\\"simulation\\\": { \\\"kind\\\": \\\"constant\\\", \\\"value\\\": 1 } },\\n "
     "   { \\\"ioa\\\": 2, \\\"kind\\\": \\\"double\\\", \\\"value\\\": 2.0, \\\"simulation\\\": { \\\"kind\\"
     "\": \\\"ramp\\\", \\\"min\\\": 0, \\\"max\\\": 10, \\\"step\\\": 0.25, \\\"periodMs\\\": 1000 } },\\n   "
     " { \\\"ioa\\\": 3, \\\"kind\\\": \\\"step\\\", \\\"value\\\": -64, \\\"simulation\\\": { \\\"kind\\\": "
     "\\\"pulse\\\", \\\"on\\\": 1, \\\"off\\\": 0, \\\"periodMs\\\": 2, \\\"duty\\\": 0.5 } },\\n    { \\\"io"
     "a\\\": 4, \\\"kind\\\": \\\"normalized\\\", \\\"value\\\": 32767, \\\"simulation\\\": { \\\"kind\\\": \\"
     "\"random\\\", \\\"seed\\\": 0, \\\"min\\\": -1, \\\"max\\\": 1 } },\\n    { \\\"ioa\\\": 5, \\\"kind\\\""
     ": \\\"bitstring\\\", \\\"value\\\": 4294967295 },\\n    { \\\"ioa\\\": 6, \\\"kind\\\": \\\"float\\\", "
     "\\\"value\\\": 123456789.125 },\\n    { \\\"ioa\\\": 7, \\\"kind\\\": \\\"float\\\", \\\"value\\\": 1e-7"
     " },\\n    { \\\"ioa\\\": 8, \\\"kind\\\": \\\"float\\\", \\\"value\\\": 100000000000000000000 }\\n  ] } "
     "]\\n}\"}",
     true,
     "\"{\\n  \\\"formatVersion\\\": 1,\\n  \\\"name\\\": \\\"curves\\\",\\n  \\\"tickIntervalMs\\\": 100,\\n "
     " \\\"devices\\\": [\\n    {\\n      \\\"id\\\": \\\"s\\\",\\n      \\\"name\\\": \\\"s\\\",\\n      \\\""
     "port\\\": 2404,\\n      \\\"commonAddr\\\": 1,\\n      \\\"points\\\": [\\n        {\\n          \\\"ioa"
     "\\\": 1,\\n          \\\"kind\\\": \\\"single\\\",\\n          \\\"value\\\": 1.0,\\n          \\\"writa"
     "ble\\\": false,\\n          \\\"simulation\\\": {\\n            \\\"kind\\\": \\\"constant\\\",\\n      "
     "      \\\"value\\\": 1.0\\n          }\\n        },\\n        {\\n          \\\"ioa\\\": 2,\\n          "
     "\\\"kind\\\": \\\"double\\\",\\n          \\\"value\\\": 2.0,\\n          \\\"writable\\\": false,\\n   "
     "       \\\"simulation\\\": {\\n            \\\"kind\\\": \\\"ramp\\\",\\n            \\\"min\\\": 0.0,\\"
     "n            \\\"max\\\": 10.0,\\n            \\\"step\\\": 0.25,\\n            \\\"periodMs\\\": 1000\\"
     "n          }\\n        },\\n        {\\n          \\\"ioa\\\": 3,\\n          \\\"kind\\\": \\\"step\\\""
     ",\\n          \\\"value\\\": -64.0,\\n          \\\"writable\\\": false,\\n          \\\"simulation\\\":"
     " {\\n            \\\"kind\\\": \\\"pulse\\\",\\n            \\\"on\\\": 1.0,\\n            \\\"off\\\": "
     "0.0,\\n            \\\"periodMs\\\": 2,\\n            \\\"duty\\\": 0.5\\n          }\\n        },\\n   "
     "     {\\n          \\\"ioa\\\": 4,\\n          \\\"kind\\\": \\\"normalized\\\",\\n          \\\"value\\"
     "\": 32767.0,\\n          \\\"writable\\\": false,\\n          \\\"simulation\\\": {\\n            \\\"ki"
     "nd\\\": \\\"random\\\",\\n            \\\"seed\\\": 0,\\n            \\\"min\\\": -1.0,\\n            \\"
     "\"max\\\": 1.0\\n          }\\n        },\\n        {\\n          \\\"ioa\\\": 5,\\n          \\\"kind\\"
     "\": \\\"bitstring\\\",\\n          \\\"value\\\": 4294967295.0,\\n          \\\"writable\\\": false\\n  "
     "      },\\n        {\\n          \\\"ioa\\\": 6,\\n          \\\"kind\\\": \\\"float\\\",\\n          \\"
     "\"value\\\": 123456789.125,\\n          \\\"writable\\\": false\\n        },\\n        {\\n          \\"
     "\"ioa\\\": 7,\\n          \\\"kind\\\": \\\"float\\\",\\n          \\\"value\\\": 1e-7,\\n          \\\""
     "writable\\\": false\\n        },\\n        {\\n          \\\"ioa\\\": 8,\\n          \\\"kind\\\": \\\"f"
     "loat\\\",\\n          \\\"value\\\": 1e20,\\n          \\\"writable\\\": false\\n        }\\n      ]\\n "
     "   }\\n  ]\\n}\""},
    {"a refused check",
     "{\"json\": \"{\\\"formatVersion\\\":1,\\\"name\\\":\\\"d\\\",\\\"tickIntervalMs\\\":500,\\\"devices\\\":"
     "[{\\\"id\\\":\\\"x\\\",\\\"name\\\":\\\"x\\\",\\\"port\\\":1,\\\"commonAddr\\\":1,\\\"points\\\":[{\\\"i"
     "oa\\\":1,\\\"kind\\\":\\\"single\\\",\\\"value\\\":0},{\\\"ioa\\\":1,\\\"kind\\\":\\\"single\\\",\\\"val"
     "ue\\\":1}]}]}\"}",
     false, "工程配置无效:设备 x IOA 重复:1"},
    {"a text that is not JSON",
     "{\"json\": \"{\\\"formatVersion\\\":1,\\\"name\\\":\\\"d\\\",\\n  \\\"devices\\\":[}\"}", false,
     "expected value at line 2 column 14"},
    {"a lone surrogate in the argument",
     "{\"json\":\"{\\\"formatVersion\\\":1,\\\"name\\\":\\\"\\ud800\\\",\\\"tickIntervalMs\\\":1,\\\"devices\\"
     "\":[]}\"}",
     false,
     "invalid args payload for command `set_iec_project`: [json.exception.parse_error.101] parse error at line"
     " 1, column 49: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be follo"
     "wed by U+DC00..U+DFFF; last read: '\"{\\\"formatVersion\\\":1,\\\"name\\\":\\\"\\ud800\\\"'"},
    {"a byte that is not UTF-8 in the argument",
     "{\"json\":\"{\\\"formatVersion\\\":1,\\\"name\\\":\\\"\xff"
     "\\\",\\\"tickIntervalMs\\\":1,\\\"devices\\"
     "\":[]}\"}",
     false,
     "invalid args payload for command `set_iec_project`: [json.exception.parse_error.101] parse error at line"
     " 1, column 42: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"{"
     "\\\"formatVersion\\\":1,\\\"name\\\":\\\"\xff'"},
    {"an argument that is not a text", "{\"json\":5}", false,
     "invalid args `json` for command `set_iec_project`: invalid type: integer `5`, expected a string"},
    {"the argument given twice: the last counts",
     "{\"json\":\"x\",\"json\":\"{\\\"formatVersion\\\":1,\\\"name\\\":\\\"n\\\",\\\"tickIntervalMs\\\":500,\\"
     "\"devices\\\":[]}\"}",
     true,
     "\"{\\n  \\\"formatVersion\\\": 1,\\n  \\\"name\\\": \\\"n\\\",\\n  \\\"tickIntervalMs\\\": 500,\\n  \\\""
     "devices\\\": []\\n}\""},
    {"white space and an argument the command does not read",
     "{\"other\":\"x\", \"json\" : \"{\\\"formatVersion\\\":1,\\\"name\\\":\\\"n\\\",\\\"tickIntervalMs\\\":50"
     "0,\\\"devices\\\":[]}\" }\n",
     true,
     "\"{\\n  \\\"formatVersion\\\": 1,\\n  \\\"name\\\": \\\"n\\\",\\n  \\\"tickIntervalMs\\\": 500,\\n  \\\""
     "devices\\\": []\\n}\""},
};

TEST(AppProjectText, StoredAndReadBackTextsAreExact) {
  Router router{{.events = std::make_shared<Events>(), .state = make_app_state(std::make_shared<Events>(), {})}};
  for (const auto& c : kStored) {
    SCOPED_TRACE(c.what);
    const Answer stored = invoke(router, "set_iec_project", c.body);
    EXPECT_EQ(stored.ok, c.ok);
    EXPECT_EQ(stored.text, c.answer);
    if (c.ok) {
      EXPECT_EQ(invoke(router, "get_iec_project").text, c.answer);
    }
  }
}

// The escaped answer is what nlohmann-json's dump writes, replacement characters included.
TEST(AppProjectText, AnswerStringIsTheDumpOfTheText) {
  const std::string ascii_run(40, 'a');
  const std::string cases[] = {
      "",
      "plain",
      "\"quoted\" \\ back/slash",
      "\b\f\n\r\t\x01\x1f\x7f",
      std::string("nul\0inside", 10),
      "é 中文 😀 \xef\xbf\xbd",
      // An escape just before, at and after a word of eight.
      "1234567\n",
      "12345678\n9",
      "123456789\"",
      ascii_run + "\x1b" + ascii_run,
      // Not UTF-8: a stray continuation, a lone lead byte, a cut sequence, an overlong form, an
      // encoded surrogate, a code point above U+10FFFF, a byte that is never UTF-8.
      "a\x80z",
      "a\xc3",
      "\xe4\xb8",
      ascii_run + "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xff" + ascii_run,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json_string(text), nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

// An argument object read on the short road (distinct text arguments) must be what nlohmann-json
// reads; everything else, refusals with their messages, is nlohmann-json's too.
TEST(AppProjectText, ArgumentsReadAsTheGeneralReaderReadsThem) {
  const std::string cases[] = {
      R"({"json":"x"})",
      " \t\r\n{ \"a\" : \"1\" ,\n\"b\":\"2\" } \n",
      R"({"path":"C:\\d\"ir\\","content":"a\"b\\","":""})",
      R"({"json":"\"\\\/\b\f\n\r\t"})",
      R"({"json":"\u0000\u00e9\u4E2D\uffff"})",
      R"({"json":"\ud83d\ude00"})",
      R"({"\uD83D\uDE00":"\uDBFF\uDFFF\ud800\udc00"})",
      "{\"json\":\"é 中文 😀\"}",
      "{\"json\":\"\x7f\"}",
      R"({})",
      "{\"a\":\"1\"}\n\r\t ",
      R"({"n":5,"t":"x"})",
      R"({"a":{"b":"c"}})",
      R"({"a":["x"]})",
      R"({"a":null})",
      // Refused: each with the general reader's message.
      R"({"json":"\ud800"})",
      R"({"json":"\udc00x"})",
      R"({"json":"\ude00\ud83d"})",
      R"({"json":"\ud83d\u0041"})",
      R"({"json":"\ud83d\ud83d"})",
      R"({"json":"\ud83d\n"})",
      R"({"json":"\ud83d\ude0"})",
      R"({"json":"\ud83d)",
      R"({"json":"\u12"})",
      R"({"json":"\u12g4"})",
      R"({"json":"\x"})",
      "{\"json\":\"a\tb\"}",
      std::string("{\"json\":\"a\0b\"}", 14),
      "{\"json\":\"\x1f\"}",
      "{\"js\non\":\"x\"}",
      R"({"json":"x\)",
      R"({"json":"x\")",
      R"({"json":"x\\)",
      "{\"json\":\"\xff\"}",
      "{\"json\":\"\xc0\xaf\"}",
      "{\"json\":\"\xe4\xb8\"}",
      "{\"json\":\"\xed\xa0\x80\"}",
      R"({"json":"x",})",
      R"({"json":"x")",
      R"({"json":"x"} x)",
      R"({"json":"x)",
      "\xef\xbb\xbf{\"json\":\"x\"}",
      "\f{\"json\":\"x\"}",
      "{\"json\":\"x\"}\v",
      "{\"json\"\u00a0:\"x\"}",
      R"(["json"])",
  };
  // Strings longer than a block of 64 bytes, their ends found past runs of backslashes that cross
  // one; and bytes that are not UTF-8 far into such a string, after its escapes.
  std::vector<std::string> bodies(std::begin(cases), std::end(cases));
  for (const std::string run : {"\\\\", "\\\"", "\\\\\\\"", "\\\\\\\\"}) {
    for (std::size_t lead : {60, 61, 62, 63, 64}) {
      bodies.push_back(R"({"json":"\n)" + std::string(lead, 'a') + run + R"(x","b":"\"y\\"})");
    }
  }
  bodies.push_back(R"({"json":"\n)" + std::string(100, 'a') + "\xe9" + std::string(100, 'b') + R"("})");
  bodies.push_back(R"({"json":"\n)" + std::string(100, 'a') + "\xc3\xa9\\u00e9\xa9" + R"("})");
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const ReadPayload read = read_payload(Payload::json(body));
    try {
      const auto expected = nlohmann::json::parse(body);
      EXPECT_TRUE(read.malformed.empty()) << read.malformed;
      ASSERT_TRUE(read.payload.has_value());
      EXPECT_EQ(*read.payload, expected);
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(read.malformed, e.what());
    }
    EXPECT_TRUE(read.repeated.empty());
  }
  // A repeated argument is noted, and the last one read; keys are compared as they read.
  for (const std::string body : {R"({"json":"a","json":"b"})", R"({"json":"a","j\u0073on":"b"})"}) {
    SCOPED_TRACE(body);
    const ReadPayload repeated = read_payload(Payload::json(body));
    EXPECT_EQ(repeated.repeated, (std::vector<std::pair<std::string, std::string>>{{"", "json"}}));
    EXPECT_EQ(*repeated.payload, nlohmann::json({{"json", "b"}}));
  }
}

// The page computes a store's base from the text it holds: both sides must agree byte for byte.
TEST(AppProjectBase, FingerprintsAreThoseThePageComputes) {
  std::ifstream in(VELK_APP_TESTS_DIR "/project_bases.json");
  ASSERT_TRUE(in) << "project_bases.json";
  const auto table = nlohmann::json::parse(in);
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    SCOPED_TRACE(row["what"].get<std::string>());
    EXPECT_EQ(project_base(row["text"].get<std::string>()), row["base"].get<std::string>());
  }
}

std::string store_body(const std::string& text, const char* base) {
  nlohmann::json body{{"json", text}};
  if (base) body["base"] = base;
  return body.dump();
}

// Every protocol's store: with the base of the project held it stores; with another base it is
// refused and the project stays; without one it stores whatever is held.
TEST(AppProjectBase, StoreIsRefusedUnlessItsBaseIsTheProjectHeld) {
  Router router{{.events = std::make_shared<Events>(), .state = make_app_state(std::make_shared<Events>(), {})}};
  const std::pair<const char*, const char*> commands[] = {{"get_project", "set_project"},
                                                          {"get_iec_project", "set_iec_project"},
                                                          {"get_dlt_project", "set_dlt_project"},
                                                          {"get_opcua_project", "set_opcua_project"}};
  const Answer changed = Answer::error(std::string(kProjectChangedElsewhere));
  for (const auto& [get, set] : commands) {
    SCOPED_TRACE(set);
    const Answer demo = invoke(router, get);
    const auto text = nlohmann::json::parse(demo.text).get<std::string>();
    const auto held = project_base(text);
    const auto stale = project_base(text + " ");

    EXPECT_EQ(invoke(router, set, store_body(text, stale.c_str())), changed);
    EXPECT_EQ(invoke(router, get), demo);
    // A mistyped base is the argument's error, never a store.
    EXPECT_FALSE(invoke(router, set, R"({"json":"{}","base":5})").ok);

    // Stored over the held project; the stored text's own base is the one held now.
    auto renamed = nlohmann::json::parse(text);
    renamed["name"] = "renamed by page A";
    const Answer a = invoke(router, set, store_body(renamed.dump(), held.c_str()));
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_NE(a, demo);
    EXPECT_EQ(invoke(router, get), a);
    // Page B read the demo too: its store is refused, page A's change stays.
    renamed["name"] = "renamed by page B";
    EXPECT_EQ(invoke(router, set, store_body(renamed.dump(), held.c_str())), changed);
    EXPECT_EQ(invoke(router, get), a);
    const auto a_text = nlohmann::json::parse(a.text).get<std::string>();
    EXPECT_TRUE(invoke(router, set, store_body(renamed.dump(), project_base(a_text).c_str())).ok);

    // Without a base, as scripts and older pages store: taken whatever is held.
    ASSERT_TRUE(invoke(router, set, store_body(text, nullptr)).ok);
    EXPECT_EQ(invoke(router, get), demo);
  }
}

}  // namespace
}  // namespace velk::app
