// node-opcua's client against one of our servers: argv[2] is a JSON job
//   {endpoint, policy, mode, certificate?, key? (DER files), pki (a folder of its own),
//    steps: [{op: "session", identity: {type, user?, password?, certificate?, key?}} |
//            {op: "endpoints"} | {op: "find_servers", serverUris?}]}
// and one JSON line of results is printed per step: {ok, ...} or {ok: false, error}.
"use strict";
const fs = require("fs");
const { OPCUAClient, MessageSecurityMode, UserTokenType } = require("node-opcua-client");
const { pem, clientOptions } = require("./client_options");

async function main() {
  const job = JSON.parse(process.argv[2]);
  const options = await clientOptions(job, { requestedSessionTimeout: 60000 });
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
