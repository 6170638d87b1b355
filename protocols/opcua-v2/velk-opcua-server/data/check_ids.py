#!/usr/bin/env python3
"""Fails where OPC UA server or simulator code names a namespace-0 node, encoding or service by number
instead of through the generated node_ids.hpp (node_ids::Server) or type_ids.hpp (type_ids::ReadRequest).

Flagged, with file:line, in code with comments and string literals removed:
  nodeid    a number as a namespace-0 NodeId: NodeId::numeric(0, 2253), NodeId{0, 85}, ns0(47),
            is_ns0(x, 40), write_ns0_numeric(out, 449), ExtensionObject::binary(864, ...)
  compare   a number compared with a namespace-0 id or type id: n.ns0_numeric() == 84, type_id != 446
  service   a request and response id pair, {631, 634, ...}: a known id of 256 or more, then that id + 3
  case      a case label that is a known id of 256 or more (smaller ids are also attribute ids, filter
            operators and enum values, so they are not told apart here)
  constant  a named integer constant whose value is a known id of 31 or more (below 31 the data type ids
            are also attribute ids, counts and flags)
A "known id" is one of node_ids.hpp or type_ids.hpp. In the codec (velk-opcua-core), which has no node
table, only type ids count as namespace-0 ids: its other NodeIds are sample data for the encoder. A number no table knows (an older alias a peer
sends) stays a named constant where it is used; a line that ends with NOLINT(literal-id) is not
reported: say there why.

  check_ids.py [PATH...]    scan files or folders (default: SCANNED below, less PENDING: the server and its fuzzer,
                            its tests, the codec's tests and fuzzers, the simulator, the OPC UA benchmarks
                            and app tests)
  check_ids.py --self-test  run the samples below
"""
import fnmatch
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[3]
SERVER = HERE.parent
CORE = SERVER.parent / "velk-opcua-core"
SCANNED = [SERVER / "src", SERVER / "include", SERVER / "tests", SERVER / "fuzz", CORE / "tests", CORE / "fuzz", ROOT / "tooling" / "opcua",
           *sorted((ROOT / "bench").glob("opcua_*.cpp")), *sorted((ROOT / "app" / "tests").glob("opcua_*.cpp"))]
# The codec's own code sees type_ids.hpp only: there a namespace-0 NodeId is flagged when it is a type id,
# and other numbers stay sample data (the codec has no node table).
TYPES_ONLY = [CORE]
NODE_TABLE = SERVER / "include" / "velk" / "opcua" / "node_ids.hpp"
TYPE_TABLE = CORE / "include" / "velk" / "opcua" / "type_ids.hpp"
SUFFIXES = (".cpp", ".hpp")
WAIVER = "NOLINT(literal-id)"
# Files (fnmatch patterns) whose ids are still being moved to the generated names; each leaves this
# list when it is done.
PENDING = []

NUM = r"(\d+)u?\b"
NODEID = [
    re.compile(r"\bnumeric\(\s*0\s*,\s*" + NUM),
    re.compile(r"\bNodeId(?:\s+\w+)?\s*\{\s*0\s*,\s*(?:std::uint32_t\s*\{\s*)?" + NUM),
    re.compile(r"(?<![\w:.])ns0\(\s*" + NUM + r"\s*\)"),
    re.compile(r"\bis_ns0\([^,()]+,\s*" + NUM),
    re.compile(r"\bwrite_ns0_numeric\([^,()]+,\s*" + NUM),
    re.compile(r"\bExtensionObject::binary\(\s*" + NUM),
]
COMPARE = [
    re.compile(r"(?:\bns0_numeric\(\)|\btype_id|\*\s*n)\s*[!=]=\s*" + NUM),
    re.compile(r"\b" + NUM + r"\s*[!=]=\s*(?:\w+\.)*(?:ns0_numeric\(\)|type_id)"),
]
SERVICE = re.compile(r"\{\s*" + NUM + r"\s*,\s*" + NUM)
CASE = re.compile(r"\bcase\s+" + NUM + r"\s*:")
CONSTANT = re.compile(r"\bconstexpr\s+(?:std::)?u?int(?:16|32|64)_t\s+(k\w+)\s*(?:=\s*|\{\s*)" + NUM)


def ids_of(table):
    return {int(n) for n in re.findall(r"constexpr std::uint32_t \w+ = (\d+);", table.read_text())}


def known_ids():
    return ids_of(NODE_TABLE) | ids_of(TYPE_TABLE)


RAW_STRING = re.compile(r'(?<![\w])(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')


def strip(text):
    """The code without comments, string and character literals; line breaks and columns kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            waived = WAIVER in text[i:j]
            out.append((" " + WAIVER if waived else "").ljust(j - i))
            i = j
        elif m := RAW_STRING.match(text, i):
            j = text.find(")" + m.group(1) + '"', m.end())
            j = n if j < 0 else j + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + (c if j < n and text[j] == c else ""))
            i = j + 1 if j < n and text[j] == c else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def findings(text, known, types_only=None):
    """types_only: the type ids, where code sees no node table; then only they count as namespace-0 ids."""
    found = []
    for number, line in enumerate(strip(text).split("\n"), 1):
        if WAIVER in line:
            continue
        for rule, patterns, floor in (("nodeid", NODEID, 1), ("compare", COMPARE, 1)):
            for p in patterns:
                for m in p.finditer(line):
                    if int(m.group(1)) >= floor and (types_only is None or int(m.group(1)) in types_only):
                        found.append((number, rule, m.group(1)))
        for m in SERVICE.finditer(line):
            if int(m.group(1)) >= 256 and int(m.group(1)) in known and int(m.group(2)) == int(m.group(1)) + 3:
                found.append((number, "service", f"{m.group(1)}, {m.group(2)}"))
        for m in CASE.finditer(line):
            if int(m.group(1)) >= 256 and int(m.group(1)) in known:
                found.append((number, "case", m.group(1)))
        for m in CONSTANT.finditer(line):
            if int(m.group(2)) >= 31 and int(m.group(2)) in known:
                found.append((number, "constant", f"{m.group(1)} = {m.group(2)}"))
    return found


def files(paths):
    for path in paths:
        if path.is_file():
            yield path
            continue
        for f in sorted(path.rglob("*")):
            if f.suffix in SUFFIXES and f.name != "node_ids.hpp":
                yield f


def scan(paths, skip_pending):
    known, types = known_ids(), ids_of(TYPE_TABLE)
    bad = 0
    for f in files(paths):
        try:
            rel = str(f.relative_to(SERVER))
        except ValueError:
            rel = None
        if skip_pending and rel and any(fnmatch.fnmatch(rel, p) for p in PENDING):
            continue
        codec = any(f.is_relative_to(p) for p in TYPES_ONLY)
        for line, rule, what in findings(f.read_text(), known, types if codec else None):
            print(f"{f.relative_to(ROOT)}:{line}: {rule}: {what}: name it through node_ids:: or type_ids::")
            bad += 1
    return bad


SAMPLES = [
    ("auto id = NodeId::numeric(0, 2253);", ["nodeid"]),
    ("NodeId x{0, std::uint32_t{85}};", ["nodeid"]),
    ("return ns0(47);", ["nodeid"]),
    ("if (is_ns0(r.reference_type_id, 40)) {}", ["nodeid"]),
    ("binary::write_ns0_numeric(body, 449);", ["nodeid"]),
    ("return ExtensionObject::binary(864, std::move(b));", ["nodeid"]),
    ("if (n && (*n == 84 || *n == 2253)) {}", ["compare", "compare"]),
    ("if (envelope->type_id != 446) {}", ["compare"]),
    ("if (id.ns0_numeric() == 2255) {}", ["compare"]),
    ("case 9027: return 1;", ["case"]),
    ("r.add({631, 634, true, read});", ["service"]),
    ("constexpr std::uint32_t kServerObject = 2253;", ["constant"]),
    ("constexpr std::uint32_t kHasSubtype{45};", ["constant"]),
    # Not ids, or not in namespace 0, or named already.
    ("auto id = NodeId::numeric(1, 2253);", []),
    ("auto id = NodeId::numeric(0, node_ids::Server);", []),
    ("case 10: case 11: return and_or();", []),
    ("std::array<int, 2> pair{1, 4};", []),
    ("case 2303: return Count;", []),
    ("constexpr std::uint32_t kMaxNotifications = 1000;", []),
    ("constexpr std::uint32_t kValueAttribute = 13;", []),
    ("constexpr std::size_t kReadSize = 4096;", []),
    ("// NodeId::numeric(0, 2253) in a comment", []),
    ('log("ns=0;i=2253 NodeId::numeric(0, 2253)");', []),
    ("auto id = NodeId::numeric(0, 2253);  // NOLINT(literal-id) the wire says so", []),
    ('auto j = R"x(NodeId::numeric(0, 2253) ")"x";', []),
    ('auto j = R"(\n  "a": 1\n)"; auto id = ns0(47);', ["nodeid"]),
]
# In the codec, which has no node table: only type ids are namespace-0 ids.
CODEC_SAMPLES = [
    ("auto id = NodeId::numeric(0, 2253);", []),
    ("EXPECT_EQ(NodeId::numeric(0, 255).encoded_size(), 2u);", []),
    ("return ExtensionObject::binary(811, std::move(b));", ["nodeid"]),
]


def self_test():
    known = known_ids()
    failed = 0
    for code, expected in SAMPLES:
        got = [rule for _, rule, _ in findings(code, known)]
        if got != expected:
            print(f"self-test: {code!r}: expected {expected}, got {got}")
            failed += 1
    types = ids_of(TYPE_TABLE)
    for code, expected in CODEC_SAMPLES:
        got = [rule for _, rule, _ in findings(code, known, types)]
        if got != expected:
            print(f"self-test (codec): {code!r}: expected {expected}, got {got}")
            failed += 1
    total = len(SAMPLES) + len(CODEC_SAMPLES)
    print(f"self-test: {total - failed} of {total} samples as expected")
    return 1 if failed else 0


def main():
    args = sys.argv[1:]
    if args == ["--self-test"]:
        return self_test()
    bad = scan([pathlib.Path(a).resolve() for a in args], False) if args else scan(SCANNED, True)
    if bad:
        print(f"{bad} namespace-0 id(s) by number", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
