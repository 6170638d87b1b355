/*
 * Builds error values and turns them into text. An IoError carries either an errno value or a
 * message of its own; a CoreError carries a kind plus the fields that kind needs, which may be a
 * whole IoError. Static factories fill those fields and message() reads them back through a switch
 * on the kind, so a factory and its case must agree on what a_, b_ and c_ mean. Callers that must
 * tell a finished connection from a fault ask is_connection_end().
 */
#include "velk/core/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velk::core {

namespace {

// Writes whole units, then the fraction with trailing zeros removed.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    // The zero padding keeps the place value, so frac must be below 10^digits. For 1s + 1ns, frac
    // is 1 and digits 9, giving "000000001" and so 1.000000001s; unpadded it would read as 1.1s.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

}  // namespace

// Picks the largest unit with a non-zero whole part and loses no precision: 2'250'000'000 ns
// splits into 2 and 250'000'000, which prints as 2.25s. A negative duration is shown as 0ns.
std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // The digit count passed equals the number of zeros in the divisor, so the two must change
  // together.
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return fmt::format("{}ns", ns);
}

std::string os_error_description(int errno_value) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* s = strerror_r(errno_value, buf, sizeof buf);
  // The conversion to std::string copies the text while buf is still alive; handing out the
  // pointer would leave it dangling whenever s points into buf.
  return s;
}

std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", os_error_description(errno_value), errno_value);
}

// Codes without a case become Other and some codes share a kind, so the mapping loses detail.
// from_os therefore keeps the raw number beside the kind, and is_connection_end() relies on it for
// ECANCELED.
IoError::Kind io_kind_from_errno(int e) {
  using K = IoError::Kind;
  switch (e) {
    case ENOENT:
      return K::NotFound;
    case EACCES:
    case EPERM:
      return K::PermissionDenied;
    case ECONNREFUSED:
      return K::ConnectionRefused;
    case ECONNRESET:
      return K::ConnectionReset;
    case ECONNABORTED:
      return K::ConnectionAborted;
    case ENOTCONN:
      return K::NotConnected;
    case EADDRINUSE:
      return K::AddrInUse;
    case EADDRNOTAVAIL:
      return K::AddrNotAvailable;
    case EPIPE:
      return K::BrokenPipe;
    case EEXIST:
      return K::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a separate case for it would be a
    // duplicate label and not compile.
    case EAGAIN:
      return K::WouldBlock;
    case EINVAL:
      return K::InvalidInput;
    case ETIMEDOUT:
      return K::TimedOut;
    case EINTR:
      return K::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return K::Unsupported;
    default:
      return K::Other;
  }
}

// has_os_, not a non-zero code, marks an operating-system error, so errno 0 still counts as one
// and prints as "Success (os error 0)".
IoError IoError::from_os(int errno_value) {
  IoError e;
  e.kind_ = io_kind_from_errno(errno_value);
  e.has_os_ = true;
  e.os_code_ = errno_value;
  return e;
}

// Values from these two categories are errno numbers on POSIX systems and can go through from_os.
// Another category numbers its errors its own way, so its value would be mistaken for an unrelated
// errno; only its text is kept, under Kind::Other.
IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_os(ec.value());
  }
  return custom(Kind::Other, ec.message());
}

IoError IoError::custom(Kind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::string IoError::message() const {
  if (has_os_) return os_error_text(os_code_);
  return message_;
}

// Common path for kinds whose only payload is a string. Pass just the detail: message() puts the
// kind's prefix in front, except for Kind::Other.
CoreError CoreError::with_text(Kind k, std::string text) {
  CoreError e(k);
  e.text_ = std::move(text);
  return e;
}

CoreError CoreError::io(IoError io) {
  CoreError e(Kind::Io);
  e.io_ = std::move(io);
  return e;
}
CoreError CoreError::connection_timeout(std::chrono::nanoseconds d) {
  CoreError e(Kind::ConnectionTimeout);
  e.duration_ = d;
  return e;
}
CoreError CoreError::connection_refused(std::string t) { return with_text(Kind::ConnectionRefused, std::move(t)); }
CoreError CoreError::connection_closed(std::string t) { return with_text(Kind::ConnectionClosed, std::move(t)); }
CoreError CoreError::connection_lost(std::string t) { return with_text(Kind::ConnectionLost, std::move(t)); }
CoreError CoreError::tls(std::string t) { return with_text(Kind::Tls, std::move(t)); }
CoreError CoreError::not_connected(std::string t) { return with_text(Kind::NotConnected, std::move(t)); }
CoreError CoreError::max_retries_exhausted(std::uint32_t retries) {
  CoreError e(Kind::MaxRetriesExhausted);
  e.a_ = retries;
  return e;
}
CoreError CoreError::invalid_endpoint(std::string t) { return with_text(Kind::InvalidEndpoint, std::move(t)); }
CoreError CoreError::unsupported_protocol(std::string t) { return with_text(Kind::UnsupportedProtocol, std::move(t)); }
CoreError CoreError::invalid_config(std::string t) { return with_text(Kind::InvalidConfig, std::move(t)); }
CoreError CoreError::unsupported_feature(const char* feature, const char* platform) {
  CoreError e(Kind::UnsupportedFeature);
  e.feature_ = feature;
  e.platform_ = platform;
  return e;
}
CoreError CoreError::serial_open(std::string t) { return with_text(Kind::SerialOpen, std::move(t)); }
CoreError CoreError::serial_enumeration(std::string t) { return with_text(Kind::SerialEnumeration, std::move(t)); }
CoreError CoreError::serial_config(std::string t) { return with_text(Kind::SerialConfig, std::move(t)); }
CoreError CoreError::serial_timeout(std::string t) { return with_text(Kind::SerialTimeout, std::move(t)); }
CoreError CoreError::can_open(std::string t) { return with_text(Kind::CanOpen, std::move(t)); }
CoreError CoreError::invalid_can_id() { return CoreError(Kind::InvalidCanId); }
// a_ is the limit and b_ the offending length. message() prints them in that order, so swapping
// them here would still compile but report the wrong one as the maximum.
CoreError CoreError::invalid_can_data_length(std::uint64_t max, std::uint64_t got) {
  CoreError e(Kind::InvalidCanDataLength);
  e.a_ = max;
  e.b_ = got;
  return e;
}
CoreError CoreError::slcan(std::string t) { return with_text(Kind::Slcan, std::move(t)); }
CoreError CoreError::codec(std::string t) { return with_text(Kind::Codec, std::move(t)); }
// The three parameters share a type, so the compiler won't catch a swapped call. Values 4, 2, 1
// print as offset 4, needed 2 bytes, remaining 1.
CoreError CoreError::insufficient_data(std::uint64_t offset, std::uint64_t needed, std::uint64_t remaining) {
  CoreError e(Kind::InsufficientData);
  e.a_ = offset;
  e.b_ = needed;
  e.c_ = remaining;
  return e;
}
CoreError CoreError::checksum_mismatch() { return CoreError(Kind::ChecksumMismatch); }
CoreError CoreError::frame_too_long(std::uint64_t max, std::uint64_t actual) {
  CoreError e(Kind::FrameTooLong);
  e.a_ = max;
  e.b_ = actual;
  return e;
}
CoreError CoreError::protocol(std::string t) { return with_text(Kind::Protocol, std::move(t)); }
CoreError CoreError::invalid_message(std::string t) { return with_text(Kind::InvalidMessage, std::move(t)); }
CoreError CoreError::service_fault(std::uint32_t status_code) {
  CoreError e(Kind::ServiceFault);
  e.a_ = status_code;
  return e;
}
CoreError CoreError::operation_timeout(std::chrono::nanoseconds d) {
  CoreError e(Kind::OperationTimeout);
  e.duration_ = d;
  return e;
}
CoreError CoreError::cancelled(std::string t) { return with_text(Kind::Cancelled, std::move(t)); }
CoreError CoreError::channel_closed(std::string t) { return with_text(Kind::ChannelClosed, std::move(t)); }
CoreError CoreError::buffer_overflow(std::uint64_t capacity, std::uint64_t required) {
  CoreError e(Kind::BufferOverflow);
  e.a_ = capacity;
  e.b_ = required;
  return e;
}
CoreError CoreError::security(std::string t) { return with_text(Kind::Security, std::move(t)); }
CoreError CoreError::other(std::string t) { return with_text(Kind::Other, std::move(t)); }

// Compares the payload fields without asking which ones the kind uses; this works because a
// factory leaves the others at their defaults. The string_view wrappers compare characters, so
// equal names stored at different addresses still match.
bool CoreError::operator==(const CoreError& o) const {
  return kind_ == o.kind_ && text_ == o.text_ && io_ == o.io_ && duration_ == o.duration_ && a_ == o.a_ && b_ == o.b_ &&
         c_ == o.c_ && std::string_view(feature_) == std::string_view(o.feature_) &&
         std::string_view(platform_) == std::string_view(o.platform_);
}

// Closed and lost errors qualify by kind alone. A wrapped IoError qualifies by its own kind, so a
// connection reset counts while a timeout or a refused connection does not.
bool CoreError::is_connection_end() const {
  if (kind_ == Kind::ConnectionClosed || kind_ == Kind::ConnectionLost) return true;
  if (kind_ != Kind::Io) return false;
  using K = IoError::Kind;
  switch (io_.kind()) {
    case K::ConnectionReset:
    case K::ConnectionAborted:
    case K::BrokenPipe:
    case K::UnexpectedEof:
      return true;
    default:
      // io_kind_from_errno turns ECANCELED into Other, just as it does ENOBUFS, so only the raw
      // code can tell a cancelled operation from a fault.
      return io_.os_code() == ECANCELED;
  }
}

std::string CoreError::message() const {
  // With no default label, compilers that check enum switches can point out a new kind that has no
  // wording yet.
  switch (kind_) {
    case Kind::Io:
      return fmt::format("I/O error: {}", io_.message());
    case Kind::ConnectionTimeout:
      return fmt::format("connection timeout after {}", format_duration(duration_));
    case Kind::ConnectionRefused:
      return fmt::format("connection refused: {}", text_);
    case Kind::ConnectionClosed:
      return fmt::format("connection closed: {}", text_);
    case Kind::ConnectionLost:
      return fmt::format("connection lost: {}", text_);
    case Kind::Tls:
      return fmt::format("TLS error: {}", text_);
    case Kind::NotConnected:
      return fmt::format("not connected: {}", text_);
    case Kind::MaxRetriesExhausted:
      return fmt::format("max retries ({}) exhausted", a_);
    case Kind::InvalidEndpoint:
      return fmt::format("invalid endpoint URI: {}", text_);
    case Kind::UnsupportedProtocol:
      return fmt::format("unsupported protocol: {}", text_);
    case Kind::InvalidConfig:
      return fmt::format("invalid configuration: {}", text_);
    case Kind::UnsupportedFeature:
      return fmt::format("feature '{}' is not supported on platform '{}'", feature_, platform_);
    case Kind::SerialOpen:
      return fmt::format("serial port open failed: {}", text_);
    case Kind::SerialEnumeration:
      return fmt::format("serial device enumeration failed: {}", text_);
    case Kind::SerialConfig:
      return fmt::format("serial port configuration error: {}", text_);
    case Kind::SerialTimeout:
      return fmt::format("serial port timeout: {}", text_);
    case Kind::CanOpen:
      return fmt::format("CAN interface open failed: {}", text_);
    case Kind::InvalidCanId:
      return "invalid CAN identifier";
    case Kind::InvalidCanDataLength:
      return fmt::format("invalid CAN data length: max={}, got={}", a_, b_);
    case Kind::Slcan:
      return fmt::format("SLCAN protocol error: {}", text_);
    case Kind::Codec:
      return fmt::format("codec error: {}", text_);
    case Kind::InsufficientData:
      return fmt::format("insufficient data at offset {}: needed {} bytes, remaining {}", a_, b_, c_);
    case Kind::ChecksumMismatch:
      return "frame checksum mismatch";
    case Kind::FrameTooLong:
      return fmt::format("frame too long: max={}, actual={}", a_, b_);
    case Kind::Protocol:
      return fmt::format("protocol error: {}", text_);
    case Kind::InvalidMessage:
      return fmt::format("invalid message: {}", text_);
    case Kind::ServiceFault:
      // Eight hex digits cover the whole 32-bit status code, with leading zeros kept: 5 prints as
      // 0x00000005.
      return fmt::format("service fault 0x{:08x}", a_);
    case Kind::OperationTimeout:
      return fmt::format("operation timeout after {}", format_duration(duration_));
    case Kind::Cancelled:
      return fmt::format("operation cancelled: {}", text_);
    case Kind::ChannelClosed:
      return fmt::format("channel closed: {}", text_);
    case Kind::BufferOverflow:
      return fmt::format("buffer overflow: capacity={}, required={}", a_, b_);
    case Kind::Security:
      return fmt::format("security error: {}", text_);
    case Kind::Other:
      return text_;
  }
  // Reached only if kind_ holds a value with no case above; without it such a value would run off
  // the end of a non-void function.
  return text_;
}

}  // namespace velk::core
