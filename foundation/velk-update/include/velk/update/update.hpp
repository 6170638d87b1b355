// The updater's blocking work: the manifest check, the resumable verified package download, and
// the hand-offs to the desktop (opening links, showing files). Everything here blocks its caller
// and is meant for the runtime's pool for blocking work, except the hand-offs, which start their
// helper process and answer from a thread of their own.
#pragma once

#include "velk/update/manifest.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::update {

inline constexpr std::string_view kLogTarget = "velk_update::desktop";
inline constexpr std::string_view kProgressEvent = "update:progress";
inline constexpr std::string_view kCacheDirName = "velk-updates";
inline constexpr std::string_view kFallbackFileName = "velk-update.bin";
// Used when neither the environment nor the caller names an update server.
inline constexpr std::string_view kBuiltInBase = "https://updates.brask-one.org";
// A manifest is a few kilobytes; anything beyond this is not read as one.
inline constexpr std::size_t kManifestBodyLimit = 1 << 20;
inline constexpr std::size_t kCopyBlock = 65536;

inline constexpr std::string_view kApplyText =
    "一键更新目前仅 Windows 免安装版;macOS 请下载包解压覆盖旧 .app,Linux 双击 .deb 安装";

// Time limits of one HTTP exchange: per connection attempt, and per wait for data (no byte
// received for this long ends the exchange).
struct HttpLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
};

struct Settings {
  // Base address of the update server when a check names none.
  std::string default_base{kBuiltInBase};
  // A PEM bundle that replaces the system's trust store (a private update server, tests); empty:
  // the system's. Peer and host verification stay on either way.
  std::string ca_file;
  HttpLimits check{std::chrono::seconds(8), std::chrono::seconds(15)};
  HttpLimits download{std::chrono::seconds(15), std::chrono::seconds(60)};

  // BRASK_UPDATE_BASE (default base) and BRASK_UPDATE_CA_FILE (trust bundle) when set.
  static Settings from_environment();
};

// ---- check ----

// Fetches "{base}/upgrade/{product}-{channel}.json" and judges it against `current`. Never fails
// otherwise: every problem is an Invalid result. Logs "升级检查完成" once per call.
CheckResult check_blocking(const std::optional<std::string>& base, std::string_view product, std::string_view channel,
                           std::string_view current, const Settings& settings);

// ---- download ----

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool operator==(const UpdateProgress&) const = default;
};
// {"downloaded":N,"total":N}
std::string to_json(const UpdateProgress& p);

using ProgressSink = std::function<void(const UpdateProgress&)>;

// "$XDG_CACHE_HOME/{app_id}/velk-updates" (default ~/.cache). Error: "缓存目录不可用: {}".
std::expected<std::filesystem::path, std::string> update_cache_dir(std::string_view app_id);
// The last path component of `filename`, reduced to [A-Za-z0-9._-] without leading or trailing
// dots; "velk-update.bin" when nothing is left.
std::string clean_file_name(std::string_view filename);
// The destination with its last extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& dest);

// Downloads `url` into the partial file beside `dest`, resuming what an earlier call left there,
// reports progress once per body read, checks the SHA-256 digest and renames the file to `dest`.
// Answers `dest` or one error text. Logs the outcome.
std::expected<std::string, std::string> download_blocking(const ProgressSink& progress, std::string_view url,
                                                          std::string_view sha256, const std::filesystem::path& dest,
                                                          const Settings& settings);

std::string hex_digest(std::span<const std::uint8_t, 32> digest);
// Error: "打开失败: {}" or "读取失败: {}".
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

// ---- hand-offs ----

// Called once: nullopt when the helper started and did not fail within the grace period, else
// the error text.
using HandOffDone = std::function<void(std::optional<std::string>)>;

// A failure of the helper (start failure, or non-zero exit) reported within this time.
inline constexpr std::chrono::milliseconds kHandOffGrace{2000};

// "https://" or "http://" links only ("非法链接: {}"); `xdg-open` with the link as its only
// argument, detached. Failure: "打开链接失败: {}". `done` may run before this returns.
void open_link(const std::string& url, HandOffDone done);
// Shows the file in the file manager: the FileManager1 ShowItems call over the session bus,
// else `xdg-open` of its folder. The path is made absolute first. Failure: "打开目录失败: {}".
void reveal_path(const std::string& path, HandOffDone done);

}  // namespace velk::update
