// Session establishment driven by node-opcua's client, the same against every server measured.
// argv[2]: JSON {endpoint, policy, mode, certificate?, key?, pki, clients, seconds} -> prints
// {sessions, seconds}; or {..., hold: n} -> opens n sessions on one channel, prints {held: n},
// and keeps them until stdin closes.
"use strict";
const { OPCUAClient } = require("node-opcua-client");
const { clientOptions } = require("./client_options");

async function main() {
  const job = JSON.parse(process.argv[2]);
  const options = await clientOptions(job, { requestedSessionTimeout: 600000, keepSessionAlive: false });
  if (job.hold) {
    const client = OPCUAClient.create(options);
    await client.connect(job.endpoint);
    const sessions = [];
    for (let i = 0; i < job.hold; i++) sessions.push(await client.createSession());
    console.log(JSON.stringify({ held: sessions.length }));
    process.stdin.resume();
    process.stdin.on("end", () => process.exit(0));
    return;
  }
  let count = 0;
  const end = Date.now() + job.seconds * 1000;
  const start = Date.now();
  async function loop() {
    while (Date.now() < end) {
      const client = OPCUAClient.create(options);
      await client.connect(job.endpoint);
      const session = await client.createSession();
      count++;
      await session.close();
      await client.disconnect();
    }
  }
  await Promise.all(Array.from({ length: job.clients }, loop));
  console.log(JSON.stringify({ sessions: count, seconds: (Date.now() - start) / 1000 }));
  process.exit(0);
}

main().catch((e) => {
  console.log(JSON.stringify({ error: String(e.stack || e) }));
  process.exit(1);
});
