// Endpoint security and user access of a simulated server.
#include "velk/opcuasim/security_setup.hpp"

#include <fmt/format.h>

#include "velk/security/crypto.hpp"

namespace velk::opcuasim {

namespace {

constexpr std::uint8_t kAnonymousToken = 0, kUserNameToken = 1, kCertificateToken = 2;
constexpr std::uint32_t kServerBufferSize = 65536;

// An endpoint without security passes an absent policy_uri here, while a secured one passes the
// URI of the policy its channel uses.
opcua::UserTokenPolicy token(std::string id, std::uint8_t type, opcua::String policy_uri) {
  opcua::UserTokenPolicy p;
  p.policy_id = std::move(id);
  p.token_type = type;
  p.security_policy_uri = std::move(policy_uri);
  return p;
}

}  // namespace

// Checks run in order and the first failure is returned: material present, policy name, mode name,
// then key, certificate and channel. The two names are settled before any key material is parsed,
// so a misspelt policy is reported as a security error and not as a certificate error.
std::expected<SecuritySetup, OpcuaSimError> security_setup(const OpcuaServerSecurity& s, std::string_view device_id,
                                                           const std::optional<OpcuaPkiMaterial>& material) {
  // The material is not looked at on this path, so a bundle handed to an unsecured device has no
  // effect.
  if (!s.secured())
    return SecuritySetup{std::nullopt, AccessRules{}, token("anonymous", kAnonymousToken, std::nullopt), false};

  if (!material)
    return std::unexpected(OpcuaSimError::security("secured device requires start_secured with the PKI bundle"));
  opcua::SecurityPolicy policy;
  if (s.policy == "aes256Sha256RsaPss")
    policy = opcua::SecurityPolicy::Aes256_Sha256_RsaPss;
  else if (s.policy == "basic256Sha256")
    policy = opcua::SecurityPolicy::Basic256Sha256;
  else
    return std::unexpected(OpcuaSimError::security(fmt::format("unknown SecurityPolicy '{}'", s.policy)));
  // Left without a value on purpose of the branches below: each one either assigns it or returns,
  // and a new branch must do the same.
  opcua::MessageSecurityMode mode;
  if (s.mode == "sign")
    mode = opcua::MessageSecurityMode::Sign;
  else if (s.mode == "signEncrypt")
    mode = opcua::MessageSecurityMode::SignAndEncrypt;
  else
    return std::unexpected(
        OpcuaSimError::security(fmt::format("secured policy needs mode sign|signEncrypt, got '{}'", s.mode)));

  auto key = security::RsaPrivateKey::from_pkcs8_der(material->server_key);
  if (!key)
    return std::unexpected(OpcuaSimError::certificate(fmt::format("server key: {}", security::message(key.error()))));
  // The certificate and the key are checked together here, and the key is moved into the result,
  // so `key` must not be used afterwards.
  auto credentials = opcua::security::validate_application_credentials(material->server_cert, std::move(*key));
  if (!credentials)
    return std::unexpected(
        OpcuaSimError::certificate(fmt::format("server identity: {}", credentials.error().message())));
  auto channel = opcua::ChannelSecurity::create(policy, mode, std::move(*credentials), material->client_cert);
  if (!channel)
    return std::unexpected(OpcuaSimError::certificate(fmt::format("endpoint: {}", channel.error().message())));

  SecuritySetup out{std::move(*channel), AccessRules{}, {}, true};
  const std::string uri(opcua::policy_uri(policy));
  if (s.identity == "username") {
    out.access.allow_anonymous = false;
    // A username listed twice keeps the password of its last entry.
    for (const OpcuaSimUser& u : s.users) out.access.users.insert_or_assign(u.username, u.password);
    out.token_policy = token("username", kUserNameToken, uri);
  } else if (s.identity == "certificate") {
    out.access.allow_anonymous = false;
    // The certificate that identifies the user is the same client certificate the channel was
    // created with. It maps to a name built from the device, so device "dev" gives the user
    // "certificate:dev".
    out.access.x509_users.emplace(material->client_cert, fmt::format("certificate:{}", device_id));
    out.token_policy = token("certificate", kCertificateToken, uri);
  } else {
    out.token_policy = token("anonymous", kAnonymousToken, uri);
  }
  return out;
}

// Each call builds a new object from copies, so later changes to `rules` do not reach a server
// already configured.
std::shared_ptr<opcua::DefaultAccessControl> access_control(const AccessRules& rules) {
  auto ac = std::make_shared<opcua::DefaultAccessControl>();
  ac->allow_anonymous = rules.allow_anonymous;
  for (const auto& [user, password] : rules.users)
    ac->users.emplace(user, std::vector<std::uint8_t>(password.begin(), password.end()));
  ac->x509_users = rules.x509_users;
  return ac;
}

opcua::ServerConfig server_config(const OpcuaSimDevice& device, SecuritySetup setup,
                                  core::FrameSink<opcua::ServerTraffic> frames) {
  opcua::ServerConfig c;
  c.endpoint_url = endpoint_url(device);
  c.application.application_uri = application_uri(device);
  c.application.product_uri = std::string(kProductUri);
  c.application.application_name = opcua::LocalizedText{std::nullopt, server_name(device)};
  c.application.application_type = 0;
  // Copies the URL set above, so endpoint_url has to be filled in first.
  c.application.discovery_urls = {c.endpoint_url};
  c.security = std::move(setup.channel);
  c.user_token_policies = {std::move(setup.token_policy)};
  c.server_profiles = {};
  c.auditing = true;
  // The moves above took only the channel and the token policy out of `setup`; its access rules
  // are still whole here.
  c.access_control = access_control(setup.access);
  c.receive_buffer_size = kServerBufferSize;
  c.send_buffer_size = kServerBufferSize;
  c.frame_sink = std::move(frames);
  return c;
}

}  // namespace velk::opcuasim
