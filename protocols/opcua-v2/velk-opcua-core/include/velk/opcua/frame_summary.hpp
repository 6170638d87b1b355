// A short summary of one captured UA TCP chunk for the traffic view. Never fails: whatever cannot be
// read is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::opcua {

struct FrameNegotiation {
  std::uint32_t protocol_version = 0;
  std::uint32_t receive_buffer = 0;
  std::uint32_t send_buffer = 0;
  std::uint32_t max_message = 0;
  std::uint32_t max_chunk_count = 0;
  std::optional<std::string> endpoint_url;  // Hello only
  bool operator==(const FrameNegotiation&) const = default;
};

struct FrameError {
  std::uint32_t code = 0;
  std::string reason;
  bool operator==(const FrameError&) const = default;
};

// Fields in the order of the JSON members (msgType, chunkType, messageSize, plain, negotiation, error,
// secureChannelId, sequence, requestId, service); absent optionals are left out of the JSON.
// The type letters and the service name are the decoder's own constant texts, never the chunk's:
// the views outlive every summary, and a summary is made for every chunk the page shows.
struct FrameSummary {
  std::string_view msg_type = "?";    // "HEL", "ACK", "ERR", "OPN", "MSG", "CLO" or "?"
  std::string_view chunk_type = "?";  // "F", "C", "A" or "?"
  std::uint32_t message_size = 0;
  bool plain = true;
  std::optional<FrameNegotiation> negotiation;
  std::optional<FrameError> error;
  std::optional<std::uint32_t> secure_channel_id;
  std::optional<std::uint32_t> sequence;
  std::optional<std::uint32_t> request_id;
  std::optional<std::string_view> service;

  // `secured`: the endpoint protects its messages, so only the header is read.
  static FrameSummary decode(std::span<const std::uint8_t> chunk, bool secured);
  // The same summary written over this one, every field set: a summary kept in a reused record
  // keeps the buffers of its error's reason and its endpoint URL.
  void assign(std::span<const std::uint8_t> chunk, bool secured);
  bool operator==(const FrameSummary&) const = default;
};

}  // namespace velk::opcua
