// Seals and opens symmetric MSG chunks with node-opcua's own secure-channel
// code, so the C++ chunk protection can be checked against an independent
// implementation in both directions.
//
// Reads a JSON list of requests on stdin, writes the list of answers on stdout:
//   {"op":"seal", "policy", "mode", "serverNonce", "clientNonce", "channelId", "tokenId",
//    "requestId", "sequenceNumber", "chunkSize", "body"}            -> {"chunks":[hex...]}
//   {"op":"open", "policy", "mode", "serverNonce", "clientNonce", "chunks":[hex...]}
//                                                                    -> {"body":hex, "requestId"}
// Byte strings are hexadecimal. Chunks travel from the server to the client:
// they are sealed and opened with the server's derived keys.
"use strict";

// node-opcua prints notices on standard output: keep it for the answer alone.
const answerOut = process.stdout.write.bind(process.stdout);
process.stdout.write = process.stderr.write.bind(process.stderr);

const {
  SecureMessageChunkManager,
  MessageBuilder,
  SequenceNumberGenerator,
  SecurityPolicy,
  getCryptoFactory,
  computeDerivedKeys,
  getOptionsForSymmetricSignAndEncrypt,
} = require("node-opcua-secure-channel");
const { SymmetricAlgorithmSecurityHeader, MessageSecurityMode } = require("node-opcua-service-secure-channel");

function serverKeys(request) {
  const factory = getCryptoFactory(SecurityPolicy[request.policy]);
  const keys = computeDerivedKeys(factory, Buffer.from(request.serverNonce, "hex"), Buffer.from(request.clientNonce, "hex"));
  return keys.derivedServerKeys;
}

function seal(request) {
  const mode = MessageSecurityMode[request.mode];
  const keys = serverKeys(request);
  const options = {
    ...getOptionsForSymmetricSignAndEncrypt(mode, keys),
    chunkSize: request.chunkSize,
    channelId: request.channelId,
    requestId: request.requestId,
    sequenceHeaderSize: 8,
  };
  const sequence = new SequenceNumberGenerator();
  sequence._set(request.sequenceNumber);
  const header = new SymmetricAlgorithmSecurityHeader({ tokenId: request.tokenId });
  const manager = new SecureMessageChunkManager(mode, "MSG", request.channelId, options, header, sequence);
  const chunks = [];
  return new Promise((resolve, reject) => {
    manager.on("chunk", (chunk) => chunks.push(Buffer.from(chunk).toString("hex")));
    manager.on("finished", () => resolve({ chunks }));
    manager.on("error", reject);
    manager.write(Buffer.from(request.body, "hex"));
    manager.end();
  });
}

function open(request) {
  const mode = MessageSecurityMode[request.mode];
  const keys = serverKeys(request);
  const builder = new MessageBuilder(
    { getDerivedKey: () => keys },
    {
      name: "peer",
      // The body is not a service message: stop after it has been joined.
      objectFactory: { hasConstructor: () => false, constructObject: () => null },
      maxMessageSize: 1 << 24,
      maxChunkCount: 1000,
    },
  );
  builder.setSecurity(mode, SecurityPolicy[request.policy]);
  return new Promise((resolve, reject) => {
    let requestId = null;
    builder.on("startChunk", () => {});
    builder.on("full_message_body", (body) => {
      requestId = builder.sequenceHeader ? builder.sequenceHeader.requestId : null;
      resolve({ body: Buffer.from(body).toString("hex"), requestId });
    });
    builder.on("error", (err) => reject(err));
    for (const chunk of request.chunks) builder.feed(Buffer.from(chunk, "hex"));
    setImmediate(() => reject(new Error("no message was assembled")));
  });
}

let input = "";
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", async () => {
  try {
    const answers = [];
    for (const request of JSON.parse(input)) {
      answers.push(request.op === "seal" ? await seal(request) : await open(request));
    }
    answerOut(JSON.stringify(answers));
  } catch (err) {
    process.stderr.write(`peer failed: ${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
  }
});
