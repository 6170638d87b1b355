/*
 * Checks the text, equality and classification of error values. Tables pair a value built by a
 * factory with the exact message expected from it, so a change of wording or a mix-up of stored
 * arguments shows up here. Further tests cover wrapped errno values, equality of feature names,
 * and which errors count as the end of a connection. The errno texts and numbers expected are
 * those of Linux with glibc.
 */
#include "velk/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace std::chrono_literals;
using velk::core::CoreError;
using velk::core::IoError;

TEST(CoreError, DurationShortForm) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The rows cover each unit and the edges between them: 999ns stays whole, 1500ns moves up to
  // microseconds, and 1s + 1ns shows that zeros inside a fraction are kept while trailing ones go.
  const Row rows[] = {
      {10s, "10s"},      {1500ms, "1.5s"},       {2250ms, "2.25s"}, {100ms, "100ms"}, {1500us, "1.5ms"},
      {2us, "2\u00b5s"}, {1500ns, "1.5\u00b5s"}, {999ns, "999ns"},  {0ns, "0ns"},     {1s + 1ns, "1.000000001s"},
  };
  for (const auto& r : rows) EXPECT_EQ(velk::core::format_duration(r.d), r.text);
}

TEST(CoreError, MessagesTable) {
  struct Row {
    CoreError e;
    const char* text;
  };
  // Rows with several numbers use a different value for each, as in insufficient_data(4, 2, 1), so
  // swapped fields cannot pass unnoticed. service_fault(5) checks the padding to eight digits, and
  // other("") that an empty text gets no prefix.
  const Row rows[] = {
      {CoreError::connection_timeout(10s), "connection timeout after 10s"},
      {CoreError::connection_timeout(1500ms), "connection timeout after 1.5s"},
      {CoreError::connection_timeout(100ms), "connection timeout after 100ms"},
      {CoreError::connection_timeout(0ns), "connection timeout after 0ns"},
      {CoreError::operation_timeout(1s), "operation timeout after 1s"},
      {CoreError::service_fault(0), "service fault 0x00000000"},
      {CoreError::service_fault(5), "service fault 0x00000005"},
      {CoreError::service_fault(0xffffffffu), "service fault 0xffffffff"},
      {CoreError::insufficient_data(4, 2, 1), "insufficient data at offset 4: needed 2 bytes, remaining 1"},
      {CoreError::other(""), ""},
      {CoreError::other("x"), "x"},
      {CoreError::invalid_can_id(), "invalid CAN identifier"},
      {CoreError::checksum_mismatch(), "frame checksum mismatch"},
      {CoreError::unsupported_feature("can", "linux"), "feature 'can' is not supported on platform 'linux'"},
      {CoreError::max_retries_exhausted(3), "max retries (3) exhausted"},
      {CoreError::invalid_can_data_length(8, 9), "invalid CAN data length: max=8, got=9"},
      {CoreError::frame_too_long(256, 300), "frame too long: max=256, actual=300"},
      {CoreError::buffer_overflow(10, 12), "buffer overflow: capacity=10, required=12"},
      {CoreError::connection_refused("x"), "connection refused: x"},
      {CoreError::connection_closed("x"), "connection closed: x"},
      {CoreError::connection_lost("x"), "connection lost: x"},
      {CoreError::tls("x"), "TLS error: x"},
      {CoreError::not_connected("x"), "not connected: x"},
      {CoreError::invalid_endpoint("x"), "invalid endpoint URI: x"},
      {CoreError::unsupported_protocol("x"), "unsupported protocol: x"},
      {CoreError::invalid_config("x"), "invalid configuration: x"},
      {CoreError::serial_open("x"), "serial port open failed: x"},
      {CoreError::serial_enumeration("x"), "serial device enumeration failed: x"},
      {CoreError::serial_config("x"), "serial port configuration error: x"},
      {CoreError::serial_timeout("x"), "serial port timeout: x"},
      {CoreError::can_open("x"), "CAN interface open failed: x"},
      {CoreError::slcan("x"), "SLCAN protocol error: x"},
      {CoreError::codec("x"), "codec error: x"},
      {CoreError::protocol("x"), "protocol error: x"},
      {CoreError::invalid_message("x"), "invalid message: x"},
      {CoreError::cancelled("x"), "operation cancelled: x"},
      {CoreError::channel_closed("x"), "channel closed: x"},
      {CoreError::security("x"), "security error: x"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.e.message(), r.text);
}

TEST(CoreError, IoTexts) {
  // The inner text comes from the errno number and CoreError only adds its prefix. 111 is
  // ECONNREFUSED on Linux, so this literal fails on systems that number it differently.
  EXPECT_EQ(CoreError::io(IoError::from_os(ECONNREFUSED)).message(), "I/O error: Connection refused (os error 111)");
  const auto in_use = IoError::from_os(EADDRINUSE);
  EXPECT_EQ(in_use.kind(), IoError::Kind::AddrInUse);
  EXPECT_EQ(in_use.message(), "Address already in use (os error 98)");
  EXPECT_EQ(CoreError::io(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer")).message(),
            "I/O error: failed to write whole buffer");
  // std::errc codes belong to generic_category, so from_error_code treats the value as an errno
  // and keeps it instead of falling back to text.
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::connection_refused)).os_code(), ECONNREFUSED);
  // errno 0 is still an operating-system error, not an empty message of our own.
  EXPECT_EQ(IoError::from_os(0).message(), "Success (os error 0)");
  // Both sides have kind Other, yet only the left one came from the operating system, so equality
  // must look beyond the kind.
  EXPECT_NE(IoError::from_os(0), IoError::custom(IoError::Kind::Other, ""));
}

TEST(CoreError, EqualityComparesStaticTextsByContent) {
  // Two literals with the same text may live at different addresses.
  static const char feature_a[] = "can";
  // Separate named arrays are sure to have different addresses, whereas two equal literals may be
  // merged into one, which would let a pointer comparison pass.
  static const char feature_b[] = "can";
  EXPECT_EQ(CoreError::unsupported_feature(feature_a, "linux"), CoreError::unsupported_feature(feature_b, "linux"));
  EXPECT_NE(CoreError::unsupported_feature("can", "linux"), CoreError::unsupported_feature("serial", "linux"));
}

TEST(CoreError, ConnectionEndsAreNotFaults) {
  // ECANCELED and ENOBUFS both map to kind Other, so that pair shows the decision resting on the
  // raw code. The timeouts stay false because they do not say that the connection is gone.
  const std::pair<CoreError, bool> cases[] = {
      {CoreError::connection_closed("peer 127.0.0.1:4840 closed connection"), true},
      {CoreError::connection_lost("x"), true},
      {CoreError::io(IoError::from_os(ECONNRESET)), true},
      {CoreError::io(IoError::from_os(EPIPE)), true},
      {CoreError::io(IoError::from_os(ECONNABORTED)), true},
      {CoreError::io(IoError::from_os(ECANCELED)), true},
      {CoreError::io(IoError::custom(IoError::Kind::UnexpectedEof, "unexpected end of file")), true},
      {CoreError::io(IoError::from_os(ENOBUFS)), false},
      {CoreError::io(IoError::from_os(ETIMEDOUT)), false},
      {CoreError::operation_timeout(1s), false},
      {CoreError::protocol("bad header"), false},
  };
  // Printing the message identifies the failing row, which the bare true or false would not.
  for (const auto& [e, end] : cases) EXPECT_EQ(e.is_connection_end(), end) << e.message();
}
