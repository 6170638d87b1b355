// node-opcua's client against one of our servers: argv[2] is a JSON job
//   {endpoint, policy, mode, certificate?, key? (DER files), applicationUri? (the client's own, as
//    its certificate names it), pki (a folder of its own),
//    steps: [{op: "session", identity: {type, user?, password?, certificate?, key?}} |
//            {op: "endpoints"} | {op: "find_servers", serverUris?} |
//            {op: "read", nodes: [nodeId text], times?, waitMs?} (anonymous session, `times` reads
//              `waitMs` apart) | {op: "write", node, dataType, value} (anonymous session) |
//            {op: "event", timeoutMs?} (anonymous session: an event item on the Server object prints
//              {ready: true} at once when it is in place, then waits for one event that is no audit event) |
//            {op: "delete", nodes: [nodeId text], add?: nodeId text} (anonymous session: adds a Variable
//              under the Objects folder when asked, then deletes each node with its children, the added
//              one last, and reads the Value of each) |
//            {op: "certificates"} (the server certificate of the endpoints as node-opcua reads it, and
//              the codes of the warnings node-opcua logged since it started)]}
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
const { AddNodesRequest, DeleteNodesRequest, VariableAttributes } = require("node-opcua-types");
const { exploreCertificate } = require("node-opcua-crypto");
const { clientOptions, userIdentity } = require("./client_options");

// node-opcua's own warnings (its checks of certificates among them), kept for the "certificates" step.
const warnings = [];
require("node-opcua-debug").setWarningLogger((_context, ...args) => warnings.push(args.map(String).join(" ")));

function transact(session, request) {
  return new Promise((resolve, reject) =>
    session.performMessageTransaction(request, (err, response) => (err ? reject(err) : resolve(response))),
  );
}

function certificateFacts(der) {
  const tbs = exploreCertificate(der).tbsCertificate;
  const ext = tbs.extensions || {};
  const flags = (o) => Object.keys(o || {}).filter((k) => o[k] === true);
  return {
    commonName: tbs.subject.commonName,
    uri: ext.subjectAltName ? ext.subjectAltName.uniformResourceIdentifier : null,
    keyUsage: flags(ext.keyUsage),
    extKeyUsage: flags(ext.extKeyUsage),
    ca: ext.basicConstraints ? !!ext.basicConstraints.cA : null,
  };
}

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
  const options = await clientOptions(job, {
    requestedSessionTimeout: 60000,
    ...(job.applicationUri ? { applicationUri: job.applicationUri } : {}),
  });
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
      } else if (step.op === "delete") {
        const session = await client.createSession();
        let added = null;
        if (step.add) {
          const r = await transact(
            session,
            new AddNodesRequest({
              nodesToAdd: [
                {
                  parentNodeId: "ns=0;i=85",
                  referenceTypeId: "ns=0;i=35",
                  requestedNewNodeId: step.add,
                  browseName: { namespaceIndex: 1, name: "ClientAdded" },
                  nodeClass: 2,
                  nodeAttributes: new VariableAttributes({
                    displayName: { text: "ClientAdded" },
                    value: { dataType: DataType.Double, value: 1 },
                    dataType: "ns=0;i=11",
                    valueRank: -1,
                    accessLevel: 3,
                    userAccessLevel: 3,
                  }),
                  typeDefinition: "ns=0;i=63",
                },
              ],
            }),
          );
          added = r.results[0].statusCode.name;
        }
        const nodes = step.add ? [...step.nodes, step.add] : step.nodes;
        const deleted = await transact(
          session,
          new DeleteNodesRequest({ nodesToDelete: nodes.map((nodeId) => ({ nodeId, deleteTargetReferences: true })) }),
        );
        const reads = await session.read(nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
        await session.close();
        out.push({
          ok: true,
          added,
          deleted: deleted.results.map((s) => s.name),
          reads: reads.map((d) => d.statusCode.name),
        });
      } else if (step.op === "certificates") {
        const eps = await client.getEndpoints();
        const secured = eps.find((e) => e.serverCertificate && e.serverCertificate.length);
        out.push({
          ok: true,
          server: secured ? certificateFacts(secured.serverCertificate) : null,
          warnings: [...new Set(warnings.join("\n").match(/NODE-OPCUA-W\d+/g) || [])],
        });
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
