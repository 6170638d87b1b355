// What the step-by-step peers share: one JSON line per step on stdout, raw service requests, and
// the main wrapper that reports an escaped error as the step "main".
"use strict";

const { TimestampsToReturn, coerceNodeId } = require("node-opcua-client");
const { HistoryReadRequest } = require("node-opcua-types");

const out = (o) => console.log(JSON.stringify(o));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Sends a request as built, so that the server's own answer (not the client's checks) is seen.
function transact(session, request) {
  return new Promise((resolve, reject) =>
    session.performMessageTransaction(request, (err, response) => (err ? reject(err) : resolve(response))),
  );
}

// One node's HistoryRead result for the details, with source timestamps, as sent.
async function historyRead(session, details, nodeId) {
  const r = await transact(
    session,
    new HistoryReadRequest({
      historyReadDetails: details,
      timestampsToReturn: TimestampsToReturn.Source,
      releaseContinuationPoints: false,
      nodesToRead: [{ nodeId: coerceNodeId(nodeId) }],
    }),
  );
  return r.results[0];
}

async function step(name, body) {
  try {
    out({ step: name, ok: true, ...(await body()) });
  } catch (e) {
    out({ step: name, ok: false, error: String(e.stack || e.message || e) });
  }
}

// The status a refused request carries in its error text.
const refused = (e) => (String(e.message || e).match(/Bad\w+/) || [String(e)])[0];

function runMain(main) {
  main().catch((e) => {
    out({ step: "main", ok: false, error: String(e.stack || e) });
    process.exit(1);
  });
}

module.exports = { out, sleep, transact, historyRead, step, refused, runMain };
