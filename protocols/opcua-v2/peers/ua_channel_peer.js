// Frames no client library sends, over raw sockets with policy None: what a server answers to a
// Hello, an OpenSecureChannel or a chunk it refuses, and whether the connection goes on.
// argv[2] is a JSON job {endpoint ("host:port"), cases?: [names], oracle? (true: node-opcua's own
// server on a loopback port of its own is asked instead, for comparison), and for node-opcua's
// client the options of client_options.js (policy, mode, pki, certificate?, key?) with
// spoil? ("token" | "channel" | "signature") and renewals? (true, with lifetime ms and seconds)};
// prints one JSON line per step: {step, ok, answers: [...], closed, followed} per case,
// client_after_{spoil} and reads_across_renewals as their functions below say.
// Every case ends with a GetEndpoints that follows the probe on the same channel where one is open:
// its answer (`followed`) shows the connection went on, a close or reset shows it did not. Nothing
// waits on a clock: the follow-up's answer or the end of the connection ends the case.
"use strict";
const net = require("net");
const { BinaryStream } = require("node-opcua-binary-stream");
const { encodeNodeId, decodeNodeId } = require("node-opcua-basic-types");
const { StatusCodes } = require("node-opcua-status-code");
const { OpenSecureChannelRequest, OpenSecureChannelResponse, GetEndpointsRequest } = require("node-opcua-types");
const { out, step, runMain } = require("./steps");

const NONE = "http://opcfoundation.org/UA/SecurityPolicy#None";

const statusName = (code) =>
  (Object.values(StatusCodes).find((s) => s && s.value === code) || { name: `0x${code.toString(16)}` }).name;

function u32(...values) {
  const b = Buffer.alloc(4 * values.length);
  values.forEach((v, k) => b.writeUInt32LE(v >>> 0, 4 * k));
  return b;
}
const str = (s) => (s === null ? u32(0xffffffff) : Buffer.concat([u32(Buffer.byteLength(s)), Buffer.from(s)]));
const frame = (type, chunk, body) => Buffer.concat([Buffer.from(type + chunk), u32(body.length + 8), body]);

function encoded(request) {
  const s = new BinaryStream(request.binaryStoreSize() + 64);
  encodeNodeId(request.schema.encodingDefaultBinary, s);
  request.encode(s);
  return Buffer.from(s.buffer.subarray(0, s.length));
}

const hello = ({ version = 0, receive = 65536, send = 65536, maxMessage = 0, maxChunks = 0, url } = {}) =>
  frame("HEL", "F", Buffer.concat([u32(version, receive, send, maxMessage, maxChunks), str(url)]));

function open({ channel = 0, policy = NONE, seq = 1, requestId = seq, renew = false, nonce = null, lifetime = 60000 }) {
  const body = encoded(
    new OpenSecureChannelRequest({
      clientProtocolVersion: 0,
      requestType: renew ? 1 : 0,
      securityMode: 1,
      clientNonce: nonce,
      requestedLifetime: lifetime,
    }),
  );
  const noCertificates = u32(0xffffffff, 0xffffffff);
  return frame("OPN", "F", Buffer.concat([u32(channel), str(policy), noCertificates, u32(seq, requestId), body]));
}

const symmetric = (type, chunk, { channel, token = 1, seq, requestId = seq }, body) =>
  frame(type, chunk, Buffer.concat([u32(channel, token, seq, requestId), body]));

const getEndpoints = (url, pad = 0) => {
  const b = encoded(new GetEndpointsRequest({ endpointUrl: url, requestHeader: { requestHandle: 42 } }));
  return pad > b.length ? Buffer.concat([b, Buffer.alloc(pad - b.length)]) : b;
};

// One connection: frames in, decoded answers out, and how it ended.
class Raw {
  constructor(endpoint) {
    const [host, port] = endpoint.split(":");
    this.socket = net.connect({ host, port: Number(port) });
    this.buffer = Buffer.alloc(0);
    this.answers = [];
    this.waiters = [];
    this.ended = null;
    this.ready = new Promise((resolve, reject) => {
      this.socket.once("connect", resolve);
      this.socket.once("error", reject);
    });
    this.socket.on("data", (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      while (this.buffer.length >= 8 && this.buffer.length >= this.buffer.readUInt32LE(4)) {
        const size = this.buffer.readUInt32LE(4);
        this.answers.push(decode(this.buffer.subarray(0, size)));
        this.buffer = this.buffer.subarray(size);
      }
      this.wake();
    });
    this.socket.on("error", (e) => {
      this.ended = this.ended || e.code || String(e);
      this.wake();
    });
    this.socket.on("close", () => {
      this.ended = this.ended || "closed";
      this.wake();
    });
  }
  wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  send(b) {
    this.socket.write(b);
  }
  // Resolves once `done(answers)` holds or the connection has ended.
  until(done) {
    return new Promise((resolve) => {
      const check = () => (done(this.answers) || this.ended ? resolve() : this.waiters.push(check));
      check();
    });
  }
  close() {
    this.socket.destroy();
  }
}

function decode(f) {
  const type = f.toString("latin1", 0, 3);
  const chunk = f.toString("latin1", 3, 4);
  if (type === "ERR") {
    const n = f.readInt32LE(12);
    return { type, status: statusName(f.readUInt32LE(8)), reason: n > 0 ? f.toString("utf8", 16, 16 + n) : "" };
  }
  if (type === "ACK") {
    const [, receive, send, maxMessage, maxChunks] = [0, 1, 2, 3, 4].map((k) => f.readUInt32LE(8 + 4 * k));
    return { type, receive, send, maxMessage, maxChunks };
  }
  if (type === "OPN") {
    const s = new BinaryStream(f.subarray(12));
    s.readString();
    s.readByteStream();
    s.readByteStream();
    s.readUInt32();
    const requestId = s.readUInt32();
    decodeNodeId(s);
    const r = new OpenSecureChannelResponse();
    r.decode(s);
    return {
      type,
      requestId,
      channel: r.securityToken.channelId,
      token: r.securityToken.tokenId,
      lifetime: r.securityToken.revisedLifetime,
    };
  }
  if (type === "MSG") {
    const requestId = f.readUInt32LE(20);
    if (chunk === "A") return { type, chunk, requestId, status: statusName(f.readUInt32LE(24)) };
    const s = new BinaryStream(f.subarray(24));
    const id = decodeNodeId(s).value;
    s.length += 12;  // the response header's timestamp and request handle
    return { type, chunk, requestId, response: id, serviceResult: statusName(s.readUInt32()) };
  }
  return { type, chunk };
}

// Hello and its Acknowledge, which is taken off the answers. The OpenSecureChannel waits for it:
// clients do, and node-opcua's server loses one that comes in the Hello's segment.
async function greet(c, url, helloOptions = {}) {
  c.send(hello({ url, ...helloOptions }));
  await c.until((a) => a.length >= 1);
  const ack = c.answers.shift();
  if (!ack || ack.type !== "ACK") throw new Error(`no Acknowledge: ${JSON.stringify(ack)} ${c.ended}`);
  return ack;
}

// Hello and an OpenSecureChannel Issue: the channel and token of the connection.
async function handshake(c, url, { helloOptions = {}, lifetime = 60000 } = {}) {
  const ack = await greet(c, url, helloOptions);
  c.send(open({ lifetime }));
  await c.until((a) => a.length >= 1);
  const opn = c.answers.shift();
  if (!opn || opn.type !== "OPN") throw new Error(`no channel: ${JSON.stringify(opn)} ${c.ended}`);
  return { channel: opn.channel, token: opn.token, ack };
}

// Each case: what it sends after connecting, and the follow-up that shows whether the channel lives
// (channel, token, next sequence number; `quiet` when the probe itself is answered by nothing), or
// null for none.
const cases = {
  hello_version_1: async (c, url) => (c.send(hello({ version: 1, url })), null),
  hello_buffer_8191: async (c, url) => (c.send(hello({ receive: 8191, url })), null),
  hello_max_message_16384: async (c, url) => (c.send(hello({ maxMessage: 16384, url })), null),
  hello_url_4097: async (c) => (c.send(hello({ url: "opc.tcp://h:1/" + "x".repeat(4097 - 14) })), null),
  hello_url_empty: async (c) => (c.send(hello({ url: "" })), null),
  hello_twice: async (c, url) => (await greet(c, url), c.send(hello({ url })), null),
  message_before_hello: async (c, url) =>
    (c.send(symmetric("MSG", "F", { channel: 1, seq: 1 }, getEndpoints(url))), null),
  open_before_hello: async (c) => (c.send(open({})), null),
  open_unknown_policy: async (c, url) => {
    await greet(c, url);
    c.send(open({ policy: "http://opcfoundation.org/UA/SecurityPolicy#Nope" }));
    return null;
  },
  open_renew_before_issue: async (c, url) => (await greet(c, url), c.send(open({ renew: true })), null),
  open_lifetime_0: async (c, url) => (await greet(c, url), c.send(open({ lifetime: 0 })), null),
  open_lifetime_huge: async (c, url) => (await greet(c, url), c.send(open({ lifetime: 0xffffffff })), null),
  open_nonce_with_none: async (c, url) => (await greet(c, url), c.send(open({ nonce: Buffer.alloc(32, 7) })), null),
  renew_wrong_channel: async (c, url) => {
    const { channel, token } = await handshake(c, url);
    c.send(open({ channel: channel + 1000, renew: true, seq: 2 }));
    return { channel, token: token + 1, seq: 3 };
  },
  renew_then_old_token: async (c, url) => {
    const { channel, token } = await handshake(c, url);
    c.send(open({ channel, renew: true, seq: 2 }));
    await c.until((a) => a.length >= 1);
    return { channel, token, seq: 3 };
  },
  message_unknown_channel: async (c, url) => {
    const { channel, token } = await handshake(c, url);
    c.send(symmetric("MSG", "F", { channel: channel + 1000, token, seq: 2 }, getEndpoints(url)));
    return { channel, token, seq: 3 };
  },
  message_unknown_token: async (c, url) => {
    const { channel, token } = await handshake(c, url);
    c.send(symmetric("MSG", "F", { channel, token: token + 5, seq: 2 }, getEndpoints(url)));
    return { channel, token, seq: 3 };
  },
  close_unknown_channel: async (c, url) => {
    const { channel, token } = await handshake(c, url);
    c.send(symmetric("CLO", "F", { channel: channel + 1000, token, seq: 2 }, Buffer.alloc(0)));
    return { channel, token, seq: 3 };
  },
  sequence_back: async (c, url) => {
    const { channel, token } = await handshake(c, url);
    c.send(symmetric("MSG", "F", { channel, token, seq: 1, requestId: 2 }, getEndpoints(url)));
    return { channel, token, seq: 2, requestId: 3 };
  },
  sequence_jump: async (c, url) => {
    const { channel, token } = await handshake(c, url);
    c.send(symmetric("MSG", "F", { channel, token, seq: 5 }, getEndpoints(url)));
    return { channel, token, seq: 6 };
  },
  request_id_reused: async (c, url) => {
    const { channel, token } = await handshake(c, url);
    c.send(symmetric("MSG", "F", { channel, token, seq: 2, requestId: 1 }, getEndpoints(url)));
    return { channel, token, seq: 3 };
  },
  chunk_above_buffer: async (c, url) => {
    const { channel, token } = await handshake(c, url, { helloOptions: { receive: 8192, send: 8192 } });
    c.send(symmetric("MSG", "F", { channel, token, seq: 2 }, getEndpoints(url, 12000)));
    return { channel, token, seq: 3 };
  },
  chunks_above_count: async (c, url) => {
    const { channel, token, ack } = await handshake(c, url, { helloOptions: { receive: 8192, send: 8192 } });
    const count = ack.maxChunks || 4;
    const whole = getEndpoints(url, (count + 1) * 8000);
    for (let k = 0; k <= count; ++k) {
      const piece = whole.subarray(k * 8000, (k + 1) * 8000);
      c.send(symmetric("MSG", k === count ? "F" : "C", { channel, token, seq: 2 + k, requestId: 2 }, piece));
    }
    return { channel, token, seq: count + 3 };
  },
  message_above_max: async (c, url) => {
    const { channel, token, ack } = await handshake(c, url, { helloOptions: { receive: 65536, send: 65536 } });
    const size = (ack.maxMessage || 1 << 24) + 65536;
    const n = Math.ceil(size / 60000);
    const whole = getEndpoints(url, n * 60000);
    for (let k = 0; k < n; ++k) {
      const piece = whole.subarray(k * 60000, (k + 1) * 60000);
      c.send(symmetric("MSG", k === n - 1 ? "F" : "C", { channel, token, seq: 2 + k, requestId: 2 }, piece));
    }
    return { channel, token, seq: n + 2 };
  },
  abort_from_client: async (c, url) => {
    const { channel, token } = await handshake(c, url);
    const whole = getEndpoints(url, 20000);
    c.send(symmetric("MSG", "C", { channel, token, seq: 2, requestId: 2 }, whole.subarray(0, 10000)));
    const why = Buffer.concat([u32(0x80010000), str("gone")]);
    c.send(symmetric("MSG", "A", { channel, token, seq: 3, requestId: 2 }, why));
    return { channel, token, seq: 4, quiet: true };
  },
};

async function runCase(endpoint, url, name) {
  const c = new Raw(endpoint);
  await c.ready;
  try {
    const next = await cases[name](c, url);
    let followed = null;
    // The follow-up goes once the probe is answered (or, for a probe answered by silence, at once):
    // sent into a connection the server is closing, it could turn the close into a reset that
    // takes the answer with it.
    if (next && !next.quiet) await c.until((a) => a.length >= 1);
    if (next && !c.ended && !c.answers.some((x) => x.type === "ERR")) {
      const requestId = next.requestId || 99;
      const header = { channel: next.channel, token: next.token, seq: next.seq, requestId };
      c.send(symmetric("MSG", "F", header, getEndpoints(url)));
      await c.until((a) => a.some((x) => x.type === "MSG" && x.requestId === requestId && x.chunk === "F"));
      const f = c.answers.find((x) => x.type === "MSG" && x.requestId === requestId && x.chunk === "F");
      followed = f ? f.serviceResult : null;
      c.answers = c.answers.filter((x) => x !== f);
    } else {
      // A refusal closes the connection; an acceptance leaves it waiting for the next step.
      await c.until((a) => a.some((x) => x.type !== "ERR"));
    }
    return { answers: c.answers, closed: c.ended, followed };
  } finally {
    c.close();
  }
}

// node-opcua's client behind a relay of this script's own that spoils one request chunk on its way
// (job.spoil: "token" names a token the channel does not have, "channel" another channel,
// "signature" changes the chunk's last byte): the status the client's pending Read fails with, the
// Error messages the server sent, and whether the client comes back on a new channel and reads again.
async function clientAfterRefusal(endpoint, job) {
  const { OPCUAClient, AttributeIds } = require("node-opcua-client");
  const { clientOptions } = require("./client_options");
  const [host, port] = endpoint.split(":");
  let armed = false;
  let spoiled = 0;
  const told = [];  // the statuses of the Error messages the server sent
  const relay = net.createServer((client) => {
    const upstream = net.connect({ host, port: Number(port) });
    let pending = Buffer.alloc(0);
    client.on("data", (d) => {
      pending = Buffer.concat([pending, d]);
      while (pending.length >= 8 && pending.length >= pending.readUInt32LE(4)) {
        const size = pending.readUInt32LE(4);
        const f = Buffer.from(pending.subarray(0, size));
        pending = pending.subarray(size);
        if (armed && f.toString("latin1", 0, 3) === "MSG") {
          armed = false;
          ++spoiled;
          if (job.spoil === "token") f.writeUInt32LE(f.readUInt32LE(12) + 7, 12);
          else if (job.spoil === "channel") f.writeUInt32LE(f.readUInt32LE(8) + 1000, 8);
          else f[f.length - 1] ^= 0xff;
        }
        upstream.write(f);
      }
    });
    let answered = Buffer.alloc(0);
    upstream.on("data", (d) => {
      answered = Buffer.concat([answered, d]);
      while (answered.length >= 8 && answered.length >= answered.readUInt32LE(4)) {
        const size = answered.readUInt32LE(4);
        if (answered.toString("latin1", 0, 3) === "ERR") told.push(decode(answered.subarray(0, size)).status);
        answered = answered.subarray(size);
      }
      client.write(d);
    });
    const end = () => (client.destroy(), upstream.destroy());
    client.on("error", end).on("close", end);
    upstream.on("error", end).on("close", end);
  });
  await new Promise((r) => relay.listen(0, "127.0.0.1", r));
  const options = await clientOptions(job, {
    connectionStrategy: { maxRetry: 20, initialDelay: 100, maxDelay: 500 },
    requestedSessionTimeout: 60000,
  });
  const client = OPCUAClient.create(options);
  const seen = [];
  client.on("connection_lost", () => seen.push("connection_lost"));
  client.on("after_reconnection", () => seen.push("after_reconnection"));
  client.on("connection_reestablished", () => seen.push("connection_reestablished"));
  try {
    await client.connect(`opc.tcp://127.0.0.1:${relay.address().port}`);
    const session = await client.createSession();
    const read = () => session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value });
    const before = (await read()).statusCode.name;
    armed = true;
    let refused = null;
    try {
      refused = (await read()).statusCode.name;
    } catch (e) {
      refused = String(e.message || e).split("\n")[0];
    }
    // The client comes back at its own pace: a bounded wait for a Read that passes again.
    let after = null;
    for (const until = Date.now() + 20000; Date.now() < until; ) {
      try {
        after = (await read()).statusCode.name;
        if (after === "Good") break;
      } catch (e) {
        after = String(e.message || e);
      }
      await new Promise((r) => setTimeout(r, 200));
    }
    await session.close().catch(() => {});
    return { before, refused, told, after, spoiled, seen };
  } finally {
    await client.disconnect().catch(() => {});
    relay.close();
  }
}

// node-opcua's client on a channel whose token lasts job.lifetime ms, reading without pause for
// job.seconds: how many Reads passed, the failures by text, and how many times the token was renewed.
async function readsAcrossRenewals(endpoint, job) {
  const { OPCUAClient, AttributeIds } = require("node-opcua-client");
  const { clientOptions } = require("./client_options");
  const options = await clientOptions(job, {
    connectionStrategy: { maxRetry: 20, initialDelay: 100, maxDelay: 500 },
    defaultSecureTokenLifetime: job.lifetime,
  });
  const client = OPCUAClient.create(options);
  const failures = {};
  let passed = 0;
  let renewed = 0;
  client.on("security_token_renewed", () => ++renewed);
  await client.connect(`opc.tcp://${endpoint}`);
  try {
    const session = await client.createSession();
    const until = Date.now() + job.seconds * 1000;
    const reader = async () => {
      while (Date.now() < until) {
        try {
          const v = await session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value });
          if (v.statusCode.name === "Good") ++passed;
          else failures[v.statusCode.name] = (failures[v.statusCode.name] || 0) + 1;
        } catch (e) {
          const text = String(e.message || e).split("\n")[0];
          failures[text] = (failures[text] || 0) + 1;
        }
      }
    };
    await Promise.all(Array.from({ length: job.readers || 4 }, reader));
    await session.close().catch(() => {});
  } finally {
    await client.disconnect().catch(() => {});
  }
  return { passed, failures, renewed };
}

async function oracleServer() {
  const { OPCUAServer } = require("node-opcua-server");
  const server = new OPCUAServer({ port: 0, hostname: "127.0.0.1", securityModes: [1], securityPolicies: [NONE] });
  await server.start();
  return server;
}

runMain(async () => {
  const job = JSON.parse(process.argv[2]);
  let server = null;
  let endpoint = job.endpoint;
  if (job.oracle) {
    server = await oracleServer();
    endpoint = `127.0.0.1:${server.endpoints[0].port}`;
  }
  const url = `opc.tcp://${endpoint}`;
  // A server that neither answers nor closes is a finding, not a hang.
  const bounded = (name) =>
    Promise.race([
      runCase(endpoint, url, name),
      new Promise((_, reject) => setTimeout(() => reject(new Error("no answer and no close")), 5000).unref()),
    ]);
  for (const name of job.cases || []) await step(name, () => bounded(name));
  if (job.renewals) await step("reads_across_renewals", () => readsAcrossRenewals(endpoint, job));
  if (job.spoil) await step(`client_after_${job.spoil}`, () => clientAfterRefusal(endpoint, job));
  if (server) await server.shutdown();
  process.exit(0);
});
