// One UA TCP connection as a state machine: the Hello handshake, OpenSecureChannel (Issue and
// Renew), the opening and assembly of MSG and CLO chunks, and the sealing of answers.
#include "velk/opcua/runtime.hpp"
#include "velk/opcua/type_ids.hpp"
#include "velk/security/certificate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace velk::opcua {

namespace {

using namespace codes;

namespace crypto = velk::security::crypto;

constexpr std::uint32_t kMinBufferSize = 8192;

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string_view debug_name(MessageType t) {
  switch (t) {
    case MessageType::Hello:
      return "Hello";
    case MessageType::Acknowledge:
      return "Acknowledge";
    case MessageType::Error:
      return "Error";
    case MessageType::OpenSecureChannel:
      return "OpenSecureChannel";
    case MessageType::Message:
      return "Message";
    case MessageType::CloseSecureChannel:
      return "CloseSecureChannel";
  }
  return "Message";
}

FrameOutcome fail(std::string text) {
  FrameOutcome o;
  o.error = std::move(text);
  return o;
}

MessageSecurityMode mode_of(std::uint32_t wire) { return static_cast<MessageSecurityMode>(wire - 1); }

// The requestHandle of a response (type id, then its ResponseHeader); 0 when it cannot be read.
std::uint32_t response_handle(std::span<const std::uint8_t> message) {
  constexpr std::size_t kEnough = 32;  // the longest numeric type id, the timestamp and the handle
  Reader in(Bytes::copy_of(message.first(std::min(message.size(), kEnough))));
  if (!binary::read_node_id(in, 0, 0)) return 0;
  (void)in.i64();
  return in.u32().value_or(0);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, UaTcpError> frame_message(MessageType type, std::span<const std::uint8_t> body,
                                                                   std::uint64_t limit) {
  const std::uint64_t size = body.size() + kMessageHeaderSize;
  if (size > limit) return std::unexpected(UaTcpError::frame_too_large(size, limit));
  std::vector<std::uint8_t> out;
  out.reserve(size);
  MessageHeader{type, ChunkType::Final, static_cast<std::uint32_t>(size)}.encode(out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<HelloLimits, HelloRefusal> negotiate_hello(std::span<const std::uint8_t> body,
                                                         const ServerConfig& config) {
  auto refuse = [](StatusCode status, std::string reason) {
    return std::unexpected(HelloRefusal{status, std::move(reason)});
  };
  if (body.size() < 20) return refuse(kBadTcpInternalError, UaTcpError::incomplete_frame().message());
  Reader in(Bytes::copy_of(body.subspan(20)));
  auto url = binary::read_tcp_string(in);
  if (!url) return refuse(kBadTcpInternalError, url.error().message());
  if (in.remaining() != 0)
    return refuse(kBadTcpInternalError,
                  UaTcpError::invalid_frame_length(static_cast<std::uint32_t>(in.remaining())).message());
  const std::uint32_t version = le32(body, 0), receive = le32(body, 4), send = le32(body, 8),
                      max_message = le32(body, 12), max_chunks = le32(body, 16);
  if (version != 0)
    return refuse(kBadProtocolVersionUnsupported, UaTcpError::unsupported_protocol_version(version).message());
  if (receive < kMinBufferSize || send < kMinBufferSize || (max_message != 0 && max_message < kMinBufferSize))
    return refuse(kBadTcpNotEnoughResources, UaTcpError::buffer_sizes_too_small().message());
  if (url->empty()) return refuse(kBadTcpEndpointUrlInvalid, UaTcpError::invalid_endpoint_url().message());
  HelloLimits limits;
  limits.receive_buffer_size = std::min(send, config.receive_buffer_size);
  limits.send_buffer_size = std::min(receive, config.send_buffer_size);
  limits.max_request_size = config.max_message_size;
  // Enough chunks of the smaller size for the largest message: clients that hold their own messages
  // to the announced limits (as some do, in both directions) can then use all of it.
  const std::uint32_t chunk = std::min(limits.receive_buffer_size, limits.send_buffer_size);
  limits.max_request_chunks = static_cast<std::uint32_t>((std::uint64_t{config.max_message_size} + chunk - 1) / chunk);
  limits.max_response_size =
      max_message != 0 && max_message < config.max_message_size ? max_message : config.max_message_size;
  limits.max_response_chunks =
      max_chunks != 0 && max_chunks < limits.max_request_chunks ? max_chunks : limits.max_request_chunks;
  if (auto ok = check_chunk_limits(limits.send_buffer_size, limits.max_response_size); !ok)
    return refuse(kBadTcpInternalError, std::string(message(ok.error())));
  return limits;
}

bool SecureChannel::token_valid(std::uint32_t token_id, std::uint64_t now_ms) const {
  if (!open) return false;
  if (token_id == current.id) return now_ms <= saturating_sum(current.created_ms, current.lifetime_ms);
  if (previous && token_id == previous->id)
    return now_ms <= saturating_sum(saturating_sum(previous->created_ms, previous->lifetime_ms), kTokenGraceMs);
  return false;
}

std::shared_ptr<AssemblyBudget> AssemblyBudget::process() {
  static const auto budget = std::make_shared<AssemblyBudget>(kProcessCapacity);
  return budget;
}

std::uint64_t AssemblyBudget::room(std::uint64_t held) const {
  const std::uint64_t used = used_.load(std::memory_order_relaxed);
  return held + (used < capacity_ ? capacity_ - used : 0);
}

void AssemblyBudget::hold(std::uint64_t& held, std::uint64_t now) {
  // Most requests come in one chunk and are never held: the shared count is left untouched then.
  if (now == held) return;
  if (now > held)
    used_.fetch_add(now - held, std::memory_order_relaxed);
  else
    used_.fetch_sub(held - now, std::memory_order_relaxed);
  held = now;
}

ServerConnection::ServerConnection(const ServerConfig& config, std::uint32_t channel_id)
    : config_(config),
      channel_id_(channel_id),
      budget_(config.assembly_budget ? config.assembly_budget : AssemblyBudget::process()) {}

ServerConnection::~ServerConnection() { budget_->hold(assembling_, 0); }

RequestContext ServerConnection::context(SteadyTime now) const {
  RequestContext ctx;
  ctx.channel_id = channel_id_;
  ctx.now = now;
  // A chunk count limit may bound a response below its size limit.
  std::uint64_t largest = limits_.max_response_size;
  if (limits_.max_response_chunks != 0)
    largest = std::min<std::uint64_t>(largest, std::uint64_t{limits_.max_response_chunks} * limits_.send_buffer_size);
  ctx.max_response_size = static_cast<std::uint32_t>(largest);
  if (channel_) {
    ctx.mode = channel_->security_mode;
    ctx.policy = channel_->policy;
  }
  return ctx;
}

FrameOutcome ServerConnection::on_frame(std::span<const std::uint8_t> frame, std::uint64_t now_ms) {
  auto header = MessageHeader::decode(frame, UINT64_MAX);
  if (!header) {
    FrameOutcome out = fail(header.error().message());
    if (auto err = framing_error(header.error()); !err.empty()) out.send.push_back(std::move(err));
    return out;
  }
  return on_frame(*header, frame, now_ms);
}

FrameOutcome ServerConnection::on_frame(const MessageHeader& header, std::span<const std::uint8_t> frame,
                                        std::uint64_t now_ms) {
  const auto payload = frame.subspan(kMessageHeaderSize);
  const auto type = header.message_type;
  if (state_ == UaTcpState::AwaitHello && type == MessageType::Hello) {
    if (header.chunk_type != ChunkType::Final) {
      constexpr std::string_view kText = "Hello is not a final chunk";
      return refuse(kBadTcpMessageTypeInvalid, kText, std::string(kText));
    }
    state_ = UaTcpState::AwaitOpen;
    return on_hello(payload);
  }
  // A refused channel is told so before the connection closes: with the one status that names no
  // detail an attacker could use, unless the refusal named a cause the client can act on (a nonce,
  // a server certificate, a channel or a token it does not share with the server).
  if (state_ == UaTcpState::AwaitOpen && type == MessageType::OpenSecureChannel) {
    state_ = UaTcpState::Open;
    auto out = on_open(header, payload, now_ms);
    tell(out, kBadSecurityChecksFailed);
    return out;
  }
  if (state_ == UaTcpState::Open && type == MessageType::OpenSecureChannel) {
    auto out = on_open(header, payload, now_ms);
    tell(out, kBadSecurityChecksFailed);
    return out;
  }
  if (state_ == UaTcpState::Open && (type == MessageType::Message || type == MessageType::CloseSecureChannel)) {
    auto out = on_symmetric(header, payload, now_ms);
    tell(out, kBadSecurityChecksFailed);
    return out;
  }
  const auto text = fmt::format("invalid UA-TCP state for {}", debug_name(type));
  return refuse(kBadTcpMessageTypeInvalid, text, text);
}

void ServerConnection::tell(FrameOutcome& outcome, StatusCode status) const {
  if (outcome.error && !outcome.error->empty() && outcome.send.empty())
    if (auto frame = error_frame(status, *outcome.error); !frame.empty()) outcome.send.push_back(std::move(frame));
}

FrameOutcome ServerConnection::on_hello(std::span<const std::uint8_t> body) {
  auto limits = negotiate_hello(body, config_);
  if (!limits)
    return refuse(
        limits.error().status, limits.error().reason,
        fmt::format("handshake rejected StatusCode({}): {}", limits.error().status.value, limits.error().reason));
  limits_ = *limits;
  std::vector<std::uint8_t> ack;
  put32(ack, 0);
  put32(ack, limits_.receive_buffer_size);
  put32(ack, limits_.send_buffer_size);
  put32(ack, limits_.max_request_size);
  put32(ack, limits_.max_request_chunks);
  auto framed = frame_message(MessageType::Acknowledge, ack, config_.receive_buffer_size);
  if (!framed) return fail(framed.error().message());
  FrameOutcome out;
  out.send.push_back(std::move(*framed));
  return out;
}

std::vector<std::uint8_t> ServerConnection::error_frame(StatusCode status, std::string_view reason) const {
  std::vector<std::uint8_t> err;
  put32(err, status.value);
  // The reason is informative only: a long one is cut to what the frame carries.
  const auto kept = reason.substr(0, kMinBufferSize - kMessageHeaderSize - 8);
  put32(err, static_cast<std::uint32_t>(kept.size()));
  err.insert(err.end(), kept.begin(), kept.end());
  auto framed = frame_message(MessageType::Error, err, config_.receive_buffer_size);
  return framed ? std::move(*framed) : std::vector<std::uint8_t>{};
}

FrameOutcome ServerConnection::refuse(StatusCode status, std::string_view reason, std::string error) const {
  FrameOutcome out;
  if (auto frame = error_frame(status, reason); !frame.empty()) out.send.push_back(std::move(frame));
  out.error = std::move(error);
  return out;
}

std::vector<std::uint8_t> ServerConnection::framing_error(const UaTcpError& error) const {
  StatusCode status = kBadTcpInternalError;
  switch (error.kind()) {
    case UaTcpError::Kind::UnknownMessageType:
    case UaTcpError::Kind::UnknownChunkType:
      status = kBadTcpMessageTypeInvalid;
      break;
    case UaTcpError::Kind::FrameTooLarge:
      status = kBadTcpMessageTooLarge;
      break;
    default:
      break;
  }
  return error_frame(status, error.message());
}

FrameOutcome ServerConnection::on_open(const MessageHeader& header, std::span<const std::uint8_t> payload,
                                       std::uint64_t now_ms) {
  using Kind = SecureChannelError::Kind;
  if (!channel_ && payload.size() < 8) return fail("truncated OPN body");
  if (payload.size() < 4) return fail(SecureChannelError(Kind::InvalidSecureChannel).message());
  auto rest = payload.subspan(4);
  auto decoded = AsymmetricSecurityHeader::decode(rest);
  if (!decoded) return fail(decoded.error().message());
  const auto& sh = *decoded;
  if (!channel_) {
    const auto policy = policy_from_uri(sh.security_policy_uri);
    if (policy == SecurityPolicy::None) {
      security_ = ChannelSecurity{};
    } else if (config_.security && policy == config_.security->policy) {
      security_ = *config_.security;
    } else {
      return fail("unsupported SecurityPolicy in OPN");
    }
  }
  // The sender is judged by its certificate before any work with the private key: a stranger's
  // OpenSecureChannel, however large, costs no more than a certificate comparison.
  if (auto refused = check_sender(sh)) return std::move(*refused);
  auto opened = security::open_open_chunk(header, payload, *security_);
  if (!opened) return fail(opened.error().message());
  if (opened->sequence_number == 0 || opened->request_id == 0)
    return fail(SecureChannelError(Kind::InvalidSequenceNumber).message());

  auto envelope = envelope::decode(Bytes::copy_of(opened->body));
  if (!envelope) return fail(envelope.error().to_string());
  if (envelope->type_id != type_ids::OpenSecureChannelRequest) return fail("unexpected OPN request type id");
  Reader in(envelope->body);
  auto request_header = RequestHeader::decode(in, kStandardMaxByteString, kStandardMaxString);
  if (!request_header) return fail(request_header.error().to_string());
  auto version = in.u32();
  auto request_type = in.u32();
  auto wire_mode = in.u32();
  if (!version || !request_type || !wire_mode) return fail(CodecError::truncated().to_string());
  if (*wire_mode < 1 || *wire_mode > 3)
    return fail(CodecError::invalid_length(static_cast<std::int32_t>(*wire_mode)).to_string());
  auto client_nonce = binary::read_byte_string(in, kStandardMaxByteString);
  if (!client_nonce) return fail(client_nonce.error().to_string());
  auto requested_lifetime = in.u32();
  if (!requested_lifetime) return fail(requested_lifetime.error().to_string());
  if (in.remaining() != 0)
    return fail(CodecError::invalid_length(static_cast<std::int32_t>(in.remaining())).to_string());

  const auto mode = mode_of(*wire_mode);
  if (mode != security_->mode) return fail("OPN security mode does not match endpoint");
  const std::uint32_t token_id = next_token_id_;
  if (*request_type == 0) {
    if (channel_) return fail("secure channel is already open");
  } else if (*request_type == 1) {
    if (!channel_ || !channel_->open) return fail("secure channel is not open");
    if (!assembler_.last_sequence_number ||
        opened->sequence_number != next_sequence_number(*assembler_.last_sequence_number))
      return fail("invalid OPN sequence");
  } else {
    return fail("invalid OpenSecureChannel request type");
  }
  if (*requested_lifetime == 0) return fail(UaTcpError::invalid_frame_length(0).message());
  const std::size_t nonce_size = client_nonce->has_value() ? (*client_nonce)->size() : 0;
  if ((mode == MessageSecurityMode::None) != (nonce_size == 0) ||
      (mode != MessageSecurityMode::None && nonce_size < 32)) {
    auto text = UaTcpError::invalid_frame_length(static_cast<std::uint32_t>(nonce_size)).message();
    return refuse(kBadNonceInvalid, text, text);
  }
  if (*request_type == 1 && now_ms > saturating_sum(channel_->current.created_ms, channel_->current.lifetime_ms))
    return fail(UaTcpError::invalid_frame_length(token_id).message());

  auto server_nonce = crypto::random_nonce();
  if (!server_nonce) return fail(std::string(velk::security::message(server_nonce.error())));
  next_token_id_ = next_token_id_ == UINT32_MAX ? 1 : next_token_id_ + 1;
  const std::uint32_t lifetime = std::min(*requested_lifetime, kMaxTokenLifetimeMs);
  const TokenTimes token{token_id, now_ms, lifetime};
  if (*request_type == 0) {
    channel_.emplace();
    channel_->security_mode = mode;
    channel_->policy = security_->policy;
  } else {
    channel_->previous = channel_->current;
  }
  channel_->current = token;
  if (mode != MessageSecurityMode::None) {
    const auto& cn = **client_nonce;
    const auto client_keys = crypto::derive_channel_keys(*server_nonce, cn.span());
    const auto server_keys = crypto::derive_channel_keys(cn.span(), *server_nonce);
    if (!channel_->receive_keys.install_token(token_id, client_keys) ||
        !channel_->send_keys.install_token(token_id, server_keys))
      return fail(SecureChannelError(Kind::InvalidToken).message());
  }
  const auto previous_token = channel_->previous ? std::optional<std::uint32_t>(channel_->previous->id) : std::nullopt;
  assembler_ = ChunkAssembler{};
  budget_->hold(assembling_, 0);
  assembler_.secure_channel_id = channel_id_;
  assembler_.token_id = token_id;
  assembler_.previous_token_id = previous_token;
  assembler_.last_sequence_number = opened->sequence_number;
  assembler_.max_message_size = limits_.max_request_size;
  assembler_.max_chunk_count = limits_.max_request_chunks;
  reply_token_id_ = token_id;

  Buffer body;
  binary::write_ns0_numeric(body, type_ids::OpenSecureChannelResponse);
  if (auto s = ResponseHeader::for_request(*request_header).encode(body); !s) return fail(s.error().to_string());
  binary::put<std::uint32_t>(body, 0);
  binary::put<std::uint32_t>(body, channel_id_);
  binary::put<std::uint32_t>(body, token_id);
  binary::put<std::int64_t>(body, DateTime::now().ticks);
  binary::put<std::uint32_t>(body, lifetime);
  (void)binary::write_byte_string(body, *server_nonce);
  OpenChunk chunk;
  chunk.header = AsymmetricSecurityHeader::for_channel(*security_);
  chunk.body = std::move(body);
  chunk.sequence_number = send_sequence_;
  chunk.request_id = opened->request_id;
  chunk.secure_channel_id = channel_id_;
  send_sequence_ = next_sequence_number(send_sequence_);
  auto sealed = security::seal_open_chunk(*security_, chunk);
  if (!sealed) return fail(sealed.error().message());
  FrameOutcome out;
  out.send.push_back(std::move(*sealed));
  return out;
}

std::optional<FrameOutcome> ServerConnection::check_sender(const AsymmetricSecurityHeader& sh) const {
  using Kind = SecureChannelError::Kind;
  const auto named = policy_from_uri(sh.security_policy_uri);
  if (!named) return fail(SecureChannelError(Kind::UnsupportedPolicy).message());
  if (*named != security_->policy) return fail(SecureChannelError(Kind::PolicyModeMismatch).message());
  if (security_->policy == SecurityPolicy::None) {
    if (sh.sender_certificate || sh.receiver_certificate_thumbprint)
      return fail(SecureChannelError(Kind::InvalidSecurityHeader).message());
    return std::nullopt;
  }
  // The client must present the one certificate this endpoint trusts.
  const auto invalid = fail(SecureChannelError(Kind::InvalidCredentials).message());
  if (!sh.sender_certificate) return invalid;
  auto chain = velk::security::certificate::split_chain(*sh.sender_certificate);
  if (!chain || chain->empty()) return invalid;
  const auto leaf = (*chain)[0];
  Thumbprint thumb{};
  const auto digest = crypto::sha1(leaf);
  std::copy(digest.begin(), digest.end(), thumb.begin());
  if (std::ranges::find(security_->blocked_thumbprints, thumb) != security_->blocked_thumbprints.end()) return invalid;
  if (security_->peer_certificate.empty() || !std::ranges::equal(leaf, security_->peer_certificate)) return invalid;
  if (security_->issuer_certificate) {
    auto now = velk::security::certificate::unix_now();
    if (!now) return invalid;
    auto issued = velk::security::certificate::verify_issued_by(
        leaf, *security_->issuer_certificate,
        security_->revocation_list ? std::span<const std::uint8_t>(*security_->revocation_list)
                                   : std::span<const std::uint8_t>(),
        *now);
    if (!issued) return invalid;
  }
  // A thumbprint of another certificate than the server's is the client's to mend (it may hold the
  // server's certificate from before it was made anew): it is named as such.
  if (sh.receiver_certificate_thumbprint &&
      (sh.receiver_certificate_thumbprint->size() != 20 || !security_->credentials ||
       !std::ranges::equal(*sh.receiver_certificate_thumbprint, security_->credentials->thumbprint))) {
    const auto text = SecureChannelError(Kind::InvalidSecurityHeader).message();
    return refuse(kBadCertificateInvalid, text, text);
  }
  return std::nullopt;
}

void ServerConnection::let_go_of_request() {
  if (assembler_.assembled.capacity() != 0) std::vector<std::uint8_t>().swap(assembler_.assembled);
  if (decrypted_.capacity() > kMinBufferSize * 8) std::vector<std::uint8_t>().swap(decrypted_);
}

FrameOutcome ServerConnection::on_symmetric(const MessageHeader& header, std::span<const std::uint8_t> payload,
                                            std::uint64_t now_ms) {
  using Kind = SecureChannelError::Kind;
  if (payload.size() < 8) return fail(SecureChannelError(Kind::InvalidSecureChannel).message());
  const std::uint32_t token_id = le32(payload, 4);
  // A refused chunk names what the client can act on first: a channel or a token this connection
  // does not have (a client that renewed late, or talks to a server that restarted) sends it to
  // open a new channel rather than doubt its keys.
  const auto refused = [&](const std::string& text) {
    const StatusCode status = le32(payload, 0) != channel_id_            ? kBadTcpSecureChannelUnknown
                              : !channel_->token_valid(token_id, now_ms) ? kBadSecureChannelTokenUnknown
                                                                         : kBadSecurityChecksFailed;
    return refuse(status, text, text);
  };
  if (token_id == 0) return refused(SecureChannelError(Kind::InvalidToken).message());
  const auto* keys = channel_->receive_keys.keys_for(token_id);
  // A message assembled from chunks is not kept past the frame that follows it.
  let_go_of_request();
  auto chunk = security::open_symmetric_chunk_in_place(header, payload, keys, channel_->security_mode, decrypted_);
  if (!chunk) return refused(chunk.error().message());
  if (!channel_->token_valid(token_id, now_ms)) return refused("expired or invalid token");
  const bool is_close = header.message_type == MessageType::CloseSecureChannel;
  // A message may grow to the request limit, or as far as the shared budget lets it.
  assembler_.max_message_size = std::min<std::uint64_t>(limits_.max_request_size, budget_->room(assembling_));
  auto accepted = assembler_.accept_in_place(*chunk);
  budget_->hold(assembling_, assembler_.buffer.size());
  FrameOutcome out;
  if (!accepted) {
    if (accepted.error().kind() == Kind::PeerAborted) return out;
    if (assembler_.oversized_request_id) {
      // The message is dropped with one abort chunk; the connection goes on.
      const std::uint32_t request_id = *assembler_.oversized_request_id;
      assembler_.oversized_request_id.reset();
      reply_token_id_ = token_id;
      SymmetricChunk abort;
      put32(abort.body, kBadTcpMessageTooLarge.value);
      put32(abort.body, 0);  // an empty reason
      abort.sequence_number = send_sequence_;
      abort.request_id = request_id;
      abort.secure_channel_id = channel_id_;
      abort.token_id = token_id;
      abort.chunk_type = ChunkType::Abort;
      send_sequence_ = next_sequence_number(send_sequence_);
      auto sealed = security::seal_symmetric_chunk(abort, channel_->send_keys.keys_for(token_id),
                                                   channel_->security_mode, limits_.send_buffer_size);
      if (!sealed) return fail(sealed.error().message());
      out.send.push_back(std::move(*sealed));
      return out;
    }
    return refused(accepted.error().message());
  }
  if (!*accepted) return out;
  reply_token_id_ = token_id;
  if (is_close) {
    channel_->open = false;
    state_ = UaTcpState::Closing;
    out.close = true;
    return out;
  }
  out.request = ReceivedRequest{chunk->request_id, **accepted};
  return out;
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> ServerConnection::seal(
    std::uint32_t request_id, std::span<const std::uint8_t> message, std::uint64_t now_ms) {
  std::vector<std::vector<std::uint8_t>> chunks;
  auto sealed = seal_into(chunks, request_id, message, now_ms);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return chunks;
}

std::expected<void, std::string> ServerConnection::seal_into(std::vector<std::vector<std::uint8_t>>& chunks,
                                                             std::uint32_t request_id,
                                                             std::span<const std::uint8_t> message,
                                                             std::uint64_t now_ms) {
  if (!channel_) return std::unexpected("secure channel is not open");
  // A request that came under the previous token is answered under it while its grace lasts; a
  // client that sends nothing newer by then (answers to its parked Publish requests still go out)
  // gets the current token, which it has held since the renewal.
  if (channel_->previous && reply_token_id_ == channel_->previous->id &&
      !channel_->token_valid(reply_token_id_, now_ms))
    reply_token_id_ = channel_->current.id;
  auto fits = seal_within_limits(chunks, request_id, message);
  if (!fits) return std::unexpected(std::move(fits.error()));
  if (*fits) return {};
  // Larger than the client takes: the request is answered with a fault the client can read
  // instead, and the connection goes on.
  const auto fault = dispatcher::service_fault(response_handle(message), kBadResponseTooLarge);
  fits = seal_within_limits(chunks, request_id, fault.span());
  if (!fits) return std::unexpected(std::move(fits.error()));
  if (!*fits) return std::unexpected("a ServiceFault exceeds the response limits");
  return {};
}

std::expected<bool, std::string> ServerConnection::seal_within_limits(std::vector<std::vector<std::uint8_t>>& chunks,
                                                                      std::uint32_t request_id,
                                                                      std::span<const std::uint8_t> message) {
  // A body that alone exceeds the limit is not sealed (or encrypted) only to be thrown away.
  if (message.size() > limits_.max_response_size) return false;
  // Without message security an answer that fits one chunk (as most do) is written straight into
  // it; the checks of the general path below that could fail hold here.
  if (channel_->security_mode == MessageSecurityMode::None && channel_id_ != 0 && reply_token_id_ != 0) {
    if (chunks.size() != 1) chunks.resize(1);
    if (security::seal_plain_chunk_into(chunks.front(), channel_id_, reply_token_id_, send_sequence_, request_id,
                                        message, limits_.send_buffer_size)) {
      if (chunks.front().size() > limits_.max_response_size) return false;
      send_sequence_ = next_sequence_number(send_sequence_);
      return true;
    }
  }
  SymmetricChunk whole;  // the header fields: the body is sealed from `message` where it lies
  whole.sequence_number = send_sequence_;
  whole.request_id = request_id;
  whole.secure_channel_id = channel_id_;
  whole.token_id = reply_token_id_;
  auto sealed = security::seal_message_into(chunks, whole, message, channel_->send_keys.keys_for(reply_token_id_),
                                            channel_->security_mode, limits_.send_buffer_size,
                                            limits_.max_response_chunks);
  if (!sealed) {
    if (sealed.error().kind() == SecureChannelError::Kind::TooManyChunks) return false;
    return std::unexpected(sealed.error().message());
  }
  // Counted as sealed, headers and padding included: some clients count their limit that way.
  std::uint64_t size = 0;
  for (const auto& c : chunks) size += c.size();
  if (size > limits_.max_response_size) return false;
  for (std::size_t i = 0; i < chunks.size(); ++i) send_sequence_ = next_sequence_number(send_sequence_);
  return true;
}

}  // namespace velk::opcua
