// Key material of simulated OPC UA applications: RSA key pairs with
// self-signed application certificates, their checks before use, thumbprint
// texts, and writing private keys to disk readable by the owner alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "velk/security/crypto.hpp"

namespace velk::security {

struct GeneratedKeyPair {
  Bytes cert_der;  // X.509 v3, self-signed
  Bytes key_der;   // PKCS#8 PrivateKeyInfo of the RSA key
  bool operator==(const GeneratedKeyPair&) const = default;
};

class PkiError {
 public:
  enum class Kind : std::uint8_t { Generation, Decoding, InvalidCertificate, KeyMismatch, Security };

  static PkiError generation(std::string detail) { return {Kind::Generation, std::move(detail), {}}; }
  static PkiError decoding(std::string detail) { return {Kind::Decoding, std::move(detail), {}}; }
  static PkiError invalid_certificate() { return {Kind::InvalidCertificate, {}, {}}; }
  static PkiError key_mismatch() { return {Kind::KeyMismatch, {}, {}}; }
  static PkiError security(SecurityError e) { return {Kind::Security, {}, e}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  SecurityError security_error() const { return security_; }
  std::string message() const;
  bool operator==(const PkiError&) const = default;

 private:
  PkiError(Kind kind, std::string detail, SecurityError security)
      : kind_(kind), detail_(std::move(detail)), security_(security) {}
  Kind kind_;
  std::string detail_;
  SecurityError security_ = SecurityError::CryptoFailed;
};

namespace pki {

// A 2048-bit RSA key (e = 65537) and a self-signed application instance
// certificate valid from one day ago for 3650 days: the subjectAltName URI holds
// `application_uri`, commonName `common_name` (the URI when empty); `dns_names`
// (the host names the server is reached by, by default this machine's host name
// and localhost) follow as DNS entries of the subjectAltName, and by default the
// addresses of this machine's interfaces as IP entries. Key usages
// digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment and
// keyCertSign, extended key usages serverAuth and clientAuth, basicConstraints
// CA:FALSE, subject and authority key identifiers.
std::expected<GeneratedKeyPair, PkiError> generate(std::string_view application_uri,
                                                   std::span<const std::string> dns_names = {},
                                                   std::string_view common_name = {});

// Checks a stored certificate (valid now, application usage) and PKCS#8 RSA
// key (the certificate's key) and returns copies of both.
std::expected<GeneratedKeyPair, PkiError> load_key_pair(ByteView cert_der, ByteView key_der);

// Writes a private key readable by the owner alone: missing directories are
// made 0700, the parent directory is made 0700, and the file is replaced in
// one step as every save is (velk/files), created 0600.
std::expected<void, std::error_code> write_private_key(const std::filesystem::path& path, ByteView key_der);

}  // namespace pki

namespace certificate {
// SHA-1 of the certificate as 40 upper-case hexadecimal digits.
std::expected<std::string, PkiError> thumbprint_hex(ByteView cert);
}  // namespace certificate

}  // namespace velk::security

template <>
struct fmt::formatter<velk::security::PkiError> : fmt::formatter<std::string_view> {
  auto format(const velk::security::PkiError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
