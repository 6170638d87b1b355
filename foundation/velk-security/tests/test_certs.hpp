// Builds the odd certificates, keys and revocation lists the checks must
// refuse, straight through OpenSSL.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "velk/security/crypto.hpp"

namespace velk::security::testing {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Keys are cached by size and exponent, since generating them is slow. Two calls with the same
// arguments return the same key, so a test that needs two different RSA keys has to vary an
// argument. The map has no lock, so call this from one thread at a time.
inline KeyPtr rsa_key(int bits, unsigned exponent = 65537) {
  static std::map<std::pair<int, unsigned>, KeyPtr> cache;
  // Creates an empty slot on first use. The reference lets the new key be stored in the map
  // directly.
  auto& slot = cache[{bits, exponent}];
  if (!slot) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    // set1 stores a copy, so the number can be freed right after.
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
    BN_free(e);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    slot.reset(key, EVP_PKEY_free);
  }
  return slot;
}

// Makes a new key on each call, unlike rsa_key, and the returned pointer frees it.
inline KeyPtr ec_key(const char* curve = "P-256") {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), EVP_PKEY_free);
}

// A public RSA key with any modulus and exponent, valid or not.
inline KeyPtr raw_rsa_public(const Bytes& n, const Bytes& e) {
  // Reads the bytes as a big-endian number: 01 00 01 is 65537.
  BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  // The builder refers to the two numbers until this call writes them out, so they must not be
  // freed earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return KeyPtr(key, EVP_PKEY_free);
}

// Only subject_key has to be set; the defaults then give a self-signed certificate. For one issued
// by another party, set both signer and issuer_name, because a signer alone leaves the issuer
// equal to the subject.
struct CertSpec {
  KeyPtr subject_key;  // the certified key
  KeyPtr signer;       // signs it; the subject key when empty
  std::string common_name = "urn:test";
  std::string issuer_name;              // the common name when empty
  std::int64_t not_before = 0;          // Unix seconds
  std::int64_t not_after = 4102444800;  // 2100-01-01
  long serial = 1;
  // (extension nid, OpenSSL configuration value), added in this order, doubles allowed.
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "clientAuth,serverAuth"},
  };
};

// The DER encoding of an OpenSSL object through its i2d function.
template <typename T, typename F>
Bytes der(T* obj, F i2d) {
  // The first call with a null target only measures. The second writes and moves p to the end,
  // which is why p is separate from the buffer.
  const int n = i2d(obj, nullptr);
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d(obj, &p);
  return out;
}

inline X509_NAME* cn_name(const std::string& cn) {
  X509_NAME* name = X509_NAME_new();
  // The type V_ASN1_UTF8STRING stores the bytes as given, without the length limit that OpenSSL's
  // MBSTRING types apply. The -1 and 0 append the entry as a component of its own.
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  return name;
}

// Fills in the fields first and signs last, because the signature covers all of them and a later
// change would invalidate it.
inline Bytes make_cert(const CertSpec& spec) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
  X509_NAME* subject = cn_name(spec.common_name);
  X509_NAME* issuer = cn_name(spec.issuer_name.empty() ? spec.common_name : spec.issuer_name);
  // The certificate takes copies of both names, so the originals are freed here.
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(spec.not_after));
  X509_set_pubkey(cert, spec.subject_key.get());
  for (const auto& [nid, value] : spec.extensions) {
    // There is no configuration or issuer context, so each value string has to be complete in
    // itself.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, (spec.signer ? spec.signer : spec.subject_key).get(), EVP_sha256());
  Bytes out = der(cert, i2d_X509);
  X509_free(cert);
  return out;
}

// The signer has no default and must be set, unlike in CertSpec, where the subject key steps in.
struct CrlSpec {
  std::string issuer_name = "Test CA";
  KeyPtr signer;
  std::int64_t this_update = 1'600'000'000;
  std::int64_t next_update = 0;  // absent when 0
  std::vector<long> revoked;
  const EVP_MD* md = EVP_sha256();
};

inline Bytes make_crl(const CrlSpec& spec) {
  X509_CRL* crl = X509_CRL_new();
  // The field counts from zero, so 1 means a version 2 list.
  X509_CRL_set_version(crl, 1);
  X509_NAME* issuer = cn_name(spec.issuer_name);
  X509_CRL_set_issuer_name(crl, issuer);
  X509_NAME_free(issuer);
  ASN1_TIME* t = ASN1_TIME_set(nullptr, static_cast<time_t>(spec.this_update));
  X509_CRL_set1_lastUpdate(crl, t);
  if (spec.next_update != 0) {
    // Reuses t, which is possible because the list has already copied the first time. The entries
    // below use t as their revocation date, so it is next_update when that is set and this_update
    // otherwise.
    ASN1_TIME_set(t, static_cast<time_t>(spec.next_update));
    X509_CRL_set1_nextUpdate(crl, t);
  }
  for (long serial : spec.revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* s = ASN1_INTEGER_new();
    ASN1_INTEGER_set(s, serial);
    X509_REVOKED_set_serialNumber(entry, s);
    X509_REVOKED_set_revocationDate(entry, t);
    // add0 hands the entry over to the list, so it is not freed here. The serial number was copied
    // into the entry and is freed.
    X509_CRL_add0_revoked(crl, entry);
    ASN1_INTEGER_free(s);
  }
  ASN1_TIME_free(t);
  // Sorts the entries by serial number. This comes before signing, because the order is part of
  // the signed bytes.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, spec.signer.get(), spec.md);
  Bytes out = der(crl, i2d_X509_CRL);
  X509_CRL_free(crl);
  return out;
}

}  // namespace velk::security::testing
