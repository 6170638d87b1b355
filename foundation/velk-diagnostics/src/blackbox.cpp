/*
 * Keeps recent log records in a bounded in-memory ring and appends the same records as JSON lines
 * to a size-limited, rotating file. Blackbox::record cleans and shortens the text, then push
 * stores the record in the ring and adds its line to the writer's buffer, which flush writes out.
 * The ring and the writer have separate mutexes, and neither is held while the other is being
 * acquired. At construction the end of the existing file is parsed for the previous run before the
 * same file is opened for appending. panic_record bypasses the buffer and writes its line through
 * a descriptor of its own.
 */
#include "velk/diag/blackbox.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "text.hpp"
#include "velk/core/utf8.hpp"
#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"
#include "velk/log/setup.hpp"

namespace velk::diag {
namespace {

// dropped_key compares whole names without regard to ASCII case, so "Payload" matches while
// "payload_len" does not.
constexpr std::string_view kByteLikeKeys[] = {"raw", "bytes", "hex", "payload", "frame", "packet", "data"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Folds only A to Z, so the result does not depend on the locale; bytes outside ASCII must match
// exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool dropped_key(std::string_view key) {
  for (auto k : kByteLikeKeys)
    if (iequals_ascii(key, k)) return true;
  return log::is_secret_key(key);
}

// Never let credentials reach the blackbox (and through it the report), even when a caller
// logs them by mistake or inside a nested value.
void drop_secrets(json::Value& v) {
  if (auto* o = v.as_object()) {
    json::Object kept;
    // The key is tested before it is moved out. Recursion starts only after the kept members are
    // back in place, so nothing under a removed key is visited.
    for (auto& m : *o)
      if (!log::is_secret_key(m.key)) kept.push_back(std::move(m.key), std::move(m.value));
    *o = std::move(kept);
    for (auto& m : *o) drop_secrets(m.value);
  } else if (auto* a = v.as_array()) {
    for (auto& e : *a) drop_secrets(e);
  }
}

// Text from peers or the system may hold invalid UTF-8; the file and the answers are text.
std::string valid_text(std::string_view s) { return text::valid_utf8(s) ? std::string(s) : text::lossy_utf8(s); }

void make_valid_text(json::Value& v) {
  if (const auto* str = v.as_string()) {
    // The lossy copy is complete before v is assigned, which matters because str points into v.
    if (!text::valid_utf8(*str)) v = json::Value(text::lossy_utf8(*str));
  } else if (auto* o = v.as_object()) {
    for (auto& m : *o) {
      if (!text::valid_utf8(m.key)) m.key = text::lossy_utf8(m.key);
      make_valid_text(m.value);
    }
  } else if (auto* a = v.as_array()) {
    for (auto& e : *a) make_valid_text(e);
  }
}

// A generic JSON value: object members by ascending key bytes, last of repeated keys kept.
void normalize(json::Value& v) {
  if (auto* o = v.as_object()) {
    // Sorting comes before the recursion, so a value discarded as a duplicate is not normalized
    // first.
    o->sort_and_dedup();
    for (auto& m : *o) normalize(m.value);
  } else if (auto* a = v.as_array()) {
    for (auto& e : *a) normalize(e);
  }
}

// O_APPEND sends each write to the current end of the file, which matters because panic_record
// opens the path again while the writer may still have it open. O_NOFOLLOW makes the open fail
// when the last path component is a symbolic link, and O_CLOEXEC keeps the descriptor out of
// executed child programs.
int open_append(const std::filesystem::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A write may accept only part of the bytes, so the loop continues with the remainder. On failure
// a prefix may already be in the file. A result of 0 counts as failure, since retrying it could
// loop forever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Answers 0 when the length cannot be read, so the size limit then counts only from the bytes
// written afterwards.
std::uint64_t file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// ---- record ----

json::Value BlackboxRecord::to_ordered_object() const {
  // Members keep this push order in the file line and in the diag_blackbox answer. "fields" is
  // left out when there are none, which parse_line accepts for objects.
  json::Object o;
  o.reserve(5);
  o.push_back("t_ms", json::Value(t_ms));
  o.push_back("lvl", json::Value(lvl));
  o.push_back("target", json::Value(target));
  o.push_back("msg", json::Value(msg));
  if (fields) o.push_back("fields", *fields);
  return json::Value(std::move(o));
}

// The pushes are already in ascending key order and nothing sorts them here, so a new member has
// to be inserted at its alphabetical place.
json::Value BlackboxRecord::to_sorted_object() const {
  json::Object o;
  o.reserve(5);
  if (fields) o.push_back("fields", *fields);
  o.push_back("lvl", json::Value(lvl));
  o.push_back("msg", json::Value(msg));
  o.push_back("t_ms", json::Value(t_ms));
  o.push_back("target", json::Value(target));
  return json::Value(std::move(o));
}

json::Value BlackboxRecord::to_json(std::span<const BlackboxRecord> records) {
  json::Array a;
  a.reserve(records.size());
  for (const auto& r : records) a.push_back(r.to_sorted_object());
  return json::Value(std::move(a));
}

// A record that cannot be serialized gives nullopt instead of an exception; push then leaves it
// out of the file although it is already in the ring.
std::optional<std::string> BlackboxRecord::write_json_line() const {
  try {
    return json::write(to_ordered_object());
  } catch (...) {
    return std::nullopt;
  }
}

// ---- helpers ----

namespace blackbox {

// Uses the wall clock so that times compare across runs. It can jump backwards, which push allows
// for; a time before 1970 becomes 0.
std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Scans for maximal runs of hex digits. A run of 32 or more becomes a marker with its length, so
// 40 digits turn into "[hex:40]", while a short run such as the "bad" in a word is copied as it
// is.
std::string render_hex(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (!is_hex(s[i])) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && is_hex(s[j])) ++j;
    std::size_t run = j - i;
    if (run >= 32) {
      fmt::format_to(std::back_inserter(out), "[hex:{}]", run);
      i = j;
      continue;
    }
    out.append(s.substr(i, run));
    std::size_t pairs = run / 2;
    if (pairs >= 1) {
      std::size_t k = j;
      // Each step takes a space and two digits, three bytes in all. The bound k + 3 <= n covers
      // those reads, and k + 3 == n is tested before s[k + 3] because that index would lie past
      // the end.
      while (k + 3 <= n && s[k] == ' ' && is_hex(s[k + 1]) && is_hex(s[k + 2]) && (k + 3 == n || s[k + 3] != '"')) {
        ++pairs;
        k += 3;
      }
      if (pairs > 15) {
        fmt::format_to(std::back_inserter(out), "[hexbytes:{}]", pairs);
        i = k;
        continue;
      }
    }
    i = j;
  }
  return out;
}

// The cut goes through utf8_prefix so that it does not split a character. The ellipsis adds three
// bytes, so a shortened text can be up to kMessageCutBytes + 3 bytes long.
std::string shorten(std::string_view s) {
  if (s.size() <= kMessageCutBytes) return std::string(s);
  std::string out(core::utf8_prefix(s, kMessageCutBytes));
  out += "\xE2\x80\xA6";
  return out;
}

std::optional<json::Value> render_fields(json::Value v) {
  if (!v.is_object()) return v;
  json::Object kept;
  for (auto& m : v.get_object()) {
    if (!dropped_key(m.key)) kept.push_back(m.key, m.value);
  }
  // When filtering leaves nothing the answer is nullopt, so the record has no "fields" member
  // rather than an empty object.
  if (kept.empty()) return std::nullopt;
  json::Value out(std::move(kept));
  drop_secrets(out);
  normalize(out);
  return out;
}

std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint32_t n) {
  return std::filesystem::path(path.native() + "." + std::to_string(n));
}

// Accepts two line forms: an array of exactly [t_ms, lvl, target, msg, fields], or an object with
// those names in any order. In the object form "fields" may be missing, but the other four are
// required. Any mismatch gives nullopt, which read_previous_run can count as malformed.
std::optional<BlackboxRecord> parse_line(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return std::nullopt;
  BlackboxRecord r;
  auto take_str = [](const json::Value& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get_string();
    return true;
  };
  auto take_fields = [&](const json::Value& v) {
    // A null "fields" is treated like a missing one, so both forms yield the same record.
    if (v.is_null()) return;
    json::Value f = v;
    normalize(f);
    r.fields = std::move(f);
  };
  if (const auto* a = doc->as_array()) {
    if (a->size() != 5) return std::nullopt;
    // Both tests are needed to get a whole number that fits an unsigned 64-bit value; a negative
    // or fractional time rejects the line.
    if (!(*a)[0].is_integer() || !(*a)[0].as_u64()) return std::nullopt;
    r.t_ms = *(*a)[0].as_u64();
    if (!take_str((*a)[1], r.lvl) || !take_str((*a)[2], r.target) || !take_str((*a)[3], r.msg)) return std::nullopt;
    take_fields((*a)[4]);
    return r;
  }
  const auto* o = doc->as_object();
  if (o == nullptr) return std::nullopt;
  bool seen[5] = {};
  for (const auto& m : *o) {
    int idx = m.key == "t_ms"     ? 0
              : m.key == "lvl"    ? 1
              : m.key == "target" ? 2
              : m.key == "msg"    ? 3
              : m.key == "fields" ? 4
                                  : -1;
    if (idx < 0) continue;  // unknown keys are ignored
    // A repeated known key makes the line ambiguous, so it is rejected instead of letting the last
    // one win.
    if (seen[idx]) return std::nullopt;
    seen[idx] = true;
    switch (idx) {
      case 0:
        if (!m.value.is_integer() || !m.value.as_u64()) return std::nullopt;
        r.t_ms = *m.value.as_u64();
        break;
      case 1:
        if (!take_str(m.value, r.lvl)) return std::nullopt;
        break;
      case 2:
        if (!take_str(m.value, r.target)) return std::nullopt;
        break;
      case 3:
        if (!take_str(m.value, r.msg)) return std::nullopt;
        break;
      default:
        take_fields(m.value);
        break;
    }
  }
  if (!seen[0] || !seen[1] || !seen[2] || !seen[3]) return std::nullopt;
  return r;
}

// Reads at most the last kPrevRunReadBytes of the file. A file that cannot be opened, is not a
// regular file or fails while being read gives the default info, so a first start without a file
// is no error.
PrevRunInfo read_previous_run(const std::filesystem::path& path) {
  PrevRunInfo info;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return info;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return info;
  }
  const auto len = static_cast<std::uint64_t>(st.st_size);
  // If the limit were 100, a file of 250 bytes would be read from offset 150 and one of 80 bytes
  // from offset 0.
  const std::uint64_t start = len > kPrevRunReadBytes ? len - kPrevRunReadBytes : 0;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(len - start));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return info;
    }
    // The file ended before the measured length, for example because it was truncated meanwhile;
    // the buffer is then cut to what was read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  const std::string textual = text::lossy_utf8(bytes);
  // Reading from the middle usually cuts the first line, so a parse failure there is not counted
  // as malformed. If the first line happens to be whole it parses and is kept.
  const bool began_inside_line = len > kPrevRunReadBytes;

  std::vector<BlackboxRecord> records;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  std::string_view all(textual);
  while (pos < all.size()) {
    auto nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t this_line = line_no++;
    if (text::is_blank(line)) continue;
    if (auto r = parse_line(line)) {
      records.push_back(std::move(*r));
    } else if (!(this_line == 0 && began_inside_line)) {
      ++info.malformed_lines;
    }
  }
  // Looks at all parsed records, not just the tail that is kept, and must run before the records
  // are moved out below.
  for (const auto& r : records) {
    if (r.msg.starts_with("PANIC")) info.had_panic = true;
  }
  const std::size_t keep = std::min(records.size(), kPrevRunTail);
  info.tail.assign(std::make_move_iterator(records.end() - static_cast<std::ptrdiff_t>(keep)),
                   std::make_move_iterator(records.end()));
  return info;
}

}  // namespace blackbox

// ---- writer ----

BlackboxWriter::~BlackboxWriter() { close_file(); }

// A missing file leaves ec set and counts as size 0. An open that fails here is not counted as an
// I/O error; fd stays negative and flush tries again through open_file.
void BlackboxWriter::open_at_start(std::filesystem::path p, std::uint64_t max, std::uint32_t k) {
  path = std::move(p);
  max_bytes = max;
  keep = k;
  std::error_code ec;
  auto len = std::filesystem::file_size(path, ec);
  size = ec ? 0 : len;
  fd = open_append(path);
}

bool BlackboxWriter::open_file() {
  fd = open_append(path);
  if (fd < 0) {
    ++io_errors;
    return false;
  }
  size = file_length(fd);
  return true;
}

void BlackboxWriter::close_file() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Must be called with the writer's mutex held. Writes line by line so that rotation falls between
// lines, never inside one.
void BlackboxWriter::flush() {
  if (buf.empty()) return;
  std::string taken;
  // The buffer is emptied before any I/O, so lines not written because of a failure are dropped
  // rather than piling up for a retry.
  taken.swap(buf);
  pending = 0;
  std::string_view rest(taken);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (fd < 0 && !open_file()) return;
    // A limit of 0 turns rotation off. With a limit of 1000 and a size of 990, a line of 20 bytes
    // rotates first, while one of 10 still fits.
    if (max_bytes != 0 && size + line.size() > max_bytes) {
      close_file();
      const std::uint32_t k = std::max<std::uint32_t>(keep, 1);
      // Runs from the oldest number down so that no file is overwritten before it has moved. With
      // keep 3, ".2" becomes ".3", ".1" becomes ".2", and the current file then becomes ".1". A
      // keep of 0 acts as 1.
      for (std::uint32_t n = k; n >= 2; --n) {
        std::remove(blackbox::rotated_path(path, n).c_str());
        std::rename(blackbox::rotated_path(path, n - 1).c_str(), blackbox::rotated_path(path, n).c_str());
      }
      std::remove(blackbox::rotated_path(path, 1).c_str());
      std::rename(path.c_str(), blackbox::rotated_path(path, 1).c_str());
      if (!open_file()) return;
      size = 0;
    }
    if (!write_all(fd, line)) {
      ++io_errors;
      close_file();
      return;
    }
    size += line.size();
  }
}

// ---- blackbox ----

Blackbox::Blackbox(std::filesystem::path path, std::size_t capacity, std::uint64_t max_file_bytes, std::uint32_t keep)
    : prev_run_(blackbox::read_previous_run(path)), path_(path), capacity_(capacity) {
  // Opening waits until the body, after prev_run_ has been read, so lines of this run cannot be
  // taken for lines of the previous one.
  writer_.open_at_start(std::move(path), max_file_bytes, keep);
}

void Blackbox::record(log::Level level, std::string_view target, std::string_view msg,
                      std::optional<json::Value> fields) {
  if (level < log::Level::Info) return;
  BlackboxRecord r;
  r.t_ms = blackbox::now_ms();
  r.lvl = std::string(log::level_name(level));
  r.target = valid_text(target);
  // Hex runs are replaced before the cut; the other way round, a cut could leave a run under 32
  // digits that no longer gets a marker.
  r.msg = blackbox::shorten(blackbox::render_hex(valid_text(msg)));
  if (fields) {
    // Keys are repaired before render_fields, because two different invalid keys can become equal
    // and normalize then merges them.
    make_valid_text(*fields);
    r.fields = blackbox::render_fields(std::move(*fields));
  }
  const bool urgent = level == log::Level::Error;
  push(std::move(r), urgent);
}

void Blackbox::push(BlackboxRecord r, bool urgent) {
  {
    std::lock_guard lk(ring_mu_);
    // The emptiness test guards pop_front when the capacity is 0; the ring then still holds the
    // newest record.
    if (!ring_.empty() && ring_.size() >= capacity_) ring_.pop_front();
    ring_.push_back(r);
  }
  auto line = r.write_json_line();
  if (!line) return;
  std::lock_guard lk(writer_mu_);
  writer_.buf += *line;
  writer_.buf.push_back('\n');
  ++writer_.pending;
  if (urgent) {
    // If the clock went backwards the difference is taken as 0 instead of wrapping around to a
    // huge value, so the record counts towards the current window.
    const std::uint64_t since = r.t_ms > writer_.window_start_ms ? r.t_ms - writer_.window_start_ms : 0;
    if (since >= blackbox::kUrgentWindowMs) {
      writer_.window_start_ms = r.t_ms;
      writer_.window_flushes = 1;
      writer_.flush();
    } else if (writer_.window_flushes < blackbox::kUrgentFlushesPerWindow) {
      ++writer_.window_flushes;
      writer_.flush();
    }
  } else if (writer_.pending >= blackbox::kPendingFlushLines) {
    writer_.flush();
  }
}

// Returns copies, oldest first, and fewer than n when the ring holds fewer.
std::vector<BlackboxRecord> Blackbox::tail(std::size_t n) const {
  std::lock_guard lk(ring_mu_);
  const std::size_t k = std::min(n, ring_.size());
  return {ring_.end() - static_cast<std::ptrdiff_t>(k), ring_.end()};
}

// Sees only what is still in the ring, so the capacity bounds the count. A record exactly at the
// cutoff is included.
std::uint64_t Blackbox::count_errors_since(std::uint64_t cutoff_ms) const {
  std::lock_guard lk(ring_mu_);
  return static_cast<std::uint64_t>(std::count_if(
      ring_.begin(), ring_.end(), [&](const BlackboxRecord& r) { return r.lvl == "ERROR" && r.t_ms >= cutoff_ms; }));
}

std::size_t Blackbox::ring_size() const {
  std::lock_guard lk(ring_mu_);
  return ring_.size();
}

void Blackbox::flush() {
  std::lock_guard lk(writer_mu_);
  writer_.flush();
}

std::uint64_t Blackbox::io_errors() const {
  std::lock_guard lk(writer_mu_);
  return writer_.io_errors;
}

std::filesystem::path Blackbox::writer_path() const {
  std::lock_guard lk(writer_mu_);
  return writer_.path;
}

void Blackbox::panic_record(std::string_view raw_text) noexcept {
  try {
    const std::string text = valid_text(raw_text);
    BlackboxRecord file_rec;
    file_rec.t_ms = blackbox::now_ms();
    file_rec.lvl = "ERROR";
    file_rec.target = "diag";
    file_rec.msg = "PANIC last words: " + blackbox::shorten(blackbox::render_hex(text));
    std::string line = file_rec.write_json_line().value_or(R"({"lvl":"ERROR","msg":"PANIC"})");
    line.push_back('\n');

    // try_lock keeps the panic path from waiting on another thread. When the ring is busy its
    // entry is skipped, but the file line is still attempted; adopt_lock hands the lock already
    // taken to the guard.
    if (ring_mu_.try_lock()) {
      std::lock_guard lk(ring_mu_, std::adopt_lock);
      if (!ring_.empty() && ring_.size() >= capacity_) ring_.pop_front();
      ring_.push_back(BlackboxRecord{blackbox::now_ms(), "ERROR", "diag", blackbox::shorten(text), std::nullopt});
    }
    // path_ serves as the fallback when the writer is busy. Lines still waiting in the writer's
    // buffer are not flushed here, so the panic line can land before older ones.
    std::filesystem::path target = path_;
    if (writer_mu_.try_lock()) {
      std::lock_guard lk(writer_mu_, std::adopt_lock);
      target = writer_.path;
    }
    int fd = open_append(target);
    if (fd >= 0) {
      (void)write_all(fd, line);
      ::close(fd);
    }
  } catch (...) {
    // The panic record ignores every failure.
  }
}

}  // namespace velk::diag
