// node-opcua's client against the limits of one of our servers: messages far larger than 64 KiB
// both ways and an answer beyond the client's own limit, a session table full of clients that went
// away, browse, query and history continuation points of many sessions, a secure channel the
// server refuses.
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
  BrowseNextRequest,
  BrowseRequest,
  HistoryReadRequest,
  QueryFirstRequest,
  QueryNextRequest,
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

// One request that needs a new continuation point, and one that continues (or releases) a point,
// for each kind: {status, point (the bytes or null), items handed out}.
const pointOf = (p) => (p && p.length ? p : null);
const statusOf = async (send) => {
  try {
    return await send();
  } catch (e) {
    return { status: refused(e), point: null, items: 0 };
  }
};
const historyRead = (job, session, release, point) =>
  statusOf(async () => {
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
        nodesToRead: [{ nodeId: coerceNodeId(job.node), continuationPoint: point }],
      }),
    );
    const x = r.results[0];
    const values = x.historyData && x.historyData.dataValues ? x.historyData.dataValues.length : 0;
    return { status: x.statusCode.name, point: pointOf(x.continuationPoint), items: values };
  });
const browseResult = (x) => ({
  status: x.statusCode.name,
  point: pointOf(x.continuationPoint),
  items: x.references ? x.references.length : 0,
});
const queryPage = (r, point) => ({
  status: r.responseHeader.serviceResult.name,
  point: pointOf(point),
  items: r.queryDataSets ? r.queryDataSets.length : 0,
});
const continuationKinds = {
  // The Server object has far more references than one per answer.
  browse: {
    advertisedBy: "ns=0;i=2735",
    take: (job, session) =>
      statusOf(async () => {
        const nodesToBrowse = [
          {
            nodeId: coerceNodeId("ns=0;i=2253"),
            browseDirection: BrowseDirection.Both,
            includeSubtypes: true,
            resultMask: 63,
          },
        ];
        const r = await transact(session, new BrowseRequest({ nodesToBrowse, requestedMaxReferencesPerNode: 1 }));
        return browseResult(r.results[0]);
      }),
    next: (job, session, point, release) =>
      statusOf(async () => {
        const r = await transact(
          session,
          new BrowseNextRequest({ releaseContinuationPoints: release, continuationPoints: [point] }),
        );
        return browseResult(r.results[0]);
      }),
    // A client that browses a tree a few references at a time and abandons each point (a node
    // collapsed half read): through the client's own browse, every answer still has references
    // and a point, however many it left behind.
    extra: async (job, session) => {
      session.requestedMaxReferencesPerNode = 2;
      const abandoned = [];
      for (let k = 0; k < 15; ++k) {
        const r = await session.browse({ nodeId: "ns=0;i=2253", browseDirection: BrowseDirection.Both });
        const point = !!pointOf(r.continuationPoint);
        abandoned.push({ status: r.statusCode.name, point, items: r.references.length });
      }
      return { abandoned };
    },
  },
  // Every variable of namespace 0, one data set per answer.
  query: {
    advertisedBy: "ns=0;i=2736",
    take: (job, session) =>
      statusOf(async () => {
        const r = await transact(
          session,
          new QueryFirstRequest({
            nodeTypes: [
              {
                typeDefinitionNode: coerceNodeId("ns=0;i=62"),
                includeSubTypes: true,
                dataToReturn: [
                  { relativePath: { elements: [] }, attributeId: AttributeIds.BrowseName, indexRange: null },
                ],
              },
            ],
            maxDataSetsToReturn: 1,
            maxReferencesToReturn: 0,
          }),
        );
        return queryPage(r, r.continuationPoint);
      }),
    next: (job, session, point, release) =>
      statusOf(async () => {
        const r = await transact(
          session,
          new QueryNextRequest({ releaseContinuationPoint: release, continuationPoint: point }),
        );
        return queryPage(r, r.revisedContinuationPoint);
      }),
  },
  // One value per answer of a node with five.
  history: {
    advertisedBy: "ns=0;i=2737",
    take: (job, session) => historyRead(job, session, false, null),
    next: (job, session, point, release) => historyRead(job, session, release, point),
    // A request that only releases, naming no point, reads nothing.
    extra: async (job, session) => {
      const { status, point, items } = await historyRead(job, session, true, null);
      return { releaseOnly: { status, point: !!point, items } };
    },
  },
};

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

  // A client that takes answers of at most 64 KiB watches texts that together pass that, and one
  // that alone does: the values come in several notification messages, the one too large as a
  // status, and the session goes on.
  large_notifications: async (job) =>
    withSession(
      job.endpoint,
      async (session) => {
        const subscription = await session.createSubscription2({
          requestedPublishingInterval: 100,
          requestedLifetimeCount: 100,
          requestedMaxKeepAliveCount: 10,
          maxNotificationsPerPublish: 0,
          publishingEnabled: true,
          priority: 1,
        });
        let messages = 0;
        subscription.on("raw_notification", (m) => {
          if ((m.notificationData || []).length > 0) ++messages;
        });
        const seen = {};
        for (const nodeId of job.texts) {
          const item = await subscription.monitor(
            { nodeId: coerceNodeId(nodeId), attributeId: AttributeIds.Value },
            { samplingInterval: 100, queueSize: 1, discardOldest: true },
            TimestampsToReturn.Both,
          );
          item.on("changed", (dv) => {
            if (nodeId in seen) return;
            const v = dv.value.value;
            seen[nodeId] = { status: dv.statusCode.name, length: typeof v === "string" ? v.length : null };
          });
        }
        for (let k = 0; k < 100 && Object.keys(seen).length < job.texts.length; ++k) await sleep(50);
        await subscription.terminate();
        const after = (await session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value })).statusCode.name;
        return { seen, messages, after };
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
  // gets a session, within job.within ms.
  sessions_of_gone_clients: async (job) => {
    const held = [];
    for (let k = 0; k < job.gone; ++k) held.push(holder(job.endpoint));
    await Promise.all(held.map((h) => h.ready));
    for (const h of held) h.child.kill("SIGKILL");
    await Promise.all(held.map((h) => h.exited));
    // The server learns of the closed sockets at its own pace, and keeps the sessions a while for
    // clients that come back: a bounded wait for that.
    let status = "none";
    for (let attempt = 0, until = Date.now() + job.within; Date.now() < until; ++attempt) {
      try {
        const state = await withSession(job.endpoint, async (session) =>
          (await session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value })).value.value,
        );
        return { status: "Good", state, attempts: attempt + 1 };
      } catch (e) {
        status = refused(e);
        await sleep(250);
      }
    }
    return { status };
  },

  // Many sessions each take the continuation points of one kind (job.kind: browse, query or
  // history) up to what the server advertises; then one session takes one more (a browse frees
  // that session's oldest point, the others are refused) and its second point and everyone else's
  // still serve. A point serves only its session, and a release hands out nothing and ends the
  // point.
  continuations: async (job) => {
    const kind = continuationKinds[job.kind];
    const client = OPCUAClient.create(options());
    await client.connect(job.endpoint);
    const sessions = [];
    try {
      for (let k = 0; k < job.sessions; ++k) sessions.push(await client.createSession());
      const advertised = (
        await sessions[0].read({ nodeId: kind.advertisedBy, attributeId: AttributeIds.Value })
      ).value.value;
      const points = [];
      for (const session of sessions) {
        const mine = [];
        for (let k = 0; k < advertised; ++k) {
          const r = await kind.take(job, session);
          if (r.point) mine.push(r.point);
        }
        points.push(mine);
      }
      const granted = points.map((p) => p.length);
      const summary = ({ status, point, items }) => ({ status, point: !!point, items });
      const last = sessions.length - 1;
      const beyond = summary(await kind.take(job, sessions[0]));
      const oldest = (await kind.next(job, sessions[0], points[0][0], false)).status;
      const ownAfter = summary(await kind.next(job, sessions[0], points[0][1], false));
      const othersAfter = sessions.slice(1).map((s, k) => kind.next(job, s, points[k + 1][0], false));
      const othersGood = (await Promise.all(othersAfter)).filter((r) => r.status === "Good" && r.items > 0).length;
      const foreign = (await kind.next(job, sessions[1], points[0][1], false)).status;
      const released = summary(await kind.next(job, sessions[last], points[last][1], true));
      const afterRelease = (await kind.next(job, sessions[last], points[last][1], false)).status;
      const again = summary(await kind.take(job, sessions[last]));
      const extra = kind.extra ? await kind.extra(job, sessions[last]) : {};
      return {
        advertised,
        granted,
        beyond,
        oldest,
        ownAfter,
        othersGood,
        foreign,
        released,
        afterRelease,
        again,
        ...extra,
      };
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
