/*
 * Reads DER certificates and revocation lists through OpenSSL and judges them against fixed rules,
 * ending at the first rule that fails with a SecurityError. The public functions share no state
 * and do not call for one another's results: a usage check says nothing about dates, and a date
 * check nothing about usage, so a caller combines those it needs. Both the usage check and the key
 * export go through rsa_key_of, which sets the limits on RSA numbers. OpenSSL's per-thread error
 * queue is emptied after calls that may fail, so that old entries do not surface in a later error
 * text.
 */
#include "velk/security/certificate.hpp"

#include <bit>
#include <chrono>
#include <ctime>
#include <limits>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "ossl.hpp"

namespace velk::security::certificate {

namespace {

using Crl = std::unique_ptr<X509_CRL, ossl::Deleter<X509_CRL_free>>;

std::unexpected<SecurityError> fail(SecurityError e) { return std::unexpected(e); }

// An ASN.1 time as seconds since 1970, its UTC offset applied.
bool to_unix(const ASN1_TIME* t, std::int64_t& out) {
  std::tm tm{};
  // The null test must come first: ASN1_TIME_to_tm takes a null time to mean the current time and
  // would succeed.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // The broken-down time is UTC, so timegm converts it; mktime would shift the result by the local
  // time zone.
  out = static_cast<std::int64_t>(timegm(&tm));
  return true;
}

// Where `nid` occurs once, its parsed value (freed by `free`); counts occurrences.
struct Extension {
  int count = 0;
  void* value = nullptr;
};

// The caller owns `value` and frees it with the function for its type. A null value covers three
// cases, told apart partly by `count`: absent, repeated, or present once but not decodable.
Extension find_extension(X509* cert, int nid) {
  Extension ext;
  // The search resumes after index `at`, so -1 starts it at the first extension; a negative result
  // ends the loop.
  int at = -1;
  while ((at = X509_get_ext_by_NID(cert, nid, at)) >= 0) ++ext.count;
  if (ext.count == 1) ext.value = X509V3_EXT_d2i(X509_get_ext(cert, X509_get_ext_by_NID(cert, nid, -1)));
  ERR_clear_error();
  return ext;
}

// Takes the RSA numbers out of a parsed certificate and refuses those outside the accepted ranges.
// There is no lower limit on the modulus here; check_application_usage adds its own.
std::expected<RsaPublicKey, SecurityError> rsa_key_of(X509* cert) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* alg = nullptr;
  if (pub == nullptr || X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) != 1) {
    return fail(SecurityError::InvalidDerCertificate);
  }
  // Key bits that do not parse as a key of their own algorithm are a broken
  // certificate; a well-formed key of another algorithm is the wrong material.
  EVP_PKEY* key = X509_PUBKEY_get0(pub);
  ERR_clear_error();
  if (key == nullptr) return fail(SecurityError::InvalidDerCertificate);
  if (OBJ_obj2nid(alg) != NID_rsaEncryption) return fail(SecurityError::InvalidKeyMaterial);
  RsaPublicKey out;
  if (!ossl::rsa_parts(key, out)) return fail(SecurityError::InvalidDerCertificate);

  // Relies on the first byte being non-zero: 256 bytes starting with 0x80 give 255 * 8 + 8 = 2048
  // bits, and the exponent 01 00 01 gives 2 * 8 + 1 = 17.
  auto bit_length = [](const Bytes& v) {
    return v.empty() ? std::size_t{0} : (v.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(v.front()));
  };
  const std::size_t n_bits = bit_length(out.modulus);
  const std::size_t e_bits = bit_length(out.exponent);
  const bool n_even = out.modulus.empty() || (out.modulus.back() & 1) == 0;
  const bool e_even = out.exponent.empty() || (out.exponent.back() & 1) == 0;
  std::uint64_t e = 0;
  // Up to 64 bits fit the accumulator without loss. A wider exponent leaves e at 0 and is refused
  // below by its width.
  if (e_bits <= 64) {
    for (std::uint8_t b : out.exponent) e = (e << 8) | b;
  }
  // e < n holds whenever e has fewer bits; equal widths compare big-endian.
  const bool e_below_n = e_bits < n_bits || (e_bits == n_bits && out.exponent < out.modulus);
  // As e must be odd and at least 2, the smallest accepted value is 3 and the largest 2^33 - 1;
  // 65537 passes. The modulus may have at most 4096 bits.
  if (n_bits > 4096 || e_bits > 64 || !e_below_n || n_even || e_even || e < 2 || e > (std::uint64_t{1} << 33) - 1) {
    return fail(SecurityError::InvalidKeyMaterial);
  }
  return out;
}

// Ties the list's signature algorithm to the issuer key's type and strength before X509_CRL_verify
// runs. An algorithm without a case here is refused, so supporting a new one means adding it.
bool crl_signature_allowed(const X509_CRL* crl, EVP_PKEY* issuer_key) {
  const int bits = EVP_PKEY_get_bits(issuer_key);
  const int type = EVP_PKEY_get_base_id(issuer_key);
  auto ec_curve_ok = [&] {
    char name[64] = {0};
    std::size_t len = 0;
    if (type != EVP_PKEY_EC || EVP_PKEY_get_group_name(issuer_key, name, sizeof name, &len) != 1) return false;
    // The group name is mapped to a NID by its short name. Either curve is accepted with either
    // ECDSA hash of the switch below.
    const int nid = OBJ_sn2nid(name);
    return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1;
  };
  switch (X509_CRL_get_signature_nid(crl)) {
    case NID_sha1WithRSAEncryption:
    case NID_sha1WithRSA:
      return type == EVP_PKEY_RSA && bits >= 1024;
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
      return type == EVP_PKEY_RSA && bits >= 2048;
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
      return ec_curve_ok();
    case NID_ED25519:
      return type == EVP_PKEY_ED25519;
    default:
      return false;
  }
}

}  // namespace

std::expected<std::int64_t, SecurityError> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the cast, which rounds toward zero and would turn half a second before 1970 into
  // a valid 0.
  if (since.count() < 0) return fail(SecurityError::ClockUnavailable);
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::expected<void, SecurityError> check_validity_at(ByteView der, std::int64_t time) {
  ossl::X509Ptr cert = ossl::parse_certificate(der);
  if (!cert) return fail(SecurityError::InvalidDerCertificate);
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  if (!to_unix(X509_get0_notBefore(cert.get()), not_before) || !to_unix(X509_get0_notAfter(cert.get()), not_after)) {
    return fail(SecurityError::InvalidDerCertificate);
  }
  if (time < not_before || time > not_after) return fail(SecurityError::CertificateRejected);
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert.get());
  // Only the presence of signature bits is tested; nothing here verifies them against a key.
  if (signature == nullptr || ASN1_STRING_length(signature) == 0) return fail(SecurityError::CertificateRejected);
  return {};
}

std::expected<void, SecurityError> check_validity_now(ByteView der) {
  auto now = unix_now();
  if (!now) return fail(now.error());
  return check_validity_at(der, *now);
}

std::expected<void, SecurityError> check_application_usage(ByteView der) {
  ossl::X509Ptr cert = ossl::parse_certificate(der);
  if (!cert) return fail(SecurityError::InvalidDerCertificate);
  if (X509_get_ext_count(cert.get()) == 0) return fail(SecurityError::CertificateRejected);

  // A doubled or broken basicConstraints is ignored; only one clear cA=true refuses.
  Extension bc = find_extension(cert.get(), NID_basic_constraints);
  // BASIC_CONSTRAINTS_free accepts null, so the flag is read first and the value then freed on one
  // path for both outcomes.
  const bool is_ca = bc.value != nullptr && static_cast<BASIC_CONSTRAINTS*>(bc.value)->ca != 0;
  BASIC_CONSTRAINTS_free(static_cast<BASIC_CONSTRAINTS*>(bc.value));
  if (is_ca) return fail(SecurityError::CertificateRejected);

  Extension ku = find_extension(cert.get(), NID_key_usage);
  auto* usage = static_cast<ASN1_BIT_STRING*>(ku.value);
  // Bit 0 of an ASN.1 bit string is the highest bit of its first byte, so a first byte of 0x80 has
  // digitalSignature set.
  const bool signs = usage != nullptr && ASN1_BIT_STRING_get_bit(usage, 0) == 1;  // digitalSignature
  ASN1_BIT_STRING_free(usage);
  if (!signs) return fail(SecurityError::CertificateRejected);

  Extension eku = find_extension(cert.get(), NID_ext_key_usage);
  auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(eku.value);
  bool client_auth = false;
  // The null test keeps a missing, repeated or broken extension out of the loop, leaving
  // client_auth false and the certificate refused.
  for (int i = 0; purposes != nullptr && i < sk_ASN1_OBJECT_num(purposes); ++i) {
    client_auth = client_auth || OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, i)) == NID_client_auth;
  }
  EXTENDED_KEY_USAGE_free(purposes);
  if (!client_auth) return fail(SecurityError::CertificateRejected);

  auto key = rsa_key_of(cert.get());
  if (!key) return fail(key.error());
  // Counting bytes sets the limit at 2041 bits: 256 bytes with a first byte of 1 are 255 * 8 + 1 =
  // 2041 bits and pass, while 2040 bits fill 255 bytes and fail.
  if (key->modulus.size() < 256) return fail(SecurityError::CertificateRejected);
  return {};
}

std::expected<RsaPublicKey, SecurityError> rsa_public_key(ByteView der) {
  ossl::X509Ptr cert = ossl::parse_certificate(der);
  if (!cert) return fail(SecurityError::InvalidDerCertificate);
  return rsa_key_of(cert.get());
}

std::expected<std::array<std::uint8_t, 20>, SecurityError> thumbprint(ByteView der) {
  if (!ossl::parse_certificate(der)) return fail(SecurityError::InvalidDerCertificate);
  return crypto::sha1(der);
}

// An empty chain succeeds with an empty list, so a caller that needs a leaf must test for it.
// Bytes after the last certificate that do not parse fail the whole call.
std::expected<std::vector<ByteView>, SecurityError> split_chain(ByteView chain) {
  std::vector<ByteView> out;
  while (!chain.empty()) {
    if (out.size() == kMaxChainLength) return fail(SecurityError::InvalidDerCertificate);
    std::size_t used = 0;
    // `used` moves the window: certificates of 900 and 1100 bytes give the views 0 to 899 and 900
    // to 1999. Refusing 0 guarantees that the loop advances.
    if (!ossl::parse_certificate(chain, &used) || used == 0) return fail(SecurityError::InvalidDerCertificate);
    out.push_back(chain.first(used));
    chain = chain.subspan(used);
  }
  return out;
}

std::expected<void, SecurityError> check_application_uri(ByteView der, std::string_view uri) {
  ossl::X509Ptr cert = ossl::parse_certificate(der);
  if (!cert) return fail(SecurityError::InvalidDerCertificate);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ERR_clear_error();
  bool found = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    int type = 0;
    const auto* value =
        static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, i), &type));
    // The type is tested first because only then is the value known to be a string. The comparison
    // covers the full stored length, byte for byte, so case, a trailing slash or an embedded zero
    // byte makes a difference.
    found = type == GEN_URI && value != nullptr &&
            std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                             static_cast<std::size_t>(ASN1_STRING_length(value))) == uri;
  }
  GENERAL_NAMES_free(names);
  if (!found) return fail(SecurityError::ApplicationUriMismatch);
  return {};
}

std::expected<void, SecurityError> verify_issued_by(ByteView der, ByteView issuer_der, ByteView crl_der,
                                                    std::int64_t time) {
  ossl::X509Ptr cert = ossl::parse_certificate(der);
  ossl::X509Ptr issuer = ossl::parse_certificate(issuer_der);
  const unsigned char* p = crl_der.data();
  Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crl_der.size())));
  ERR_clear_error();
  if (!cert || !issuer || !crl) return fail(SecurityError::InvalidDerCertificate);

  // The names are compared as DER bytes, so the same name in another string type or letter case
  // does not match.
  const Bytes crl_issuer = ossl::to_der(X509_CRL_get_issuer(crl.get()), i2d_X509_NAME);
  const Bytes issuer_subject = ossl::to_der(X509_get_subject_name(issuer.get()), i2d_X509_NAME);
  if (crl_issuer.empty() || crl_issuer != issuer_subject) return fail(SecurityError::CertificateRejected);

  std::int64_t this_update = 0;
  if (!to_unix(X509_CRL_get0_lastUpdate(crl.get()), this_update) || this_update > time) {
    return fail(SecurityError::CertificateRejected);
  }
  // nextUpdate is optional in a list; without it the list has no end date here. Both time limits
  // are inclusive.
  if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get())) {
    std::int64_t next_update = 0;
    if (!to_unix(next, next_update) || time > next_update) return fail(SecurityError::CertificateRejected);
  }

  EVP_PKEY* issuer_key = X509_get0_pubkey(issuer.get());
  const bool signed_ok = issuer_key != nullptr && crl_signature_allowed(crl.get(), issuer_key) &&
                         X509_CRL_verify(crl.get(), issuer_key) == 1;
  ERR_clear_error();
  if (!signed_ok) return fail(SecurityError::CertificateRejected);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  // A list without entries may give a null stack, whose count is -1, so the loop is skipped and
  // the call succeeds.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), serial) == 0) {
      return fail(SecurityError::CertificateRejected);
    }
  }
  return {};
}

}  // namespace velk::security::certificate
