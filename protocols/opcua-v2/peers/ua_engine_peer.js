// node-opcua's client on the edges of one of our servers' subscription engine and history (policy
// None, anonymous). argv[2] is a JSON job {endpoint, steps: [{op, ...}]}; one JSON line
// {step: op, ok, ...} is printed per step, ok false with an error text when the client failed:
//   {op: "history_update", node, from, readOnly?}: Insert, Replace, Update and Remove of values at
//     from + k s, then a delete of the raw values in [from, from + 2.5 s); each details' status and
//     results, and the status of an Insert on `readOnly`.
//   {op: "audit", node}: an event item on the Server object while the client reads `node` and
//     registers no node; the audit events that follow.
//   {op: "codes", node (no EURange), object, method (3 input arguments)}: the status codes of a
//     percent deadband, an event filter on the Value, an empty SetTriggering, a Call short of
//     arguments and history reads the server does not serve.
//   {op: "overflow", node, batches}: subscription A takes Server events as they come while
//     `batches` x 50 reads raise audit events; subscription B of a second session sends no Publish
//     until then. The events each saw.
//   {op: "backlog", node (a counter stepping at every read), count}: one value per message
//     (maxNotificationsPerPublish 1) at 1 s intervals while the item samples every 50 ms, three
//     Publish requests in flight; the values until `count` arrived (10 s at most).
//   {op: "refresh"}: ConditionRefresh as alarm clients call it and ConditionRefresh2, on one of two
//     subscriptions; the events each subscription saw.
"use strict";
const {
  OPCUAClient,
  AttributeIds,
  TimestampsToReturn,
  DataChangeFilter,
  DataChangeTrigger,
  DeadbandType,
  DataType,
  constructEventFilter,
  coerceNodeId,
  callConditionRefresh,
} = require("node-opcua-client");
const {
  CreateSubscriptionRequest,
  CreateMonitoredItemsRequest,
  ModifyMonitoredItemsRequest,
  SetTriggeringRequest,
  PublishRequest,
  CallRequest,
  RegisterNodesRequest,
  HistoryUpdateRequest,
  ReadRawModifiedDetails,
  ReadEventDetails,
  UpdateDataDetails,
  DeleteRawModifiedDetails,
} = require("node-opcua-types");
const { out, sleep, transact, historyRead, refused, runMain } = require("./steps");
async function until(test, limitMs, what) {
  const end = Date.now() + limitMs;
  while (!test()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

const eventItem = (fields, queueSize = 1000) => ({
  itemToMonitor: { nodeId: coerceNodeId("i=2253"), attributeId: AttributeIds.EventNotifier },
  monitoringMode: 2,
  requestedParameters: { clientHandle: 9, samplingInterval: 0, queueSize, discardOldest: true, filter: constructEventFilter(fields) },
});

// A subscription of the client's own, with an event item on the Server object collecting
// {type, source, message} of every event.
async function watchServer(session, interval) {
  const sub = await session.createSubscription2({
    requestedPublishingInterval: interval,
    requestedLifetimeCount: 3000,
    requestedMaxKeepAliveCount: 50,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
  });
  const seen = [];
  const item = await sub.monitor(
    { nodeId: "i=2253", attributeId: AttributeIds.EventNotifier },
    { samplingInterval: 0, queueSize: 1000, discardOldest: true, filter: constructEventFilter(["EventType", "SourceName", "Message", "Severity"]) },
    TimestampsToReturn.Neither,
  );
  item.on("changed", (v) =>
    seen.push({ type: v[0].value.toString(), source: v[1].value, message: v[2].value ? v[2].value.text : null, severity: v[3].value }),
  );
  return { sub, item, seen };
}

async function historyUpdate(session, job) {
  const at = (k) => new Date(job.from + k * 1000);
  const dv = (k, v) => ({ value: { dataType: DataType.Double, value: v }, sourceTimestamp: at(k) });
  const send = async (details) => {
    const r = await transact(session, new HistoryUpdateRequest({ historyUpdateDetails: [details] }));
    return { status: r.results[0].statusCode.name, operations: r.results[0].operationResults.map((s) => s.name) };
  };
  const update = (perform, values) =>
    send(new UpdateDataDetails({ nodeId: coerceNodeId(job.node), performInsertReplace: perform, updateValues: values }));
  const insert = await update(1, [dv(1, 10), dv(2, 20)]);
  const replace = await update(2, [dv(2, 25)]);
  const upsert = await update(3, [dv(3, 30)]);
  const remove = await update(4, [dv(3, 0)]);
  const deleted = await send(
    new DeleteRawModifiedDetails({ nodeId: coerceNodeId(job.node), isDeleteModified: false, startTime: at(0), endTime: new Date(job.from + 2500) }),
  );
  const result = { insert, replace, update: upsert, remove, deleted };
  if (job.readOnly)
    result.readOnly = (
      await send(new UpdateDataDetails({ nodeId: coerceNodeId(job.readOnly), performInsertReplace: 1, updateValues: [dv(1, 10)] }))
    ).status;
  return result;
}

async function audit(session, job) {
  const { sub, seen } = await watchServer(session, 50);
  await session.read({ nodeId: job.node, attributeId: AttributeIds.Value });
  const empty = await transact(session, new RegisterNodesRequest({ nodesToRegister: [] })).then(
    (r) => r.responseHeader.serviceResult.name,
    refused,
  );
  await until(() => seen.some((e) => e.message.startsWith("Audit service 560 ")), 10000, "the audit of RegisterNodes");
  await sub.terminate();
  return { registerNodes: empty, events: seen.filter((e) => e.type === "ns=0;i=2052") };
}

async function codes(session, job) {
  const created = await transact(
    session,
    new CreateSubscriptionRequest({ requestedPublishingInterval: 1000, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10, publishingEnabled: true }),
  );
  const subscriptionId = created.subscriptionId;
  const percent = new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue, deadbandType: DeadbandType.Percent, deadbandValue: 10 });
  const valueItem = (clientHandle, filter) => ({
    itemToMonitor: { nodeId: coerceNodeId(job.node), attributeId: AttributeIds.Value },
    monitoringMode: 2,
    requestedParameters: { clientHandle, samplingInterval: 100, queueSize: 1, discardOldest: true, filter },
  });
  const eventOnValue = eventItem(["Message"]);
  eventOnValue.itemToMonitor.attributeId = AttributeIds.Value;
  const create = await transact(
    session,
    new CreateMonitoredItemsRequest({
      subscriptionId,
      timestampsToReturn: TimestampsToReturn.Both,
      itemsToCreate: [valueItem(1, percent), valueItem(2, null), eventOnValue],
    }),
  );
  const plainId = create.results[1].monitoredItemId;
  const modify = await transact(
    session,
    new ModifyMonitoredItemsRequest({
      subscriptionId,
      timestampsToReturn: TimestampsToReturn.Both,
      itemsToModify: [{ monitoredItemId: plainId, requestedParameters: { clientHandle: 2, samplingInterval: 100, queueSize: 1, discardOldest: true, filter: percent } }],
    }),
  );
  const triggering = await transact(
    session,
    new SetTriggeringRequest({ subscriptionId, triggeringItemId: plainId, linksToAdd: [], linksToRemove: [] }),
  );
  const call = await transact(
    session,
    new CallRequest({
      methodsToCall: [
        { objectId: coerceNodeId(job.object), methodId: coerceNodeId(job.method), inputArguments: [{ dataType: DataType.Int32, value: 1 }] },
      ],
    }),
  );
  const historyStatus = async (details, nodeId) => (await historyRead(session, details, nodeId)).statusCode.name;
  const raw = await historyStatus(
    new ReadRawModifiedDetails({ isReadModified: false, startTime: new Date(0), endTime: new Date(), numValuesPerNode: 0, returnBounds: false }),
    job.node,
  );
  const events = await historyStatus(
    new ReadEventDetails({ numValuesPerNode: 0, startTime: new Date(0), endTime: new Date(), filter: constructEventFilter(["Message"]) }),
    "i=2253",
  );
  return {
    create: create.results.map((r) => r.statusCode.name),
    modify: modify.results.map((r) => r.statusCode.name),
    triggering: {
      result: triggering.responseHeader.serviceResult.name,
      add: (triggering.addResults || []).length,
      remove: (triggering.removeResults || []).length,
    },
    call: { status: call.results[0].statusCode.name, inputs: (call.results[0].inputArgumentResults || []).map((s) => s.name) },
    historyRead: { raw, events },
  };
}

async function overflow(client, session, job) {
  const a = await watchServer(session, 20);
  const other = await client.createSession();
  try {
    const created = await transact(
      other,
      new CreateSubscriptionRequest({
        requestedPublishingInterval: 20,
        requestedLifetimeCount: 100000,
        requestedMaxKeepAliveCount: 100,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
      }),
    );
    await transact(
      other,
      new CreateMonitoredItemsRequest({
        subscriptionId: created.subscriptionId,
        timestampsToReturn: TimestampsToReturn.Neither,
        itemsToCreate: [eventItem(["EventType", "Message"])],
      }),
    );
    // Each read raises one audit event; A takes each batch before the next begins.
    for (let b = 0; b < job.batches; ++b) {
      const before = a.seen.length;
      for (let k = 0; k < 50; ++k) await session.read({ nodeId: job.node, attributeId: AttributeIds.Value });
      await until(() => a.seen.length >= before + 50, 10000, "subscription A to take a batch");
    }
    const b = [];
    for (let k = 0; k < 20; ++k) {
      const r = await transact(other, new PublishRequest({ subscriptionAcknowledgements: [] }));
      for (const n of r.notificationMessage.notificationData || [])
        for (const e of n.events || []) b.push({ type: e.eventFields[0].value.toString(), message: e.eventFields[1].value.text });
      if (!r.moreNotifications) break;
    }
    await a.sub.terminate();
    return { a: a.seen.map((e) => e.type), b };
  } finally {
    await other.close();
  }
}

async function backlog(session, job) {
  const created = await transact(
    session,
    new CreateSubscriptionRequest({
      requestedPublishingInterval: 1000,
      requestedLifetimeCount: 100,
      requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 1,
      publishingEnabled: true,
    }),
  );
  await transact(
    session,
    new CreateMonitoredItemsRequest({
      subscriptionId: created.subscriptionId,
      timestampsToReturn: TimestampsToReturn.Both,
      itemsToCreate: [
        {
          itemToMonitor: { nodeId: coerceNodeId(job.node), attributeId: AttributeIds.Value },
          monitoringMode: 2,
          requestedParameters: { clientHandle: 1, samplingInterval: 50, queueSize: 50, discardOldest: true },
        },
      ],
    }),
  );
  const messages = [];
  let values = 0;
  const end = Date.now() + 10000;
  const loop = async () => {
    while (values < job.count && Date.now() < end) {
      const r = await transact(session, new PublishRequest({ subscriptionAcknowledgements: [] }));
      const got = [];
      for (const n of r.notificationMessage.notificationData || [])
        for (const m of n.monitoredItems || []) got.push(m.value.value.value);
      values += got.length;
      messages.push({ seq: r.notificationMessage.sequenceNumber, values: got, more: r.moreNotifications });
    }
  };
  await Promise.all([loop(), loop(), loop()]);
  const data = messages.filter((m) => m.values.length).sort((x, y) => x.seq - y.seq);
  return { values: data.flatMap((m) => m.values), more: data.filter((m) => m.more).length };
}

async function refresh(session) {
  const one = await watchServer(session, 20);
  const other = await watchServer(session, 20);
  const types = (w) => w.seen.map((e) => e.type);
  const refreshed = await callConditionRefresh(session, one.sub.subscriptionId);
  if (refreshed.name !== "Good") throw new Error(`ConditionRefresh answered ${refreshed.name}`);
  await until(() => types(one).includes("ns=0;i=2788"), 10000, "the end of the refresh");
  const [second] = await session.call([
    {
      objectId: "i=2782",
      methodId: "i=12912",
      inputArguments: [
        { dataType: DataType.UInt32, value: one.sub.subscriptionId },
        { dataType: DataType.UInt32, value: one.item.monitoredItemId },
      ],
    },
  ]);
  await until(() => types(one).filter((t) => t === "ns=0;i=2788").length === 2, 10000, "the end of the second refresh");
  const unknownSubscription = await callConditionRefresh(session, 0x7fff0000);
  const [unknownItem] = await session.call([
    {
      objectId: "i=2782",
      methodId: "i=12912",
      inputArguments: [
        { dataType: DataType.UInt32, value: one.sub.subscriptionId },
        { dataType: DataType.UInt32, value: 0x7fff0000 },
      ],
    },
  ]);
  // Raised after the refreshes: once the other subscription has it, it has had its chance at them.
  await session.read({ nodeId: "i=2255", attributeId: AttributeIds.Value });
  await until(() => other.seen.some((e) => e.message === "Audit service 631 completed with 00000000"), 10000, "the audit of the read");
  await one.sub.terminate();
  await other.sub.terminate();
  const notAudit = (w) => w.seen.filter((e) => e.type !== "ns=0;i=2052");
  return {
    statuses: [refreshed.name, second.statusCode.name, unknownSubscription.name, unknownItem.statusCode.name],
    one: notAudit(one),
    other: notAudit(other),
  };
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  const client = OPCUAClient.create({
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
  });
  await client.connect(job.endpoint);
  const session = await client.createSession();
  for (const step of job.steps) {
    try {
      let result;
      if (step.op === "history_update") result = await historyUpdate(session, step);
      else if (step.op === "audit") result = await audit(session, step);
      else if (step.op === "codes") result = await codes(session, step);
      else if (step.op === "overflow") result = await overflow(client, session, step);
      else if (step.op === "backlog") result = await backlog(session, step);
      else if (step.op === "refresh") result = await refresh(session);
      else throw new Error(`unknown op ${step.op}`);
      out({ step: step.op, ok: true, ...result });
    } catch (e) {
      out({ step: step.op, ok: false, error: String(e.stack || e) });
    }
  }
  await session.close();
  await client.disconnect();
  process.exit(0);
}

runMain(main);
