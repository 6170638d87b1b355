/*
 * Reads and writes the frames of the link layer, and words the codec's errors. Decoding runs check
 * first, which settles all that can fail, so the rest only picks fields out. The low two bits of
 * the first control octet choose the format: bit 0 clear is I, 01 is S, 11 is U. Encoding builds
 * the header for the same three formats, then appends the ASDU and sets the length octet last.
 */
#include "velk/iec104/apci.hpp"

#include <fmt/format.h>

namespace velk::iec104 {

std::string Iec104Error::message() const {
  switch (kind_) {
    case Kind::UnknownFormat:
      return fmt::format("未知 APCI 帧格式,控制octet 1 = {:02X}", a_);
    case Kind::FrameTooShort:
      return fmt::format("帧过短:需要 {} 字节,实际 {}", a_, b_);
    case Kind::LengthOutOfRange:
      return fmt::format("APCI 长度字段越界:{}", a_);
    case Kind::LengthMismatch:
      return fmt::format("长度字段与实际数据不符:L={},实际={}", a_, b_);
    case Kind::UnknownTypeId:
      return fmt::format("未知类型标识 TI={}", a_);
    case Kind::SqNotAllowed:
      return fmt::format("类型 {} 不允许 SQ=1", a_);
    case Kind::AsduLengthMismatch:
      return fmt::format("ASDU 长度与类型标识不符:TI={},声明 {} 个信息对象,长度推不出整元素", a_, b_);
    case Kind::AsduTooShort:
      return fmt::format("ASDU 过短:{} 字节", a_);
    case Kind::ObjectCountOutOfRange:
      return fmt::format("信息对象个数越界:{}", a_);
    case Kind::ElementLengthMismatch:
      return fmt::format("信息元素长度不符:期望 {},实际 {}", a_, b_);
    case Kind::IoaOutOfRange:
      return fmt::format("信息对象地址越界(24-bit):{}", a_);
    case Kind::SqBreak:
      return fmt::format("SQ=1 要求信息对象地址连续,下标 {} 处断裂", a_);
    case Kind::BadTime:
      // A null reason is replaced by an empty string, since fmt throws when it is given a null
      // char pointer.
      return fmt::format("时间字段非法:{}", reason_ ? reason_ : "");
    case Kind::SeqOutOfRange:
      return fmt::format("序号越界(15-bit):{}", a_);
    case Kind::AsduTooLong:
      return fmt::format("ASDU 过长:{} 字节,上限 249", a_);
    case Kind::FloatOutOfRange:
      return "浮点值超出单精度范围";
  }
  return {};
}

// Takes exactly one frame. The size is tested first, so that p[0] to p[2] can be read; the length
// octet counts what follows the first two octets, so L=4 means 6 octets in all. Fewer is a short
// frame, more a mismatch: the caller must cut a stream into frames beforehand.
std::expected<void, Iec104Error> Apci::check(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < kApciSize) return std::unexpected(Iec104Error::frame_too_short(kApciSize, n));
  if (p[0] != kStartByte) return std::unexpected(Iec104Error::unknown_format(p[0]));
  const std::uint8_t l = p[1];
  if (l < kMinLength || l > kMaxLength) return std::unexpected(Iec104Error::length_out_of_range(l));
  if (n < std::size_t{l} + 2) return std::unexpected(Iec104Error::frame_too_short(std::size_t{l} + 2, n));
  if (n > std::size_t{l} + 2) return std::unexpected(Iec104Error::length_mismatch(std::size_t{l} + 2, n));
  const std::uint8_t c1 = p[2];
  if ((c1 & 0x01) == 0 || (c1 & 0x03) == 0x01) return {};
  for (auto f : {UFunction::StartDt, UFunction::StopDt, UFunction::TestFr})
    for (bool con : {false, true})
      if (c1 == u_code(f, con)) return {};
  return std::unexpected(Iec104Error::unknown_format(c1));
}

std::expected<Apci, Iec104Error> Apci::decode(std::span<const std::uint8_t> p) {
  if (auto c = check(p); !c) return std::unexpected(c.error());
  const std::uint8_t c1 = p[2];
  // A sequence number is 15 bits, held above bit 0 of a little-endian pair: octets 90 01 are
  // 0x0190 = 400, shifted to 200.
  const auto seq = [&](std::size_t i) { return static_cast<std::uint16_t>((p[i] | p[i + 1] << 8) >> 1); };
  Apci out;
  if ((c1 & 0x01) == 0) {
    out.control = IControl{seq(2), seq(4)};
    out.asdu.assign(p.begin() + kApciSize, p.end());
    return out;
  }
  if ((c1 & 0x03) == 0x01) {
    out.control = SControl{seq(4)};
    return out;
  }
  for (auto f : {UFunction::StartDt, UFunction::StopDt, UFunction::TestFr}) {
    for (bool con : {false, true}) {
      if (c1 == u_code(f, con)) out.control = UControl{f, con};
    }
  }
  return out;
}

void append_u_frame(std::vector<std::uint8_t>& out, UFunction f, bool confirm) {
  out.insert(out.end(), {kStartByte, 4, u_code(f, confirm), 0, 0, 0});
}

// The inverse of seq in decode: 200 becomes 90 01. Bit 15 of nr falls away, so 32768 is written as
// 0.
void append_s_frame(std::vector<std::uint8_t>& out, std::uint16_t nr) {
  out.insert(out.end(), {kStartByte, 4, 0x01, 0x00, static_cast<std::uint8_t>((nr << 1) & 0xFE),
                         static_cast<std::uint8_t>(nr >> 7)});
}

std::expected<std::vector<std::uint8_t>, Iec104Error> Apci::encode() const {
  if (asdu.size() > kMaxAsduSize) return std::unexpected(Iec104Error::asdu_too_long(asdu.size()));
  std::vector<std::uint8_t> out;
  out.reserve(kApciSize + asdu.size());
  if (const auto* i = std::get_if<IControl>(&control)) {
    out.resize(kApciSize);
    write_i_header(out.data(), i->send_seq, i->recv_seq, asdu.size());
  } else if (const auto* s = std::get_if<SControl>(&control)) {
    append_s_frame(out, s->recv_seq);
  } else {
    const auto& u = std::get<UControl>(control);
    append_u_frame(out, u.function, u.confirm);
  }
  out.insert(out.end(), asdu.begin(), asdu.end());
  // Four control octets plus the ASDU. This replaces the 4 that the append functions wrote, so it
  // must come after them.
  out[1] = static_cast<std::uint8_t>(asdu.size() + 4);
  return out;
}

}  // namespace velk::iec104
