// node-opcua's client asking one of our servers (policy None, anonymous) for more memory than a session
// may hold: a QueryFirst whose left-over data sets are far larger than its request, and monitored
// items that ask for the largest queues without ever publishing. argv[2] is a JSON job {endpoint,
// items}; one JSON line is printed per check: {step, ok, ...} where ok is false with an error text
// when the client failed.
"use strict";
const { OPCUAClient, AttributeIds, TimestampsToReturn, coerceNodeId } = require("node-opcua-client");
const {
  QueryFirstRequest,
  CreateSubscriptionRequest,
  CreateMonitoredItemsRequest,
  DeleteSubscriptionsRequest,
} = require("node-opcua-types");
const { out, transact, step, runMain } = require("./steps");

// Every variable of the standard namespace (BaseVariableType and its subtypes) with `values` copies of
// its BrowseName, one data set per answer: the rest waits under a continuation point.
function query(values) {
  return new QueryFirstRequest({
    nodeTypes: [
      {
        typeDefinitionNode: coerceNodeId("ns=0;i=62"),
        includeSubTypes: true,
        dataToReturn: Array.from({ length: values }, () => ({
          relativePath: { elements: [] },
          attributeId: AttributeIds.BrowseName,
          indexRange: null,
        })),
      },
    ],
    maxDataSetsToReturn: 1,
    maxReferencesToReturn: 0,
  });
}

// The answer's status name: Good with the length of its continuation point, or the fault.
async function status(session, request) {
  try {
    const r = await transact(session, request);
    return { status: r.responseHeader.serviceResult.name, point: r.continuationPoint ? r.continuationPoint.length : 0 };
  } catch (e) {
    const m = String(e.message || e).match(/Bad[A-Za-z]+/);
    return { status: m ? m[0] : String(e) };
  }
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  const client = OPCUAClient.create({
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 60000,
    // The refused query builds what fits the session's budget before it refuses: seconds in a
    // sanitizer build on a loaded machine, more than node-opcua's default 15 s wait allows.
    defaultTransactionTimeout: 45000,
  });
  await client.connect(job.endpoint);
  const session = await client.createSession();

  // A small query parks its rest; a request of under 64 KB that would park megabytes is refused and
  // keeps nothing, so the small one still fits after it.
  await step("query", async () => {
    const small = await status(session, query(1));
    const large = await status(session, query(4096));
    const again = await status(session, query(1));
    return { small, large, again };
  });

  // Items sampling as fast as the server allows, each asking for the largest queue, no Publish.
  await step("queues", async () => {
    const created = await transact(
      session,
      new CreateSubscriptionRequest({
        requestedPublishingInterval: 1000,
        requestedLifetimeCount: 100,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 0,
      }),
    );
    const id = created.subscriptionId;
    const r = await transact(
      session,
      new CreateMonitoredItemsRequest({
        subscriptionId: id,
        timestampsToReturn: TimestampsToReturn.Both,
        itemsToCreate: Array.from({ length: job.items }, (_, i) => ({
          itemToMonitor: { nodeId: coerceNodeId("ns=0;i=2258"), attributeId: AttributeIds.Value },
          monitoringMode: 2,
          requestedParameters: { clientHandle: i + 1, samplingInterval: 0, queueSize: 0xffffffff, discardOldest: true },
        })),
      }),
    );
    await transact(session, new DeleteSubscriptionsRequest({ subscriptionIds: [id] }));
    return {
      statuses: [...new Set(r.results.map((x) => x.statusCode.name))],
      queues: r.results.map((x) => x.revisedQueueSize),
    };
  });

  await session.close();
  await client.disconnect();
  process.exit(0);
}

runMain(main);
