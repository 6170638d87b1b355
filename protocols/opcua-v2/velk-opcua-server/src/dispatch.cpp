// The service dispatch: a request's three steps (decode, act on the state's owner, encode), its
// ServiceFault, the counters and the call log; and the response frame every service shares
// (response header, diagnostics, trailing-byte check). The services themselves are listed in
// services/service_table.cpp.
#include "services/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace velk::opcua {

namespace {

using namespace codes;

void saturating_inc(std::uint32_t& c) {
  if (c != 0xFFFFFFFFu) ++c;
}

// The audit event of one logged service call, raised by the Server object.
events::EventRecord audit_record(std::uint32_t request_id, StatusCode result) {
  events::EventRecord r;
  r.source_name = "Server";
  // Written by hand: every logged call makes one, on the owner's thread.
  constexpr std::string_view kHead = "Audit service ", kMiddle = " completed with ";
  char text[kHead.size() + 10 + kMiddle.size() + 8];
  char* p = std::copy(kHead.begin(), kHead.end(), text);
  p = std::to_chars(p, p + 10, request_id).ptr;
  p = std::copy(kMiddle.begin(), kMiddle.end(), p);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(result.value >> shift) & 0xF];
  r.message.assign(text, p);
  r.event_type = NodeId::numeric(0, node_ids::AuditEventType);
  r.source_node = NodeId::numeric(0, node_ids::Server);
  r.severity = 1;
  return r;
}

}  // namespace

StatusCode ServiceError::fault_status() const {
  switch (kind) {
    case Kind::Unsupported:
      return {kBadServiceUnsupported};
    case Kind::Status:
      return status;
    case Kind::SessionInvalid:
      return {kBadSessionIdInvalid};
    case Kind::Decoding:
      return {kBadDecodingError};
    case Kind::TooManySessions:
      return {kBadTooManySessions};
  }
  return {kBadDecodingError};
}

StatusCode ServiceError::recorded_status() const {
  return kind == Kind::Unsupported ? kBadDecodingError : fault_status();
}

ServiceRegistry& ServiceRegistry::instance() {
  static ServiceRegistry registry = [] {
    ServiceRegistry r;
    services::register_all(r);
    return r;
  }();
  return registry;
}

void ServiceRegistry::add(ServiceKind kind) { kinds_[kind.request_id] = kind; }

const ServiceKind* ServiceRegistry::find(std::uint32_t request_id) const {
  auto it = kinds_.find(request_id);
  return it == kinds_.end() ? nullptr : &it->second;
}

// ---- common frame ----

Status expect_end(const Reader& in) {
  if (in.remaining() == 0) return {};
  return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(in.remaining())));
}

ResponseHeader response_header(const RequestHeader& request) { return ResponseHeader::for_request(request); }

std::pair<DiagnosticInfo, std::vector<std::string>> service_diagnostics(std::uint32_t mask, StatusCode status) {
  DiagnosticInfo info;
  std::vector<std::string> strings;
  if (status.value == 0) return {info, strings};
  if (mask & 0x04) info.additional_info = fmt::format("status=0x{:08X}", status.value);
  if (mask & 0x01) {
    if (auto name = StatusCode::name(status)) {
      strings.emplace_back(*name);
      info.symbolic_id = 0;
      info.namespace_uri = -1;
    }
  }
  if (mask & 0x08) info.inner_status_code = status;
  return {info, strings};
}

std::vector<DiagnosticInfo> operation_diagnostics(std::uint32_t mask, std::span<const StatusCode> statuses) {
  std::vector<DiagnosticInfo> out;
  if ((mask & 0x3E0) == 0) return out;
  out.reserve(statuses.size());
  for (const auto& s : statuses) {
    DiagnosticInfo d;
    if (s.value != 0) {
      if (mask & 0x80) d.additional_info = fmt::format("status=0x{:08X}", s.value);
      if (mask & 0x100) d.inner_status_code = s;
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace dispatcher {

Bytes service_fault(std::uint32_t request_handle, StatusCode status) {
  ResponseHeader h;
  h.timestamp = DateTime::now();
  h.request_handle = request_handle;
  h.service_result = status;
  Buffer out;
  binary::write_ns0_numeric(out, type_ids::ServiceFault);
  (void)h.encode(out);  // a header of fixed parts always encodes
  return Bytes::from_vector(std::move(out));
}

std::uint32_t fault_request_header(const Bytes& body) {
  Reader in(body);
  auto h = services::header(in);
  return h ? h->request_handle : 0;
}

namespace {

PreparedRequest prepare_with(const Bytes& message, SpareCall* spare) {
  PreparedRequest p;
  auto envelope = envelope::decode(message);
  if (!envelope) {
    p.response = service_fault(0, kBadDecodingError);
    return p;
  }
  // The spare's service is the one its connection asked for last, the usual next one.
  p.kind = spare && spare->kind && spare->kind->request_id == envelope->type_id
               ? spare->kind
               : ServiceRegistry::instance().find(envelope->type_id);
  if (p.kind && p.kind->request_id == type_ids::PublishRequest) {
    p.publish = true;
    return p;
  }
  if (!p.kind || !p.kind->decode) {
    p.response = service_fault(fault_request_header(envelope->body), kBadServiceUnsupported);
    return p;
  }
  // The handle and audit entry id come from the header the call decoded; a call that did not
  // (or failed) has it read on its own, so that its fault still carries the handle.
  std::expected<std::unique_ptr<ServiceCall>, ServiceError> call;
  if (spare && spare->call && spare->kind == p.kind && p.kind->decode_again) {
    // A spare that fails to read is half written: it goes.
    auto taken = std::exchange(spare->call, nullptr);
    if (auto read = p.kind->decode_again(*taken, std::move(envelope->body)); read)
      call = std::move(taken);
    else
      call = std::unexpected(std::move(read.error()));
  } else {
    call = p.kind->decode(std::move(envelope->body));
  }
  const RequestHeader* decoded = call ? (*call)->request_header() : nullptr;
  if (decoded) {
    p.handle = decoded->request_handle;
    p.audit_entry_id = decoded->audit_entry_id;
  } else if (auto again = envelope::decode(message)) {
    // The body went to the call: it is found again in the message.
    Reader in(std::move(again->body));
    if (auto h = services::header(in)) {
      p.handle = h->request_handle;
      p.audit_entry_id = std::move(h->audit_entry_id);
    }
  }
  if (call)
    p.call = std::move(*call);
  else
    p.result = std::unexpected(std::move(call.error()));
  return p;
}

}  // namespace

PreparedRequest prepare(const Bytes& message) { return prepare_with(message, nullptr); }

PreparedRequest prepare(const Bytes& message, SpareCall& spare) { return prepare_with(message, &spare); }

void keep_spare(PreparedRequest& p, SpareCall& spare) {
  if (!p.call || !p.kind || !p.kind->decode_again || !p.call->worth_keeping()) return;
  spare.kind = p.kind;
  spare.call = std::move(p.call);
  spare.call->clear();
}

void serve(ServerState& state, const RequestContext& ctx, PreparedRequest& p) {
  if (p.response || p.publish) return;
  state.assert_owned();
  StatusCode recorded = StatusCode::good();
  if (p.call) {
    auto status = p.call->act(state, ctx);
    if (status)
      recorded = *status;
    else
      p.result = std::unexpected(std::move(status.error()));
  }
  if (p.result && !*p.result) recorded = p.result->error().recorded_status();
  if (recorded.value != 0) {
    saturating_inc(state.rejected_requests_count);
    if (recorded == kBadUserAccessDenied || recorded == kBadSecurityModeInsufficient) {
      saturating_inc(state.security_rejected_requests_count);
      if (p.kind->request_id == type_ids::ActivateSessionRequest) saturating_inc(state.security_rejected_session_count);
    }
  }
  if (state.config.call_log_enabled) {
    state.record_call({std::move(p.audit_entry_id), p.kind->request_id, ctx.channel_id, p.handle, recorded.value});
    // The audit event only matters to event items: an item created later starts after the last
    // serial, so with none now nobody can ever read it. Skipping it saves its record, its id and
    // the queue's node on the owner's thread for every call.
    if (state.subscriptions.has_event_items()) raise_event(state, audit_record(p.kind->request_id, recorded));
  }
}

Bytes finish(PreparedRequest& p) {
  if (p.response) return std::move(*p.response);
  Buffer out;
  finish_into(p, out);
  return Bytes::from_vector(std::move(out));
}

void finish_into(PreparedRequest& p, Buffer& out) {
  out.clear();
  if (p.response) {
    out.assign(p.response->begin(), p.response->end());
    return;
  }
  if (p.call && !p.result) {
    // The body is written after the type id, in place.
    binary::write_ns0_numeric(out, p.kind->response_id);
    auto written = p.call->encode_into(out);
    if (written) return;
    // A response that fails to encode after its operations ran is answered as a fault like any
    // other handler error; the counters already hold the operations' result.
    p.result = std::unexpected(std::move(written.error()));
  }
  if (!*p.result) {
    const Bytes fault = service_fault(p.handle, p.result->error().fault_status());
    out.assign(fault.begin(), fault.end());
    return;
  }
  envelope::encode_to(out, p.kind->response_id, (**p.result).span());
}

std::optional<Bytes> dispatch(ServerState& state, const RequestContext& ctx, const Bytes& message) {
  auto p = prepare(message);
  if (p.publish) return std::nullopt;
  serve(state, ctx, p);
  return finish(p);
}

}  // namespace dispatcher
}  // namespace velk::opcua
