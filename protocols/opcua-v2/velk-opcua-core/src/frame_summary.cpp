#include "velk/opcua/frame_summary.hpp"

#include "velk/opcua/chunk.hpp"
#include "velk/opcua/envelope.hpp"

#include <limits>

namespace velk::opcua {

FrameSummary FrameSummary::decode(std::span<const std::uint8_t> chunk, bool secured) {
  FrameSummary s;
  s.plain = !secured;
  // Any size of 8 or more is taken: the summary reports what the header claims, whatever was captured.
  auto header = MessageHeader::decode(chunk, std::numeric_limits<std::uint64_t>::max());
  if (!header) return s;
  s.msg_type = std::string(letters(header->message_type));
  s.chunk_type = std::string(1, letter(header->chunk_type));
  s.message_size = header->message_size;
  if (secured) return s;

  // Every frame shown passes here: read where it lies, as nothing below keeps a slice of it.
  Reader in(Bytes::borrow(chunk.subspan(kMessageHeaderSize)));
  switch (header->message_type) {
    case MessageType::Hello: {
      if (in.remaining() < 20) break;
      FrameNegotiation n{in.load<std::uint32_t>(), in.load<std::uint32_t>(), in.load<std::uint32_t>(),
                         in.load<std::uint32_t>(), in.load<std::uint32_t>(), {}};
      auto url = binary::read_tcp_string(in);
      if (!url || in.remaining() != 0) break;
      n.endpoint_url = std::move(*url);
      s.negotiation = std::move(n);
      break;
    }
    case MessageType::Acknowledge:
      if (in.remaining() != 20) break;
      s.negotiation = FrameNegotiation{in.load<std::uint32_t>(), in.load<std::uint32_t>(), in.load<std::uint32_t>(),
                                       in.load<std::uint32_t>(), in.load<std::uint32_t>(), {}};
      break;
    case MessageType::Error: {
      if (in.remaining() < 8) break;
      const auto code = in.load<std::uint32_t>();
      auto reason = binary::read_tcp_string(in);
      if (!reason || in.remaining() != 0) break;
      s.error = FrameError{code, std::move(*reason)};
      break;
    }
    case MessageType::OpenSecureChannel:
      s.service = "OpenSecureChannel";
      break;
    case MessageType::Message:
    case MessageType::CloseSecureChannel: {
      if (in.remaining() < 16) break;
      const auto channel = in.load<std::uint32_t>();
      const auto token = in.load<std::uint32_t>();
      const auto sequence = in.load<std::uint32_t>();
      const auto request = in.load<std::uint32_t>();
      if (!channel || !token || !sequence || !request) break;
      s.secure_channel_id = channel;
      s.sequence = sequence;
      s.request_id = request;
      if (header->message_type == MessageType::CloseSecureChannel) {
        s.service = "CloseSecureChannel";
      } else if (auto env = envelope::decode(in.rest())) {
        if (auto name = envelope::service_name(env->type_id)) s.service = std::string(*name);
      }
      break;
    }
  }
  return s;
}

}  // namespace velk::opcua
