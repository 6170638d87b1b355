// node-opcua's client walking one of our servers as a generic address-space browser does (policy
// None, anonymous): every node reachable from the Root folder over references of any type in both
// directions, every attribute 1..27 of each, and the information-model rules such a client relies
// on. argv[2] is a JSON job {endpoint}; one JSON line is printed:
//   {step: "crawl", ok, nodes, device (the nodes outside namespace 0), references, reads, responses
//    (messages decoded), violations: {rule: {count, examples}}}
// where `examples` holds the first few offending nodes of each rule (UA_CRAWL_EXAMPLES in the
// environment raises the number, 5 by default).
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
} = require("node-opcua-client");
const { StructureDefinition, EnumDefinition } = require("node-opcua-types");
const { OpaqueStructure } = require("node-opcua-extension-object");
const { BinaryStream } = require("node-opcua-binary-stream");
const { decodeExpandedNodeId } = require("node-opcua-basic-types");
const { MessageBuilder } = require("node-opcua-secure-channel");
const { getStandardDataTypeFactory } = require("node-opcua-factory");
const { out, step, runMain } = require("./steps");

const HasTypeDefinition = "ns=0;i=40";
const HasSubtype = "ns=0;i=45";
const HasProperty = "ns=0;i=46";
const HasComponent = "ns=0;i=47";
const HasEncoding = "ns=0;i=38";
const PropertyType = "ns=0;i=68";
const BaseDataType = "ns=0;i=24";
const Enumeration = "ns=0;i=29";
const Structure = "ns=0;i=22";
const Aggregates = "ns=0;i=44";
const DataTypeEncodingType = "ns=0;i=76";
// BaseObjectType, BaseVariableType, BaseDataType, References: the only types without a supertype.
const typeRoots = ["ns=0;i=58", "ns=0;i=62", "ns=0;i=24", "ns=0;i=31"];
const ns0 = (i) => `ns=0;i=${i}`;

const violations = {};
const kExamples = Number(process.env.UA_CRAWL_EXAMPLES || 5);
function violation(rule, example) {
  const v = (violations[rule] = violations[rule] || { count: 0, examples: [] });
  v.count++;
  if (v.examples.length < kExamples) v.examples.push(example);
}

// Every message body the client receives is decoded a second time here, so that bytes the client's
// own decoder leaves behind (it stops at the end of the structure it expects) are seen.
let responses = 0;
{
  const factory = getStandardDataTypeFactory();
  const decodeBody = MessageBuilder.prototype._decodeMessageBody;
  MessageBuilder.prototype._decodeMessageBody = function (body) {
    if (this.messageHeader && this.messageHeader.msgType === "MSG") {
      responses++;
      const stream = new BinaryStream(body);
      let name = "?";
      try {
        const id = decodeExpandedNodeId(stream);
        const message = factory.constructObject(id);
        name = message.constructor.name;
        message.decode(stream);
        if (stream.length !== body.length) violation("decode.bytesLeft", `${name}: ${body.length - stream.length}`);
      } catch (e) {
        violation("decode.error", `${name}: ${e.message}`);
      }
    }
    return decodeBody.call(this, body);
  };
}

// The attributes each class must have (M) and may have (O); every other id is BadAttributeIdInvalid.
const A = AttributeIds;
const common = { M: [A.NodeId, A.NodeClass, A.BrowseName, A.DisplayName],
  O: [A.Description, A.WriteMask, A.UserWriteMask, A.RolePermissions, A.UserRolePermissions, A.AccessRestrictions] };
const classAttributes = {
  [NodeClass.Object]: { M: [A.EventNotifier], O: [] },
  [NodeClass.Variable]: { M: [A.Value, A.DataType, A.ValueRank, A.AccessLevel, A.UserAccessLevel, A.Historizing],
    O: [A.ArrayDimensions, A.MinimumSamplingInterval, A.AccessLevelEx] },
  [NodeClass.Method]: { M: [A.Executable, A.UserExecutable], O: [] },
  [NodeClass.ObjectType]: { M: [A.IsAbstract], O: [] },
  [NodeClass.VariableType]: { M: [A.IsAbstract, A.DataType, A.ValueRank], O: [A.Value, A.ArrayDimensions] },
  [NodeClass.ReferenceType]: { M: [A.IsAbstract, A.Symmetric], O: [A.InverseName] },
  [NodeClass.DataType]: { M: [A.IsAbstract], O: [A.DataTypeDefinition] },
  [NodeClass.View]: { M: [A.ContainsNoLoops, A.EventNotifier], O: [] },
};
// The built-in type of each attribute's value (Value itself is checked against DataType) and whether
// it is an array.
const attributeTypes = {
  [A.NodeId]: [DataType.NodeId], [A.NodeClass]: [DataType.Int32], [A.BrowseName]: [DataType.QualifiedName],
  [A.DisplayName]: [DataType.LocalizedText], [A.Description]: [DataType.LocalizedText],
  [A.WriteMask]: [DataType.UInt32], [A.UserWriteMask]: [DataType.UInt32], [A.IsAbstract]: [DataType.Boolean],
  [A.Symmetric]: [DataType.Boolean], [A.InverseName]: [DataType.LocalizedText],
  [A.ContainsNoLoops]: [DataType.Boolean], [A.EventNotifier]: [DataType.Byte], [A.DataType]: [DataType.NodeId],
  [A.ValueRank]: [DataType.Int32], [A.ArrayDimensions]: [DataType.UInt32, true], [A.AccessLevel]: [DataType.Byte],
  [A.UserAccessLevel]: [DataType.Byte], [A.MinimumSamplingInterval]: [DataType.Double],
  [A.Historizing]: [DataType.Boolean], [A.Executable]: [DataType.Boolean], [A.UserExecutable]: [DataType.Boolean],
  [A.DataTypeDefinition]: [DataType.ExtensionObject], [A.RolePermissions]: [DataType.ExtensionObject, true],
  [A.UserRolePermissions]: [DataType.ExtensionObject, true], [A.AccessRestrictions]: [DataType.UInt16],
  [A.AccessLevelEx]: [DataType.UInt32],
};

// Every node reachable from the Root folder, with all its references (BrowseNext followed).
async function walk(session) {
  const refsOf = new Map([["ns=0;i=84", null]]);
  const queue = ["ns=0;i=84"];
  while (queue.length) {
    const batch = queue.splice(0, 10);
    const results = await session.browse(batch.map((nodeId) => ({
      nodeId, browseDirection: BrowseDirection.Both, includeSubtypes: true, nodeClassMask: 0, resultMask: 0x3f,
    })));
    for (let i = 0; i < results.length; i++) {
      let r = results[i];
      let refs = [];
      for (;;) {
        if (r.statusCode !== StatusCodes.Good) violation("browse.status", `${batch[i]}: ${r.statusCode.name}`);
        refs = refs.concat(r.references || []);
        if (!r.continuationPoint || r.continuationPoint.length === 0) break;
        [r] = await session.browseNext([r.continuationPoint], false);
      }
      refsOf.set(batch[i], refs);
      for (const ref of refs) {
        const id = ref.nodeId.toString();
        if (!refsOf.has(id)) {
          refsOf.set(id, null);
          queue.push(id);
        }
      }
    }
  }
  return refsOf;
}

async function readAll(session, ids) {
  const attrs = new Map();
  const todo = [];
  for (const nodeId of ids) for (let a = 1; a <= 27; a++) todo.push({ nodeId, attributeId: a });
  for (let k = 0; k < todo.length; k += 270) {
    const part = todo.slice(k, k + 270);
    const keys = part.map((r) => [r.nodeId, r.attributeId]);
    const values = await session.read(part);
    keys.forEach(([id, a], i) => {
      if (!attrs.has(id)) attrs.set(id, {});
      attrs.get(id)[a] = values[i];
    });
  }
  return { attrs, reads: todo.length };
}

const good = (dv) => dv && dv.statusCode === StatusCodes.Good;
const val = (dv) => (good(dv) ? dv.value.value : undefined);
const lt = (t) => (t ? `${t.locale || ""}|${t.text || ""}` : "|");
const qn = (q) => (q ? `${q.namespaceIndex}:${q.name}` : "null");
const isNull = (id) => !id || id.isEmpty();

function check(refsOf, attrs) {
  const classOf = (id) => (attrs.has(id) ? val(attrs.get(id)[A.NodeClass]) : undefined);
  const forward = (id, type) => refsOf.get(id).filter((r) => r.isForward && r.referenceTypeId.toString() === type);
  const typeDefinition = (id) => {
    const t = forward(id, HasTypeDefinition);
    return t.length === 1 ? t[0].nodeId.toString() : null;
  };
  // The supertype of each type node, from the HasSubtype references of both ends.
  const superOf = new Map();
  for (const [id, refs] of refsOf)
    for (const r of refs)
      if (r.referenceTypeId.toString() === HasSubtype) {
        if (r.isForward) superOf.set(r.nodeId.toString(), id);
        else superOf.set(id, r.nodeId.toString());
      }
  const isSubtype = (t, base) => {
    for (let n = t, hops = 0; n && hops < 64; n = superOf.get(n), hops++) if (n === base) return true;
    return false;
  };

  for (const [id, refs] of refsOf) {
    const a = attrs.get(id);
    const cls = classOf(id);
    const rules = classAttributes[cls];
    if (!rules) {
      violation("nodeClass.unknown", `${id}: ${a[A.NodeClass].statusCode.name}`);
      continue;
    }
    const must = [...common.M, ...rules.M];
    const may = [...common.O, ...rules.O];
    for (let k = 1; k <= 27; k++) {
      const dv = a[k];
      const name = AttributeIds[k];
      if (must.includes(k)) {
        if (!good(dv)) violation("attribute.mandatoryMissing", `${id} ${name}: ${dv.statusCode.name}`);
      } else if (!may.includes(k)) {
        if (dv.statusCode !== StatusCodes.BadAttributeIdInvalid)
          violation("attribute.notOfClass", `${id} (${NodeClass[cls]}) ${name}: ${dv.statusCode.name}`);
        continue;
      } else if (!good(dv) && dv.statusCode !== StatusCodes.BadAttributeIdInvalid) {
        violation("attribute.optionalStatus", `${id} ${name}: ${dv.statusCode.name}`);
      }
      const want = attributeTypes[k];
      if (good(dv) && want) {
        const array = dv.value.arrayType === VariantArrayType.Array;
        if (dv.value.dataType !== want[0] || array !== !!want[1])
          violation("attribute.type", `${id} ${name}: ${DataType[dv.value.dataType]}${array ? "[]" : ""}`);
      }
    }

    // What the browse said of this node, from each reference that points at it.
    const nodeId = val(a[A.NodeId]);
    if (!nodeId || nodeId.toString() !== id) violation("browse.nodeId", `${id}: ${nodeId}`);
    for (const [source, srefs] of refsOf)
      for (const r of srefs) {
        if (r.nodeId.toString() !== id) continue;
        const at = `${source} -> ${id}`;
        if (r.nodeClass !== cls) violation("browse.nodeClass", `${at}: ${NodeClass[r.nodeClass]} vs ${NodeClass[cls]}`);
        if (qn(r.browseName) !== qn(val(a[A.BrowseName])))
          violation("browse.browseName", `${at}: ${qn(r.browseName)} vs ${qn(val(a[A.BrowseName]))}`);
        if (lt(r.displayName) !== lt(val(a[A.DisplayName])))
          violation("browse.displayName", `${at}: ${lt(r.displayName)} vs ${lt(val(a[A.DisplayName]))}`);
        const td = typeDefinition(id);
        const said = isNull(r.typeDefinition) ? null : r.typeDefinition.toString();
        if ((cls === NodeClass.Object || cls === NodeClass.Variable) && said !== td)
          violation("browse.typeDefinition", `${at}: ${said} vs ${td}`);
        if (cls !== NodeClass.Object && cls !== NodeClass.Variable && said !== null)
          violation("browse.typeDefinition", `${at}: ${said} on a ${NodeClass[cls]}`);
      }
    const browseName = val(a[A.BrowseName]);
    if (!browseName || !browseName.name) violation("browseName.empty", id);
    // A path through the children must lead to one node.
    const children = new Map();
    for (const r of refs)
      if (r.isForward && isSubtype(r.referenceTypeId.toString(), Aggregates)) {
        const name = qn(r.browseName);
        if (children.has(name) && children.get(name) !== r.nodeId.toString())
          violation("browseName.twoChildren", `${id} / ${name}: ${children.get(name)}, ${r.nodeId}`);
        children.set(name, r.nodeId.toString());
      }

    // Every reference's type is a reference type a client can find, every type but the roots has
    // its supertype, and a Variable's DataType is a data type node.
    for (const r of refs) {
      const type = r.referenceTypeId.toString();
      if (classOf(type) !== NodeClass.ReferenceType) violation("referenceType.unreachable", `${id}: ${type}`);
    }
    const isType = [NodeClass.ObjectType, NodeClass.VariableType, NodeClass.DataType, NodeClass.ReferenceType]
      .includes(cls);
    if (isType && !typeRoots.includes(id) && !superOf.has(id)) violation("type.noSupertype", id);
    if (cls === NodeClass.Variable || cls === NodeClass.VariableType) {
      const dt = val(a[A.DataType]);
      if (!dt || classOf(dt.toString()) !== NodeClass.DataType) violation("dataType.unreachable", `${id}: ${dt}`);
    }
    if (cls === NodeClass.ReferenceType) {
      const inverse = val(a[A.InverseName]);
      const symmetric = val(a[A.Symmetric]);
      const abstract = val(a[A.IsAbstract]);
      if (symmetric && inverse && inverse.text) violation("referenceType.symmetricInverseName", `${id}: ${inverse.text}`);
      if (!symmetric && !abstract && !(inverse && inverse.text)) violation("referenceType.noInverseName", id);
    }
    for (const e of forward(id, HasEncoding)) {
      const t = e.nodeId.toString();
      if (cls !== NodeClass.DataType || classOf(t) !== NodeClass.Object || typeDefinition(t) !== DataTypeEncodingType)
        violation("encoding.target", `${id} -> ${t}`);
    }

    // Type definitions, properties, components.
    const tds = forward(id, HasTypeDefinition);
    if (cls === NodeClass.Object || cls === NodeClass.Variable) {
      const want = cls === NodeClass.Object ? NodeClass.ObjectType : NodeClass.VariableType;
      if (tds.length !== 1) violation("typeDefinition.count", `${id}: ${tds.length}`);
      for (const t of tds)
        if (classOf(t.nodeId.toString()) !== want)
          violation("typeDefinition.class", `${id} -> ${t.nodeId}: ${NodeClass[classOf(t.nodeId.toString())]}`);
    } else if (tds.length) {
      violation("typeDefinition.onType", `${id} (${NodeClass[cls]}): ${tds.length}`);
    }
    for (const p of forward(id, HasProperty)) {
      const t = p.nodeId.toString();
      if (classOf(t) !== NodeClass.Variable || typeDefinition(t) !== PropertyType)
        violation("property.target", `${id} -> ${t}: ${NodeClass[classOf(t)]} ${typeDefinition(t)}`);
    }
    if (cls === NodeClass.Variable && typeDefinition(id) === PropertyType)
      for (const r of refs)
        if (r.isForward && [HasProperty, HasComponent].includes(r.referenceTypeId.toString()))
          violation("property.hasChildren", `${id} -> ${r.nodeId}`);
    for (const c of forward(id, HasComponent)) {
      const t = c.nodeId.toString();
      if (classOf(t) === NodeClass.Variable && typeDefinition(t) === PropertyType)
        violation("component.isProperty", `${id} -> ${t}`);
    }

    // Both ends of every reference.
    for (const r of refs) {
      const other = refsOf.get(r.nodeId.toString());
      const type = r.referenceTypeId.toString();
      if (!other || !other.some((o) => o.nodeId.toString() === id && o.referenceTypeId.toString() === type &&
                                        o.isForward !== r.isForward))
        violation("reference.oneEnded", `${id} ${r.isForward ? "->" : "<-"} ${r.nodeId} (${type})`);
    }

    if (cls === NodeClass.Variable || cls === NodeClass.VariableType) checkValue(id, a, cls, isSubtype);
    if (cls === NodeClass.DataType) checkDefinition(id, a, refsOf, superOf, isSubtype, classOf);
  }
}

// A value's built-in type against the DataType attribute (subtypes either way: a UtcTime node holds
// DateTime values, a Number node any numeric type), its shape against ValueRank and ArrayDimensions.
function checkValue(id, a, cls, isSubtype) {
  const dv = a[A.Value];
  const dataType = val(a[A.DataType]);
  const rank = val(a[A.ValueRank]);
  if (cls === NodeClass.Variable) {
    const access = val(a[A.AccessLevel]);
    const user = val(a[A.UserAccessLevel]);
    if ((user & ~access) !== 0) violation("accessLevel.userAbove", `${id}: ${access} < ${user}`);
    const ex = val(a[A.AccessLevelEx]);
    if (ex !== undefined && (ex & 0xff) !== access) violation("accessLevel.ex", `${id}: ${access} vs ${ex}`);
  }
  if (!good(dv)) {
    if (cls === NodeClass.Variable) violation("value.status", `${id}: ${dv.statusCode.name}`);
    return;
  }
  const v = dv.value;
  if (v.dataType === DataType.Null) {
    if (cls === NodeClass.Variable) violation("value.null", `${id} (${dataType})`);
    return;
  }
  const builtin = ns0(v.dataType);
  const dt = dataType ? dataType.toString() : "";
  const typeOk = isSubtype(builtin, dt) || isSubtype(dt, builtin) ||
    (v.dataType === DataType.Int32 && isSubtype(dt, Enumeration));
  if (!typeOk) violation("value.dataType", `${id}: ${DataType[v.dataType]} for ${dt}`);
  const items = v.arrayType === VariantArrayType.Scalar ? [v.value] : Array.from(v.value || []);
  if (v.dataType === DataType.ExtensionObject) {
    for (const x of items) {
      if (x instanceof OpaqueStructure || !x) {
        violation("value.undecoded", `${id}: ${x ? x.nodeId.toString() : "null"}`);
        continue;
      }
      const own = x.schema && x.schema.dataTypeNodeId ? x.schema.dataTypeNodeId.toString() : null;
      if (own && typeOk && dt !== Structure && dt !== BaseDataType && !isSubtype(own, dt))
        violation("value.structureType", `${id}: ${x.constructor.name} (${own}) for ${dt}`);
    }
  }
  // Shape.
  const dims = v.arrayType === VariantArrayType.Matrix ? v.dimensions.length : v.arrayType === VariantArrayType.Array ? 1 : 0;
  const shapeOk = rank === -2 || (rank === -1 && dims === 0) || (rank === -3 && dims <= 1) ||
    (rank === 0 && dims >= 1) || (rank > 0 && dims === rank);
  if (!shapeOk) violation("value.rank", `${id}: rank ${rank}, ${VariantArrayType[v.arrayType]}`);
  const arrayDimensions = val(a[A.ArrayDimensions]);
  if (arrayDimensions && arrayDimensions.length) {
    if (rank <= 0) violation("arrayDimensions.withoutRank", `${id}: rank ${rank}, [${Array.from(arrayDimensions)}]`);
    else if (arrayDimensions.length !== rank)
      violation("arrayDimensions.length", `${id}: rank ${rank}, [${Array.from(arrayDimensions)}]`);
    else {
      const actual = v.arrayType === VariantArrayType.Matrix ? v.dimensions : [items.length];
      arrayDimensions.forEach((d, k) => {
        if (d !== 0 && actual[k] > d) violation("arrayDimensions.exceeded", `${id}: [${Array.from(arrayDimensions)}] holds [${actual}]`);
      });
    }
  }
}

// A DataType's definition decodes to the structure or enumeration its supertypes make it, names its
// supertype as base, its fields' types exist, and it has a binary encoding when it is a structure.
function checkDefinition(id, a, refsOf, superOf, isSubtype, classOf) {
  const dv = a[A.DataTypeDefinition];
  const abstract = val(a[A.IsAbstract]);
  const structure = isSubtype(id, Structure) && id !== Structure;
  const enumeration = isSubtype(id, Enumeration) && id !== Enumeration;
  if (!good(dv)) {
    if ((structure || enumeration) && !abstract) violation("definition.missing", id);
    return;
  }
  const d = dv.value.value;
  if (structure && !(d instanceof StructureDefinition)) violation("definition.kind", `${id}: ${d && d.constructor.name}`);
  if (enumeration && !(d instanceof EnumDefinition)) violation("definition.kind", `${id}: ${d && d.constructor.name}`);
  if (!structure && !enumeration) violation("definition.onSimpleType", `${id}: ${d && d.constructor.name}`);
  if (d instanceof StructureDefinition) {
    if (d.baseDataType.toString() !== superOf.get(id))
      violation("definition.baseDataType", `${id}: ${d.baseDataType} vs ${superOf.get(id)}`);
    for (const f of d.fields || [])
      if (classOf(f.dataType.toString()) !== NodeClass.DataType)
        violation("definition.fieldType", `${id}.${f.name}: ${f.dataType}`);
    const encodings = refsOf.get(id).filter((r) => r.isForward && r.referenceTypeId.toString() === HasEncoding)
      .map((r) => r.nodeId.toString());
    if (!abstract && !encodings.includes(d.defaultEncodingId.toString()))
      violation("definition.defaultEncoding", `${id}: ${d.defaultEncodingId} not in [${encodings}]`);
  }
}

// A crawl takes a few seconds; one that hangs is a failure of its own.
const kTimeLimitMs = 20000;

async function main() {
  const job = JSON.parse(process.argv[2]);
  setTimeout(() => {
    out({ step: "crawl", ok: false, error: `no answer within ${kTimeLimitMs} ms` });
    process.exit(1);
  }, kTimeLimitMs).unref();
  const client = OPCUAClient.create({
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 60000,
  });
  await client.connect(job.endpoint);
  const session = await client.createSession();

  await step("crawl", async () => {
    const refsOf = await walk(session);
    const { attrs, reads } = await readAll(session, [...refsOf.keys()]);
    check(refsOf, attrs);
    let references = 0;
    for (const refs of refsOf.values()) references += refs.length;
    const device = [...refsOf.keys()].filter((id) => !id.startsWith("ns=0;")).length;
    return { nodes: refsOf.size, device, references, reads, responses, violations };
  });

  await session.close();
  await client.disconnect();
  process.exit(0);
}

runMain(main);
