// The server state and its session table, user authentication and the call log.
#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/server.hpp"
#include "velk/core/utf8.hpp"
#include "velk/security/certificate.hpp"

#include <velk/async/owner.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <cstring>

namespace velk::opcua {

namespace {

using namespace codes;

// The sum is formed in 64 bits so that it can pass the 32-bit limit and be clamped: a counter at
// 0xFFFFFFFE plus 3 stays at 0xFFFFFFFF instead of wrapping round to 1.
void saturating_add(std::uint32_t& counter, std::uint64_t n = 1) {
  const std::uint64_t sum = std::uint64_t{counter} + n;
  counter = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

}  // namespace

// ---- access control ----

std::string_view message(IdentityError e) {
  switch (e) {
    case IdentityError::AnonymousDisabled:
      return "anonymous access is disabled";
    case IdentityError::UnknownPolicy:
      return "unknown user token policy";
    case IdentityError::UnsupportedIdentity:
      return "identity type is not supported";
    case IdentityError::UsernameNeedsEncryption:
      return "username credentials require an encrypted channel";
    case IdentityError::UnsupportedEncryption:
      return "unsupported username password encryption algorithm";
    case IdentityError::InvalidCredentials:
      return "invalid username or password";
    case IdentityError::UntrustedCertificate:
      return "user certificate is not trusted";
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler can warn
  // when a new error is left out.
  return "identity error";
}

// Wrong credentials map to access denied, a known kind of identity the server refuses to rejected,
// and a token it cannot match or process to invalid.
StatusCode status_of(IdentityError e) {
  switch (e) {
    case IdentityError::InvalidCredentials:
      return {kBadUserAccessDenied};
    case IdentityError::AnonymousDisabled:
    case IdentityError::UsernameNeedsEncryption:
    case IdentityError::UntrustedCertificate:
      return {kBadIdentityTokenRejected};
    case IdentityError::UnknownPolicy:
    case IdentityError::UnsupportedIdentity:
    case IdentityError::UnsupportedEncryption:
      return {kBadIdentityTokenInvalid};
  }
  return {kBadIdentityTokenInvalid};
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  // The differences are gathered over the whole length, with no early exit, so the time taken does
  // not tell where the first unequal byte lies.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::string DefaultAccessControl::fmt() const {
  return fmt::format(
      "DefaultAccessControl {{ allow_anonymous: {}, anonymous_policy_id: {:?}, username_policy_id: {:?}, "
      "x509_policy_id: {:?}, users: {}, x509_users: {}, principal_roles: {} }}",
      allow_anonymous, anonymous_policy_id, username_policy_id, x509_policy_id, users.size(), x509_users.size(),
      principal_roles.size());
}

// The default role comes first, then the configured ones in their order. A principal without an
// entry gets the default alone, and a role listed in both places appears twice.
std::vector<NodeId> DefaultAccessControl::roles_for(const std::string& principal, std::uint32_t default_role) const {
  std::vector<NodeId> roles{NodeId::numeric(0, default_role)};
  if (auto it = principal_roles.find(principal); it != principal_roles.end())
    roles.insert(roles.end(), it->second.begin(), it->second.end());
  return roles;
}

std::expected<Principal, IdentityError> DefaultAccessControl::authenticate(const IdentityToken& token,
                                                                           const ChannelContext& channel) const {
  switch (token.kind) {
    case IdentityToken::Kind::Anonymous:
      if (!allow_anonymous) return std::unexpected(IdentityError::AnonymousDisabled);
      if (token.policy_id != anonymous_policy_id) return std::unexpected(IdentityError::UnknownPolicy);
      return Principal{"anonymous", roles_for("anonymous", kAnonymousRole)};
    case IdentityToken::Kind::UserName: {
      if (token.policy_id != username_policy_id) return std::unexpected(IdentityError::UnknownPolicy);
      // A plain password travels only where the channel encrypts it, or where the client chose
      // an endpoint without any security: a signed-only channel would show it to every
      // listener while suggesting protection.
      if (!channel.password_decrypted && channel.mode == MessageSecurityMode::Sign)
        return std::unexpected(IdentityError::UsernameNeedsEncryption);
      // The secret is compared below as it stands, so a token that still names an encryption
      // algorithm is refused, whatever the channel's mode.
      if (!token.encryption_algorithm.empty()) return std::unexpected(IdentityError::UnsupportedEncryption);
      auto it = users.find(token.user_name);
      // An unknown user and a wrong password give the same error, so the answer does not tell
      // which names exist.
      if (it == users.end() || !constant_time_equal(it->second, token.secret))
        return std::unexpected(IdentityError::InvalidCredentials);
      // Roles are looked up under the prefixed name: user "anonymous" becomes "user:anonymous" and
      // so does not pick up the roles configured for the anonymous principal.
      std::string name = "user:" + token.user_name;
      auto roles = roles_for(name, kAuthenticatedUserRole);
      return Principal{std::move(name), std::move(roles)};
    }
    case IdentityToken::Kind::Certificate: {
      if (token.policy_id != x509_policy_id) return std::unexpected(IdentityError::UnknownPolicy);
      // The token's secret as a whole is the lookup key, so a certificate is accepted by exact
      // match with a configured one. The mapped value is the principal's name and is used for the
      // role lookup without a prefix.
      auto it = x509_users.find(token.secret);
      if (it == x509_users.end()) return std::unexpected(IdentityError::UntrustedCertificate);
      return Principal{it->second, roles_for(it->second, kAuthenticatedUserRole)};
    }
  }
  return std::unexpected(IdentityError::UnsupportedIdentity);
}

// ---- sessions ----

bool Session::expired_at(SteadyTime now) const {
  // A `now` earlier than the last activity counts as no time elapsed. The limit itself is already
  // expired: last active at 10 s with a 30 s timeout, a session ends at 40 s, the very instant
  // next_expiry gives for it.
  const auto elapsed = now > last_activity ? now - last_activity : SteadyTime::duration::zero();
  return elapsed >= timeout;
}

std::size_t SessionKeyHash::operator()(const SessionKey& k) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  // Multiplying one half keeps the two from cancelling: with a plain XOR, each key whose halves
  // are equal would hash to 0.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

std::optional<SessionKey> SessionTable::key_for(const NodeId& token) const {
  const auto* g = std::get_if<Guid>(&token.identifier);
  if (!g) return std::nullopt;
  auto it = token_index.find(g->bytes);
  if (it == token_index.end()) return std::nullopt;
  return it->second;
}

// Expiry is tested before the channel and state, so a late request removes the session even when
// it arrives on another channel. After Expired the caller still has to run the end-of-session
// hooks, as validate_session does. A failed check leaves the last activity alone, so requests from
// the wrong channel cannot keep a session alive.
SessionCheck SessionTable::check_and_touch(const SessionKey& key, std::uint32_t channel_id, SteadyTime now,
                                           Session** valid) {
  auto it = entries.find(key);
  if (it == entries.end()) return SessionCheck::Invalid;
  if (it->second.expired_at(now)) {
    remove(key);
    saturating_add(session_timeout_count);
    return SessionCheck::Expired;
  }
  if (it->second.channel_id != channel_id || it->second.state != SessionState::Activated) return SessionCheck::Invalid;
  it->second.last_activity = now;
  if (valid) *valid = &it->second;
  return SessionCheck::Valid;
}

// Takes the session out of both maps and hands it back. It is moved out before the erase because
// its token is still needed for the index, and `key` is not read after the erase, so it may refer
// to the erased entry's own key.
std::optional<Session> SessionTable::remove(const SessionKey& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  Session s = std::move(it->second);
  entries.erase(it);
  token_index.erase(s.authentication_token);
  s.state = SessionState::Closed;
  return s;
}

bool SessionTable::activated_on(std::uint32_t channel_id) const {
  return std::ranges::any_of(entries, [&](const auto& entry) {
    return entry.second.channel_id == channel_id && entry.second.state == SessionState::Activated;
  });
}

// Gives the key of a session that could make room, or nothing when each one is activated or still
// within its grace. The table is left unchanged.
std::optional<SessionKey> SessionTable::oldest_not_activated(SteadyTime now, SteadyTime::duration grace) const {
  // Before its activation a session is never refreshed: its last activity is its creation.
  const std::pair<const SessionKey, Session>* oldest = nullptr;
  for (const auto& entry : entries) {
    if (entry.second.state != SessionState::Created) continue;
    // Its client may be about to activate it.
    if (now < entry.second.last_activity + grace) continue;
    if (!oldest || entry.second.last_activity < oldest->second.last_activity) oldest = &entry;
  }
  if (!oldest) return std::nullopt;
  return oldest->first;
}

std::optional<SessionKey> SessionTable::oldest_without_channel(const std::unordered_set<std::uint32_t>& open_channels,
                                                               SteadyTime now) const {
  const std::pair<const SessionKey, Session>* oldest = nullptr;
  for (const auto& entry : entries) {
    if (open_channels.contains(entry.second.channel_id)) continue;
    // Its client may be on its way back: the grace runs from the later of its last request and
    // the loss of its channel (a session quiet for long before its socket dropped is no less
    // wanted back).
    const SteadyTime gone = std::max(entry.second.last_activity, entry.second.channel_lost.value_or(SteadyTime{}));
    if (now < gone + kReconnectGrace) continue;
    // Among those past their grace, the one with the oldest last request is chosen, not the one
    // whose channel went first.
    if (!oldest || entry.second.last_activity < oldest->second.last_activity) oldest = &entry;
  }
  if (!oldest) return std::nullopt;
  return oldest->first;
}

std::optional<SteadyTime> SessionTable::next_expiry() const {
  std::optional<SteadyTime> first;
  for (const auto& [key, s] : entries) {
    const SteadyTime at = s.last_activity + s.timeout;
    if (!first || at < *first) first = at;
  }
  return first;
}

std::vector<SessionKey> SessionTable::remove_expired(SteadyTime now) {
  std::vector<SessionKey> expired;
  for (const auto& [key, s] : entries)
    if (s.expired_at(now)) expired.push_back(key);
  // Keys are collected first because remove erases from the map being walked. The hooks are not
  // run here: purge_expired_sessions does that with the returned keys.
  for (const auto& k : expired) remove(k);
  saturating_add(session_timeout_count, expired.size());
  return expired;
}

// ---- state ----

std::expected<std::unique_ptr<ServerState>, std::string> ServerState::create(ServerConfig config,
                                                                             std::uint32_t session_limit) {
  auto state = std::make_unique<ServerState>();
  // A limit of 0 is raised to 1.
  state->max_sessions = std::max<std::uint32_t>(session_limit, 1);
  auto& space = state->address_space;
  if (auto built = namespace0::build(space); !built)
    return std::unexpected(
        fmt::format("built-in Namespace 0 model must be internally consistent: {}", name(built.error())));
  if (auto ns = space.register_namespace(config.application.application_uri); !ns)
    return std::unexpected(
        fmt::format("built-in application namespace must fit the namespace table: {}", name(ns.error())));
  space.server_uri = config.application.application_uri;
  space.server_profiles = config.server_profiles;
  space.auditing = config.auditing;
  // The configuration is moved last, since the address space setup above still reads from it.
  state->config = std::move(config);
  // A session's browse and query continuation points go with it.
  state->on_session_end.push_back([](ServerState& s, const SessionKey& key, bool) { s.services.end_session(key); });
  // The hooks installed here keep a raw pointer to the state, so it must stay at this heap address
  // for as long as they can be called. They run after the hook above, in the order they were
  // added.
  subscription_service::attach(*state);
  return state;
}

// On expiry the session has already left the table, so the hooks work from the key and cannot
// count on finding its entry. A hook must not add to the list while it is being walked.
void ServerState::end_session(const SessionKey& key, bool delete_subscriptions) {
  for (auto& hook : on_session_end) hook(*this, key, delete_subscriptions);
  sessions_changed();
}

std::vector<SessionKey> ServerState::purge_expired_sessions(SteadyTime now) {
  auto removed = sessions.remove_expired(now);
  // An expired session takes its subscriptions with it, hence `true`.
  for (const auto& k : removed) end_session(k, true);
  return removed;
}

// The returned pointer refers to the table's own entry and holds until that session is removed.
// Unknown, expired and wrong-channel sessions all yield the same error.
std::expected<Session*, ServiceError> ServerState::validate_session(const NodeId& token, std::uint32_t channel_id,
                                                                    SteadyTime now) {
  auto key = sessions.key_for(token);
  if (!key) return std::unexpected(ServiceError::session_invalid());
  // Every request passes here on the owner's thread: the session found by the check is the answer.
  Session* session = nullptr;
  switch (sessions.check_and_touch(*key, channel_id, now, &session)) {
    case SessionCheck::Valid:
      return session;
    case SessionCheck::Expired:
      end_session(*key, true);
      break;
    case SessionCheck::Invalid:
      break;
  }
  return std::unexpected(ServiceError::session_invalid());
}

void ServerState::close_channel(std::uint32_t channel_id, SteadyTime now) {
  // A repeated close stops here, so the hooks run once per opened channel and the recorded time of
  // loss is not pushed later. The sessions themselves stay in the table, marked with that time,
  // which starts their grace in oldest_without_channel.
  if (open_channels.erase(channel_id) == 0) return;
  for (auto& [key, session] : sessions.entries)
    if (session.channel_id == channel_id) session.channel_lost = now;
  for (auto& hook : on_channel_closed) hook(*this, channel_id);
}

#ifndef NDEBUG
void ServerState::assert_owned() const {
  // With no owner set, calls from any thread pass.
  if (owner && !owner->is_current()) {
    std::fputs("OPC UA server state used off its owner's thread\n", stderr);
    std::abort();
  }
}
#endif

void ServerState::record_call(ServiceCallRecord record) {
  if (auto& id = record.audit_entry_id; id && id->size() > kCallLogAuditIdLimit) {
    // The cut length comes from utf8_prefix rather than the bare limit, so that a multi-byte
    // character is not split. Shrinking then asks for the excess memory back, as the record stays
    // in the log.
    id->resize(core::utf8_prefix(*id, kCallLogAuditIdLimit).size());
    id->shrink_to_fit();
  }
  call_log.push(std::move(record));
  ++calls_recorded;
  // A one-shot callback, cleared before it is called so that it can install its successor while
  // running. The record is already logged and counted by then.
  if (on_next_call) std::exchange(on_next_call, nullptr)();
}

}  // namespace velk::opcua
