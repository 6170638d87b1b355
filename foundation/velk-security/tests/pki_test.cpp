/*
 * Checks that generated certificates and keys load again, carry the expected names and usages, and
 * are stored with tight file permissions. Two pairs are generated once and shared by the fixture's
 * tests: one with listed host names, one with the default names. Certificates are read back
 * through the library, through OpenSSL's API and through the openssl command line tool, so a
 * mistake in writing is not hidden by the same mistake in reading. Certificates that generation
 * would not produce come from the helpers in test_certs.hpp.
 */
#include "velk/security/pki.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <set>

#include "test_certs.hpp"
#include "velk/security/certificate.hpp"

namespace velk::security {
namespace {

using namespace velk::security::testing;

// Both shared pairs carry this URI, so a check that they differ cannot pass merely because of the
// application's name.
constexpr const char* kServerUri = "urn:velk:braskone:opcua-sim:opc-1:server";

// Holds the two pairs for the whole suite, because each generation makes a new RSA key. first_ is
// given its host names and second_ is given none; the tests on names depend on that difference,
// and no test may change either pair.
class KeyPairs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dns[] = {"localhost", "bench-host.example"};
    auto a = pki::generate(kServerUri, dns);
    auto b = pki::generate(kServerUri);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    first_ = new GeneratedKeyPair(*a);
    second_ = new GeneratedKeyPair(*b);
  }
  static void TearDownTestSuite() {
    // Deleting is harmless when the setup stopped early, since both pointers start as null.
    delete first_;
    delete second_;
  }
  static GeneratedKeyPair* first_;
  static GeneratedKeyPair* second_;
};
GeneratedKeyPair* KeyPairs::first_ = nullptr;
GeneratedKeyPair* KeyPairs::second_ = nullptr;

// A new directory for each instance, deleted with everything in it when the test ends, also when
// an ASSERT leaves the test early.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a string of
    // its own that can be modified.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-pki-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Runs the command through the shell and returns its output. Error output is merged in, so a
// failed expectation can print what the tool complained about.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  // A failure becomes part of the text, so a caller that expects empty output also checks for
  // success. The number is the raw wait status, not the exit code: on Linux, exit code 1 shows as
  // 256.
  if (status != 0) out += "\n[exit status " + std::to_string(status) + "]";
  return out;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before an
  // external command opens the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(KeyPairs, GeneratedPairLoadsAndPassesTheChecks) {
  auto loaded = pki::load_key_pair(first_->cert_der, first_->key_der);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Loading must hand back the same certificate and key bytes that generation produced.
  EXPECT_EQ(*loaded, *first_);
  EXPECT_TRUE(certificate::check_application_usage(first_->cert_der));
  auto pub = certificate::rsa_public_key(first_->cert_der);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->modulus_bits(), 2048u);
  // The usual exponent 65537, big-endian with no leading zero byte: 0x010001.
  EXPECT_EQ(pub->exponent, (Bytes{0x01, 0x00, 0x01}));
  // The private key's public half must equal the key in the certificate, modulus and exponent
  // together.
  EXPECT_EQ(RsaPrivateKey::from_pkcs8_der(first_->key_der)->public_key(), *pub);
}

TEST_F(KeyPairs, ApplicationUriMustBeInTheAltName) {
  EXPECT_TRUE(certificate::check_application_uri(first_->cert_der, kServerUri));
  EXPECT_EQ(certificate::check_application_uri(first_->cert_der, "urn:velk:braskone:opcua-sim:opc-1:client").error(),
            SecurityError::ApplicationUriMismatch);
  // A DNS entry of the same text is not a URI; no subjectAltName at all is a mismatch too.
  EXPECT_EQ(certificate::check_application_uri(first_->cert_der, "localhost").error(),
            SecurityError::ApplicationUriMismatch);
  // This certificate has the common name "urn:test" but no subjectAltName. Asking for exactly that
  // text and being refused shows that the common name is not used as a fallback.
  EXPECT_EQ(certificate::check_application_uri(make_cert(CertSpec{.subject_key = rsa_key(2048)}), "urn:test").error(),
            SecurityError::ApplicationUriMismatch);
  // Bytes that do not parse give their own error, so a broken certificate is not reported as a
  // wrong URI.
  EXPECT_EQ(certificate::check_application_uri(Bytes{1, 2}, kServerUri).error(), SecurityError::InvalidDerCertificate);
}

// The subjectAltName entries as "URI:...", "DNS:..." or "IP:..." (addresses in OpenSSL's text form).
std::vector<std::string> alt_names(const Bytes& der) {
  // d2i_X509 moves the pointer it is given past the bytes it has read. It gets a temporary copy
  // that lives until the end of the statement, so der.data() itself is not affected.
  X509* cert = d2i_X509(nullptr, &*std::make_unique<const unsigned char*>(der.data()), static_cast<long>(der.size()));
  // Null when the certificate has no such extension; the loop is then skipped and the result is
  // empty. Otherwise it is a decoded copy that has to be freed here.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> seen;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    int type = 0;
    // The value still belongs to names, so its text is copied into the result before names is
    // freed.
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, i), &type));
    if (type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = "?";
      const int family = ASN1_STRING_length(value) == 4 ? AF_INET : AF_INET6;
      ::inet_ntop(family, ASN1_STRING_get0_data(value), text, sizeof text);
      seen.push_back(fmt::format("IP:{}", text));
      continue;
    }
    // The text is taken with its stored length instead of relying on a terminating zero. Types
    // other than URI and DNS get the label "?", so they still count in the result.
    seen.push_back(fmt::format("{}:{}",
                               type == GEN_URI   ? "URI"
                               : type == GEN_DNS ? "DNS"
                                                 : "?",
                               std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                                static_cast<std::size_t>(ASN1_STRING_length(value)))));
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return seen;
}

// By default a client may reach the server by this machine's name, localhost or an address
// of its interfaces (loopback included), and checks the one it used against the certificate.
TEST_F(KeyPairs, HostNamesAndAddressesByDefault) {
  const auto seen = alt_names(second_->cert_der);
  // Stops the test before front() is used on an empty list.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), std::string("URI:") + kServerUri);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "DNS:localhost"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "IP:127.0.0.1"), seen.end());
  // A set drops repeats, so equal sizes mean that no entry occurs twice. A machine whose own name
  // is "localhost" is one way a repeat could arise.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << "an entry twice";
  X509* cert = d2i_X509(nullptr, &*std::make_unique<const unsigned char*>(second_->cert_der.data()),
                        static_cast<long>(second_->cert_der.size()));
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  X509_free(cert);

  // Named hosts stand alone: no address is added to them.
  const auto named = alt_names(first_->cert_der);
  EXPECT_EQ(std::count_if(named.begin(), named.end(), [](const std::string& n) { return n.starts_with("IP:"); }), 0);
}

TEST_F(KeyPairs, EachGenerationIsFresh) {
  EXPECT_NE(first_->key_der, second_->key_der);
  EXPECT_NE(certificate::thumbprint_hex(first_->cert_der), certificate::thumbprint_hex(second_->cert_der));
  X509* a = d2i_X509(nullptr, &*std::make_unique<const unsigned char*>(first_->cert_der.data()),
                     static_cast<long>(first_->cert_der.size()));
  X509* b = d2i_X509(nullptr, &*std::make_unique<const unsigned char*>(second_->cert_der.data()),
                     static_cast<long>(second_->cert_der.size()));
  // Compares the serial numbers in place. They are owned by the two certificates, which is why
  // those are freed only afterwards.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)), 0);
  X509_free(a);
  X509_free(b);
  // Certificate and key are each valid alone but come from different pairs, so only the comparison
  // of the two can refuse them.
  auto key = pki::load_key_pair(first_->cert_der, second_->key_der);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "private key does not match the certificate");
}

// The system's own tools accept the certificate: self-signature, subject and
// the subjectAltName that clients match the application URI against.
TEST_F(KeyPairs, OpensslVerifiesItAndShowsTheUri) {
  TempDir dir;
  const auto cert = dir.path / "server.der";
  write_file(cert, first_->cert_der);
  const auto pem = dir.path / "server.pem";
  // The certificate is converted to PEM first, because the verify command below is given PEM
  // files.
  const std::string convert = run("openssl x509 -inform DER -in " + cert.string() + " -out " + pem.string());
  // Empty output also means exit status 0, since run() would have added the status otherwise.
  ASSERT_EQ(convert, "");
  // The certificate is its own trust anchor here, so ": OK" shows that the self-signature and the
  // validity period hold.
  const std::string verify = run("openssl verify -CAfile " + pem.string() + " " + pem.string());
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  const std::string text = run("openssl x509 -inform DER -noout -text -in " + cert.string());
  EXPECT_NE(text.find("URI:" + std::string(kServerUri)), std::string::npos) << text;
  // The host names must appear next to each other and in the order given to generate(). This and
  // the lines below match the tool's printed text exactly, spaces included.
  EXPECT_NE(text.find("DNS:localhost, DNS:bench-host.example"), std::string::npos) << text;
  // The newline at the end shows that the common name is the whole subject, with no further fields
  // after it.
  EXPECT_NE(text.find("Subject: CN = " + std::string(kServerUri) + "\n"), std::string::npos) << text;
  // The key usages of an application instance certificate, keyCertSign for a self-signed one.
  EXPECT_NE(text.find("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Certificate Sign"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos) << text;
  // Not a CA, although the key usage above includes certificate signing, which is there for the
  // self-signature.
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos) << text;
  write_file(dir.path / "server.key.der", first_->key_der);
  const std::string key = run("openssl pkey -inform DER -noout -text -in " + (dir.path / "server.key.der").string());
  EXPECT_NE(key.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos) << key;
}

TEST_F(KeyPairs, LongUrisAreKeptWhole) {
  // The URI has 28 + 64 + 7 = 99 characters, more than the 64 that X.520 allows for a common name.
  // It must be neither cut nor refused.
  const std::string uri = "urn:velk:braskone:opcua-sim:" + std::string(64, 'd') + ":client";
  auto pair = pki::generate(uri);
  ASSERT_TRUE(pair) << pair.error().message();
  X509* cert = d2i_X509(nullptr, &*std::make_unique<const unsigned char*>(pair->cert_der.data()),
                        static_cast<long>(pair->cert_der.size()));
  X509_NAME* subject = X509_get_subject_name(cert);
  // Exactly one entry, so the URI has not been spread over several and entry 0 below is the whole
  // subject.
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)), uri);
  X509_free(cert);
}

TEST(GenerateKeyPair, TheCommonNameMayNameTheApplicationApartFromItsUri) {
  // The empty host list leaves the default names in force. The third argument sets the common name
  // only.
  auto pair = pki::generate("urn:velk:test:app", {}, "urn:velk:test:app:server");
  ASSERT_TRUE(pair) << pair.error().message();
  X509* cert = d2i_X509(nullptr, &*std::make_unique<const unsigned char*>(pair->cert_der.data()),
                        static_cast<long>(pair->cert_der.size()));
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_get_subject_name(cert), 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
            "urn:velk:test:app:server");
  X509_free(cert);
  // The URI check still passes with a different common name, because it reads the subjectAltName.
  EXPECT_TRUE(certificate::check_application_uri(pair->cert_der, "urn:velk:test:app"));
  EXPECT_TRUE(pki::load_key_pair(pair->cert_der, pair->key_der));
}

// Material stored by earlier releases (digitalSignature and keyEncipherment only, no basic
// constraints) still loads: clients paired with it stay paired.
TEST(LoadKeyPair, CertificatesOfTheEarlierKindStillLoad) {
  const KeyPtr key = rsa_key(2048);
  // Wraps the key in PKCS#8, the form the loader accepts; the plain PKCS#1 encoding is one of the
  // refusals tested below.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  const Bytes key_der = der(info, i2d_PKCS8_PRIV_KEY_INFO);
  PKCS8_PRIV_KEY_INFO_free(info);
  CertSpec earlier{.subject_key = key, .common_name = "urn:velk:braskone:opcua-sim:dev1"};
  // Replaces the default extensions as a whole, so the two usages have to be listed again beside
  // the added subjectAltName.
  earlier.extensions = {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                        {NID_ext_key_usage, "clientAuth,serverAuth"},
                        {NID_subject_alt_name, "URI:urn:velk:braskone:opcua-sim:dev1"}};
  const Bytes cert = make_cert(earlier);
  auto loaded = pki::load_key_pair(cert, key_der);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(certificate::check_application_uri(cert, "urn:velk:braskone:opcua-sim:dev1"));
}

TEST(LoadKeyPair, Refusals) {
  const KeyPtr key = rsa_key(2048);
  auto pkcs8 = [](const KeyPtr& k) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k.get());
    Bytes out = der(info, i2d_PKCS8_PRIV_KEY_INFO);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
  };
  const Bytes key_der = pkcs8(key);
  // Valid from September 2001 to July 2017, so it is well formed and correctly signed but out of
  // date.
  CertSpec expired{.subject_key = key, .not_before = 1'000'000'000, .not_after = 1'500'000'000};
  CertSpec ca{.subject_key = key};
  // Added to the default usages, so being a CA is the only thing that sets this certificate apart.
  ca.extensions.push_back({NID_basic_constraints, "critical,CA:TRUE"});
  // For an RSA key, i2d_PrivateKey writes the bare PKCS#1 structure without the PKCS#8 wrapping.
  // It is the same key, so only the encoding can be the reason for refusal.
  const Bytes pkcs1 = der(key.get(), i2d_PrivateKey);
  struct Case {
    const char* name;
    Bytes cert;
    Bytes key;
    PkiError::Kind kind;
    std::string text;
  };
  // Each row spoils one input and keeps the other acceptable. An expired certificate is reported
  // just like garbage, while a CA certificate parses and fails later with a Security error. The EC
  // key is correctly wrapped in PKCS#8, so there it is the key type that is refused.
  const Case cases[] = {
      {"expired", make_cert(expired), key_der, PkiError::Kind::InvalidCertificate, "invalid DER certificate"},
      {"garbage certificate", Bytes{1, 2, 3}, key_der, PkiError::Kind::InvalidCertificate, "invalid DER certificate"},
      {"CA certificate", make_cert(ca), key_der, PkiError::Kind::Security,
       "certificate signature or trust validation failed"},
      {"PKCS#1 key", make_cert(CertSpec{.subject_key = key}), pkcs1, PkiError::Kind::Decoding,
       "certificate decoding failed: pkcs8 key: "},
      {"EC key in PKCS#8", make_cert(CertSpec{.subject_key = key}), pkcs8(ec_key()), PkiError::Kind::Decoding,
       "certificate decoding failed: pkcs8 key: "},
  };
  for (const Case& c : cases) {
    auto r = pki::load_key_pair(c.cert, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // Only the beginning is compared, because the decoding messages end in a colon and may go on
    // with details.
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << c.name << ": " << r.error().message();
  }
}

TEST(ThumbprintHex, UpperCaseSha1OrSecurityError) {
  const Bytes cert = make_cert(CertSpec{.subject_key = rsa_key(2048)});
  auto hex = certificate::thumbprint_hex(cert);
  ASSERT_TRUE(hex);
  const auto digest = crypto::sha1(cert);
  // The digest covers the whole DER encoding. Each byte prints as two digits, so 0x0a becomes "0A"
  // and the result has 40 characters.
  EXPECT_EQ(*hex, fmt::format("{:02X}", fmt::join(digest, "")));
  auto bad = certificate::thumbprint_hex(Bytes{0xDE, 0xAD});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid DER certificate");
  // The text is the same as for a garbage certificate in load_key_pair, but the kind differs:
  // Security here, InvalidCertificate there.
  EXPECT_EQ(bad.error().kind(), PkiError::Kind::Security);
}

TEST(WritePrivateKey, OwnerOnlyFileInOwnerOnlyDirectory) {
  TempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  // Neither "pki" nor "opc-1" exists yet, so the first write has to create two directory levels.
  const auto path = dir.path / "pki" / "opc-1" / "server.key.der";
  ASSERT_TRUE(pki::write_private_key(path, Bytes{1, 2, 3}));
  ASSERT_TRUE(pki::write_private_key(path, Bytes{4, 5}));  // replaces
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second write was shorter than the first. A size of 2 shows that the third byte of the old
  // content is gone.
  EXPECT_EQ(st.st_size, 2);
  for (const auto& d : {path.parent_path(), path.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // An existing, wider directory of the key is narrowed; its parents are left alone.
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0755), 0);
  ASSERT_TRUE(pki::write_private_key(path, Bytes{6}));
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The top directory was set to 0755 at the start, so finding that mode again shows it was not
  // touched.
  ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // After three writes the key is the only entry, so no temporary file has been left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

}  // namespace
}  // namespace velk::security
