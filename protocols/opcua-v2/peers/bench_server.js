// node-opcua's server as the comparison in the session benchmark: argv[2] is JSON {port, pki,
// certificate?, key? (DER of the server), maxSessions}; prints {ready: true, pid} once listening and
// runs until stdin closes.
"use strict";
const fs = require("fs");
const path = require("path");
const { OPCUAServer } = require("node-opcua-server");
const { MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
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
  console.log(JSON.stringify({ ready: true, pid: process.pid, url: server.getEndpointUrl() }));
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
