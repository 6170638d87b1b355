#pragma once
// The blackbox: a bounded in-memory ring of the newest diagnostic records plus an append-only
// file of the same records, one compact JSON object a line, read again at the next start.
// Lines are buffered and written in bursts (ERROR at once within a budget, else every 64
// lines, after every health evaluation, at a clean exit); the file rotates at its size limit.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/json/value.hpp"
#include "velk/log/log.hpp"

namespace velk::diag {

struct BlackboxRecord {
  std::uint64_t t_ms = 0;
  std::string lvl;
  std::string target;
  std::string msg;
  std::optional<json::Value> fields;

  // The line without its "\n": keys t_ms, lvl, target, msg, fields (left out when absent).
  std::optional<std::string> write_json_line() const;
  // The record as an object value in that same member order.
  json::Value to_ordered_object() const;
  // The record as a generic object (keys in ascending byte order), for the report's tails.
  json::Value to_sorted_object() const;
  static json::Value to_json(std::span<const BlackboxRecord> records);

  friend bool operator==(const BlackboxRecord&, const BlackboxRecord&) = default;
};

struct PrevRunInfo {
  std::vector<BlackboxRecord> tail;
  std::optional<std::uint32_t> prev_pid;
  std::uint64_t malformed_lines = 0;
  bool abnormal_exit = false;
  bool liveness_unknown = false;
  bool had_panic = false;
};

namespace blackbox {

inline constexpr std::size_t kMessageCutBytes = 240;
inline constexpr std::uint64_t kUrgentWindowMs = 1000;
inline constexpr std::uint32_t kUrgentFlushesPerWindow = 10;
inline constexpr std::uint32_t kPendingFlushLines = 64;
inline constexpr std::uint64_t kPrevRunReadBytes = 262'144;
inline constexpr std::size_t kPrevRunTail = 200;

// Folds hex runs of 32+ digits into "[hex:N]" and more than 15 space-separated hex pairs into
// "[hexbytes:N]".
std::string render_hex(std::string_view text);
// At most 240 bytes, cut on a character boundary, "…" appended when cut.
std::string shorten(std::string_view text);
// Drops byte-like keys ("raw", "bytes", "hex", "payload", "frame", "packet", "data", any ASCII
// case) and secret-like keys; nullopt when an object ends up empty. Non-objects pass unchanged.
// The result object has its keys in ascending byte order.
std::optional<json::Value> render_fields(json::Value value);
// "<path>.<n>"
std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint32_t n);

// Reads the previous run's facts from the last 256 KiB of the blackbox file.
PrevRunInfo read_previous_run(const std::filesystem::path& path);
// One line of the file as a record; nullopt when invalid.
std::optional<BlackboxRecord> parse_line(std::string_view line);

std::uint64_t now_ms();

}  // namespace blackbox

// The file side. All members are used under the blackbox's writer lock.
class BlackboxWriter {
 public:
  BlackboxWriter() = default;
  ~BlackboxWriter();
  BlackboxWriter(const BlackboxWriter&) = delete;
  BlackboxWriter& operator=(const BlackboxWriter&) = delete;

  // Opens (or leaves closed when that fails) the file for appending.
  void open_at_start(std::filesystem::path path, std::uint64_t max_bytes, std::uint32_t keep);
  // Writes every buffered line, rotating before a line that would pass max_bytes.
  void flush();

  std::filesystem::path path;
  std::string buf;
  std::uint64_t size = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t window_start_ms = 0;
  std::uint64_t io_errors = 0;
  int fd = -1;
  std::uint32_t keep = 1;
  std::uint32_t pending = 0;
  std::uint32_t window_flushes = 0;

 private:
  bool open_file();
  void close_file();
};

class Blackbox {
 public:
  // Reads the previous run from `path`, then opens the writer.
  Blackbox(std::filesystem::path path, std::size_t capacity, std::uint64_t max_file_bytes, std::uint32_t keep);
  Blackbox(const Blackbox&) = delete;
  Blackbox& operator=(const Blackbox&) = delete;

  // Builds a record (now, rendered and shortened message, rendered fields) and pushes it;
  // ERROR is urgent. TRACE and DEBUG are not blackbox levels and are ignored.
  void record(log::Level level, std::string_view target, std::string_view msg,
              std::optional<json::Value> fields = std::nullopt);
  void push(BlackboxRecord record, bool urgent);
  // The newest min(n, length) records, oldest first.
  std::vector<BlackboxRecord> tail(std::size_t n) const;
  // ERROR records with t_ms >= cutoff still in the ring.
  std::uint64_t count_errors_since(std::uint64_t cutoff_ms) const;
  std::size_t ring_size() const;

  // Flushes the writer under its lock (health evaluation, clean exit).
  void flush();
  std::uint64_t io_errors() const;
  std::filesystem::path writer_path() const;

  // The panic record: appends "PANIC last words: {}" straight to the file and a record to the
  // ring; never waits for a lock (a held lock is skipped). Not for signal handlers.
  void panic_record(std::string_view text) noexcept;

  const PrevRunInfo& prev_run() const { return prev_run_; }
  PrevRunInfo& prev_run_mut() { return prev_run_; }
  const std::filesystem::path& path() const { return path_; }
  std::size_t capacity() const { return capacity_; }

  // The writer lock, for callers that must flush in a sequence of their own.
  std::mutex& writer_mutex() { return writer_mu_; }
  BlackboxWriter& writer() { return writer_; }

 private:
  PrevRunInfo prev_run_;
  std::filesystem::path path_;
  mutable std::mutex ring_mu_;
  std::deque<BlackboxRecord> ring_;
  std::size_t capacity_;
  mutable std::mutex writer_mu_;
  BlackboxWriter writer_;
};

}  // namespace velk::diag
