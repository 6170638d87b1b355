// Owning handles for OpenSSL objects and the helpers every unit of this module
// shares. Private to the module.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "velk/security/crypto.hpp"

namespace velk::security::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

inline std::shared_ptr<EVP_PKEY> share(Pkey key) { return {key.release(), EVP_PKEY_free}; }

// The oldest queued OpenSSL error as text, and the queue emptied; `fallback`
// when the queue holds nothing.
std::string take_error_text(const char* fallback);

// One DER certificate from the front of `der`; `consumed` receives its length.
X509Ptr parse_certificate(ByteView der, std::size_t* consumed = nullptr);

// The DER encoding of an OpenSSL object through its i2d function.
template <typename T, typename F>
Bytes to_der(const T* obj, F i2d) {
  const int n = i2d(obj, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d(obj, &p);
  return out;
}

Bytes bn_bytes(const BIGNUM* bn);
// The RSA public key of an EVP key, or nothing when it is not RSA.
bool rsa_parts(const EVP_PKEY* key, RsaPublicKey& out);

}  // namespace velk::security::ossl
