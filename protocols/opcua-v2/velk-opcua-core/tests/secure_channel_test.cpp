/*
 * Checks the secure channel layer by sealing messages into chunks, opening them again and
 * comparing bodies, sequence numbers and exact sizes, and by altering input and expecting a
 * particular error. Symmetric chunks go from message() through the seal functions and then, in
 * most tests, to reopen(), which feeds one ChunkAssembler in chunk order. The later tests cover
 * the change from one token's keys to the next, the wire form of the asymmetric header, and
 * OpenSecureChannel chunks sealed by one party and opened by the other. Message bodies and
 * symmetric keys come from fixed seeds, while the RSA pairs are generated once per run for the
 * whole fixture.
 */
#include "velk/opcua/secure_channel.hpp"

#include <gtest/gtest.h>

#include <random>

#include "velk/security/pki.hpp"

namespace velk::opcua {
namespace {

namespace sec = ::velk::security;
using Buffer = std::vector<std::uint8_t>;
using Kind = SecureChannelError::Kind;

// Equal size and seed give equal bytes, so a test can rebuild the body it expects instead of
// keeping a copy.
Buffer pattern(std::size_t n, std::uint32_t seed = 1) {
  Buffer out(n);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// The two inputs use seed and seed + 1, so equal seeds give equal keys. That lets a test compare a
// stored key set with a fresh call, and use another seed where it needs keys that must not match.
sec::ChannelKeys test_keys(std::uint32_t seed = 1) {
  return sec::crypto::derive_channel_keys(pattern(32, seed), pattern(32, seed + 1));
}

// The 7 is the secure channel id, which must equal the one reopen() gives its assembler, and the 3
// is the token id. Both are non-zero because zero is refused on sealing or opening. The chunk is
// marked Final; seal_message marks the earlier pieces itself when it has to split the body.
SymmetricChunk message(std::size_t size, std::uint32_t seq = 1, std::uint32_t req = 9) {
  return SymmetricChunk{pattern(size), seq, req, 7, 3, MessageType::Message, ChunkType::Final};
}

// Opens every chunk and runs it through an assembler, as a receiver would.
std::expected<AssembledMessage, std::string> reopen(const std::vector<Buffer>& chunks, const sec::ChannelKeys* keys,
                                                    MessageSecurityMode mode, std::uint32_t limit) {
  // One assembler serves all chunks, since it gathers the bodies and has to see the chunks in the
  // order they were sealed.
  ChunkAssembler a;
  a.secure_channel_id = 7;
  // 16 MiB, far above the largest body used here (30,000 bytes), so the message size limit does
  // not decide any result.
  a.max_message_size = 1 << 24;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Buffer& c = chunks[i];
    // Checked here as well as by decode, so that a sealer exceeding its chunk limit is reported
    // with the chunk's index and size.
    if (c.size() > limit) return std::unexpected(fmt::format("chunk {} has {} bytes", i, c.size()));
    auto header = MessageHeader::decode(c, limit);
    if (!header) return std::unexpected(header.error().message());
    if (header->message_size != c.size()) return std::unexpected("size field differs");
    // The first 8 bytes are the message header, already decoded and passed separately; the rest
    // starts at the secure channel id.
    auto opened = security::open_symmetric_chunk(*header, std::span(c).subspan(8), keys, mode);
    if (!opened) return std::unexpected(opened.error().message());
    auto r = a.accept(std::move(*opened));
    if (!r) return std::unexpected(r.error().message());
    // The inner optional stays empty until the final chunk has been accepted. A message that
    // completes while chunks remain is an error, which catches a Final mark placed too early.
    if (*r) {
      if (i + 1 != chunks.size()) return std::unexpected("complete before the last chunk");
      return std::move(**r);
    }
  }
  return std::unexpected("never complete");
}

// In each chunk 24 bytes are fixed: message header 8, channel id 4, token id 4, sequence header 8.
// Signing adds a 32-byte HMAC. Encryption also adds p padding bytes and one size byte, so that 8 +
// n + p + 1 is a multiple of 16; the HMAC is two whole blocks and does not change p.
TEST(SymmetricChunks, SizesAndRoundTripPerMode) {
  const sec::ChannelKeys keys = test_keys();
  struct Case {
    MessageSecurityMode mode;
    std::size_t body;
    std::size_t chunk_size;  // 24 + n, 56 + n or 56 + n + p + 1
  };
  // With an empty body, 8 + n is 8, so p = 7 and 8 bytes are added. With 1000 bytes it is 1008,
  // already 63 blocks, yet the size byte is still required, so p = 15 and a whole block of 16 is
  // added.
  const Case cases[] = {
      {MessageSecurityMode::None, 0, 24},
      {MessageSecurityMode::None, 100, 124},
      {MessageSecurityMode::Sign, 0, 56},
      {MessageSecurityMode::Sign, 100, 156},
      {MessageSecurityMode::SignAndEncrypt, 8, 56 + 8 + 16},   // 8 + n = 16: p = 15
      {MessageSecurityMode::SignAndEncrypt, 23, 56 + 23 + 1},  // 8 + n = 31: p = 0
      {MessageSecurityMode::SignAndEncrypt, 0, 56 + 8},
      {MessageSecurityMode::SignAndEncrypt, 1000, 56 + 1000 + 16},
  };
  for (const Case& c : cases) {
    // The limit of 65536 is well above each case, so only the mode and the body length determine
    // the size.
    auto sealed = security::seal_symmetric_chunk(message(c.body), &keys, c.mode, 65536);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->size(), c.chunk_size) << int(c.mode) << " " << c.body;
    auto back = reopen({*sealed}, &keys, c.mode, 65536);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->body, pattern(c.body));
    EXPECT_EQ(back->request_id, 9u);
  }
}

// A signed chunk of 8192 bytes has 56 bytes of overhead and so carries 8136 of body. Two full
// chunks take 16,272 of the 20,000 bytes, which leaves 3728 for the last one.
TEST(SymmetricChunks, SignedMessageSplitsAt8192) {
  const sec::ChannelKeys keys = test_keys();
  auto chunks = security::seal_message(message(20'000, 100), &keys, MessageSecurityMode::Sign, 8192, 0);
  ASSERT_TRUE(chunks) << chunks.error().message();
  ASSERT_EQ(chunks->size(), 3u);
  const std::size_t bodies[] = {8136, 8136, 3728};
  const char types[] = {'C', 'C', 'F'};
  for (std::size_t i = 0; i < 3; ++i) {
    const Buffer& c = (*chunks)[i];
    EXPECT_EQ(c.size(), bodies[i] + 56);
    // Byte 3 of the message header, after the three-letter message type, is the chunk type: 'C'
    // for an intermediate chunk and 'F' for the final one.
    EXPECT_EQ(c[3], types[i]);
    auto opened = security::open_symmetric_chunk(*MessageHeader::decode(c, 8192), std::span(c).subspan(8), &keys,
                                                 MessageSecurityMode::Sign);
    ASSERT_TRUE(opened);
    // Each chunk takes the next sequence number, starting from the one in the message: 100, 101,
    // 102.
    EXPECT_EQ(opened->sequence_number, 100 + i);
    EXPECT_EQ(opened->body.size(), bodies[i]);
  }
  auto back = reopen(*chunks, &keys, MessageSecurityMode::Sign, 8192);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->body, pattern(20'000));
}

TEST(SymmetricChunks, EncryptedMessagesAtRandomChunkSizes) {
  const sec::ChannelKeys keys = test_keys(5);
  std::mt19937 gen(20240607);
  for (int round = 0; round < 40; ++round) {
    // 64 is the smallest limit at which an encrypted chunk can carry any body; SealErrors shows
    // that 63 is refused.
    const auto limit = std::uniform_int_distribution<std::uint32_t>(64, 9000)(gen);
    const auto size = std::uniform_int_distribution<std::size_t>(0, 30'000)(gen);
    // 0xFFFFFBFF is the largest UInt32 minus 1024, the point after which OPC UA lets sequence
    // numbers start over. Starting at most 255 below it makes messages of many chunks run past
    // that point, so the sealer and the assembler must agree on how the numbers continue.
    const auto seq = std::uniform_int_distribution<std::uint32_t>(0xFFFFFB00, 0xFFFFFBFF)(gen);
    SymmetricChunk m = message(size, seq);
    m.body = pattern(size, static_cast<std::uint32_t>(round));
    // The last argument caps the number of chunks, and 0 means no cap. At limit 64 a chunk holds 7
    // bytes, so a large body may need thousands.
    auto chunks = security::seal_message(m, &keys, MessageSecurityMode::SignAndEncrypt, limit, 0);
    ASSERT_TRUE(chunks) << chunks.error().message();
    auto back = reopen(*chunks, &keys, MessageSecurityMode::SignAndEncrypt, limit);
    ASSERT_TRUE(back) << "limit " << limit << " size " << size << ": " << back.error();
    EXPECT_EQ(back->body, m.body);
  }
}

TEST(SymmetricChunks, SealErrors) {
  const sec::ChannelKeys keys = test_keys();
  auto error = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  // 20,000 bytes need three chunks at this limit, as in the split test, so a cap of 2 fails the
  // whole message instead of returning part of it.
  EXPECT_EQ(error(security::seal_message(message(20'000), &keys, MessageSecurityMode::Sign, 8192, 2)),
            "message needs 3 chunks, exceeding the 2 chunk limit");
  // After the 16 clear bytes, 63 leaves 47, of which only 32 form whole cipher blocks. The HMAC
  // alone fills those, so there is no room for a sequence header.
  EXPECT_EQ(error(security::seal_message(message(7), &keys, MessageSecurityMode::SignAndEncrypt, 63, 0)),
            "invalid security header");
  // At 64 there are 48 bytes to encrypt. Less the HMAC (32), the sequence header (8) and the
  // padding size byte (1), 7 remain for the body. Seven bytes therefore fit in one chunk and eight
  // need two.
  auto seven = security::seal_message(message(7), &keys, MessageSecurityMode::SignAndEncrypt, 64, 0);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->size(), 1u);
  EXPECT_EQ(seven->front().size(), 64u);
  EXPECT_EQ(security::seal_message(message(8), &keys, MessageSecurityMode::SignAndEncrypt, 64, 0)->size(), 2u);
  // 56 signed or 24 unsecured is exactly the overhead, leaving no byte for the body. The split
  // could make no progress, so it is refused.
  EXPECT_EQ(error(security::seal_message(message(1), &keys, MessageSecurityMode::Sign, 56, 0)),
            "invalid security header");
  EXPECT_EQ(error(security::seal_message(message(1), &keys, MessageSecurityMode::None, 24, 0)),
            "invalid security header");
  // seal_symmetric_chunk does not split, so 24 + 101 = 125 bytes exceed the limit and fail. Mode
  // None needs no keys, hence the null pointer; the next check shows that Sign does need them.
  EXPECT_EQ(error(security::seal_symmetric_chunk(message(101), nullptr, MessageSecurityMode::None, 124)),
            "UA-TCP error: frame exceeds limit: 125 > 124");
  EXPECT_EQ(error(security::seal_symmetric_chunk(message(1), nullptr, MessageSecurityMode::Sign, 8192)),
            "invalid token");
  SymmetricChunk no_token = message(1);
  no_token.token_id = 0;
  EXPECT_EQ(error(security::seal_symmetric_chunk(no_token, &keys, MessageSecurityMode::Sign, 8192)),
            "invalid secure channel");
}

TEST(SymmetricChunks, OpenRefusesWhatWasNotSealedWithTheKeys) {
  const sec::ChannelKeys keys = test_keys();
  const sec::ChannelKeys other = test_keys(9);
  // Decoding with the largest limit keeps the header check from refusing an altered size field, so
  // the result comes from open_symmetric_chunk.
  auto open = [&](const Buffer& c, const sec::ChannelKeys* k, MessageSecurityMode mode) {
    auto header = MessageHeader::decode(c, UINT32_MAX);
    auto r = security::open_symmetric_chunk(*header, std::span(c).subspan(8), k, mode);
    return r ? std::string("ok") : r.error().message();
  };
  for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
    const Buffer sealed = *security::seal_symmetric_chunk(message(40), &keys, mode, 8192);
    EXPECT_EQ(open(sealed, &keys, mode), "ok");
    EXPECT_EQ(open(sealed, &other, mode), "invalid token");
    EXPECT_EQ(open(sealed, nullptr, mode), "invalid token");
    // The offsets hit the size field (4), the channel id (9), the token id (13), the first bytes
    // after them (20) and the end of the chunk. The first three travel in clear, so their refusal
    // shows that the HMAC covers the headers too. Flipping the second byte of an id keeps it
    // non-zero, so the check for zero ids does not answer first.
    for (std::size_t at : {std::size_t{4}, std::size_t{9}, std::size_t{13}, std::size_t{20}, sealed.size() - 1}) {
      Buffer tampered = sealed;
      tampered[at] ^= 0x01;
      EXPECT_EQ(open(tampered, &keys, mode), "invalid token") << at;
    }
    Buffer cut = sealed;
    // Leaves the 16 clear bytes and 32 more: enough for an HMAC but not for a sequence header as
    // well. Those 32 are whole cipher blocks, so in the encrypted mode the block length is not
    // what is wrong.
    cut.resize(16 + 32);
    EXPECT_EQ(open(cut, &keys, mode), "invalid token");
    // 15 bytes end inside the token id, so this fails while the ids are read, before any key is
    // used, and with a different error.
    EXPECT_EQ(open(Buffer(sealed.begin(), sealed.begin() + 15), &keys, mode), "invalid secure channel");
  }
  // The sealed chunk is 112 bytes, 96 of them encrypted. Dropping one leaves 95, which is not a
  // multiple of the 16-byte block.
  Buffer odd = *security::seal_symmetric_chunk(message(40), &keys, MessageSecurityMode::SignAndEncrypt, 8192);
  odd.pop_back();
  EXPECT_EQ(open(odd, &keys, MessageSecurityMode::SignAndEncrypt), "invalid token");
  // An OPN is not a symmetric chunk.
  Buffer opn = *security::seal_symmetric_chunk(message(4), nullptr, MessageSecurityMode::None, 8192);
  // Only the type letters change and mode None has no HMAC, so the refusal comes from the message
  // type itself.
  std::copy_n("OPN", 3, opn.begin());
  EXPECT_EQ(open(opn, nullptr, MessageSecurityMode::None), "invalid security header");
}

// A chunk signed and encrypted with the right keys but whose padding lies.
TEST(SymmetricChunks, BadPaddingIsRefused) {
  const sec::ChannelKeys keys = test_keys();
  // Sequence header and a 5-byte body (13 bytes), then 3 bytes 7 7 3: the size
  // byte says 3 but the bytes before it are not all 3.
  Buffer plain = {1, 0, 0, 0, 9, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 7, 7, 3};
  Buffer chunk;
  MessageHeader{MessageType::Message, ChunkType::Final, static_cast<std::uint32_t>(16 + plain.size() + 32)}.encode(
      chunk);
  chunk.insert(chunk.end(), {7, 0, 0, 0, 3, 0, 0, 0});
  chunk.insert(chunk.end(), plain.begin(), plain.end());
  // The HMAC is computed over the clear headers and the plaintext, and the encryption then covers
  // everything after byte 16, HMAC included. Keeping this order gives a chunk that decrypts and
  // verifies, so only the padding check can refuse it. Correct padding for 13 bytes would be 2 2
  // 2.
  const auto mac = sec::crypto::hmac_sha256(keys.signing_key, chunk);
  chunk.insert(chunk.end(), mac.begin(), mac.end());
  ASSERT_TRUE(sec::crypto::aes256_cbc_encrypt_in_place(keys.encrypting_key, keys.iv, std::span(chunk).subspan(16)));
  auto r = security::open_symmetric_chunk(*MessageHeader::decode(chunk, 1000), std::span(chunk).subspan(8), &keys,
                                          MessageSecurityMode::SignAndEncrypt);
  ASSERT_FALSE(r);
  // Bad padding gives the same error as a wrong HMAC, so the sender cannot tell the two apart.
  EXPECT_EQ(r.error(), SecureChannelError(Kind::InvalidToken));
}

// Without security there is no HMAC to catch bad fields, so the checks on the fields themselves
// are what is tested. The payload holds channel id, token id, sequence number and request id, four
// little-endian bytes each, then the body. A zero in any of them is refused, and so is a payload
// of 15 bytes, one short of the four fields.
TEST(SymmetricChunks, UnsecuredHeaderFields) {
  struct Case {
    Buffer payload;  // after the message header
    std::string expected;
  };
  const Case cases[] = {
      {{7, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 'x'}, "ok"},
      {{7, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}, "invalid sequence number"},
      {{7, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, "invalid sequence number"},
      {{7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0}, "invalid secure channel"},
      {{0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0}, "invalid secure channel"},
      {{7, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0}, "invalid secure channel"},
  };
  for (const Case& c : cases) {
    const MessageHeader h{MessageType::Message, ChunkType::Final, static_cast<std::uint32_t>(8 + c.payload.size())};
    auto r = security::open_symmetric_chunk(h, c.payload, nullptr, MessageSecurityMode::None);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected);
  }
}

// The slot holds two tokens: a new one becomes current and the old current becomes previous, so
// chunks sealed just before a renewal can still be opened. Installing 6 therefore drops 4.
TEST(TokenKeySlot, CurrentBecomesPrevious) {
  TokenKeySlot slot;
  EXPECT_EQ(slot.install_token(0, test_keys()).error(), SecureChannelError(Kind::InvalidToken));
  ASSERT_TRUE(slot.install_token(4, test_keys(4)));
  ASSERT_TRUE(slot.install_token(5, test_keys(5)));
  // Reusing the current token id is refused even with different keys, and the slot stays as it
  // was: the keys of seed 5 remain current.
  EXPECT_EQ(slot.install_token(5, test_keys(6)).error(), SecureChannelError(Kind::InvalidToken));
  EXPECT_EQ(slot.current->keys, test_keys(5));
  EXPECT_EQ(slot.previous->token_id, 4u);
  ASSERT_TRUE(slot.install_token(6, test_keys(6)));
  EXPECT_EQ(slot.previous->token_id, 5u);
  EXPECT_EQ(slot.keys_for(4), nullptr);
  EXPECT_EQ(*slot.keys_for(5), test_keys(5));
  EXPECT_EQ(*slot.keys_for(6), test_keys(6));
}

TEST(AsymmetricSecurityHeader, WireForm) {
  Buffer none;
  ChannelSecurity plain;
  ASSERT_TRUE(AsymmetricSecurityHeader::for_channel(plain).encode(none));
  // A 4-byte length, the 47 characters of the URI for policy None, and two 4-byte lengths of -1
  // for the absent certificate and thumbprint. The -1 lengths are the eight 0xFF bytes compared
  // below.
  ASSERT_EQ(none.size(), 4u + 47 + 8);
  EXPECT_EQ(none[0], 47);
  EXPECT_EQ(Buffer(none.end() - 8, none.end()), Buffer(8, 0xFF));

  // 255 bytes is the longest policy URI accepted. A refused header must leave the output
  // untouched, so that a caller's buffer does not end in half a header.
  for (std::size_t uri : {std::size_t{255}, std::size_t{256}}) {
    Buffer out;
    auto r = AsymmetricSecurityHeader{std::string(uri, 'u'), std::nullopt, std::nullopt}.encode(out);
    EXPECT_EQ(r.has_value(), uri == 255);
    if (!r) {
      EXPECT_TRUE(out.empty());
    }
  }
  // Decoding and writing again gives the same bytes; null and empty differ.
  const AsymmetricSecurityHeader h{std::string(policy_uri(SecurityPolicy::Basic256Sha256)), Buffer{}, Buffer(20, 0xAB)};
  Buffer bytes;
  ASSERT_TRUE(h.encode(bytes));
  std::span<const std::uint8_t> in(bytes);
  // decode moves the span past what it has read, so an empty span afterwards proves that the
  // header was consumed exactly.
  auto back = AsymmetricSecurityHeader::decode(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  EXPECT_TRUE(in.empty());
  Buffer again;
  ASSERT_TRUE(back->encode(again));
  EXPECT_EQ(again, bytes);
  std::span<const std::uint8_t> cut(bytes.data(), bytes.size() - 1);
  EXPECT_FALSE(AsymmetricSecurityHeader::decode(cut));
}

// Holds one certificate and RSA key for each side, shared by the tests of the suite because
// generating RSA keys is slow. The suite owns both parties through raw pointers, from
// SetUpTestSuite to TearDownTestSuite, and the tests only read them.
class Asymmetric : public ::testing::Test {
 protected:
  struct Party {
    sec::GeneratedKeyPair pair;
    sec::RsaPrivateKey key;
  };
  static void SetUpTestSuite() {
    for (auto* slot : {&server_, &client_}) {
      auto pair = sec::pki::generate(slot == &server_ ? "urn:test:server" : "urn:test:client");
      ASSERT_TRUE(pair);
      *slot = new Party{*pair, *sec::RsaPrivateKey::from_pkcs8_der(pair->key_der)};
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete client_;
  }
  static ApplicationCredentials credentials(const Party* p) {
    return *security::validate_application_credentials(p->pair.cert_der, p->key);
  }
  // Builds one side's view of the channel from its own certificate and key and the peer's
  // certificate. For a round trip the two sides need mirrored contexts, with self and peer
  // swapped.
  static ChannelSecurity context(const Party* self, const Party* peer, SecurityPolicy policy,
                                 MessageSecurityMode mode) {
    return *ChannelSecurity::create(policy, mode, credentials(self), peer->pair.cert_der);
  }
  static Party* server_;
  static Party* client_;
};
Asymmetric::Party* Asymmetric::server_ = nullptr;
Asymmetric::Party* Asymmetric::client_ = nullptr;

TEST_F(Asymmetric, CredentialsAndContexts) {
  auto good = security::validate_application_credentials(server_->pair.cert_der, server_->key);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->thumbprint, sec::crypto::sha1(server_->pair.cert_der));
  // The certificate is valid and so is the key, but they belong to different pairs.
  EXPECT_EQ(security::validate_application_credentials(server_->pair.cert_der, client_->key).error(),
            SecureChannelError(Kind::InvalidCredentials));
  EXPECT_EQ(security::validate_application_credentials(Buffer{1, 2}, client_->key).error(),
            SecureChannelError(Kind::InvalidCredentials));

  // Policy None goes only with mode None, and a real policy needs a signing mode. The peer
  // certificate Buffer{1} is not a certificate either, so these results also show that the policy
  // and mode are checked before it is parsed.
  EXPECT_EQ(ChannelSecurity::create(SecurityPolicy::None, MessageSecurityMode::Sign, *good, Buffer{1}).error(),
            SecureChannelError(Kind::PolicyModeMismatch));
  EXPECT_EQ(
      ChannelSecurity::create(SecurityPolicy::Basic256Sha256, MessageSecurityMode::None, *good, Buffer{1}).error(),
      SecureChannelError(Kind::PolicyModeMismatch));
  EXPECT_EQ(
      ChannelSecurity::create(SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign, *good, Buffer{1}).error(),
      SecureChannelError(Kind::InvalidCredentials));
  auto ctx =
      ChannelSecurity::create(SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign, *good, client_->pair.cert_der);
  ASSERT_TRUE(ctx);
  // The header carries the sender's whole certificate but only the SHA-1 thumbprint of the
  // receiver's, which lets the receiver tell which of its certificates was used.
  const auto header = AsymmetricSecurityHeader::for_channel(*ctx);
  EXPECT_EQ(header.security_policy_uri, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
  EXPECT_EQ(header.sender_certificate, server_->pair.cert_der);
  const auto thumb = sec::crypto::sha1(client_->pair.cert_der);
  EXPECT_EQ(header.receiver_certificate_thumbprint, Buffer(thumb.begin(), thumb.end()));
}

TEST_F(Asymmetric, RsaOperationsByPolicy) {
  const auto pub = server_->key.public_key();
  for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes256_Sha256_RsaPss}) {
    // With a 256-byte modulus, OAEP takes 256 - 2 * 20 - 2 = 214 bytes per block with SHA-1 and
    // 256 - 2 * 32 - 2 = 190 with SHA-256. Either way 500 bytes need three blocks, and 3 * 256 =
    // 768.
    auto cipher = security::rsa_oaep_encrypt(pub, pattern(500), policy);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), 768u);  // blocks of 214 or 190 bytes, three each way
    EXPECT_EQ(security::rsa_oaep_decrypt(server_->key, *cipher, policy), pattern(500));
    // Encrypting nothing gives nothing, but decrypting nothing is an error, as is a length such as
    // 300 that is not a whole number of 256-byte blocks.
    EXPECT_EQ(security::rsa_oaep_encrypt(pub, {}, policy), Buffer{});
    EXPECT_EQ(security::rsa_oaep_decrypt(server_->key, Buffer(300), policy).error(),
              SecureChannelError(Kind::InvalidToken));
    EXPECT_EQ(security::rsa_oaep_decrypt(server_->key, {}, policy).error(), SecureChannelError(Kind::InvalidToken));

    auto signature = security::rsa_sign(server_->key, pattern(64), policy);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(security::rsa_verify(pub, pattern(64), *signature, policy));
    const auto other = policy == SecurityPolicy::Basic256Sha256 ? SecurityPolicy::Aes256_Sha256_RsaPss
                                                                : SecurityPolicy::Basic256Sha256;
    // The two policies use different RSA signature paddings, PKCS #1 v1.5 and PSS, so a signature
    // made under one does not verify under the other.
    EXPECT_EQ(security::rsa_verify(pub, pattern(64), *signature, other).error(),
              SecureChannelError(Kind::PolicyModeMismatch));
  }
  EXPECT_EQ(security::rsa_oaep_encrypt(pub, pattern(5), SecurityPolicy::None).error(),
            SecureChannelError(Kind::PolicyModeMismatch));
  // 256 bytes is a well-formed length for this key, so the refusal comes from the policy, which
  // has no RSA algorithms.
  EXPECT_EQ(security::rsa_oaep_decrypt(server_->key, Buffer(256), SecurityPolicy::None).error(),
            SecureChannelError(Kind::PolicyModeMismatch));
  EXPECT_EQ(security::rsa_sign(server_->key, pattern(5), SecurityPolicy::None).error(),
            SecureChannelError(Kind::PolicyModeMismatch));
}

TEST_F(Asymmetric, OpenSecureChannelChunksRoundTrip) {
  for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes256_Sha256_RsaPss}) {
    for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
      const ChannelSecurity client = context(client_, server_, policy, mode);
      const ChannelSecurity server = context(server_, client_, policy, mode);
      for (std::size_t size : {std::size_t{0}, std::size_t{95}, std::size_t{1000}}) {
        const OpenChunk sent{AsymmetricSecurityHeader::for_channel(client), pattern(size), 1, 2, 0};
        auto sealed = security::seal_open_chunk(client, sent);
        ASSERT_TRUE(sealed) << sealed.error().message();
        auto header = MessageHeader::decode(*sealed, UINT32_MAX);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->message_size, sealed->size());
        // The server opens with its own context: its private key decrypts, and the client's
        // certificate verifies the signature.
        auto opened = security::open_open_chunk(*header, std::span(*sealed).subspan(8), server);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, sent);

        Buffer tampered = *sealed;
        // Only the last byte changes, so the header decoded earlier still describes the chunk.
        tampered.back() ^= 1;
        EXPECT_FALSE(security::open_open_chunk(*header, std::span(tampered).subspan(8), server));
      }
    }
  }
  // Policy None: plain, and a header naming None may carry no certificates.
  const OpenChunk plain{AsymmetricSecurityHeader::for_channel(ChannelSecurity{}), pattern(30), 5, 6, 0};
  auto sealed = security::seal_open_chunk(ChannelSecurity{}, plain);
  ASSERT_TRUE(sealed);
  // Message header 8, channel id 4, URI length 4 and text 47, two absent fields 8, sequence header
  // 8 and body 30: 109 bytes with no padding or signature.
  EXPECT_EQ(sealed->size(), 8 + 4 + 4 + 47 + 8 + 8 + 30u);
  auto header = MessageHeader::decode(*sealed, UINT32_MAX);
  EXPECT_EQ(security::open_open_chunk(*header, std::span(*sealed).subspan(8), ChannelSecurity{}), plain);
  OpenChunk lying = plain;
  lying.header.sender_certificate = Buffer{1};
  // Sealing does not refuse the stray certificate, so the chunk reaches the opener, and that is
  // where the rule is enforced.
  sealed = security::seal_open_chunk(ChannelSecurity{}, lying);
  EXPECT_EQ(security::open_open_chunk(*MessageHeader::decode(*sealed, UINT32_MAX), std::span(*sealed).subspan(8),
                                      ChannelSecurity{})
                .error(),
            SecureChannelError(Kind::InvalidSecurityHeader));
}

}  // namespace
}  // namespace velk::opcua
