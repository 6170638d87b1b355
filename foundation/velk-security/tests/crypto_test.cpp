/*
 * Checks the hashing, cipher, key derivation, random and RSA functions against fixed vectors,
 * against OpenSSL called directly, and against their own inverse operations. Small helpers turn
 * hex, text and random data into byte buffers that the tests pass straight to the crypto calls.
 * The RSA tests share one key made before the first of them runs. The failing-random fixture
 * replaces OpenSSL's process-wide random method, so it has to put the old one back before any
 * other test draws random bytes.
 */
#include "velk/security/crypto.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <string>
#include <thread>

#include "test_certs.hpp"
#include "velk/security/pki.hpp"

namespace velk::security {
namespace {

// Reads two digits per byte, so "0b30" becomes 0x0b, 0x30. The bound i + 1 < size drops an odd
// last digit: "abc" gives the single byte 0xab.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. A failure is therefore recorded, but the buffer is still returned and the test goes on.
Bytes random(std::size_t n) {
  Bytes out(n);
  EXPECT_TRUE(crypto::random_bytes(out));
  return out;
}

TEST(Hmac, Rfc4231Cases) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string_view mac;
  };
  // Holds the 25 bytes 0x01 to 0x19, the one key in the table that is not a repeated byte or plain
  // text.
  Bytes key4;
  for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  const Case cases[] = {
      {Bytes(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // 131-byte keys are hashed first.
      {Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
            "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    const auto mac = crypto::hmac_sha256(c.key, c.data);
    // The MAC comes back as a fixed array, so it is copied into Bytes to compare with the decoded
    // hex. The expected MAC also labels a failing row.
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), hex(c.mac)) << c.mac;
  }
}

// HMAC-SHA256 works on 64-byte blocks, so 64 and 65 bytes are the two sides of the boundary. The
// 65-byte key is replaced by its 32-byte digest, which makes passing that digest directly give the
// same MAC. The 64-byte key is used as it is, so its digest acts as a different key.
TEST(Hmac, KeysAboveTheBlockAreHashedAndOthersAreNot) {
  const Bytes data = text("payload");
  const Bytes key64(64, 0x42);
  const Bytes key65(65, 0x42);
  const auto digest64 = crypto::sha256(key64);
  const auto digest65 = crypto::sha256(key65);
  EXPECT_EQ(crypto::hmac_sha256(key65, data), crypto::hmac_sha256(digest65, data));
  EXPECT_NE(crypto::hmac_sha256(key64, data), crypto::hmac_sha256(digest64, data));
  // The empty key is a key like any other, and parts hash as if joined.
  EXPECT_EQ(crypto::hmac_sha256({}, data), crypto::hmac_sha256(Bytes(64, 0), data));
  const Bytes joined = text("payload and more");
  // Splits the 16 bytes into parts of 3, 0 and 13. The empty middle part must neither end the
  // input early nor change the result.
  EXPECT_EQ(crypto::hmac_sha256(key64, {ByteView(joined).first(3), {}, ByteView(joined).subspan(3)}),
            crypto::hmac_sha256(key64, joined));
}

TEST(Aes, CbcMatchesTheNistVectorAndRoundTrips) {
  // SP 800-38A F.2.5, first two blocks.
  const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // As long as the plaintext, 32 bytes for 32 bytes: whole blocks go in and no padding block is
  // added.
  const Bytes cipher = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  EXPECT_EQ(crypto::aes256_cbc_encrypt(key, iv, plain), cipher);
  EXPECT_EQ(crypto::aes256_cbc_decrypt(key, iv, cipher), plain);

  // The in-place form overwrites its buffer, so it gets a copy and the original plaintext stays
  // available.
  Bytes in_place = plain;
  ASSERT_TRUE(crypto::aes256_cbc_encrypt_in_place(key, iv, in_place));
  EXPECT_EQ(in_place, cipher);
  // No padding is inspected: any whole blocks decrypt.
  EXPECT_EQ(crypto::aes256_cbc_decrypt(key, iv, random(48))->size(), 48u);
  // Zero bytes count as whole blocks, so empty input succeeds with empty output instead of a
  // length error.
  EXPECT_EQ(crypto::aes256_cbc_encrypt(key, iv, {}), Bytes{});
}

TEST(Aes, LengthErrorsKeyAndIvFirst) {
  struct Case {
    std::size_t key, iv, data;
    SecurityError error;
  };
  // The rows 33/16/17 and 32/15/17 are wrong twice, in the key or IV and in the data. Expecting
  // the key or IV error there fixes the order of the checks. The data error appears only once the
  // key is 32 bytes and the IV 16, for lengths such as 15 and 17 that are no multiple of 16.
  const Case cases[] = {
      {31, 16, 16, SecurityError::InvalidAesKeyOrIv}, {33, 16, 17, SecurityError::InvalidAesKeyOrIv},
      {32, 15, 17, SecurityError::InvalidAesKeyOrIv}, {32, 17, 16, SecurityError::InvalidAesKeyOrIv},
      {32, 16, 17, SecurityError::InvalidCiphertext}, {32, 16, 15, SecurityError::InvalidCiphertext},
  };
  for (const Case& c : cases) {
    const Bytes key(c.key, 1), iv(c.iv, 2), data(c.data, 3);
    EXPECT_EQ(crypto::aes256_cbc_encrypt(key, iv, data).error(), c.error) << c.key << "/" << c.iv << "/" << c.data;
    EXPECT_EQ(crypto::aes256_cbc_decrypt(key, iv, data).error(), c.error);
  }
  EXPECT_EQ(fmt::format("{}", SecurityError::InvalidAesKeyOrIv), "invalid AES key or IV length");
}

// Derives the expected bytes with OpenSSL's own TLS1-PRF, which gives the key derivation test a
// second implementation to compare with.
Bytes tls1_prf_sha256(const Bytes& secret, const Bytes& seed, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char md[] = "SHA256";
  // The parameters only point at the digest name, secret and seed, so those buffers must stay
  // alive until the derive call returns. The size 0 for the digest name makes OpenSSL measure the
  // string itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(ChannelKeys, EqualOpenSslTls1PrfOnRandomInputs) {
  for (int round = 0; round < 20; ++round) {
    std::uint8_t sizes[2];
    ASSERT_TRUE(crypto::random_bytes(sizes));
    // Gives lengths from 1 to 100; a random byte of 250 gives 1 + 50 = 51. The range spans the
    // 64-byte HMAC block, so secrets both below and above it can occur. Empty inputs are left to
    // the next test.
    const Bytes secret = random(1 + sizes[0] % 100);
    const Bytes seed = random(1 + sizes[1] % 100);
    // 80 bytes cover the 32-byte signing key, the 32-byte encrypting key and the 16-byte IV.
    const Bytes expected = tls1_prf_sha256(secret, seed, 80);
    const ChannelKeys keys = crypto::derive_channel_keys(secret, seed);
    // Joins the parts in the order they are cut from the PRF output: signing key, encrypting key,
    // IV. Swapping two of them in the derivation would fail here even if each part had the right
    // length.
    Bytes joined = keys.signing_key;
    joined.insert(joined.end(), keys.encrypting_key.begin(), keys.encrypting_key.end());
    joined.insert(joined.end(), keys.iv.begin(), keys.iv.end());
    ASSERT_EQ(joined, expected) << "secret " << secret.size() << " seed " << seed.size();
  }
}

TEST(ChannelKeys, EmptyInputsAndExchangedNonces) {
  const ChannelKeys empty = crypto::derive_channel_keys({}, {});
  EXPECT_EQ(empty.signing_key.size(), 32u);
  EXPECT_EQ(empty.encrypting_key.size(), 32u);
  EXPECT_EQ(empty.iv.size(), 16u);
  const Bytes client = random(32), server = random(32);
  // The first argument is the secret and the second the seed, so exchanging the nonces must change
  // all three parts. If it did not, both orders would share keys.
  const ChannelKeys a = crypto::derive_channel_keys(client, server);
  const ChannelKeys b = crypto::derive_channel_keys(server, client);
  EXPECT_NE(a.signing_key, b.signing_key);
  EXPECT_NE(a.encrypting_key, b.encrypting_key);
  EXPECT_NE(a.iv, b.iv);
}

// Each thread keeps its own HMAC and AES contexts: threads working at once
// with different keys must each get their own results.
TEST(ChannelKeys, ThreadsSealingAtOnceAgree) {
  constexpr int kThreads = 4;
  std::vector<ChannelKeys> keys;
  std::vector<std::pair<std::array<std::uint8_t, 32>, Bytes>> expected;
  // 4096 bytes are 256 whole AES blocks, as encryption without padding requires.
  const Bytes data = random(4096);
  for (int t = 0; t < kThreads; ++t) {
    keys.push_back(crypto::derive_channel_keys(random(32), random(32)));
    // The reference results are computed here, before any thread starts, so they cannot be
    // affected by the concurrent work they are compared with.
    expected.emplace_back(crypto::hmac_sha256(keys[t].signing_key, data),
                          *crypto::aes256_cbc_encrypt(keys[t].encrypting_key, keys[t].iv, data));
  }
  // Each thread writes only its own element, so no lock is needed. The counts are read after the
  // joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // A fresh copy each round, because encryption overwrites the buffer and the shared data
        // must stay unchanged for the other threads.
        Bytes buffer = data;
        const auto mac = crypto::hmac_sha256(keys[t].signing_key, buffer);
        const bool ok = crypto::aes256_cbc_encrypt_in_place(keys[t].encrypting_key, keys[t].iv, buffer).has_value();
        if (!ok || mac != expected[t].first || buffer != expected[t].second) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(Random, NoncesAreFreshThirtyTwoBytes) {
  const auto a = crypto::random_nonce();
  const auto b = crypto::random_nonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Starts as zeros so that a call that reports success without writing anything is noticed. 1000
  // random bytes all being zero is not a practical possibility.
  Bytes big(1000, 0);
  ASSERT_TRUE(crypto::random_bytes(big));
  EXPECT_NE(big, Bytes(1000, 0));
}

// A random source that always fails, in place of the system's.
class FailingRandomSource : public ::testing::Test {
 protected:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  void SetUp() override {
    key_ = testing::rsa_key(2048);  // made while randomness still works
    // Saved before the replacement, since TearDown needs it to restore the source for the whole
    // process.
    previous_ = RAND_get_rand_method();
    ASSERT_EQ(RAND_set_rand_method(&failing_), 1);
  }
  void TearDown() override { RAND_set_rand_method(previous_); }
  static int fail(unsigned char*, int) { return 0; }
  static int status() { return 0; }
  // The entries are positional: seed, bytes, cleanup, add, pseudorand, status. Both ways of
  // drawing bytes fail and the status reports an unseeded source. OpenSSL keeps only a pointer to
  // this table, so it is a member that lives until TearDown has removed it.
  RAND_METHOD failing_{nullptr, fail, nullptr, nullptr, fail, status};
  const RAND_METHOD* previous_ = nullptr;
  testing::KeyPtr key_;
#pragma GCC diagnostic pop
};

TEST_F(FailingRandomSource, OperationsFailInsteadOfUsingPredictableBytes) {
  EXPECT_EQ(crypto::random_nonce().error(), SecurityError::CryptoFailed);
  Bytes out(16, 0);
  EXPECT_EQ(crypto::random_bytes(out).error(), SecurityError::CryptoFailed);
  auto pair = pki::generate("urn:velk:test:no-randomness");
  ASSERT_FALSE(pair);
  // The prefix shows that generation stops at the RSA key, before there is any certificate to
  // build.
  EXPECT_TRUE(pair.error().message().starts_with("certificate generation failed: rsa keygen: "))
      << pair.error().message();
  // OAEP padding and PSS salts draw from the same source.
  const RsaPrivateKey key(key_);
  EXPECT_EQ(crypto::rsa_oaep_encrypt_block(key.public_key(), out, crypto::Hash::Sha1).error(),
            SecurityError::CryptoFailed);
  EXPECT_EQ(crypto::rsa_sign(key, out, crypto::RsaSignature::PssSha256).error(), SecurityError::CryptoFailed);
}

// One key serves all tests of the suite, because generating a 2048-bit key for each would be slow.
// The tests only read it.
class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pair = pki::generate("urn:velk:test:rsa");
    ASSERT_TRUE(pair);
    key_ = std::make_unique<RsaPrivateKey>(*RsaPrivateKey::from_pkcs8_der(pair->key_der));
  }
  static void TearDownTestSuite() { key_.reset(); }
  static std::unique_ptr<RsaPrivateKey> key_;
};
std::unique_ptr<RsaPrivateKey> Rsa::key_;

TEST_F(Rsa, SignaturesVerifyOnlyUnchanged) {
  const Bytes data = text("OpenSecureChannel body");
  for (auto scheme : {crypto::RsaSignature::Pkcs1v15Sha256, crypto::RsaSignature::PssSha256}) {
    auto sig = crypto::rsa_sign(*key_, data, scheme);
    ASSERT_TRUE(sig);
    // An RSA signature is as long as the modulus: 2048 bits are 256 bytes, for both schemes.
    EXPECT_EQ(sig->size(), 256u);
    const RsaPublicKey pub = key_->public_key();
    EXPECT_TRUE(crypto::rsa_verify(pub, data, *sig, scheme));
    Bytes tampered = data;
    // Flips one bit, turning the leading 'O' (0x4F) into 'N' (0x4E). The line after next cuts the
    // signature to 255 bytes instead.
    tampered[0] ^= 1;
    EXPECT_FALSE(crypto::rsa_verify(pub, tampered, *sig, scheme));
    EXPECT_FALSE(crypto::rsa_verify(pub, data, ByteView(*sig).first(255), scheme));
  }
}

// Signs through OpenSSL directly with a 16-byte salt, half the length of a SHA-256 digest. The
// signature is otherwise well formed, so a verifier that took the salt length from the signature
// itself would accept it.
TEST_F(Rsa, PssWithAnotherSaltLengthIsRefused) {
  const Bytes data = text("signed elsewhere");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The context put in pctx belongs to md. It exists only after this call, so padding and salt
  // length are set afterwards, and freeing md frees it too.
  EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key_->native());
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 16);
  // Goes in as the room in the buffer and comes out as the length of the signature.
  std::size_t len = 256;
  Bytes sig(len);
  ASSERT_EQ(EVP_DigestSign(md, sig.data(), &len, data.data(), data.size()), 1);
  EVP_MD_CTX_free(md);
  EXPECT_FALSE(crypto::rsa_verify(key_->public_key(), data, sig, crypto::RsaSignature::PssSha256));
}

TEST_F(Rsa, OaepBlocksRoundTripPerHash) {
  // 100 bytes fit one block with either hash. OAEP takes twice the digest plus 2 bytes, which
  // leaves 214 of 256 bytes for SHA-1 and 190 for SHA-256.
  const Bytes block = random(100);
  for (auto hash : {crypto::Hash::Sha1, crypto::Hash::Sha256}) {
    auto cipher = crypto::rsa_oaep_encrypt_block(key_->public_key(), block, hash);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), 256u);
    EXPECT_EQ(crypto::rsa_oaep_decrypt_block(*key_, *cipher, hash), block);
    // Decrypting with the other hash must fail, so both sides have to agree on it; the ciphertext
    // length is 256 either way and does not tell them apart.
    const auto other = hash == crypto::Hash::Sha1 ? crypto::Hash::Sha256 : crypto::Hash::Sha1;
    EXPECT_FALSE(crypto::rsa_oaep_decrypt_block(*key_, *cipher, other));
  }
  // Too long for one SHA-1 block of a 2048-bit key (256 - 42 = 214).
  EXPECT_TRUE(crypto::rsa_oaep_encrypt_block(key_->public_key(), random(214), crypto::Hash::Sha1));
  EXPECT_FALSE(crypto::rsa_oaep_encrypt_block(key_->public_key(), random(215), crypto::Hash::Sha1));
}

}  // namespace
}  // namespace velk::security
