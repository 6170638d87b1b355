/*
 * Turns meter frames into octets and back, in a narrow form with a 4-octet address and a wide one
 * with 6, and builds replies and display records. On the wire a frame is 0x68, address, 0x68,
 * control, length, DATA, checksum, 0x16; decode_frame checks this shape before it fills a
 * Dlt645Frame, and encode_frame_to writes it in the same order. The offset on wide DATA is added
 * and removed in those two functions alone, so the reply builders handle plain octets. Nothing
 * here keeps state between calls.
 */
#include "velk/dlt645/frame.hpp"

#include <velk/json/text.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace velk::dlt645 {

std::string Dlt645Error::message() const {
  // text_ is a whole reason for InvalidFrame and InvalidRequest but just a field name for
  // BadDigit, so "address" reads "DLT645 bad address digit ...".
  switch (kind_) {
    case Kind::InvalidFrame:
      return fmt::format("invalid DLT645 frame: {}", text_);
    case Kind::ChecksumMismatch:
      return fmt::format("DLT645 frame checksum mismatch: expected 0x{:02X}, got 0x{:02X}", expected_, got_);
    case Kind::BadDigit:
      return fmt::format("DLT645 bad {} digit (BCD nibble out of 0..9)", text_);
    case Kind::InvalidRequest:
      return fmt::format("invalid DLT645 request: {}", text_);
  }
  return {};
}

namespace {

// Counts UTF-8 characters by leaving out continuation octets (10xxxxxx). Eight full-width digits
// count as 8, so the parsers below complain about the characters and not about the length.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Sum modulo 256: the wide sum is cut to its low octet at the end, so 0x80 and 0x90 give 0x10.
std::uint8_t checksum(std::span<const std::uint8_t> octets) {
  unsigned sum = 0;
  for (auto o : octets) sum += o;
  return static_cast<std::uint8_t>(sum);
}

}  // namespace

std::expected<MeterAddress, Dlt645Error> MeterAddress::parse(std::string_view text) {
  const auto t = json::trim_white_space(text);
  const auto n = char_count(t);
  if (n != 8 && n != 12) return std::unexpected(Dlt645Error::invalid_request("meter address must be 8 or 12 digits"));
  // A size other than n means a multi-byte character. Past this test each character is one octet,
  // so t can be indexed by digit.
  if (t.size() != n || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(Dlt645Error::bad_digit("address"));
  MeterAddress a;
  const std::size_t pairs = n / 2;
  for (std::size_t p = 0; p < pairs; ++p) {
    const auto hi = static_cast<std::uint8_t>(t[2 * p] - '0');
    const auto lo = static_cast<std::uint8_t>(t[2 * p + 1] - '0');
    // Text starts with the highest pair, the wire with the lowest: "12345678" becomes 78 56 34 12,
    // and A4 and A5 stay zero.
    a.octets[pairs - 1 - p] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return a;
}

bool MeterAddress::is_all(std::uint8_t octet, bool wide) const {
  // The narrow form compares A0..A3 only; the unused A4 and A5 are zero after parsing or decoding
  // and would spoil the match.
  const std::size_t n = wide ? 6 : 4;
  return std::all_of(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(n),
                     [octet](std::uint8_t o) { return o == octet; });
}

std::expected<DataIdentifier, Dlt645Error> DataIdentifier::parse(std::string_view text) {
  const auto t = json::trim_white_space(text);
  const auto n = char_count(t);
  if (n != 6 && n != 8)
    return std::unexpected(Dlt645Error::invalid_request("data identifier must be 6 or 8 hex digits"));
  if (t.size() != n || !std::all_of(t.begin(), t.end(), [](char c) { return hex_value(c) >= 0; }))
    return std::unexpected(Dlt645Error::invalid_frame("di"));
  std::uint32_t v = 0;
  for (std::size_t p = 0; p < n / 2; ++p) {
    const auto octet = static_cast<std::uint32_t>(hex_value(t[2 * p]) << 4 | hex_value(t[2 * p + 1]));
    // The first pair lands in the low octet: "02010100" gives 0x00010102. Six digits leave the top
    // octet zero.
    v |= octet << (8 * p);
  }
  return DataIdentifier{v};
}

std::string DataIdentifier::to_text() const {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}", octet(0), octet(1), octet(2), octet(3));
}

std::size_t DataIdentifier::to_wire(bool wide, std::span<std::uint8_t, 4> out) const {
  const int n = wide ? 4 : 3;
  // Highest octet first: 02010100 goes out as 00 01 01 02 wide and 01 01 02 narrow. Narrow leaves
  // out I3, so an identifier with a non-zero I3 does not survive the round trip.
  for (int k = 0; k < n; ++k) out[static_cast<std::size_t>(k)] = octet(n - 1 - k);
  return static_cast<std::size_t>(n);
}

DataIdentifier DataIdentifier::from_wire(bool wide, std::span<const std::uint8_t> wire) {
  if (wide) return from_octets(wire[3], wire[2], wire[1], wire[0]);
  return from_octets(wire[2], wire[1], wire[0], 0);
}

void Dlt645Frame::set_data(std::span<const std::uint8_t> d) {
  // The cast loses nothing because kMaxData is 200; raising that limit above 255 would need a
  // wider size_.
  size_ = static_cast<std::uint8_t>(std::min(d.size(), kMaxData));
  std::copy_n(d.begin(), size_, data_.begin());
}

bool Dlt645Frame::append_data(std::span<const std::uint8_t> d) {
  if (size_ + d.size() > kMaxData) return false;
  std::copy(d.begin(), d.end(), data_.begin() + size_);
  size_ = static_cast<std::uint8_t>(size_ + d.size());
  return true;
}

bool operator==(const Dlt645Frame& a, const Dlt645Frame& b) {
  // Compares the used part of DATA only. A shorter set_data leaves old octets behind in the array,
  // and these must not make equal frames differ.
  return a.address == b.address && a.wide == b.wide && a.control == b.control && std::ranges::equal(a.data(), b.data());
}

std::expected<Dlt645Frame, Dlt645Error> decode_frame(std::span<const std::uint8_t> o, AddressWidth width) {
  bool wide = true;
  switch (width) {
    case AddressWidth::V1997:
      wide = false;
      break;
    case AddressWidth::V2007:
      wide = true;
      break;
    case AddressWidth::Unpinned:
      if (o.size() < 12) return std::unexpected(Dlt645Error::invalid_frame("bad 0x68 delimiters"));
      // The second 0x68 sits after the address, at 7 in the wide form and 5 in the narrow one.
      // Position 7 is tested first, so wide wins when both hold 0x68.
      if (o[7] == kStart)
        wide = true;
      else if (o[5] == kStart)
        wide = false;
      else
        return std::unexpected(Dlt645Error::invalid_frame("bad 0x68 delimiters"));
      break;
  }
  // The two extra address octets of the wide form; each position behind the address moves by m, so
  // the length is at 7 narrow and 9 wide.
  const std::size_t m = wide ? 2 : 0;
  if (o.size() < 10 + m || o[0] != kStart)
    return std::unexpected(Dlt645Error::invalid_frame("too short or missing 0x68 start"));
  if (o[5 + m] != kStart) return std::unexpected(Dlt645Error::invalid_frame("missing second 0x68"));
  const std::size_t len = o[7 + m];
  // The length octet can claim up to 255, so this has to come before the copy into the
  // kMaxData-sized array below.
  if (len > kMaxData) return std::unexpected(Dlt645Error::invalid_frame("L exceeds max DATA length"));
  // Only a shortage is an error; octets after the terminator are ignored.
  if (o.size() < 10 + m + len) return std::unexpected(Dlt645Error::invalid_frame("frame truncated"));
  if (o[9 + m + len] != kEnd) return std::unexpected(Dlt645Error::invalid_frame("missing 0x16 terminator"));
  // Covers the first 0x68 through the last DATA octet as sent, with the offset still on.
  const std::uint8_t sum = checksum(o.first(8 + m + len));
  if (sum != o[8 + m + len]) return std::unexpected(Dlt645Error::checksum_mismatch(sum, o[8 + m + len]));

  Dlt645Frame f;
  f.wide = wide;
  std::copy_n(o.begin() + 1, 4 + m, f.address.octets.begin());
  f.control = o[6 + m];
  std::array<std::uint8_t, kMaxData> data;
  const auto src = o.subspan(8 + m, len);
  if (wide) {
    // The subtraction wraps modulo 256: 0x33 gives 0x00 and 0x10 gives 0xDD. The addition in
    // encode_frame_to wraps back the same way.
    std::transform(src.begin(), src.end(), data.begin(),
                   [](std::uint8_t b) { return static_cast<std::uint8_t>(b - kDataOffset); });
    f.set_data(std::span(data.data(), len));
  } else {
    f.set_data(src);
  }
  return f;
}

void encode_frame_to(const Dlt645Frame& f, std::vector<std::uint8_t>& out) {
  const std::size_t w = f.wide ? 6 : 4;
  out.clear();
  out.reserve(6 + w + f.data_size());
  out.push_back(kStart);
  out.insert(out.end(), f.address.octets.begin(), f.address.octets.begin() + static_cast<std::ptrdiff_t>(w));
  out.push_back(kStart);
  out.push_back(f.control);
  out.push_back(static_cast<std::uint8_t>(f.data_size()));
  for (auto b : f.data()) out.push_back(f.wide ? static_cast<std::uint8_t>(b + kDataOffset) : b);
  // At this moment out holds everything before the checksum, the same range decode_frame sums;
  // pushing anything earlier or later would change the result.
  out.push_back(checksum(out));
  out.push_back(kEnd);
}

std::vector<std::uint8_t> encode_frame(const Dlt645Frame& frame) {
  std::vector<std::uint8_t> out;
  encode_frame_to(frame, out);
  return out;
}

namespace {

Dlt645Frame reply_frame(bool wide, const MeterAddress& address, std::uint8_t control) {
  Dlt645Frame f;
  f.wide = wide;
  f.address = address;
  f.control = control;
  return f;
}

}  // namespace

std::expected<Dlt645Frame, Dlt645Error> encode_read_reply(bool wide, const MeterAddress& address, DataIdentifier di,
                                                          std::span<const std::uint8_t> value) {
  auto f = reply_frame(wide, address, wide ? 0x91 : 0x81);
  std::array<std::uint8_t, 4> id;
  const auto n = di.to_wire(wide, id);
  // Tested up front because the results of append_data below are not looked at. The identifier
  // takes 4 octets wide or 3 narrow, which leaves 196 or 197 for the value.
  if (n + value.size() > kMaxData) return std::unexpected(Dlt645Error::invalid_frame("DATA exceeds 200 bytes"));
  f.append_data(std::span(id.data(), n));
  f.append_data(value);
  return f;
}

Dlt645Frame encode_write_ack(bool wide, const MeterAddress& address, DataIdentifier di) {
  auto f = reply_frame(wide, address, wide ? 0x94 : 0x84);
  std::array<std::uint8_t, 4> id;
  f.append_data(std::span(id.data(), di.to_wire(wide, id)));
  return f;
}

std::expected<Dlt645Frame, Dlt645Error> encode_error_reply(bool wide, const MeterAddress& address,
                                                           std::uint8_t request_control, std::uint8_t error_octet,
                                                           std::optional<DataIdentifier> di) {
  // Sets the two top bits of the request's control octet and keeps the others: 0x11 becomes 0xD1.
  auto f = reply_frame(wide, address, static_cast<std::uint8_t>(request_control | 0xC0));
  f.append_data(std::span(&error_octet, 1));
  // The identifier follows the error octet. DATA is then 5 octets at most, so the appends always
  // fit and no error is returned from here.
  if (di) {
    std::array<std::uint8_t, 4> id;
    f.append_data(std::span(id.data(), di->to_wire(wide, id)));
  }
  return f;
}

void publish_frame(const core::FrameSink<MeterFrameRecord>& sink, FrameDirection direction,
                   std::span<const std::uint8_t> raw, std::optional<std::string> error) {
  if (sink.receiver_count() == 0) return;
  // The record owns a copy of raw, so the caller may reuse its buffer after the call.
  sink.send(MeterFrameRecord{{raw.begin(), raw.end()}, std::move(error), std::chrono::system_clock::now(), direction});
}

}  // namespace velk::dlt645
