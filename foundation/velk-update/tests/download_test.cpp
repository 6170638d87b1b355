// The check and the download against nginx on loopback (HTTPS, a certificate of this run).
#include "https_peer.hpp"

#include <velk/log/log.hpp>
#include <velk/log/setup.hpp>

#include <gtest/gtest.h>

#include <mutex>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace velk::update {
namespace {

using testing::HttpsPeer;
using testing::TcpRelay;

// Reads in binary so the bytes compare exactly with the package. A file that cannot be opened
// gives an empty string, which then fails the comparison in the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FileName, Cleaning) {
  // The name is what follows the last slash or backslash, without spaces, brackets or dots at
  // either end. When nothing usable is left, as with dots alone or Chinese characters, the fixed
  // fallback name stands in.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"../../x/y\\pkg 1.2(beta).dmg", "pkg1.2beta.dmg"},
      {"...", "velk-update.bin"},
      {"///", "velk-update.bin"},
      {"包裹", "velk-update.bin"},
      {".hidden.zip.", "hidden.zip"},
      {"-rf", "-rf"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(clean_file_name(in), want) << in;
  EXPECT_EQ(partial_path("/c/velk-update.bin"), fs::path("/c/velk-update.part"));
  // Just the last extension is replaced, so the .2 of the version stays in the name.
  EXPECT_EQ(partial_path("/c/pkg-1.2.dmg"), fs::path("/c/pkg-1.2.part"));
  EXPECT_EQ(partial_path("/c/pkg"), fs::path("/c/pkg.part"));
}

TEST(CacheDir, FollowsXdgCacheHome) {
  testing::ScopedEnv env;
  env.set("XDG_CACHE_HOME", "/var/cache-x");
  EXPECT_EQ(update_cache_dir("org.a.b").value(), fs::path("/var/cache-x/org.a.b/velk-updates"));
  // A relative XDG_CACHE_HOME is ignored and the folder falls back to .cache under HOME.
  env.set("XDG_CACHE_HOME", "relative");
  env.set("HOME", "/home/u");
  EXPECT_EQ(update_cache_dir("org.a.b").value(), fs::path("/home/u/.cache/org.a.b/velk-updates"));
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own HttpsPeer,
// an empty folder and the same 300,000-byte package already published.
class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder.
    // Removing it first clears what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("velk-dl-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    peer_.put("pkg/app-0.2.0.deb", package_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Downloads to dest() and, when events is given, appends each progress report to it. The vector
  // is not cleared, so reports of several calls add up.
  std::expected<std::string, std::string> download(const std::string& url, const std::string& digest,
                                                   const Settings& settings,
                                                   std::vector<UpdateProgress>* events = nullptr) {
    ProgressSink sink = [events](const UpdateProgress& p) {
      if (events) events->push_back(p);
    };
    return download_blocking(sink, url, digest, dest(), settings);
  }
  fs::path dest() const { return dir_ / "app-0.2.0.deb"; }
  std::string url() const { return peer_.base() + "/pkg/app-0.2.0.deb"; }

  HttpsPeer peer_;
  fs::path dir_;
  const std::string package_ = testing::package_bytes(300'000);
  // Computed from package_, so it has to stay declared after it: members are initialised in
  // declaration order.
  const std::string digest_ = testing::sha256_hex(package_);
};

TEST_F(UpdateServer, CheckAnswers) {
  peer_.put("upgrade/velk-brask-one-stable.json",
            R"({"version":"0.2.0","note":"fixes","files":{"linux":{"url":"u","sha256":"s"}}})");
  // The note alone is as long as the body limit, so the whole document is certainly beyond it.
  peer_.put("upgrade/velk-big-stable.json",
            R"({"version":"0.2.0","note":")" + std::string(kManifestBodyLimit, 'x') + "\"}");
  // A proxy named by the environment is never used.
  testing::ScopedEnv env;
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    env.set(v, "http://127.0.0.1:9");
  const auto s = peer_.settings();
  // Without a base the check takes the address from the settings. want is compared as a prefix,
  // because the end of a network error is libcurl's own wording.
  struct Case {
    std::optional<std::string> base;
    std::string product;
    std::string channel;
    std::string want;
  };
  // The two Bad_Name rows fix the order of the checks: with both names wrong, the channel is the
  // one reported. The 65-byte product and the 64-byte one after the loop mark the length limit
  // from both sides.
  const Case cases[] = {
      {std::nullopt, "velk-brask-one", "stable",
       R"({"state":"available","manifest":{"version":"0.2.0","pubDate":null,"note":"fixes","files":{"linux":{"url":"u","md5":null,"sha256":"s","size":null}}}})"},
      {peer_.base() + "//", "velk-brask-one", "stable", R"({"state":"available")"},
      {std::nullopt, "velk-moved", "stable", R"({"state":"available")"},  // followed redirect
      {std::nullopt, "velk-local", "stable", R"({"state":"invalid","reason":"网络失败: Unsupported protocol)"},
      // A manifest asked for over TLS is not fetched again in the clear, whatever the case of the scheme.
      {std::nullopt, "velk-plain", "stable", R"({"state":"invalid","reason":"网络失败: Unsupported protocol)"},
      {"HTTPS" + peer_.base().substr(5), "velk-plain", "stable",
       R"({"state":"invalid","reason":"网络失败: Unsupported protocol)"},
      {std::nullopt, "velk-none", "stable", R"({"state":"no_release"})"},
      {std::nullopt, "velk-brask-one", "beta", R"({"state":"invalid","reason":"HTTP 404"})"},
      {std::nullopt, "velk-brask-one", "Stable", R"({"state":"invalid","reason":"非法频道: Stable"})"},
      {std::nullopt, "Bad_Name", "dev", R"({"state":"invalid","reason":"非法频道: dev"})"},
      {std::nullopt, "Bad_Name", "stable", R"({"state":"invalid","reason":"非法产品名: Bad_Name"})"},
      {std::nullopt, std::string(65, 'a'), "stable",
       R"({"state":"invalid","reason":"非法产品名: )" + std::string(65, 'a') + "\"}"},
      {"", "velk-brask-one", "stable", R"({"state":"invalid","reason":"网络失败: )"},
      // Beyond the body limit the manifest counts as unread (empty), not as a document.
      {std::nullopt, "velk-big", "stable",
       R"({"state":"invalid","reason":"manifest 解析失败: EOF while parsing a value)"},
      {"ftp://127.0.0.1", "velk-brask-one", "stable", R"({"state":"invalid","reason":"网络失败: )"},
  };
  for (const auto& c : cases) {
    // The running version 0.1.9 is older than the published 0.2.0, so a manifest that is read
    // properly must come out as available.
    const auto got = to_json(check_blocking(c.base, c.product, c.channel, "0.1.9", s));
    EXPECT_TRUE(got.starts_with(c.want)) << c.product << " " << c.channel << ": " << got;
  }
  // The 64-byte product is accepted (and simply not published).
  EXPECT_EQ(to_json(check_blocking(std::nullopt, std::string(64, 'a'), "stable", "0.1.9", s)),
            R"({"state":"invalid","reason":"HTTP 404"})");
  EXPECT_TRUE(peer_.logged("/upgrade/velk-brask-one-stable.json 200")) << peer_.access_log();
}

TEST_F(UpdateServer, CheckRefusesUntrustedPeerAndEndlessRedirects) {
  Settings untrusted = peer_.settings();
  // Without the CA file, get() leaves libcurl's own trust store in place, which does not hold the
  // certificate made for this run. The prefix expected below belongs to a failed exchange; an
  // answer from the server would have read HTTP and a status.
  untrusted.ca_file.clear();
  const auto got = check_blocking(std::nullopt, "velk-brask-one", "stable", "0.1.9", untrusted);
  ASSERT_TRUE(std::holds_alternative<Invalid>(got));
  EXPECT_TRUE(std::get<Invalid>(got).reason.starts_with("网络失败: ")) << std::get<Invalid>(got).reason;

  // Six redirects are one too many for the check; the download takes the same client.
  std::vector<UpdateProgress> events;
  auto r = download(peer_.base() + "/loop", digest_, peer_.settings(), &events);
  ASSERT_FALSE(r);
  // get() drops a redirect response when the exchange fails, so this counts as no response (下载失败)
  // and not as a broken body (下载中断).
  EXPECT_TRUE(r.error().starts_with("下载失败: ")) << r.error();
  EXPECT_NE(r.error().find("redirect"), std::string::npos) << r.error();

  // Nor does a package asked for over TLS come in the clear.
  r = download(peer_.base() + "/pkg/plain.deb", digest_, peer_.settings(), &events);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("下载失败: Unsupported protocol")) << r.error();
}

TEST_F(UpdateServer, CheckOfAStalledServerIsANetworkFailure) {
  // With 0 bytes let through, the relay takes the connection but the client never sees an answer,
  // not even for the TLS handshake.
  TcpRelay silent(peer_.port(), 0, TcpRelay::Mode::Stall);
  // The 300 ms are the limit on one wait for data. The progress callback that enforces it may run
  // only about once a second, so the test can take longer than the limit.
  auto s = peer_.settings(std::chrono::milliseconds(300));
  const auto got = check_blocking(silent.base(), "velk-brask-one", "stable", "0.1.9", s);
  ASSERT_TRUE(std::holds_alternative<Invalid>(got));
  EXPECT_TRUE(std::get<Invalid>(got).reason.starts_with("网络失败: ")) << std::get<Invalid>(got).reason;
}

TEST_F(UpdateServer, DownloadVerifiesAndReportsProgressInOrder) {
  fs::path old = dest();
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the download starts.
  std::ofstream(old) << "an older download";  // replaced, never consulted
  std::vector<UpdateProgress> events;
  // The digest is given in its loosest accepted form: spaces around it, a lower-case sha256:
  // prefix and upper-case hex digits. RefusalsBeforeAndAfterTheRequest holds the forms that go too
  // far.
  auto r = download(
      url(),
      "  sha256:" +
          [&] {
            std::string up = digest_;
            for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return up;
          }() +
          " ",
      peer_.settings(), &events);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dest().string());
  EXPECT_EQ(slurp(dest()), package_);
  EXPECT_FALSE(fs::exists(partial_path(dest())));
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].total, package_.size());
    // A step may not exceed one copy block; the first is measured from 0, as nothing was kept from
    // an earlier download.
    EXPECT_LE(events[i].downloaded - (i ? events[i - 1].downloaded : 0), kCopyBlock);
    if (i) {
      // Reports must grow strictly, so neither an empty step nor a repeated final report is
      // allowed.
      EXPECT_GT(events[i].downloaded, events[i - 1].downloaded);
    }
  }
  EXPECT_EQ(events.back(), (UpdateProgress{package_.size(), package_.size()}));
  EXPECT_EQ(to_json(events.back()), R"({"downloaded":300000,"total":300000})");
  // A fresh download also sends a Range, from byte 0, and so is answered 206 instead of 200.
  EXPECT_TRUE(peer_.logged(R"(/pkg/app-0.2.0.deb 206 "bytes=0-")")) << peer_.access_log();
}

TEST_F(UpdateServer, InterruptedDownloadResumesWithRange) {
  const auto s = peer_.settings();
  {
    // The connection breaks about half-way through the body.
    TcpRelay cut(peer_.port(), package_.size() / 2, TcpRelay::Mode::Cut);
    auto r = download(cut.base() + "/pkg/app-0.2.0.deb", digest_, s);
    ASSERT_FALSE(r);
    // The headers had arrived before the cut, hence the interrupted message and not the failed
    // one.
    EXPECT_TRUE(r.error().starts_with("下载中断: ")) << r.error();
  }
  // Read before the second download, which uses up the partial file. The size kept varies with how
  // much got through before the cut, so the test asserts bounds and not a number.
  const auto kept = fs::file_size(partial_path(dest()));
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, package_.size());

  std::vector<UpdateProgress> events;
  // The first attempt went through the relay and this one goes straight to the server. The partial
  // file is found by the destination path, so a different address still resumes it.
  auto r = download(url(), digest_, s, &events);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest()), package_);
  ASSERT_FALSE(events.empty());
  // Progress includes the bytes kept. With 100,000 kept, the first report would be above 100,000
  // and the request would read bytes=100000-.
  EXPECT_GT(events.front().downloaded, kept);
  EXPECT_EQ(events.back(), (UpdateProgress{package_.size(), package_.size()}));
  EXPECT_TRUE(peer_.logged("206 \"bytes=" + std::to_string(kept) + "-\"")) << peer_.access_log();
}

TEST_F(UpdateServer, StalledBodyKeepsThePartialFile) {
  // The read limit also runs while the connection and its TLS handshake are set up: it must stay
  // long next to what a loaded machine takes for those, or the stall is judged before any answer.
  TcpRelay stall(peer_.port(), 100'000, TcpRelay::Mode::Stall);
  auto r = download(stall.base() + "/pkg/app-0.2.0.deb", digest_, peer_.settings(std::chrono::seconds(3)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("下载中断: ")) << r.error();
  EXPECT_GT(fs::file_size(partial_path(dest())), 0u);

  // A server that never answers at all: no response, however soon the limit ends the wait.
  TcpRelay silent(peer_.port(), 0, TcpRelay::Mode::Stall);
  // A partial file from the first half is still there. The message depends on whether this
  // exchange got a response, not on what is on disk.
  r = download(silent.base() + "/pkg/app-0.2.0.deb", digest_, peer_.settings(std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("下载失败: ")) << r.error();
}

TEST_F(UpdateServer, CompletePartialFileAnswered416) {
  // The partial file already holds the whole package: the server answers 416 to its Range.
  std::ofstream(partial_path(dest()), std::ios::binary) << package_;
  std::vector<UpdateProgress> events;
  // The Range starts at byte 300,000 of a 300,000-byte package, which no byte satisfies. The file
  // on disk is then checked against the digest and becomes the result.
  auto r = download(url(), digest_, peer_.settings(), &events);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dest()), package_);
  // No body bytes were received, so there is nothing to report, even though the download succeeds.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(peer_.logged(" 416 ")) << peer_.access_log();

  // The same with a digest that does not match: the partial file goes.
  std::ofstream(partial_path(dest()), std::ios::binary) << package_;
  // The digest is well formed, so it passes the format check and fails only when compared with the
  // file. This path has its own message, different from the one after a normal download.
  r = download(url(), std::string(64, 'a'), peer_.settings());
  EXPECT_EQ(r, std::unexpected(std::string("半成品校验失败,请重新下载")));
  EXPECT_FALSE(fs::exists(partial_path(dest())));
}

TEST_F(UpdateServer, WrongDigestDeletesThePartialFile) {
  // Sixty-four hex digits, so the request is made and the mismatch shows up after the whole body
  // has arrived.
  const std::string wrong(64, '0');
  auto r = download(url(), wrong, peer_.settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sha256 校验失败: 期望 " + wrong + ", 实得 " + digest_);
  // If the full-length partial file stayed, the next attempt would ask for the range after its end
  // and fail on the same bytes again.
  EXPECT_FALSE(fs::exists(partial_path(dest())));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(UpdateServer, RefusalsBeforeAndAfterTheRequest) {
  const auto s = peer_.settings();
  struct Case {
    std::string url;
    std::string digest;
    std::string want;
  };
  // The digest rows fail before a request: empty, upper-case prefix, a space after the colon, and
  // 64 characters of which the last is not hex. The scheme must be lower case here, although the
  // check accepts HTTPS in capitals.
  const Case cases[] = {
      {url(), "", "校验值格式非法,拒绝下载"},
      {url(), "SHA256:" + digest_, "校验值格式非法,拒绝下载"},
      {url(), "sha256: " + digest_, "校验值格式非法,拒绝下载"},
      {url(), std::string(63, 'a') + "g", "校验值格式非法,拒绝下载"},
      {"HTTPS://127.0.0.1/x", digest_, "非法下载地址: HTTPS://127.0.0.1/x"},
      {"ftp://127.0.0.1/x", digest_, "非法下载地址: ftp://127.0.0.1/x"},
      {peer_.base() + "/pkg/missing.deb", digest_, "下载失败: HTTP 404"},
      // Nothing to resume, yet the server refuses the range: no verification road.
      {peer_.base() + "/pkg/refused.bin", digest_, "下载失败: HTTP 416"},
  };
  for (const auto& c : cases) {
    auto r = download(c.url, c.digest, s);
    // A success becomes "ok" and the path, so a case that wrongly passes shows up as a readable
    // mismatch.
    EXPECT_EQ(r ? std::string("ok ") + *r : r.error(), c.want) << c.url << " " << c.digest;
  }
  // Plain http reaches the server too (here an https port, so the exchange fails after connecting).
  auto r = download("http://127.0.0.1:" + std::to_string(peer_.port()) + "/pkg/app-0.2.0.deb", digest_, s);
  ASSERT_FALSE(r);
  // nginx answers plain http on a TLS port with 400. Getting a status at all shows that the
  // address was accepted and the request sent.
  EXPECT_EQ(r.error(), "下载失败: HTTP 400");
}

// Every check and every download leaves one record under the updater's target.
TEST_F(UpdateServer, OutcomesAreLogged) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;  // "LEVEL message key=value ..."
  };
  // The sink stays registered after the test ends, so its lambda shares ownership of Seen; a
  // reference to a local would dangle.
  auto seen = std::make_shared<Seen>();
  // Another test in the same process may already have installed the logger, and a global default
  // is set only when there is none.
  if (!velk::log::is_installed()) {
    ASSERT_TRUE(velk::log::set_global_default(velk::log::Filter{}, {}));
  }
  velk::log::set_filter(velk::log::Filter::parse("velk_update=info").value());
  velk::log::add_sink(velk::log::Level::Info, [seen](const velk::log::Record& r) {
    if (r.target != kLogTarget) return;
    std::string line = std::string(velk::log::level_name(r.level)) + " " + std::string(r.message);
    // std::get throws on another type, so this relies on the updater logging its fields as
    // strings.
    for (const auto& f : r.fields) line += " " + f.key + "=" + std::get<std::string>(f.value);
    std::lock_guard lock(seen->mu);
    seen->lines.push_back(std::move(line));
  });
  // Replaces the usual newer manifest with one of the running version, so the second check ends in
  // Latest.
  peer_.put("upgrade/velk-brask-one-stable.json", R"({"version":"0.1.9"})");
  const auto s = peer_.settings();
  // Refused for its channel before any request, yet it must leave a record too. The return values
  // are not needed here, since the log is what is tested.
  check_blocking(std::nullopt, "velk-brask-one", "dev", "0.1.9", s);
  check_blocking(std::nullopt, "velk-brask-one", "stable", "0.1.9", s);
  ASSERT_TRUE(download(url(), digest_, s));
  ASSERT_FALSE(download(url(), "x", s));
  velk::log::set_filter(velk::log::Filter{});

  std::lock_guard lock(seen->mu);
  // Four calls, four records, in call order. The exact comparison also fails on an extra record
  // under this target, and it fixes the level: INFO for a refused check, ERROR for a failed
  // download.
  EXPECT_EQ(seen->lines, (std::vector<std::string>{
                             R"(INFO 升级检查完成 state=Invalid { reason: "非法频道: dev" })",
                             "INFO 升级检查完成 state=Latest",
                             "INFO 更新包校验通过 path=" + dest().string(),
                             "ERROR 更新包下载失败 error=校验值格式非法,拒绝下载",
                         }));
}

}  // namespace
}  // namespace velk::update
