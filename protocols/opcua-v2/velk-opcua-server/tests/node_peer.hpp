// Runs node-opcua peer scripts (the OPC UA peers, installed by scripts/bootstrap) from the tests of
// the server and of the simulator. Defined in node_peer.cpp, compiled once into the test kit, which
// is given VELK_OPCUA_PEERS_DIR.
#pragma once

#include "velk/opcua/secure_channel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velk::opcua::testing {

// Every policy and mode the server offers, with the names the peer scripts take.
struct OfferedSecurity {
  SecurityPolicy policy;
  MessageSecurityMode mode;
  const char* policy_name;
  const char* mode_name;
};
inline constexpr OfferedSecurity kOfferedSecurity[] = {
    {SecurityPolicy::None, MessageSecurityMode::None, "None", "None"},
    {SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign, "Basic256Sha256", "Sign"},
    {SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, "Basic256Sha256", "SignAndEncrypt"},
    {SecurityPolicy::Aes256_Sha256_RsaPss, MessageSecurityMode::Sign, "Aes256_Sha256_RsaPss", "Sign"},
    {SecurityPolicy::Aes256_Sha256_RsaPss, MessageSecurityMode::SignAndEncrypt, "Aes256_Sha256_RsaPss",
     "SignAndEncrypt"},
};

// Runs `script` of the peers with `job` and answers everything it printed. The job travels in a file,
// so no text of it meets the shell. A script that cannot run is a failure, not a skip.
std::string run_node_peer(std::string_view script, const nlohmann::json& job);

// A folder of its own for the files a peer reads (certificates, keys), removed with the object.
struct PeerFiles {
  std::filesystem::path dir;
  explicit PeerFiles(std::string_view name);
  ~PeerFiles();
  PeerFiles(const PeerFiles&) = delete;
  PeerFiles& operator=(const PeerFiles&) = delete;
  // Writes `bytes` as `name` in the folder; the file's path.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
};

// The lines of a peer's output that hold JSON values, parsed (a broken one is discarded, not thrown).
std::vector<nlohmann::json> json_lines(const std::string& text);

}  // namespace velk::opcua::testing
