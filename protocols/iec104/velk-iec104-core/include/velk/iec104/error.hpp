// The error values of the IEC 104 codec, with their user-facing texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::iec104 {

// Carries a failure as a kind, up to two numbers and a pointer to static text, so making or
// copying one allocates nothing and a string appears only when message() is called. The
// constructor is private, so values start in the named factories, and each factory decides what
// first() and second() mean for its kind. Read kind() before using either number.
class Iec104Error {
 public:
  enum class Kind : std::uint8_t {
    UnknownFormat,
    FrameTooShort,
    LengthOutOfRange,
    LengthMismatch,
    UnknownTypeId,
    SqNotAllowed,
    AsduLengthMismatch,
    AsduTooShort,
    ObjectCountOutOfRange,
    ElementLengthMismatch,
    IoaOutOfRange,
    SqBreak,
    BadTime,
    SeqOutOfRange,
    // An encoded ASDU that an APDU cannot carry (the length octet holds at most 253).
    AsduTooLong,
    // A float set-point or parameter beyond single precision (it would go out as infinity).
    FloatOutOfRange,
  };

  static Iec104Error unknown_format(std::uint8_t octet) { return {Kind::UnknownFormat, octet}; }
  // Needed goes to first() and actual to second(): frame_too_short(6, 4) reads back as 6 and 4.
  // Swapping them would still compile.
  static Iec104Error frame_too_short(std::size_t needed, std::size_t actual) {
    return {Kind::FrameTooShort, static_cast<std::uint32_t>(needed), static_cast<std::uint32_t>(actual)};
  }
  static Iec104Error length_out_of_range(std::uint8_t l) { return {Kind::LengthOutOfRange, l}; }
  static Iec104Error length_mismatch(std::size_t expected, std::size_t actual) {
    return {Kind::LengthMismatch, static_cast<std::uint32_t>(expected), static_cast<std::uint32_t>(actual)};
  }
  static Iec104Error unknown_type_id(std::uint8_t t) { return {Kind::UnknownTypeId, t}; }
  static Iec104Error sq_not_allowed(std::uint8_t t) { return {Kind::SqNotAllowed, t}; }
  // Unlike the other mismatches, this holds the type id and the object count, not an expected and
  // an actual length.
  static Iec104Error asdu_length_mismatch(std::uint8_t t, std::uint8_t count) {
    return {Kind::AsduLengthMismatch, t, count};
  }
  static Iec104Error asdu_too_short(std::size_t n) { return {Kind::AsduTooShort, static_cast<std::uint32_t>(n)}; }
  static Iec104Error object_count_out_of_range(std::uint8_t count) { return {Kind::ObjectCountOutOfRange, count}; }
  static Iec104Error element_length_mismatch(std::size_t expected, std::size_t actual) {
    return {Kind::ElementLengthMismatch, static_cast<std::uint32_t>(expected), static_cast<std::uint32_t>(actual)};
  }
  static Iec104Error ioa_out_of_range(std::uint32_t ioa) { return {Kind::IoaOutOfRange, ioa}; }
  static Iec104Error sq_break(std::size_t index) { return {Kind::SqBreak, static_cast<std::uint32_t>(index)}; }
  // `reason` must be a string literal.
  static Iec104Error bad_time(const char* reason) {
    Iec104Error e{Kind::BadTime};
    // Only the pointer is kept, so the text must outlive every copy of the error.
    e.reason_ = reason;
    return e;
  }
  static Iec104Error seq_out_of_range(std::uint16_t v) { return {Kind::SeqOutOfRange, v}; }
  static Iec104Error asdu_too_long(std::size_t n) { return {Kind::AsduTooLong, static_cast<std::uint32_t>(n)}; }
  static Iec104Error float_out_of_range() { return {Kind::FloatOutOfRange}; }

  Kind kind() const { return kind_; }
  std::uint32_t first() const { return a_; }
  std::uint32_t second() const { return b_; }
  // Null unless bad_time set it, so check before printing.
  const char* reason() const { return reason_; }
  std::string message() const;
  std::string to_string() const { return message(); }

  // Reasons compare by content, since equal literals may have different addresses. Null is read as
  // "" because a string_view cannot be built from a null pointer.
  friend bool operator==(const Iec104Error& x, const Iec104Error& y) {
    return x.kind_ == y.kind_ && x.a_ == y.a_ && x.b_ == y.b_ &&
           std::string_view(x.reason_ ? x.reason_ : "") == std::string_view(y.reason_ ? y.reason_ : "");
  }

 private:
  // Must stay non-explicit: the factories return braced lists, which an explicit constructor would
  // reject.
  Iec104Error(Kind k, std::uint32_t a = 0, std::uint32_t b = 0) : kind_(k), a_(a), b_(b) {}
  Kind kind_;
  // Numbers a kind does not use stay 0, so equality can compare both without looking at the kind.
  std::uint32_t a_ = 0;
  std::uint32_t b_ = 0;
  const char* reason_ = nullptr;
};

}  // namespace velk::iec104
