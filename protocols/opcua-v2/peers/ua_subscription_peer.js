// node-opcua's client exercising subscriptions, events and value history of one of our servers
// (policy None, anonymous). argv[2] is a JSON job {endpoint, counter, drift, steady, history, edit, from}
// (node ids; `from` the ms timestamp of the first recorded history value). One JSON line is printed
// per check: {step, ok, ...} where ok is false with an error text when the client failed.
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
} = require("node-opcua-client");
const {
  CreateSubscriptionRequest,
  CreateMonitoredItemsRequest,
  PublishRequest,
  RepublishRequest,
  DeleteSubscriptionsRequest,
  HistoryReadRequest,
  HistoryUpdateRequest,
  ReadRawModifiedDetails,
  UpdateDataDetails,
} = require("node-opcua-types");
const { out, sleep, transact, step, runMain } = require("./steps");
const toMs = (d) => (d ? d.getTime() : null);

async function main() {
  const job = JSON.parse(process.argv[2]);
  const client = OPCUAClient.create({
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
  });
  await client.connect(job.endpoint);
  const session = await client.createSession();

  // One subscription at 100 ms: a counter that steps every 100 ms, a value drifting by 0.3 every
  // 100 ms behind an absolute deadband of 1.0, a constant, and the Server object's events.
  await step("subscribe", async () => {
    const subscription = await session.createSubscription2({
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 100,
      requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 1000,
      publishingEnabled: true,
      priority: 1,
    });
    const counter = [];
    const drift = [];
    const events = [];
    const publishTimes = [];
    const item = (nodeId, filter) =>
      subscription.monitor(
        { nodeId, attributeId: AttributeIds.Value },
        { samplingInterval: 50, queueSize: 10, discardOldest: true, filter },
        TimestampsToReturn.Both,
      );
    // A value that never changes, without a filter: reported once, however often it is sampled.
    const steady = [];
    const st = await item(job.steady, null);
    st.on("changed", (dv) => steady.push(dv.value.value));
    const c = await item(job.counter, null);
    c.on("changed", (dv) => {
      counter.push(dv.value.value);
      publishTimes.push(Date.now());
    });
    const d = await item(
      job.drift,
      new DataChangeFilter({
        trigger: DataChangeTrigger.StatusValue,
        deadbandType: DeadbandType.Absolute,
        deadbandValue: 1.0,
      }),
    );
    d.on("changed", (dv) => drift.push(dv.value.value));
    const fields = ["EventId", "EventType", "SourceName", "Message", "Severity", "Time"];
    const e = await subscription.monitor(
      { nodeId: "ns=0;i=2253", attributeId: AttributeIds.EventNotifier },
      { samplingInterval: 0, queueSize: 100, filter: constructEventFilter(fields) },
      TimestampsToReturn.Both,
    );
    e.on("changed", (values) => {
      events.push({
        eventId: values[0].value ? Buffer.from(values[0].value).toString("hex") : null,
        eventType: values[1].value ? values[1].value.toString() : null,
        sourceName: values[2].value,
        message: values[3].value ? values[3].value.text : null,
        severity: values[4].value,
        time: toMs(values[5].value),
        types: values.map((v) => DataType[v.dataType]),
      });
    });
    await sleep(1500);
    // The server's diagnostics count the live subscription.
    const current = (await session.read({ nodeId: "ns=0;i=2285", attributeId: AttributeIds.Value })).value.value;
    await subscription.terminate();
    return { counter, drift, steady, events, publishTimes, current };
  });

  // Raw requests, so that nothing is acknowledged: a notification received once is still retained.
  await step("republish", async () => {
    const created = await transact(
      session,
      new CreateSubscriptionRequest({
        requestedPublishingInterval: 50,
        requestedLifetimeCount: 100,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
      }),
    );
    const id = created.subscriptionId;
    await transact(
      session,
      new CreateMonitoredItemsRequest({
        subscriptionId: id,
        timestampsToReturn: TimestampsToReturn.Both,
        itemsToCreate: [
          {
            itemToMonitor: { nodeId: coerceNodeId(job.counter), attributeId: AttributeIds.Value },
            monitoringMode: 2,
            requestedParameters: { clientHandle: 7, samplingInterval: 20, queueSize: 5, discardOldest: true },
          },
        ],
      }),
    );
    let first = null;
    for (let k = 0; k < 10 && !first; ++k) {
      const r = await transact(session, new PublishRequest({ subscriptionAcknowledgements: [] }));
      if (r.notificationMessage.notificationData && r.notificationMessage.notificationData.length) first = r;
    }
    if (!first) throw new Error("no notification");
    const seq = first.notificationMessage.sequenceNumber;
    const again = await transact(session, new RepublishRequest({ subscriptionId: id, retransmitSequenceNumber: seq }));
    const missing = await transact(
      session,
      new RepublishRequest({ subscriptionId: id, retransmitSequenceNumber: seq + 1000 }),
    ).catch((e) => ({ error: (String(e.message || e).match(/Bad\w+/) || [String(e)])[0] }));
    const values = (m) => m.notificationData[0].monitoredItems.map((i) => [i.clientHandle, i.value.value.value]);
    await transact(session, new DeleteSubscriptionsRequest({ subscriptionIds: [id] }));
    return {
      seq,
      available: first.availableSequenceNumbers,
      again: again.notificationMessage.sequenceNumber,
      same: JSON.stringify(values(first.notificationMessage)) === JSON.stringify(values(again.notificationMessage)),
      values: values(again.notificationMessage),
      missing: missing.error || (missing.responseHeader && missing.responseHeader.serviceResult.name),
    };
  });

  const readRaw = async (nodeId, start, end) => {
    const r = await transact(
      session,
      new HistoryReadRequest({
        historyReadDetails: new ReadRawModifiedDetails({
          isReadModified: false,
          startTime: new Date(start),
          endTime: new Date(end),
          numValuesPerNode: 0,
          returnBounds: false,
        }),
        timestampsToReturn: TimestampsToReturn.Source,
        releaseContinuationPoints: false,
        nodesToRead: [{ nodeId: coerceNodeId(nodeId) }],
      }),
    );
    const result = r.results[0];
    const data = result.historyData ? result.historyData.dataValues || [] : [];
    return {
      status: result.statusCode.name,
      values: data.map((dv) => dv.value.value),
      times: data.map((dv) => toMs(dv.sourceTimestamp)),
    };
  };

  await step("history_read", async () => readRaw(job.history, job.from - 1000, job.from + 60000));

  // Update inserts two values and replaces one, Remove deletes one timestamp; a raw read shows the rest.
  await step("history_update", async () => {
    const at = (k) => new Date(job.from + k * 1000);
    const dv = (k, v) => ({ value: { dataType: DataType.Double, value: v }, sourceTimestamp: at(k) });
    const update = async (perform, values) => {
      const r = await transact(
        session,
        new HistoryUpdateRequest({
          historyUpdateDetails: [
            new UpdateDataDetails({ nodeId: coerceNodeId(job.edit), performInsertReplace: perform, updateValues: values }),
          ],
        }),
      );
      return { status: r.results[0].statusCode.name, operations: r.results[0].operationResults.map((s) => s.name) };
    };
    const inserted = await update(3, [dv(1, 10), dv(2, 20)]);
    const replaced = await update(3, [dv(2, 25), dv(3, 30)]);
    const removed = await update(4, [dv(1, 0), dv(9, 0)]);
    const after = await readRaw(job.edit, job.from - 1000, job.from + 60000);
    return { inserted, replaced, removed, after };
  });

  await session.close();
  await client.disconnect();
  process.exit(0);
}

runMain(main);
