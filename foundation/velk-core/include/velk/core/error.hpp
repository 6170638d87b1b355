// The one error type of the foundation layer. Protocol layers wrap it and show
// its text unchanged after their own prefix. Pure: no Asio, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace velk::core {

// Short duration form used in timeout texts: "10s", "1.5s", "100ms", "2µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

// An I/O failure: a kind plus either an operating-system error number or a
// message of its own.
class IoError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    TimedOut,
    WriteZero,
    Interrupted,
    UnexpectedEof,
    Unsupported,
    Other,
  };

  // errno value -> kind and "<strerror text> (os error N)".
  static IoError from_os(int errno_value);
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(Kind kind, std::string message);

  Kind kind() const { return kind_; }
  // 0 when the error carries its own message.
  int os_code() const { return os_code_; }
  std::string message() const;

  bool operator==(const IoError&) const = default;

 private:
  Kind kind_ = Kind::Other;
  // Set by from_os even for errno 0, which still reads "Success (os error 0)".
  bool has_os_ = false;
  int os_code_ = 0;
  std::string message_;
};

IoError::Kind io_kind_from_errno(int errno_value);
// "Address already in use (os error 98)".
std::string os_error_text(int errno_value);
// The system's description alone: "Address already in use".
std::string os_error_description(int errno_value);

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    ConnectionTimeout,
    ConnectionRefused,
    ConnectionClosed,
    ConnectionLost,
    Tls,
    NotConnected,
    MaxRetriesExhausted,
    InvalidEndpoint,
    UnsupportedProtocol,
    InvalidConfig,
    UnsupportedFeature,
    SerialOpen,
    SerialEnumeration,
    SerialConfig,
    SerialTimeout,
    CanOpen,
    InvalidCanId,
    InvalidCanDataLength,
    Slcan,
    Codec,
    InsufficientData,
    ChecksumMismatch,
    FrameTooLong,
    Protocol,
    InvalidMessage,
    ServiceFault,
    OperationTimeout,
    Cancelled,
    ChannelClosed,
    BufferOverflow,
    Security,
    Other,
  };

  static CoreError io(IoError e);
  static CoreError connection_timeout(std::chrono::nanoseconds d);
  static CoreError connection_refused(std::string text);
  static CoreError connection_closed(std::string text);
  static CoreError connection_lost(std::string text);
  static CoreError tls(std::string text);
  static CoreError not_connected(std::string text);
  static CoreError max_retries_exhausted(std::uint32_t retries);
  static CoreError invalid_endpoint(std::string text);
  static CoreError unsupported_protocol(std::string text);
  static CoreError invalid_config(std::string text);
  // Both texts must be static (string literals).
  static CoreError unsupported_feature(const char* feature, const char* platform);
  static CoreError serial_open(std::string text);
  static CoreError serial_enumeration(std::string text);
  static CoreError serial_config(std::string text);
  static CoreError serial_timeout(std::string text);
  static CoreError can_open(std::string text);
  static CoreError invalid_can_id();
  static CoreError invalid_can_data_length(std::uint64_t max, std::uint64_t got);
  static CoreError slcan(std::string text);
  static CoreError codec(std::string text);
  static CoreError insufficient_data(std::uint64_t offset, std::uint64_t needed, std::uint64_t remaining);
  static CoreError checksum_mismatch();
  static CoreError frame_too_long(std::uint64_t max, std::uint64_t actual);
  static CoreError protocol(std::string text);
  static CoreError invalid_message(std::string text);
  static CoreError service_fault(std::uint32_t status_code);
  static CoreError operation_timeout(std::chrono::nanoseconds d);
  static CoreError cancelled(std::string text);
  static CoreError channel_closed(std::string text);
  static CoreError buffer_overflow(std::uint64_t capacity, std::uint64_t required);
  static CoreError security(std::string text);
  static CoreError other(std::string text);

  Kind kind() const { return kind_; }
  // The variant's fixed text with its payload substituted.
  std::string message() const;
  std::string to_string() const { return message(); }

  // Payload accessors; each returns the neutral value for variants without it.
  const std::string& text() const { return text_; }
  const IoError& io_error() const { return io_; }
  std::chrono::nanoseconds duration() const { return duration_; }
  std::uint64_t first() const { return a_; }
  std::uint64_t second() const { return b_; }
  std::uint64_t third() const { return c_; }
  std::string_view feature() const { return feature_; }
  std::string_view platform() const { return platform_; }

  // The static texts of UnsupportedFeature compare by content, not address.
  bool operator==(const CoreError& o) const;

  // How connections end rather than a fault: the peer closed the stream, reset or aborted it,
  // or went away while we wrote (broken pipe); or our own side aborted the operation while
  // closing. Whether the end came at a sensible point of the protocol is the caller's to judge.
  bool is_connection_end() const;

 private:
  explicit CoreError(Kind k) : kind_(k) {}
  static CoreError with_text(Kind k, std::string text);

  Kind kind_;
  std::string text_;
  IoError io_;
  std::chrono::nanoseconds duration_{0};
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::uint64_t c_ = 0;
  const char* feature_ = "";
  const char* platform_ = "";
};

}  // namespace velk::core
