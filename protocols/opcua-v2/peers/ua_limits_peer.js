// node-opcua's client against the limits of one of our servers: messages far larger than 64 KiB
// both ways and an answer beyond the client's own limit, a session table full of clients that went
// away, history continuation points of many sessions, a secure channel the server refuses.
// argv[2] is a JSON job {endpoint, steps: [step names], and what the steps below read}; one JSON
// line {step, ok, ...} is printed per step.
"use strict";
const { spawn } = require("child_process");
const {
  OPCUAClient,
  AttributeIds,
  BrowseDirection,
  DataType,
  NodeClass,
  TimestampsToReturn,
  coerceNodeId,
} = require("node-opcua-client");
const {
  AddNodesRequest,
  BrowseRequest,
  HistoryReadRequest,
  ReadRawModifiedDetails,
  VariableAttributes,
} = require("node-opcua-types");
const { MessageBuilderBase } = require("node-opcua-transport");
const { clientOptions } = require("./client_options");

// The Error messages node-opcua's secure channel received. While a channel opens, node-opcua drops
// them in favour of the closed socket that follows, so they are taken where it decodes them.
const received = [];
const report = MessageBuilderBase.prototype._report_error;
MessageBuilderBase.prototype._report_error = function (statusCode, message) {
  received.push({ status: statusCode.name, reason: message });
  return report.call(this, statusCode, message);
};
const { out, transact, step, refused, runMain, sleep } = require("./steps");

const options = (extra) => ({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 }, ...extra });

async function withSession(endpoint, body, extra) {
  const client = OPCUAClient.create(options(extra));
  await client.connect(endpoint);
  try {
    const session = await client.createSession();
    try {
      return await body(session);
    } finally {
      await session.close().catch(() => {});
    }
  } finally {
    await client.disconnect();
  }
}

// One Browse of `count` nodes in one request: its answer holds every reference of each.
async function browseMany(session, nodeId, count) {
  const nodesToBrowse = Array.from({ length: count }, () => ({
    nodeId: coerceNodeId(nodeId),
    browseDirection: BrowseDirection.Both,
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63,
  }));
  const r = await transact(session, new BrowseRequest({ nodesToBrowse, requestedMaxReferencesPerNode: 0 }));
  return {
    status: r.responseHeader.serviceResult.name,
    results: r.results.length,
    references: r.results.reduce((n, x) => n + (x.references ? x.references.length : 0), 0),
  };
}

const steps = {
  // Answers of hundreds of KiB, and a request of about as much, on a client with default limits.
  large_messages: async (job) =>
    withSession(job.endpoint, async (session) => {
      const browse = await browseMany(session, "ns=0;i=2253", job.browse);
      const nodesToAdd = Array.from({ length: job.add }, (_, k) => ({
        parentNodeId: coerceNodeId("ns=0;i=85"),
        referenceTypeId: coerceNodeId("ns=0;i=35"),
        requestedNewNodeId: coerceNodeId(`ns=1;s=Added.${k}`),
        browseName: { namespaceIndex: 1, name: `Added.${k}` },
        nodeClass: NodeClass.Variable,
        nodeAttributes: new VariableAttributes({
          displayName: { text: `Added variable number ${k}` },
          description: { text: "a variable a client added, with a description to make the request larger" },
          value: { dataType: DataType.Double, value: k },
          dataType: coerceNodeId("ns=0;i=11"),
          valueRank: -1,
          accessLevel: 3,
          userAccessLevel: 3,
        }),
        typeDefinition: coerceNodeId("ns=0;i=63"),
      }));
      const added = await transact(session, new AddNodesRequest({ nodesToAdd }));
      const last = await session.read({ nodeId: `ns=1;s=Added.${job.add - 1}`, attributeId: AttributeIds.Value });
      return {
        browse,
        added: added.results.filter((r) => r.statusCode.name === "Good").length,
        last: last.value.value,
      };
    }),

  // A client that takes answers of at most 64 KiB: the large Browse is refused with a status, and
  // the same session goes on.
  response_too_large: async (job) =>
    withSession(
      job.endpoint,
      async (session) => {
        let browse;
        try {
          browse = (await browseMany(session, "ns=0;i=2253", job.browse)).status;
        } catch (e) {
          browse = refused(e);
        }
        const small = await browseMany(session, "ns=0;i=2253", 1);
        return { browse, after: small.status };
      },
      { transportSettings: { maxMessageSize: 65536, receiveBufferSize: 65536, sendBufferSize: 65536 } },
    ),

  // A client the secured endpoint does not trust is told so before its connection closes.
  refused_channel: async (job) => {
    const client = OPCUAClient.create(await clientOptions(job.client, { endpointMustExist: false }));
    try {
      await client.connect(job.endpoint);
      await client.disconnect();
      return { connected: true };
    } catch (e) {
      return { connected: false, error: String(e.message || e), received };
    }
  },

  // Clients that fill the session table and vanish without closing anything; a new client still
  // gets a session.
  sessions_of_gone_clients: async (job) => {
    const held = [];
    for (let k = 0; k < job.gone; ++k) held.push(holder(job.endpoint));
    await Promise.all(held.map((h) => h.ready));
    for (const h of held) h.child.kill("SIGKILL");
    await Promise.all(held.map((h) => h.exited));
    // The server learns of the closed sockets at its own pace: a short, bounded wait for that.
    let status = "none";
    for (let attempt = 0; attempt < 20; ++attempt) {
      try {
        const state = await withSession(job.endpoint, async (session) =>
          (await session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value })).value.value,
        );
        return { status: "Good", state, attempts: attempt + 1 };
      } catch (e) {
        status = refused(e);
        await sleep(100);
      }
    }
    return { status };
  },

  // Many sessions each take their ten history continuation points; the eleventh of one is refused,
  // and a request that only releases reads nothing.
  history_continuations: async (job) => {
    const client = OPCUAClient.create(options());
    await client.connect(job.endpoint);
    const sessions = [];
    try {
      for (let k = 0; k < job.sessions; ++k) sessions.push(await client.createSession());
      const read = async (session, release) => {
        const r = await transact(
          session,
          new HistoryReadRequest({
            historyReadDetails: new ReadRawModifiedDetails({
              isReadModified: false,
              startTime: new Date(job.from - 1000),
              endTime: new Date(job.from + 60000),
              numValuesPerNode: 1,
              returnBounds: false,
            }),
            timestampsToReturn: TimestampsToReturn.Source,
            releaseContinuationPoints: release,
            nodesToRead: [{ nodeId: coerceNodeId(job.node) }],
          }),
        );
        const x = r.results[0];
        return {
          status: x.statusCode.name,
          point: !!(x.continuationPoint && x.continuationPoint.length),
          values: x.historyData && x.historyData.dataValues ? x.historyData.dataValues.length : 0,
        };
      };
      const granted = [];
      for (const session of sessions) {
        let n = 0;
        for (let k = 0; k < 10; ++k) if ((await read(session, false)).point) ++n;
        granted.push(n);
      }
      const eleventh = await read(sessions[0], false);
      const releaseOnly = await read(sessions[sessions.length - 1], true);
      const advertised = (
        await sessions[0].read({ nodeId: "ns=0;i=2737", attributeId: AttributeIds.Value })
      ).value.value;
      return { granted, eleventh, releaseOnly, advertised };
    } finally {
      for (const s of sessions) await s.close().catch(() => {});
      await client.disconnect();
    }
  },
};

// A child process holding one activated session (it never closes it) until it is killed.
function holder(endpoint) {
  const child = spawn(process.execPath, [__filename, JSON.stringify({ hold: endpoint })], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let text = "";
  const ready = new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      text += d;
      if (text.includes("held")) resolve();
    });
    child.on("exit", () => reject(new Error(`holder ended before its session: ${text}`)));
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return { child, ready, exited };
}

async function hold(endpoint) {
  const client = OPCUAClient.create(options({ requestedSessionTimeout: 600000 }));
  await client.connect(endpoint);
  await client.createSession();
  console.log("held");
  await new Promise(() => {});
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  if (job.hold) return hold(job.hold);
  for (const name of job.steps) await step(name, () => steps[name](job));
  process.exit(0);
}

runMain(main);
