// node-opcua's client behind a TCP relay of this script's own, whose connections the script cuts
// while notifications flow. argv[2] is a JSON job
//   {endpoint, policy, mode, certificate?, key? (DER files), pki (a folder of its own), counter (node id
//    of a value one higher at every sample), setpoint (node id of a writable Double), identity, cuts
//    (how many), cut: "both" | "client_side", steps: ["cuts" | "quiet_cut"],
//    restart? (endpoint of a second server: after the cuts the relay breaks every connection and
//    leads the client there, as to a device that restarted), oracle? (true: serve the counter and
//    the setpoint from node-opcua's own server instead, on a port of its own, for comparison)}
// and prints one JSON line per step {step, ok, ...}.
// "both" closes the relayed connection on both sides, so the server sees its channel end at once;
// "client_side" closes only the client's side and leaves the server's side open and silent, as a
// network that broke under a server which has not noticed yet: the client comes back on a new
// channel while the server still holds the old one.
"use strict";
const net = require("net");
const { OPCUAClient, AttributeIds, TimestampsToReturn, DataType } = require("node-opcua-client");
const { clientOptions, userIdentity } = require("./client_options");
const { out, sleep, step, runMain } = require("./steps");

// A relay from a loopback port to `target` ({host, port}); `cut(mode)` breaks every relayed
// connection open at the time.
function relay(to) {
  let target = to;
  const pairs = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(target);
    const pair = { client, upstream, cut: false };
    pairs.add(pair);
    client.pipe(upstream);
    upstream.pipe(client);
    const end = () => {
      pairs.delete(pair);
      if (pair.cut) return;
      client.destroy();
      upstream.destroy();
    };
    client.on("error", end).on("close", end);
    upstream.on("error", end).on("close", end);
  });
  const cut = (mode) => {
    const silenced = [];
    for (const pair of [...pairs]) {
      pair.cut = true;
      pair.client.unpipe(pair.upstream);
      pair.upstream.unpipe(pair.client);
      pair.client.destroy();
      if (mode === "both") pair.upstream.destroy();
      else {
        // What the server writes goes nowhere; nothing more reaches it.
        pair.upstream.on("data", () => {});
        silenced.push(pair.upstream);
      }
    }
    return silenced;
  };
  const retarget = (next) => {
    target = next;
  };
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ port: server.address().port, cut, retarget, close: () => server.close() }),
    ),
  );
}

// node-opcua's server with a counter one higher at every read and a writable setpoint, for the
// comparison.
async function oracleServer(job) {
  const { OPCUAServer } = require("node-opcua-server");
  const { Variant } = require("node-opcua-client");
  const server = new OPCUAServer({ port: 0, allowAnonymous: true });
  await server.initialize();
  const ns = server.engine.addressSpace.getOwnNamespace();
  let count = 0;
  const v = ns.addVariable({
    organizedBy: server.engine.addressSpace.rootFolder.objects,
    browseName: "Counter",
    nodeId: "s=Counter",
    dataType: "Double",
    minimumSamplingInterval: 50,
    value: { get: () => new Variant({ dataType: DataType.Double, value: ++count }) },
  });
  const setpoint = ns.addVariable({
    organizedBy: server.engine.addressSpace.rootFolder.objects,
    browseName: "Setpoint",
    nodeId: "s=Setpoint",
    dataType: "Double",
    accessLevel: "CurrentRead | CurrentWrite",
    userAccessLevel: "CurrentRead | CurrentWrite",
    value: { dataType: DataType.Double, value: 0 },
  });
  await server.start();
  return { server, port: server.endpoints[0].port, counter: v.nodeId.toString(), setpoint: setpoint.nodeId.toString() };
}

const hostOf = (endpoint) => {
  const url = new URL(endpoint.replace(/^opc\.tcp:/, "http:"));
  return { host: url.hostname, port: Number(url.port) };
};

const waitFor = async (test, ms, what) => {
  for (let waited = 0; !test(); waited += 20) {
    if (waited >= ms) throw new Error(`${what} not within ${ms} ms`);
    await sleep(20);
  }
};

// A client whose session watches one node ("counter" or "setpoint" of the job, or of the
// comparison server) through the relay, publishing every 50 ms with `keepAlive` intervals between
// keep-alives; `body` runs with it and the client is taken down after, whatever happened.
async function watched(job, node, settings, body) {
  const oracle = job.oracle ? await oracleServer(job) : null;
  const endpoint = oracle ? `opc.tcp://127.0.0.1:${oracle.port}` : job.endpoint;
  const proxy = await relay(hostOf(endpoint));
  const options = await clientOptions(job, {
    requestedSessionTimeout: 60000,
    connectionStrategy: { maxRetry: 100, initialDelay: 50, maxDelay: 200 },
  });
  const client = OPCUAClient.create(options);
  const silenced = [];
  try {
    await client.connect(`opc.tcp://127.0.0.1:${proxy.port}`);
    const session = await client.createSession(userIdentity(job.identity));
    const subscription = await session.createSubscription2({
      requestedPublishingInterval: 50,
      requestedLifetimeCount: settings.keepAlive * 3,
      requestedMaxKeepAliveCount: settings.keepAlive,
      publishingEnabled: true,
    });
    const nodeId = oracle ? oracle[node] : job[node];
    const item = await subscription.monitor(
      { nodeId, attributeId: AttributeIds.Value },
      { samplingInterval: 50, queueSize: settings.queueSize, discardOldest: true },
      TimestampsToReturn.Both,
    );
    const w = { session, subscription, nodeId, values: [], sequence: [], restored: 0 };
    item.on("changed", (dv) => w.values.push(dv.value.value));
    // Sequence numbers of the messages that carried data, as the client took them in.
    subscription.on("raw_notification", (m) => {
      if ((m.notificationData || []).length) w.sequence.push(m.sequenceNumber);
    });
    session.on("session_restored", () => ++w.restored);
    const cut = (mode) => silenced.push(...proxy.cut(mode));
    const result = await body(w, cut, proxy);
    await subscription.terminate();
    await session.close(true);
    return result;
  } finally {
    for (const s of silenced) s.destroy();
    await client.disconnect();
    proxy.close();
    if (oracle) await oracle.server.shutdown(0);
  }
}

// Cuts while the counter's changes flow: what the client took in, for counting what was lost or
// taken twice.
async function cuts(job) {
  return watched(job, "counter", { keepAlive: 20, queueSize: 1000 }, async (w, cut, proxy) => {
    const { values, session, subscription } = w;
    await waitFor(() => values.length >= 5, 5000, "first values");
    for (let k = 0; k < job.cuts; ++k) {
      const mark = values.length;
      cut(job.cut);
      await waitFor(() => w.restored > k, 20000, `session restored after cut ${k + 1}`);
      // New values must follow the break, whatever queued up during it.
      await waitFor(() => values.length >= mark + 10, 10000, `values after cut ${k + 1}`);
    }
    const at = values.length;
    await waitFor(() => values.length >= at + 10, 10000, "values at the end");
    const result = {
      values,
      sequence: w.sequence,
      restored: w.restored,
      subscription: subscription.subscriptionId,
      session: session.sessionId.toString(),
    };
    if (job.restart) {
      // A restarted server knows neither the session nor the subscription: the client makes both
      // anew, and each item starts again with the value it has now.
      const mark = values.length;
      proxy.retarget(hostOf(job.restart));
      cut("both");
      await waitFor(() => values.length >= mark + 10, 20000, "values after the restart");
      result.restart = {
        values: values.slice(mark),
        subscription: subscription.subscriptionId,
        session: session.sessionId.toString(),
      };
    }
    return result;
  });
}

// One break while nothing changes, the client's Publish requests waiting at the server; once the
// session is back, one write. Its change must reach the client on the new channel.
async function quietCut(job) {
  return watched(job, "setpoint", { keepAlive: 200, queueSize: 10 }, async (w, cut) => {
    const { values, session } = w;
    await waitFor(() => values.length >= 1, 5000, "the first value");
    const engine = session.getPublishEngine();
    await waitFor(() => engine.nbPendingPublishRequests >= 2, 5000, "Publish requests in flight");
    cut(job.cut);
    await waitFor(() => w.restored >= 1, 20000, "session restored");
    const written = await session.write({
      nodeId: w.nodeId,
      attributeId: AttributeIds.Value,
      value: { value: { dataType: DataType.Double, value: 42 } },
    });
    let seen = true;
    await waitFor(() => values.includes(42), 5000, "the written value").catch(() => (seen = false));
    return { written: written.name, seen, values, session: session.sessionId.toString() };
  });
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  const steps = { cuts, quiet_cut: quietCut };
  for (const name of job.steps || ["cuts"]) await step(name, () => steps[name](job));
  process.exit(0);
}

runMain(main);
