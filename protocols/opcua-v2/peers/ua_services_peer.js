// node-opcua's client exercising the address-space services of one of our servers (policy None,
// anonymous). argv[2] is a JSON job {endpoint}; one JSON line is printed per check:
// {step, ok, ...} where ok is false with an error text when the client failed.
"use strict";
const {
  OPCUAClient,
  MessageSecurityMode,
  SecurityPolicy,
  AttributeIds,
  BrowseDirection,
  NodeClass,
  DataType,
  VariantArrayType,
  StatusCodes,
  makeBrowsePath,
  coerceNodeId,
} = require("node-opcua-client");
// The client has no node-management calls of its own: their requests go through the raw transaction.
const {
  AddNodesRequest,
  AddReferencesRequest,
  DeleteNodesRequest,
  ObjectAttributes,
  VariableAttributes,
} = require("node-opcua-types");
const { out, transact, step, runMain } = require("./steps");

async function addNodes(session, items) {
  const response = await transact(session, new AddNodesRequest({ nodesToAdd: items }));
  return response.results;
}

async function deleteNodes(session, items) {
  const response = await transact(session, new DeleteNodesRequest({ nodesToDelete: items }));
  return response.results;
}

// Every node reachable from the Root folder over references of any type, in both directions, with
// a small page size so that BrowseNext is used.
async function walk(session) {
  const seen = new Set(["ns=0;i=84"]);
  const queue = ["ns=0;i=84"];
  let errors = [];
  let pages = 0;
  while (queue.length) {
    // At most as many nodes as one session may hold continuation points for.
    const batch = queue.splice(0, 10);
    const results = await session.browse(
      batch.map((nodeId) => ({
        nodeId,
        browseDirection: BrowseDirection.Both,
        includeSubtypes: true,
        nodeClassMask: 0,
        resultMask: 0x3f,
      })),
    );
    for (let i = 0; i < results.length; i++) {
      let r = results[i];
      let refs = [];
      for (;;) {
        if (r.statusCode !== StatusCodes.Good) errors.push(`${batch[i]}: ${r.statusCode.name}`);
        refs = refs.concat(r.references || []);
        if (!r.continuationPoint || r.continuationPoint.length === 0) break;
        pages++;
        [r] = (await session.browseNext([r.continuationPoint], false));
      }
      for (const ref of refs) {
        const id = ref.nodeId.toString();
        if (!seen.has(id)) {
          seen.add(id);
          queue.push(id);
        }
      }
    }
  }
  const ns0 = [...seen].filter((id) => id.startsWith("ns=0;")).length;
  return { ns0, pages, errors: errors.slice(0, 5) };
}

async function addObject(session, id, name) {
  const [r] = await addNodes(session, [
    {
      parentNodeId: "ns=0;i=85",
      referenceTypeId: "ns=0;i=35",
      requestedNewNodeId: id,
      browseName: { namespaceIndex: 1, name },
      nodeClass: NodeClass.Object,
      nodeAttributes: new ObjectAttributes({ displayName: name, eventNotifier: 0 }),
      typeDefinition: "ns=0;i=58",
    },
  ]);
  return r.statusCode.name;
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  const client = OPCUAClient.create({
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 60000,
  });
  await client.connect(job.endpoint);
  const session = await client.createSession();
  session.requestedMaxReferencesPerNode = 5;

  await step("browse", () => walk(session));

  await step("server_status", async () => {
    const dv = await session.read({ nodeId: "ns=0;i=2256", attributeId: AttributeIds.Value });
    const v = dv.value.value;
    return {
      status: dv.statusCode.name,
      type: v && v.constructor ? v.constructor.name : null,
      state: v ? v.state : null,
      startTime: v && v.startTime ? v.startTime.getTime() : null,
      currentTime: v && v.currentTime ? v.currentTime.getTime() : null,
      productUri: v && v.buildInfo ? v.buildInfo.productUri : null,
    };
  });

  await step("write_range", async () => {
    const [added] = await addNodes(session, [
      {
        parentNodeId: "ns=0;i=85",
        referenceTypeId: "ns=0;i=35",
        requestedNewNodeId: "ns=1;s=Array",
        browseName: { namespaceIndex: 1, name: "Array" },
        nodeClass: NodeClass.Variable,
        nodeAttributes: new VariableAttributes({
          displayName: "Array",
          dataType: "ns=0;i=7",
          valueRank: 1,
          arrayDimensions: [],
          accessLevel: 3,
          userAccessLevel: 3,
          value: { dataType: DataType.UInt32, arrayType: VariantArrayType.Array, value: [0, 1, 2, 3, 4] },
        }),
        typeDefinition: "ns=0;i=63",
      },
    ]);
    const status = await session.write({
      nodeId: "ns=1;s=Array",
      attributeId: AttributeIds.Value,
      indexRange: "2:4",
      value: { value: { dataType: DataType.UInt32, arrayType: VariantArrayType.Array, value: [20, 30, 40] } },
    });
    const bad = await session.write({
      nodeId: "ns=1;s=Array",
      attributeId: AttributeIds.Value,
      indexRange: "4:2",
      value: { value: { dataType: DataType.UInt32, arrayType: VariantArrayType.Array, value: [1] } },
    });
    const dv = await session.read({ nodeId: "ns=1;s=Array", attributeId: AttributeIds.Value });
    return { added: added.statusCode.name, status: status.name, bad: bad.name, value: Array.from(dv.value.value) };
  });

  await step("translate", async () => {
    const [r] = await session.translateBrowsePath([
      makeBrowsePath("RootFolder", "/Objects/Server.ServerStatus.State"),
    ]);
    return { status: r.statusCode.name, targets: (r.targets || []).map((t) => t.targetId.toString()) };
  });

  await step("call", async () => {
    const [enable] = await session.call([{ objectId: "ns=0;i=2253", methodId: "ns=0;i=9027", inputArguments: [] }]);
    const [items] = await session.call([
      {
        objectId: "ns=0;i=2253",
        methodId: "ns=0;i=11492",
        inputArguments: [{ dataType: DataType.UInt32, value: 1 }],
      },
    ]);
    return { enable: enable.statusCode.name, getMonitoredItems: items.statusCode.name };
  });

  await step("add_delete", async () => {
    const added = await addObject(session, "ns=1;s=Box", "Box");
    const [deleted] = await deleteNodes(session, [{ nodeId: "ns=1;s=Box", deleteTargetReferences: true }]);
    const dv = await session.read({ nodeId: "ns=1;s=Box", attributeId: AttributeIds.BrowseName });
    return { added, deleted: deleted.name, after: dv.statusCode.name };
  });

  await step("attack", async () => {
    const added = await addObject(session, "ns=1;s=Claim", "Claim");
    const { results: refs } = await transact(session, new AddReferencesRequest({
      referencesToAdd: ["ns=0;i=2253", "ns=0;i=85", "ns=0;i=84"].map((t) => ({
        sourceNodeId: "ns=1;s=Claim",
        referenceTypeId: coerceNodeId("ns=0;i=47"),
        isForward: true,
        targetServerUri: null,
        targetNodeId: t,
        targetNodeClass: NodeClass.Object,
      })),
    }));
    const [deleted] = await deleteNodes(session, [{ nodeId: "ns=1;s=Claim", deleteTargetReferences: true }]);
    const [direct] = await deleteNodes(session, [{ nodeId: "ns=0;i=2253", deleteTargetReferences: true }]);
    // References between standard nodes: Server Organizes Objects, FolderType HasSubtype
    // BaseObjectType (a subtype cycle), Objects HasComponent Root (a hierarchy loop).
    const { results: ns0Refs } = await transact(session, new AddReferencesRequest({
      referencesToAdd: [
        ["ns=0;i=2253", "ns=0;i=35", "ns=0;i=85", NodeClass.Object],
        ["ns=0;i=61", "ns=0;i=45", "ns=0;i=58", NodeClass.ObjectType],
        ["ns=0;i=85", "ns=0;i=47", "ns=0;i=84", NodeClass.Object],
      ].map(([source, type, target, cls]) => ({
        sourceNodeId: source,
        referenceTypeId: coerceNodeId(type),
        isForward: true,
        targetServerUri: null,
        targetNodeId: target,
        targetNodeClass: cls,
      })),
    }));
    const after = await walk(session);
    return {
      added,
      refs: refs.map((s) => s.name),
      deleted: deleted.name,
      direct: direct.name,
      ns0Refs: ns0Refs.map((s) => s.name),
      ns0: after.ns0,
    };
  });

  await session.close();
  await client.disconnect();
  process.exit(0);
}

runMain(main);
