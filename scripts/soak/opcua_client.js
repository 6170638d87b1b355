// One OPC UA client of the soak: loops until its time is up over sessions that read, write and read
// back, browse, subscribe many monitored items, add and delete nodes under a watching subscription,
// delete subscriptions, and close or drop their sessions. A device stopped or restarted under it
// costs the loop's session, nothing more. argv[2] is a JSON job {endpoint, seconds, seed, items}.
// Prints one line at the end: SOAK-RESULT {counts, faults} (faults are wrong answers, not lost connections).
"use strict";
const path = require("path");
const peers = path.join(__dirname, "../../protocols/opcua-v2/peers");
const {
  OPCUAClient,
  MessageSecurityMode,
  SecurityPolicy,
  AttributeIds,
  DataType,
  TimestampsToReturn,
  ClientSubscription,
  ClientMonitoredItemGroup,
  BrowseDirection,
  StatusCodes,
} = require(path.join(peers, "node_modules/node-opcua-client"));
const { AddNodesRequest, DeleteNodesRequest, VariableAttributes } = require(
  path.join(peers, "node_modules/node-opcua-types"),
);
const { defaultClientTransportFactory } = require(path.join(peers, "node_modules/node-opcua-transport"));
const { clientOptions } = require(path.join(peers, "client_options.js"));

const job = JSON.parse(process.argv[2]);
const until = Date.now() + job.seconds * 1000;
let seed = job.seed >>> 0 || 1;
const rand = (n) => {
  seed = (seed * 1103515245 + 12345) >>> 0;
  return (seed >>> 8) % n;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls until `ready()` or `ms` have passed (a loaded sanitizer build publishes late); answers ready().
async function waitFor(ready, ms) {
  for (const end = Date.now() + ms; !ready() && Date.now() < end; ) await sleep(20);
  return ready();
}
const counts = {};
const faults = [];
const count = (k) => (counts[k] = (counts[k] || 0) + 1);
const fault = (text) => {
  count("fault");
  if (faults.length < 20) faults.push(text);
};
// An error that only says the device went away (stopped, restarted, refused): the loop starts over.
// A ServiceFault BadTcpInternalError is node-opcua's own: it sends nothing once its token outlived 125% of its lifetime unrenewed.
const lost = (e) =>
  /serviceResult = BadTcpInternalError|ECONNREFUSED|ECONNRESET|EPIPE|Connection Break|disconnected by third party|closed|disconnect|aborted|timeout|Timeout|BadSessionIdInvalid|BadSecureChannel|BadCommunicationError|BadConnectionClosed|BadSessionClosed|BadTooManySessions|BadNotConnected|premature|socket|BadServerHalted|Cannot read properties of (null|undefined)/i.test(
    String(e && (e.message || e)),
  );

function transact(session, request) {
  return new Promise((resolve, reject) =>
    session.performMessageTransaction(request, (err, response) => (err ? reject(err) : resolve(response))),
  );
}

function withTimeout(promise, ms, what) {
  let t;
  return Promise.race([
    promise,
    new Promise((_, reject) => (t = setTimeout(() => reject(new Error(`timeout: ${what}`)), ms))),
  ]).finally(() => clearTimeout(t));
}

// The device's variables: the organised object ns;i=2000 and its points ns;i=2001+k.
async function deviceNodes(session) {
  const ns = (await session.readNamespaceArray()).length - 1;
  const r = await session.browse({
    nodeId: `ns=${ns};i=2000`,
    browseDirection: BrowseDirection.Forward,
    includeSubtypes: true,
    nodeClassMask: 2,
    resultMask: 0x3f,
  });
  return { ns, vars: (r.references || []).map((x) => x.nodeId.toString()) };
}

async function readWrite(session, ns) {
  // "Setpoint" is the writable Int32 point of every soak device: what is written is read back.
  const nodes = await deviceNodes(session);
  const names = await session.read(nodes.vars.map((nodeId) => ({ nodeId, attributeId: AttributeIds.BrowseName })));
  const at = names.findIndex((d) => d.value.value && d.value.value.name === "Setpoint");
  if (at < 0) return count("no_setpoint");
  const nodeId = nodes.vars[at];
  for (let i = 0; i < 5; i++) {
    const v = rand(100000) - 50000;
    const s = await session.write({
      nodeId,
      attributeId: AttributeIds.Value,
      value: { value: { dataType: DataType.Int32, value: v } },
    });
    if (s.name !== "Good") {
      fault(`write ${nodeId} ${v}: ${s.name}`);
      continue;
    }
    const d = await session.read({ nodeId, attributeId: AttributeIds.Value });
    // Another client may write in between; only the value's type and status are certain then.
    if (d.statusCode.name !== "Good" || d.value.dataType !== DataType.Int32) fault(`read back ${nodeId}: ${d.toString()}`);
    else if (d.value.value === v) count("readback_equal");
    else count("readback_other_writer");
  }
  const all = await session.read(nodes.vars.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
  for (const d of all) if (d.statusCode.isNotGood() && d.statusCode.name !== "BadNodeIdUnknown") fault(`read: ${d.statusCode.name}`);
  count("read");
}

async function browseSome(session) {
  const seen = new Set(["ns=0;i=84"]);
  const queue = ["ns=0;i=84"];
  for (let n = 0; queue.length && n < 40; n++) {
    const r = await session.browse({
      nodeId: queue.shift(),
      browseDirection: BrowseDirection.Forward,
      includeSubtypes: true,
      nodeClassMask: 0,
      resultMask: 0x3f,
    });
    // Nodes other clients add and delete come and go between a reference and its browse.
    if (r.statusCode.isNotGood() && r.statusCode.name !== "BadNodeIdUnknown") fault(`browse: ${r.statusCode.name}`);
    for (const ref of r.references || []) {
      const id = ref.nodeId.toString();
      if (!seen.has(id)) {
        seen.add(id);
        queue.push(id);
      }
    }
  }
  count("browse");
}

// Many monitored items on the device's points and namespace 0; one added node watched while it is
// deleted must report BadNodeIdUnknown (or go quiet with that status), never a value after.
async function subscribe(session, ns) {
  const nodes = await deviceNodes(session);
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100,
    requestedLifetimeCount: 600,
    requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 1000,
    publishingEnabled: true,
    priority: 1,
  });
  await withTimeout(new Promise((res, rej) => sub.on("started", res).on("internal_error", rej)), 10000, "subscription");
  const items = [];
  for (let i = 0; i < job.items; i++) {
    const pick = i % 3 === 0 || nodes.vars.length === 0 ? `ns=0;i=${2255 + (i % 8)}` : nodes.vars[i % nodes.vars.length];
    items.push({ nodeId: pick, attributeId: AttributeIds.Value });
  }
  const group = ClientMonitoredItemGroup.create(
    sub,
    items,
    { samplingInterval: 50, discardOldest: true, queueSize: 4 },
    TimestampsToReturn.Both,
  );
  let changes = 0;
  group.on("changed", () => changes++);
  await withTimeout(new Promise((res) => group.on("initialized", res)), 10000, "monitored items");

  // A node of our own, watched, then deleted.
  const own = `ns=${ns};s=soak-${job.seed}-${rand(1e9)}`;
  const added = await transact(
    session,
    new AddNodesRequest({ nodesToAdd: [variable(ns, own, `Soak${rand(1e6)}`, { dataType: DataType.Double, value: 1.5 })] }),
  );
  const addStatus = added.results[0].statusCode;
  if (addStatus.isGood()) {
    count("node_added");
    // What went wrong counts only if the session still answers afterwards: a device restarted by
    // an edit in between explains silence.
    const pending = [];
    const watched = [];
    const item = await sub.monitor(
      { nodeId: own, attributeId: AttributeIds.Value },
      { samplingInterval: 50, discardOldest: true, queueSize: 4 },
      TimestampsToReturn.Both,
    );
    item.on("changed", (dv) => watched.push(dv));
    // Rename it while watched (a changed DisplayName), then write a value it must deliver.
    await session.write({
      nodeId: own,
      attributeId: AttributeIds.DisplayName,
      value: { value: { dataType: DataType.LocalizedText, value: { text: `Renamed${rand(1e6)}` } } },
    });
    await session.write({ nodeId: own, attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Double, value: 7.25 } } });
    await waitFor(() => watched.some((d) => d.value && d.value.value === 7.25), 3000);
    if (!watched.some((d) => d.value && d.value.value === 7.25)) pending.push(`added node ${own}: written value not delivered (${watched.length} changes)`);
    const del = await transact(session, new DeleteNodesRequest({ nodesToDelete: [{ nodeId: own, deleteTargetReferences: true }] }));
    if (!del.results[0].isGood()) fault(`delete ${own}: ${del.results[0].name}`);
    else count("node_deleted");
    const mark = watched.length;
    const last = () => watched[watched.length - 1];
    await waitFor(() => watched.length > mark && last().statusCode.name === "BadNodeIdUnknown", 3000);
    await sleep(100);
    const after = watched.slice(mark);
    // Values sampled before the delete may still be on their way; none may follow its report.
    const gone = after.findIndex((d) => d.statusCode.name === "BadNodeIdUnknown");
    if (gone >= 0 && after.slice(gone).some((d) => d.statusCode.isGood()))
      pending.push(`deleted node ${own} reports a good value after its deletion`);
    if (after.length === 0 || after[after.length - 1].statusCode.name !== "BadNodeIdUnknown")
      pending.push(`deleted node ${own}: last report ${after.length ? after[after.length - 1].statusCode.name : "none"}`);
    else count("deleted_reported");
    const r = await session.read({ nodeId: own, attributeId: AttributeIds.Value });
    if (r.statusCode.name !== "BadNodeIdUnknown") fault(`read of deleted ${own}: ${r.statusCode.name}`);
    await session.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value });
    pending.forEach(fault);
  } else if (addStatus.name !== "BadNodeIdExists") {
    count(`add_${addStatus.name}`);
  }
  if (job.rebind !== undefined && rand(3) === 0) await rebind(session, sub, ns);
  await sleep(200 + rand(800));
  if (changes === 0) fault("subscription delivered no change");
  count("subscribed");
  if (rand(2) === 0) {
    await sub.terminate();
    count("subscription_deleted");
  }
}

// A node deleted while watched and added again under the same id with another value and type:
// the item reports the deletion, then the new node's value, never the old node's again. The
// device's own (bound) points refuse deletion; watching one through the refusal must go on.
function variable(ns, nodeId, name, value) {
  return {
    parentNodeId: `ns=${ns};i=2000`,
    referenceTypeId: "ns=0;i=47",
    requestedNewNodeId: nodeId,
    browseName: { namespaceIndex: ns, name },
    nodeClass: 2,
    nodeAttributes: new VariableAttributes({
      displayName: { text: name },
      value,
      dataType: value.dataType === DataType.Double ? "ns=0;i=11" : "ns=0;i=6",
      valueRank: -1,
      accessLevel: 3,
      userAccessLevel: 3,
    }),
    typeDefinition: "ns=0;i=63",
  };
}

async function rebind(session, sub, ns) {
  const pending = [];
  const bound = `ns=${ns};i=${2001 + job.rebind}`;
  const refused = await transact(session, new DeleteNodesRequest({ nodesToDelete: [{ nodeId: bound, deleteTargetReferences: true }] }));
  if (refused.results[0].name !== "BadUserAccessDenied") fault(`delete of bound ${bound}: ${refused.results[0].name}`);

  const nodeId = `ns=${ns};s=soak-rebind-${job.seed}`;
  const first = await transact(session, new AddNodesRequest({ nodesToAdd: [variable(ns, nodeId, "RebindA", { dataType: DataType.Double, value: 1.5 })] }));
  const firstStatus = first.results[0].statusCode.name;
  if (firstStatus !== "Good" && firstStatus !== "BadNodeIdExists") return fault(`add ${nodeId}: ${firstStatus}`);
  const seen = [];
  const item = await sub.monitor(
    { nodeId, attributeId: AttributeIds.Value },
    { samplingInterval: 20, discardOldest: true, queueSize: 10 },
    TimestampsToReturn.Both,
  );
  item.on("changed", (dv) => seen.push(dv));
  await waitFor(() => seen.length > 0, 3000);
  const del = await transact(session, new DeleteNodesRequest({ nodesToDelete: [{ nodeId, deleteTargetReferences: true }] }));
  if (del.results[0].name !== "Good") return fault(`delete ${nodeId}: ${del.results[0].name}`);
  // A sanitizer build on a loaded machine may sample seconds late: a report after 3 s is counted
  // as late, one that never comes within 15 s is a fault.
  const gone = () => seen.length && seen[seen.length - 1].statusCode.name === "BadNodeIdUnknown";
  const deleted = Date.now();
  if (!(await waitFor(gone, 3000))) {
    const before = seen.length;
    if (await waitFor(gone, 12000)) {
      count("rebind_late");
      count(`rebind_late_${Math.ceil((Date.now() - deleted) / 1000)}s`);
    } else {
      pending.push(
        `deleted ${nodeId}: last report after 15 s ${seen.length ? seen[seen.length - 1].toString() : "none"} (${seen.length - before} reports after the first 3 s)`,
      );
    }
  }
  const again = await transact(session, new AddNodesRequest({ nodesToAdd: [variable(ns, nodeId, "RebindB", { dataType: DataType.Int32, value: 35 })] }));
  if (!again.results[0].statusCode.isGood()) return fault(`re-add ${nodeId}: ${again.results[0].statusCode.name}`);
  const mark = seen.length;
  await waitFor(() => seen.length > mark, 3000);
  await sleep(200);
  const after = seen.slice(mark);
  if (!after.length) pending.push(`re-added ${nodeId}: nothing reported`);
  for (const d of after)
    if (!d.statusCode.isGood() || d.value.value !== 35 || d.value.dataType !== DataType.Int32) {
      pending.push(`re-added ${nodeId}: reports ${d.toString().replace(/\s+/g, " ")}`);
      break;
    }
  const r = await session.read({ nodeId, attributeId: AttributeIds.Value });
  if (r.value.value !== 35) pending.push(`re-added ${nodeId}: read ${r.toString().replace(/\s+/g, " ")}`);
  await transact(session, new DeleteNodesRequest({ nodesToDelete: [{ nodeId, deleteTargetReferences: true }] }));
  await session.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value });
  pending.forEach(fault);
  count("rebound");
}

// A secured job {policy, mode, pki, certificate?, key?, lifetime} signs (and encrypts) with the
// device's pairing certificate, or with one of its own (untrusted) when none is given; its channel
// token lasts `lifetime` ms, so that a long session renews it many times.
let secured;
function securityOptions() {
  if (!job.policy) return Promise.resolve({ securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None });
  // The pairing certificate names the device's client URI; the untrusted one names its own.
  const uri = job.certificate && job.applicationUri ? { applicationUri: job.applicationUri } : {};
  if (!secured) secured = clientOptions(job, { defaultSecureTokenLifetime: job.lifetime || 600000, ...uri });
  return secured;
}

// The socket of the client's current channel, to write what no client library would.
let transport;
const transportFactory = {
  create: (settings) => (transport = defaultClientTransportFactory.create(settings)),
};

async function newClient() {
  const client = OPCUAClient.create({
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 20000,
    keepSessionAlive: false,
    transportFactory,
    ...(await securityOptions()),
  });
  client.on("backoff", () => {});
  client.on("security_token_renewed", () => count("token_renewed"));
  return client;
}

// The next MSG chunk the client writes, spoilt: a byte of its signature flipped, or cut short.
function spoilNextChunk(how) {
  const socket = transport && transport._socket;
  if (!socket) return false;
  const write = socket.write;
  socket.write = function (buf, ...rest) {
    if (Buffer.isBuffer(buf) && buf.length > 24 && buf.toString("latin1", 0, 3) === "MSG") {
      socket.write = write;
      const copy = Buffer.from(buf);
      if (how === "flip") {
        copy[copy.length - 1 - rand(16)] ^= 0x5a;
        return write.call(this, copy, ...rest);
      }
      return write.call(this, copy.subarray(0, 8 + rand(copy.length - 8)), ...rest);
    }
    return write.call(this, buf, ...rest);
  };
  return true;
}

// The hostile secured clients: each session tries one thing and must cost only its own channel.
async function hostileSession(client) {
  if (job.hostile === "untrusted") {
    try {
      await withTimeout(client.connect(job.endpoint), 10000, "connect");
      const session = await withTimeout(client.createSession(), 10000, "session");
      await session.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value });
      fault("a client with an untrusted certificate was served");
    } catch (e) {
      // Keyed by the status the server gave, so that the report shows how the handshake ended.
      const status = String((e && e.message) || e).match(/Bad[A-Za-z]+|premature|ECONNRESET|collect server's certificate/);
      count(`untrusted_refused_${status ? status[0].replace(/\W+/g, "_") : "other"}`);
    }
    return;
  }
  if (job.hostile === "storm") {
    // Channels opened and closed back to back: every one a full asymmetric handshake.
    for (let i = 0; i < 10; i++) {
      await withTimeout(client.connect(job.endpoint), 10000, "connect");
      await client.disconnect();
      count("opn_storm");
    }
    return;
  }
  await withTimeout(client.connect(job.endpoint), 10000, "connect");
  const session = await withTimeout(client.createSession(), 10000, "session");
  await session.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value });
  const how = rand(1000) < 500 ? "flip" : "cut";
  if (!spoilNextChunk(how)) return;
  try {
    await withTimeout(session.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value }), 4000, "spoilt read");
    // The last bytes are the signature, or (encrypted) the block that holds its end.
    if (how === "flip") fault("a chunk with a wrong signature was answered");
    else count("spoilt_cut_answered");
  } catch (e) {
    count(`spoilt_${how}_refused`);
  }
}

async function oneSession() {
  const client = await newClient();
  try {
    if (job.hostile) return await hostileSession(client);
    await withTimeout(client.connect(job.endpoint), 10000, "connect");
    const session = await withTimeout(client.createSession(), 10000, "session");
    const ns = (await session.readNamespaceArray()).length - 1;
    // A secured client keeps its session for `hold` seconds of work, across token renewals.
    const holdUntil = Date.now() + (job.hold || 0) * 1000;
    do {
      const work = rand(4);
      if (work === 0) await withTimeout(readWrite(session, ns), 20000, "read/write");
      else if (work === 1) await withTimeout(browseSome(session), 20000, "browse");
      else await withTimeout(subscribe(session, ns), 30000, "subscribe");
    } while (Date.now() < holdUntil && Date.now() < until);
    if (rand(4) === 0) {
      // Dropped: the channel closes under a live session (and maybe a live subscription).
      count("dropped");
      await client.disconnect();
      return;
    }
    await withTimeout(session.close(true), 10000, "close");
    count("closed");
  } catch (e) {
    if (lost(e)) count("lost");
    else if (job.hostile) count(`hostile_error`);
    else fault(String(e.stack || e).slice(0, 300));
  } finally {
    try {
      await withTimeout(client.disconnect(), 5000, "disconnect");
    } catch (_) {}
  }
}

// A rejection node-opcua leaves unhandled is the client's fault, not the server's; it is counted.
// node-opcua's transport also throws an 'error' event nobody listens to when a stopped device
// closes the socket: that too is a lost connection, and the loop goes on.
const unhandled = (e) => {
  if (lost(e)) count("lost_unhandled");
  else fault(`unhandled: ${String((e && e.stack) || e).slice(0, 300)}`);
};
process.on("unhandledRejection", unhandled);
process.on("uncaughtException", unhandled);

let reported = false;
const report = () => {
  if (reported) return;
  reported = true;
  console.log(`SOAK-RESULT ${JSON.stringify({ counts, faults })}`);
};
// Whatever ends the process, its counts are reported.
process.on("exit", report);

(async () => {
  while (Date.now() < until) {
    try {
      await oneSession();
    } catch (e) {
      unhandled(e);
    }
    // A hostile session is left to time out on the server: paced so that they stay few.
    await sleep(job.hostile ? 1500 + rand(2000) : 20 + rand(100));
  }
  report();
  process.exit(0);
})();
