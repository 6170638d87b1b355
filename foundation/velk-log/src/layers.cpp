/*
 * Renders a log record as one text line and writes it to a size-limited file or to stderr. A sink
 * formats the record first, without a lock, and takes its mutex for the write alone. Fields follow
 * the message as key=value, and the key decides whether the value is shown. The file rotates just
 * before a write that would pass its limit, keeping one previous file, and copes with another
 * program rotating the same path.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "velk/log/setup.hpp"

namespace velk::log {
namespace {

// Line breaks inside a value are escaped, so it cannot split the log line. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 text readable.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::string s = fmt::format("{}", v);
  // 1e20 is formatted as "1e+20"; dropping the plus gives "1e20". The next step adds ".0" where
  // neither a point nor an exponent marks the number as a double, so 1.0 prints as "1.0" and not
  // "1".
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  out += s;
}

constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// One write may take just part of the bytes, so it loops over the rest, and repeats a call that a
// signal interrupted.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; a write that makes no progress would spin
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Credentials never reach a log line, even when a caller passes them by mistake. The test is
// on the key's spelling, so it errs towards hiding: "db_password" and "auth_token" are
// secrets, "token_id" (a channel token's number) is not.
bool is_secret_key(std::string_view key) {
  // Keys up to 64 bytes are lowered on the stack, longer ones in a string. Only A to Z change, so
  // the locale has no say in what counts as secret.
  char small[64];
  std::string large;
  char* low = small;
  if (key.size() > sizeof small) {
    large.resize(key.size());
    low = large.data();
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view k(low, key.size());
  constexpr std::string_view kParts[] = {"password",   "passwd",      "passphrase", "secret",
                                         "credential", "private_key", "api_key",    "authorization"};
  for (auto part : kParts)
    if (k.find(part) != std::string::npos) return true;
  return k == "token" || k.ends_with("_token");
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

void append_fields(std::string& out, std::span<const Field> fields) {
  for (const auto& f : fields) {
    out.push_back(' ');
    out += f.key;
    out.push_back('=');
    // Decided before the value is visited, so a secret is never formatted into the line. The key
    // itself stays visible.
    if (is_secret_key(f.key)) {
      out += "<redacted>";
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>)
            append_quoted(out, v);
          else if constexpr (std::is_same_v<T, bool>)
            out += v ? "true" : "false";
          else if constexpr (std::is_same_v<T, double>)
            append_double(out, v);
          else
            fmt::format_to(std::back_inserter(out), "{}", v);
        },
        f.value);
  }
}

std::string format_line(const Record& r, bool colour) {
  std::string out;
  out.reserve(96 + r.message.size());
  auto since = r.time.time_since_epoch();
  // Floor, not truncation, keeps the microseconds from going negative before 1970: -0.5 s splits
  // into -1 s and 500000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // The year has to fit the four-digit column; a time outside 0 to 9999 is written as unknown.
  if (::gmtime_r(&tt, &tm) != nullptr && tm.tm_year + 1900 <= 9999 && tm.tm_year + 1900 >= 0) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  } else {
    out += "<unknown time> ";
  }
  if (colour) out += level_colour(r.level);
  // Padded to five characters, so targets line up: " INFO" beside "ERROR".
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(r.level));
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += "\x1b[2m";
  out += r.target;
  out.push_back(':');
  if (colour) out += kReset;
  out.push_back(' ');
  out += r.message;
  append_fields(out, r.fields);
  out.push_back('\n');
  return out;
}

namespace {

int open_for_append(const std::filesystem::path& path) {
  int fd;
  do {
    // O_APPEND puts each write at the current end, even when another program writes the same file.
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::expected<std::shared_ptr<LogFile>, std::string> LogFile::open(const std::filesystem::path& path,
                                                                   std::uint64_t max_bytes) {
  const int fd = open_for_append(path);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // Starts from the size on disk, so what earlier runs wrote counts towards the limit.
  std::shared_ptr<LogFile> f(new LogFile(fd, path, max_bytes, size_of(fd)));
  return f;
}

std::filesystem::path LogFile::previous_path(const std::filesystem::path& path) {
  auto p = path;
  // Extends the file name rather than adding a path component: brask-one.log becomes
  // brask-one.log.1.
  p += ".1";
  return p;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Under mu_. Another program logging to the same file may have rotated it already: its new
// file is then ours too, and is rotated only when it is itself full.
void LogFile::make_room(std::size_t line) {
  // A limit of 0 turns rotation off. An empty file takes a line of any length, since rotating
  // would not make more room for it.
  if (max_bytes_ == 0 || size_ == 0 || size_ + line <= max_bytes_) return;
  struct stat ours {};
  struct stat named {};
  // Moved means that the path is gone or names a different file. Inode numbers are unique per
  // device only, so both are compared.
  const bool moved = ::fstat(fd_, &ours) == 0 &&
                     (::stat(path_.c_str(), &named) != 0 || named.st_ino != ours.st_ino || named.st_dev != ours.st_dev);
  if (!moved || static_cast<std::uint64_t>(named.st_size) + line > max_bytes_) {
    ::rename(path_.c_str(), previous_path(path_).c_str());
  }
  // The new file is opened before the old one is closed, so fd_ stays usable if the open fails.
  const int fd = open_for_append(path_);
  if (fd < 0) {
    size_ = 0;  // goes on in the old file; tries again after another max_bytes
    return;
  }
  ::close(fd_);
  fd_ = fd;
  size_ = size_of(fd_);
}

void LogFile::write(std::string_view bytes) {
  // Held across the size check, the write and the count, so two threads cannot both rotate for the
  // same full file.
  std::lock_guard lk(mu_);
  make_room(bytes.size());
  write_all(fd_, bytes);
  size_ += bytes.size();
}

Sink file_sink(std::shared_ptr<LogFile> file) {
  // The sink shares ownership, so the file stays open while a copy of the sink exists.
  return [file = std::move(file)](const Record& r) { file->write(format_line(r, false)); };
}

bool console_wants_colour() {
  const char* nc = std::getenv("NO_COLOR");
  if (nc != nullptr && *nc != '\0') return false;
  return ::isatty(STDERR_FILENO) == 1;
}

Sink console_sink() {
  bool colour = console_wants_colour();
  // Sinks are copied into each published set-up; through the shared pointer the copies use one
  // mutex and their lines do not mix.
  auto mu = std::make_shared<std::mutex>();
  return [colour, mu](const Record& r) {
    auto line = format_line(r, colour);
    std::lock_guard lk(*mu);
    write_all(STDERR_FILENO, line);
  };
}

}  // namespace velk::log
