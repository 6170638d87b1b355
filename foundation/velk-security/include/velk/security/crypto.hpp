// Symmetric and RSA primitives of the OPC UA secure channel, all served by
// OpenSSL 3. Stateless: every function may run on any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

struct evp_pkey_st;

namespace velk::security {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class SecurityError : std::uint8_t {
  InvalidKeyMaterial,
  CryptoFailed,
  InvalidAesKeyOrIv,
  InvalidCiphertext,
  InvalidDerCertificate,
  CertificateRejected,
  ApplicationUriMismatch,
  ClockUnavailable,
};

std::string_view message(SecurityError e);

// The keys of one direction of a secure channel.
struct ChannelKeys {
  Bytes signing_key;     // 32 bytes, HMAC-SHA256
  Bytes encrypting_key;  // 32 bytes, AES-256
  Bytes iv;              // 16 bytes, AES-CBC
  bool operator==(const ChannelKeys&) const = default;
};

// An RSA public key as unsigned big-endian integers without leading zeros.
struct RsaPublicKey {
  Bytes modulus;
  Bytes exponent;
  std::size_t modulus_bits() const;
  std::size_t size() const { return modulus.size(); }  // k, the modulus length in bytes
  bool operator==(const RsaPublicKey&) const = default;
};

// An RSA private key. Copies share the one immutable key object.
class RsaPrivateKey {
 public:
  // A PKCS#8 PrivateKeyInfo holding an RSA key.
  static std::expected<RsaPrivateKey, SecurityError> from_pkcs8_der(ByteView der);
  RsaPublicKey public_key() const;
  std::size_t size() const;  // modulus length in bytes
  evp_pkey_st* native() const { return key_.get(); }
  explicit RsaPrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

namespace crypto {

inline constexpr std::size_t kMacSize = 32;
inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kNonceSize = 32;

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 20> sha1(ByteView data);

std::array<std::uint8_t, kMacSize> hmac_sha256(ByteView key, ByteView data);
// The MAC of the parts joined, without joining them.
std::array<std::uint8_t, kMacSize> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// Fills `out` from the system's secure random source. A failing source is an
// error (CryptoFailed): nothing falls back to predictable bytes.
std::expected<void, SecurityError> random_bytes(std::span<std::uint8_t> out);
std::expected<Bytes, SecurityError> random_nonce();

// AES-256-CBC without padding; the output has the input's length.
std::expected<Bytes, SecurityError> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
std::expected<Bytes, SecurityError> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);
// The same, in place, for the chunk path that owns its buffer.
std::expected<void, SecurityError> aes256_cbc_encrypt_in_place(ByteView key, ByteView iv, std::span<std::uint8_t> data);
std::expected<void, SecurityError> aes256_cbc_decrypt_in_place(ByteView key, ByteView iv, std::span<std::uint8_t> data);

// P_SHA256(secret, seed) cut into signing key, encrypting key and IV. Both
// secured policies (Basic256Sha256, Aes256_Sha256_RsaPss) use these lengths.
ChannelKeys derive_channel_keys(ByteView secret, ByteView seed);

enum class Hash : std::uint8_t { Sha1, Sha256 };
enum class RsaSignature : std::uint8_t {
  Pkcs1v15Sha256,  // RSASSA-PKCS1-v1_5, SHA-256 DigestInfo
  PssSha256,       // RSASSA-PSS, SHA-256, MGF1-SHA-256, 32-byte salt
};

// One OAEP block (hash and MGF1 hash both `hash`); the output is k bytes.
std::expected<Bytes, SecurityError> rsa_oaep_encrypt_block(const RsaPublicKey& key, ByteView block, Hash hash);
std::expected<Bytes, SecurityError> rsa_oaep_decrypt_block(const RsaPrivateKey& key, ByteView block, Hash hash);
std::expected<Bytes, SecurityError> rsa_sign(const RsaPrivateKey& key, ByteView data, RsaSignature scheme);
bool rsa_verify(const RsaPublicKey& key, ByteView data, ByteView signature, RsaSignature scheme);

}  // namespace crypto
}  // namespace velk::security

template <>
struct fmt::formatter<velk::security::SecurityError> : fmt::formatter<std::string_view> {
  auto format(velk::security::SecurityError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velk::security::message(e), ctx);
  }
};
