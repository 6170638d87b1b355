// The updater's commands through the router: argument reading, fixed answers, the check and the
// download against nginx on loopback, and hand-offs that never hold the delivering thread.
#include "bridge_client.hpp"
#include "router.hpp"

#include <https_peer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

namespace fs = std::filesystem;

namespace velk::app {
namespace {

using namespace std::chrono_literals;

using testing::invoke;

// Exercises the updater commands by sending JSON bodies through a Router and comparing whole
// Answers, from argument errors up to a real download from a local HTTPS peer. Progress does not
// come back in an answer: it travels through the router's events to the recorder, which keeps it
// as text for the test to parse afterwards. Environment variables steer the cache directory, the
// update server, and which helper programs can be found. The hand-off tests measure time as well
// as text, because an answer must arrive later than the call yet within a bound.
class Recorder : public EventSink {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    // The download test takes the same mutex to read the list, so events may be delivered from
    // another thread.
    std::lock_guard lock(mutex);
    // Name, one space, payload: the sscanf format in the download test relies on this exact
    // layout.
    seen.push_back(std::string(event) + " " + payload);
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST(UpdateCommands, ArgumentsAndFixedAnswers) {
  Router router({});
  const std::string apply = "一键更新目前仅 Windows 免安装版;macOS 请下载包解压覆盖旧 .app,Linux 双击 .deb 安装";
  // Counts UTF-8 bytes: 24 Chinese characters at 3 bytes plus 34 ASCII ones make 106. A full-width
  // comma or semicolon slipping into the literal would change the sum.
  ASSERT_EQ(apply.size(), 106u);
  // The rows also pin the order of checks. Without `base` the complaint is about `current`, so
  // `base` is optional, while a number there is still refused. A missing `filename` is reported
  // before the malformed digest "abc". A bad channel is a successful answer with state "invalid",
  // not an error.
  const struct {
    std::string command;
    std::string body;
    Answer expected;
  } cases[] = {
      {"update_apply", R"({"newPath":""})", Answer::error(apply)},
      {"update_apply", R"({"newPath":"/tmp/x.deb"})", Answer::error(apply)},
      {"update_apply", "{}",
       Answer::error(
           "invalid args `newPath` for command `update_apply`: command update_apply missing required key newPath")},
      {"update_check", R"({"base":5,"product":"p","channel":"stable","current":"0.1.9"})",
       Answer::error("invalid args `base` for command `update_check`: invalid type: integer `5`, expected a string")},
      {"update_check", R"({"product":"p","channel":"stable"})",
       Answer::error(
           "invalid args `current` for command `update_check`: command update_check missing required key current")},
      {"update_check", R"({"base":null,"product":"p","channel":"Stable","current":"0.1.9"})",
       Answer::value(R"({"state":"invalid","reason":"非法频道: Stable"})")},
      {"update_download", R"({"url":"https://x/p.deb","sha256":"abc"})",
       Answer::error("invalid args `filename` for command `update_download`: command update_download missing required "
                     "key filename")},
      {"update_download", R"({"url":"https://x/p.deb","sha256":"abc","filename":"p.deb"})",
       Answer::error("校验值格式非法,拒绝下载")},
      {"update_open", R"({"url":"file:///etc/passwd"})", Answer::error("非法链接: file:///etc/passwd")},
      {"update_open", "{}",
       Answer::error("invalid args `url` for command `update_open`: command update_open missing required key url")},
      {"update_reveal", R"({"path":7})",
       Answer::error("invalid args `path` for command `update_reveal`: invalid type: integer `7`, expected a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(router, c.command, c.body), c.expected) << c.command << " " << c.body;

  // Program commands are not subject to the framework's permission table: any window may call them.
  std::promise<Answer> p;
  router.invoke(
      "update_apply", Payload::json(R"({"newPath":"x"})"), [&p](Answer a) { p.set_value(std::move(a)); }, "other");
  EXPECT_EQ(p.get_future().get(), Answer::error(apply));
}

class UpdateServerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's cache.
    cache_ = fs::temp_directory_path() / ("brask-upd-" + std::to_string(::getpid()));
    fs::remove_all(cache_);
    // The router member is constructed before SetUp runs, so these settings take effect only if
    // they are read when a command executes.
    env_.set("XDG_CACHE_HOME", cache_.string());
    env_.set("BRASK_UPDATE_BASE", peer_.base());
    env_.set("BRASK_UPDATE_CA_FILE", peer_.ca_file());
    router_.events().add(recorder_);
  }
  void TearDown() override { fs::remove_all(cache_); }

  // Members are destroyed in reverse order: the router goes first, while the environment object
  // and the peer still exist.
  update::testing::HttpsPeer peer_;
  update::testing::ScopedEnv env_;
  fs::path cache_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Router router_{{}};
};

TEST_F(UpdateServerCommands, CheckThenDownloadWithProgress) {
  const std::string package = update::testing::package_bytes(200'000);
  const std::string digest = update::testing::sha256_hex(package);
  // Stored under the plain name with spaces; the URLs below spell them %20, so the request path
  // has to be decoded to find it.
  peer_.put("pkg/brask one 0.2.0.deb", package);
  // The manifest's name is product, hyphen, channel: "velk-brask-one" and "stable". It omits the
  // date and the note, which the check must answer as null.
  peer_.put("upgrade/velk-brask-one-stable.json", R"({"version":"0.2.0","files":{"linux":{"url":")" + peer_.base() +
                                                      R"(/pkg/brask%20one%200.2.0.deb","sha256":")" + digest +
                                                      R"("}}})");

  // No base: the default base setting.
  for (std::string body : {R"({"product":"velk-brask-one","channel":"stable","current":"0.1.9"})",
                           R"({"base":null,"product":"velk-brask-one","channel":"stable","current":"0.1.9"})"}) {
    const auto a = invoke(router_, "update_check", body);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(a.text.starts_with(
        R"({"state":"available","manifest":{"version":"0.2.0","pubDate":null,"note":null,"files":{"linux")"))
        << a.text;
  }

  const auto a = invoke(router_, "update_download",
                        R"({"url":")" + peer_.base() + R"(/pkg/brask%20one%200.2.0.deb","sha256":")" + digest +
                            R"(","filename":"../x/brask one 0.2.0.deb"})");
  // From "../x/brask one 0.2.0.deb" the directory part is dropped and the spaces are removed, so
  // the file cannot land outside the updater's own directory.
  const fs::path dest = cache_ / "org.brask-one.server" / "velk-updates" / "braskone0.2.0.deb";
  ASSERT_EQ(a, Answer::value("\"" + dest.string() + "\""));
  EXPECT_EQ(fs::file_size(dest), package.size());

  std::lock_guard lock(recorder_->mutex);
  // Without this an empty list would pass the loop unchecked, and back() below would be undefined.
  ASSERT_FALSE(recorder_->seen.empty());
  std::uint64_t last = 0;
  for (const auto& e : recorder_->seen) {
    unsigned long long downloaded = 0, total = 0;
    ASSERT_EQ(std::sscanf(e.c_str(), "update:progress {\"downloaded\":%llu,\"total\":%llu}", &downloaded, &total), 2)
        << e;
    // Starting from 0, strict growth rejects an event for zero bytes as well as a repeated count.
    EXPECT_GT(downloaded, last);
    EXPECT_EQ(total, package.size());
    last = downloaded;
  }
  EXPECT_EQ(recorder_->seen.back(), R"(update:progress {"downloaded":200000,"total":200000})");
}

TEST(UpdateHandOffCommands, AnsweredOffTheDeliveringThread) {
  // A helper that fails after a moment: the router returns at once and answers later.
  const fs::path bin = fs::temp_directory_path() / ("brask-bin-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  // The temporary stream closes at the end of this statement, so the script is fully written and
  // no longer open for writing when it is run.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nsleep 0.5\nexit 2\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  update::testing::ScopedEnv env;
  // The fake directory comes first and shadows an installed xdg-open; the system ones remain so
  // that the script finds sleep.
  env.set("PATH", bin.string() + ":/usr/bin:/bin");

  Router router({});
  std::promise<Answer> p;
  auto f = p.get_future();
  router.invoke("update_open", Payload::json(R"({"url":"https://example.org/software/velk-brask-one"})"),
                [&p](Answer a) { p.set_value(std::move(a)); });
  // The helper takes half a second: an answer already there would mean the router waited for it.
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  // Stops the test here if no answer came, since get() would then block forever.
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), Answer::error("打开链接失败: xdg-open exited with status 2"));
  fs::remove_all(bin);
}

TEST(UpdateHandOffCommands, OpenWithoutAnyBrowserFailsWithinTheGrace) {
  const fs::path empty = fs::temp_directory_path() / ("brask-nobrowser-" + std::to_string(::getpid()));
  // An existing but empty directory serves as home, data and configuration root, so no desktop
  // entry or default browser can be found there.
  fs::create_directories(empty);
  update::testing::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
  for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
    env.set(v, empty.string());
  // A value inherited from the developer's session could otherwise open a real browser during the
  // test.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
    env.unset(v);
  Router router({});
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = invoke(router, "update_open", R"({"url":"https://example.org/software/velk-brask-one"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_FALSE(a.ok);
  // Only the prefix is fixed; the reason after it may differ with what is installed on the
  // machine.
  EXPECT_TRUE(a.text.starts_with("打开链接失败: ")) << a.text;
  fs::remove_all(empty);
}

}  // namespace
}  // namespace velk::app
