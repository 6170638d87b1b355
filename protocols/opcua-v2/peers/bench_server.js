// node-opcua's server as the comparison in the server benchmarks: argv[2] is JSON {port, pki,
// certificate?, key? (DER of the server), maxSessions}; serves a Double variable ns=1;i=1 under the
// Objects folder; prints {ready: true, pid, anonymousPolicyId} once listening and runs until stdin
// closes.
"use strict";
const fs = require("fs");
const path = require("path");
const { OPCUAServer } = require("node-opcua-server");
const { MessageSecurityMode, SecurityPolicy, DataType, UserTokenType } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

async function main() {
  const job = JSON.parse(process.argv[2]);
  fs.mkdirSync(job.pki, { recursive: true });
  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(job.pki, "pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await serverCertificateManager.initialize();
  const server = new OPCUAServer({
    port: job.port,
    serverCertificateManager,
    maxAllowedSessionNumber: job.maxSessions,
    maxConnectionsPerEndpoint: job.maxSessions,
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt],
    securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256],
    allowAnonymous: true,
  });
  await server.start();
  const addressSpace = server.engine.addressSpace;
  addressSpace.getOwnNamespace().addVariable({
    organizedBy: addressSpace.rootFolder.objects,
    browseName: "Value",
    nodeId: "ns=1;i=1",
    dataType: "Double",
    value: { dataType: DataType.Double, value: 1.5 },
  });
  // The policy id of the anonymous token on the None endpoint, for a client that builds its own
  // ActivateSession.
  let anonymousPolicyId = "anonymous";
  for (const e of server.endpoints[0].endpointDescriptions()) {
    if (e.securityMode !== MessageSecurityMode.None) continue;
    const t = (e.userIdentityTokens || []).find((u) => u.tokenType === UserTokenType.Anonymous);
    if (t) anonymousPolicyId = t.policyId;
  }
  console.log(JSON.stringify({ ready: true, pid: process.pid, url: server.getEndpointUrl(), anonymousPolicyId }));
  process.stdin.resume();
  process.stdin.on("end", async () => {
    await server.shutdown(0);
    process.exit(0);
  });
}

main().catch((e) => {
  console.log(JSON.stringify({ error: String(e.stack || e) }));
  process.exit(1);
});
