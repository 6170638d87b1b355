/*
 * Runs a JavaScript peer for a test and turns what it prints into values the test can check. The
 * job goes out as a temporary JSON file and the output comes back through a pipe, from which
 * json_lines picks the JSON objects. PeerFiles holds files whose paths a job can name, so it must
 * outlive the run.
 */
#include "node_peer.hpp"

namespace velk::opcua::testing {

std::string run_node_peer(std::string_view script, const nlohmann::json& job) {
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter the calls within one.
  const auto file =
      std::filesystem::temp_directory_path() / fmt::format("velk-ua-job-{}-{}.json", ::getpid(), counter++);
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // reads it.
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

PeerFiles::PeerFiles(std::string_view name)
    : dir(std::filesystem::temp_directory_path() / fmt::format("velk-ua-{}-{}", name, ::getpid())) {
  std::filesystem::create_directories(dir);
}

PeerFiles::~PeerFiles() { std::filesystem::remove_all(dir); }

std::string PeerFiles::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  const auto p = dir / name;
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto eol = text.find('\n', pos);
    const auto line = text.substr(pos, eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    // Without exceptions, a broken line still adds an entry, one marked as discarded.
    if (!line.empty() && line.front() == '{') out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

}  // namespace velk::opcua::testing
