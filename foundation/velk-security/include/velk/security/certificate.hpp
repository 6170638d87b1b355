// Checks on DER-encoded X.509 application certificates: validity window,
// application usage, RSA public key, SHA-1 thumbprint, chain splitting and a
// revocation check. Each call parses its input anew and keeps nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "velk/security/crypto.hpp"

namespace velk::security::certificate {

inline constexpr std::size_t kMaxChainLength = 16;

// Seconds since 1970-01-01 UTC from the system clock, or ClockUnavailable.
std::expected<std::int64_t, SecurityError> unix_now();

// notBefore <= time <= notAfter, and a non-empty signature.
std::expected<void, SecurityError> check_validity_at(ByteView cert, std::int64_t time);
std::expected<void, SecurityError> check_validity_now(ByteView cert);

// Not a CA; exactly one keyUsage with digitalSignature; exactly one
// extendedKeyUsage listing clientAuth; an RSA key of at least 2041 bits.
std::expected<void, SecurityError> check_application_usage(ByteView cert);

std::expected<RsaPublicKey, SecurityError> rsa_public_key(ByteView cert);

// SHA-1 of the whole slice, once the certificate at its front parses.
std::expected<std::array<std::uint8_t, 20>, SecurityError> thumbprint(ByteView cert);

// Certificates back to back, leaf first; at most 16. The views point into `chain`.
std::expected<std::vector<ByteView>, SecurityError> split_chain(ByteView chain);

// The certificate's subjectAltName must hold `uri` as a URI entry, as OPC UA
// asks of an application certificate and its application description;
// otherwise ApplicationUriMismatch.
std::expected<void, SecurityError> check_application_uri(ByteView cert, std::string_view uri);

// Refuses `cert` when the issuer's current, correctly signed revocation list
// names its serial number. Checks neither the certificate's own signature nor
// its issuer name.
std::expected<void, SecurityError> verify_issued_by(ByteView cert, ByteView issuer, ByteView crl, std::int64_t time);

}  // namespace velk::security::certificate
