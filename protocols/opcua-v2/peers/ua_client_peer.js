// node-opcua's client against one of our servers: argv[2] is a JSON job
//   {endpoint, policy, mode, certificate?, key? (DER files), pki (a folder of its own),
//    steps: [{op: "session", identity: {type, user?, password?, certificate?, key?}} |
//            {op: "endpoints"} | {op: "find_servers", serverUris?} |
//            {op: "read", nodes: [nodeId text], times?, waitMs?} (anonymous session, `times` reads
//              `waitMs` apart) | {op: "write", node, dataType, value} (anonymous session) |
//            {op: "event", timeoutMs?} (anonymous session: an event item on the Server object prints
//              {ready: true} at once when it is in place, then waits for one event that is no audit event)]}
// and one JSON line of results is printed per step, after the last: {ok, ...} or {ok: false, error}.
"use strict";
const {
  OPCUAClient,
  MessageSecurityMode,
  AttributeIds,
  DataType,
  ClientSubscription,
  ClientMonitoredItem,
  TimestampsToReturn,
  constructEventFilter,
} = require("node-opcua-client");
const { clientOptions, userIdentity } = require("./client_options");

// One event of the Server object's notifier, with the fields a user's event list shows.
async function oneEvent(session, timeoutMs) {
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100,
    requestedLifetimeCount: 600,
    requestedMaxKeepAliveCount: 10,
    publishingEnabled: true,
  });
  try {
    const fields = ["EventId", "EventType", "SourceName", "Message", "Severity"];
    const item = ClientMonitoredItem.create(
      sub,
      { nodeId: "i=2253", attributeId: AttributeIds.EventNotifier },
      { samplingInterval: 0, queueSize: 100, discardOldest: true, filter: constructEventFilter(fields) },
      TimestampsToReturn.Neither,
    );
    // The audit events of the client's own service calls are not the event it waits for.
    const got = new Promise((resolve) =>
      item.on("changed", (fields) => {
        if (fields[1].value.toString() !== "ns=0;i=2052") resolve(fields);
      }),
    );
    await new Promise((resolve, reject) => {
      item.on("initialized", resolve);
      item.on("err", (e) => reject(new Error(String(e))));
    });
    console.log(JSON.stringify({ ready: true }));
    const timer = new Promise((_, reject) => setTimeout(() => reject(new Error(`no event in ${timeoutMs} ms`)), timeoutMs));
    const [id, type, source, message, severity] = (await Promise.race([got, timer])).map((v) => v.value);
    return {
      eventId: Buffer.from(id).toString("hex"),
      eventType: type.toString(),
      sourceName: source,
      message: message.text,
      severity,
    };
  } finally {
    await sub.terminate();
  }
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  const options = await clientOptions(job, { requestedSessionTimeout: 60000 });
  const client = OPCUAClient.create(options);
  const out = [];
  try {
    await client.connect(job.endpoint);
  } catch (e) {
    console.log(JSON.stringify({ ok: false, stage: "connect", error: String(e.message || e) }));
    process.exit(0);
  }
  for (const step of job.steps) {
    try {
      if (step.op === "endpoints") {
        const eps = await client.getEndpoints();
        out.push({
          ok: true,
          endpoints: eps.map((e) => ({
            url: e.endpointUrl,
            mode: MessageSecurityMode[e.securityMode],
            policy: e.securityPolicyUri,
            tokens: e.userIdentityTokens.map((t) => t.policyId),
            profile: e.transportProfileUri,
            applicationUri: e.server.applicationUri,
          })),
        });
      } else if (step.op === "find_servers") {
        const servers = await client.findServers({ serverUris: step.serverUris || [] });
        out.push({
          ok: true,
          servers: servers.map((s) => ({ uri: s.applicationUri, discoveryUrls: s.discoveryUrls })),
        });
      } else if (step.op === "read") {
        const session = await client.createSession();
        const reads = [];
        for (let i = 0; i < (step.times || 1); i++) {
          if (i > 0) await new Promise((r) => setTimeout(r, step.waitMs || 0));
          const dvs = await session.read(step.nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
          reads.push(dvs.map((d) => ({ status: d.statusCode.name, type: DataType[d.value.dataType], value: d.value.value })));
        }
        await session.close();
        out.push({ ok: true, reads });
      } else if (step.op === "write") {
        const session = await client.createSession();
        const status = await session.write({
          nodeId: step.node,
          attributeId: AttributeIds.Value,
          value: { value: { dataType: DataType[step.dataType], value: step.value } },
        });
        await session.close();
        out.push({ ok: true, status: status.name });
      } else if (step.op === "event") {
        const session = await client.createSession();
        try {
          out.push({ ok: true, ...(await oneEvent(session, step.timeoutMs || 10000)) });
        } finally {
          await session.close();
        }
      } else if (step.op === "session") {
        const session = await client.createSession(userIdentity(step.identity));
        await session.close();
        out.push({ ok: true });
      }
    } catch (e) {
      out.push({ ok: false, error: String(e.message || e) });
    }
  }
  await client.disconnect();
  for (const r of out) console.log(JSON.stringify(r));
  process.exit(0);
}

main().catch((e) => {
  console.log(JSON.stringify({ ok: false, stage: "main", error: String(e.stack || e) }));
  process.exit(1);
});
