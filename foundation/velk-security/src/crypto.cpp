/*
 * Runs the hashing, MAC, AES and RSA operations of the library on OpenSSL's EVP interface and
 * defines the ossl helpers that certificate checks use as well. Algorithms are fetched once per
 * process, and the AES and HMAC contexts are kept per thread and given a new key on each call, so
 * threads share no mutable context. Hash and HMAC failures end the process through require, while
 * AES, RSA and random failures return a SecurityError or false. RSA calls build a key context, set
 * the padding scheme, then run; those that produce bytes finish in sized_output, which also
 * empties the error queue on failure.
 */
#include "velk/security/crypto.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "ossl.hpp"

namespace velk::security {

namespace {

// Failures of primitives the callers treat as infallible (hashing, HMAC) can
// only come from exhausted memory; continuing with a wrong MAC would be worse.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "velk-security: %s failed\n", what);
    std::abort();
  }
}

const EVP_MAC* hmac_algorithm() {
  // A function-local static is initialised once even when threads race for it. The fetched object
  // is kept for the life of the process, so callers must not free it.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  require(mac != nullptr, "HMAC fetch");
  return mac;
}

const EVP_CIPHER* aes_cbc() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  require(cipher != nullptr, "AES-256-CBC fetch");
  return cipher;
}

const EVP_MD* digest(crypto::Hash h) {
  // Both digests are fetched on the first call, whichever is asked for; require looks only at the
  // one chosen.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = h == crypto::Hash::Sha1 ? sha1 : sha256;
  require(md != nullptr, "digest fetch");
  return md;
}

using MacCtx = std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, ossl::Deleter<EVP_CIPHER_CTX_free>>;

// Key and IV lengths are judged before the data length, so with both wrong the caller sees
// InvalidAesKeyOrIv. A data length of 48 passes, 50 does not, and 0 does.
std::expected<void, SecurityError> aes_check(ByteView key, ByteView iv, std::size_t length) {
  if (iv.size() != crypto::kAesBlock || key.size() != 32) return std::unexpected(SecurityError::InvalidAesKeyOrIv);
  if (length % crypto::kAesBlock != 0) return std::unexpected(SecurityError::InvalidCiphertext);
  return {};
}

std::expected<void, SecurityError> aes_run(ByteView key, ByteView iv, std::span<std::uint8_t> data, bool encrypt) {
  if (auto ok = aes_check(key, iv, data.size()); !ok) return ok;
  if (data.empty()) return {};
  // One context per thread, set up anew for every call: chunks are sealed
  // and opened without a context allocation each.
  thread_local CipherCtx ctx = [] {
    CipherCtx c(EVP_CIPHER_CTX_new());
    // This sets the cipher alone, without key or IV. If it fails, the thread keeps a null context
    // and its later calls with data return CryptoFailed.
    if (c && EVP_CipherInit_ex2(c.get(), aes_cbc(), nullptr, nullptr, 1, nullptr) != 1) c.reset();
    return c;
  }();
  // A null cipher argument keeps the one set at creation, while key, IV and direction are
  // replaced, so nothing chains on from the previous call. Padding must be off before the update:
  // when decrypting with padding on, OpenSSL holds back the last block.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    ERR_clear_error();
    return std::unexpected(SecurityError::CryptoFailed);
  }
  // CBC without padding may run in place: OpenSSL allows out == in.
  int out_len = 0;
  // With whole blocks and no padding, the update returns all the data at once, which the length
  // test confirms, so no final call is needed.
  if (EVP_CipherUpdate(ctx.get(), data.data(), &out_len, data.data(), static_cast<int>(data.size())) != 1 ||
      static_cast<std::size_t>(out_len) != data.size()) {
    ERR_clear_error();
    return std::unexpected(SecurityError::CryptoFailed);
  }
  return {};
}

// Builds an OpenSSL key from the big-endian numbers, or returns null. It leaves the error queue as
// it is; the callers empty it on their failure paths.
ossl::Pkey public_pkey(const RsaPublicKey& key) {
  ossl::Bignum n(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
  ossl::Bignum e(BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  // The builder refers to n and e until this call copies them into the parameter array, so both
  // must still be alive here.
  std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return ossl::Pkey(out);
}

// The padding mode comes first, as OpenSSL wants it in place before the OAEP digest. The one hash
// serves both the label and MGF1, and the two sides must agree on it.
bool set_oaep(EVP_PKEY_CTX* ctx, crypto::Hash hash) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, digest(hash)) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, digest(hash)) == 1;
}

bool set_signature_scheme(EVP_PKEY_CTX* ctx, crypto::RsaSignature scheme) {
  if (scheme == crypto::RsaSignature::Pkcs1v15Sha256) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  // Exactly 32 bytes of salt both ways: a verifier with a fixed length refuses
  // any other salt length.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, digest(crypto::Hash::Sha256)) == 1;
}

// OpenSSL's two-call form: ask the output length, then fill the output.
template <class Operation>
std::expected<Bytes, SecurityError> sized_output(bool ready, Operation&& operation) {
  std::size_t len = 0;
  // `ready` is tested first so that the operation does not run on a context that is null or only
  // half set up.
  if (!ready || operation(nullptr, &len) != 1) {
    ERR_clear_error();
    return std::unexpected(SecurityError::CryptoFailed);
  }
  Bytes out(len);
  if (operation(out.data(), &len) != 1) {
    ERR_clear_error();
    return std::unexpected(SecurityError::CryptoFailed);
  }
  // The first length is only an upper bound. Decrypting a 32-byte secret with a 2048-bit key
  // allocates about 256 bytes, and the second call reports 32.
  out.resize(len);
  return out;
}

}  // namespace

std::string_view message(SecurityError e) {
  switch (e) {
    case SecurityError::InvalidKeyMaterial:
      return "invalid key material";
    case SecurityError::CryptoFailed:
      return "cryptographic operation failed";
    case SecurityError::InvalidAesKeyOrIv:
      return "invalid AES key or IV length";
    case SecurityError::InvalidCiphertext:
      return "invalid ciphertext or padding";
    case SecurityError::InvalidDerCertificate:
      return "invalid DER certificate";
    case SecurityError::CertificateRejected:
      return "certificate signature or trust validation failed";
    case SecurityError::ApplicationUriMismatch:
      return "certificate does not match expected application URI";
    case SecurityError::ClockUnavailable:
      return "system clock is unavailable or before the Unix epoch";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its text.
  return "cryptographic operation failed";
}

// Needs a modulus without leading zeros: 257 bytes starting with 0x01 give 256 * 8 + 1 = 2049
// bits. An empty modulus counts as 0, which also keeps front() off an empty vector.
std::size_t RsaPublicKey::modulus_bits() const {
  if (modulus.empty()) return 0;
  return (modulus.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(modulus.front()));
}

std::expected<RsaPrivateKey, SecurityError> RsaPrivateKey::from_pkcs8_der(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // Decoding has two stages: the PKCS#8 wrapper, then the key inside it. A well-formed key of
  // another type, such as EC, gets through both and is refused by the type test.
  ossl::Pkey key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return std::unexpected(SecurityError::InvalidKeyMaterial);
  return RsaPrivateKey(ossl::share(std::move(key)));
}

RsaPublicKey RsaPrivateKey::public_key() const {
  RsaPublicKey out;
  // The result is not tested: if the numbers cannot be read, the returned key has an empty modulus
  // and exponent.
  ossl::rsa_parts(key_.get(), out);
  return out;
}

std::size_t RsaPrivateKey::size() const {
  const int n = EVP_PKEY_get_size(key_.get());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

namespace ossl {

std::string take_error_text(const char* fallback) {
  // ERR_get_error takes the oldest entry, usually nearest the cause; the rest are then dropped so
  // they cannot be blamed on a later call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

X509Ptr parse_certificate(ByteView der, std::size_t* consumed) {
  const unsigned char* p = der.data();
  // d2i_X509 moves `p` past the certificate it read and tolerates bytes after it; split_chain
  // depends on this to find the next one. On failure `consumed` is left unwritten.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (cert && consumed) *consumed = static_cast<std::size_t>(p - der.data());
  return cert;
}

Bytes bn_bytes(const BIGNUM* bn) {
  // BN_num_bytes gives the shortest length, which is what keeps leading zeros out of RsaPublicKey:
  // 65537 becomes the three bytes 01 00 01, and zero an empty vector.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

bool rsa_parts(const EVP_PKEY* key, RsaPublicKey& out) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Each successful read allocates a number that this function owns. Both are freed below even
  // when only the first was read, as BN_free accepts null; `out` changes only when all succeeded.
  const bool ok = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
                  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  if (ok) {
    out.modulus = bn_bytes(n);
    out.exponent = bn_bytes(e);
  }
  BN_free(n);
  BN_free(e);
  ERR_clear_error();
  return ok;
}

}  // namespace ossl

namespace crypto {

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  require(EVP_Digest(data.data(), data.size(), out.data(), nullptr, digest(Hash::Sha256), nullptr) == 1, "SHA-256");
  return out;
}

std::array<std::uint8_t, 20> sha1(ByteView data) {
  std::array<std::uint8_t, 20> out{};
  require(EVP_Digest(data.data(), data.size(), out.data(), nullptr, digest(Hash::Sha1), nullptr) == 1, "SHA-1");
  return out;
}

std::array<std::uint8_t, kMacSize> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  // One context per thread, its digest set once; EVP_MAC_init with a key
  // starts it afresh.
  thread_local MacCtx ctx = [] {
    MacCtx c(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(hmac_algorithm())));
    char sha256_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  // OpenSSL refuses a null key pointer even for length 0.
  static constexpr std::uint8_t kEmpty[1] = {0};
  require(ctx && EVP_MAC_init(ctx.get(), key.empty() ? kEmpty : key.data(), key.size(), nullptr) == 1, "HMAC init");
  // The parts are fed in order and their boundaries leave no trace: "ab" with "c" gives the same
  // MAC as "a" with "bc". Callers that need the split to count must encode it.
  for (ByteView part : parts) {
    if (!part.empty()) require(EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1, "HMAC update");
  }
  std::array<std::uint8_t, kMacSize> out{};
  std::size_t len = 0;
  require(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == kMacSize, "HMAC final");
  return out;
}

std::array<std::uint8_t, kMacSize> hmac_sha256(ByteView key, ByteView data) { return hmac_sha256(key, {data}); }

std::expected<void, SecurityError> random_bytes(std::span<std::uint8_t> out) {
  // The system source is asked for at most 256 bytes at a time.
  for (std::size_t at = 0; at < out.size(); at += 256) {
    // A request for 600 bytes runs as 256, 256 and 88. If a later step fails, the earlier bytes
    // are already written, so the caller must discard the buffer on error.
    const std::size_t n = std::min<std::size_t>(256, out.size() - at);
    if (RAND_bytes(out.data() + at, static_cast<int>(n)) != 1) {
      ERR_clear_error();
      return std::unexpected(SecurityError::CryptoFailed);
    }
  }
  return {};
}

std::expected<Bytes, SecurityError> random_nonce() {
  Bytes nonce(kNonceSize);
  if (auto ok = random_bytes(nonce); !ok) return std::unexpected(ok.error());
  return nonce;
}

std::expected<Bytes, SecurityError> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  // Checked here as well as in aes_run, so that wrong lengths are refused before the input is
  // copied.
  if (auto ok = aes_check(key, iv, plaintext.size()); !ok) return std::unexpected(ok.error());
  Bytes out(plaintext.begin(), plaintext.end());
  if (auto ok = aes_run(key, iv, out, true); !ok) return std::unexpected(ok.error());
  return out;
}

// Success means only that the lengths fit and the cipher ran. A wrong key also succeeds, with
// meaningless bytes, and any padding is still in the output for the caller to check and remove.
std::expected<Bytes, SecurityError> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  if (auto ok = aes_check(key, iv, ciphertext.size()); !ok) return std::unexpected(ok.error());
  Bytes out(ciphertext.begin(), ciphertext.end());
  if (auto ok = aes_run(key, iv, out, false); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, SecurityError> aes256_cbc_encrypt_in_place(ByteView key, ByteView iv,
                                                               std::span<std::uint8_t> data) {
  return aes_run(key, iv, data, true);
}

std::expected<void, SecurityError> aes256_cbc_decrypt_in_place(ByteView key, ByteView iv,
                                                               std::span<std::uint8_t> data) {
  return aes_run(key, iv, data, false);
}

ChannelKeys derive_channel_keys(ByteView secret, ByteView seed) {
  // P_SHA256: A(1) = HMAC(secret, seed), A(i+1) = HMAC(secret, A(i)),
  // block i = HMAC(secret, A(i) || seed); three blocks give the 80 bytes.
  std::array<std::uint8_t, 96> stream{};
  auto a = hmac_sha256(secret, seed);
  for (std::size_t block = 0; block < 3; ++block) {
    // The block uses A(i) before `a` moves on to A(i+1); swapping the two steps would derive keys
    // that the peer does not share.
    const auto out = hmac_sha256(secret, {ByteView(a), seed});
    std::copy(out.begin(), out.end(), stream.begin() + static_cast<std::ptrdiff_t>(block * kMacSize));
    a = hmac_sha256(secret, ByteView(a));
  }
  ChannelKeys keys;
  // The order of the cuts is fixed by the protocol: bytes 0 to 31 sign, 32 to 63 encrypt, 64 to 79
  // are the IV. The last 16 of the 96 bytes are dropped.
  keys.signing_key.assign(stream.begin(), stream.begin() + 32);
  keys.encrypting_key.assign(stream.begin() + 32, stream.begin() + 64);
  keys.iv.assign(stream.begin() + 64, stream.begin() + 80);
  // OPENSSL_cleanse is used because a plain fill of a buffer about to die may be optimised away.
  OPENSSL_cleanse(stream.data(), stream.size());
  return keys;
}

// OAEP takes at most k - 2h - 2 bytes for a hash of h bytes: with a 2048-bit key that is 214 for
// SHA-1 and 190 for SHA-256. A longer block fails with CryptoFailed, so the caller splits the
// message.
std::expected<Bytes, SecurityError> rsa_oaep_encrypt_block(const RsaPublicKey& key, ByteView block, Hash hash) {
  ossl::Pkey pkey = public_pkey(key);
  ossl::PkeyCtx ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
  const bool ready = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 && set_oaep(ctx.get(), hash);
  return sized_output(ready, [&](unsigned char* out, std::size_t* len) {
    return EVP_PKEY_encrypt(ctx.get(), out, len, block.data(), block.size());
  });
}

// A wrong key, a different hash and a damaged block all come back as the same CryptoFailed.
std::expected<Bytes, SecurityError> rsa_oaep_decrypt_block(const RsaPrivateKey& key, ByteView block, Hash hash) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key.native(), nullptr));
  const bool ready = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 && set_oaep(ctx.get(), hash);
  return sized_output(ready, [&](unsigned char* out, std::size_t* len) {
    return EVP_PKEY_decrypt(ctx.get(), out, len, block.data(), block.size());
  });
}

std::expected<Bytes, SecurityError> rsa_sign(const RsaPrivateKey& key, ByteView data, RsaSignature scheme) {
  ossl::MdCtx md(EVP_MD_CTX_new());
  // `pctx` is set by the init call and belongs to `md`, so it is not freed here and must not
  // outlive it.
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ready = md &&
                     EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key.native(), nullptr) == 1 &&
                     set_signature_scheme(pctx, scheme);
  return sized_output(ready, [&](unsigned char* out, std::size_t* len) {
    // The length query with a null output does not hash the data, so the same context can serve
    // the second call, which signs.
    return EVP_DigestSign(md.get(), out, len, data.data(), data.size());
  });
}

bool rsa_verify(const RsaPublicKey& key, ByteView data, ByteView signature, RsaSignature scheme) {
  ossl::Pkey pkey = public_pkey(key);
  ossl::MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The signature is exactly k bytes.
  const bool ok = pkey && md && signature.size() == key.size() &&
                  EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, pkey.get(), nullptr) == 1 &&
                  set_signature_scheme(pctx, scheme) &&
                  EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace crypto
}  // namespace velk::security
