// The discovery services: FindServers, FindServersOnNetwork, GetEndpoints, RegisterServer(2). The
// server knows one application (itself) and one endpoint; registered servers appear only in
// FindServersOnNetwork.
#include "service.hpp"

#include <algorithm>

namespace velk::opcua::services {

namespace {

using namespace codes;

Status write_application(Buffer& out, const ApplicationDescription& d) {
  return ApplicationDescription::encode(d, out);
}

}  // namespace

// Builds the description afresh from the configuration on each call. get_endpoints passes the URL
// the client sent, and an empty one falls back to the configured URL.
EndpointDescription endpoint_description(const ServerState& state, std::string_view requested_url) {
  const auto& c = state.config;
  EndpointDescription e;
  e.endpoint_url = requested_url.empty() ? c.endpoint_url : std::string(requested_url);
  e.server = c.application;
  // Without credentials the certificate field keeps its default value; the other fields are filled
  // in either way.
  if (c.security && c.security->credentials)
    e.server_certificate = Bytes::copy_of(c.security->credentials->certificate);
  e.security_mode = static_cast<std::uint8_t>(c.security_mode());
  e.security_policy_uri = std::string(policy_uri(c.security_policy()));
  e.user_identity_tokens = c.user_token_policies;
  e.transport_profile_uri = std::string(kTransportProfileUri);
  // Higher for the stronger modes, as clients pick the highest they support.
  e.security_level = static_cast<std::uint8_t>(c.security_mode() == MessageSecurityMode::SignAndEncrypt ? 3
                                               : c.security_mode() == MessageSecurityMode::Sign         ? 2
                                                                                                        : 0);
  return e;
}

// The whole body is decoded and checked for trailing bytes before anything is answered, so a
// malformed request ends in an error and never in a partial response.
ServiceResult find_servers(ServerState& state, const RequestContext&, Bytes body) {
  Reader in(std::move(body));
  const auto& L = kRequestLimits;
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(endpoint_url, binary::read_required_string(in, L.max_string));
  // The locales influence nothing in the answer, but they must be read so that the reader arrives
  // at the server URIs.
  VELK_UA_READ(locales, binary::read_string_array(in, L.max_string, L.max_array));
  VELK_UA_READ(server_uris, binary::read_string_array(in, L.max_string, L.max_array));
  VELK_UA_CHECK(expect_end(in));
  (void)locales;
  const auto& self = state.config.application;
  // An empty filter matches this server. Otherwise one entry has to equal the application URI
  // exactly.
  const bool listed = server_uris.empty() || std::ranges::find(server_uris, self.application_uri) != server_uris.end();
  return respond(ResponseHeader::for_request(header), [&](Buffer& out) -> Status {
    // A filter that leaves this server out is no error: the answer is a good header with an empty
    // array.
    if (!listed) return binary::write_array_count(out, 0);
    if (auto s = binary::write_array_count(out, 1); !s) return s;
    if (endpoint_url.empty()) return write_application(out, self);
    // self refers to the shared configuration, so the URL the client used is put into a copy. That
    // client then sees its own URL as the only discovery URL, while other requests still see the
    // configured ones.
    auto copy = self;
    copy.discovery_urls = {endpoint_url};
    return write_application(out, copy);
  });
}

ServiceResult find_servers_on_network(ServerState& state, const RequestContext&, Bytes body) {
  Reader in(std::move(body));
  const auto& L = kRequestLimits;
  VELK_UA_READ(header, services::header(in));
  // Covers the two 32-bit numbers read next, 4 bytes each.
  if (in.remaining() < 8) return std::unexpected(ServiceError::decoding(CodecError::truncated()));
  VELK_UA_READ(starting, in.u32());
  VELK_UA_READ(max_records, in.u32());
  VELK_UA_READ(filter, binary::read_string_array(in, L.max_string, L.max_array));
  VELK_UA_CHECK(expect_end(in));

  struct Record {
    std::uint32_t id;
    std::string name;
    std::string url;
  };
  std::vector<Record> selected;
  // The records are written with an empty capability list, so a request that filters by capability
  // can match none of them and selected stays empty.
  if (filter.empty()) {
    std::vector<Record> candidates;
    const auto& own_name = state.config.application.application_name.text;
    // Record 1 is this server. registered_server_update keeps its counter at 2 or above once it
    // has advanced, so that later registrations do not take this number.
    candidates.push_back({1, own_name.value_or(""), state.config.endpoint_url});
    for (const auto& [uri, entry] : state.registered_servers) {
      // A server registered as offline keeps its entry and record id and is only left out of the
      // list. Registering again as online brings it back under the same id.
      if (!entry.server.is_online) continue;
      const auto& names = entry.server.server_names;
      // The first name is used when it has a text, otherwise the server URI stands in, so a record
      // is not left nameless for want of a server name.
      std::string name = !names.empty() && names.front().text ? *names.front().text : uri;
      std::string url = entry.server.discovery_urls.empty() ? std::string() : entry.server.discovery_urls.front();
      candidates.push_back({entry.record_id, std::move(name), std::move(url)});
    }
    // A start of 0 is treated like 1, which includes the server's own record. A start of 2 leaves
    // that record out.
    const std::uint32_t from = std::max<std::uint32_t>(starting, 1);
    for (auto& c : candidates) {
      if (c.id < from) continue;
      // A max_records of 0 means no limit. The test comes before the push, so a limit of 1 yields
      // exactly one record.
      if (max_records != 0 && selected.size() >= max_records) break;
      selected.push_back(std::move(c));
    }
  }
  const auto reset_time = DateTime::now();
  return respond(ResponseHeader::for_request(header), [&](Buffer& out) -> Status {
    binary::put<std::int64_t>(out, reset_time.ticks);
    if (auto s = binary::write_array_count(out, selected.size()); !s) return s;
    for (const auto& r : selected) {
      binary::put<std::uint32_t>(out, r.id);
      if (auto s = binary::write_required_string(out, r.name); !s) return s;
      if (auto s = binary::write_required_string(out, r.url); !s) return s;
      // An empty list of server capabilities closes the record.
      if (auto s = binary::write_array_count(out, 0); !s) return s;
    }
    return {};
  });
}

ServiceResult get_endpoints(ServerState& state, const RequestContext&, Bytes body) {
  Reader in(std::move(body));
  const auto& L = kRequestLimits;
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(endpoint_url, binary::read_required_string(in, L.max_string));
  VELK_UA_READ(locales, binary::read_string_array(in, L.max_string, L.max_array));
  VELK_UA_READ(profiles, binary::read_string_array(in, L.max_string, L.max_array));
  VELK_UA_CHECK(expect_end(in));
  (void)locales;
  // With no profiles named the endpoint is listed. Otherwise the one transport profile this server
  // offers has to be among them, or the answer is an empty array with a good header.
  const bool listed = profiles.empty() || std::ranges::find(profiles, kTransportProfileUri) != profiles.end();
  return respond(ResponseHeader::for_request(header), [&](Buffer& out) -> Status {
    if (!listed) return binary::write_array_count(out, 0);
    if (auto s = binary::write_array_count(out, 1); !s) return s;
    return EndpointDescription::encode(endpoint_description(state, endpoint_url), out);
  });
}

// Returns true when the record was refused because the table is full, and false when it was
// stored; register_common turns true into kBadTooManyOperations. Entries are keyed by server URI.
bool registered_server_update(ServerState& state, RegisteredServer record) {
  if (auto it = state.registered_servers.find(record.server_uri); it != state.registered_servers.end()) {
    // Only the description is replaced, so the record id survives a repeated registration. As this
    // comes before the limit test, known servers can still update themselves when the table is
    // full.
    it->second.server = std::move(record);
    return false;
  }
  if (state.registered_servers.size() >= kRegisteredServerLimit) return true;
  const std::uint32_t id = state.next_registered_server_id;
  // The counter stops at 0xFFFFFFFF instead of wrapping to 0, and the lower bound of 2 keeps 1 for
  // the server's own record. For example, id 5 is followed by 6.
  state.next_registered_server_id = std::max<std::uint32_t>(2, id == 0xFFFFFFFFu ? id : id + 1);
  // The key is copied out first, because the record that holds it is moved into the entry in the
  // same call.
  std::string uri = record.server_uri;
  state.registered_servers.emplace(std::move(uri), RegisteredServerEntry{id, std::move(record)});
  return false;
}

namespace {

// Registration plants records that other clients are shown: only a client whose channel is signed
// and encrypted may do it.
ServiceResult register_common(ServerState& state, const RequestContext& ctx, Bytes body, bool with_configurations) {
  Reader in(std::move(body));
  const auto& L = kRequestLimits;
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(server, RegisteredServer::decode(in, L.max_string, L.max_array));
  // Only the number of configurations is kept, since the response needs one status for each.
  std::size_t configurations = 0;
  if (with_configurations) {
    VELK_UA_READ(count, in.i32());
    // A count of -1 is a null array and is treated like 0. Lower values and those above the array
    // limit are decoding errors.
    if (count < -1 || count > static_cast<std::int32_t>(L.max_array))
      return std::unexpected(ServiceError::decoding(CodecError::invalid_length(count)));
    for (std::int32_t i = 0; i < count; ++i) {
      // Each entry is decoded to validate it and to move the reader on; its content is not stored.
      VELK_UA_READ(entry, binary::read_extension_object(in, L.max_byte_string, L.max_string));
    }
    configurations = count < 0 ? 0 : static_cast<std::size_t>(count);
  }
  VELK_UA_CHECK(expect_end(in));

  StatusCode status = StatusCode::good();
  // The conditions are tried in order and the update sits in the last one, so state changes only
  // when the channel mode and the server URI have both passed.
  if (ctx.mode != MessageSecurityMode::SignAndEncrypt) {
    status = {kBadSecurityModeInsufficient};
  } else if (server.server_uri.empty()) {
    status = kBadInvalidArgument;
  } else if (registered_server_update(state, std::move(server))) {
    status = {kBadTooManyOperations};
  }
  auto rh = ResponseHeader::for_request(header);
  rh.service_result = status;
  std::tie(rh.service_diagnostics, rh.string_table) = service_diagnostics(header.return_diagnostics, status);
  return respond(rh, [&](Buffer& out) -> Status {
    // RegisterServer answers with the header alone.
    if (!with_configurations) return {};
    // The configurations share the outcome of the registration. Three configurations on a channel
    // that is only signed give three times kBadSecurityModeInsufficient.
    const std::vector<StatusCode> results(configurations, status);
    if (auto s = binary::write_status_codes(out, results); !s) return s;
    return binary::write_array_count(out, 0);
  });
}

}  // namespace

ServiceResult register_server(ServerState& state, const RequestContext& ctx, Bytes body) {
  return register_common(state, ctx, std::move(body), false);
}

ServiceResult register_server2(ServerState& state, const RequestContext& ctx, Bytes body) {
  return register_common(state, ctx, std::move(body), true);
}

}  // namespace velk::opcua::services
