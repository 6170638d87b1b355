// Symmetric chunk protection against node-opcua's secure-channel code
// (protocols/opcua-v2/peers/secure_channel_peer.js): its chunks open and
// assemble here, ours open and assemble there, and for the same keys and
// message both sides write the same bytes; OpenSecureChannel chunks signed and
// encrypted by its client code open here, and ours open there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "velk/opcua/secure_channel.hpp"
#include "velk/security/pki.hpp"

namespace velk::opcua {
namespace {

namespace sec = ::velk::security;
using Buffer = std::vector<std::uint8_t>;
using json = nlohmann::json;

std::string to_hex(std::span<const std::uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

// Reads two digits per byte and ignores an odd digit at the end, so "abc" gives the single byte
// ab. Text that does not start with a hex digit makes stoi throw.
Buffer from_hex(const std::string& text) {
  Buffer out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// One run of the peer for a list of requests; the peer is installed by
// scripts/bootstrap, so its absence fails the test.
json run_peer(const json& requests) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  const auto base = std::filesystem::temp_directory_path() / fmt::format("velk-peer-{}", ::getpid());
  const auto input = base.string() + ".json";
  const auto notices = base.string() + ".log";
  // The temporary stream is closed at the end of this statement, so the requests are fully on disk
  // before node starts reading them.
  std::ofstream(input) << requests.dump();
  // popen connects only one direction, here the peer's output. Its input therefore comes from a
  // file, and its error output goes to another so that it cannot mix with the JSON.
  const std::string command =
      fmt::format("node {}/secure_channel_peer.js < {} 2> {}", VELK_OPCUA_PEERS_DIR, input, notices);
  std::string text;
  // Stays -1 if the pipe cannot be opened, which then counts as a failed run.
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    // Waits for the peer to end and returns its status; 0 means a normal exit with code 0.
    status = ::pclose(pipe);
  }
  std::stringstream log;
  // The notices have to be read before the file is removed, because the failure message quotes
  // them.
  log << std::ifstream(notices).rdbuf();
  std::filesystem::remove(input);
  std::filesystem::remove(notices);
  if (status == 0) return json::parse(text);
  ADD_FAILURE() << "node-opcua peer failed (run scripts/bootstrap):\n" << text << log.str();
  // An empty array fails the callers' size assertion, so they stop before indexing answers that
  // never came.
  return json::array();
}

struct Case {
  SecurityPolicy policy;
  MessageSecurityMode mode;
  std::size_t body;
  std::uint32_t chunk_size;
};

// Knows just the two policies these tests use; any other value would be given the second name.
const char* policy_name(SecurityPolicy p) {
  return p == SecurityPolicy::Basic256Sha256 ? "Basic256Sha256" : "Aes256_Sha256_RsaPss";
}
const char* mode_name(MessageSecurityMode m) { return m == MessageSecurityMode::Sign ? "Sign" : "SignAndEncrypt"; }

TEST(SecureChannelPeer, ChunksCrossBothWaysByteForByte) {
  // The fixed seed gives the same nonces, bodies and sizes on every run, so a failing case can be
  // repeated. Adding or moving a draw changes everything drawn after it.
  std::mt19937 gen(77);
  auto random_bytes = [&](std::size_t n) {
    Buffer b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
  };
  const Buffer server_nonce = random_bytes(32);
  const Buffer client_nonce = random_bytes(32);
  // The server's sending keys: client nonce as secret, server nonce as seed.
  const sec::ChannelKeys keys = sec::crypto::derive_channel_keys(client_nonce, server_nonce);

  std::vector<Case> cases;
  for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes256_Sha256_RsaPss}) {
    for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
      // Two chunks of 8192 bytes cannot hold 20,000 bytes, so this case needs at least three and
      // exercises splitting and reassembly.
      cases.push_back({policy, mode, 20'000, 8192});
      // Draws a body of 1 to 5000 bytes and a chunk size of 256 to 2255. Braced initialisers are
      // evaluated left to right, so the order of the two draws is fixed.
      cases.push_back({policy, mode, 1 + gen() % 5000, static_cast<std::uint32_t>(256 + gen() % 2000)});
    }
  }

  json seal_requests = json::array();
  json open_requests = json::array();
  std::vector<Buffer> bodies;
  std::vector<std::vector<Buffer>> ours;
  for (const Case& c : cases) {
    bodies.push_back(random_bytes(c.body));
    // Sequence number 100, request 9, channel 7 and token 3 must match the values in the seal
    // request below, or the two sides would not write equal bytes.
    const SymmetricChunk message{bodies.back(), 100, 9, 7, 3, MessageType::Message, ChunkType::Final};
    auto sealed = security::seal_message(message, &keys, c.mode, c.chunk_size, 0);
    ASSERT_TRUE(sealed) << sealed.error().message();
    ours.push_back(std::move(*sealed));
    // Only the nonces are sent, not the keys, so the peer derives the keys itself and the
    // comparison covers that step too.
    seal_requests.push_back({{"op", "seal"},
                             {"policy", policy_name(c.policy)},
                             {"mode", mode_name(c.mode)},
                             {"serverNonce", to_hex(server_nonce)},
                             {"clientNonce", to_hex(client_nonce)},
                             {"channelId", 7},
                             {"tokenId", 3},
                             {"requestId", 9},
                             {"sequenceNumber", 100},
                             {"chunkSize", c.chunk_size},
                             {"body", to_hex(bodies.back())}});
    json chunks = json::array();
    for (const Buffer& chunk : ours.back()) chunks.push_back(to_hex(chunk));
    open_requests.push_back({{"op", "open"},
                             {"policy", policy_name(c.policy)},
                             {"mode", mode_name(c.mode)},
                             {"serverNonce", to_hex(server_nonce)},
                             {"clientNonce", to_hex(client_nonce)},
                             {"chunks", chunks}});
  }
  // One run of the peer (its start-up dominates): seals first, then opens.
  json requests = seal_requests;
  // Answers come back in request order: with 8 cases, 0 to 7 are the seals and 8 to 15 the opens.
  requests.insert(requests.end(), open_requests.begin(), open_requests.end());
  const json answers = run_peer(requests);
  // Guards the iterator arithmetic below, which would run past the end of a shorter answer.
  ASSERT_EQ(answers.size(), 2 * cases.size());
  const json sealed_there(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(cases.size()));
  const json opened_there(answers.begin() + static_cast<std::ptrdiff_t>(cases.size()), answers.end());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name =
        fmt::format("{} {} body {} chunk {}", policy_name(c.policy), mode_name(c.mode), c.body, c.chunk_size);
    std::vector<Buffer> theirs;
    for (const auto& hex : sealed_there[i]["chunks"]) theirs.push_back(from_hex(hex.get<std::string>()));
    // Compares the list of chunks, so the number of chunks and the place of each split must agree
    // as well as the bytes.
    EXPECT_EQ(theirs, ours[i]) << name;

    // Their chunks open and assemble here.
    ChunkAssembler assembler;
    // The channel id the chunks were sealed with.
    assembler.secure_channel_id = 7;
    // 16 MiB, far above the largest body of 20,000 bytes, so the size limit plays no part here.
    assembler.max_message_size = 1 << 24;
    std::optional<AssembledMessage> got;
    for (const Buffer& chunk : theirs) {
      auto header = MessageHeader::decode(chunk, c.chunk_size);
      ASSERT_TRUE(header) << name;
      // The 8 bytes skipped are the message header that was just decoded: type, chunk flag and
      // size.
      auto opened = security::open_symmetric_chunk(*header, std::span(chunk).subspan(8), &keys, c.mode);
      ASSERT_TRUE(opened) << name << ": " << opened.error().message();
      auto r = assembler.accept(std::move(*opened));
      ASSERT_TRUE(r) << name;
      // A successful accept can still hold nothing, which means more chunks are expected; the
      // message appears once the final chunk is in.
      if (*r) got = std::move(**r);
    }
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->body, bodies[i]) << name;
    EXPECT_EQ(got->request_id, 9u);
  }
  // Ours open and assemble there.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(from_hex(opened_there[i]["body"].get<std::string>()), bodies[i]) << i;
    EXPECT_EQ(opened_there[i]["requestId"], 9) << i;
  }
}

// A file that cannot be opened yields an empty buffer and no error, so callers have to check for
// emptiness.
Buffer read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Buffer(std::istreambuf_iterator<char>(in), {});
}

TEST(SecureChannelPeer, OpenSecureChannelChunksCrossBothWays) {
  auto server = sec::pki::generate("urn:test:peer:server");
  auto client = sec::pki::generate("urn:test:peer:client");
  ASSERT_TRUE(server && client);
  // A 4096-bit receiver key brings the extra padding-size byte into play.
  const sec::GeneratedKeyPair big{read_file("data/client4096.cert.der"), read_file("data/client4096.key.der")};
  // Catches a wrong working directory here, before the empty data could fail later as a bad key or
  // certificate.
  ASSERT_FALSE(big.cert_der.empty() || big.key_der.empty()) << "run from the tests folder, as ctest does";

  // Points to key pairs that are locals of the test and outlive the list of runs.
  struct Run {
    const sec::GeneratedKeyPair* server;
    const sec::GeneratedKeyPair* client;
    ChannelSecurity security;
    Buffer request_body;   // sealed there by the client, opened here
    Buffer response_body;  // sealed here, opened there by the client
  };
  // The receiver's key sets the padding, so a large client key tests our sealing and a large
  // server key tests our opening. With two policies and two modes this makes 12 runs and 24
  // requests.
  const std::pair<const sec::GeneratedKeyPair*, const sec::GeneratedKeyPair*> pairs[] = {
      {&*server, &*client}, {&*server, &big}, {&big, &*client}};
  std::mt19937 gen(5);
  auto random_body = [&] {
    Buffer b(100 + gen() % 400);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
  };
  std::vector<Run> runs;
  json seal_requests = json::array();
  json open_requests = json::array();
  for (const auto& [server_pair, client_pair] : pairs) {
    auto credentials = security::validate_application_credentials(
        server_pair->cert_der, *sec::RsaPrivateKey::from_pkcs8_der(server_pair->key_der));
    ASSERT_TRUE(credentials);
    for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes256_Sha256_RsaPss}) {
      for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
        // Built from the server's side: its own credentials, with the client's certificate as the
        // peer. The same object seals the response here and later opens the peer's request.
        auto security = ChannelSecurity::create(policy, mode, *credentials, client_pair->cert_der);
        ASSERT_TRUE(security);
        Run run{server_pair, client_pair, *security, random_body(), random_body()};
        const OpenChunk response{AsymmetricSecurityHeader::for_channel(run.security), run.response_body, 1, 4, 0};
        auto sealed = security::seal_open_chunk(run.security, response);
        ASSERT_TRUE(sealed) << sealed.error().message();
        // The peer plays the client: it signs with the client's key and needs only the server's
        // certificate to encrypt.
        seal_requests.push_back({{"op", "sealOpn"},
                                 {"policy", policy_name(policy)},
                                 {"mode", mode_name(mode)},
                                 {"senderCert", to_hex(client_pair->cert_der)},
                                 {"senderKey", to_hex(client_pair->key_der)},
                                 {"receiverCert", to_hex(server_pair->cert_der)},
                                 {"channelId", 0},
                                 {"requestId", 4},
                                 {"sequenceNumber", 51},
                                 {"body", to_hex(run.request_body)}});
        // Opening needs the client's private key, since the response was encrypted for the client.
        open_requests.push_back({{"op", "openOpn"},
                                 {"policy", policy_name(policy)},
                                 {"mode", mode_name(mode)},
                                 {"receiverKey", to_hex(client_pair->key_der)},
                                 {"chunks", json::array({to_hex(*sealed)})}});
        runs.push_back(std::move(run));
      }
    }
  }
  json requests = seal_requests;
  requests.insert(requests.end(), open_requests.begin(), open_requests.end());
  const json answers = run_peer(requests);
  ASSERT_EQ(answers.size(), 2 * runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    const std::string name =
        fmt::format("{} {}, server key {} bytes, client key {} bytes", policy_name(run.security.policy),
                    mode_name(run.security.mode), run.security.credentials->public_key.size(),
                    run.security.peer_public_key->size());
    // An OpenSecureChannel message has to fit in one chunk, and only that chunk is opened below.
    // The chunks are not compared byte for byte as in the symmetric test, because the RSA
    // encryption adds random padding and two sealings of one body differ.
    ASSERT_EQ(answers[i]["chunks"].size(), 1u) << name;
    const Buffer chunk = from_hex(answers[i]["chunks"][0].get<std::string>());
    auto header = MessageHeader::decode(chunk, 65536);
    ASSERT_TRUE(header) << name;
    // The size in the header counts the whole chunk, including the header's own 8 bytes.
    EXPECT_EQ(header->message_size, chunk.size());
    auto opened = security::open_open_chunk(*header, std::span(chunk).subspan(8), run.security);
    ASSERT_TRUE(opened) << name << ": " << opened.error().message();
    EXPECT_EQ(opened->body, run.request_body) << name;
    EXPECT_EQ(opened->sequence_number, 51u);
    EXPECT_EQ(opened->request_id, 4u);
    EXPECT_EQ(opened->header.sender_certificate, run.client->cert_der);
    // The receiver is named by the SHA-1 of its certificate, so this must be the server's, while
    // the sender's certificate above travels in full.
    const auto thumb = sec::crypto::sha1(run.server->cert_der);
    EXPECT_EQ(opened->header.receiver_certificate_thumbprint, Buffer(thumb.begin(), thumb.end())) << name;

    // The opens follow all the seals, so run i has its answer at runs.size() + i.
    const json& there = answers[runs.size() + i];
    Buffer body_there = from_hex(there["body"].get<std::string>());
    // node-opcua's reader takes the last byte before the signature as the
    // padding size even when an extra padding-size byte follows it, so behind
    // the body it keeps the padding bytes; the rest must be ours unchanged.
    if (run.security.peer_public_key->size() > 256 && body_there.size() > run.response_body.size()) {
      // Cuts only at the end, so every byte of the expected body is still compared, and a body
      // that came back too short still fails.
      body_there.resize(run.response_body.size());
    }
    EXPECT_EQ(body_there, run.response_body) << name;
    EXPECT_EQ(there["requestId"], 4) << name;
  }
}

}  // namespace
}  // namespace velk::opcua
