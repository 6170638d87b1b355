// UA TCP framing: the 8-byte message header of every chunk, the errors of the
// UA TCP and secure-channel layers, and the assembly of received MSG/CLO
// chunks into messages. Synchronous, no locks; one ChunkAssembler per
// connection, used by that connection's task alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "velk/opcua/codec.hpp"

namespace velk::opcua {

enum class MessageType : std::uint8_t { Hello, Acknowledge, Error, OpenSecureChannel, Message, CloseSecureChannel };
enum class ChunkType : std::uint8_t { Final, Intermediate, Abort };

// "HEL", "ACK", "ERR", "OPN", "MSG", "CLO": texts of static storage.
std::string_view letters(MessageType type);
// 'F', 'C', 'A'.
char letter(ChunkType type);

inline constexpr std::size_t kMessageHeaderSize = 8;

// The little-endian UInt32 at `p` (four octets the caller has checked are there): headers' fields
// read in place, without a Reader.
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// After n comes n + 1 while n is below 0xFFFFFBFF, then 1; 0 is never used.
constexpr std::uint32_t next_sequence_number(std::uint32_t n) { return n < 0xFFFFFBFFu ? n + 1 : 1; }

class UaTcpError {
 public:
  enum class Kind : std::uint8_t {
    IncompleteFrame,
    InvalidFrameLength,
    FrameTooLarge,
    UnknownMessageType,
    UnknownChunkType,
    UnsupportedProtocolVersion,
    BufferSizesTooSmall,
    InvalidEndpointUrl,
    Aborted,
  };

  static constexpr UaTcpError incomplete_frame() { return {Kind::IncompleteFrame}; }
  static constexpr UaTcpError invalid_frame_length(std::uint32_t n) { return {Kind::InvalidFrameLength, n}; }
  static constexpr UaTcpError frame_too_large(std::uint64_t size, std::uint64_t limit) {
    return {Kind::FrameTooLarge, size, limit};
  }
  static constexpr UaTcpError unknown_message_type() { return {Kind::UnknownMessageType}; }
  static constexpr UaTcpError unknown_chunk_type() { return {Kind::UnknownChunkType}; }
  static constexpr UaTcpError unsupported_protocol_version(std::uint32_t v) {
    return {Kind::UnsupportedProtocolVersion, v};
  }
  static constexpr UaTcpError buffer_sizes_too_small() { return {Kind::BufferSizesTooSmall}; }
  static constexpr UaTcpError invalid_endpoint_url() { return {Kind::InvalidEndpointUrl}; }
  static constexpr UaTcpError aborted() { return {Kind::Aborted}; }

  constexpr Kind kind() const { return kind_; }
  // InvalidFrameLength and UnsupportedProtocolVersion: the value; FrameTooLarge: the size.
  constexpr std::uint64_t value() const { return value_; }
  // FrameTooLarge: the limit.
  constexpr std::uint64_t limit() const { return limit_; }
  std::string message() const;
  constexpr bool operator==(const UaTcpError&) const = default;

 private:
  constexpr UaTcpError(Kind kind, std::uint64_t value = 0, std::uint64_t limit = 0)
      : kind_(kind), value_(value), limit_(limit) {}
  Kind kind_;
  std::uint64_t value_;
  std::uint64_t limit_;
};

class SecureChannelError {
 public:
  enum class Kind : std::uint8_t {
    UaTcp,
    PolicyModeMismatch,
    InvalidSequenceNumber,
    InvalidSecureChannel,
    InvalidToken,
    InvalidSecurityHeader,
    InvalidCredentials,
    UnsupportedPolicy,
    TooManyChunks,
    PeerAborted,
  };

  constexpr SecureChannelError(Kind kind) : kind_(kind) {}                       // NOLINT: the payload-free variants
  constexpr SecureChannelError(UaTcpError e) : kind_(Kind::UaTcp), uatcp_(e) {}  // NOLINT: wraps
  static constexpr SecureChannelError too_many_chunks(std::uint64_t needed, std::uint32_t limit) {
    SecureChannelError e(Kind::TooManyChunks);
    e.needed_ = needed;
    e.limit_ = limit;
    return e;
  }

  constexpr Kind kind() const { return kind_; }
  // The wrapped error of UaTcp.
  constexpr const UaTcpError& uatcp() const { return uatcp_; }
  constexpr std::uint64_t needed_chunks() const { return needed_; }
  constexpr std::uint32_t chunk_limit() const { return limit_; }
  std::string message() const;
  constexpr bool operator==(const SecureChannelError&) const = default;

 private:
  Kind kind_;
  UaTcpError uatcp_ = UaTcpError::incomplete_frame();
  std::uint64_t needed_ = 0;
  std::uint32_t limit_ = 0;
};

enum class ChunkLimitError : std::uint8_t { ChunkBelowHeader, MessageBelowChunk };
std::string_view message(ChunkLimitError e);

// The negotiated chunk size against the header, then the maximum message size
// against the chunk size. A maximum message size of 0 means no limit, as UA
// TCP peers announce it.
std::expected<void, ChunkLimitError> check_chunk_limits(std::uint32_t chunk_size, std::uint32_t max_message_size);

struct MessageHeader {
  MessageType message_type = MessageType::Message;
  ChunkType chunk_type = ChunkType::Final;
  std::uint32_t message_size = 0;

  // Reads the first 8 bytes of `bytes`; a size above `limit` is FrameTooLarge.
  static std::expected<MessageHeader, UaTcpError> decode(std::span<const std::uint8_t> bytes, std::uint64_t limit);
  void encode(std::vector<std::uint8_t>& out) const;
  bool operator==(const MessageHeader&) const = default;
};

namespace binary {
// The String of UA TCP Hello (endpoint URL) and Error (reason) bodies from the
// front of `in`, which advances past it: present, within the input, UTF-8.
std::expected<std::string, UaTcpError> read_tcp_string(Reader& in);
}  // namespace binary

// One MSG or CLO chunk with its message security removed: its body owned (`SymmetricChunk`, also a
// whole message body with its first sequence number for sealing) or where it lies (`ChunkView`, in
// the frame received or in a buffer of the caller's).
template <class Body>
struct BasicSymmetricChunk {
  Body body;
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  std::uint32_t secure_channel_id = 0;
  std::uint32_t token_id = 0;
  MessageType message_type = MessageType::Message;
  ChunkType chunk_type = ChunkType::Final;
  bool operator==(const BasicSymmetricChunk&) const = default;
};
using SymmetricChunk = BasicSymmetricChunk<std::vector<std::uint8_t>>;
using ChunkView = BasicSymmetricChunk<std::span<const std::uint8_t>>;

struct AssembledMessage {
  std::uint32_t request_id = 0;
  MessageType message_type = MessageType::Message;
  std::vector<std::uint8_t> body;
  bool operator==(const AssembledMessage&) const = default;
};

// The receive state of one secure channel. The connection task sets the
// channel fields and limits and replaces the assembler on every open or renew.
struct ChunkAssembler {
  std::optional<std::uint32_t> previous_token_id;
  std::optional<std::uint32_t> last_sequence_number;
  // The last message thrown away for a limit; the connection task answers it
  // with an abort chunk, then clears this.
  std::optional<std::uint32_t> oversized_request_id;
  std::optional<std::uint32_t> current_request_id;
  std::optional<std::uint32_t> last_chunk_sequence_number;
  std::vector<std::uint8_t> buffer;
  std::uint64_t max_message_size = 0;
  std::uint32_t chunk_count = 0;
  std::uint32_t max_chunk_count = 0;  // 0: no limit
  std::optional<MessageType> current_message_type;
  std::uint32_t secure_channel_id = 0;
  std::uint32_t token_id = 0;  // 0: taken from the first accepted chunk
  // The message dropped for a limit whose further chunks are still arriving;
  // they are dropped too, up to its final or abort chunk.
  std::optional<std::uint32_t> discarding_request_id;

  // A complete message, nothing (an intermediate chunk was stored, or a chunk
  // of a discarded message dropped), or an error.
  std::expected<std::optional<AssembledMessage>, SecureChannelError> accept(SymmetricChunk chunk);
  // accept() without a copy of the body: a message that came in one chunk is that chunk's body
  // where it lies, a longer one lies in `assembled`; either stays valid until the next accept.
  std::expected<std::optional<std::span<const std::uint8_t>>, SecureChannelError> accept_in_place(
      const ChunkView& chunk);

  // The last message assembled from several chunks.
  std::vector<std::uint8_t> assembled;

 private:
  void reset_message();
};

}  // namespace velk::opcua

template <>
struct fmt::formatter<velk::opcua::UaTcpError> : fmt::formatter<std::string_view> {
  auto format(const velk::opcua::UaTcpError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <>
struct fmt::formatter<velk::opcua::SecureChannelError> : fmt::formatter<std::string_view> {
  auto format(const velk::opcua::SecureChannelError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
