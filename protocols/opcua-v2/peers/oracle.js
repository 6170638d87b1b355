// Prints node-opcua's UA Binary encoding of a fixed set of values and service messages, one
// "<case name> <hex>" line each. The codec tests build the same values with our encoder and compare.
"use strict";
const { BinaryStream } = require("node-opcua-binary-stream");
const basic = require("node-opcua-basic-types");
const { makeNodeId, NodeIdType, ExpandedNodeId, resolveNodeId } = require("node-opcua-nodeid");
const { Variant, DataType, VariantArrayType } = require("node-opcua-variant");
const { DataValue, encodeDataValue } = require("node-opcua-data-value");
const { StatusCodes, StatusCode } = require("node-opcua-status-code");
const types = require("node-opcua-types");
const { ExtensionObject } = require("node-opcua-extension-object");

const out = [];
function emit(name, encode) {
    const s = new BinaryStream(1 << 20);
    encode(s);
    out.push(`${name} ${s.buffer.subarray(0, s.length).toString("hex")}`);
}
const obj = (name, value) => emit(name, (s) => value.encode(s));
// A message body: encoding id as NodeId, then the structure.
const msg = (name, value) =>
    emit(name, (s) => {
        basic.encodeNodeId(value.schema.encodingDefaultBinary, s);
        value.encode(s);
    });

// 2024-01-02T03:04:05.678Z: Unix milliseconds 1704164645678.
const T = new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678));
const guid = "72962B91-FA75-4AE6-8D28-B404DC7DAF63";

// ---- node ids ----
const nodeIds = {
    "nodeid.i255": makeNodeId(255, 0),
    "nodeid.i256": makeNodeId(256, 0),
    "nodeid.ns1.i65535": makeNodeId(65535, 1),
    "nodeid.ns1.i65536": makeNodeId(65536, 1),
    "nodeid.ns256.i1": makeNodeId(1, 256),
    "nodeid.ns2.string": makeNodeId("Line/Motor", 2),
    "nodeid.ns3.guid": resolveNodeId("ns=3;g=" + guid),
    "nodeid.ns4.bytes": resolveNodeId("ns=4;b=AAEC"),
};
for (const [name, id] of Object.entries(nodeIds)) emit(name, (s) => basic.encodeNodeId(id, s));
emit("expanded.uri_and_server", (s) =>
    basic.encodeExpandedNodeId(new ExpandedNodeId(NodeIdType.NUMERIC, 5, 0, "urn:x", 3), s));

// ---- variants ----
const variants = {
    "variant.boolean": { dataType: DataType.Boolean, value: true },
    "variant.sbyte": { dataType: DataType.SByte, value: -5 },
    "variant.byte": { dataType: DataType.Byte, value: 200 },
    "variant.int16": { dataType: DataType.Int16, value: -300 },
    "variant.uint16": { dataType: DataType.UInt16, value: 60000 },
    "variant.int32": { dataType: DataType.Int32, value: -123456 },
    "variant.uint32": { dataType: DataType.UInt32, value: 4000000000 },
    "variant.int64": { dataType: DataType.Int64, arrayType: VariantArrayType.Scalar, value: [0xfffffffe, 0xfffffff0] },
    "variant.uint64": { dataType: DataType.UInt64, arrayType: VariantArrayType.Scalar, value: [1, 2] },
    "variant.float": { dataType: DataType.Float, value: 1.5 },
    "variant.double": { dataType: DataType.Double, value: -2.25 },
    "variant.string": { dataType: DataType.String, value: "h\u00e9llo" },
    "variant.string_null": { dataType: DataType.String, value: null },
    "variant.datetime": { dataType: DataType.DateTime, value: T },
    "variant.guid": { dataType: DataType.Guid, value: guid },
    "variant.bytestring": { dataType: DataType.ByteString, value: Buffer.from([1, 2, 3]) },
    "variant.nodeid": { dataType: DataType.NodeId, value: makeNodeId("x", 2) },
    "variant.statuscode": { dataType: DataType.StatusCode, value: StatusCodes.BadNodeIdUnknown },
    "variant.qualifiedname": { dataType: DataType.QualifiedName, value: { namespaceIndex: 1, name: "Temp" } },
    "variant.localizedtext": { dataType: DataType.LocalizedText, value: { locale: "en", text: "Hi" } },
    "variant.int32_array": { dataType: DataType.Int32, arrayType: VariantArrayType.Array, value: [1, -2, 3] },
    "variant.double_array": { dataType: DataType.Double, arrayType: VariantArrayType.Array, value: [0.5, 1e300] },
    "variant.string_array": { dataType: DataType.String, arrayType: VariantArrayType.Array, value: ["a", "", "b"] },
    "variant.empty_array": { dataType: DataType.UInt32, arrayType: VariantArrayType.Array, value: [] },
    "variant.matrix": {
        dataType: DataType.Int32,
        arrayType: VariantArrayType.Matrix,
        value: [1, 2, 3, 4, 5, 6],
        dimensions: [2, 3],
    },
    "variant.variant_array": {
        dataType: DataType.Variant,
        arrayType: VariantArrayType.Array,
        value: [new Variant({ dataType: DataType.Int32, value: 7 }), new Variant({ dataType: DataType.String, value: "s" })],
    },
};
for (const [name, v] of Object.entries(variants)) emit(name, (s) => new Variant(v).encode(s));
emit("variant.null", (s) => new Variant({ dataType: DataType.Null }).encode(s));

// ---- data values ----
emit("datavalue.full", (s) =>
    encodeDataValue(
        new DataValue({
            value: new Variant({ dataType: DataType.Double, value: 3.5 }),
            statusCode: StatusCodes.UncertainInitialValue,
            sourceTimestamp: T,
            sourcePicoseconds: 12,
            serverTimestamp: T,
            serverPicoseconds: 9999,
        }),
        s
    )
);
emit("datavalue.value_only", (s) =>
    encodeDataValue(new DataValue({ value: new Variant({ dataType: DataType.Int32, value: 5 }) }), s));
emit("datavalue.status_only", (s) => encodeDataValue(new DataValue({ statusCode: StatusCodes.BadNotWritable }), s));

// ---- headers and service messages ----
const responseHeader = (handle, result) =>
    new types.ResponseHeader({ timestamp: T, requestHandle: handle, serviceResult: result || StatusCodes.Good });
const requestHeader = () =>
    new types.RequestHeader({
        authenticationToken: resolveNodeId("ns=1;b=AAEC"),
        timestamp: T,
        requestHandle: 42,
        returnDiagnostics: 0,
        timeoutHint: 10000,
    });

msg("msg.service_fault", new types.ServiceFault({ responseHeader: responseHeader(9, StatusCodes.BadDecodingError) }));
msg(
    "msg.read_response",
    new types.ReadResponse({
        responseHeader: responseHeader(1),
        results: [
            new DataValue({ value: new Variant({ dataType: DataType.Int32, value: 5 }), sourceTimestamp: T, serverTimestamp: T }),
            new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown }),
            new DataValue({ value: new Variant({ dataType: DataType.String, arrayType: VariantArrayType.Array, value: ["x", "y"] }) }),
        ],
        diagnosticInfos: [],
    })
);
msg(
    "msg.write_response",
    new types.WriteResponse({ responseHeader: responseHeader(2), results: [StatusCodes.Good, StatusCodes.BadNotWritable] })
);
msg(
    "msg.activate_session_response",
    new types.ActivateSessionResponse({ responseHeader: responseHeader(3), serverNonce: Buffer.alloc(32, 0xab) })
);
msg(
    "msg.browse_response",
    new types.BrowseResponse({
        responseHeader: responseHeader(4),
        results: [
            {
                statusCode: StatusCodes.Good,
                continuationPoint: Buffer.from([9, 8]),
                references: [
                    {
                        referenceTypeId: makeNodeId(35, 0),
                        isForward: true,
                        nodeId: new ExpandedNodeId(NodeIdType.NUMERIC, 2253, 0),
                        browseName: { namespaceIndex: 0, name: "Server" },
                        displayName: { text: "Server" },
                        nodeClass: 1,
                        typeDefinition: new ExpandedNodeId(NodeIdType.NUMERIC, 2004, 0),
                    },
                ],
            },
            { statusCode: StatusCodes.BadNodeIdUnknown },
        ],
    })
);
// A DataChangeNotification with one item, wrapped like the server wraps it.
const dataChange = new types.DataChangeNotification({
    monitoredItems: [
        { clientHandle: 7, value: new DataValue({ value: new Variant({ dataType: DataType.UInt16, value: 3 }), sourceTimestamp: T }) },
    ],
    diagnosticInfos: [],
});
msg(
    "msg.publish_response",
    new types.PublishResponse({
        responseHeader: responseHeader(5),
        subscriptionId: 11,
        availableSequenceNumbers: [4, 5],
        moreNotifications: false,
        notificationMessage: { sequenceNumber: 5, publishTime: T, notificationData: [dataChange] },
        results: [StatusCodes.Good],
    })
);
msg(
    "msg.publish_keepalive",
    new types.PublishResponse({
        responseHeader: responseHeader(6),
        subscriptionId: 11,
        availableSequenceNumbers: [],
        notificationMessage: { sequenceNumber: 6, publishTime: T, notificationData: [] },
    })
);
const historyData = new types.HistoryData({
    dataValues: [new DataValue({ value: new Variant({ dataType: DataType.Double, value: 1.25 }), sourceTimestamp: T })],
});
msg(
    "msg.history_read_response",
    new types.HistoryReadResponse({
        responseHeader: responseHeader(7),
        results: [{ statusCode: StatusCodes.Good, historyData }],
    })
);
const dataSet = new types.QueryDataSet({
    nodeId: new ExpandedNodeId(NodeIdType.NUMERIC, 7, 1),
    typeDefinitionNode: new ExpandedNodeId(NodeIdType.NUMERIC, 58, 0),
    values: [new Variant({ dataType: DataType.Int32, value: 1 })],
});
msg(
    "msg.query_first_response",
    new types.QueryFirstResponse({ responseHeader: responseHeader(8), queryDataSets: [dataSet], continuationPoint: Buffer.from([1]) })
);
msg("msg.query_next_response", new types.QueryNextResponse({ responseHeader: responseHeader(9), queryDataSets: [dataSet] }));

const application = {
    applicationUri: "urn:brask:sim",
    productUri: "urn:brask",
    applicationName: { locale: "en", text: "Sim" },
    applicationType: 0,
    discoveryUrls: ["opc.tcp://localhost:4840"],
};
obj("struct.application_description", new types.ApplicationDescription(application));
obj(
    "struct.endpoint_description",
    new types.EndpointDescription({
        endpointUrl: "opc.tcp://localhost:4840",
        server: application,
        serverCertificate: Buffer.from([0x30, 0x82]),
        securityMode: 3,
        securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
        userIdentityTokens: [
            { policyId: "anonymous", tokenType: 0 },
            { policyId: "username", tokenType: 1, securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#None" },
        ],
        transportProfileUri: "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
        securityLevel: 3,
    })
);
obj(
    "body.event_notification_list",
    new types.EventNotificationList({
        events: [{ clientHandle: 5, eventFields: [new Variant({ dataType: DataType.String, value: "e" }), new Variant()] }],
    })
);
obj("body.role_permission", new types.RolePermissionType({ roleId: makeNodeId(15644, 0), permissions: 0x1f }));
obj("body.history_data", historyData);
obj("body.query_data_set", dataSet);
obj(
    "body.structure_definition",
    new types.StructureDefinition({
        defaultEncodingId: makeNodeId(0, 0),
        baseDataType: makeNodeId(22, 0),
        structureType: 1,
        fields: [
            { name: "a", dataType: makeNodeId(6, 0), valueRank: -1, maxStringLength: 0, isOptional: false },
            { name: "b", description: { text: "B" }, dataType: makeNodeId(12, 0), valueRank: 1, arrayDimensions: [0], isOptional: true },
        ],
    })
);
obj(
    "body.enum_definition",
    new types.EnumDefinition({ fields: [{ value: [0, 2], displayName: { text: "Two" }, description: {}, name: "Two" }] })
);

// ---- requests (decoded by our readers) ----
obj("req.request_header", requestHeader());
msg(
    "req.publish",
    new types.PublishRequest({
        requestHeader: requestHeader(),
        subscriptionAcknowledgements: [
            { subscriptionId: 1, sequenceNumber: 2 },
            { subscriptionId: 3, sequenceNumber: 4 },
        ],
    })
);
obj("req.anonymous_token", new types.AnonymousIdentityToken({ policyId: "anonymous" }));
obj(
    "req.username_token_null_algorithm",
    new types.UserNameIdentityToken({ policyId: "username", userName: "op", password: Buffer.from("secret"), encryptionAlgorithm: null })
);
obj("req.x509_token", new types.X509IdentityToken({ policyId: "cert", certificateData: Buffer.from([0x30, 0x82, 1, 2]) }));
obj(
    "req.read_value_id",
    new types.ReadValueId({ nodeId: makeNodeId("x", 2), attributeId: 13, indexRange: "1:2", dataEncoding: { namespaceIndex: 0, name: "Default Binary" } })
);
obj(
    "req.monitoring_parameters",
    new types.MonitoringParameters({
        clientHandle: 99,
        samplingInterval: 250,
        filter: new types.DataChangeFilter({ trigger: 1, deadbandType: 2, deadbandValue: 10 }),
        queueSize: 10,
        discardOldest: true,
    })
);
obj(
    "req.argument",
    new types.Argument({ name: "in", dataType: makeNodeId(6, 0), valueRank: 1, arrayDimensions: [3], description: { text: "input" } })
);
obj(
    "req.registered_server",
    new types.RegisteredServer({
        serverUri: "urn:s",
        productUri: "urn:p",
        serverNames: [{ locale: "en", text: "S" }],
        serverType: 0,
        discoveryUrls: ["opc.tcp://h:4840"],
        isOnline: true,
    })
);
obj(
    "req.event_filter",
    new types.EventFilter({
        selectClauses: [
            { typeDefinitionId: makeNodeId(2041, 0), browsePath: [{ namespaceIndex: 0, name: "Message" }], attributeId: 13 },
        ],
        whereClause: new types.ContentFilter({
            elements: [{ filterOperator: 1, filterOperands: [new types.LiteralOperand({ value: new Variant({ dataType: DataType.Int32, value: 5 }) })] }],
        }),
    })
);

process.stdout.write(out.join("\n") + "\n");
