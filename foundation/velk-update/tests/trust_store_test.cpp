// The bundle of BRASK_UPDATE_CA_FILE replaces the system's trust store: a server whose certificate
// chains to an authority outside the bundle is refused, even when the system would trust it. Nothing
// is installed into the system's store: the system half runs in a mount namespace of its own, where
// the CA folder and bundle this libcurl was built with hold the test's authority.
#include "https_peer.hpp"

#include <velk/update/manifest.hpp>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace velk::update {
namespace {

using testing::HttpsPeer;
using testing::TestCa;

constexpr std::string_view kNetworkFailure = R"("reason":"网络失败: )";

fs::path run_dir() {
  fs::path d = fs::temp_directory_path() / ("velk-trust-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The CA folder and bundle this libcurl uses when none is set.
std::pair<std::string, std::string> curl_defaults() {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  char* path = nullptr;
  char* bundle = nullptr;
  curl_easy_getinfo(h.get(), CURLINFO_CAPATH, &path);
  curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &bundle);
  return {path ? path : "", bundle ? bundle : ""};
}

// The server's certificate is signed by `ours_`; `other_` signs nothing here.
class TrustStore : public ::testing::Test {
 protected:
  ~TrustStore() override { fs::remove_all(dir_); }

  std::string check(const std::string& ca_file) {
    Settings s = peer_.settings();
    s.ca_file = ca_file;
    return to_json(check_blocking(std::nullopt, "velk-brask-one", "stable", "0.1.9", s));
  }

  fs::path dir_ = run_dir();
  TestCa ours_{dir_, "ours"};
  TestCa other_{dir_, "other"};
  HttpsPeer peer_{&ours_};
};

TEST_F(TrustStore, OnlyTheBundlesAuthoritiesAreTrusted) {
  // No manifest is published: reaching the server answers HTTP 404.
  EXPECT_EQ(check(ours_.cert_file().string()), R"({"state":"invalid","reason":"HTTP 404"})");
  EXPECT_NE(check(other_.cert_file().string()).find(kNetworkFailure), std::string::npos);
}

TEST_F(TrustStore, BundleReplacesTheSystemStore) {
  const auto [system_path, system_bundle] = curl_defaults();
  ASSERT_FALSE(system_path.empty()) << "this libcurl names no CA folder";
  // The namespace's system store: our authority, in the folder (by its hash) and in the bundle.
  const fs::path certs = dir_ / "system-certs";
  fs::create_directories(certs);
  fs::copy_file(ours_.cert_file(), certs / "ours-ca.pem");
  {
    std::ifstream in(ours_.cert_file());
    std::ofstream(certs / "bundle.crt") << in.rdbuf();
  }
  ASSERT_EQ(std::system(("openssl rehash '" + certs.string() + "' >/dev/null 2>&1").c_str()), 0);
  const bool bundle_inside = !system_bundle.empty() && fs::path(system_bundle).parent_path() == system_path;
  if (bundle_inside) fs::copy_file(certs / "bundle.crt", certs / fs::path(system_bundle).filename());
  std::string mount_bundle = "true";
  if (!system_bundle.empty() && !bundle_inside && fs::exists(system_bundle))
    mount_bundle = "mount --bind '" + (certs / "bundle.crt").string() + "' '" + system_bundle + "'";

  // First without a bundle (the system store, which trusts our authority here), then with the
  // other authority's bundle, which must be the whole store.
  const std::string probe = VELK_UPDATE_TRUST_PROBE;
  const std::string cmd = "unshare --user --map-root-user --mount sh -c \"mount --bind '" + certs.string() + "' '" +
                          system_path + "' && " + mount_bundle + " && '" + probe + "' '" + peer_.base() + "' && '" +
                          probe + "' '" + peer_.base() + "' '" + other_.cert_file().string() + "'\" 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  const int status = ::pclose(out);
  std::istringstream lines(text);
  std::string system_answer, bundle_answer;
  std::getline(lines, system_answer);
  std::getline(lines, bundle_answer);
  if (status != 0 && !system_answer.starts_with("{")) GTEST_SKIP() << "no mount namespace here: " << text;
  ASSERT_EQ(status, 0) << text;
  EXPECT_EQ(system_answer, R"({"state":"invalid","reason":"HTTP 404"})") << "the namespace's store did not trust us";
  EXPECT_NE(bundle_answer.find(kNetworkFailure), std::string::npos) << bundle_answer;
}

}  // namespace
}  // namespace velk::update
