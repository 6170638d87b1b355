#include "velk/files/replace.hpp"
#include "velk/core/utf8.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace velk::files {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The longest name a file in `dir` can have.
std::size_t name_max(const fs::path& dir) {
  const long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

constexpr std::size_t kSiblingOverhead = 1 + 1 + kSiblingHexDigits + kSiblingSuffix.size();

// The part of the target's name that its siblings carry: shortened so that any name that fits
// the directory gets a sibling that fits too.
std::string_view sibling_stem(const fs::path& dir, std::string_view target_name) {
  const std::size_t limit = name_max(dir);
  return core::utf8_prefix(target_name, limit > kSiblingOverhead ? limit - kSiblingOverhead : 0);
}

fs::path in_dir(const fs::path& dir, const std::string& name) { return dir.empty() ? fs::path(name) : dir / name; }

std::string random_sibling_name(std::string_view stem) {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) {
    static std::uint64_t fallback = static_cast<std::uint64_t>(::getpid()) * 2654435761u;
    r = fallback += 0x9E3779B97F4A7C15ull;
  }
  return fmt::format(".{}.{:012x}{}", stem, r & 0xFFFFFFFFFFFFull, kSiblingSuffix);
}

// The file a save lands in: a symbolic link is followed to its final target (which need not
// exist yet), so that the link stays a link and the file it names gets the new content.
fs::path resolve_links(const fs::path& target) {
  constexpr int kMaxHops = 40;  // the kernel's own limit
  fs::path current(target);
  for (int hop = 0; hop < kMaxHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) break;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current;
}

// Makes a rename in `dir` durable. Some file systems cannot sync a directory: nothing to do then.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

int write_all(int fd, std::span<const std::uint8_t> data) {
  const auto* p = data.data();
  std::size_t size = data.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The content, the mode and a flush to disk.
int fill(int fd, std::span<const std::uint8_t> data, const fs::path& target, const ReplaceOptions& options) {
  if (const int err = write_all(fd, data); err != 0) return err;
  if (options.keep_target_mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

bool unnamed_files_unsupported(int err) {
  // EISDIR: kernels older than the flag take it for O_DIRECTORY.
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

constexpr int kNameAttempts = 16;

// A sibling that is ours alone: the complete, flushed content in an unnamed file, named only
// now. The lock is taken before the name exists, so no other save ever sees it unlocked.
// Answers the name, or errno; ENOTSUP when the system cannot give the file a name this way.
std::expected<fs::path, int> name_unnamed(int fd, const fs::path& dir, std::string_view stem) {
  if (::flock(fd, LOCK_EX) != 0) return std::unexpected(errno);
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const fs::path name = in_dir(dir, random_sibling_name(stem));
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno == EEXIST) continue;
    // No /proc, or a file system that refuses links: the named way instead.
    if (errno == ENOENT || errno == EPERM || errno == EXDEV || errno == EMLINK) return std::unexpected(ENOTSUP);
    return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// The named way: the sibling exists (locked at once) while it is written.
std::expected<fs::path, int> write_named(Fd& fd, const fs::path& dir, std::string_view stem, mode_t mode,
                                         std::span<const std::uint8_t> data, const fs::path& target,
                                         const ReplaceOptions& options) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const fs::path name = in_dir(dir, random_sibling_name(stem));
    fd.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd.fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    int err = ::flock(fd.fd, LOCK_EX) == 0 ? 0 : errno;
    // Until the lock, the new name looked stale to another save, which may have removed it:
    // then it is no longer ours, and another name is taken.
    struct stat held {};
    struct stat named {};
    if (err == 0 && (::fstat(fd.fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
                     held.st_ino != named.st_ino)) {
      fd.reset();
      continue;
    }
    if (err == 0) err = fill(fd.fd, data, target, options);
    if (err != 0) {
      ::unlink(name.c_str());
      fd.reset();
      return std::unexpected(err);
    }
    return name;
  }
  return std::unexpected(EEXIST);
}

}  // namespace

bool is_sibling_name(const fs::path& dir, std::string_view target_name, std::string_view name) {
  const std::string_view stem = sibling_stem(dir, target_name);
  if (name.size() != stem.size() + kSiblingOverhead) return false;
  if (name[0] != '.' || name.substr(1, stem.size()) != stem || name[1 + stem.size()] != '.') return false;
  const std::string_view hex = name.substr(2 + stem.size(), kSiblingHexDigits);
  for (const char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.ends_with(kSiblingSuffix);
}

std::size_t remove_stale_siblings(const fs::path& target) {
  const fs::path dir = target.parent_path();
  const std::string target_name = target.filename().string();
  if (target_name.empty() || target_name == "." || target_name == "..") return 0;
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_sibling_name(dir, target_name, name)) continue;
    const fs::path path = in_dir(dir, std::string(name));
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) continue;
    // A live save holds its sibling locked until the rename.
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // Still the file we locked: it may have been renamed away and the name taken again.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

std::expected<void, ReplaceError> replace_file(const fs::path& path, std::span<const std::uint8_t> data,
                                               const ReplaceOptions& options) {
  auto failed = [](ReplaceError::Step step, int err) { return std::unexpected(ReplaceError{step, err}); };
  const fs::path target = options.follow_links ? resolve_links(path) : path;
  const std::string base = target.filename().string();
  // A target that names no file (empty, a directory, "." or "..") has no sibling: the write fails
  // the way writing to it does. Opened without O_CREAT so that nothing can come into being.
  if (base.empty() || base == "." || base == "..") {
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    const int err = probe < 0 ? errno : EISDIR;
    if (probe >= 0) ::close(probe);
    return failed(ReplaceError::Step::Write, err);
  }
  const fs::path dir = target.parent_path();
  const std::string_view stem = sibling_stem(dir, base);
  remove_stale_siblings(target);

  Fd fd;
  if (options.unnamed) fd.fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, options.mode);
  std::optional<fs::path> sibling;
  if (!options.unnamed) {
    // straight to the named way
  } else if (fd.fd >= 0) {
    if (const int err = fill(fd.fd, data, target, options); err != 0) return failed(ReplaceError::Step::Write, err);
    auto named = name_unnamed(fd.fd, dir, stem);
    if (named)
      sibling = std::move(*named);
    else if (named.error() != ENOTSUP)
      return failed(ReplaceError::Step::Write, named.error());
    else
      fd.reset();
  } else if (!unnamed_files_unsupported(errno)) {
    return failed(ReplaceError::Step::Write, errno);
  }
  if (!sibling) {
    auto named = write_named(fd, dir, stem, options.mode, data, target, options);
    if (!named) return failed(ReplaceError::Step::Write, named.error());
    sibling = std::move(*named);
  }
  if (::rename(sibling->c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(sibling->c_str());
    return failed(ReplaceError::Step::Rename, err);
  }
  fd.reset();  // releases the lock; the name it guarded is gone
  sync_directory(dir);
  return {};
}

}  // namespace velk::files
