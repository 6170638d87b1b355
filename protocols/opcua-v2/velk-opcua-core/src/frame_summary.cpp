/*
 * Reduces a captured chunk to a flat summary: header fields, a service name, channel and sequence
 * numbers, and the handshake or error details. decode fills a new summary through assign, which
 * can also refill a used one because it clears earlier results as it goes. The header is read
 * first and its message type picks how the body is read. A body that does not parse leaves its
 * fields empty instead of failing the call.
 */
#include "velk/opcua/frame_summary.hpp"

#include "velk/opcua/chunk.hpp"
#include "velk/opcua/envelope.hpp"

#include <limits>

namespace velk::opcua {

namespace {

// The type id of a service envelope in its numeric namespace-0 forms (two-byte, four-byte, or
// full numeric with namespace 0), read in place; nullopt for every other start, which the general
// decoder then reads.
std::optional<std::uint32_t> short_type_id(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::nullopt;
  switch (body[0]) {
    case 0x00:
      if (body.size() < 2) return std::nullopt;
      return body[1];
    case 0x01:
      if (body.size() < 4 || body[1] != 0) return std::nullopt;
      // The low byte comes first: 01 00 D2 04 gives 0xD2 | 0x04 << 8, which is 1234.
      return static_cast<std::uint32_t>(body[2] | body[3] << 8);
    case 0x02:
      if (body.size() < 7 || body[1] != 0 || body[2] != 0) return std::nullopt;
      // Each byte is widened to unsigned before its shift; as a promoted int, a byte of 0x80 or
      // more shifted by 24 would reach the sign bit.
      return static_cast<std::uint32_t>(body[3]) | static_cast<std::uint32_t>(body[4]) << 8 |
             static_cast<std::uint32_t>(body[5]) << 16 | static_cast<std::uint32_t>(body[6]) << 24;
    default:
      return std::nullopt;
  }
}

// A chunk type's letter as a text of static storage.
std::string_view chunk_letter(ChunkType type) {
  switch (type) {
    case ChunkType::Final:
      return "F";
    case ChunkType::Intermediate:
      return "C";
    case ChunkType::Abort:
      return "A";
  }
  return "F";
}

}  // namespace

FrameSummary FrameSummary::decode(std::span<const std::uint8_t> chunk, bool secured) {
  FrameSummary s;
  s.assign(chunk, secured);
  return s;
}

void FrameSummary::assign(std::span<const std::uint8_t> chunk, bool secured) {
  plain = !secured;
  message_size = 0;
  negotiation.reset();
  error.reset();
  secure_channel_id.reset();
  sequence.reset();
  request_id.reset();
  // Any size of 8 or more is taken: the summary reports what the header claims, whatever was captured.
  auto header = MessageHeader::decode(chunk, std::numeric_limits<std::uint64_t>::max());
  if (!header) {
    msg_type = "?";
    chunk_type = "?";
    service.reset();
    return;
  }
  msg_type = letters(header->message_type);
  chunk_type = chunk_letter(header->chunk_type);
  message_size = header->message_size;
  // With secured set, the body is left unread and only the header fields are reported.
  if (secured) {
    service.reset();
    return;
  }

  const auto body = chunk.subspan(kMessageHeaderSize);
  switch (header->message_type) {
    case MessageType::OpenSecureChannel:
      service = "OpenSecureChannel";
      return;
    case MessageType::Message:
    case MessageType::CloseSecureChannel: {
      // Every request and answer passes here: the sequence header and the type id are read in place.
      service.reset();
      // Four 32-bit values take 16 bytes, so this check covers the loads below.
      if (body.size() < 16) return;
      const auto channel = load_u32(body.data());
      const auto token = load_u32(body.data() + 4);
      const auto seq = load_u32(body.data() + 8);
      const auto request = load_u32(body.data() + 12);
      // One zero value drops them all, so the three fields are set together or not at all. The
      // token is tested but not stored.
      if (!channel || !token || !seq || !request) return;
      secure_channel_id = channel;
      sequence = seq;
      request_id = request;
      if (header->message_type == MessageType::CloseSecureChannel) {
        service = "CloseSecureChannel";
        return;
      }
      const auto rest = body.subspan(16);
      auto type_id = short_type_id(rest);
      // The general decoder runs only when the in-place read gives nothing, such as for a type id
      // in another form.
      if (!type_id) {
        if (auto env = envelope::decode(Bytes::borrow(rest))) type_id = env->type_id;
      }
      if (type_id) service = envelope::service_name(*type_id);
      return;
    }
    default:
      break;
  }
  service.reset();

  Reader in(Bytes::borrow(body));
  switch (header->message_type) {
    case MessageType::Hello: {
      // Five 32-bit values come before the URL. Braced initialization evaluates left to right, so
      // the loads fill the members in wire order; a parenthesized call would not promise that.
      if (in.remaining() < 20) break;
      FrameNegotiation n{in.load<std::uint32_t>(), in.load<std::uint32_t>(), in.load<std::uint32_t>(),
                         in.load<std::uint32_t>(), in.load<std::uint32_t>(), {}};
      auto url = binary::read_tcp_string(in);
      if (!url || in.remaining() != 0) break;
      n.endpoint_url = std::move(*url);
      negotiation = std::move(n);
      break;
    }
    case MessageType::Acknowledge:
      // There is no URL here, so the length must be exactly 20.
      if (in.remaining() != 20) break;
      negotiation = FrameNegotiation{in.load<std::uint32_t>(), in.load<std::uint32_t>(), in.load<std::uint32_t>(),
                                     in.load<std::uint32_t>(), in.load<std::uint32_t>(), {}};
      break;
    case MessageType::Error: {
      // Four bytes of code and four of string length are the least that can follow.
      if (in.remaining() < 8) break;
      const auto code = in.load<std::uint32_t>();
      auto reason = binary::read_tcp_string(in);
      if (!reason || in.remaining() != 0) break;
      error = FrameError{code, std::move(*reason)};
      break;
    }
    default:
      break;
  }
}

}  // namespace velk::opcua
