/*
 * Downloads a package into a ".part" file beside its destination and gives it the final name only
 * once its SHA-256 digest matches. download() checks its arguments, measures what an earlier call
 * left and asks for the rest; PackageSink then chooses between resuming, starting over and
 * stopping when the response starts, and writes, hashes and reports each piece. finish() has to
 * run after the exchange, because it closes the file, compares digests and renames. An interrupted
 * transfer keeps its partial file for the next call, while a digest mismatch deletes it.
 */
#include "http.hpp"

#include <velk/log/log.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace velk::update {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// unique_ptr skips its deleter for null, so a failed fopen can be held in a File and tested like a
// pointer.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const fs::path& p, const char* mode) { return File(std::fopen(p.c_str(), mode)); }

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Running SHA-256 over any number of updates. hex() finalises the context, so it is called once
// per object and no update may follow it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    return hex_digest(out);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// Feeds the whole file into `sha` in copy blocks. Error: the errno of the failed read.
std::expected<void, int> hash_file(std::FILE* f, Sha256& sha) {
  std::vector<char> buf(kCopyBlock);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) sha.update(buf.data(), n);
    // fread comes back short only at the end of the file or on an error, and ferror tells the two
    // apart. A file whose size is an exact multiple of the block takes one more read, which
    // returns 0.
    if (n < buf.size()) {
      if (std::ferror(f)) return std::unexpected(errno != 0 ? errno : EIO);
      return {};
    }
  }
}

// A decimal u64 with an optional leading "+", white space around it allowed.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // from_chars accepts no plus sign, so it is taken off first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing characters and values beyond 64 bits both give nothing: "12x" and "*" are no numbers
  // here.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The expected digest in lower case, or nothing when it is not 64 hexadecimal digits.
std::optional<std::string> normalise_digest(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The prefix is matched in lower case only, and the 64 digits are counted after it is gone.
  if (s.starts_with("sha256:")) s.remove_prefix(7);
  if (s.size() != 64) return std::nullopt;
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

// The copy of one response into the partial file; decides on the response as it starts.
class PackageSink : public http::BodySink {
 public:
  PackageSink(const ProgressSink& progress, fs::path partial, fs::path dest, std::string expected,
              std::uint64_t resumed)
      : progress_(progress),
        partial_(std::move(partial)),
        dest_(std::move(dest)),
        expected_(std::move(expected)),
        resumed_(resumed) {}

  // Whenever this returns false, either error_ or finished_ has been set, and finish() depends on
  // that to tell a failure from a package that was already complete.
  bool start(const http::Response& r) override {
    // With 500 bytes on disk and a 500-byte package, the request for bytes from 500 on has nothing
    // to return and the server answers 416. The digest then decides: a match makes the partial
    // file the result, a mismatch deletes it so that the next call starts from zero.
    if (r.status == 416 && resumed_ > 0) {
      // The partial file may already hold the whole package.
      if (!open_file(partial_, "rb")) return fail(fmt::format("半成品打开失败: {}", os_error(errno)));
      auto digest = file_sha256(partial_);
      if (!digest) return fail(digest.error());
      if (*digest != expected_) {
        std::error_code ignored;
        fs::remove(partial_, ignored);
        return fail("半成品校验失败,请重新下载");
      }
      finished_ = true;
      return false;
    }
    if (r.status >= 400) return fail(fmt::format("下载失败: HTTP {}", r.status));

    // A server may ignore the Range header and send the whole package with status 200. The old
    // bytes are then overwritten and counting starts at 0.
    const bool resume = r.status == 206 && resumed_ > 0;
    const std::uint64_t base = resume ? resumed_ : 0;
    total_ = 0;
    std::optional<std::uint64_t> from_range;
    if (const auto* range = r.header("content-range")) {
      if (const auto slash = range->find('/'); slash != std::string::npos) {
        std::string_view rest = std::string_view(*range).substr(slash + 1);
        from_range = read_u64(rest.substr(0, rest.find('/')));
      }
    }
    // The full size after the slash is preferred: "bytes 100-199/200" gives 200. With "*" there or
    // no such header, the bytes already held plus the content length are used, here 100 + 100 =
    // 200. If that is missing too, total is just the bytes already held.
    if (from_range) {
      total_ = *from_range;
    } else {
      const auto* length = r.header("content-length");
      total_ = base + (length ? read_u64(*length).value_or(0) : 0);
    }

    if (resume) {
      File in = open_file(partial_, "rb");
      if (!in) return fail(fmt::format("半成品打开失败: {}", os_error(errno)));
      // The digest covers the whole package, so the bytes from earlier calls have to pass through
      // sha_ before the new ones are appended.
      if (auto hashed = hash_file(in.get(), sha_); !hashed)
        return fail(fmt::format("半成品读取失败: {}", os_error(hashed.error())));
      in.reset();
      out_ = open_file(partial_, "ab");
    } else {
      out_ = open_file(partial_, "wb");
    }
    if (!out_) return fail(fmt::format("创建半成品失败: {}", os_error(errno)));
    downloaded_ = base;
    return true;
  }

  bool data(std::span<const char> bytes) override {
    // The stream buffers, so a full disk may show up only when finish() closes the file.
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_.get()) != bytes.size()) {
      return fail(fmt::format("写盘失败: {}", os_error(errno)));
    }
    sha_.update(bytes.data(), bytes.size());
    downloaded_ += bytes.size();
    if (progress_) progress_(UpdateProgress{downloaded_, total_});
    return true;
  }

  // After the exchange: close, verify, and give the file its name.
  std::expected<std::string, std::string> finish(const http::Outcome& outcome) {
    // The sink's own error comes first, since it names the cause more closely than the outcome of
    // an exchange the sink itself stopped.
    if (error_) return std::unexpected(*error_);
    if (!finished_) {
      if (!outcome.response) return std::unexpected(fmt::format("下载失败: {}", outcome.error));
      // The partial file is left in place here, and its size becomes the start of the next call's
      // range.
      if (!outcome.ok()) return std::unexpected(fmt::format("下载中断: {}", outcome.error));
      // Buffered bytes reach the disk here; a failure is a failed write.
      if (out_ && std::fclose(out_.release()) != 0)
        return std::unexpected(fmt::format("写盘失败: {}", os_error(errno)));
      const std::string actual = sha_.hex();
      if (actual != expected_) {
        std::error_code ignored;
        // Without this removal the next call would resume on top of the bad bytes and fail again.
        fs::remove(partial_, ignored);
        return std::unexpected(fmt::format("sha256 校验失败: 期望 {}, 实得 {}", expected_, actual));
      }
    }
    std::error_code ec;
    // The partial file sits in the same directory as the destination, so this is a plain rename
    // that replaces an existing file in one step.
    fs::rename(partial_, dest_, ec);
    if (ec) return std::unexpected(fmt::format("落名失败: {}", os_error(ec.value())));
    return dest_.string();
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Held by reference: the caller's function must outlive the sink.
  const ProgressSink& progress_;
  fs::path partial_;
  fs::path dest_;
  std::string expected_;
  std::uint64_t resumed_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t total_ = 0;
  Sha256 sha_;
  File out_;
  std::optional<std::string> error_;
  bool finished_ = false;  // the 416 road verified the partial file
};

std::expected<std::string, std::string> download(const ProgressSink& progress, std::string_view url,
                                                 std::string_view sha256, const fs::path& dest,
                                                 const Settings& settings) {
  auto expected = normalise_digest(sha256);
  if (!expected) return std::unexpected("校验值格式非法,拒绝下载");
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected(fmt::format("非法下载地址: {}", url));

  const fs::path partial = partial_path(dest);
  std::error_code ec;
  std::uint64_t resumed = 0;
  // A missing file or an unreadable size both count as nothing to resume.
  if (fs::exists(partial, ec)) {
    const auto size = fs::file_size(partial, ec);
    resumed = ec ? 0 : size;
  }

  http::Request req;
  req.url = std::string(url);
  // Sent for a fresh download too, as "bytes=0-". A 206 answer to that is no resume, because
  // start() also wants resumed_ above 0.
  req.headers.push_back(fmt::format("Range: bytes={}-", resumed));
  req.limits = settings.download;
  req.settings = &settings;
  PackageSink sink(progress, partial, dest, std::move(*expected), resumed);
  auto outcome = http::get(req, sink);
  return sink.finish(outcome);
}

}  // namespace

std::string to_json(const UpdateProgress& p) {
  return fmt::format(R"({{"downloaded":{},"total":{}}})", p.downloaded, p.total);
}

std::expected<fs::path, std::string> update_cache_dir(std::string_view app_id) {
  fs::path cache;
  // A relative XDG_CACHE_HOME is ignored, and the search goes on to HOME and then the user
  // database. The directory is only named here, not created.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    cache = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    cache = fs::path(h) / ".cache";
  } else if (const passwd* pw = ::getpwuid(::getuid());
             pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    cache = fs::path(pw->pw_dir) / ".cache";
  } else {
    return std::unexpected("缓存目录不可用: unknown path");
  }
  return cache / std::string(app_id) / std::string(kCacheDirName);
}

std::string clean_file_name(std::string_view filename) {
  // Both separators count, whatever the platform: "a\b/.my app.deb." becomes ".my app.deb.", then
  // ".myapp.deb." after filtering and "myapp.deb" after trimming.
  if (const auto cut = filename.find_last_of("/\\"); cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string out;
  for (char c : filename) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += c;
    }
  }
  const auto first = out.find_first_not_of('.');
  // Reached for an empty result as well as one made of dots alone, such as ".." or "pkg/".
  if (first == std::string::npos) return std::string(kFallbackFileName);
  out = out.substr(first, out.find_last_not_of('.') - first + 1);
  return out;
}

fs::path partial_path(const fs::path& dest) {
  fs::path p = dest;
  // Only the last extension is replaced: "app.tar.gz" gives "app.tar.part". Destinations that
  // differ only in that extension therefore share one partial file.
  p.replace_extension(".part");
  return p;
}

std::string hex_digest(std::span<const std::uint8_t, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    // High half first, so 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  File f = open_file(path, "rb");
  if (!f) return std::unexpected(fmt::format("打开失败: {}", os_error(errno)));
  Sha256 sha;
  if (auto r = hash_file(f.get(), sha); !r) return std::unexpected(fmt::format("读取失败: {}", os_error(r.error())));
  return sha.hex();
}

std::expected<std::string, std::string> download_blocking(const ProgressSink& progress, std::string_view url,
                                                          std::string_view sha256, const fs::path& dest,
                                                          const Settings& settings) {
  auto result = download(progress, url, sha256, dest, settings);
  if (result) {
    velk::log::info_fields(kLogTarget, "更新包校验通过", {{"path", *result}});
  } else {
    velk::log::error_fields(kLogTarget, "更新包下载失败", {{"error", result.error()}});
  }
  return result;
}

}  // namespace velk::update
