// Runs node-opcua peer scripts (the OPC UA peers, installed by scripts/bootstrap) from the tests of
// the server and of the simulator. Needs VELK_OPCUA_PEERS_DIR.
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
inline std::string run_node_peer(std::string_view script, const nlohmann::json& job) {
  static std::atomic<int> counter{0};
  const auto file =
      std::filesystem::temp_directory_path() / fmt::format("velk-ua-job-{}-{}.json", ::getpid(), counter++);
  std::ofstream(file) << job.dump();
  const std::string cmd = fmt::format(
      "timeout 60 node -e \"process.argv[2]=require('fs').readFileSync('{}','utf8');require('{}/{}')\" x 2>&1",
      file.string(), VELK_OPCUA_PEERS_DIR, script);
  std::string text;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p != nullptr) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "node-opcua peer " << script << " failed (run scripts/bootstrap):\n" << text;
  }
  std::filesystem::remove(file);
  return text;
}

// A folder of its own for the files a peer reads (certificates, keys), removed with the object.
struct PeerFiles {
  std::filesystem::path dir;
  explicit PeerFiles(std::string_view name)
      : dir(std::filesystem::temp_directory_path() / fmt::format("velk-ua-{}-{}", name, ::getpid())) {
    std::filesystem::create_directories(dir);
  }
  ~PeerFiles() { std::filesystem::remove_all(dir); }
  PeerFiles(const PeerFiles&) = delete;
  PeerFiles& operator=(const PeerFiles&) = delete;
  // Writes `bytes` as `name` in the folder; the file's path.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
};

// The lines of a peer's output that hold JSON values, parsed (a broken one is discarded, not thrown).
inline std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto eol = text.find('\n', pos);
    const auto line = text.substr(pos, eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    if (!line.empty() && line.front() == '{') out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

}  // namespace velk::opcua::testing
