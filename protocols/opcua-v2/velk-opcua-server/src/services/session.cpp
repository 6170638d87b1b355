// The session services: CreateSession, ActivateSession with user authentication, CloseSession and
// Cancel.
#include "service.hpp"
#include "velk/security/certificate.hpp"

#include <cmath>
#include <cstring>
#include <utility>

namespace velk::opcua {

namespace {

using namespace codes;

namespace crypto = velk::security::crypto;

// Counted in bytes after the nonce has been taken off, so it limits the password itself and not
// the whole decrypted payload.
constexpr std::size_t kMaxPasswordLength = 64;

constexpr std::string_view kRsaOaepSha1 = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";

// Every policy other than Basic256Sha256 gets the SHA-256 variant, None included, so a caller has
// to rule out None itself. ActivateSession does that before it compares the client's algorithm
// with this result.
std::string_view encryption_uri(SecurityPolicy p) {
  return p == SecurityPolicy::Basic256Sha256 ? kRsaOaepSha1 : kRsaOaepSha256;
}
// None gives an empty URI, which an empty algorithm field would equal. The user certificate check
// therefore tests for None separately and does not rely on the comparison alone.
std::string_view signature_uri(SecurityPolicy p) {
  switch (p) {
    case SecurityPolicy::None:
      return "";
    case SecurityPolicy::Basic256Sha256:
      return kRsaSha256;
    case SecurityPolicy::Aes256_Sha256_RsaPss:
      return kRsaPssSha256;
  }
  return "";
}

// Adds in 64 bits and clamps, so a full counter stays full instead of wrapping to 0: 0xFFFFFFFF +
// 1 gives 0x100000000, which is stored as 0xFFFFFFFF. The callers here add 1 at a time.
void saturating_count(std::uint32_t& counter, std::uint64_t n = 1) {
  const std::uint64_t sum = std::uint64_t{counter} + n;
  counter = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

// A failing generator becomes an internal error and the buffer is dropped. Without that check the
// zero-filled vector would be used as a nonce or a key.
std::expected<std::vector<std::uint8_t>, ServiceError> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (!crypto::random_bytes(out)) return std::unexpected(ServiceError::of(codes::kBadInternalError));
  return out;
}

// Copies as many bytes as the key holds without checking the input, so b must be at least that
// long. CreateSession passes 16 random bytes.
SessionKey to_key(std::span<const std::uint8_t> b) {
  SessionKey k{};
  std::memcpy(k.data(), b.data(), k.size());
  return k;
}

// The key bytes become the GUID unchanged, in namespace 1. Both the session id and the
// authentication token are sent to the client in this form.
NodeId guid_node(const SessionKey& k) {
  Guid g;
  g.bytes = k;
  return NodeId{1, g};
}

// Builds the input of the signatures: a certificate followed by a nonce. The order is part of what
// is signed, so swapping the arguments makes verification fail on the other side.
Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return Bytes::from_vector(std::move(v));
}

// Drops the fraction of a millisecond, so 1500.7 becomes 1500. The value must already be clamped
// and must not be NaN, because converting a double that does not fit the integer type is
// undefined.
std::chrono::milliseconds revised_timeout_ms(double revised) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(revised));
}

}  // namespace

namespace services {

// ---- CreateSession ----

ServiceResult create_session(ServerState& state, const RequestContext& ctx, Bytes body) {
  // The fields are read in wire order, including those the server does not use, since each read
  // starts where the last one ended. No server state is touched until the whole body has been
  // decoded.
  Reader in(std::move(body));
  const auto& L = kRequestLimits;
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(application_uri, binary::read_required_string(in, L.max_string));
  VELK_UA_READ(product_uri, binary::read_string(in, L.max_string));
  VELK_UA_READ(application_name, binary::read_localized_text(in, L.max_string));
  VELK_UA_READ(application_type, in.u32());
  // The OPC UA application types run from 0 to 3, so 4 is already refused as a decoding error.
  if (application_type > 3)
    return std::unexpected(
        ServiceError::decoding(CodecError::invalid_length(static_cast<std::int32_t>(application_type))));
  VELK_UA_READ(gateway, binary::read_string(in, L.max_string));
  VELK_UA_READ(discovery_profile, binary::read_string(in, L.max_string));
  VELK_UA_READ(discovery_urls, binary::read_string_array(in, L.max_string, L.max_array));
  VELK_UA_READ(server_uri, binary::read_string(in, L.max_string));
  VELK_UA_READ(endpoint_url, binary::read_required_string(in, L.max_string));
  VELK_UA_READ(session_name, binary::read_string(in, L.max_string));
  VELK_UA_READ(client_nonce, binary::read_byte_string(in, L.max_byte_string));
  VELK_UA_READ(client_certificate, binary::read_byte_string(in, L.max_byte_string));
  // The last two fields take 8 bytes for the timeout and 4 for the response size. Checking for all
  // 12 at once gives the same truncation error whichever of them is cut short.
  if (in.remaining() < 12) return std::unexpected(ServiceError::decoding(CodecError::truncated()));
  VELK_UA_READ(requested_timeout, in.f64());
  VELK_UA_READ(max_response_size, in.u32());
  VELK_UA_CHECK(expect_end(in));
  (void)product_uri, (void)application_name, (void)gateway, (void)discovery_profile, (void)discovery_urls,
      (void)server_uri, (void)session_name, (void)max_response_size;

  const bool secured = ctx.mode != MessageSecurityMode::None;
  // A channel without security can create a session only if the server itself is configured for
  // mode None.
  if (!secured && state.config.security_mode() != MessageSecurityMode::None)
    return std::unexpected(ServiceError::session_invalid());
  state.purge_expired_sessions(ctx.now);

  SignatureData signature;
  ByteString server_certificate;
  if (secured) {
    // Both bounds are inclusive: 32 and 128 bytes pass, 31 and 129 do not. On an unsecured channel
    // the nonce is neither checked nor used.
    if (!client_nonce || client_nonce->size() < 32 || client_nonce->size() > 128)
      return std::unexpected(ServiceError::of(kBadNonceInvalid));
    if (!client_certificate)
      return std::unexpected(ServiceError::decoding("secure CreateSession requires the client certificate"));
    auto chain = velk::security::certificate::split_chain(client_certificate->span());
    if (!chain || chain->size() > 16)
      return std::unexpected(ServiceError::decoding("CreateSession client certificate is not valid DER"));
    const auto& security = state.config.security;
    // The comparison is skipped only when no peer certificate is configured and the chain is empty
    // as well. In every other case both must be there and the first certificate of the chain must
    // match the configured one byte for byte. A client that sends a certificate while none is
    // configured is therefore refused.
    const bool trusted_exists = security && !security->peer_certificate.empty();
    if (trusted_exists || !chain->empty()) {
      if (!trusted_exists || chain->empty() || !std::ranges::equal((*chain)[0], security->peer_certificate))
        return std::unexpected(ServiceError::decoding("CreateSession client certificate is not trusted"));
    }
    // The signing step below dereferences both the security settings and the credentials without
    // testing them again, so this check has to come first.
    if (!security || !security->credentials)
      return std::unexpected(ServiceError::decoding("secure endpoint identity is unavailable"));
    server_certificate = Bytes::copy_of(security->credentials->certificate);
  }
  // The nonce goes to the client and into the session. ActivateSession later verifies the client's
  // signature over it, so both places must hold the same bytes.
  auto server_nonce = random_bytes(32);
  if (!server_nonce) return std::unexpected(server_nonce.error());
  if (secured) {
    const auto& security = *state.config.security;
    // The server proves that it holds its private key by signing the client's certificate followed
    // by the client's nonce. Both optionals were found present in the first secured block.
    auto signed_bytes = concat(client_certificate->span(), client_nonce->span());
    auto sig = security::rsa_sign(security.credentials->private_key, signed_bytes.span(), ctx.policy);
    if (!sig) return std::unexpected(ServiceError::decoding(sig.error().message()));
    signature.algorithm = std::string(signature_uri(ctx.policy));
    signature.signature = Bytes::from_vector(std::move(*sig));
  }

  // A NaN asks for nothing usable: it gets the default like any value out of range.
  const double revised = std::isnan(requested_timeout)
                             ? kMinSessionTimeoutMs
                             : std::min(kMaxSessionTimeoutMs, std::max(kMinSessionTimeoutMs, requested_timeout));
  // Expired sessions leave the table before its size is compared with the limit, so they neither
  // cause a refusal nor push out a session still in use.
  for (const auto& k : state.sessions.remove_expired(ctx.now)) state.end_session(k, true);
  // The new session needs a free place: with a limit of 10, ten entries already mean that one must
  // give way.
  if (state.sessions.entries.size() >= state.max_sessions) {
    // A full table keeps its places for clients that can still use them. A session whose secure
    // channel is gone may wait its whole timeout (up to an hour) for a client that has moved on,
    // and one nobody activated holds its place the same way: clients that drop connections or only
    // create sessions would lock out those that mean to work. The session idle longest without a
    // channel gives way first, once its client has had the time to reconnect, then the oldest
    // never activated once its client has had the time to activate it; a session served over a
    // live channel never does.
    auto idle = state.sessions.oldest_without_channel(state.open_channels, ctx.now);
    if (!idle) idle = state.sessions.oldest_not_activated(ctx.now, state.config.activation_grace);
    if (!idle) {
      saturating_count(state.sessions.rejected_session_count);
      return std::unexpected(ServiceError::too_many_sessions());
    }
    state.sessions.remove(*idle);
    state.end_session(*idle, true);
  }
  // The session id and the token are drawn separately, so knowing the id tells nothing about the
  // token that requests authenticate with. Both exist before the session is built, so a failure
  // here leaves no partial entry.
  auto key_bytes = random_bytes(16);
  auto token_bytes = random_bytes(16);
  if (!key_bytes || !token_bytes) return std::unexpected(ServiceError::of(codes::kBadInternalError));
  Session session;
  session.session_id = to_key(*key_bytes);
  session.authentication_token = to_key(*token_bytes);
  if (client_certificate) session.client_certificate.emplace(client_certificate->begin(), client_certificate->end());
  session.server_nonce = *server_nonce;
  session.timeout = revised_timeout_ms(revised);
  session.last_activity = ctx.now;
  // Ties the session to the channel that created it. The first activation is refused on any other
  // channel.
  session.channel_id = ctx.channel_id;
  session.application_uri = application_uri;
  session.security_mode = ctx.mode;
  session.security_policy = ctx.policy;
  // Copies are taken because the session is moved into the table below, while the index and the
  // response still need both values.
  const SessionKey key = session.session_id;
  const SessionKey token = session.authentication_token;
  // Requests carry the token while the entries are keyed by session id. Both maps have to be
  // filled together, or the session could not be found from a request.
  state.sessions.token_index[token] = key;
  state.sessions.entries.insert_or_assign(key, std::move(session));
  saturating_count(state.sessions.cumulated_session_count);
  state.sessions_changed();

  const auto endpoint = endpoint_description(state, endpoint_url);
  // The fields are written in the order the client decodes them, and the first failed write ends
  // the encoding with its error. On an unsecured channel the certificate and the signature go out
  // as they were default-constructed.
  return respond(ResponseHeader::for_request(header), [&](Buffer& out) -> Status {
    if (auto s = binary::write_node_id(out, guid_node(key)); !s) return s;
    if (auto s = binary::write_node_id(out, guid_node(token)); !s) return s;
    // Reports the clamped timeout and not the requested one, so the client learns how long it may
    // stay idle.
    binary::put<double>(out, revised);
    if (auto s = binary::write_byte_string(out, *server_nonce); !s) return s;
    if (auto s = binary::write_string(out, server_certificate); !s) return s;
    if (auto s = binary::write_array_count(out, 1); !s) return s;
    if (auto s = EndpointDescription::encode(endpoint, out); !s) return s;
    binary::put<std::int32_t>(out, 0);  // no software certificates
    if (auto s = signature.encode(out); !s) return s;
    // The maximum request message size; in OPC UA a 0 means that the server states no limit.
    binary::put<std::uint32_t>(out, 0);
    return {};
  });
}

// ---- ActivateSession ----

std::expected<std::vector<std::uint8_t>, std::string> parse_username_secret(std::span<const std::uint8_t> secret,
                                                                            std::span<const std::uint8_t> nonce) {
  // The payload is a 4-byte length, the password, the server nonce and optional zero padding. The
  // length covers password and nonce together: 8 password bytes and a 32-byte nonce give a length
  // of 40 in a payload of at least 44 bytes.
  if (secret.size() < 4) return std::unexpected("username token payload is truncated");
  std::uint32_t length = 0;
  std::memcpy(&length, secret.data(), 4);
  // The sum is taken in 64 bits. In 32 bits a length of 0xFFFFFFFF plus 4 would wrap to 3 and pass
  // the test.
  if (std::uint64_t{length} + 4 > secret.size()) return std::unexpected("username token payload length is invalid");
  bool padding_ok = true;
  // Whatever follows the counted bytes must be zero. The loop looks at all of them and does not
  // stop at the first bad one.
  for (std::size_t i = 4 + length; i < secret.size(); ++i) padding_ok &= secret[i] == 0;
  // The length must cover at least the nonce, or the subtraction below would wrap to a huge
  // password length.
  if (length < nonce.size() || !padding_ok) return std::unexpected("username token payload or padding is invalid");
  const std::size_t password_length = length - nonce.size();
  if (password_length > kMaxPasswordLength)
    return std::unexpected("username token nonce or password length is invalid");
  // The nonce sits directly behind the password, at offset 12 for an 8-byte password. It ties the
  // secret to this session's current nonce, so a payload encrypted for an earlier one is refused.
  // The constant-time comparison keeps the duration from showing how many bytes matched. An empty
  // nonce skips the test.
  if (!nonce.empty() && !constant_time_equal(secret.subspan(4 + password_length, nonce.size()), nonce))
    return std::unexpected("username token nonce or password length is invalid");
  return std::vector<std::uint8_t>(secret.begin() + 4,
                                   secret.begin() + 4 + static_cast<std::ptrdiff_t>(password_length));
}

namespace {

// An identity refusal: the standard code, whatever the detail.
std::unexpected<ServiceError> refuse(StatusCode status) { return std::unexpected(ServiceError::of(status)); }

// Turns the three supported token types into one IdentityToken and answers anything else, or
// anything that does not decode, with the same code. Nothing is verified here. What the secret
// holds depends on the kind: password bytes for a user name, the certificate for X.509, nothing
// for anonymous.
std::expected<IdentityToken, ServiceError> read_identity(const ExtensionObject& object) {
  if (object.encoding != ExtensionObjectEncoding::Binary || !object.body) return refuse(kBadIdentityTokenInvalid);
  const auto id = object.type_id.ns0_numeric();
  IdentityToken token;
  if (id == type_ids::AnonymousIdentityToken) {
    auto t = AnonymousIdentityToken::decode(*object.body);
    if (!t) return refuse(kBadIdentityTokenInvalid);
    token.kind = IdentityToken::Kind::Anonymous;
    token.policy_id = std::move(t->policy_id);
  } else if (id == type_ids::UserNameIdentityToken) {
    auto t = UserNameIdentityToken::decode(*object.body);
    if (!t) return refuse(kBadIdentityTokenInvalid);
    token.kind = IdentityToken::Kind::UserName;
    token.policy_id = std::move(t->policy_id);
    token.user_name = std::move(t->user_name);
    // These bytes may still be encrypted. A non-empty encryption algorithm makes ActivateSession
    // decrypt them before authentication.
    token.secret.assign(t->password.begin(), t->password.end());
    token.encryption_algorithm = std::move(t->encryption_algorithm);
  } else if (id == type_ids::X509IdentityToken) {
    auto t = X509IdentityToken::decode(*object.body);
    if (!t) return refuse(kBadIdentityTokenInvalid);
    token.kind = IdentityToken::Kind::Certificate;
    token.policy_id = std::move(t->policy_id);
    token.secret.assign(t->certificate_data.begin(), t->certificate_data.end());
  } else {
    return refuse(kBadIdentityTokenInvalid);
  }
  return token;
}

// Policy id and token type must match in the same entry, so the numbers behind Kind have to agree
// with the configured token types. An entry without a security policy URI accepts any channel
// policy. If the URI differs, the search goes on, so one id may be listed several times for
// different policies.
bool policy_matches(const ServerState& state, const IdentityToken& token, SecurityPolicy channel_policy) {
  for (const auto& p : state.config.user_token_policies) {
    if (p.policy_id != token.policy_id || p.token_type != static_cast<std::uint8_t>(token.kind)) continue;
    if (!p.security_policy_uri || p.security_policy_uri->empty() ||
        *p.security_policy_uri == policy_uri(channel_policy))
      return true;
  }
  return false;
}

}  // namespace

// The request is decoded first, then the session is looked up, the user authenticated and the
// client's signature verified. The session table changes only after all of these have passed, so a
// refusal up to that point leaves the session as it was.
ServiceResult activate_session(ServerState& state, const RequestContext& ctx, Bytes body) {
  Reader in(std::move(body));
  const auto& L = kRequestLimits;
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(client_signature, SignatureData::decode(in, L.max_byte_string, L.max_string));
  // A count of -1 is the OPC UA null array and skips the loop just as 0 does.
  VELK_UA_READ(software_count, in.i32());
  if (software_count < -1 || software_count > static_cast<std::int32_t>(L.max_array))
    return std::unexpected(ServiceError::decoding(CodecError::invalid_length(software_count)));
  // The software certificates are read only to reach the fields behind them; their contents are
  // not used.
  for (std::int32_t i = 0; i < software_count; ++i) {
    VELK_UA_READ(data, binary::read_byte_string(in, L.max_byte_string));
    VELK_UA_READ(sig, binary::read_byte_string(in, L.max_byte_string));
  }
  VELK_UA_READ(locales, binary::read_string_array(in, L.max_string, L.max_array));
  VELK_UA_READ(identity_object, binary::read_extension_object(in, L.max_byte_string, L.max_string));
  VELK_UA_READ(user_signature, SignatureData::decode(in, L.max_byte_string, L.max_string));
  VELK_UA_CHECK(expect_end(in));
  (void)locales;

  // The lookup goes by token alone. The channel is compared further down, because a later
  // activation may legitimately arrive over a new one.
  auto key = state.sessions.key_for(header.authentication_token);
  if (!key) return std::unexpected(ServiceError::session_invalid());
  auto token = read_identity(identity_object);
  if (!token) return std::unexpected(token.error());
  if (!policy_matches(state, *token, ctx.policy)) return refuse(kBadUserAccessDenied);

  const auto* session = &state.sessions.entries.at(*key);
  const auto& security = state.config.security;
  const bool have_identity = security && security->credentials;
  // password_decrypted starts as false and becomes true only after a successful decryption. A
  // password sent without an encryption algorithm reaches authenticate unchanged, together with
  // the mode and policy of its channel.
  ChannelContext channel{false, ctx.mode, ctx.policy};
  if (token->kind == IdentityToken::Kind::UserName && !token->encryption_algorithm.empty()) {
    // None is tested first because encryption_uri would return the SHA-256 URI for it.
    if (ctx.policy == SecurityPolicy::None || token->encryption_algorithm != encryption_uri(ctx.policy) ||
        !have_identity)
      return refuse(kBadIdentityTokenInvalid);
    // A failed decryption and a malformed payload get the same status, so the answer does not show
    // which of the two steps went wrong.
    auto plain = security::rsa_oaep_decrypt(security->credentials->private_key, token->secret, ctx.policy);
    if (!plain) return refuse(kBadIdentityTokenInvalid);
    auto password = parse_username_secret(*plain, session->server_nonce);
    if (!password) return refuse(kBadIdentityTokenInvalid);
    // From here on the token looks like one sent in plain form: authenticate gets only the
    // password, without nonce or padding.
    token->secret = std::move(*password);
    token->encryption_algorithm.clear();
    channel.password_decrypted = true;
  }
  if (token->kind == IdentityToken::Kind::Certificate) {
    // A certificate that fails the validity check is rejected, while an unusable key, a wrong
    // algorithm or a missing signature makes the token invalid. The client can tell the two cases
    // apart by the code.
    if (!velk::security::certificate::check_validity_now(token->secret)) return refuse(kBadIdentityTokenRejected);
    auto key_of_user = velk::security::certificate::rsa_public_key(token->secret);
    if (!key_of_user || ctx.policy == SecurityPolicy::None || user_signature.algorithm != signature_uri(ctx.policy) ||
        !user_signature.signature || !have_identity)
      return refuse(kBadIdentityTokenInvalid);
    // The user signs the server certificate followed by the session's current nonce. Since each
    // successful activation replaces that nonce, a signature made for an earlier one no longer
    // verifies.
    auto signed_bytes = concat(security->credentials->certificate, session->server_nonce);
    if (!security::rsa_verify(*key_of_user, signed_bytes.span(), user_signature.signature->span(), ctx.policy))
      return refuse(kBadIdentityTokenRejected);
  }
  auto principal = state.config.access_control->authenticate(*token, channel);
  if (!principal) return std::unexpected(ServiceError::of(status_of(principal.error())));

  const bool secured = ctx.mode != MessageSecurityMode::None;
  if (secured) {
    if (client_signature.algorithm != signature_uri(ctx.policy))
      return std::unexpected(ServiceError::decoding("ActivateSession signature algorithm mismatch"));
    if (!client_signature.signature)
      return std::unexpected(ServiceError::decoding("ActivateSession client signature is missing"));
    if (session->server_nonce.size() < 32) return std::unexpected(ServiceError::decoding("Session nonce is invalid"));
    if (!have_identity) return std::unexpected(ServiceError::decoding("secure endpoint identity is unavailable"));
    // The client's signature is checked with the configured peer key and not with a key taken from
    // the request.
    if (!security->peer_public_key) return std::unexpected(ServiceError::decoding("trusted client key is unavailable"));
    // These are the same bytes as for a user certificate, but here the application's key must have
    // signed them. One signature stands for the client application, the other for the user.
    auto signed_bytes = concat(security->credentials->certificate, session->server_nonce);
    if (auto ok = security::rsa_verify(*security->peer_public_key, signed_bytes.span(),
                                       client_signature.signature->span(), ctx.policy);
        !ok)
      return std::unexpected(ServiceError::decoding(ok.error().message()));
  }

  // Activation: the first over the creating channel; later ones only by the same user over a
  // signed channel, which moves the session there (a client reconnecting after a broken
  // connection keeps its session and subscriptions). Another user is refused with the standard
  // code, so that the client does not take its still valid session for lost.
  if (ctx.channel_id == 0) return std::unexpected(ServiceError::session_invalid());
  // Refers to the same entry as session above, this time for writing.
  auto& s = state.sessions.entries.at(*key);
  // Removing the entry leaves both s and session dangling, so neither may be used after this point
  // in the branch.
  if (s.expired_at(ctx.now)) {
    state.sessions.remove(*key);
    saturating_count(state.sessions.session_timeout_count);
    state.end_session(*key, true);
    return std::unexpected(ServiceError::session_invalid());
  }
  // The first activation records the principal's name, and every later one is measured against it.
  if (s.state == SessionState::Created) {
    if (s.channel_id != ctx.channel_id) return std::unexpected(ServiceError::session_invalid());
    s.state = SessionState::Activated;
    s.principal = principal->name;
  } else {
    // Taking over an existing session needs a secured channel, so on an unsecured one a session
    // can be activated only once.
    if (!secured || !s.principal) return std::unexpected(ServiceError::session_invalid());
    if (*s.principal != principal->name) return refuse(kBadIdentityChangeNotSupported);
    // Has to be worked out before the channel id is overwritten. The hooks run only on a real
    // change of channel, and the entry already holds the new id when they do.
    const bool moved = s.channel_id != ctx.channel_id;
    s.channel_id = ctx.channel_id;
    // The session has a channel again, so the record of the lost one is cleared.
    s.channel_lost.reset();
    if (moved)
      for (auto& hook : state.on_session_moved) hook(state, *key, ctx.channel_id);
  }
  // The roles are replaced on each activation, so a user who reactivates gets the roles that
  // authentication has just returned. They are moved out of the principal, which is not read
  // again.
  s.roles = std::move(principal->roles);
  s.identity = token->kind;
  s.security_mode = ctx.mode;
  s.security_policy = ctx.policy;
  s.last_activity = ctx.now;
  // The same fresh nonce is stored and sent back. The client needs it for its next
  // ActivateSession, where the old one is no longer accepted.
  auto nonce = random_bytes(32);
  if (!nonce) return std::unexpected(nonce.error());
  s.server_nonce = *nonce;
  state.sessions_changed();

  ActivateSessionResponse response;
  response.header = ResponseHeader::for_request(header);
  response.server_nonce = Bytes::copy_of(*nonce);
  auto encoded = ActivateSessionResponse::encode(response);
  if (!encoded) return std::unexpected(ServiceError::decoding(encoded.error()));
  return std::move(*encoded);
}

// ---- CloseSession and Cancel ----

ServiceResult close_session(ServerState& state, const RequestContext& ctx, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(header, services::header(in));
  // Exactly one byte must follow the header: none is reported as truncated, two or more as an
  // invalid length.
  if (in.remaining() == 0) return std::unexpected(ServiceError::decoding(CodecError::truncated()));
  if (in.remaining() > 1)
    return std::unexpected(
        ServiceError::decoding(CodecError::invalid_length(static_cast<std::int32_t>(in.remaining()))));
  VELK_UA_READ(flag, in.u8());
  // The byte is an OPC UA Boolean, and only 0 and 1 are accepted.
  if (flag > 1) return std::unexpected(ServiceError::decoding(CodecError::invalid_length(flag)));
  auto key = state.sessions.key_for(header.authentication_token);
  if (!key) return std::unexpected(ServiceError::session_invalid());
  // The session must belong to the calling channel. An expired one is also cleaned up, but the
  // client gets the same answer as for an unknown session.
  switch (state.sessions.check_and_touch(*key, ctx.channel_id, ctx.now)) {
    case SessionCheck::Valid:
      break;
    case SessionCheck::Expired:
      state.end_session(*key, true);
      [[fallthrough]];
    case SessionCheck::Invalid:
      return std::unexpected(ServiceError::session_invalid());
  }
  state.sessions.remove(*key);
  // Passes on the client's DeleteSubscriptions choice: 1 gives true, the value also used when a
  // session expires or is evicted, and 0 gives false.
  state.end_session(*key, flag == 1);
  return respond(ResponseHeader::for_request(header), no_fields);
}

// The request handle to cancel is the only field after the header, hence exactly 4 bytes.
ServiceResult cancel(ServerState& state, const RequestContext& ctx, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(header, services::header(in));
  if (in.remaining() == 0) return std::unexpected(ServiceError::decoding(CodecError::truncated()));
  if (in.remaining() != 4)
    return std::unexpected(
        ServiceError::decoding(CodecError::invalid_length(static_cast<std::int32_t>(in.remaining()))));
  VELK_UA_READ(handle, in.u32());
  auto session = state.validate_session(header.authentication_token, ctx.channel_id, ctx.now);
  if (!session) return std::unexpected(session.error());
  // Parked Publish requests are the only requests that wait; the subscription service withdraws
  // them through this hook when it is present.
  std::uint32_t cancelled = 0;
  // The id comes from the validated session and not from the request body, so the handle is looked
  // up for the caller's own session. Without a hook the count stays 0 and the request still
  // succeeds.
  if (state.on_cancel) cancelled = state.on_cancel(state, (*session)->session_id, handle);
  return respond(ResponseHeader::for_request(header), [&](Buffer& out) -> Status {
    binary::put<std::uint32_t>(out, cancelled);
    return {};
  });
}

}  // namespace services
}  // namespace velk::opcua
