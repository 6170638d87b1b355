// What the client peers share: DER files as PEM, and node-opcua client options for a job
// {policy, mode, pki (a folder of its own), certificate?, key? (DER files)}.
"use strict";
const fs = require("fs");
const path = require("path");
const { MessageSecurityMode, SecurityPolicy, UserTokenType } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

function pem(der, label) {
  const b64 = fs.readFileSync(der).toString("base64").match(/.{1,64}/g).join("\n");
  return `-----BEGIN ${label}-----\n${b64}\n-----END ${label}-----\n`;
}

async function clientOptions(job, extra) {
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
    connectionStrategy: { maxRetry: 0 },
    clientCertificateManager: certificateManager,
    ...extra,
  };
  if (job.certificate) {
    options.certificateFile = path.join(job.pki, "client_cert.pem");
    options.privateKeyFile = path.join(job.pki, "client_key.pem");
    fs.writeFileSync(options.certificateFile, pem(job.certificate, "CERTIFICATE"));
    fs.writeFileSync(options.privateKeyFile, pem(job.key, "PRIVATE KEY"));
  }
  return options;
}

// node-opcua's user identity for {type: "anonymous" | "username" | "x509", user?, password?,
// certificate?, key? (DER files)}.
function userIdentity(id) {
  if (id && id.type === "username") return { type: UserTokenType.UserName, userName: id.user, password: id.password };
  if (id && id.type === "x509")
    return {
      type: UserTokenType.Certificate,
      certificateData: fs.readFileSync(id.certificate),
      privateKey: pem(id.key, "PRIVATE KEY"),
    };
  return { type: UserTokenType.Anonymous };
}

module.exports = { pem, clientOptions, userIdentity };
