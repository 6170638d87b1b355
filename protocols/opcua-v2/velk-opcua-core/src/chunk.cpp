/*
 * Reads and writes the 8-byte UA-TCP message header, gives errors their text and joins chunks into
 * whole messages. ChunkAssembler takes the chunks of one channel in order: accept_in_place checks
 * channel, token and sequence number, then gathers bodies in `buffer` until a Final chunk
 * completes the message. accept wraps it for callers that want to own the result. Sequence and
 * token state outlives a single message, while reset_message clears what belongs to the current
 * one.
 */
#include "velk/opcua/chunk.hpp"

namespace velk::opcua {

std::string_view letters(MessageType type) {
  switch (type) {
    case MessageType::Hello:
      return "HEL";
    case MessageType::Acknowledge:
      return "ACK";
    case MessageType::Error:
      return "ERR";
    case MessageType::OpenSecureChannel:
      return "OPN";
    case MessageType::Message:
      return "MSG";
    case MessageType::CloseSecureChannel:
      return "CLO";
  }
  // Reached only by a value outside the enumerators, which is then written as MSG.
  return "MSG";
}

char letter(ChunkType type) {
  switch (type) {
    case ChunkType::Final:
      return 'F';
    case ChunkType::Intermediate:
      return 'C';
    case ChunkType::Abort:
      return 'A';
  }
  return 'F';
}

std::string UaTcpError::message() const {
  switch (kind_) {
    case Kind::IncompleteFrame:
      return "incomplete frame";
    case Kind::InvalidFrameLength:
      return fmt::format("invalid frame length {}", value_);
    case Kind::FrameTooLarge:
      return fmt::format("frame exceeds limit: {} > {}", value_, limit_);
    case Kind::UnknownMessageType:
      return "unknown message type";
    case Kind::UnknownChunkType:
      return "unknown chunk type";
    case Kind::UnsupportedProtocolVersion:
      return fmt::format("unsupported protocol version {}", value_);
    case Kind::BufferSizesTooSmall:
      return "buffer sizes below the protocol minimum";
    case Kind::InvalidEndpointUrl:
      return "invalid endpoint URL";
    case Kind::Aborted:
      return "message transfer aborted";
  }
  return {};
}

// A UaTcp error carries a transport error inside it, whose own text is appended here.
std::string SecureChannelError::message() const {
  switch (kind_) {
    case Kind::UaTcp:
      return fmt::format("UA-TCP error: {}", uatcp_.message());
    case Kind::PolicyModeMismatch:
      return "security policy and mode mismatch";
    case Kind::InvalidSequenceNumber:
      return "invalid sequence number";
    case Kind::InvalidSecureChannel:
      return "invalid secure channel";
    case Kind::InvalidToken:
      return "invalid token";
    case Kind::InvalidSecurityHeader:
      return "invalid security header";
    case Kind::InvalidCredentials:
      return "invalid application certificate or private key";
    case Kind::UnsupportedPolicy:
      return "unsupported security policy";
    case Kind::TooManyChunks:
      return fmt::format("message needs {} chunks, exceeding the {} chunk limit", needed_, limit_);
    case Kind::PeerAborted:
      return "peer aborted the current message transfer";
  }
  return {};
}

std::string_view message(ChunkLimitError e) {
  return e == ChunkLimitError::ChunkBelowHeader ? "chunk size is below the UA-TCP header size"
                                                : "message size is below chunk size";
}

// A max_message_size of 0 skips the second check. With chunks of 8192, a message limit of 4096 is
// refused, while 8192 or 0 passes.
std::expected<void, ChunkLimitError> check_chunk_limits(std::uint32_t chunk_size, std::uint32_t max_message_size) {
  if (chunk_size < kMessageHeaderSize) return std::unexpected(ChunkLimitError::ChunkBelowHeader);
  if (max_message_size != 0 && max_message_size < chunk_size)
    return std::unexpected(ChunkLimitError::MessageBelowChunk);
  return {};
}

// Needs just the header bytes, so a frame can be judged before its body has arrived. message_size
// counts the whole frame, header included.
std::expected<MessageHeader, UaTcpError> MessageHeader::decode(std::span<const std::uint8_t> bytes,
                                                               std::uint64_t limit) {
  if (bytes.size() < kMessageHeaderSize) return std::unexpected(UaTcpError::incomplete_frame());
  // The type's three letters as one little-endian number: every frame is told by one switch.
  constexpr auto tag = [](const char (&t)[4]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[2])) << 16;
  };
  MessageHeader header;
  // The mask removes the fourth byte, which is the chunk letter. "MSGF" loads as 0x4647534D and
  // becomes 0x0047534D, the tag of "MSG".
  switch (load_u32(bytes.data()) & 0x00FFFFFFu) {
    case tag("MSG"):
      header.message_type = MessageType::Message;
      break;
    case tag("ACK"):
      header.message_type = MessageType::Acknowledge;
      break;
    case tag("CLO"):
      header.message_type = MessageType::CloseSecureChannel;
      break;
    case tag("ERR"):
      header.message_type = MessageType::Error;
      break;
    case tag("HEL"):
      header.message_type = MessageType::Hello;
      break;
    case tag("OPN"):
      header.message_type = MessageType::OpenSecureChannel;
      break;
    default:
      return std::unexpected(UaTcpError::unknown_message_type());
  }
  switch (bytes[3]) {
    case 'F':
      header.chunk_type = ChunkType::Final;
      break;
    case 'C':
      header.chunk_type = ChunkType::Intermediate;
      break;
    case 'A':
      header.chunk_type = ChunkType::Abort;
      break;
    default:
      return std::unexpected(UaTcpError::unknown_chunk_type());
  }
  header.message_size = load_u32(bytes.data() + 4);
  // A smaller size would make the body length, size minus header, wrap around in unsigned
  // arithmetic.
  if (header.message_size < kMessageHeaderSize)
    return std::unexpected(UaTcpError::invalid_frame_length(header.message_size));
  // The announced size is tested, not the bytes at hand; a size equal to the limit passes.
  if (header.message_size > limit) return std::unexpected(UaTcpError::frame_too_large(header.message_size, limit));
  return header;
}

void MessageHeader::encode(std::vector<std::uint8_t>& out) const {
  const std::string_view type = letters(message_type);
  out.insert(out.end(), type.begin(), type.end());
  out.push_back(static_cast<std::uint8_t>(letter(chunk_type)));
  // Low byte first: a size of 300 (0x12C) is written as 2C 01 00 00. message_size must already be
  // final, since nothing here computes it.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(message_size >> shift));
}

namespace binary {

std::expected<std::string, UaTcpError> read_tcp_string(Reader& in) {
  if (in.remaining() < 4) return std::unexpected(UaTcpError::incomplete_frame());
  // The length is taken before read_string advances the reader, because the invalid UTF-8 error
  // below reports it.
  const std::uint32_t length = load_u32(in.current());
  // Null, negative and short are one fault here: the frame ends before its text.
  auto text = read_string(in, UINT64_MAX);
  // Two levels: the read can succeed and still yield a null string, which falls through to
  // incomplete_frame.
  if (text && *text) return std::move(**text);
  if (!text && text.error().kind() == CodecError::Kind::InvalidUtf8) {
    return std::unexpected(UaTcpError::invalid_frame_length(length));
  }
  return std::unexpected(UaTcpError::incomplete_frame());
}

}  // namespace binary

// last_sequence_number, token_id and the discard state are left alone, so the channel checks carry
// on across messages.
void ChunkAssembler::reset_message() {
  current_message_type.reset();
  current_request_id.reset();
  last_chunk_sequence_number.reset();
  buffer.clear();
  chunk_count = 0;
}

std::expected<std::optional<AssembledMessage>, SecureChannelError> ChunkAssembler::accept(SymmetricChunk chunk) {
  const ChunkView view{chunk.body,     chunk.sequence_number, chunk.request_id, chunk.secure_channel_id,
                       chunk.token_id, chunk.message_type,    chunk.chunk_type};
  auto accepted = accept_in_place(view);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (!*accepted) return std::nullopt;
  AssembledMessage message{chunk.request_id, chunk.message_type, {}};
  // The same address means the span still views this chunk's body, so it can be moved out.
  // Otherwise the message was joined in `assembled`, and the swap hands that storage over.
  if ((*accepted)->data() == chunk.body.data())
    message.body = std::move(chunk.body);  // a one-chunk message needs no copy
  else
    message.body.swap(assembled);
  return message;
}

// An empty optional means that no message is complete yet. A returned span views either the
// chunk's own body or `assembled`, so it must be used before the chunk's storage goes away or a
// later message is joined.
std::expected<std::optional<std::span<const std::uint8_t>>, SecureChannelError> ChunkAssembler::accept_in_place(
    const ChunkView& chunk) {
  using Kind = SecureChannelError::Kind;
  if (chunk.secure_channel_id != secure_channel_id) return std::unexpected(Kind::InvalidSecureChannel);
  // With token 7 current and 6 previous, chunks under either are accepted and one under 5 is
  // refused. While token_id is 0 any token passes, and the first accepted chunk sets it.
  if (token_id != 0 && chunk.token_id != token_id && previous_token_id != chunk.token_id) {
    return std::unexpected(Kind::InvalidToken);
  }
  if (last_sequence_number && chunk.sequence_number != next_sequence_number(*last_sequence_number)) {
    return std::unexpected(Kind::InvalidSequenceNumber);
  }
  if (token_id == 0) token_id = chunk.token_id;
  // Recorded before the message checks, so a chunk that is dropped or aborted below still uses up
  // its number; otherwise the next chunk would fail the sequence check.
  last_sequence_number = chunk.sequence_number;

  // The rest of a message dropped for its size never becomes a message of its
  // own: its chunks are dropped up to its last one.
  if (discarding_request_id) {
    if (*discarding_request_id == chunk.request_id) {
      // Final or Abort ends the discarding. An Abort here returns quietly, as the message was
      // already reported when it was dropped.
      if (chunk.chunk_type != ChunkType::Intermediate) discarding_request_id.reset();
      return std::nullopt;
    }
    discarding_request_id.reset();
  }

  if (chunk.chunk_type == ChunkType::Abort) {
    reset_message();
    return std::unexpected(Kind::PeerAborted);
  }
  // Chunks of different messages cannot be interleaved. On a mismatch both the gathered message
  // and the offending chunk are lost; the latter does not start a new message.
  if (current_message_type &&
      (*current_message_type != chunk.message_type || current_request_id != chunk.request_id ||
       (last_chunk_sequence_number && chunk.sequence_number != next_sequence_number(*last_chunk_sequence_number)))) {
    reset_message();
    return std::unexpected(UaTcpError::invalid_frame_length(0));
  }
  current_message_type = chunk.message_type;
  current_request_id = chunk.request_id;
  last_chunk_sequence_number = chunk.sequence_number;
  // Stops at the maximum, since wrapping to 0 would let the count pass the cap again.
  if (chunk_count != UINT32_MAX) ++chunk_count;

  auto drop_oversized = [&](UaTcpError error) {
    reset_message();
    oversized_request_id = chunk.request_id;
    // Only an Intermediate chunk has more to follow. Setting this after a Final one would swallow
    // a later message that reused the request id.
    if (chunk.chunk_type == ChunkType::Intermediate) discarding_request_id = chunk.request_id;
    return std::unexpected(SecureChannelError(error));
  };
  if (max_chunk_count != 0 && chunk_count > max_chunk_count) {
    return drop_oversized(UaTcpError::frame_too_large(0, max_chunk_count));
  }
  const std::uint64_t total = buffer.size() + chunk.body.size();
  // Tested before the append, so `buffer` does not grow past the limit: 6000 bytes held plus 3000
  // new are refused at 8192. Unlike max_chunk_count, 0 does not mean unlimited here.
  if (total > max_message_size) return drop_oversized(UaTcpError::frame_too_large(total, max_message_size));

  if (chunk.chunk_type == ChunkType::Intermediate) {
    buffer.insert(buffer.end(), chunk.body.begin(), chunk.body.end());
    return std::nullopt;
  }
  std::span<const std::uint8_t> message = chunk.body;
  // A one-chunk message, or one whose earlier chunks were empty, skips this and is returned
  // without a copy.
  if (!buffer.empty()) {
    buffer.insert(buffer.end(), chunk.body.begin(), chunk.body.end());
    // The bytes must leave `buffer` before reset_message clears it, or the returned span would
    // view cleared storage.
    assembled = std::move(buffer);
    buffer = {};
    message = assembled;
  }
  reset_message();
  return message;
}

}  // namespace velk::opcua
