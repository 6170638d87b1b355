// node-opcua's client using one of our servers the way SCADA front ends and historians do
// (anonymous; policy None unless the job names one). argv[2] is a JSON job {endpoint, policy?, mode?,
// pki?, certificate?, key? (as client_options.js reads them), counter (a value one higher at every
// read), steady (a constant), history (a historizing variable), from (ms of its first recorded
// value), maxSessions (the server's session limit), activationGraceMs (how long the server keeps an
// unactivated session's place), steps: [step names]}; one JSON line {step, ok, ...} is printed per step, ok false with an
// error text when the client failed. Subscriptions are driven with raw requests, so that every
// Publish and acknowledgement is the step's own.
"use strict";
const { promisify } = require("util");
const {
  OPCUAClient,
  AttributeIds,
  TimestampsToReturn,
  DataType,
  MonitoringMode,
  UserTokenType,
  BrowseDirection,
  coerceNodeId,
  readOperationLimits,
} = require("node-opcua-client");
const {
  CreateSubscriptionRequest,
  ModifySubscriptionRequest,
  SetPublishingModeRequest,
  CreateMonitoredItemsRequest,
  SetMonitoringModeRequest,
  SetTriggeringRequest,
  PublishRequest,
  RepublishRequest,
  DeleteSubscriptionsRequest,
  TransferSubscriptionsRequest,
  ReadRequest,
  CancelRequest,
  CallRequest,
  ReadProcessedDetails,
  ReadRawModifiedDetails,
} = require("node-opcua-types");
const { clientOptions } = require("./client_options");
const { sleep, transact, historyRead, step, refused, runMain } = require("./steps");

const kServer = "ns=0;i=2253";
const kGetMonitoredItems = "ns=0;i=11492";
const kResendData = "ns=0;i=12873";
const kAverage = "ns=0;i=2342";

async function connect(job, extra) {
  const options = job.policy ? await clientOptions(job, extra) : { endpointMustExist: false, ...extra };
  const client = OPCUAClient.create({
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    ...options,
  });
  await client.connect(job.endpoint);
  return client;
}

async function withSession(job, body, extra) {
  const client = await connect(job, extra);
  try {
    const session = await client.createSession();
    try {
      return await body(session, client);
    } finally {
      await session.close().catch(() => {});
    }
  } finally {
    await client.disconnect();
  }
}

const status = (r) => r.responseHeader.serviceResult.name;
const failed = (p) => p.then(status, refused);

async function subscribe(session, params) {
  return transact(
    session,
    new CreateSubscriptionRequest({
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 60,
      requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 0,
      publishingEnabled: true,
      priority: 0,
      ...params,
    }),
  );
}

async function monitor(session, subscriptionId, items) {
  const r = await transact(
    session,
    new CreateMonitoredItemsRequest({
      subscriptionId,
      timestampsToReturn: TimestampsToReturn.Both,
      itemsToCreate: items.map((i) => ({
        itemToMonitor: { nodeId: coerceNodeId(i.node), attributeId: AttributeIds.Value },
        monitoringMode: i.mode === undefined ? MonitoringMode.Reporting : i.mode,
        requestedParameters: {
          clientHandle: i.handle,
          samplingInterval: 20,
          queueSize: 1,
          discardOldest: true,
        },
      })),
    }),
  );
  return r.results.map((x) => x.monitoredItemId);
}

// One Publish, with what the steps read of its answer.
async function publish(session, acks) {
  const r = await transact(session, new PublishRequest({ subscriptionAcknowledgements: acks || [] }));
  const m = r.notificationMessage;
  const data = m.notificationData || [];
  const items = [];
  const statuses = [];
  for (const n of data) {
    for (const i of n.monitoredItems || []) items.push({ handle: i.clientHandle, value: i.value.value.value });
    if (n.status) statuses.push(n.status.name);
  }
  return {
    seq: m.sequenceNumber,
    keepAlive: data.length === 0,
    items,
    statuses,
    available: r.availableSequenceNumbers || [],
    acks: (r.results || []).map((x) => x.name),
  };
}

const drop = (session, id) => transact(session, new DeleteSubscriptionsRequest({ subscriptionIds: [id] }));
const names = (results) => results.map((x) => x.name);
const kUnknown = 999999;

const steps = {
  // Republish of a message not yet acknowledged and of one acknowledged.
  republish: (job) =>
    withSession(job, async (session) => {
      const id = (await subscribe(session, { requestedPublishingInterval: 50 })).subscriptionId;
      await monitor(session, id, [{ node: job.counter, handle: 1 }]);
      const a = await publish(session);
      const b = await publish(session, [{ subscriptionId: id, sequenceNumber: a.seq }]);
      const again = (seq) =>
        failed(transact(session, new RepublishRequest({ subscriptionId: id, retransmitSequenceNumber: seq })));
      const acked = await again(a.seq);
      const unacked = await again(b.seq);
      await drop(session, id);
      return { a: a.seq, b: b.seq, acks: b.acks, available: b.available, acked, unacked };
    }),

  // Publishing off: keep-alives only; on again: the values come.
  publishing_mode: (job) =>
    withSession(job, async (session) => {
      const id = (await subscribe(session, { requestedMaxKeepAliveCount: 2 })).subscriptionId;
      await monitor(session, id, [{ node: job.counter, handle: 1 }]);
      const mode = async (publishingEnabled) =>
        names(
          (await transact(session, new SetPublishingModeRequest({ publishingEnabled, subscriptionIds: [id, kUnknown] })))
            .results,
        );
      const on = await publish(session);
      const offResults = await mode(false);
      const off = [await publish(session), await publish(session)];
      const onResults = await mode(true);
      const back = await publish(session);
      await drop(session, id);
      return { on, offResults, off, onResults, back };
    }),

  // ModifySubscription's revised values, and for an unknown id.
  modify: (job) =>
    withSession(job, async (session) => {
      const id = (await subscribe(session, {})).subscriptionId;
      const modify = (subscriptionId, requestedPublishingInterval, requestedLifetimeCount, requestedMaxKeepAliveCount) =>
        transact(
          session,
          new ModifySubscriptionRequest({
            subscriptionId,
            requestedPublishingInterval,
            requestedLifetimeCount,
            requestedMaxKeepAliveCount,
            maxNotificationsPerPublish: 0,
            priority: 5,
          }),
        );
      // The floors, in two steps: at the smallest interval, the smallest lifetime would end the
      // subscription 30 ms after its last Publish, and a loaded machine may take that long between
      // two requests.
      const r = await modify(id, 1000, 1, 0);
      const fast = await modify(id, 0, 3000, 1);
      const unknown = await failed(modify(kUnknown, 100, 30, 10));
      // Keep-alives at the new interval.
      const keepAlives = [(await publish(session)).keepAlive, (await publish(session)).keepAlive];
      await drop(session, id);
      return {
        revised: [r.revisedPublishingInterval, r.revisedLifetimeCount, r.revisedMaxKeepAliveCount],
        fast: [fast.revisedPublishingInterval, fast.revisedLifetimeCount, fast.revisedMaxKeepAliveCount],
        status: status(r),
        unknown,
        keepAlives,
      };
    }),

  // A triggering item in Reporting mode reports its linked item kept in Sampling mode; SetMonitoringMode
  // then turns the linked one to Reporting and the trigger to Disabled.
  triggering: (job) =>
    withSession(job, async (session) => {
      const id = (await subscribe(session, {})).subscriptionId;
      const [trigger, linked] = await monitor(session, id, [
        { node: job.counter, handle: 1 },
        { node: job.counter, handle: 2, mode: MonitoringMode.Sampling },
      ]);
      const handles = (p) => [...new Set(p.items.map((i) => i.handle))].sort();
      const before = handles(await publish(session));
      const t = await transact(
        session,
        new SetTriggeringRequest({ subscriptionId: id, triggeringItemId: trigger, linksToAdd: [linked], linksToRemove: [] }),
      );
      // The message after the one already on its way.
      await publish(session);
      const linkedToo = handles(await publish(session));
      const setMode = async (monitoringMode, monitoredItemIds) =>
        names(
          (await transact(session, new SetMonitoringModeRequest({ subscriptionId: id, monitoringMode, monitoredItemIds })))
            .results,
        );
      const modes = [
        await setMode(MonitoringMode.Reporting, [linked]),
        await setMode(MonitoringMode.Disabled, [trigger, kUnknown]),
      ];
      await publish(session);
      const after = handles(await publish(session));
      await drop(session, id);
      return { before, add: names(t.addResults), linkedToo, modes, after };
    }),

  // GetMonitoredItems and ResendData on the Server object, as SCADA clients call them after a reconnect.
  server_methods: (job) =>
    withSession(job, async (session) => {
      const id = (await subscribe(session, {})).subscriptionId;
      const ids = await monitor(session, id, [
        { node: job.steady, handle: 11 },
        { node: job.steady, handle: 12 },
      ]);
      const handles = (p) => p.items.map((i) => i.handle).sort();
      const first = handles(await publish(session));
      const call = async (methodId, subscriptionId) => {
        const r = await transact(
          session,
          new CallRequest({
            methodsToCall: [
              {
                objectId: coerceNodeId(kServer),
                methodId: coerceNodeId(methodId),
                inputArguments: [{ dataType: DataType.UInt32, value: subscriptionId }],
              },
            ],
          }),
        );
        const c = r.results[0];
        return { status: c.statusCode.name, outputs: (c.outputArguments || []).map((v) => Array.from(v.value || [])) };
      };
      const items = await call(kGetMonitoredItems, id);
      const unknown = (await call(kGetMonitoredItems, kUnknown)).status;
      const resend = (await call(kResendData, id)).status;
      const resent = handles(await publish(session));
      await drop(session, id);
      return { ids, first, items, unknown, resend, resent };
    }),

  // A session left idle past its timeout: closed by the server with its subscription.
  session_timeout: (job) =>
    withSession(
      job,
      async (session) => {
        await subscribe(session, { requestedLifetimeCount: 1000 });
        const nodesToRead = [{ nodeId: coerceNodeId("i=2258"), attributeId: AttributeIds.Value }];
        const read = () => failed(transact(session, new ReadRequest({ nodesToRead, maxAge: 0, timestampsToReturn: 0 })));
        const before = session.sessionId.toString();
        const early = await read();
        // The sweep runs every second.
        await sleep(session.timeout + 1500);
        // node-opcua replaces a session the server closed and sends the request again.
        const late = await read();
        return { timeout: session.timeout, early, late, replaced: session.sessionId.toString() !== before };
      },
      { requestedSessionTimeout: 1000 },
    ),

  // Cancel of a Publish waiting at the server for its next message, then of nothing: the Publish is
  // answered BadRequestCancelledByClient, the session goes on.
  cancel: (job) =>
    withSession(job, async (session) => {
      // No item and a keep-alive a minute away: a Publish waits until cancelled.
      const id = (await subscribe(session, { requestedPublishingInterval: 1000, requestedMaxKeepAliveCount: 60 }))
        .subscriptionId;
      const cancel = async (requestHandle) => {
        const r = await transact(session, new CancelRequest({ requestHandle }));
        return { status: status(r), count: r.cancelCount };
      };
      const request = new PublishRequest({ subscriptionAcknowledgements: [] });
      const waiting = failed(transact(session, request));
      // The handle is given as the request is sent; the Cancel follows it on the same channel.
      const handle = request.requestHeader.requestHandle;
      const pending = await cancel(handle);
      const publish = await waiting;
      const again = await cancel(handle);
      const nothing = await cancel(kUnknown);
      await drop(session, id);
      const noSubscription = await cancel(kUnknown);
      const read = await failed(
        transact(
          session,
          new ReadRequest({
            nodesToRead: [{ nodeId: coerceNodeId("i=2258"), attributeId: AttributeIds.Value }],
            maxAge: 0,
            timestampsToReturn: 0,
          }),
        ),
      );
      return { pending, publish, again, nothing, noSubscription, read };
    }),

  // The session table filled to the server's limit by clients that use their sessions: one more is
  // refused and the others go on; a closed session lets a new one in, and so does one that was
  // created and never activated. A session left before its activation expires after its timeout
  // on its own; one whose client went away without closing it keeps its place for a while, as
  // its client may be on its way back.
  session_table: async (job) => {
    const clients = [];
    const open = async (extra) => {
      const c = await connect(job, extra);
      clients.push(c);
      return c;
    };
    const read = (session, nodeId) =>
      session.read({ nodeId, attributeId: AttributeIds.Value }).then((r) => ({ status: r.statusCode.name, value: r.value.value }));
    const serving = async (session) => (await read(session, "i=2258")).status;
    // A new client's session: its first read, or why it was refused.
    const admit = async () => {
      const client = await open();
      try {
        const session = await client.createSession();
        return { session, outcome: await serving(session) };
      } catch (e) {
        return { outcome: refused(e) };
      }
    };
    const sessionCount = async (session) => (await read(session, "i=2277")).value;
    try {
      const sessions = [];
      for (let k = 0; k < job.maxSessions; ++k) sessions.push(await (await open()).createSession());
      const full = (await admit()).outcome;
      const others = await Promise.all(sessions.map(serving));

      await sessions.shift().close();
      const afterClose = await admit();
      sessions.push(afterClose.session);

      // Created, not yet activated, on a channel still open: a newcomer does not take its place
      // while its client may be about to activate it...
      const half = await open();
      const create = promisify(half._createSession.bind(half));
      const activate = async (created) => {
        half._addSession(created);
        return promisify(half._activateSession.bind(half))(created, { type: UserTokenType.Anonymous }).then(
          () => "Good",
          (e) => refused(e),
        );
      };
      await sessions.shift().close();
      const created = await create();
      const whilePending = (await admit()).outcome;
      const lateActivation = await activate(created);
      // A session that gave way would leave the steps below on a table they do not expect.
      if (lateActivation !== "Good")
        return { full, others, afterClose: afterClose.outcome, whilePending, lateActivation };
      sessions.push(created);
      // ...but one left alone longer gives way.
      await sessions.shift().close();
      const abandoned = await create();
      await sleep(job.activationGraceMs + 100);
      const afterPending = await admit();
      sessions.push(afterPending.session);
      const abandonedActivation = await activate(abandoned);

      // Another one left pending while there is room: gone after its one second.
      const short = await open({ requestedSessionTimeout: 1000 });
      await sessions.shift().close();
      await promisify(short._createSession.bind(short))();
      const pendingCount = await sessionCount(sessions[0]);
      let expiredCount = pendingCount;
      for (const until = Date.now() + 4000; expiredCount === pendingCount && Date.now() < until; await sleep(100))
        expiredCount = await sessionCount(sessions[0]);

      // Gone without a word: the session stays at the server, bound to a channel that is closed.
      const leaver = await open({ keepPendingSessionsOnDisconnect: true });
      await leaver.createSession();
      await leaver.disconnect();
      const afterLeaver = (await admit()).outcome;

      const still = await Promise.all(sessions.map(serving));
      for (const s of sessions) await s.close();
      return {
        full,
        others,
        afterClose: afterClose.outcome,
        whilePending,
        lateActivation,
        afterPending: afterPending.outcome,
        abandonedActivation,
        pendingCount,
        expiredCount,
        afterLeaver,
        still,
      };
    } finally {
      for (const c of clients) await c.disconnect();
    }
  },

  // TransferSubscriptions to a second session of the same client and user, with and without the
  // initial values: what the new owner's first messages carry, what the old owner is told.
  transfer: async (job) => {
    const first = await connect(job);
    const second = await connect(job);
    try {
      const a = await first.createSession();
      const b = await second.createSession();
      const result = {};
      for (const initial of [true, false]) {
        const s = await subscribe(a, {});
        await monitor(a, s.subscriptionId, [{ node: job.steady, handle: 1 }]);
        const before = await publish(a);
        const t = await transact(
          b,
          new TransferSubscriptionsRequest({ subscriptionIds: [s.subscriptionId], sendInitialValues: initial }),
        );
        const old = await publish(a).catch((e) => ({ error: refused(e) }));
        const next = [await publish(b), await publish(b)];
        await drop(b, s.subscriptionId);
        result[initial ? "initial" : "quiet"] = {
          before: before.items.map((i) => i.handle),
          transfer: t.results.map((x) => [x.statusCode.name, x.availableSequenceNumbers]),
          old: old.error || old.statuses,
          next: next.map((p) => ({ seq: p.seq, handles: p.items.map((i) => i.handle) })),
        };
      }
      await a.close();
      await b.close();
      return result;
    } finally {
      await first.disconnect();
      await second.disconnect();
    }
  },

  // A secure channel whose token lives two seconds, renewed while a subscription delivers. The
  // client renews at three quarters of the lifetime; a shorter one leaves a loaded machine too
  // little room before the token runs out, and a token that ran out ends the channel.
  renewal: async (job) => {
    const client = await connect(job, { defaultSecureTokenLifetime: 2000 });
    let renewals = 0;
    client.on("security_token_renewed", () => ++renewals);
    try {
      const session = await client.createSession();
      const s = await subscribe(session, {});
      await monitor(session, s.subscriptionId, [{ node: job.counter, handle: 1 }]);
      const values = [];
      const until = Date.now() + 4500;
      while (Date.now() < until) values.push(...(await publish(session)).items.map((i) => i.value));
      const read = await session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
      await session.close();
      return { renewals, values: values.length, read: read.statusCode.name };
    } finally {
      await client.disconnect();
    }
  },

  // The limits node-opcua reads before it splits requests (when it creates a subscription anew
  // after a reconnection): what it got, what it logged as missing, and what a browse of
  // OperationLimits lists.
  operation_limits: (job) =>
    withSession(job, async (session) => {
      const logged = [];
      const log = console.log;
      console.log = (...args) => logged.push(args.join(" "));
      let limits;
      try {
        limits = await readOperationLimits(session);
      } finally {
        console.log = log;
      }
      const browsed = await session.browse({
        nodeId: "i=11704",
        browseDirection: BrowseDirection.Forward,
        referenceTypeId: "HasProperty",
        includeSubtypes: true,
        resultMask: 63,
      });
      return {
        limits,
        logged: logged.filter((l) => /Bad\w+/.test(l)),
        properties: browsed.references.map((r) => r.browseName.name),
      };
    }),

  // History of a historizing point as historians page it: the next two values from a time (endTime
  // left open, DateTime 0), a reversed range, and Average over two intervals.
  history: (job) =>
    withSession(job, async (session) => {
      const read = async (details) => {
        const x = await historyRead(session, details, job.history);
        const data = x.historyData ? x.historyData.dataValues || [] : [];
        return { status: x.statusCode.name, values: data.map((d) => d.value.value) };
      };
      const t = (ms) => new Date(job.from + ms);
      const raw = (startTime, endTime, numValuesPerNode) =>
        read(new ReadRawModifiedDetails({ isReadModified: false, startTime, endTime, numValuesPerNode, returnBounds: false }));
      return {
        openEnd: await raw(t(1500), null, 2),
        reversed: await raw(t(3500), t(500), 0),
        average: await read(
          new ReadProcessedDetails({
            startTime: t(0),
            endTime: t(4000),
            processingInterval: 2000,
            aggregateType: [coerceNodeId(kAverage)],
          }),
        ),
      };
    }),
};

async function main() {
  const job = JSON.parse(process.argv[2]);
  for (const name of job.steps) await step(name, () => steps[name](job));
  process.exit(0);
}

runMain(main);
