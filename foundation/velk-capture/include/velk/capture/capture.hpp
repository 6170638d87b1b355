// The capture tap: named sinks that observe the raw bytes links move.
// Producers hold an optional hub; publishing never waits and never fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velk/async/rwlock.hpp>
#include <velk/async/task.hpp>

namespace velk::capture {

enum class CaptureDirection : std::uint8_t { Tx, Rx };

// A shared, cheaply copied view of bytes; a prefix shares the same storage.
class SharedBytes {
 public:
  SharedBytes() = default;
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> view() const;
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  SharedBytes prefix(std::size_t n) const;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

// Wall-clock time since 1970-01-01 UTC.
struct CaptureTimestamp {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  static CaptureTimestamp now();
  bool operator==(const CaptureTimestamp&) const = default;
};

struct CaptureMetadata {
  std::string name;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  SharedBytes bytes;
};

struct CaptureRecord {
  std::optional<std::string> source;
  std::optional<std::string> link;
  std::optional<CaptureMetadata> metadata;
  std::optional<std::string> reserved_text_1;
  std::optional<std::string> reserved_text_2;
  std::optional<std::string> reserved_text_3;
  CaptureTimestamp timestamp;
  std::optional<std::chrono::nanoseconds> duration;
  SharedBytes payload;
  std::string kind;  // "tcp", "udp" or "serial"
  CaptureDirection direction = CaptureDirection::Rx;
};

struct CaptureConfig {
  std::size_t max_payload = 0;  // 0 = no limit
  bool capture_tx = true;
  bool capture_rx = true;
};

// Sinks run inside the publishing link's receive or send, possibly from
// several tasks at once: `record` must be thread-safe and return promptly.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void record(const CaptureRecord& record) = 0;
  // Push buffered records to their destination; nothing in the links calls it.
  virtual void flush() {}
  virtual void close() = 0;
};

namespace detail {
struct HubState;
}

class CaptureHub;

// Holds the sink list's write lock while it lives.
class SinkListEditor {
 public:
  SinkListEditor(SinkListEditor&&) noexcept = default;
  SinkListEditor& operator=(SinkListEditor&&) noexcept = default;

  void add(std::string name, std::unique_ptr<CaptureSink> sink);
  // Removes the sink of that name without closing it; false when absent.
  bool remove(std::string_view name);
  std::size_t size() const;

 private:
  friend class CaptureHub;
  SinkListEditor(std::shared_ptr<detail::HubState> s, velk::async::WriteGuard g)
      : state_(std::move(s)), guard_(std::move(g)) {}
  std::shared_ptr<detail::HubState> state_;
  velk::async::WriteGuard guard_;
};

// Reference-counted: copies share one sink list and one configuration.
class CaptureHub {
 public:
  CaptureHub();

  velk::async::Task<SinkListEditor> edit_sinks() const;
  velk::async::Task<void> add_sink(std::string name, std::unique_ptr<CaptureSink> sink) const;
  velk::async::Task<void> set_config(std::optional<CaptureConfig> config) const;

  bool operator==(const CaptureHub& o) const { return state_ == o.state_; }

 private:
  friend void publish(const CaptureHub&, const CaptureRecord&);
  friend velk::async::Task<void> close_all(const CaptureHub&);
  std::shared_ptr<detail::HubState> state_;
};

// Hands the record to every sink; never waits (a busy sink list loses it).
void publish(const CaptureHub& hub, const CaptureRecord& record);
// Closes every sink once and empties the list; the hub stays usable.
velk::async::Task<void> close_all(const CaptureHub& hub);

}  // namespace velk::capture
