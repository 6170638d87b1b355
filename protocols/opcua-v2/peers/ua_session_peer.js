// node-opcua's client keeping a session across broken connections and moving subscriptions between
// sessions. argv[2] is a JSON job
//   {endpoint, policy, mode, certificate?, key? (DER files), pki (a folder of its own), counter (node id
//    of a value that changes at every sample), identity (the user: {type, user?, password?, certificate?,
//    key?}), takeovers? ([{identity, other}]: an owner and another user trying to take its session),
//    maxSessions? (the server's session limit), steps: ["reconnect" | "crowded_reconnect" |
//    "identity_change" | "transfer"]}
// and one JSON line is printed per step: {step, ok, ...} where ok is false with an error text when the
// client failed.
"use strict";
const { OPCUAClient, AttributeIds, TimestampsToReturn, StatusCodes } = require("node-opcua-client");
const { clientOptions, userIdentity } = require("./client_options");
const { out, sleep, step, refused, runMain } = require("./steps");
// Resolves when `emitter` emits `event`, rejects after `ms`.
function once(emitter, event, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} in ${ms} ms`)), ms);
    emitter.once(event, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}

// Waits until `values` holds `n` more entries than `from`, at most `ms`.
async function grows(values, from, n, ms) {
  for (let waited = 0; values.length < from + n; waited += 50) {
    if (waited >= ms) throw new Error(`only ${values.length - from} of ${n} notifications in ${ms} ms`);
    await sleep(50);
  }
}

async function connected(job, extra) {
  const options = await clientOptions(job, {
    requestedSessionTimeout: 60000,
    // Reconnection after a break must be allowed; the first connect fails fast anyway.
    connectionStrategy: { maxRetry: 50, initialDelay: 100, maxDelay: 300 },
    ...extra,
  });
  const client = OPCUAClient.create(options);
  await client.connect(job.endpoint);
  return client;
}

// Two clients of the same application, each on its own secure channel.
async function withTwoClients(job, body) {
  const first = await connected(job);
  const second = await connected(job);
  try {
    return await body(first, second);
  } finally {
    await first.disconnect();
    await second.disconnect();
  }
}

async function subscribed(session, job) {
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 100,
    requestedLifetimeCount: 600,
    requestedMaxKeepAliveCount: 10,
    publishingEnabled: true,
  });
  const values = [];
  const item = await subscription.monitor(
    { nodeId: job.counter, attributeId: AttributeIds.Value },
    { samplingInterval: 100, queueSize: 1000, discardOldest: true },
    TimestampsToReturn.Both,
  );
  item.on("changed", (dv) => values.push(dv.value.value));
  // Sequence numbers of the messages that carried data, as the client took them in.
  const sequence = [];
  subscription.on("raw_notification", (m) => {
    if ((m.notificationData || []).length) sequence.push(m.sequenceNumber);
  });
  return { subscription, values, sequence };
}

// The transport under a live session breaks; the client reconnects on a new secure channel and
// repairs its session: re-activated when the server allows it, else replaced by a new one.
async function reconnect(job) {
  const client = await connected(job);
  try {
    const session = await client.createSession(userIdentity(job.identity));
    const { subscription, values, sequence } = await subscribed(session, job);
    await grows(values, 0, 2, 5000);
    const before = { session: session.sessionId.toString(), subscription: subscription.subscriptionId };
    const restored = once(session, "session_restored", 20000);
    client._secureChannel.forceConnectionBreak();
    await restored;
    const mark = values.length;
    // What queued up during the break comes in one message; new messages must follow it.
    await grows(sequence, sequence.length, 3, 5000);
    const read = await session.read({ nodeId: "i=2256", attributeId: AttributeIds.Value });
    const after = { session: session.sessionId.toString(), subscription: subscription.subscriptionId };
    await session.close(true);
    return { before, after, read: read.statusCode.name, changes: values.length - mark, values, sequence };
  } finally {
    await client.disconnect();
  }
}

// The transport under a live session breaks while the server's session table is full, and a new
// client asks for a session before the first is back: the session waiting for its client keeps its
// place, the newcomer is refused, and the first client resumes its session.
async function crowdedReconnect(job) {
  // Back after a second and a half, long enough for the newcomer to come first.
  const client = await connected(job, { connectionStrategy: { maxRetry: 50, initialDelay: 1500, maxDelay: 3000 } });
  const others = [];
  try {
    const session = await client.createSession(userIdentity(job.identity));
    const { sequence } = await subscribed(session, job);
    await grows(sequence, 0, 1, 5000);
    // The other places are taken by clients that use them.
    for (let k = 1; k < job.maxSessions; ++k) {
      const other = await connected(job);
      others.push(other);
      await other.createSession(userIdentity(job.identity));
    }
    const before = session.sessionId.toString();
    const restored = once(session, "session_restored", 10000);
    const broken = once(client, "connection_lost", 5000);
    client._secureChannel.forceConnectionBreak();
    await broken;
    const newcomer = await connected(job);
    others.push(newcomer);
    const admitted = await newcomer.createSession(userIdentity(job.identity)).then(() => "Good", refused);
    await restored;
    await grows(sequence, sequence.length, 2, 5000);
    const same = session.sessionId.toString() === before;
    await session.close(true);
    return { admitted, same };
  } finally {
    await client.disconnect();
    for (const other of others) await other.disconnect();
  }
}

// ActivateSession of an activated session over a second client's channel: refused for another user,
// the session staying on its channel; accepted for its own user, which moves it to that channel.
async function takeover(first, second, owner, other) {
  const session = await first.createSession(userIdentity(owner));
  const id = session.sessionId.toString();
  let refused = "none";
  session.userIdentityInfo = userIdentity(other);
  try {
    await second.reactivateSession(session);
  } catch (e) {
    refused = (String(e.message).match(/Bad\w+/) || [String(e.message)])[0];
  }
  const stayed = await session.read({ nodeId: "i=2256", attributeId: AttributeIds.Value });
  session.userIdentityInfo = userIdentity(owner);
  await second.reactivateSession(session);
  const moved = await session.read({ nodeId: "i=2256", attributeId: AttributeIds.Value });
  const result = { refused, stayed: stayed.statusCode.name, moved: moved.statusCode.name, same: session.sessionId.toString() === id };
  await session.close(true);
  return result;
}

async function identityChange(job) {
  const takeovers = [];
  for (const t of job.takeovers)
    takeovers.push(await withTwoClients(job, (first, second) => takeover(first, second, t.identity, t.other)));
  return { takeovers };
}

// A second session of the same client and user takes the first session's subscription: the first
// session is told with a StatusChangeNotification on its next Publish response.
async function transfer(job) {
  return withTwoClients(job, async (first, second) => {
    const a = await first.createSession(userIdentity(job.identity));
    const { subscription, values } = await subscribed(a, job);
    await grows(values, 0, 1, 5000);
    const changed = once(subscription, "status_changed", 5000);
    const b = await second.createSession(userIdentity(job.identity));
    const response = await new Promise((resolve, reject) =>
      b.transferSubscriptions({ subscriptionIds: [subscription.subscriptionId], sendInitialValues: true }, (err, r) =>
        err ? reject(err) : resolve(r),
      ),
    );
    const [status] = await changed;
    const result = {
      results: response.results.map((r) => r.statusCode.name),
      status: status.name,
      transferred: status === StatusCodes.GoodSubscriptionTransferred,
    };
    await b.close(true);
    await a.close(false);
    return result;
  });
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  const steps = { reconnect, crowded_reconnect: crowdedReconnect, identity_change: identityChange, transfer };
  for (const name of job.steps) await step(name, () => steps[name](job));
  process.exit(0);
}

runMain(main);
