// DL/T 645 wire layer: one frame to and from octets in the 4-octet (1997) and 6-octet (2007)
// address forms, the meter's reply builders, address and data identifier texts, the stream
// reassembler and the frame records published for display.
#pragma once

#include <velk/core/frame_sink.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::dlt645 {

inline constexpr std::uint8_t kStart = 0x68;
inline constexpr std::uint8_t kEnd = 0x16;
// Longest DATA field this dialect carries.
inline constexpr std::size_t kMaxData = 200;
// The DATA offset of the 2007 form.
inline constexpr std::uint8_t kDataOffset = 0x33;

// The address form of a link; Unpinned decides per frame.
enum class AddressWidth : std::uint8_t { V1997, V2007, Unpinned };

class Dlt645Error {
 public:
  enum class Kind : std::uint8_t { InvalidFrame, ChecksumMismatch, BadDigit, InvalidRequest };

  // The texts must be static (string literals).
  static Dlt645Error invalid_frame(const char* text) { return {Kind::InvalidFrame, text}; }
  static Dlt645Error bad_digit(const char* field) { return {Kind::BadDigit, field}; }
  static Dlt645Error invalid_request(const char* text) { return {Kind::InvalidRequest, text}; }
  static Dlt645Error checksum_mismatch(std::uint8_t expected, std::uint8_t got) {
    Dlt645Error e{Kind::ChecksumMismatch, ""};
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::uint8_t expected() const { return expected_; }
  std::uint8_t got() const { return got_; }
  std::string message() const;

  friend bool operator==(const Dlt645Error& a, const Dlt645Error& b) {
    return a.kind_ == b.kind_ && a.text() == b.text() && a.expected_ == b.expected_ && a.got_ == b.got_;
  }

 private:
  Dlt645Error(Kind k, const char* t) : kind_(k), text_(t) {}
  Kind kind_;
  const char* text_;
  std::uint8_t expected_ = 0;
  std::uint8_t got_ = 0;
};

// Six octets A0..A5 of packed BCD, A0 first on the wire; the 1997 form uses A0..A3.
struct MeterAddress {
  std::array<std::uint8_t, 6> octets{};

  // "12345678" or "123456789012", surrounding white space allowed.
  static std::expected<MeterAddress, Dlt645Error> parse(std::string_view text);
  bool is_all(std::uint8_t octet, bool wide) const;
  friend bool operator==(const MeterAddress&, const MeterAddress&) = default;
};

// Four octets I0..I3 in text order, held as one word whose low octet is I0. A 6-digit text and the
// 8-digit text with "00" appended are the same identifier.
struct DataIdentifier {
  std::uint32_t value = 0;

  static std::expected<DataIdentifier, Dlt645Error> parse(std::string_view text);
  static constexpr DataIdentifier from_octets(std::uint8_t i0, std::uint8_t i1, std::uint8_t i2, std::uint8_t i3) {
    return {static_cast<std::uint32_t>(i0) | static_cast<std::uint32_t>(i1) << 8 |
            static_cast<std::uint32_t>(i2) << 16 | static_cast<std::uint32_t>(i3) << 24};
  }
  constexpr std::uint8_t octet(int i) const { return static_cast<std::uint8_t>(value >> (8 * i)); }
  // Always 8 upper-case hexadecimal digits.
  std::string to_text() const;
  // The identifier as sent: I3 I2 I1 I0 wide, I2 I1 I0 narrow. Returns the octet count written.
  std::size_t to_wire(bool wide, std::span<std::uint8_t, 4> out) const;
  // Reads 4 (wide) or 3 octets in wire order; the caller checks the length.
  static DataIdentifier from_wire(bool wide, std::span<const std::uint8_t> wire);
  friend bool operator==(const DataIdentifier&, const DataIdentifier&) = default;
};

struct DataIdentifierHash {
  std::size_t operator()(const DataIdentifier& d) const noexcept { return std::hash<std::uint32_t>{}(d.value); }
};

// One decoded frame; DATA is held inline (no allocation per frame) without the 0x33 offset.
struct Dlt645Frame {
  MeterAddress address;
  bool wide = true;
  std::uint8_t control = 0;

  std::span<const std::uint8_t> data() const { return {data_.data(), size_}; }
  std::size_t data_size() const { return size_; }
  // The callers keep DATA at or below kMaxData octets; more is cut.
  void set_data(std::span<const std::uint8_t> d);
  // Appends to DATA; false (nothing appended) when it would exceed kMaxData.
  bool append_data(std::span<const std::uint8_t> d);

  friend bool operator==(const Dlt645Frame& a, const Dlt645Frame& b);

 private:
  std::array<std::uint8_t, kMaxData> data_{};
  std::uint8_t size_ = 0;
};

std::expected<Dlt645Frame, Dlt645Error> decode_frame(std::span<const std::uint8_t> octets, AddressWidth width);
std::vector<std::uint8_t> encode_frame(const Dlt645Frame& frame);
// Same, into a buffer that is cleared first (reused per request by the servers).
void encode_frame_to(const Dlt645Frame& frame, std::vector<std::uint8_t>& out);

std::expected<Dlt645Frame, Dlt645Error> encode_read_reply(bool wide, const MeterAddress& address, DataIdentifier di,
                                                          std::span<const std::uint8_t> value);
Dlt645Frame encode_write_ack(bool wide, const MeterAddress& address, DataIdentifier di);
std::expected<Dlt645Frame, Dlt645Error> encode_error_reply(bool wide, const MeterAddress& address,
                                                           std::uint8_t request_control, std::uint8_t error_octet,
                                                           std::optional<DataIdentifier> di);

// ---- frame records for display ----

enum class FrameDirection : std::uint8_t { Received, Sent };

struct MeterFrameRecord {
  std::vector<std::uint8_t> raw;
  std::optional<std::string> error;  // absent for a valid frame
  std::chrono::system_clock::time_point time;
  FrameDirection direction = FrameDirection::Received;
};

// Never fails, never blocks; nothing is built when the sink is empty or nobody listens.
void publish_frame(const core::FrameSink<MeterFrameRecord>& sink, FrameDirection direction,
                   std::span<const std::uint8_t> raw, std::optional<std::string> error = std::nullopt);

// ---- stream reassembly ----

struct NextFrame {
  enum class Kind : std::uint8_t { Frame, Rejected, NeedMore };
  Kind kind = Kind::NeedMore;
  Dlt645Frame frame;  // Frame only
  // Frame: the frame's octets; Rejected: the candidate's. A view into the reader, valid until
  // the reader is next appended to, asked for a frame or emptied.
  std::span<const std::uint8_t> raw;
  std::string error;  // Rejected only
};

// Cuts frames out of one link's byte stream, skipping octets that cannot start one. The skipped
// octets are kept (bounded) so that the display shows them before the frame that follows.
class FrameReader {
 public:
  static constexpr std::size_t kPendingTrim = 1024;  // above this, pending is cut ...
  static constexpr std::size_t kPendingKeep = 512;   // ... to its newest octets
  static constexpr std::size_t kSkippedMax = 16'384;
  static constexpr std::size_t kSkippedKeep = 8'192;

  explicit FrameReader(AddressWidth width) : width_(width) {}

  void append(std::span<const std::uint8_t> octets);
  NextFrame next_frame();
  std::vector<std::uint8_t> take_pending();
  // Publishes the skipped octets as one received record ("framing resynchronised").
  void flush_skipped(const core::FrameSink<MeterFrameRecord>& sink);

  std::span<const std::uint8_t> pending() const { return {pending_.data() + head_, pending_.size() - head_}; }
  const std::vector<std::uint8_t>& skipped() const { return skipped_; }
  std::uint64_t dropped() const { return dropped_; }
  AddressWidth width() const { return width_; }

 private:
  void skip(std::size_t n);

  std::vector<std::uint8_t> pending_;
  std::size_t head_ = 0;  // consumed octets at the front of pending_, compacted on append
  std::vector<std::uint8_t> skipped_;
  std::uint64_t dropped_ = 0;
  AddressWidth width_;
};

}  // namespace velk::dlt645
