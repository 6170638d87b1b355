/*
 * Reads and writes the basic values of OPC UA Binary (strings, byte strings, arrays of them and of
 * 32-bit numbers) and builds the byte buffers and timestamps that go with them. Readers check a
 * length or count against the caller's limit and the bytes left, and report a CodecError rather
 * than a partial value. Strings and byte strings share read_length on the way in and
 * write_byte_string on the way out, and the required forms wrap the nullable ones and reject null.
 * Apart from the per-thread pinned time, which DateTime::now consults first, no state outlives a
 * call.
 */
#include "velk/opcua/codec.hpp"

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

namespace velk::opcua {

// read_u32_array and write_u32_array copy whole arrays with memcpy, so on a big-endian host every
// element would come out byte-swapped.
static_assert(std::endian::native == std::endian::little, "UA Binary loads are plain little-endian copies");

std::string CodecError::to_string() const {
  switch (kind_) {
    case Kind::Truncated:
      return "truncated binary value";
    case Kind::InvalidLength:
      return fmt::format("invalid length {}", length_);
    case Kind::TooLarge:
      return "value exceeds limit";
    case Kind::InvalidUtf8:
      return "invalid UTF-8";
  }
  return {};
}

std::string CodecError::debug() const {
  switch (kind_) {
    case Kind::Truncated:
      return "Truncated";
    case Kind::InvalidLength:
      return fmt::format("InvalidLength({})", length_);
    case Kind::TooLarge:
      return "TooLarge";
    case Kind::InvalidUtf8:
      return "InvalidUtf8";
  }
  return {};
}

Bytes Bytes::from_vector(std::vector<std::uint8_t>&& v) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
  // The pointer and size are taken before the return moves owner away, because the order in which
  // call arguments are evaluated is not fixed.
  const auto* d = owner->data();
  const auto n = owner->size();
  return Bytes(std::move(owner), d, n);
}

// One allocation for the count and the bytes together.
Bytes Bytes::copy_of(std::span<const std::uint8_t> s) {
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (s.empty()) return from_vector({});
  std::shared_ptr<std::uint8_t[]> owner = std::make_shared_for_overwrite<std::uint8_t[]>(s.size());
  std::memcpy(owner.get(), s.data(), s.size());
  const auto* d = owner.get();
  return Bytes(std::move(owner), d, s.size());
}

Bytes Bytes::copy_of(std::string_view s) {
  return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Counts in 100 ns ticks: 1 s and 250 ns give 10'000'000 + 2 ticks on top of kUnixEpochTicks, the
// remaining 50 ns being dropped. Times before 1970 and times too large for 64 bits become 0 ticks
// instead of wrapping.
DateTime DateTime::from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds < 0) return {0};
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{10'000'000}, &ticks)) return {0};
  if (__builtin_add_overflow(ticks, std::int64_t{nanoseconds / 100}, &ticks)) return {0};
  // Compared by subtraction, so the addition in the return cannot overflow.
  if (ticks > kMax - kUnixEpochTicks) return {0};
  return {ticks + kUnixEpochTicks};
}

namespace {
// The time of the innermost DateTime::Pinned of this thread, none outside every scope.
thread_local const DateTime::Pinned* pinned_now = nullptr;
}  // namespace

DateTime DateTime::at(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Has to come before the split: half a second before 1970 would divide to 0 seconds with a
  // negative remainder, which the unsigned cast turns into a huge nanosecond count.
  if (ns < 0) return {0};
  return from_unix(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

DateTime DateTime::now() {
  if (pinned_now != nullptr) return {pinned_now->ticks_};
  return at(std::chrono::system_clock::now());
}

// Keeps the enclosing pin in previous_, so scopes nest like a stack. They must end in reverse
// order on the thread that opened them, or pinned_now would be left pointing at a destroyed
// object.
DateTime::Pinned::Pinned(DateTime at) : previous_(pinned_now), ticks_(at.ticks) { pinned_now = this; }

DateTime::Pinned::~Pinned() { pinned_now = previous_; }

Result<SignatureData> SignatureData::decode(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string) {
  auto algorithm = binary::read_string(in, max_string);
  if (!algorithm) return std::unexpected(algorithm.error());
  auto signature = binary::read_byte_string(in, max_byte_string);
  if (!signature) return std::unexpected(signature.error());
  // A null algorithm becomes an empty string, so encoding it again writes length 0 and not -1. The
  // signature keeps the difference between null and empty.
  return SignatureData{algorithm->value_or(std::string{}), std::move(*signature)};
}

Status SignatureData::encode(Buffer& out) const {
  if (auto s = binary::write_required_string(out, algorithm); !s) return s;
  return binary::write_string(out, signature);
}

namespace binary {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set top bit means some byte of the eight is not ASCII; the code below then steps through
      // them one at a time until the word test can succeed again.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Bounds for the second byte, narrowed for four lead bytes. E0 80 80 is overlong and fails
    // because 80 is below A0; ED A0 80 would be the surrogate U+D800 and fails because A0 is above
    // 9F; F4 90 would pass U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Guards the reads of the following bytes: a sequence cut off at the end is invalid.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Length prefix of a String/ByteString: none for null, the length otherwise.
Result<std::optional<std::size_t>> read_length(Reader& in, std::uint64_t limit) {
  if (in.remaining() < 4) return std::unexpected(CodecError::truncated());
  const auto len = in.load<std::int32_t>();
  if (len == -1) return std::optional<std::size_t>{};
  if (len < -1) return std::unexpected(CodecError::invalid_length(len));
  // The limit is tested before the bytes left, so a length of 100 with a limit of 50 and 10 bytes
  // remaining reports TooLarge, not Truncated. After success the whole payload is known to be
  // present, and callers rely on that.
  if (static_cast<std::uint64_t>(len) > limit) return std::unexpected(CodecError::too_large());
  if (in.remaining() < static_cast<std::size_t>(len)) return std::unexpected(CodecError::truncated());
  return std::optional<std::size_t>{static_cast<std::size_t>(len)};
}

}  // namespace

Result<String> read_string(Reader& in, std::uint64_t limit) {
  auto len = read_length(in, limit);
  if (!len) return std::unexpected(len.error());
  if (!*len) return String{};
  const auto* p = in.current();
  if (!valid_utf8(p, **len)) return std::unexpected(CodecError::invalid_utf8());
  String s{std::in_place, reinterpret_cast<const char*>(p), **len};
  (void)in.skip(**len);
  return s;
}

Result<std::string> read_required_string(Reader& in, std::uint64_t limit) {
  auto s = read_string(in, limit);
  if (!s) return std::unexpected(s.error());
  // Only null is refused; an empty string, length 0, passes.
  if (!*s) return std::unexpected(CodecError::invalid_length(-1));
  return std::move(**s);
}

Result<ByteString> read_byte_string(Reader& in, std::uint64_t limit) {
  auto len = read_length(in, limit);
  if (!len) return std::unexpected(len.error());
  if (!*len) return ByteString{};
  // The result is dereferenced unchecked because read_length has already made sure that these
  // bytes remain.
  return ByteString{*in.bytes(**len)};
}

Result<Bytes> read_required_byte_string(Reader& in, std::uint64_t limit) {
  auto b = read_byte_string(in, limit);
  if (!b) return std::unexpected(b.error());
  if (!*b) return std::unexpected(CodecError::invalid_length(-1));
  return std::move(**b);
}

Result<std::size_t> read_array_count(Reader& in, std::uint64_t max_array) {
  if (in.remaining() < 4) return std::unexpected(CodecError::truncated());
  const auto count = in.load<std::int32_t>();
  // A null array reads as an empty one, so callers cannot tell the two apart.
  if (count == -1) return std::size_t{0};
  if (count < -1 || static_cast<std::uint64_t>(count) > max_array)
    return std::unexpected(CodecError::invalid_length(count));
  return static_cast<std::size_t>(count);
}

Result<std::vector<std::string>> read_string_array(Reader& in, std::uint64_t max_string, std::uint64_t max_array) {
  auto count = read_array_count(in, max_array);
  if (!count) return std::unexpected(count.error());
  std::vector<std::string> out;
  // Each element takes at least its 4 length bytes: an inflated count reserves nothing it cannot fill.
  out.reserve(std::min(*count, in.remaining() / 4 + 1));
  for (std::size_t i = 0; i < *count; ++i) {
    auto s = read_required_string(in, max_string);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<std::uint32_t>> read_u32_array(Reader& in, std::uint64_t max_array) {
  auto count = read_array_count(in, max_array);
  if (!count) return std::unexpected(count.error());
  // Dividing the bytes left avoids overflow in count * 4 and bounds the allocation below: with 10
  // bytes left, 10 / 4 allows 2 elements and a count of 3 fails.
  if (in.remaining() / 4 < *count) return std::unexpected(CodecError::truncated());
  std::vector<std::uint32_t> out(*count);
  if (*count) std::memcpy(out.data(), in.current(), *count * 4);
  (void)in.skip(*count * 4);
  return out;
}

Status write_byte_string(Buffer& out, std::span<const std::uint8_t> value) {
  // The length travels as a signed 32-bit number. Checking before the first write leaves out
  // untouched on failure.
  if (value.size() > kMaxInt32) return std::unexpected(CodecError::too_large());
  put<std::int32_t>(out, static_cast<std::int32_t>(value.size()));
  put_bytes(out, value);
  return {};
}

Status write_required_string(Buffer& out, std::string_view value) {
  return write_byte_string(out, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

Status write_string(Buffer& out, std::optional<std::string_view> value) {
  if (!value) {
    // Null is length -1, while a present but empty string is written as length 0.
    put<std::int32_t>(out, -1);
    return {};
  }
  return write_required_string(out, *value);
}

Status write_string(Buffer& out, const String& value) {
  if (!value) return write_string(out, std::optional<std::string_view>{});
  return write_required_string(out, *value);
}

Status write_string(Buffer& out, const ByteString& value) {
  if (!value) return write_string(out, std::optional<std::string_view>{});
  return write_byte_string(out, value->span());
}

Status write_array_count(Buffer& out, std::size_t count, std::uint64_t cap) {
  if (count > cap || count > kMaxInt32) return std::unexpected(CodecError::too_large());
  put<std::int32_t>(out, static_cast<std::int32_t>(count));
  return {};
}

Status write_string_array(Buffer& out, std::span<const std::string> texts) {
  if (auto s = write_array_count(out, texts.size()); !s) return s;
  for (const auto& t : texts)
    if (auto s = write_required_string(out, t); !s) return s;
  return {};
}

Status write_u32_array(Buffer& out, std::span<const std::uint32_t> values) {
  if (auto s = write_array_count(out, values.size()); !s) return s;
  // Kept as an offset because resize may move the storage; the pointer is taken only afterwards.
  const auto n = out.size();
  out.resize(n + values.size() * 4);
  if (!values.empty()) std::memcpy(out.data() + n, values.data(), values.size() * 4);
  return {};
}

}  // namespace binary
}  // namespace velk::opcua
