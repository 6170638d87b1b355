#include "velk/security/pki.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "ossl.hpp"
#include "velk/files/replace.hpp"
#include "velk/security/certificate.hpp"

namespace velk::security {

std::string PkiError::message() const {
  switch (kind_) {
    case Kind::Generation:
      return fmt::format("certificate generation failed: {}", detail_);
    case Kind::Decoding:
      return fmt::format("certificate decoding failed: {}", detail_);
    case Kind::InvalidCertificate:
      return "invalid DER certificate";
    case Kind::KeyMismatch:
      return "private key does not match the certificate";
    case Kind::Security:
      return std::string(security::message(security_));
  }
  return {};
}

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kValidDays = 3'650;

using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, ossl::Deleter<GENERAL_NAMES_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, ossl::Deleter<X509_EXTENSION_free>>;

std::unexpected<PkiError> generation_error(std::string_view step) {
  return std::unexpected(PkiError::generation(fmt::format("{}: {}", step, ossl::take_error_text("unknown error"))));
}

ossl::Pkey generate_rsa_2048() {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // OpenSSL draws two 1024-bit primes whose product has exactly 2048 bits.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return ossl::Pkey(key);
}

// `value` in the configuration syntax; the certificate is its own issuer (for the key identifiers).
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The extensions of an application instance certificate as OPC UA asks for them: the key serves
// signatures and key and data encipherment (with nonRepudiation, which peers check for), a
// self-signed one also signs itself, as a peer's trust list verifies it; it is no CA.
bool add_application_extensions(X509* cert) {
  return add_extension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert, NID_key_usage,
                       "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") &&
         add_extension(cert, NID_ext_key_usage, "serverAuth,clientAuth") &&
         add_extension(cert, NID_subject_key_identifier, "hash") &&
         add_extension(cert, NID_authority_key_identifier, "keyid:always");
}

// One subjectAltName entry of `type` whose value is an ASN.1 string of `string_type`:
// an IA5String for URIs and DNS names, the address octets for IP addresses.
bool add_general_name(GENERAL_NAMES* names, int type, int string_type, const void* data, std::size_t size) {
  ASN1_STRING* value = ASN1_STRING_type_new(string_type);
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (value == nullptr || name == nullptr || ASN1_STRING_set(value, data, static_cast<int>(size)) != 1) {
    ASN1_STRING_free(value);
    GENERAL_NAME_free(name);
    return false;
  }
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

bool add_general_name(GENERAL_NAMES* names, int type, std::string_view text) {
  return add_general_name(names, type, V_ASN1_IA5STRING, text.data(), text.size());
}

// The names this machine is reached by when the caller names none: its host
// name and localhost.
std::vector<std::string> local_host_names() {
  std::vector<std::string> names;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && std::string_view(host) != "localhost") {
    names.emplace_back(host);
  }
  names.emplace_back("localhost");
  return names;
}

// The addresses of this machine's interfaces (IPv4 and IPv6 in network order, without
// link-local IPv6, which no endpoint URL names without a zone), each once: a client that
// reaches the server by address checks that address against the certificate. The first
// 16 only: every secure channel carries the certificate, so a host with hundreds of
// virtual interfaces must not swell it.
std::vector<Bytes> local_addresses() {
  constexpr std::size_t kMaxAddresses = 16;
  std::vector<Bytes> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr && out.size() < kMaxAddresses; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    Bytes octets;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
      const auto* p = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
      octets.assign(p, p + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
      octets.assign(a.s6_addr, a.s6_addr + 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), octets) == out.end()) out.push_back(std::move(octets));
  }
  ::freeifaddrs(list);
  return out;
}

// OPC UA clients find the application URI in the subjectAltName and match the
// endpoint's host against its DNS names and IP addresses.
bool add_subject_alt_name(X509* cert, std::string_view uri, std::span<const std::string> dns_names,
                          std::span<const Bytes> addresses) {
  GeneralNames names(sk_GENERAL_NAME_new_null());
  if (!names || !add_general_name(names.get(), GEN_URI, uri)) return false;
  for (const std::string& dns : dns_names) {
    if (!dns.empty() && !add_general_name(names.get(), GEN_DNS, dns)) return false;
  }
  for (const Bytes& octets : addresses) {
    if (!add_general_name(names.get(), GEN_IPADD, V_ASN1_OCTET_STRING, octets.data(), octets.size())) return false;
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// The first 20 bytes of SHA-256 over the PKCS#1 RSAPublicKey, as a positive
// INTEGER: stable for a key, different between keys.
bool set_serial(X509* cert, EVP_PKEY* key) {
  const Bytes pkcs1 = ossl::to_der(key, i2d_PublicKey);
  if (pkcs1.empty()) return false;
  auto digest = crypto::sha256(pkcs1);
  digest[0] &= 0x7F;
  ossl::Bignum bn(BN_bin2bn(digest.data(), 20, nullptr));
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
  const bool ok = serial != nullptr && X509_set_serialNumber(cert, serial) == 1;
  ASN1_INTEGER_free(serial);
  return ok;
}

bool set_name(X509* cert, std::string_view uri) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Typed as UTF8String directly: the conversion path caps commonName at 64
  // characters, and device URIs may be longer.
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(uri.data()), static_cast<int>(uri.size()), -1,
                                 0) != 1) {
    return false;
  }
  return X509_set_issuer_name(cert, name) == 1;
}

bool set_validity(X509* cert, std::int64_t now) {
  // ASN1_TIME_set picks UTCTime for 1950 to 2049 and GeneralizedTime otherwise.
  return ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(now - kDay)) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(now + kValidDays * kDay)) != nullptr;
}

}  // namespace

namespace pki {

std::expected<GeneratedKeyPair, PkiError> generate(std::string_view application_uri,
                                                   std::span<const std::string> dns_names,
                                                   std::string_view common_name) {
  ERR_clear_error();
  ossl::Pkey generated = generate_rsa_2048();
  if (!generated) return generation_error("rsa keygen");

  Pkcs8 info(EVP_PKEY2PKCS8(generated.get()));
  GeneratedKeyPair out;
  out.key_der = info ? ossl::to_der(info.get(), i2d_PKCS8_PRIV_KEY_INFO) : Bytes{};
  if (out.key_der.empty()) return generation_error("pkcs8 encode");

  // The certificate is signed with the key as read back from its PKCS#8 form,
  // so a key that does not survive its own encoding never gets a certificate.
  const unsigned char* p = out.key_der.data();
  Pkcs8 reread(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(out.key_der.size())));
  ossl::Pkey key(reread ? EVP_PKCS82PKEY(reread.get()) : nullptr);
  if (!key) return generation_error("keypair");

  auto now = certificate::unix_now();
  if (!now) return std::unexpected(PkiError::generation(fmt::format("self-signed: {}", now.error())));

  // Named hosts stand alone; by default the certificate names this machine every way a client may reach it.
  const bool by_default = dns_names.empty();
  const std::vector<std::string> hosts =
      by_default ? local_host_names() : std::vector<std::string>(dns_names.begin(), dns_names.end());
  const std::vector<Bytes> addresses = by_default ? local_addresses() : std::vector<Bytes>{};
  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_serial(cert.get(), key.get()) ||
      !set_name(cert.get(), common_name.empty() ? application_uri : common_name) || !set_validity(cert.get(), *now) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || !add_application_extensions(cert.get()) ||
      !add_subject_alt_name(cert.get(), application_uri, hosts, addresses) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return generation_error("self-signed");
  }
  out.cert_der = ossl::to_der(cert.get(), i2d_X509);
  if (out.cert_der.empty()) return generation_error("self-signed");
  return out;
}

std::expected<GeneratedKeyPair, PkiError> load_key_pair(ByteView cert_der, ByteView key_der) {
  auto now = certificate::unix_now();
  if (!now || !certificate::check_validity_at(cert_der, *now)) return std::unexpected(PkiError::invalid_certificate());
  if (auto usage = certificate::check_application_usage(cert_der); !usage) {
    return std::unexpected(PkiError::security(usage.error()));
  }

  ERR_clear_error();
  const unsigned char* p = key_der.data();
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size())));
  if (!info) {
    return std::unexpected(
        PkiError::decoding(fmt::format("pkcs8 key: {}", ossl::take_error_text("not a PKCS#8 document"))));
  }
  ossl::Pkey key(EVP_PKCS82PKEY(info.get()));
  RsaPublicKey private_part;
  if (!key || !ossl::rsa_parts(key.get(), private_part)) {
    return std::unexpected(
        PkiError::decoding(fmt::format("pkcs8 key: {}", ossl::take_error_text("not an RSA private key"))));
  }

  auto public_part = certificate::rsa_public_key(cert_der);
  if (!public_part) return std::unexpected(PkiError::security(public_part.error()));
  if (*public_part != private_part) return std::unexpected(PkiError::key_mismatch());
  return GeneratedKeyPair{Bytes(cert_der.begin(), cert_der.end()), Bytes(key_der.begin(), key_der.end())};
}

std::expected<void, std::error_code> write_private_key(const std::filesystem::path& path, ByteView key_der) {
  auto os_error = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  // Missing directories are made owner-only; the key's own directory is made
  // owner-only even when it existed.
  std::filesystem::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return os_error();
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error();
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return os_error();

  auto saved = files::replace_file(path, key_der, {.mode = 0600, .keep_target_mode = false, .follow_links = false});
  if (!saved) return std::unexpected(std::error_code(saved.error().err, std::generic_category()));
  return {};
}

}  // namespace pki

namespace certificate {

std::expected<std::string, PkiError> thumbprint_hex(ByteView cert) {
  auto digest = thumbprint(cert);
  if (!digest) return std::unexpected(PkiError::security(digest.error()));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(40);
  for (std::uint8_t b : *digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace certificate
}  // namespace velk::security
