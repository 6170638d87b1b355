/*
 * Protects and opens the chunks of an OPC UA secure channel. Opening a channel uses RSA: the chunk
 * is signed with the sender's key and encrypted to the receiver's certificate. Later messages use
 * the symmetric keys of a token, with an HMAC and, depending on the mode, AES. Sealing builds
 * headers with the final size first, then pads, signs and encrypts; opening runs the same steps
 * backwards and looks at padding and sequence header only once the signature matches. A message
 * longer than one chunk is split, with consecutive sequence numbers and one request id. Key slots
 * keep the last two tokens so that chunks under the older one can still be opened after a renewal.
 */
#include "velk/opcua/secure_channel.hpp"

#include <algorithm>
#include <cstring>

#include "velk/security/certificate.hpp"

namespace velk::opcua {

namespace sec = ::velk::security;
using Buffer = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;
using Kind = SecureChannelError::Kind;

namespace {

constexpr std::size_t kSymmetricHeader = kMessageHeaderSize + 8;  // message header, channel id, token id
// Sequence number and request id, four bytes each. In encrypted chunks they lie inside the
// encrypted part.
constexpr std::size_t kSequenceHeader = 8;
constexpr std::size_t kMac = sec::crypto::kMacSize;
constexpr std::size_t kBlock = sec::crypto::kAesBlock;
// Applies when encoding and decoding, so a header this code writes is not refused by its own
// reader for the length of its URI.
constexpr std::size_t kMaxPolicyUri = 255;
// Byte string lengths are signed 32-bit values on the wire, where -1 means null, so a longer
// string has no valid length.
constexpr std::uint64_t kMaxInt32 = 2'147'483'647;

// Taking the error by value lets callers pass a Kind or a transport error and have it converted to
// SecureChannelError here.
std::unexpected<SecureChannelError> fail(SecureChannelError e) { return std::unexpected(e); }


// Shifting gives little-endian bytes whatever the byte order of the host: 0x01020304 is stored as
// 04 03 02 01.
void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u32(Buffer& out, std::uint32_t v) {
  const std::size_t at = out.size();
  // The pointer is taken after the resize, which may have moved the buffer; only the offset
  // survives it.
  out.resize(at + 4);
  store_u32(out.data() + at, v);
}

// Null and empty differ on the wire: a missing value is the length -1, an empty one the length 0.
// The size must fit a signed 32-bit value, which AsymmetricSecurityHeader::encode checks before it
// calls this.
void put_byte_string(Buffer& out, const std::optional<Buffer>& value) {
  if (!value) {
    put_u32(out, 0xFFFFFFFFu);
    return;
  }
  put_u32(out, static_cast<std::uint32_t>(value->size()));
  out.insert(out.end(), value->begin(), value->end());
}

// Comparison whose time does not depend on where the first difference is.
bool equal_in_constant_time(View a, View b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  // Differences are gathered with OR and judged once at the end. Leaving the loop at the first
  // mismatch would make the time depend on its position.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// Every policy other than Basic256Sha256 gets SHA-256 here, None included, so callers must refuse
// None beforehand.
sec::crypto::Hash oaep_hash(SecurityPolicy policy) {
  return policy == SecurityPolicy::Basic256Sha256 ? sec::crypto::Hash::Sha1 : sec::crypto::Hash::Sha256;
}

// OAEP takes two hash lengths plus 2 bytes from each block: 2 * 20 + 2 = 42 for SHA-1 and 2 * 32 +
// 2 = 66 for SHA-256. The choice must stay in step with oaep_hash, or block sizes will not match
// the encryption.
std::size_t oaep_overhead(SecurityPolicy policy) { return policy == SecurityPolicy::Basic256Sha256 ? 42 : 66; }

// The checks both ends of a secured channel make of a certificate.
std::expected<sec::RsaPublicKey, SecureChannelError> checked_application_key(View cert) {
  // Without a readable clock the validity period cannot be judged, so that case fails like an
  // expired certificate.
  auto now = sec::certificate::unix_now();
  if (!now || !sec::certificate::check_validity_at(cert, *now) || !sec::certificate::check_application_usage(cert)) {
    return fail(Kind::InvalidCredentials);
  }
  auto key = sec::certificate::rsa_public_key(cert);
  if (!key) return fail(Kind::InvalidCredentials);
  return *key;
}

// Reads the sequence header at the front of `content`: what follows it is the body.
template <class Chunk>
std::expected<View, SecureChannelError> read_sequence_header(View content, Chunk& out) {
  // Zero is refused for both numbers, and so is content too short to hold them. The returned body
  // is a view into content and lasts no longer than the bytes behind it.
  if (content.size() < kSequenceHeader) return fail(Kind::InvalidSequenceNumber);
  out.sequence_number = load_u32(content.data());
  out.request_id = load_u32(content.data() + 4);
  if (out.sequence_number == 0 || out.request_id == 0) return fail(Kind::InvalidSequenceNumber);
  return content.subspan(kSequenceHeader);
}

// Header values of one chunk, kept apart from the body so that seal_message_into can change the
// chunk type and sequence number for each piece without copying the message.
struct ChunkFields {
  MessageType message_type;
  ChunkType chunk_type;
  std::uint32_t secure_channel_id;
  std::uint32_t token_id;
  std::uint32_t sequence_number;
  std::uint32_t request_id;
};

// A symmetric chunk's headers (the message header, its size `size`, the security and sequence
// headers) and its body from `head` on.
void write_plain_part(std::uint8_t* head, const ChunkFields& f, std::uint32_t size, View body) {
  // The caller must have sized the memory at head for 24 header bytes plus the body. The size
  // argument is the length of the finished chunk, so it already counts padding and signature that
  // are not there yet.
  const std::string_view type = letters(f.message_type);
  std::memcpy(head, type.data(), 3);
  head[3] = static_cast<std::uint8_t>(letter(f.chunk_type));
  store_u32(head + 4, size);
  store_u32(head + 8, f.secure_channel_id);
  store_u32(head + 12, f.token_id);
  store_u32(head + 16, f.sequence_number);
  store_u32(head + 20, f.request_id);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(head + kSymmetricHeader + kSequenceHeader, body.data(), body.size());
}

// Every byte of a symmetric chunk is written once into its final buffer; the
// signature is computed over it and the encrypted part is encrypted in place.
// Into `out` (emptied first; its room is reused).
std::expected<void, SecureChannelError> seal_piece_into(Buffer& out, const ChunkFields& f, View body,
                                                        const sec::ChannelKeys* keys, MessageSecurityMode mode,
                                                        std::uint32_t max_chunk_size) {
  if (f.secure_channel_id == 0 || f.token_id == 0) return fail(Kind::InvalidSecureChannel);
  const bool encrypt = mode == MessageSecurityMode::SignAndEncrypt;
  // Keys may be null only in mode None. This also catches a token that TokenKeySlot::keys_for did
  // not find.
  if (mode != MessageSecurityMode::None && keys == nullptr) return fail(Kind::InvalidToken);
  const std::size_t plain = kSequenceHeader + body.size();
  // With a 5-byte body, plain is 13, padding is 2 and three bytes of value 2 fill the block to 16.
  // If plain is already a multiple of 16, padding is 15 and a whole block is added, since the
  // reader always expects at least one padding byte. The 32-byte signature is two whole blocks and
  // does not disturb the alignment.
  const std::size_t padding = encrypt ? 15 - (plain % kBlock) : 0;  // p; p + 1 bytes are written
  const std::size_t padded = plain + (encrypt ? padding + 1 : 0);
  const std::uint64_t size = kSymmetricHeader + padded + (mode == MessageSecurityMode::None ? 0 : kMac);
  // Checked before the buffer is touched, so a chunk that is too large leaves its old content in
  // place.
  if (size > max_chunk_size) return fail(UaTcpError::frame_too_large(size, max_chunk_size));

  out.clear();
  out.reserve(size);
  // The headers and the body in one growth of the buffer: every answer's chunk has them.
  out.resize(kSymmetricHeader + plain);
  // The final size has to be in the header now, because the signature covers the header too.
  write_plain_part(out.data(), f, static_cast<std::uint32_t>(size), body);
  if (mode == MessageSecurityMode::None) return {};
  // Padding goes in before the HMAC is computed, so it is signed as well. The order is pad, sign,
  // encrypt, and open_symmetric_chunk_in_place relies on it.
  if (encrypt) out.insert(out.end(), padding + 1, static_cast<std::uint8_t>(padding));
  const auto mac = sec::crypto::hmac_sha256(keys->signing_key, out);
  out.insert(out.end(), mac.begin(), mac.end());
  if (encrypt) {
    // The first 16 bytes stay readable: the receiver needs the channel and token ids to pick the
    // keys before it can decrypt. Everything after them, the signature included, is encrypted.
    auto ok = sec::crypto::aes256_cbc_encrypt_in_place(keys->encrypting_key, keys->iv,
                                                       std::span(out).subspan(kSymmetricHeader));
    if (!ok) return fail(Kind::PolicyModeMismatch);
  }
  return {};
}

// Convenience for a single chunk in a new buffer; seal_piece_into does the work.
std::expected<Buffer, SecureChannelError> seal_piece(const ChunkFields& f, View body, const sec::ChannelKeys* keys,
                                                     MessageSecurityMode mode, std::uint32_t max_chunk_size) {
  Buffer out;
  auto sealed = seal_piece_into(out, f, body, keys, mode, max_chunk_size);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return out;
}

// Gives the largest body that one chunk can carry in this mode, so that seal_piece_into does not
// exceed max_chunk_size for it.
std::expected<std::size_t, SecureChannelError> body_room(MessageSecurityMode mode, std::uint32_t max_chunk_size) {
  std::int64_t room = 0;
  // Signed arithmetic lets a tiny limit come out negative instead of wrapping to a huge room: a
  // limit of 20 in mode None gives -4 and is refused below.
  const auto limit = static_cast<std::int64_t>(max_chunk_size);
  switch (mode) {
    case MessageSecurityMode::None:
      // 16 header bytes and 8 for the sequence header.
      room = limit - 24;
      break;
    case MessageSecurityMode::Sign:
      // The 24 bytes of mode None plus a 32-byte signature.
      room = limit - 56;
      break;
    // Encrypted part: sequence header, body, at least one padding byte and
    // the signature, in whole blocks.
    case MessageSecurityMode::SignAndEncrypt:
      // The 41 bytes are 8 for the sequence header, 1 for padding and 32 for the signature. A
      // limit of 8192 gives 8176 - 41 = 8135; sealing such a body adds a single padding byte and
      // fills the chunk to exactly 8192.
      room = (limit - 16) / 16 * 16 - 41;
      break;
  }
  // Zero is refused as well, because seal_message_into divides by the room and advances by it.
  if (room <= 0) return fail(Kind::InvalidSecurityHeader);
  return static_cast<std::size_t>(room);
}

}  // namespace

// The only table of URIs, used in both directions. A value outside the enumeration gives an empty
// view.
std::string_view policy_uri(SecurityPolicy policy) {
  switch (policy) {
    case SecurityPolicy::None:
      return "http://opcfoundation.org/UA/SecurityPolicy#None";
    case SecurityPolicy::Basic256Sha256:
      return "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
    case SecurityPolicy::Aes256_Sha256_RsaPss:
      return "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
  }
  return {};
}

// Compares the whole URI, case included. A new policy needs an entry in this list as well as in
// policy_uri, or peers that name it will be reported as unknown.
std::optional<SecurityPolicy> policy_from_uri(std::string_view uri) {
  for (auto p : {SecurityPolicy::None, SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes256_Sha256_RsaPss}) {
    if (policy_uri(p) == uri) return p;
  }
  return std::nullopt;
}

// Builds the state for a secured channel only, so None is refused for the policy as well as for
// the mode. The peer certificate must pass its checks before anything is stored, and it is copied,
// so the view need not outlive the call.
std::expected<ChannelSecurity, SecureChannelError> ChannelSecurity::create(SecurityPolicy policy,
                                                                           MessageSecurityMode mode,
                                                                           ApplicationCredentials credentials,
                                                                           View peer) {
  if (policy == SecurityPolicy::None || mode == MessageSecurityMode::None) return fail(Kind::PolicyModeMismatch);
  auto key = checked_application_key(peer);
  if (!key) return fail(key.error());
  ChannelSecurity out;
  out.credentials = std::move(credentials);
  out.peer_public_key = std::move(*key);
  out.peer_certificate.assign(peer.begin(), peer.end());
  // Hashed over the peer bytes exactly as given; for_channel later sends this value to tell the
  // receiver which of its certificates was used.
  out.peer_thumbprint = sec::crypto::sha1(peer);
  out.policy = policy;
  out.mode = mode;
  return out;
}

// Fields that the channel state lacks stay null. A default policy None state without credentials
// or peer thus yields the header without certificates that open_open_chunk requires for that
// policy.
AsymmetricSecurityHeader AsymmetricSecurityHeader::for_channel(const ChannelSecurity& security) {
  AsymmetricSecurityHeader h;
  h.security_policy_uri = std::string(policy_uri(security.policy));
  if (security.credentials) h.sender_certificate = security.credentials->certificate;
  if (security.peer_thumbprint) {
    h.receiver_certificate_thumbprint = Buffer(security.peer_thumbprint->begin(), security.peer_thumbprint->end());
  }
  return h;
}

// Moves the caller's view past the header, which is how open_open_chunk learns where the header
// ends. After a failure the view may already have advanced part of the way.
std::expected<AsymmetricSecurityHeader, SecureChannelError> AsymmetricSecurityHeader::decode(
    View& in, std::uint64_t max_byte_string) {
  // Reads one length-prefixed byte string and advances the view. A null is returned as an empty
  // optional inside a successful result, so callers can tell it from an error.
  auto take = [&](std::uint64_t limit, bool allow_null) -> std::expected<std::optional<Buffer>, SecureChannelError> {
    if (in.size() < 4) return fail(Kind::InvalidSecurityHeader);
    const auto length = static_cast<std::int32_t>(load_u32(in.data()));
    in = in.subspan(4);
    if (length == -1 && allow_null) return std::optional<Buffer>{};
    // The sign is tested first, so the casts to unsigned types do not see a negative length. The
    // last test keeps the copy within the bytes that are there.
    if (length < 0 || static_cast<std::uint64_t>(length) > limit || static_cast<std::size_t>(length) > in.size()) {
      return fail(Kind::InvalidSecurityHeader);
    }
    Buffer value(in.begin(), in.begin() + length);
    in = in.subspan(static_cast<std::size_t>(length));
    return std::optional<Buffer>(std::move(value));
  };
  AsymmetricSecurityHeader h;
  auto uri = take(kMaxPolicyUri, false);
  if (!uri) return fail(uri.error());
  // The double dereference needs a value to be present; it is, because take was told not to accept
  // null for the URI.
  h.security_policy_uri.assign((*uri)->begin(), (*uri)->end());
  auto cert = take(max_byte_string, true);
  if (!cert) return fail(cert.error());
  h.sender_certificate = std::move(*cert);
  auto thumb = take(max_byte_string, true);
  if (!thumb) return fail(thumb.error());
  h.receiver_certificate_thumbprint = std::move(*thumb);
  return h;
}

std::expected<void, SecureChannelError> AsymmetricSecurityHeader::encode(Buffer& out) const {
  // All lengths are checked before the first byte is written, so a refused header leaves the
  // buffer as it was.
  if (security_policy_uri.size() > kMaxPolicyUri) return fail(Kind::InvalidSecurityHeader);
  if ((sender_certificate && sender_certificate->size() > kMaxInt32) ||
      (receiver_certificate_thumbprint && receiver_certificate_thumbprint->size() > kMaxInt32)) {
    return fail(Kind::InvalidSecurityHeader);
  }
  put_u32(out, static_cast<std::uint32_t>(security_policy_uri.size()));
  out.insert(out.end(), security_policy_uri.begin(), security_policy_uri.end());
  put_byte_string(out, sender_certificate);
  put_byte_string(out, receiver_certificate_thumbprint);
  return {};
}

// Writes what follows the message header, in clear and without a signature. If the header is
// refused, the channel id has already been appended.
std::expected<void, SecureChannelError> OpenChunk::encode(Buffer& out) const {
  put_u32(out, secure_channel_id);
  if (auto ok = header.encode(out); !ok) return ok;
  put_u32(out, sequence_number);
  put_u32(out, request_id);
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

// Token 0 is reserved as invalid, and installing the current token again is refused, since it
// would push the older keys out for nothing. After tokens 1, 2 and 3, number 3 is current, 2 is
// previous and the keys of 1 are gone.
std::expected<void, SecureChannelError> TokenKeySlot::install_token(std::uint32_t token_id, sec::ChannelKeys keys) {
  if (token_id == 0 || (current && current->token_id == token_id)) return fail(Kind::InvalidToken);
  // Must come before the new keys are stored, or the ones in use would be lost and chunks already
  // on their way under them could not be opened.
  previous = std::move(current);
  current = TokenKeys{token_id, std::move(keys)};
  return {};
}

// The pointer leads into the slot, so it must not be used after the next install_token, which
// moves or replaces the keys. An unknown token gives null, which sealing and opening report as an
// invalid token in the secured modes.
const sec::ChannelKeys* TokenKeySlot::keys_for(std::uint32_t token_id) const {
  if (current && current->token_id == token_id) return &current->keys;
  if (previous && previous->token_id == token_id) return &previous->keys;
  return nullptr;
}

namespace security {

// A certificate and private key are accepted only as a pair: the public half of the private key
// must equal the key in the certificate.
std::expected<ApplicationCredentials, SecureChannelError> validate_application_credentials(
    Buffer certificate, sec::RsaPrivateKey private_key) {
  auto key = checked_application_key(certificate);
  if (!key) return fail(key.error());
  if (private_key.public_key() != *key) return fail(Kind::InvalidCredentials);
  // Computed before the return statement moves the certificate away.
  const Thumbprint thumbprint = sec::crypto::sha1(certificate);
  return ApplicationCredentials{std::move(private_key), std::move(*key), std::move(certificate), thumbprint};
}

// RSA encrypts one limited block at a time, so the data is cut into pieces and each becomes a
// ciphertext as long as the key. With a 256-byte key and Basic256Sha256 a piece holds 256 - 42 =
// 214 bytes, so 500 bytes become three blocks, 768 bytes in all. Empty data gives an empty result.
std::expected<Buffer, SecureChannelError> rsa_oaep_encrypt(const sec::RsaPublicKey& key, View data,
                                                           SecurityPolicy policy) {
  if (policy == SecurityPolicy::None) return fail(Kind::PolicyModeMismatch);
  const std::size_t k = key.size();
  const std::size_t overhead = oaep_overhead(policy);
  // Without this test the subtraction would wrap or give a block of zero, by which the next lines
  // divide and advance.
  if (k <= overhead) return fail(Kind::PolicyModeMismatch);
  const std::size_t block = k - overhead;
  Buffer out;
  // Rounds the number of blocks up, so a short last piece has its full ciphertext counted.
  out.reserve((data.size() + block - 1) / block * k);
  for (std::size_t at = 0; at < data.size(); at += block) {
    auto cipher = sec::crypto::rsa_oaep_encrypt_block(key, data.subspan(at, std::min(block, data.size() - at)),
                                                      oaep_hash(policy));
    if (!cipher) return fail(Kind::PolicyModeMismatch);
    out.insert(out.end(), cipher->begin(), cipher->end());
  }
  return out;
}

std::expected<Buffer, SecureChannelError> rsa_oaep_decrypt(const sec::RsaPrivateKey& key, View data,
                                                           SecurityPolicy policy) {
  if (policy == SecurityPolicy::None) return fail(Kind::PolicyModeMismatch);
  const std::size_t k = key.size();
  // Ciphertext comes in blocks as long as the key, so an empty input or one with a partial block
  // cannot have come from rsa_oaep_encrypt on real data.
  if (k < oaep_overhead(policy) || data.empty() || data.size() % k != 0) return fail(Kind::InvalidToken);
  Buffer out;
  // An upper bound, as each block decrypts to fewer bytes than it takes.
  out.reserve(data.size());
  for (std::size_t at = 0; at < data.size(); at += k) {
    auto plain = sec::crypto::rsa_oaep_decrypt_block(key, data.subspan(at, k), oaep_hash(policy));
    if (!plain) return fail(Kind::InvalidToken);
    out.insert(out.end(), plain->begin(), plain->end());
  }
  return out;
}

// Basic256Sha256 signs with PKCS #1 v1.5 and the other secured policy with PSS, both over SHA-256.
// The same choice is made in rsa_verify, and the two must agree.
std::expected<Buffer, SecureChannelError> rsa_sign(const sec::RsaPrivateKey& key, View data, SecurityPolicy policy) {
  if (policy == SecurityPolicy::None) return fail(Kind::PolicyModeMismatch);
  auto scheme = policy == SecurityPolicy::Basic256Sha256 ? sec::crypto::RsaSignature::Pkcs1v15Sha256
                                                         : sec::crypto::RsaSignature::PssSha256;
  auto signature = sec::crypto::rsa_sign(key, data, scheme);
  // The length must equal that of the key, since seal_open_chunk has already put a message size
  // based on it into the header being signed.
  if (!signature || signature->size() != key.size()) return fail(Kind::PolicyModeMismatch);
  return std::move(*signature);
}

// A signature that does not match is reported as PolicyModeMismatch, the same kind as a call with
// policy None.
std::expected<void, SecureChannelError> rsa_verify(const sec::RsaPublicKey& key, View data, View signature,
                                                   SecurityPolicy policy) {
  if (policy == SecurityPolicy::None) return fail(Kind::PolicyModeMismatch);
  auto scheme = policy == SecurityPolicy::Basic256Sha256 ? sec::crypto::RsaSignature::Pkcs1v15Sha256
                                                         : sec::crypto::RsaSignature::PssSha256;
  if (!sec::crypto::rsa_verify(key, data, signature, scheme)) return fail(Kind::PolicyModeMismatch);
  return {};
}

// Opens a chunk without allocating for the body beyond the reused scratch buffer. The body in the
// result is a view: into payload in modes None and Sign, into scratch in mode SignAndEncrypt. Both
// must therefore outlive the result, and the next use of scratch invalidates it.
std::expected<ChunkView, SecureChannelError> open_symmetric_chunk_in_place(const MessageHeader& header, View payload,
                                                                           const sec::ChannelKeys* keys,
                                                                           MessageSecurityMode mode, Buffer& scratch) {
  // Chunks that open a channel have a different security header and go through open_open_chunk.
  if (header.message_type != MessageType::Message && header.message_type != MessageType::CloseSecureChannel) {
    return fail(Kind::InvalidSecurityHeader);
  }
  ChunkView out;
  out.message_type = header.message_type;
  out.chunk_type = header.chunk_type;
  if (mode == MessageSecurityMode::None) {
    // Without a signature, the shortest payload is the two ids plus the sequence header, 16 bytes.
    // In the secured modes only the ids are needed here; the rest is measured after decryption.
    if (payload.size() < 16) return fail(Kind::InvalidSecureChannel);
  } else if (payload.size() < 8) {
    return fail(Kind::InvalidSecureChannel);
  }
  out.secure_channel_id = load_u32(payload.data());
  out.token_id = load_u32(payload.data() + 4);
  if (out.secure_channel_id == 0 || out.token_id == 0) return fail(Kind::InvalidSecureChannel);

  View content = payload.subspan(8);
  Buffer& decrypted = scratch;
  if (mode != MessageSecurityMode::None) {
    if (keys == nullptr) return fail(Kind::InvalidToken);
    if (mode == MessageSecurityMode::SignAndEncrypt) {
      if (content.empty() || content.size() % kBlock != 0) return fail(Kind::InvalidToken);
      // The payload is a read-only view, so the encrypted part is copied before it is decrypted in
      // place. The copy reuses the room that scratch already has.
      decrypted.assign(content.begin(), content.end());
      if (!sec::crypto::aes256_cbc_decrypt_in_place(keys->encrypting_key, keys->iv, decrypted)) {
        return fail(Kind::InvalidToken);
      }
      content = decrypted;
    }
    // Leaves at least one byte in front of the signature, so the padding length read further down
    // exists.
    if (content.size() < kMac + 1) return fail(Kind::InvalidToken);
    // The header as received, rebuilt without a heap buffer.
    std::array<std::uint8_t, kMessageHeaderSize> head{};
    const std::string_view type = letters(header.message_type);
    std::copy(type.begin(), type.end(), head.begin());
    head[3] = static_cast<std::uint8_t>(letter(header.chunk_type));
    // The signature was computed with the size field filled in, so the size received must go back
    // in unchanged.
    store_u32(head.data() + 4, header.message_size);
    const std::size_t signed_len = content.size() - kMac;
    // The HMAC runs over three separate pieces in wire order: message header, ids and the content
    // without its signature. This avoids joining them in one buffer.
    const auto mac =
        sec::crypto::hmac_sha256(keys->signing_key, {View(head), payload.first(8), content.first(signed_len)});
    // Nothing in the content is interpreted until the signature matches, padding and sequence
    // header included.
    if (!equal_in_constant_time(mac, content.subspan(signed_len))) return fail(Kind::InvalidToken);
    std::size_t content_len = signed_len;
    if (mode == MessageSecurityMode::SignAndEncrypt) {
      // The last byte before the signature gives p, and p + 1 bytes of that value must be there.
      // With 16 signed bytes ending in 02 02 02, p is 2, bytes 13 to 15 are compared and 13
      // remain: the sequence header and a 5-byte body.
      const std::size_t pad = content[signed_len - 1];
      // Without this test the start index of the loop would wrap below zero.
      if (signed_len <= pad) return fail(Kind::InvalidToken);
      for (std::size_t i = signed_len - 1 - pad; i < signed_len; ++i) {
        if (content[i] != pad) return fail(Kind::InvalidToken);
      }
      content_len = signed_len - pad - 1;
    }
    content = content.first(content_len);
  }
  auto body = read_sequence_header(content, out);
  if (!body) return fail(body.error());
  out.body = *body;
  return out;
}

// Copies the body out, because the scratch buffer it may point into ends with this function.
std::expected<SymmetricChunk, SecureChannelError> open_symmetric_chunk(const MessageHeader& header, View payload,
                                                                       const sec::ChannelKeys* keys,
                                                                       MessageSecurityMode mode) {
  Buffer scratch;
  auto opened = open_symmetric_chunk_in_place(header, payload, keys, mode, scratch);
  if (!opened) return fail(opened.error());
  SymmetricChunk out;
  out.body.assign(opened->body.begin(), opened->body.end());
  out.sequence_number = opened->sequence_number;
  out.request_id = opened->request_id;
  out.secure_channel_id = opened->secure_channel_id;
  out.token_id = opened->token_id;
  out.message_type = opened->message_type;
  out.chunk_type = opened->chunk_type;
  return out;
}

// Seals exactly one chunk and does not split: a body that does not fit fails as a frame that is
// too large. Sequence number and chunk type are used as given.
std::expected<Buffer, SecureChannelError> seal_symmetric_chunk(const SymmetricChunk& chunk,
                                                               const sec::ChannelKeys* keys, MessageSecurityMode mode,
                                                               std::uint32_t max_chunk_size) {
  const ChunkFields fields{chunk.message_type, chunk.chunk_type,      chunk.secure_channel_id,
                           chunk.token_id,     chunk.sequence_number, chunk.request_id};
  return seal_piece(fields, chunk.body, keys, mode, max_chunk_size);
}

std::expected<std::vector<Buffer>, SecureChannelError> seal_message(const SymmetricChunk& message,
                                                                    const sec::ChannelKeys* keys,
                                                                    MessageSecurityMode mode,
                                                                    std::uint32_t max_chunk_size,
                                                                    std::uint32_t max_chunk_count) {
  return seal_message(message, message.body, keys, mode, max_chunk_size, max_chunk_count);
}

// Only the header values of message are used here; its own body is ignored in favour of the view,
// so a body held elsewhere need not be copied into it.
std::expected<std::vector<Buffer>, SecureChannelError> seal_message(const SymmetricChunk& message, View body,
                                                                    const sec::ChannelKeys* keys,
                                                                    MessageSecurityMode mode,
                                                                    std::uint32_t max_chunk_size,
                                                                    std::uint32_t max_chunk_count) {
  std::vector<Buffer> chunks;
  auto sealed = seal_message_into(chunks, message, body, keys, mode, max_chunk_size, max_chunk_count);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return chunks;
}

// Short path for a final message chunk in mode None. The ids, the sequence number and the request
// id must be nonzero, as the opening side refuses zeros.
bool seal_plain_chunk_into(Buffer& out, std::uint32_t secure_channel_id, std::uint32_t token_id,
                           std::uint32_t sequence_number, std::uint32_t request_id, View body,
                           std::uint32_t max_chunk_size) {
  const std::uint64_t size = kSymmetricHeader + kSequenceHeader + body.size();
  // Returns before the buffer is resized, so the caller still has its old content.
  if (size > max_chunk_size) return false;
  // Written over what the buffer held: the previous answer's chunk is usually as long, so there is
  // nothing to fill before the copy.
  out.resize(size);
  const ChunkFields f{MessageType::Message, ChunkType::Final, secure_channel_id, token_id, sequence_number, request_id};
  write_plain_part(out.data(), f, static_cast<std::uint32_t>(size), body);
  return true;
}

// Splits the body into as many chunks as needed and seals each in its own buffer. The message is
// not changed, so the caller must itself advance its sequence number by the number of chunks made.
std::expected<void, SecureChannelError> seal_message_into(std::vector<Buffer>& chunks, const SymmetricChunk& message,
                                                          View body, const sec::ChannelKeys* keys,
                                                          MessageSecurityMode mode, std::uint32_t max_chunk_size,
                                                          std::uint32_t max_chunk_count) {
  auto room = body_room(mode, max_chunk_size);
  if (!room) return fail(room.error());
  ChunkFields fields{message.message_type, message.chunk_type, message.secure_channel_id,
                     message.token_id,     message.sequence_number, message.request_id};
  // An empty body still makes one chunk. Otherwise the division rounds up: with a room of 8135, a
  // body of 20000 bytes needs three chunks of 8135, 8135 and 3730 bytes.
  const std::uint64_t count = body.size() <= *room ? 1 : (body.size() + *room - 1) / *room;
  // A max_chunk_count of 0 means no limit. The count is checked before any chunk is sealed.
  if (count > 1 && max_chunk_count != 0 && count > max_chunk_count) {
    chunks.clear();
    return fail(SecureChannelError::too_many_chunks(count, max_chunk_count));
  }
  // The buffers already there keep their room for these chunks.
  chunks.resize(count);
  // Pieces before the last are marked as intermediate, and the last one gets the type the message
  // asked for, which tells the receiver where the message ends.
  if (count > 1) fields.chunk_type = ChunkType::Intermediate;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i, at += *room) {
    if (i + 1 == count) fields.chunk_type = message.chunk_type;
    auto sealed = seal_piece_into(chunks[i], fields, body.subspan(at, std::min(*room, body.size() - at)), keys, mode,
                                  max_chunk_size);
    if (!sealed) {
      // Drops the chunks already sealed, so a caller cannot send the front part of a message whose
      // rest is missing.
      chunks.clear();
      return fail(sealed.error());
    }
    // Each chunk takes the next number, while the request id stays the same and ties the pieces
    // together.
    fields.sequence_number = next_sequence_number(fields.sequence_number);
  }
  return {};
}

namespace {

// Asymmetric padding: p + 1 bytes of p's low byte, then p's high byte when
// the encrypting key is longer than 2048 bits.
std::size_t asymmetric_padding(std::size_t plain_block, std::size_t unpadded, bool extra) {
  // The bytes that state the padding length count too. With 214-byte blocks, a 100-byte body and a
  // 256-byte signature, unpadded is 364; adding 1 gives 365, which leaves 151 over, so the padding
  // is 63 and the total 428, two full blocks.
  const std::size_t with_size_bytes = unpadded + 1 + (extra ? 1 : 0);
  // The outer remainder turns an exact fit into 0 instead of a whole extra block.
  return (plain_block - with_size_bytes % plain_block) % plain_block;
}

}  // namespace

// Two keys are at work: our private key signs, and the peer's public key encrypts. They may differ
// in length, so the signature size comes from the first and the block sizes from the second.
std::expected<Buffer, SecureChannelError> seal_open_chunk(const ChannelSecurity& security, const OpenChunk& chunk) {
  Buffer fields;  // channel id and asymmetric header
  put_u32(fields, chunk.secure_channel_id);
  // Encoded ahead of the rest because its length is part of the message size, which must be known
  // before the message header can be written.
  if (auto ok = chunk.header.encode(fields); !ok) return fail(ok.error());

  if (security.policy == SecurityPolicy::None || security.mode == MessageSecurityMode::None) {
    const std::uint64_t size = kMessageHeaderSize + fields.size() + kSequenceHeader + chunk.body.size();
    if (size > UINT32_MAX) return fail(UaTcpError::frame_too_large(size, UINT32_MAX));
    Buffer out;
    out.reserve(size);
    MessageHeader{MessageType::OpenSecureChannel, ChunkType::Final, static_cast<std::uint32_t>(size)}.encode(out);
    // Writes the channel id and the asymmetric header again, straight into the output; in this
    // branch the earlier copy only served to measure them.
    if (auto ok = chunk.encode(out); !ok) return fail(ok.error());
    return out;
  }
  if (!security.credentials || !security.peer_public_key) return fail(Kind::InvalidCredentials);
  const sec::RsaPublicKey& receiver = *security.peer_public_key;
  const std::size_t k = receiver.size();
  if (k <= oaep_overhead(security.policy)) return fail(Kind::PolicyModeMismatch);
  const std::size_t plain_block = k - oaep_overhead(security.policy);
  const std::size_t signature_size = security.credentials->private_key.size();
  // Beyond 256 bytes of key the padding can exceed 255 and no longer fits one byte, so a second
  // length byte is added. The receiver decides this from the same key.
  const bool extra = k > 256;
  const std::size_t unpadded = kSequenceHeader + chunk.body.size() + signature_size;
  const std::size_t padding = asymmetric_padding(plain_block, unpadded, extra);
  const std::size_t plain_size = unpadded + padding + 1 + (extra ? 1 : 0);
  // The division is exact thanks to the padding. Two plain blocks of 214 bytes become 2 * 256 =
  // 512 bytes of ciphertext, and it is this encrypted length that the header announces.
  const std::uint64_t size = kMessageHeaderSize + fields.size() + plain_size / plain_block * k;
  if (size > UINT32_MAX) return fail(UaTcpError::frame_too_large(size, UINT32_MAX));

  // Signed: message header with the final size, fields, sequence header, body, padding.
  Buffer out;
  out.reserve(size);
  MessageHeader{MessageType::OpenSecureChannel, ChunkType::Final, static_cast<std::uint32_t>(size)}.encode(out);
  out.insert(out.end(), fields.begin(), fields.end());
  // Marks the border between the part that stays readable and the part that gets encrypted.
  const std::size_t plain_at = out.size();
  put_u32(out, chunk.sequence_number);
  put_u32(out, chunk.request_id);
  out.insert(out.end(), chunk.body.begin(), chunk.body.end());
  // A padding of 300 is split as 1 * 256 + 44: the repeated bytes hold 44 and the extra byte after
  // them holds 1.
  out.insert(out.end(), padding + 1, static_cast<std::uint8_t>(padding & 0xFF));
  if (extra) out.push_back(static_cast<std::uint8_t>(padding >> 8));
  // Signs everything written so far in clear, with the final encrypted size already in the header.
  // The receiver has to rebuild exactly these bytes.
  auto signature = rsa_sign(security.credentials->private_key, out, security.policy);
  if (!signature) return fail(signature.error());
  out.insert(out.end(), signature->begin(), signature->end());
  auto cipher = rsa_oaep_encrypt(receiver, View(out).subspan(plain_at), security.policy);
  if (!cipher) return fail(cipher.error());
  // Cuts the clear content and signature off before the ciphertext takes their place; the clear
  // headers in front stay.
  out.resize(plain_at);
  out.insert(out.end(), cipher->begin(), cipher->end());
  return out;
}

// Reverses seal_open_chunk: reads the clear header, decrypts with our private key, checks the
// signature with the sender's public key, then removes the padding.
std::expected<OpenChunk, SecureChannelError> open_open_chunk(const MessageHeader& header, View payload,
                                                             const ChannelSecurity& security) {
  if (header.message_type != MessageType::OpenSecureChannel) return fail(Kind::InvalidSecurityHeader);
  if (payload.size() < 4) return fail(Kind::InvalidSecureChannel);
  OpenChunk out;
  out.secure_channel_id = load_u32(payload.data());
  View rest = payload.subspan(4);
  auto asym = AsymmetricSecurityHeader::decode(rest);
  if (!asym) return fail(asym.error());
  out.header = std::move(*asym);
  // The decoder has advanced rest, so the difference in length is what it consumed. This covers
  // the channel id and the asymmetric header as received, which are part of the signed bytes.
  const View fields = payload.first(payload.size() - rest.size());

  const auto policy = policy_from_uri(out.header.security_policy_uri);
  if (!policy) return fail(Kind::UnsupportedPolicy);
  View content;
  Buffer plain;
  if (*policy == SecurityPolicy::None) {
    // With policy None no keys are involved, so a header that still names certificates contradicts
    // itself.
    if (out.header.sender_certificate || out.header.receiver_certificate_thumbprint) {
      return fail(Kind::InvalidSecurityHeader);
    }
    content = rest;
  } else {
    if (*policy != security.policy || !security.credentials) return fail(Kind::PolicyModeMismatch);
    if (!out.header.sender_certificate) return fail(Kind::InvalidSecurityHeader);
    // The sender may put a chain in this field; the first certificate is its own and holds the key
    // that made the signature.
    auto chain = sec::certificate::split_chain(*out.header.sender_certificate);
    if (!chain || chain->empty()) return fail(Kind::InvalidCredentials);
    auto sender_key = sec::certificate::rsa_public_key(chain->front());
    if (!sender_key) return fail(Kind::InvalidCredentials);

    auto decrypted = rsa_oaep_decrypt(security.credentials->private_key, rest, *policy);
    if (!decrypted) return fail(decrypted.error());
    plain = std::move(*decrypted);
    const std::size_t signature_size = sender_key->size();
    // Requires a signature, a sequence header and at least one padding byte. The subtraction below
    // cannot wrap then, and both padding length bytes can be read within the signed part.
    if (plain.size() < signature_size + kSequenceHeader + 1) return fail(Kind::InvalidSecurityHeader);
    const std::size_t signed_len = plain.size() - signature_size;
    Buffer signed_bytes;
    signed_bytes.reserve(kMessageHeaderSize + fields.size() + signed_len);
    // Rebuilds the signed bytes in the order seal_open_chunk wrote them: message header, clear
    // fields, then the decrypted part without its signature.
    header.encode(signed_bytes);
    signed_bytes.insert(signed_bytes.end(), fields.begin(), fields.end());
    signed_bytes.insert(signed_bytes.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(signed_len));
    if (auto ok = rsa_verify(*sender_key, signed_bytes, View(plain).subspan(signed_len), *policy); !ok) {
      return fail(ok.error());
    }
    // The padding was sized for our key, the one it was encrypted to.
    const bool extra = security.credentials->private_key.size() > 256;
    std::size_t end = signed_len;
    std::size_t padding = 0;
    // The high byte was written last, so it is taken off first, and end then points just behind
    // the repeated padding bytes.
    if (extra) padding = static_cast<std::size_t>(plain[--end]) << 8;
    const std::uint8_t low = plain[end - 1];
    padding |= low;
    // Keeps room for the sequence header in front of the padding and stops the next subtraction
    // from wrapping.
    if (end < padding + 1 + kSequenceHeader) return fail(Kind::InvalidSecurityHeader);
    // The repeated bytes hold only the low byte of the length. In the 428-byte case above, 172
    // bytes are signed and the last is 63, so bytes 108 to 171 are compared and 108 remain: the
    // sequence header and the 100-byte body.
    for (std::size_t i = end - padding - 1; i < end; ++i) {
      if (plain[i] != low) return fail(Kind::InvalidSecurityHeader);
    }
    content = View(plain).first(end - padding - 1);
  }
  auto body = read_sequence_header(content, out);
  if (!body) return fail(body.error());
  // Copied because the view may point into the decrypted buffer, which ends with this function.
  out.body.assign(body->begin(), body->end());
  return out;
}

}  // namespace security
}  // namespace velk::opcua
