// Seals and opens symmetric MSG chunks with node-opcua's own secure-channel
// code, so the C++ chunk protection can be checked against an independent
// implementation in both directions.
//
// Reads a JSON list of requests on stdin, writes the list of answers on stdout:
//   {"op":"seal", "policy", "mode", "serverNonce", "clientNonce", "channelId", "tokenId",
//    "requestId", "sequenceNumber", "chunkSize", "body"}            -> {"chunks":[hex...]}
//   {"op":"open", "policy", "mode", "serverNonce", "clientNonce", "chunks":[hex...]}
//                                                                    -> {"body":hex, "requestId"}
//   {"op":"sealOpn", "policy", "mode", "senderCert", "senderKey" (PKCS#8), "receiverCert", "channelId",
//    "requestId", "sequenceNumber", "body"}                            -> {"chunks":[hex...]}
//   {"op":"openOpn", "policy", "mode", "receiverKey" (PKCS#8), "chunks":[hex...]}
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
  getSignParams,
  toURI,
} = require("node-opcua-secure-channel");
const {
  AsymmetricAlgorithmSecurityHeader,
  SymmetricAlgorithmSecurityHeader,
  MessageSecurityMode,
} = require("node-opcua-service-secure-channel");
const {
  coercePEMorDerToPrivateKey,
  extractPublicKeyFromCertificateSync,
  keyOperationsFromPrivateKey,
  makeSHA1Thumbprint,
  rsaLengthPublicKey,
} = require("node-opcua-crypto");

// A PKCS#8 DER key, given to node-opcua in the PEM form it reads.
function privateKey(hex) {
  const base64 = Buffer.from(hex, "hex").toString("base64").replace(/.{64}/g, "$&\n");
  return coercePEMorDerToPrivateKey(`-----BEGIN PRIVATE KEY-----\n${base64}\n-----END PRIVATE KEY-----\n`);
}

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
  return run(new SecureMessageChunkManager(mode, "MSG", request.channelId, options, header, sequence), request.body);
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
  return openWith(builder, request);
}

function run(manager, body) {
  const chunks = [];
  return new Promise((resolve, reject) => {
    manager.on("chunk", (chunk) => chunks.push(Buffer.from(chunk).toString("hex")));
    manager.on("finished", () => resolve({ chunks }));
    manager.on("error", reject);
    manager.write(Buffer.from(body, "hex"));
    manager.end();
  });
}

// An OpenSecureChannel chunk as a client writes it: signed with its key,
// encrypted to the receiver's certificate (in Sign mode too).
function sealOpn(request) {
  const factory = getCryptoFactory(SecurityPolicy[request.policy]);
  const senderCert = Buffer.from(request.senderCert, "hex");
  const receiverCert = Buffer.from(request.receiverCert, "hex");
  const keyOperations = keyOperationsFromPrivateKey(privateKey(request.senderKey));
  const receiverPublicKey = extractPublicKeyFromCertificateSync(receiverCert);
  const keyLength = rsaLengthPublicKey(receiverPublicKey);
  const signParams = getSignParams(factory);
  const options = {
    signatureLength: keyOperations.getKeyMetadataSync().modulusLength,
    signBufferFunc: (chunk) => keyOperations.signSync(chunk, signParams),
    cipherBlockSize: keyLength,
    plainBlockSize: keyLength - factory.blockPaddingSize,
    encryptBufferFunc: (chunk) => factory.asymmetricEncrypt(chunk, receiverPublicKey),
    chunkSize: 65536,
    channelId: request.channelId,
    requestId: request.requestId,
    sequenceHeaderSize: 8,
  };
  const header = new AsymmetricAlgorithmSecurityHeader({
    securityPolicyUri: toURI(SecurityPolicy[request.policy]),
    senderCertificate: senderCert,
    receiverCertificateThumbprint: makeSHA1Thumbprint(receiverCert),
  });
  const sequence = new SequenceNumberGenerator();
  sequence._set(request.sequenceNumber);
  const mode = MessageSecurityMode[request.mode];
  return run(new SecureMessageChunkManager(mode, "OPN", request.channelId, options, header, sequence), request.body);
}

function openWith(builder, request) {
  return new Promise((resolve, reject) => {
    builder.on("full_message_body", (body) => {
      const requestId = builder.sequenceHeader ? builder.sequenceHeader.requestId : null;
      resolve({ body: Buffer.from(body).toString("hex"), requestId });
    });
    builder.on("error", (err) => reject(err));
    for (const chunk of request.chunks) builder.feed(Buffer.from(chunk, "hex"));
    setImmediate(() => reject(new Error("no message was assembled")));
  });
}

function openOpn(request) {
  const keyOperations = keyOperationsFromPrivateKey(privateKey(request.receiverKey));
  const builder = new MessageBuilder(
    { getDerivedKey: () => null },
    {
      name: "peer",
      keyOperations,
      objectFactory: { hasConstructor: () => false, constructObject: () => null },
      maxMessageSize: 1 << 24,
      maxChunkCount: 1000,
    },
  );
  builder.setSecurity(MessageSecurityMode[request.mode], SecurityPolicy[request.policy]);
  return openWith(builder, request);
}

const operations = { seal, open, sealOpn, openOpn };

let input = "";
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", async () => {
  try {
    const answers = [];
    for (const request of JSON.parse(input)) {
      answers.push(await operations[request.op](request));
    }
    answerOut(JSON.stringify(answers));
  } catch (err) {
    process.stderr.write(`peer failed: ${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
  }
});
