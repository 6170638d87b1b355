// What the server's connections leave in the log file: nothing when clients leave as clients do,
// and a bounded number of lines however many connections fail.
#include "raw_client.hpp"
#include "server_fixture.hpp"

#include <velk/log/setup.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velk::opcua {
namespace {

using json = nlohmann::json;
using raw::RawClient;

constexpr std::string_view kFailed = " WARN velk_opcua::server: OPC UA connection failed";

// The process's log file, set up once as the program sets it up (the default filter).
const std::filesystem::path& log_file() {
  static const std::filesystem::path path = [] {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("velk-ua-log-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto p = dir / "brask-one.log";
    auto file = log::LogFile::open(p);
    EXPECT_TRUE(file.has_value());
    EXPECT_TRUE(log::set_global_default(log::Filter::default_filter(), {{log::Level::Trace, log::file_sink(*file)}}));
    return p;
  }();
  return path;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits until no channel is open, then stops the server: every connection task has ended, and
// said what it had to say.
void settle(testing::RunningServer& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const bool open = testing::on_owner(server, [](ServerState& s) { return !s.open_channels.empty(); });
    if (!open || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::yield();
  }
  EXPECT_TRUE(server.stop());
}

TEST(UaConnectionLog, ClientsLeavingNormallyLeaveNoWarning) {
  const auto& path = log_file();
  const auto before = slurp(path).size();
  testing::RunningServer server(testing::base_config());
  {
    // A client that asks and goes, without CloseSecureChannel.
    RawClient c(server.port);
    const auto channel = raw::handshake(c);
    ASSERT_NE(channel, 0u);
    ASSERT_TRUE(c.send(raw::get_endpoints(channel, 2)));
    ASSERT_FALSE(c.read_frame().empty());
  }
  {
    // node-opcua's whole session: connect, read, close the session, disconnect.
    const auto pki = std::filesystem::temp_directory_path() / fmt::format("velk-ua-log-peer-{}", ::getpid());
    json job = {{"endpoint", server.url()},
                {"policy", "None"},
                {"mode", "None"},
                {"pki", pki.string()},
                {"steps", json::array({json{{"op", "read"}, {"nodes", {"i=2258"}}}})}};
    const auto lines = testing::json_lines(testing::run_node_peer("ua_client_peer.js", job));
    std::filesystem::remove_all(pki);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0]["ok"]) << lines[0].dump();
  }
  settle(server);
  const auto added = slurp(path).substr(before);
  EXPECT_EQ(count_of(added, kFailed), 0u) << added;
}

// 2,000 connections that send garbage, and one that breaks off inside a message: each is a
// failure, yet the log grows by a few lines.
TEST(UaConnectionLog, ManyFailedConnectionsCostBoundedLines) {
  const auto& path = log_file();
  const auto before = slurp(path).size();
  testing::RunningServer server(testing::base_config());
  const auto started = std::chrono::steady_clock::now();
  {
    RawClient broken(server.port);
    const auto hello = raw::hello(8192, 0);
    ASSERT_TRUE(broken.send(std::span(hello).first(hello.size() - 4)));
  }
  constexpr int kConnections = 2000;
  constexpr int kBatch = 50;
  const std::vector<std::uint8_t> garbage = {'G', 'A', 'R', 'B', 'A', 'G', 'E', '!', 0, 0, 0, 0};
  for (int done = 0; done < kConnections; done += kBatch) {
    std::vector<RawClient> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      batch.emplace_back(server.port);
      ASSERT_TRUE(batch.back().connected());
      ASSERT_TRUE(batch.back().send(garbage));
    }
    // Each is told why in an Error message, then closed.
    for (auto& c : batch) {
      const auto told = c.read_frame();
      ASSERT_GE(told.size(), 16u);
      ASSERT_EQ(told[0], 'E');
      ASSERT_TRUE(c.closed_by_server());
    }
  }
  settle(server);
  const auto windows =
      1 +
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) / log::kRepeatWindow;
  const auto added = slurp(path).substr(before);
  // Per window: the burst in full, then one summary.
  EXPECT_GE(count_of(added, kFailed), 1u);
  EXPECT_LE(count_of(added, kFailed), static_cast<std::size_t>(windows) * (log::kRepeatBurst + 1)) << added;
  std::printf("log bytes for %d garbage connections: %zu\n", kConnections, added.size());
}

}  // namespace
}  // namespace velk::opcua
