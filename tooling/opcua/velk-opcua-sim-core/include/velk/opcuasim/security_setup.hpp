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
#include "velk/opcua/server.hpp"
#include "velk/opcuasim/pki.hpp"
#include "velk/opcuasim/project.hpp"

namespace velk::opcuasim {

// The settings of the server's default access control (policy ids "anonymous", "username" and
// "certificate" are the access control's own defaults).
struct AccessRules {
  bool allow_anonymous = true;
  std::map<std::string, std::string> users;                     // user name -> password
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

// The server's default access control set to `rules`.
std::shared_ptr<opcua::DefaultAccessControl> access_control(const AccessRules& rules);

// The configuration of a device's server (the build moves it into the server state together with
// the session limit `maxSessions`): application description, endpoint URL, the one token policy,
// the channel security and access control of `setup`, auditing on, 64 KiB buffers. `frames` is
// where the server publishes every chunk it receives and sends (may be empty).
opcua::ServerConfig server_config(const OpcuaSimDevice& device, SecuritySetup setup,
                                  core::FrameSink<opcua::ServerTraffic> frames = {});

}  // namespace velk::opcuasim
