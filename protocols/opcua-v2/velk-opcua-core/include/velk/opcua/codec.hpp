// UA Binary primitives: the error and limits of every reader and writer, shared byte slices, the
// input reader, fixed-width numbers, String/ByteString, Guid, DateTime, StatusCode, SignatureData.
// Readers consume from the front of a Reader; writers append to a Buffer. No state between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velk::opcua {

class CodecError {
 public:
  // The order is the tag value.
  enum class Kind : std::uint8_t { Truncated, InvalidLength, TooLarge, InvalidUtf8 };

  static constexpr CodecError truncated() { return {Kind::Truncated, 0}; }
  static constexpr CodecError invalid_length(std::int32_t n) { return {Kind::InvalidLength, n}; }
  static constexpr CodecError too_large() { return {Kind::TooLarge, 0}; }
  static constexpr CodecError invalid_utf8() { return {Kind::InvalidUtf8, 0}; }

  constexpr Kind kind() const { return kind_; }
  // The number carried by InvalidLength, 0 otherwise.
  constexpr std::int32_t length() const { return length_; }

  // "truncated binary value", "invalid length -2", "value exceeds limit", "invalid UTF-8".
  std::string to_string() const;
  // "Truncated", "InvalidLength(-2)", "TooLarge", "InvalidUtf8".
  std::string debug() const;

  constexpr bool operator==(const CodecError&) const = default;

 private:
  constexpr CodecError(Kind k, std::int32_t n) : kind_(k), length_(n) {}
  Kind kind_;
  std::int32_t length_;
};

template <class T>
using Result = std::expected<T, CodecError>;
using Status = std::expected<void, CodecError>;

struct DecodeLimits {
  std::uint64_t max_byte_string = 16'777'216;
  std::uint64_t max_string = 16'777'216;
  std::uint64_t max_array = 1'000'000;

  static constexpr DecodeLimits standard() { return {}; }
  bool operator==(const DecodeLimits&) const = default;
};

inline constexpr std::uint64_t kStandardMaxString = 16'777'216;
inline constexpr std::uint64_t kStandardMaxByteString = 16'777'216;
inline constexpr std::uint64_t kStandardMaxArray = 1'000'000;
// Values nest at most this deep (depths 0..32), through Variant, DataValue and DiagnosticInfo alike.
inline constexpr int kMaxNestingDepth = 32;

// Read-only bytes shared by reference count; slices of a received message keep it alive without a copy.
// Equality compares content.
class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's storage without copying it.
  static Bytes from_vector(std::vector<std::uint8_t>&& v);
  static Bytes copy_of(std::span<const std::uint8_t> s);
  static Bytes copy_of(std::string_view s);
  // Refers to `s` without owning it: for a decode that is done before `s` goes, and keeps no
  // slice of it (a summary of a frame still in its buffer).
  static Bytes borrow(std::span<const std::uint8_t> s) { return Bytes(nullptr, s.data(), s.size()); }
  // Refers to `s`, which lies in storage that `owner` keeps alive.
  static Bytes aliasing(std::shared_ptr<const void> owner, std::span<const std::uint8_t> s) {
    return Bytes(std::move(owner), s.data(), s.size());
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  // A shared sub-range; the caller keeps offset + length within size().
  Bytes slice(std::size_t offset, std::size_t length) const { return Bytes(owner_, data_ + offset, length); }

  bool operator==(const Bytes& o) const {
    return size_ == o.size_ && (size_ == 0 || std::memcmp(data_, o.data_, size_) == 0);
  }

 private:
  friend class Reader;
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* d, std::size_t n)
      : owner_(std::move(owner)), data_(d), size_(n) {}
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

using Buffer = std::vector<std::uint8_t>;

// Consumes a shared input from the front. take_* test the remaining length first.
class Reader {
 public:
  explicit Reader(Bytes input) : input_(std::move(input)), pos_(0) {}
  // A reader whose byte strings are copies of their own, for what a server keeps after the request:
  // a shared slice keeps the whole received message alive, however small the slice.
  static Reader copying(Bytes input) {
    Reader r(std::move(input));
    r.copies_ = true;
    return r;
  }

  std::size_t remaining() const { return input_.size() - pos_; }
  std::size_t position() const { return pos_; }
  const std::uint8_t* current() const { return input_.data() + pos_; }

  Result<std::uint8_t> u8() {
    if (remaining() < 1) return std::unexpected(CodecError::truncated());
    return input_.data()[pos_++];
  }
  Result<std::uint16_t> u16() { return fixed<std::uint16_t>(); }
  Result<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
  Result<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
  Result<std::int8_t> i8() { return fixed<std::int8_t>(); }
  Result<std::int16_t> i16() { return fixed<std::int16_t>(); }
  Result<std::int32_t> i32() { return fixed<std::int32_t>(); }
  Result<std::int64_t> i64() { return fixed<std::int64_t>(); }
  Result<float> f32() { return fixed<float>(); }
  Result<double> f64() { return fixed<double>(); }

  // Shared slice of the next n bytes (a copy for a copying reader).
  Result<Bytes> bytes(std::size_t n) {
    if (remaining() < n) return std::unexpected(CodecError::truncated());
    Bytes b = take(n);
    pos_ += n;
    return b;
  }
  // The rest of the input as a shared slice (a copy for a copying reader); consumes it.
  Bytes rest() {
    Bytes b = take(remaining());
    pos_ = input_.size();
    return b;
  }
  Status skip(std::size_t n) {
    if (remaining() < n) return std::unexpected(CodecError::truncated());
    pos_ += n;
    return {};
  }

  // Unchecked little-endian load; the caller has tested remaining().
  template <class T>
  T load() {
    T v;
    std::memcpy(&v, input_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

 private:
  template <class T>
  Result<T> fixed() {
    if (remaining() < sizeof(T)) return std::unexpected(CodecError::truncated());
    return load<T>();
  }
  Bytes take(std::size_t n) const {
    return copies_ ? Bytes::copy_of(std::span(input_.data() + pos_, n)) : input_.slice(pos_, n);
  }
  Bytes input_;
  std::size_t pos_;
  bool copies_ = false;
};

// 100 ns ticks since 1601-01-01 UTC, carried unchanged.
struct DateTime {
  std::int64_t ticks = 0;

  static constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
  // System clock as ticks; 0 before 1970 or on overflow. Inside a Pinned scope on this thread: the
  // pinned time.
  static DateTime now();
  // A system clock reading as ticks, with the same rule.
  static DateTime at(std::chrono::system_clock::time_point t);
  // Unix seconds and nanoseconds as ticks, with the same overflow rule as now().
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanoseconds);

  constexpr auto operator<=>(const DateTime&) const = default;

  // While it lives, now() on the thread that made it answers `at`: a server serving one request
  // reads the clock once for all the times it stamps (the response header, the values read), rather
  // than once per stamp. Scopes nest; each must end on the thread that made it, in reverse order, and
  // must not span a suspension.
  class Pinned {
   public:
    explicit Pinned(DateTime at);
    ~Pinned();
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

   private:
    friend struct DateTime;
    const Pinned* previous_;
    std::int64_t ticks_;
  };
};

// An OPC UA status code; 0 is Good.
struct StatusCode {
  std::uint32_t value = 0;

  static constexpr StatusCode good() { return {0}; }
  constexpr bool is_good() const { return (value & 0xC0000000u) == 0; }
  constexpr bool is_bad() const { return (value & 0x80000000u) != 0; }
  // Symbolic name of exactly this code (info bits included), none for a code outside the table.
  static std::optional<std::string_view> name(StatusCode code);
  std::optional<std::string_view> name() const { return name(*this); }

  constexpr auto operator<=>(const StatusCode&) const = default;
};

// 16 bytes exactly as on the wire (Data1..Data3 little-endian, Data4 as is).
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  constexpr auto operator<=>(const Guid&) const = default;
};

// An XmlElement value: bytes handled like a ByteString, never inspected.
struct XmlElement {
  std::optional<Bytes> bytes;
  bool operator==(const XmlElement&) const = default;
};

using String = std::optional<std::string>;
using ByteString = std::optional<Bytes>;

struct SignatureData {
  std::string algorithm;
  ByteString signature;

  static Result<SignatureData> decode(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string);
  Status encode(Buffer& out) const;
  bool operator==(const SignatureData&) const = default;
};

namespace binary {

inline constexpr std::size_t kMaxInt32 = 2'147'483'647;

// Appends go through insert at the end, not resize: the library's resize reaches its zero-filling
// append through a second out-of-line step, about 18 instructions more for a four-byte field, and
// every answer appends a few of them.
template <class T>
inline void put(Buffer& out, T v) {
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}
// Grows the buffer by n bytes at once and returns where they start, for writers of several fixed fields.
inline std::uint8_t* grow(Buffer& out, std::size_t n) {
  const auto at = out.size();
  out.insert(out.end(), n, std::uint8_t{0});
  return out.data() + at;
}
template <class T>
inline std::uint8_t* store(std::uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof(T));
  return at + sizeof(T);
}
inline void put_u8(Buffer& out, std::uint8_t v) { out.push_back(v); }
inline void put_bytes(Buffer& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

inline Result<bool> read_boolean(Reader& in) {
  auto b = in.u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(CodecError::invalid_length(*b));
  return *b == 1;
}

// Null (-1) gives none; other negative lengths, a length above limit, short input and bad UTF-8 fail,
// tested in that order.
Result<String> read_string(Reader& in, std::uint64_t limit);
// A String that must be present (null → InvalidLength(-1)).
Result<std::string> read_required_string(Reader& in, std::uint64_t limit);
// ByteString as a shared slice; null (-1) gives none.
Result<ByteString> read_byte_string(Reader& in, std::uint64_t limit);
// ByteString that must be present.
Result<Bytes> read_required_byte_string(Reader& in, std::uint64_t limit);
// Count -1 → empty; null elements refused.
Result<std::vector<std::string>> read_string_array(Reader& in, std::uint64_t max_string, std::uint64_t max_array);
Result<std::vector<std::uint32_t>> read_u32_array(Reader& in, std::uint64_t max_array);
// Reads an Int32 array count: -1 → 0; other negatives or above max_array → InvalidLength(count).
Result<std::size_t> read_array_count(Reader& in, std::uint64_t max_array);
inline Result<Guid> read_guid(Reader& in) {
  if (in.remaining() < 16) return std::unexpected(CodecError::truncated());
  Guid g;
  std::memcpy(g.bytes.data(), in.current(), 16);
  (void)in.skip(16);
  return g;
}

// String, ByteString and XmlElement alike: Int32 length and bytes, -1 when absent.
Status write_string(Buffer& out, std::optional<std::string_view> value);
Status write_string(Buffer& out, const String& value);
Status write_string(Buffer& out, const ByteString& value);
// A present String/ByteString (never -1).
Status write_required_string(Buffer& out, std::string_view value);
Status write_byte_string(Buffer& out, std::span<const std::uint8_t> value);
// At most 1,000,000 elements; each a required String.
Status write_string_array(Buffer& out, std::span<const std::string> texts);
Status write_u32_array(Buffer& out, std::span<const std::uint32_t> values);
// Int32 count of a list; more than cap elements → TooLarge with nothing written.
Status write_array_count(Buffer& out, std::size_t count, std::uint64_t cap = kStandardMaxArray);
inline void write_guid(Buffer& out, const Guid& g) { put_bytes(out, g.bytes); }

}  // namespace binary

}  // namespace velk::opcua

template <>
struct fmt::formatter<velk::opcua::CodecError> : fmt::formatter<std::string_view> {
  auto format(const velk::opcua::CodecError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

// "StatusCode(2147942400)"; "{:x}"/"{:X}" hexadecimal without prefix; "{:#}" the multi-line form.
template <>
struct fmt::formatter<velk::opcua::StatusCode> {
  char presentation = 'd';
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') alternate = true, ++it;
    if (it != ctx.end() && (*it == 'x' || *it == 'X' || *it == 'd')) presentation = *it++;
    return it;
  }
  auto format(velk::opcua::StatusCode c, fmt::format_context& ctx) const {
    auto out = ctx.out();
    const char* open = alternate ? "StatusCode(\n    " : "StatusCode(";
    const char* close = alternate ? ",\n)" : ")";
    switch (presentation) {
      case 'x':
        return fmt::format_to(out, "{}{:x}{}", open, c.value, close);
      case 'X':
        return fmt::format_to(out, "{}{:X}{}", open, c.value, close);
      default:
        return fmt::format_to(out, "{}{}{}", open, c.value, close);
    }
  }
};
