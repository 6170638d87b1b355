// What a simulated server enforces, from a device's security settings and its pairing material:
// the security of its one endpoint, who may activate a session, and the one user token policy the
// endpoint advertises. Runs before anything is opened; shares nothing until it returns.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velk/opcua/responses.hpp"
#include "velk/opcua/secure_channel.hpp"
#include "velk/opcuasim/pki.hpp"
#include "velk/opcuasim/project.hpp"

namespace velk::opcuasim {

// The settings of the server's default access control (policy ids "anonymous", "username" and
// "certificate" are the access control's own defaults).
struct AccessRules {
  bool allow_anonymous = true;
  std::map<std::string, std::string> users;                   // user name -> password
  std::map<std::vector<std::uint8_t>, std::string> x509_users;  // certificate DER -> principal
  bool operator==(const AccessRules&) const = default;
};

struct SecuritySetup {
  std::optional<opcua::ChannelSecurity> channel;  // none for an unsecured device
  AccessRules access;
  opcua::UserTokenPolicy token_policy;
  bool secured = false;  // Sign or SignAndEncrypt
};

// OpcuaSimError::Security for a secured device without material, an unknown policy or a mode
// other than sign|signEncrypt; OpcuaSimError::Certificate ("server key: ", "server identity: ",
// "endpoint: ") when the material does not serve.
std::expected<SecuritySetup, OpcuaSimError> security_setup(const OpcuaServerSecurity& security,
                                                           std::string_view device_id,
                                                           const std::optional<OpcuaPkiMaterial>& material);

}  // namespace velk::opcuasim
