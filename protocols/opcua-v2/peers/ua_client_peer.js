// node-opcua's client against one of our servers: argv[2] is a JSON job
//   {endpoint, policy, mode, certificate?, key? (DER files), pki (a folder of its own),
//    steps: [{op: "session", identity: {type, user?, password?, certificate?, key?}} |
//            {op: "endpoints"} | {op: "find_servers", serverUris?}]}
// and one JSON line of results is printed per step: {ok, ...} or {ok: false, error}.
"use strict";
const fs = require("fs");
const path = require("path");
const {
  OPCUAClient,
  MessageSecurityMode,
  SecurityPolicy,
  UserTokenType,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

function pem(der, label) {
  const b64 = fs.readFileSync(der).toString("base64").match(/.{1,64}/g).join("\n");
  return `-----BEGIN ${label}-----\n${b64}\n-----END ${label}-----\n`;
}

function writePem(dir, der, label, name) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, pem(der, label));
  return file;
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  fs.mkdirSync(job.pki, { recursive: true });
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(job.pki, "pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await certificateManager.initialize();
  const options = {
    securityMode: MessageSecurityMode[job.mode],
    securityPolicy: SecurityPolicy[job.policy],
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    clientCertificateManager: certificateManager,
    requestedSessionTimeout: 60000,
  };
  if (job.certificate) {
    options.certificateFile = writePem(job.pki, job.certificate, "CERTIFICATE", "client_cert.pem");
    options.privateKeyFile = writePem(job.pki, job.key, "PRIVATE KEY", "client_key.pem");
  }
  const client = OPCUAClient.create(options);
  const out = [];
  try {
    await client.connect(job.endpoint);
  } catch (e) {
    console.log(JSON.stringify({ ok: false, stage: "connect", error: String(e.message || e) }));
    process.exit(0);
  }
  for (const step of job.steps) {
    try {
      if (step.op === "endpoints") {
        const eps = await client.getEndpoints();
        out.push({
          ok: true,
          endpoints: eps.map((e) => ({
            url: e.endpointUrl,
            mode: MessageSecurityMode[e.securityMode],
            policy: e.securityPolicyUri,
            tokens: e.userIdentityTokens.map((t) => t.policyId),
            profile: e.transportProfileUri,
            applicationUri: e.server.applicationUri,
          })),
        });
      } else if (step.op === "find_servers") {
        const servers = await client.findServers({ serverUris: step.serverUris || [] });
        out.push({
          ok: true,
          servers: servers.map((s) => ({ uri: s.applicationUri, discoveryUrls: s.discoveryUrls })),
        });
      } else if (step.op === "session") {
        const id = step.identity || { type: "anonymous" };
        let identity = { type: UserTokenType.Anonymous };
        if (id.type === "username") {
          identity = { type: UserTokenType.UserName, userName: id.user, password: id.password };
        } else if (id.type === "x509") {
          identity = {
            type: UserTokenType.Certificate,
            certificateData: fs.readFileSync(id.certificate),
            privateKey: pem(id.key, "PRIVATE KEY"),
          };
        }
        const session = await client.createSession(identity);
        await session.close();
        out.push({ ok: true });
      }
    } catch (e) {
      out.push({ ok: false, error: String(e.message || e) });
    }
  }
  await client.disconnect();
  for (const r of out) console.log(JSON.stringify(r));
  process.exit(0);
}

main().catch((e) => {
  console.log(JSON.stringify({ ok: false, stage: "main", error: String(e.stack || e) }));
  process.exit(1);
});
