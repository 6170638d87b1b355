// The subscription engine's timing and throughput as node-opcua's client sees it, for
// bench/opcua_engine_bench.cpp. argv[2] is JSON {endpoint, node (a value that changes at every
// read), seconds}. Prints one JSON line:
//   rates: samples per second of items sampling every 0, 15 and 100 ms (publishing every 100 ms);
//   publishMs: the mean time between that subscription's messages;
//   keepAliveMs: the mean time between keep-alives of a subscription without items (100 ms, 3);
//   backlog: notifications per second of 5 items sampling every 0 ms behind a limit of 10 per
//     message at 100 ms, and the share of messages with moreNotifications.
"use strict";
const { OPCUAClient, AttributeIds, TimestampsToReturn } = require("node-opcua-client");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function subscription(session, options) {
  return session.createSubscription2({
    requestedLifetimeCount: 600,
    requestedMaxKeepAliveCount: 3,
    publishingEnabled: true,
    ...options,
  });
}

async function rates(session, job) {
  const sub = await subscription(session, { requestedPublishingInterval: 100, maxNotificationsPerPublish: 0 });
  const counts = [0, 0, 0];
  const intervals = [0, 15, 100];
  let measuring = false;
  const items = [];
  for (let k = 0; k < intervals.length; ++k) {
    const item = await sub.monitor(
      { nodeId: job.node, attributeId: AttributeIds.Value },
      { samplingInterval: intervals[k], queueSize: 1000, discardOldest: true },
      TimestampsToReturn.Both,
    );
    item.on("changed", () => measuring && ++counts[k]);
    items.push(item);
  }
  const messages = [];
  sub.on("raw_notification", () => measuring && messages.push(process.hrtime.bigint()));
  await sleep(1000);
  measuring = true;
  const start = process.hrtime.bigint();
  await sleep(job.seconds * 1000);
  measuring = false;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await sub.terminate();
  const mean = (t) => (t.length > 1 ? Number(t[t.length - 1] - t[0]) / 1e6 / (t.length - 1) : null);
  return { rates: counts.map((c) => c / seconds), publishMs: mean(messages) };
}

async function keepAlive(session, job) {
  const sub = await subscription(session, { requestedPublishingInterval: 100, maxNotificationsPerPublish: 0 });
  const times = [];
  sub.on("keepalive", () => times.push(process.hrtime.bigint()));
  await sleep(job.seconds * 1000);
  await sub.terminate();
  return times.length > 1 ? Number(times[times.length - 1] - times[0]) / 1e6 / (times.length - 1) : null;
}

async function backlog(session, job) {
  const sub = await subscription(session, { requestedPublishingInterval: 100, maxNotificationsPerPublish: 10 });
  let notifications = 0;
  let messages = 0;
  let more = 0;
  let measuring = false;
  for (let k = 0; k < 5; ++k) {
    const item = await sub.monitor(
      { nodeId: job.node, attributeId: AttributeIds.Value },
      { samplingInterval: 0, queueSize: 1000, discardOldest: true },
      TimestampsToReturn.Both,
    );
    item.on("changed", () => measuring && ++notifications);
  }
  sub.on("raw_notification", (m) => {
    if (!measuring) return;
    ++messages;
  });
  // moreNotifications is seen on the publish responses themselves.
  const engine = session.getPublishEngine ? session.getPublishEngine() : null;
  if (engine && engine._receive_publish_response) {
    const original = engine._receive_publish_response.bind(engine);
    engine._receive_publish_response = (response, ...rest) => {
      if (measuring && response.moreNotifications) ++more;
      return original(response, ...rest);
    };
  }
  await sleep(1000);
  measuring = true;
  const start = process.hrtime.bigint();
  await sleep(job.seconds * 1000);
  measuring = false;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await sub.terminate();
  return { perSecond: notifications / seconds, messagesPerSecond: messages / seconds, moreShare: messages ? more / messages : 0 };
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
  await client.connect(job.endpoint);
  const session = await client.createSession();
  const r = await rates(session, job);
  const keepAliveMs = await keepAlive(session, job);
  const b = await backlog(session, job);
  console.log(JSON.stringify({ ...r, keepAliveMs, backlog: b }));
  await session.close();
  await client.disconnect();
  process.exit(0);
}

main().catch((e) => {
  console.log(JSON.stringify({ error: String(e.stack || e) }));
  process.exit(1);
});
