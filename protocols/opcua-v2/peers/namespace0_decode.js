// Decodes UA Binary Variants with node-opcua: reads "<case name> <hex>" lines on stdin and prints one
// JSON line per case with the decoded value (structures through node-opcua's registered standard
// types), the structure names it recognised and the bytes left over.
"use strict";
const { BinaryStream } = require("node-opcua-binary-stream");
const { Variant } = require("node-opcua-variant");
require("node-opcua-types");  // registers the standard structures with the extension-object factory

const json = (v) => (v && typeof v.toJSON === "function" ? v.toJSON() : v);
const typeName = (v) => (v && v.constructor ? v.constructor.name : typeof v);

let input = "";
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", () => {
    for (const line of input.split("\n")) {
        const [name, hex] = line.trim().split(" ");
        if (!name) continue;
        const bytes = Buffer.from(hex || "", "hex");
        const stream = new BinaryStream(bytes);
        const out = { case: name };
        try {
            const v = new Variant();
            v.decode(stream);
            const values = Array.isArray(v.value) ? v.value : [v.value];
            out.types = values.map(typeName);
            out.value = Array.isArray(v.value) ? values.map(json) : json(v.value);
            out.left = bytes.length - stream.length;
        } catch (e) {
            out.error = String(e && e.message ? e.message : e);
        }
        console.log(JSON.stringify(out));
    }
});
