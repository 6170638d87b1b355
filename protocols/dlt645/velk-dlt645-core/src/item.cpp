/*
 * Converts numbers to the octets of a meter's data items and back, and keeps the table of those
 * items. ItemFormat checks its own settings first, then hands over to a BCD, integer or float
 * encoder, which tests the range before it writes an octet. ItemTable holds the entries by
 * identifier next to a separate list of their order: build fills both, the two writers replace an
 * entry's octets and raise the revision, and snapshot decodes the entries in list order.
 */
#include "velk/dlt645/item.hpp"

#include <velk/json/decimal.hpp>

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace velk::dlt645 {

std::string plain_decimal(double v) {
  std::string out;
  json::append_plain_decimal(out, v);
  return out;
}

std::string ItemFormatError::message() const {
  switch (kind_) {
    case Kind::Invalid:
      return fmt::format("invalid DL/T 645 data format: {}", text_);
    case Kind::OutOfRange:
      return fmt::format("value {} does not fit this data format", plain_decimal(value_));
    case Kind::LengthMismatch:
      return fmt::format("data length mismatch: format needs {} bytes, got {}", a_, b_);
    case Kind::BadBcdDigit:
      return fmt::format("bad BCD digit 0x{:02X} at byte {}", a_, b_);
  }
  return {};
}

namespace {

constexpr std::size_t kMaxBcdDigits = 18;

// 10^n as a double; exact up to 10^22.
double pow10(unsigned n) {
  static constexpr std::array<double, 23> exact{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // check() sets no limit on the fraction digits of a BinFormat, so n can run past the table, up
  // to 255.
  return n < exact.size() ? exact[n] : std::pow(10.0, static_cast<double>(n));
}

// The scaled value rounded half to even (the default rounding mode), or none when it is not finite.
std::optional<double> scaled(double value, unsigned frac_digits) {
  // The product can overflow to infinity although value is finite, for example 1e300 with 18
  // fraction digits; hence the test comes after the multiplication.
  const double n = std::nearbyint(value * pow10(frac_digits));
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

std::expected<void, ItemFormatError> encode_bin(const BinFormat& f, double value, std::vector<std::uint8_t>& out) {
  const auto n = scaled(value, f.frac_digits);
  if (!n) return std::unexpected(ItemFormatError::out_of_range(value));
  const unsigned bits = 8u * f.bytes;
  // Bounds as exact doubles, checked before the conversion (out-of-range conversion is undefined).
  const double lo = f.is_signed ? -std::ldexp(1.0, static_cast<int>(bits - 1)) : 0.0;
  // Exclusive because the largest 8-octet integers have no exact double, while the powers of two
  // do. Two signed octets give -32768 up to but not including 32768; the test sees the rounded
  // number, so 32767.5 becomes 32768 and is refused.
  const double hi = std::ldexp(1.0, static_cast<int>(f.is_signed ? bits - 1 : bits));  // exclusive
  if (*n < lo || *n >= hi) return std::unexpected(ItemFormatError::out_of_range(value));
  const std::uint64_t raw =
      f.is_signed ? static_cast<std::uint64_t>(static_cast<std::int64_t>(*n)) : static_cast<std::uint64_t>(*n);
  for (unsigned i = 0; i < f.bytes; ++i) out.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
  return {};
}

std::expected<void, ItemFormatError> encode_bcd(const BcdFormat& f, double value, std::vector<std::uint8_t>& out) {
  const auto n = scaled(value, f.frac_digits);
  if (!n) return std::unexpected(ItemFormatError::out_of_range(value));
  const unsigned d = f.int_digits + f.frac_digits;
  // The sign is judged after rounding: -0.001 with 2 fraction digits rounds to zero and is
  // accepted even by an unsigned format.
  const bool negative = *n < 0;
  const double magnitude = std::fabs(*n);
  // With an even digit count the top digit shares its octet with the sign bit: 8 and 9 there
  // would read back as a negative value.
  const double limit = f.is_signed && d % 2 == 0 ? 8 * pow10(d - 1) : pow10(d);
  if (magnitude >= limit || (negative && !f.is_signed)) return std::unexpected(ItemFormatError::out_of_range(value));
  auto m = static_cast<std::uint64_t>(magnitude);  // below 10^18
  // An odd digit count leaves the upper half of the last octet at zero: 7 digits take 4 octets.
  const std::size_t len = (d + 1) / 2;
  for (std::size_t i = 0; i < len; ++i) {
    // Takes two decimal digits per round from the low end. With 6 and 2 signed digits, -1234.56
    // scales to 123456 and gives 56 34 12 00; the sign bit then makes the last octet 80.
    const auto pair = static_cast<std::uint8_t>(m % 100);
    m /= 100;
    out.push_back(static_cast<std::uint8_t>((pair / 10) << 4 | pair % 10));
  }
  // Needs at least one octet in out, which holds because check() refuses a format with no digits.
  if (negative) out.back() |= 0x80;
  return {};
}

std::expected<void, ItemFormatError> encode_float(double value, std::vector<std::uint8_t>& out) {
  // Beyond the single-precision range the conversion is undefined; refuse instead of storing an infinity.
  if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::unexpected(ItemFormatError::out_of_range(value));
  // The nearest float is stored, so a value such as 0.1 reads back slightly changed. 1.0 has the
  // bits 0x3F800000 and is sent as 00 00 80 3F.
  const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return {};
}

}  // namespace

std::size_t ItemFormat::byte_len() const {
  // Rounds up to whole octets and has to agree with the length encode_bcd writes, since decode and
  // write_bytes compare against it.
  if (const auto* b = get<BcdFormat>()) return (std::size_t{b->int_digits} + b->frac_digits + 1) / 2;
  if (const auto* b = get<BinFormat>()) return b->bytes;
  return 4;
}

std::expected<void, ItemFormatError> ItemFormat::check() const {
  if (const auto* b = get<BcdFormat>()) {
    const unsigned d = b->int_digits + b->frac_digits;
    if (d == 0) return std::unexpected(ItemFormatError::invalid("BCD needs at least one digit"));
    // 18 digits keep the number below 10^18, so both the magnitude and the weight in decode fit 64
    // bits.
    if (d > kMaxBcdDigits) return std::unexpected(ItemFormatError::invalid("BCD digit count exceeds 18"));
  } else if (const auto* b = get<BinFormat>()) {
    if (b->bytes != 1 && b->bytes != 2 && b->bytes != 4 && b->bytes != 8)
      return std::unexpected(ItemFormatError::invalid("binary length must be 1, 2, 4 or 8 bytes"));
  }
  return {};
}

std::expected<void, ItemFormatError> ItemFormat::encode_to(double value, std::vector<std::uint8_t>& out) const {
  out.clear();
  // The encoders rely on this check: without it a zero digit count would underflow in d - 1, and
  // an odd binary length could shift too far.
  if (auto ok = check(); !ok) return ok;
  // Stops NaN before encode_float, whose range comparison is false for NaN and would let it
  // through.
  if (!std::isfinite(value)) return std::unexpected(ItemFormatError::out_of_range(value));
  std::expected<void, ItemFormatError> r;
  if (const auto* b = get<BcdFormat>())
    r = encode_bcd(*b, value, out);
  else if (const auto* b = get<BinFormat>())
    r = encode_bin(*b, value, out);
  else
    r = encode_float(value, out);
  // Whatever the error, the caller finds out empty and never half a value.
  if (!r) out.clear();
  return r;
}

std::expected<std::vector<std::uint8_t>, ItemFormatError> ItemFormat::encode(double value) const {
  std::vector<std::uint8_t> out;
  if (auto ok = encode_to(value, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<double, ItemFormatError> ItemFormat::decode(std::span<const std::uint8_t> o) const {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  // The reads of o[0] to o[3] and of o.back() below depend on this exact length.
  if (o.size() != byte_len()) return std::unexpected(ItemFormatError::length_mismatch(byte_len(), o.size()));
  if (get<FloatFormat>()) {
    const std::uint32_t bits =
        std::uint32_t{o[0]} | std::uint32_t{o[1]} << 8 | std::uint32_t{o[2]} << 16 | std::uint32_t{o[3]} << 24;
    // The bits are taken as they are, so octets that spell an infinity or NaN decode to that
    // without an error.
    return static_cast<double>(std::bit_cast<float>(bits));
  }
  if (const auto* b = get<BinFormat>()) {
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < o.size(); ++i) raw |= std::uint64_t{o[i]} << (8 * i);
    const unsigned bits = 8u * b->bytes;
    double n;
    if (b->is_signed) {
      // Sign-extend by shifting the value's top bit into bit 63.
      const std::uint64_t shifted = raw << (64 - bits);
      // The right shift of a signed number copies the sign: one octet 0xFF moves to the top and
      // comes back as -1. The shift is 0 to 56, because check() allows only 1 to 8 octets.
      n = static_cast<double>(static_cast<std::int64_t>(shifted) >> (64 - bits));
    } else {
      n = static_cast<double>(raw);
    }
    return n / pow10(b->frac_digits);
  }
  const auto& f = *get<BcdFormat>();
  const bool negative = f.is_signed && (o.back() & 0x80) != 0;
  std::uint64_t magnitude = 0;
  std::uint64_t weight = 1;
  for (std::size_t i = 0; i < o.size(); ++i) {
    // Only the last octet of a signed format carries the sign, so bit 7 is masked there before the
    // digit test; an unsigned format keeps it as part of the digit.
    const std::uint8_t octet = (i + 1 == o.size() && f.is_signed) ? static_cast<std::uint8_t>(o[i] & 0x7F) : o[i];
    if ((octet >> 4) > 9 || (octet & 0x0F) > 9) return std::unexpected(ItemFormatError::bad_bcd_digit(o[i], i));
    // Each octet is worth 100 times the one before: 56 34 12 80, signed with 2 fraction digits,
    // adds 56, 3400 and 120000 and returns -1234.56.
    magnitude += std::uint64_t{(octet >> 4) * 10u + (octet & 0x0Fu)} * weight;
    weight *= 100;
  }
  const double m = static_cast<double>(magnitude);
  return (negative ? -m : m) / pow10(f.frac_digits);
}

std::expected<ItemTable, std::string> ItemTable::build(std::span<const ItemDef> items) {
  ItemTable t;
  for (const auto& item : items) {
    auto di = DataIdentifier::parse(item.di);
    if (!di) return std::unexpected(fmt::format("data item '{}': {}", item.di, di.error().message()));
    auto bytes = item.format.encode(item.value);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", di->to_text(), bytes.error().message()));
    // An identifier seen before finds its old entry, which is overwritten below while order_ keeps
    // its first position. "020101" and "02010100" meet here as the same key. The first bad item
    // ends the build, and no table is returned.
    auto [it, inserted] = t.items_.try_emplace(*di);
    it->second = ItemEntry{std::move(*bytes), item.format, item.writable};
    if (inserted) t.order_.push_back(*di);
  }
  return t;
}

const ItemEntry* ItemTable::find(DataIdentifier di) const {
  const auto it = items_.find(di);
  // The pointer leads into the table, so a later write to this item shows through it.
  return it == items_.end() ? nullptr : &it->second;
}

std::expected<bool, std::string> ItemTable::write_bytes(DataIdentifier di, std::span<const std::uint8_t> octets) {
  const auto it = items_.find(di);
  // An unknown identifier is an ordinary false, not an error. The writable flag is not consulted
  // here, so a caller that honours it looks it up through find first.
  if (it == items_.end()) return false;
  const auto need = it->second.format.byte_len();
  if (octets.size() != need) return std::unexpected(ItemFormatError::length_mismatch(need, octets.size()).message());
  it->second.bytes.assign(octets.begin(), octets.end());
  // Counts each successful write, even one that stores the same octets; a refused write leaves
  // entry and revision as they were.
  ++revision_;
  return true;
}

std::expected<bool, ItemFormatError> ItemTable::write_value(DataIdentifier di, double value) {
  const auto it = items_.find(di);
  if (it == items_.end()) return false;
  // Encoded into a separate vector first, so a value that does not fit leaves the stored octets
  // untouched.
  auto bytes = it->second.format.encode(value);
  if (!bytes) return std::unexpected(bytes.error());
  it->second.bytes = std::move(*bytes);
  ++revision_;
  return true;
}

std::vector<ItemView> ItemTable::snapshot() const {
  std::vector<ItemView> out;
  out.reserve(order_.size());
  for (const auto di : order_) {
    // Cannot miss: build adds to order_ and items_ together, and nothing removes an entry.
    const auto& e = items_.at(di);
    // Can fail because write_bytes stores octets undecoded, for example 0xFA in a BCD item. The
    // line is still listed, with its octets and no value.
    auto v = e.format.decode(e.bytes);
    out.push_back(ItemView{v ? std::optional(*v) : std::nullopt, di.to_text(), e.bytes, e.format, e.writable});
  }
  return out;
}

}  // namespace velk::dlt645
