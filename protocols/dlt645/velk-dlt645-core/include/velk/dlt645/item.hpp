// The data items of one simulated meter: how a number becomes the octets a read reply carries and
// back (ItemFormat), and the table of items a running meter serves (ItemTable). Pure: no I/O, no
// locks; the meter store puts its table behind a read-write lock.
#pragma once

#include "velk/dlt645/frame.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velk::dlt645 {

class ItemFormatError {
 public:
  enum class Kind : std::uint8_t { Invalid, OutOfRange, LengthMismatch, BadBcdDigit };

  static ItemFormatError invalid(const char* text) { return ItemFormatError(Kind::Invalid, text); }
  static ItemFormatError out_of_range(double value) {
    ItemFormatError e(Kind::OutOfRange, "");
    e.value_ = value;
    return e;
  }
  static ItemFormatError length_mismatch(std::size_t expected, std::size_t actual) {
    ItemFormatError e(Kind::LengthMismatch, "");
    e.a_ = expected;
    e.b_ = actual;
    return e;
  }
  static ItemFormatError bad_bcd_digit(std::uint8_t octet, std::size_t index) {
    ItemFormatError e(Kind::BadBcdDigit, "");
    e.a_ = octet;
    e.b_ = index;
    return e;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  double value() const { return value_; }
  std::size_t expected() const { return a_; }                           // LengthMismatch
  std::size_t actual() const { return b_; }                             // LengthMismatch
  std::uint8_t octet() const { return static_cast<std::uint8_t>(a_); }  // BadBcdDigit
  std::size_t index() const { return b_; }                              // BadBcdDigit
  std::string message() const;

 private:
  ItemFormatError(Kind k, const char* t) : kind_(k), text_(t) {}
  Kind kind_;
  const char* text_;
  double value_ = 0;
  std::size_t a_ = 0;
  std::size_t b_ = 0;
};

// A double in plain decimal notation with the fewest digits that read back as the same double:
// no exponent, no fraction when integral ("1", "1.5", "0.0000001"), "inf", "-inf", "NaN".
std::string plain_decimal(double v);

// Packed BCD, two digits per octet, lowest pair first; a negative value sets bit 7 of the last octet.
struct BcdFormat {
  std::uint8_t int_digits = 6;
  std::uint8_t frac_digits = 2;
  bool is_signed = false;
  friend bool operator==(const BcdFormat&, const BcdFormat&) = default;
};

// A little-endian integer of 1, 2, 4 or 8 octets (two's complement when signed), scaled by 10^frac.
struct BinFormat {
  std::uint8_t bytes = 2;
  std::uint8_t frac_digits = 0;
  bool is_signed = false;
  friend bool operator==(const BinFormat&, const BinFormat&) = default;
};

// IEEE 754 single precision, least significant octet first.
struct FloatFormat {
  friend bool operator==(const FloatFormat&, const FloatFormat&) = default;
};

class ItemFormat {
 public:
  using Variant = std::variant<BcdFormat, BinFormat, FloatFormat>;

  ItemFormat() = default;  // BCD, 6 integer and 2 fraction digits, unsigned
  ItemFormat(BcdFormat f) : v_(f) {}
  ItemFormat(BinFormat f) : v_(f) {}
  ItemFormat(FloatFormat f) : v_(f) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  std::size_t byte_len() const;
  std::expected<void, ItemFormatError> check() const;
  std::expected<std::vector<std::uint8_t>, ItemFormatError> encode(double value) const;
  // Same, into out (cleared first).
  std::expected<void, ItemFormatError> encode_to(double value, std::vector<std::uint8_t>& out) const;
  std::expected<double, ItemFormatError> decode(std::span<const std::uint8_t> octets) const;

  friend bool operator==(const ItemFormat&, const ItemFormat&) = default;

 private:
  Variant v_{BcdFormat{}};
};

// What a meter's item list says of one item at start.
struct ItemDef {
  std::string di;
  ItemFormat format;
  double value = 0.0;
  bool writable = false;
};

struct ItemEntry {
  std::vector<std::uint8_t> bytes;
  ItemFormat format;
  bool writable = false;
};

// One line of an item listing.
struct ItemView {
  std::optional<double> value;  // absent when the octets do not decode
  std::string di;               // 8 upper-case hexadecimal digits
  std::vector<std::uint8_t> bytes;
  ItemFormat format;
  bool writable = false;
  friend bool operator==(const ItemView&, const ItemView&) = default;
};

class ItemTable {
 public:
  // Items in list order; a repeated identifier replaces the earlier entry in its place.
  static std::expected<ItemTable, std::string> build(std::span<const ItemDef> items);

  const ItemEntry* find(DataIdentifier di) const;
  // Stores the octets as they are (no decoding) when their count fits the format: true;
  // unknown identifier: false; wrong count: the length text.
  std::expected<bool, std::string> write_bytes(DataIdentifier di, std::span<const std::uint8_t> octets);
  // The runtime's own writer (tick, commands): encodes and stores. Unknown identifier: false.
  std::expected<bool, ItemFormatError> write_value(DataIdentifier di, double value);
  std::vector<ItemView> snapshot() const;

  const std::vector<DataIdentifier>& order() const { return order_; }
  std::size_t size() const { return order_.size(); }
  std::uint64_t revision() const { return revision_; }

 private:
  std::vector<DataIdentifier> order_;
  std::unordered_map<DataIdentifier, ItemEntry, DataIdentifierHash> items_;
  std::uint64_t revision_ = 0;
};

}  // namespace velk::dlt645
