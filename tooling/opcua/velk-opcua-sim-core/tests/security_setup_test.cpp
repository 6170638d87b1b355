/*
 * Checks how a device's security settings, its id and its optional pairing material become a
 * server setup, and which inputs are refused with which text. One material is generated for the
 * whole fixture, and the tests read it or alter copies of it. The tests then follow the setup
 * onward: it goes into server_config, whose access control is asked to authenticate tokens and
 * from which a server state is created. The last test needs no material and covers only the
 * endpoint URL and server name texts.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "velk/opcuasim/security_setup.hpp"

namespace velk::opcuasim {
namespace {

namespace fs = std::filesystem;

class SecuritySetupTest : public ::testing::Test {
 protected:
  // One pairing material for the whole suite: key generation is the slow part.
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/velk-opcua-sec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The id matches the "dev1" passed to security_setup in the tests, and the URI is the one
    // ServerConfigOfADevice expects in the server's application description.
    auto m = OpcuaPkiStore(root_).obtain("dev1", "urn:velk:braskone:opcua-sim:dev1");
    ASSERT_TRUE(m.has_value()) << m.error();
    material_ = new OpcuaPkiMaterial(std::move(*m));
  }
  static void TearDownTestSuite() {
    delete material_;
    // With an error_code, remove_all reports a failed clean-up through ec instead of throwing out
    // of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Fixes the policy and mode so that callers vary only the identity and the users.
  static OpcuaServerSecurity secured(std::string identity, std::vector<OpcuaSimUser> users = {}) {
    return OpcuaServerSecurity{"basic256Sha256", "signEncrypt", std::move(identity), std::move(users)};
  }

  static inline fs::path root_;
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. Tests must
  // copy it before changing a field, because the others read the same object.
  static inline OpcuaPkiMaterial* material_ = nullptr;
};

TEST_F(SecuritySetupTest, Refusals) {
  OpcuaPkiMaterial no_key = *material_;
  // Three bytes cannot be parsed as a private key, so the refusal names the key and not the
  // identity built from it.
  no_key.server_key = {1, 2, 3};
  OpcuaPkiMaterial wrong_key = *material_;
  wrong_key.server_cert = material_->client_cert;  // the client's certificate with the server's key
  OpcuaPkiMaterial bad_peer = *material_;
  // The server's own key and certificate stay intact here, so the refusal concerns the endpoint's
  // peer.
  bad_peer.client_cert = {0x30, 0x00};
  struct Case {
    OpcuaServerSecurity security;
    std::optional<OpcuaPkiMaterial> material;
    const char* prefix;
  };
  // The first row has a policy other than "none" and no material: the missing material is
  // reported, not the policy name. Names match exactly, so a capital B or a leading space makes a
  // policy unknown, and the message quotes the name as given. A known policy with mode "none" is
  // refused rather than run unsecured.
  const Case cases[] = {
      {{"unknown", "sign", "anonymous", {}},
       std::nullopt,
       "security: secured device requires start_secured with the PKI bundle"},
      {{"Basic256Sha256", "sign", "anonymous", {}}, *material_, "security: unknown SecurityPolicy 'Basic256Sha256'"},
      {{" none", "none", "anonymous", {}}, *material_, "security: unknown SecurityPolicy ' none'"},
      {{"basic256Sha256", "none", "anonymous", {}},
       *material_,
       "security: secured policy needs mode sign|signEncrypt, got 'none'"},
      {secured("anonymous"), no_key, "certificate: server key: "},
      {secured("anonymous"), wrong_key, "certificate: server identity: "},
      {secured("anonymous"), bad_peer, "certificate: endpoint: "},
  };
  for (const Case& c : cases) {
    auto r = security_setup(c.security, "dev1", c.material);
    ASSERT_FALSE(r.has_value()) << c.prefix;
    // Only the start is compared, because the certificate texts continue with detail after the
    // last colon.
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

// Empty policy, mode and identity are accepted without any material. They give anonymous access,
// no channel and a token policy without a security policy URI.
TEST_F(SecuritySetupTest, UnsecuredDevice) {
  auto r = security_setup(OpcuaServerSecurity{"", "", "", {}}, "dev1", std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->secured);
  EXPECT_FALSE(r->channel.has_value());
  EXPECT_TRUE(r->access.allow_anonymous);
  EXPECT_EQ(r->token_policy.policy_id, "anonymous");
  EXPECT_EQ(r->token_policy.token_type, 0);
  EXPECT_FALSE(r->token_policy.security_policy_uri.has_value());
}

TEST_F(SecuritySetupTest, IdentitiesOfASecuredDevice) {
  const std::string uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

  // User "a" is listed twice with passwords "1" and "3". The access map holds one entry per name
  // and the later one wins, so "a" ends with "3".
  auto users = security_setup(secured("username", {{"a", "1"}, {"b", "2"}, {"a", "3"}}), "dev1", *material_);
  ASSERT_TRUE(users.has_value()) << users.error().message();
  EXPECT_TRUE(users->secured);
  ASSERT_TRUE(users->channel.has_value());
  EXPECT_EQ(users->channel->policy, opcua::SecurityPolicy::Basic256Sha256);
  EXPECT_EQ(users->channel->mode, opcua::MessageSecurityMode::SignAndEncrypt);
  EXPECT_EQ(users->channel->peer_certificate, material_->client_cert);
  EXPECT_FALSE(users->access.allow_anonymous);
  EXPECT_EQ(users->access.users, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(users->token_policy.policy_id, "username");
  EXPECT_EQ(users->token_policy.token_type, 1);
  EXPECT_EQ(users->token_policy.security_policy_uri, uri);

  auto cert = security_setup(secured("certificate"), "dev1", *material_);
  ASSERT_TRUE(cert.has_value());
  EXPECT_FALSE(cert->access.allow_anonymous);
  EXPECT_TRUE(cert->access.users.empty());
  // The paired client certificate is the one accepted X.509 user. The certificate itself is the
  // key, and the value is a user name built from the device id.
  ASSERT_EQ(cert->access.x509_users.size(), 1u);
  EXPECT_EQ(cert->access.x509_users.begin()->first, material_->client_cert);
  EXPECT_EQ(cert->access.x509_users.begin()->second, "certificate:dev1");
  EXPECT_EQ(cert->token_policy.token_type, 2);

  // Anonymous identity stays possible on a secured device: the channel is still signed, and the
  // token policy carries the channel policy's URI.
  OpcuaServerSecurity pss{"aes256Sha256RsaPss", "sign", "anonymous", {}};
  auto anon = security_setup(pss, "dev1", *material_);
  ASSERT_TRUE(anon.has_value());
  EXPECT_TRUE(anon->access.allow_anonymous);
  EXPECT_EQ(anon->channel->mode, opcua::MessageSecurityMode::Sign);
  EXPECT_EQ(anon->token_policy.policy_id, "anonymous");
  EXPECT_EQ(anon->token_policy.security_policy_uri,
            std::string(opcua::policy_uri(opcua::SecurityPolicy::Aes256_Sha256_RsaPss)));
}

TEST_F(SecuritySetupTest, ServerConfigOfADevice) {
  // The application URI is a single space. A blank one counts as unset, so the configuration is
  // expected to hold the default URI that ends in the device id.
  auto p = opcua_project::from_json(R"({"devices":[{"id":"dev1","port":4841,"applicationUri":" ",
      "security":{"policy":"basic256Sha256","mode":"sign","identity":"username","users":[{"username":"u","password":"pw"}]}}]})");
  ASSERT_TRUE(p.has_value()) << p.error();
  // A reference into p, which therefore has to outlive each use of d.
  const OpcuaSimDevice& d = p->devices[0];
  auto setup = security_setup(d.security, d.id, *material_);
  ASSERT_TRUE(setup.has_value());
  // The setup is moved into the configuration, which is why the server state further down gets a
  // freshly built one.
  const opcua::ServerConfig c = server_config(d, std::move(*setup));
  EXPECT_EQ(c.endpoint_url, "opc.tcp://localhost:4841");
  EXPECT_EQ(c.application.application_uri, "urn:velk:braskone:opcua-sim:dev1");
  EXPECT_EQ(c.application.product_uri, "urn:velk:braskone:opcua-sim");
  EXPECT_EQ(c.application.application_name.text, "dev1");  // empty name: the id
  EXPECT_EQ(c.application.discovery_urls, std::vector<std::string>{"opc.tcp://localhost:4841"});
  ASSERT_EQ(c.user_token_policies.size(), 1u);
  EXPECT_EQ(c.user_token_policies[0].policy_id, "username");
  EXPECT_TRUE(c.auditing);
  EXPECT_EQ(c.security_mode(), opcua::MessageSecurityMode::Sign);
  EXPECT_EQ(c.receive_buffer_size, 65536u);

  // The access control authenticates the device's user alone.
  const opcua::ChannelContext channel{true, opcua::MessageSecurityMode::Sign, opcua::SecurityPolicy::Basic256Sha256};
  opcua::IdentityToken good{opcua::IdentityToken::Kind::UserName, "username", "u", {'p', 'w'}, {}};
  // Differs from the good token only in its password bytes, so a refusal can come only from the
  // password check.
  opcua::IdentityToken bad = good;
  bad.secret = {'x'};
  opcua::IdentityToken anonymous{opcua::IdentityToken::Kind::Anonymous, "anonymous", {}, {}, {}};
  EXPECT_TRUE(c.access_control->authenticate(good, channel).has_value());
  EXPECT_FALSE(c.access_control->authenticate(bad, channel).has_value());
  EXPECT_FALSE(c.access_control->authenticate(anonymous, channel).has_value());

  // The server state takes the configuration: the device's URI becomes namespace 1.
  auto state =
      opcua::ServerState::create(server_config(d, *security_setup(d.security, d.id, *material_)), d.max_sessions);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ((*state)->address_space.namespace_index("urn:velk:braskone:opcua-sim:dev1"), 1);
}

TEST(EndpointTexts, HostAndName) {
  struct Case {
    const char* bind;
    const char* url;
  };
  const Case cases[] = {{"0.0.0.0", "opc.tcp://localhost:4840"},   {"", "opc.tcp://localhost:4840"},
                        {"*", "opc.tcp://localhost:4840"},         {"::", "opc.tcp://localhost:4840"},
                        {"127.0.0.1", "opc.tcp://127.0.0.1:4840"}, {"plc.local", "opc.tcp://plc.local:4840"}};
  for (const Case& c : cases) {
    OpcuaSimDevice d;
    d.bind = c.bind;
    EXPECT_EQ(endpoint_url(d), c.url);
  }
  OpcuaSimDevice named;
  named.id = "id";
  // Only an empty name falls back to the id. A single space is kept as the name, unlike the blank
  // application URI above.
  named.name = " ";
  EXPECT_EQ(server_name(named), " ");
}

}  // namespace
}  // namespace velk::opcuasim
