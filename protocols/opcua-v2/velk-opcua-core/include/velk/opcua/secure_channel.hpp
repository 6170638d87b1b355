// Secure-channel message protection under the policies None, Basic256Sha256
// and Aes256_Sha256_RsaPss: the security context of an endpoint, the
// asymmetric (OpenSecureChannel) security header and chunks, the RSA
// operations by policy, the token key slots, and opening and sealing of
// symmetric MSG/CLO chunks. Cryptography comes from velk-security.
// Synchronous, no locks; a ChannelSecurity is built once and then only read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/opcua/chunk.hpp"
#include "velk/security/crypto.hpp"

namespace velk::opcua {

enum class SecurityPolicy : std::uint8_t { None, Basic256Sha256, Aes256_Sha256_RsaPss };
enum class MessageSecurityMode : std::uint8_t { None, Sign, SignAndEncrypt };

// "http://opcfoundation.org/UA/SecurityPolicy#None" and its two siblings.
std::string_view policy_uri(SecurityPolicy policy);
std::optional<SecurityPolicy> policy_from_uri(std::string_view uri);

using Thumbprint = std::array<std::uint8_t, 20>;

// An application's own certificate and key after verification.
struct ApplicationCredentials {
  velk::security::RsaPrivateKey private_key;
  velk::security::RsaPublicKey public_key;
  std::vector<std::uint8_t> certificate;
  Thumbprint thumbprint{};
};

// The security context of one endpoint. Copies are cheap and independent (the
// private key object is shared and immutable).
struct ChannelSecurity {
  std::optional<ApplicationCredentials> credentials;
  std::optional<velk::security::RsaPublicKey> peer_public_key;
  std::vector<std::uint8_t> peer_certificate;
  std::optional<Thumbprint> peer_thumbprint;
  SecurityPolicy policy = SecurityPolicy::None;
  MessageSecurityMode mode = MessageSecurityMode::None;
  // Set by the endpoint's configuration, read by the OpenSecureChannel
  // checks: an issuer whose revocation list the client certificate is checked
  // against, and certificates refused by their SHA-1 thumbprint.
  std::optional<std::vector<std::uint8_t>> issuer_certificate;
  std::optional<std::vector<std::uint8_t>> revocation_list;
  std::vector<Thumbprint> blocked_thumbprints;

  // A secured context trusting the one client certificate `peer`.
  static std::expected<ChannelSecurity, SecureChannelError> create(SecurityPolicy policy, MessageSecurityMode mode,
                                                                   ApplicationCredentials credentials,
                                                                   std::span<const std::uint8_t> peer);
};

struct AsymmetricSecurityHeader {
  std::string security_policy_uri;
  std::optional<std::vector<std::uint8_t>> sender_certificate;
  std::optional<std::vector<std::uint8_t>> receiver_certificate_thumbprint;

  // The header of this server's OpenSecureChannel responses.
  static AsymmetricSecurityHeader for_channel(const ChannelSecurity& security);
  // Reads from the front of `in` and advances it. A null URI, a URI of 256
  // bytes or more, a byte string above `max_byte_string` or short input is
  // InvalidSecurityHeader.
  static std::expected<AsymmetricSecurityHeader, SecureChannelError> decode(std::span<const std::uint8_t>& in,
                                                                            std::uint64_t max_byte_string = 16'777'216);
  // Writing a decoded header gives back its bytes: absent stays null (-1).
  std::expected<void, SecureChannelError> encode(std::vector<std::uint8_t>& out) const;
  bool operator==(const AsymmetricSecurityHeader&) const = default;
};

// An OpenSecureChannel chunk after its message header, security removed.
struct OpenChunk {
  AsymmetricSecurityHeader header;
  std::vector<std::uint8_t> body;
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  std::uint32_t secure_channel_id = 0;

  // The unsecured wire form: channel id, header, sequence header, body.
  std::expected<void, SecureChannelError> encode(std::vector<std::uint8_t>& out) const;
  bool operator==(const OpenChunk&) const = default;
};

struct TokenKeys {
  std::uint32_t token_id = 0;
  velk::security::ChannelKeys keys;
};

// One direction's keys of a secure channel: the current token and the one it
// replaced.
struct TokenKeySlot {
  std::optional<TokenKeys> current;
  std::optional<TokenKeys> previous;

  // Token 0, or the current token again, is InvalidToken and changes nothing.
  std::expected<void, SecureChannelError> install_token(std::uint32_t token_id, velk::security::ChannelKeys keys);
  // The keys of the entry naming `token_id`, or null.
  const velk::security::ChannelKeys* keys_for(std::uint32_t token_id) const;
};

namespace security {

std::expected<ApplicationCredentials, SecureChannelError> validate_application_credentials(
    std::vector<std::uint8_t> certificate, velk::security::RsaPrivateKey private_key);

// OAEP in blocks of k - 42 (SHA-1, Basic256Sha256) or k - 66 (SHA-256) bytes.
std::expected<std::vector<std::uint8_t>, SecureChannelError> rsa_oaep_encrypt(const velk::security::RsaPublicKey& key,
                                                                              std::span<const std::uint8_t> data,
                                                                              SecurityPolicy policy);
std::expected<std::vector<std::uint8_t>, SecureChannelError> rsa_oaep_decrypt(const velk::security::RsaPrivateKey& key,
                                                                              std::span<const std::uint8_t> data,
                                                                              SecurityPolicy policy);
// PKCS#1 v1.5 with SHA-256 (Basic256Sha256) or PSS with SHA-256 and a 32-byte salt.
std::expected<std::vector<std::uint8_t>, SecureChannelError> rsa_sign(const velk::security::RsaPrivateKey& key,
                                                                      std::span<const std::uint8_t> data,
                                                                      SecurityPolicy policy);
std::expected<void, SecureChannelError> rsa_verify(const velk::security::RsaPublicKey& key,
                                                   std::span<const std::uint8_t> data,
                                                   std::span<const std::uint8_t> signature, SecurityPolicy policy);

// Checks and strips the protection of a received MSG or CLO chunk; `payload`
// is the chunk after its 8 header bytes, `keys` those of the token it names.
std::expected<SymmetricChunk, SecureChannelError> open_symmetric_chunk(const MessageHeader& header,
                                                                       std::span<const std::uint8_t> payload,
                                                                       const velk::security::ChannelKeys* keys,
                                                                       MessageSecurityMode mode);
// open_symmetric_chunk() without a copy of the body: it lies in `payload`, or in `scratch` when it
// was decrypted (its room is reused).
std::expected<ChunkView, SecureChannelError> open_symmetric_chunk_in_place(const MessageHeader& header,
                                                                           std::span<const std::uint8_t> payload,
                                                                           const velk::security::ChannelKeys* keys,
                                                                           MessageSecurityMode mode,
                                                                           std::vector<std::uint8_t>& scratch);
// One finished chunk for a body that fits `max_chunk_size`.
std::expected<std::vector<std::uint8_t>, SecureChannelError> seal_symmetric_chunk(
    const SymmetricChunk& chunk, const velk::security::ChannelKeys* keys, MessageSecurityMode mode,
    std::uint32_t max_chunk_size);
// A whole message as chunks in sending order, with consecutive sequence
// numbers from the message's; `max_chunk_count` 0 is no limit.
std::expected<std::vector<std::vector<std::uint8_t>>, SecureChannelError> seal_message(
    const SymmetricChunk& message, const velk::security::ChannelKeys* keys, MessageSecurityMode mode,
    std::uint32_t max_chunk_size, std::uint32_t max_chunk_count);
// The same with the body apart: `message` gives the header fields only (its own body is not
// read), so that a caller holding the encoded body seals it without copying it first.
std::expected<std::vector<std::vector<std::uint8_t>>, SecureChannelError> seal_message(
    const SymmetricChunk& message, std::span<const std::uint8_t> body, const velk::security::ChannelKeys* keys,
    MessageSecurityMode mode, std::uint32_t max_chunk_size, std::uint32_t max_chunk_count);
// The same into `chunks`, which then holds exactly the message's chunks: the buffers it held are
// written over, so a caller that seals one answer after another reuses their room. Emptied on
// failure.
std::expected<void, SecureChannelError> seal_message_into(std::vector<std::vector<std::uint8_t>>& chunks,
                                                          const SymmetricChunk& message,
                                                          std::span<const std::uint8_t> body,
                                                          const velk::security::ChannelKeys* keys,
                                                          MessageSecurityMode mode, std::uint32_t max_chunk_size,
                                                          std::uint32_t max_chunk_count);

// A MSG chunk (Final) of a channel without message security, when the whole body fits one chunk of
// `max_chunk_size`: its headers and body written once into `out` (its room reused), as
// seal_message_into() writes them. False, with `out` untouched, when it does not fit.
bool seal_plain_chunk_into(std::vector<std::uint8_t>& out, std::uint32_t secure_channel_id, std::uint32_t token_id,
                           std::uint32_t sequence_number, std::uint32_t request_id, std::span<const std::uint8_t> body,
                           std::uint32_t max_chunk_size);

// A finished OpenSecureChannel chunk (type OPN, Final). Secured contexts sign
// with their own key and encrypt to the peer's key in both Sign and
// SignAndEncrypt mode, as UA clients expect; policy None writes it plain.
std::expected<std::vector<std::uint8_t>, SecureChannelError> seal_open_chunk(const ChannelSecurity& security,
                                                                             const OpenChunk& chunk);
// Opens a received OpenSecureChannel chunk (`payload` after the 8 header
// bytes): a header naming policy None is read plain; a secured one is
// decrypted with the context's own key, its signature checked with the key of
// the sender certificate's leaf, and its padding removed. Whether that sender
// is trusted is the caller's decision.
std::expected<OpenChunk, SecureChannelError> open_open_chunk(const MessageHeader& header,
                                                             std::span<const std::uint8_t> payload,
                                                             const ChannelSecurity& security);

}  // namespace security
}  // namespace velk::opcua
