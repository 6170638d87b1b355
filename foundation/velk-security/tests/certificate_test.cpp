/*
 * Builds certificates and revocation lists in memory and pins which ones the `certificate`
 * functions accept and which error a refused one gets. Table-driven cases start from a baseline
 * spec that should pass, apply a single change and encode the result, so a failure points at one
 * rule. `CertificateRejected` covers well-formed input that breaks a rule, `InvalidDerCertificate`
 * covers input that does not parse, and `InvalidKeyMaterial` covers keys that are not acceptable
 * RSA. The revocation tests share a fixture holding one CA key, its certificate and makers for
 * leaves and lists.
 */
#include "velk/security/certificate.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_certs.hpp"

namespace velk::security {
namespace {

using namespace velk::security::testing;

// The baseline that other specs modify. The usage cases index into its default extensions: entry 0
// is keyUsage and entry 1 is extendedKeyUsage, so reordering those defaults would silently change
// what the cases test.
CertSpec app_cert() { return CertSpec{.subject_key = rsa_key(2048)}; }

Bytes garbage() { return Bytes{0x30, 0x03, 0x02, 0x01, 0x05, 0xFF, 0xFF}; }

// Both ends of the window belong to it: 1'700'000'000 and 1'800'000'000 pass, while one second
// earlier or later is refused.
TEST(Certificate, ValidityBoundsAreInclusive) {
  CertSpec spec = app_cert();
  spec.not_before = 1'700'000'000;
  spec.not_after = 1'800'000'000;
  const Bytes cert = make_cert(spec);
  struct Case {
    std::int64_t time;
    bool ok;
  };
  for (const Case c :
       {Case{1'699'999'999, false}, Case{1'700'000'000, true}, Case{1'800'000'000, true}, Case{1'800'000'001, false}}) {
    auto r = certificate::check_validity_at(cert, c.time);
    EXPECT_EQ(r.has_value(), c.ok) << c.time;
    if (!c.ok) {
      EXPECT_EQ(r.error(), SecurityError::CertificateRejected);
    }
  }
  // Reads the real clock, so the default validity window of the spec has to cover the moment the
  // test runs.
  EXPECT_TRUE(certificate::check_validity_now(make_cert(app_cert())));
}

TEST(Certificate, GarbageIsInvalidDerEverywhere) {
  const Bytes bad = garbage();
  const Bytes good = make_cert(app_cert());
  // Maps success to `CryptoFailed`, a code none of the expectations below ask for. An input
  // accepted by mistake thus shows up as a mismatch, and `error()` is not read from a result that
  // holds a value. The parameter is `auto` because the value types differ.
  auto code = [](auto r) { return r ? SecurityError::CryptoFailed : r.error(); };
  EXPECT_EQ(code(certificate::check_validity_at(bad, 0)), SecurityError::InvalidDerCertificate);
  EXPECT_EQ(code(certificate::check_validity_now(bad)), SecurityError::InvalidDerCertificate);
  EXPECT_EQ(code(certificate::check_application_usage(bad)), SecurityError::InvalidDerCertificate);
  EXPECT_EQ(code(certificate::rsa_public_key(bad)), SecurityError::InvalidDerCertificate);
  EXPECT_EQ(code(certificate::thumbprint(bad)), SecurityError::InvalidDerCertificate);
  EXPECT_EQ(code(certificate::split_chain(bad)), SecurityError::InvalidDerCertificate);
  EXPECT_EQ(code(certificate::verify_issued_by(bad, good, good, 0)), SecurityError::InvalidDerCertificate);
}

// Checks that read one certificate take it from the front and ignore the three extra bytes. The
// thumbprint hashes the whole view, so padding changes it, and `split_chain` tries to parse the
// leftover as another certificate and fails.
TEST(Certificate, TrailingBytesCountOnlyForThumbprintAndChain) {
  const Bytes cert = make_cert(app_cert());
  Bytes padded = cert;
  padded.insert(padded.end(), {1, 2, 3});
  EXPECT_TRUE(certificate::check_validity_now(padded));
  EXPECT_TRUE(certificate::check_application_usage(padded));
  EXPECT_EQ(certificate::rsa_public_key(padded), certificate::rsa_public_key(cert));
  EXPECT_EQ(certificate::thumbprint(padded), crypto::sha1(padded));
  EXPECT_NE(certificate::thumbprint(padded), certificate::thumbprint(cert));
  EXPECT_EQ(certificate::split_chain(padded).error(), SecurityError::InvalidDerCertificate);
}

TEST(Certificate, ApplicationUsageRules) {
  struct Case {
    const char* name;
    std::function<void(CertSpec&)> change;
    // Empty means the changed certificate must be accepted.
    std::optional<SecurityError> error;
  };
  const Case cases[] = {
      {"plain application certificate", [](CertSpec&) {}, std::nullopt},
      {"no extensions", [](CertSpec& s) { s.extensions.clear(); }, SecurityError::CertificateRejected},
      {"serverAuth only", [](CertSpec& s) { s.extensions[1].second = "serverAuth"; },
       SecurityError::CertificateRejected},
      {"clientAuth only", [](CertSpec& s) { s.extensions[1].second = "clientAuth"; }, std::nullopt},
      {"no digitalSignature", [](CertSpec& s) { s.extensions[0].second = "keyEncipherment"; },
       SecurityError::CertificateRejected},
      {"no keyUsage", [](CertSpec& s) { s.extensions.erase(s.extensions.begin()); },
       SecurityError::CertificateRejected},
      {"two keyUsage", [](CertSpec& s) { s.extensions.push_back(s.extensions[0]); },
       SecurityError::CertificateRejected},
      {"two extendedKeyUsage", [](CertSpec& s) { s.extensions.push_back(s.extensions[1]); },
       SecurityError::CertificateRejected},
      {"CA",
       [](CertSpec& s) {
         s.extensions.push_back({NID_basic_constraints, "critical,CA:TRUE"});
       },
       SecurityError::CertificateRejected},
      {"not a CA",
       [](CertSpec& s) {
         s.extensions.push_back({NID_basic_constraints, "CA:FALSE"});
       },
       std::nullopt},
      {"two basicConstraints, one CA",
       [](CertSpec& s) {
         s.extensions.push_back({NID_basic_constraints, "CA:TRUE"});
         s.extensions.push_back({NID_basic_constraints, "CA:FALSE"});
       },
       std::nullopt},
      {"1024-bit key", [](CertSpec& s) { s.subject_key = rsa_key(1024); }, SecurityError::CertificateRejected},
      {"2040-bit key", [](CertSpec& s) { s.subject_key = rsa_key(2040); }, SecurityError::CertificateRejected},
      {"EC key", [](CertSpec& s) { s.subject_key = ec_key(); }, SecurityError::InvalidKeyMaterial},
  };
  for (const Case& c : cases) {
    // A fresh spec for each case keeps one edit from leaking into the next.
    CertSpec spec = app_cert();
    c.change(spec);
    const Bytes cert = make_cert(spec);
    auto r = certificate::check_application_usage(cert);
    if (c.error) {
      // Must be an ASSERT: reading `error()` from a result that holds a value is undefined. It
      // also ends the test, so later cases do not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : message(r.error()));
    }
  }
}

// Exponents must be odd, above 1 and below 2^33. The two large values are the odd neighbours of
// that bound: 0x1FFFFFFFF passes and 0x200000001 fails.
TEST(Certificate, RsaPublicKeyLimits) {
  const RsaPublicKey real{certificate::rsa_public_key(make_cert(app_cert())).value()};
  Bytes odd_modulus = real.modulus;
  Bytes even_modulus = real.modulus;
  // The modulus is big-endian, so its lowest bit sits in the last byte; clearing it makes the
  // number even and leaves its length unchanged.
  even_modulus.back() &= 0xFE;
  // All bits set keeps this modulus odd, so its size is the sole reason for refusal.
  const Bytes big_modulus(520, 0xFF);  // 4160 bits
  struct Case {
    const char* name;
    KeyPtr key;
    std::optional<SecurityError> error;
  };
  const Case cases[] = {
      {"exponent 3", rsa_key(2048, 3), std::nullopt},
      {"exponent 65537", rsa_key(2048), std::nullopt},
      {"exponent 1", raw_rsa_public(odd_modulus, {1}), SecurityError::InvalidKeyMaterial},
      {"even exponent", raw_rsa_public(odd_modulus, {0x01, 0x00, 0x02}), SecurityError::InvalidKeyMaterial},
      {"exponent 2^33 + 1", raw_rsa_public(odd_modulus, {0x02, 0x00, 0x00, 0x00, 0x01}),
       SecurityError::InvalidKeyMaterial},
      {"exponent 2^33 - 1", raw_rsa_public(odd_modulus, {0x01, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},
      {"even modulus", raw_rsa_public(even_modulus, {0x01, 0x00, 0x01}), SecurityError::InvalidKeyMaterial},
      {"modulus above 4096 bits", raw_rsa_public(big_modulus, {0x01, 0x00, 0x01}), SecurityError::InvalidKeyMaterial},
      {"EC key", ec_key(), SecurityError::InvalidKeyMaterial},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.key) << c.name;
    CertSpec spec = app_cert();
    spec.subject_key = c.key;
    // Keys built from a bare modulus and exponent have no private half and cannot sign, so a
    // separate RSA key signs the certificate.
    spec.signer = rsa_key(2048);
    auto r = certificate::rsa_public_key(make_cert(spec));
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(Certificate, SplitChainTakesAtMostSixteen) {
  const Bytes one = make_cert(app_cert());
  Bytes chain;
  for (int i = 0; i < 16; ++i) chain.insert(chain.end(), one.begin(), one.end());
  auto sixteen = certificate::split_chain(chain);
  ASSERT_TRUE(sixteen);
  ASSERT_EQ(sixteen->size(), 16u);
  EXPECT_TRUE(std::ranges::equal((*sixteen)[15], one));
  // The entries are views into `chain`, not copies: the second begins exactly one certificate
  // length in. The insert below may reallocate `chain`, so `sixteen` must not be read after it.
  EXPECT_EQ((*sixteen)[1].data(), chain.data() + one.size());
  chain.insert(chain.end(), one.begin(), one.end());
  // A seventeenth certificate fails the whole chain; the result is not cut to the first sixteen.
  EXPECT_EQ(certificate::split_chain(chain).error(), SecurityError::InvalidDerCertificate);
  // Empty input is a valid chain with no certificates.
  EXPECT_TRUE(certificate::split_chain({})->empty());
}

// One CA with leaves and lists issued under it. `ca_key` is declared before `ca` because members
// initialise in declaration order and the certificate needs the key.
class Revocation : public ::testing::Test {
 protected:
  KeyPtr ca_key = rsa_key(2048);
  Bytes ca = make_cert(CertSpec{
      .subject_key = ca_key, .common_name = "Test CA", .extensions = {{NID_basic_constraints, "critical,CA:TRUE"}}});
  Bytes leaf(long serial) {
    CertSpec spec = app_cert();
    spec.serial = serial;
    spec.signer = ca_key;
    // Must equal the common name of `ca`, so that the leaf names it as issuer.
    spec.issuer_name = "Test CA";
    return make_cert(spec);
  }
  // Serials 7 and 9 are revoked, which leaves 8 between them as the unlisted one the tests use for
  // a pass.
  CrlSpec crl() { return CrlSpec{.signer = ca_key, .next_update = 1'700'000'000, .revoked = {7, 9}}; }
  // Lies between the list's thisUpdate of 1'600'000'000 and its nextUpdate of 1'700'000'000.
  static constexpr std::int64_t kNow = 1'650'000'000;
};

TEST_F(Revocation, ListedSerialsAreRefused) {
  const Bytes list = make_crl(crl());
  EXPECT_TRUE(certificate::verify_issued_by(leaf(8), ca, list, kNow));
  EXPECT_EQ(certificate::verify_issued_by(leaf(9), ca, list, kNow).error(), SecurityError::CertificateRejected);
  // The certificate's own signature is not this check's business.
  const Bytes self_signed = make_cert(app_cert());
  EXPECT_TRUE(certificate::verify_issued_by(self_signed, ca, list, kNow));
}

TEST_F(Revocation, ListMustBeCurrentAndSignedByTheIssuer) {
  struct Case {
    const char* name;
    std::function<void(CrlSpec&)> change;
    std::int64_t time;
    bool ok;
  };
  const Case cases[] = {
      {"before thisUpdate", [](CrlSpec&) {}, 1'599'999'999, false},
      {"at thisUpdate", [](CrlSpec&) {}, 1'600'000'000, true},
      {"at nextUpdate", [](CrlSpec&) {}, 1'700'000'000, true},
      {"after nextUpdate", [](CrlSpec&) {}, 1'700'000'001, false},
      {"no nextUpdate never expires", [](CrlSpec& s) { s.next_update = 0; }, 4'000'000'000, true},
      {"other issuer name", [](CrlSpec& s) { s.issuer_name = "Other CA"; }, kNow, false},
      {"signed by another key", [](CrlSpec& s) { s.signer = rsa_key(2048, 3); }, kNow, false},
      {"SHA-1 signature", [](CrlSpec& s) { s.md = EVP_sha1(); }, kNow, true},
      {"MD5 signature", [](CrlSpec& s) { s.md = EVP_md5(); }, kNow, false},
  };
  for (const Case& c : cases) {
    CrlSpec spec = crl();
    c.change(spec);
    const Bytes list = make_crl(spec);
    // Serial 8 is not revoked, so any refusal here comes from the list itself: its dates, issuer
    // name or signature.
    auto r = certificate::verify_issued_by(leaf(8), ca, list, c.time);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), SecurityError::CertificateRejected) << c.name;
    }
  }
}

TEST_F(Revocation, EcIssuerOnAllowedCurve) {
  KeyPtr ec = ec_key("P-256");
  const Bytes ec_ca = make_cert(CertSpec{.subject_key = ec, .common_name = "Test CA", .extensions = {}});
  const Bytes list = make_crl(CrlSpec{.signer = ec, .revoked = {9}});
  // `leaf` still signs with the RSA `ca_key`, not with `ec`. This passes because the check
  // verifies the list's signature against the issuer and leaves the leaf's own signature alone.
  EXPECT_TRUE(certificate::verify_issued_by(leaf(8), ec_ca, list, kNow));
  EXPECT_FALSE(certificate::verify_issued_by(leaf(9), ec_ca, list, kNow));
  // A list that does not parse gets the DER error, unlike one that parses and is refused.
  EXPECT_EQ(certificate::verify_issued_by(leaf(8), ec_ca, garbage(), kNow).error(),
            SecurityError::InvalidDerCertificate);
}

}  // namespace
}  // namespace velk::security
