// Compares our status-code table (name and value per row) with node-opcua's; exits non-zero on the
// first disagreement or on a name node-opcua does not know, so a mistyped code cannot slip in.
"use strict";
const fs = require("fs");
const { StatusCodes } = require("node-opcua-status-code");

const csv = process.argv[2];
const rows = fs.readFileSync(csv, "utf8").split("\n").filter((line) => /^0x/i.test(line));
let faults = 0;
for (const line of rows) {
    const [value, name] = line.split(",").map((s) => s.trim());
    const known = StatusCodes[name];
    if (!known) {
        console.error(`${name}: unknown to node-opcua`);
        faults++;
    } else if (known.value !== parseInt(value, 16)) {
        console.error(`${name}: ${value} here, 0x${known.value.toString(16).toUpperCase().padStart(8, "0")} in node-opcua`);
        faults++;
    }
}
console.log(`${rows.length} status codes compared, ${faults} differ`);
process.exit(faults === 0 && rows.length > 0 ? 0 : 1);
