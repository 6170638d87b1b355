// The Call service: method checks, the methods the server implements itself (conditions,
// subscriptions) and the generic path to registered method handlers with argument checks.
#include "service.hpp"

#include <algorithm>

namespace velk::opcua::services {
namespace {

using namespace ::velk::opcua::services::ids;

// A result that carries nothing but its status, as most refusals below need.
CallMethodResult with(StatusCode s) { return {s, {}, {}}; }

// Sixteen random bytes. When no random data is available the result is empty, and the callers
// answer kBadInternalError.
std::optional<Bytes> new_event_id() {
  auto id = random16();
  if (!id) return std::nullopt;
  return Bytes::copy_of(std::span<const std::uint8_t>(*id));
}

template <class T>
const T* scalar_as(const Variant& v) {
  // Null for an array and for a scalar of another type, so one test by the caller covers both.
  const auto* s = v.scalar();
  return s ? std::get_if<T>(s) : nullptr;
}

// A present, non-empty ByteString scalar.
const Bytes* event_id_argument(const Variant& v) {
  const auto* b = scalar_as<ByteString>(v);
  // A wrong type, a null ByteString and an empty one all give null. Otherwise the pointer leads
  // into the variant and is valid only as long as that argument lives.
  return (b && *b && !(*b)->empty()) ? &**b : nullptr;
}

// Runs after call_one has tested the method node and its permissions. The object id of the call
// serves as the condition id, and the registry reports an unknown one. Events leave through the
// sink of the server state, which may be unset.
CallMethodResult condition_method(ServiceContext& ctx, std::uint32_t method, const CallMethodRequest& item) {
  auto& registry = ctx.state.conditions;
  const auto& sink = ctx.state.on_condition_event;
  const auto& in = item.input_arguments;
  switch (method) {
    case node_ids::Enable:
    case node_ids::Disable: {
      if (!in.empty()) return with(codes::kBadInvalidArgument);
      // The id is made before the registry is called, so a failure here leaves the condition
      // unchanged.
      auto id = new_event_id();
      if (!id) return with(codes::kBadInternalError);
      return with(registry.set_enabled(item.object_id, method == node_ids::Enable, std::move(*id), ctx.now, sink));
    }
    case node_ids::Acknowledge:
    case node_ids::Confirm: {
      // The size is tested before in[0] is touched. in[1] below is also covered, since event_id is
      // non-null only when there are exactly two arguments.
      const Bytes* event_id = in.size() == 2 ? event_id_argument(in[0]) : nullptr;
      if (!event_id || !scalar_as<LocalizedText>(in[1])) return with(codes::kBadInvalidArgument);
      return with(method == node_ids::Acknowledge ? registry.acknowledge(item.object_id, *event_id, ctx.now, sink)
                                                  : registry.confirm(item.object_id, *event_id, ctx.now, sink));
    }
    case node_ids::ConditionType_AddComment:
    case node_ids::AddComment: {
      if (in.size() != 2) return with(codes::kBadInvalidArgument);
      std::optional<std::string> comment;
      // Two shapes are accepted: an event id with a LocalizedText, or two Strings, of which the
      // first is the comment. A LocalizedText without text, or a null String, leaves comment empty
      // and the call is refused.
      if (const auto* text = scalar_as<LocalizedText>(in[1]); text && event_id_argument(in[0])) {
        if (text->text) comment = *text->text;
      } else if (const auto* a = scalar_as<String>(in[0]), *b = scalar_as<String>(in[1]); a && b && *a && *b) {
        comment = **a;
      }
      if (!comment) return with(codes::kBadInvalidArgument);
      const std::string_view author = ctx.session.principal.empty() ? "anonymous" : ctx.session.principal;
      // add_comment refuses blank text and unknown conditions; its status is passed on unchanged.
      if (auto s = registry.add_comment(item.object_id, author, std::move(*comment), ctx.now); s != codes::kGood)
        return with(s);
      auto id = new_event_id();
      if (!id) return with(codes::kBadInternalError);
      // The lookup cannot fail, because add_comment has just succeeded for the same id. The event
      // takes a copy of the new id, since the next line moves the original into the output
      // argument.
      if (sink) sink(registry.event_of(*registry.find(item.object_id), *id, ctx.now));
      return {codes::kGood, {}, {Variant(ScalarValue(ByteString(std::move(*id))))}};
    }
    case node_ids::ConditionType_ConditionRefresh:
    case node_ids::ConditionType_ConditionRefresh2: {
      // The standard call names the subscription to refresh, ConditionRefresh2 also its
      // monitored item; without arguments every subscription sees the refresh.
      const std::size_t named = method == node_ids::ConditionType_ConditionRefresh ? 1 : 2;
      // Either no arguments at all, or exactly the named number, each a UInt32. ConditionRefresh
      // with two arguments is refused, and so is ConditionRefresh2 with one.
      if (!in.empty() && (in.size() != named || !std::ranges::all_of(in, [](const Variant& v) {
                            return scalar_as<std::uint32_t>(v) != nullptr;
                          })))
        return with(codes::kBadInvalidArgument);
      if (!ctx.space.contains(item.object_id) && !(item.object_id == NodeId::numeric(0, node_ids::Server)))
        return with(codes::kBadNodeIdUnknown);
      if (!in.empty()) {
        // The subscription methods are reached through a hook in the server state; while it is
        // unset, no subscription id can be valid.
        if (!ctx.state.subscription_method) return with(codes::kBadSubscriptionIdInvalid);
        return ctx.state.subscription_method(ctx, method, in);
      }
      // All events are built before the first is sent. If an event id cannot be made halfway
      // through, no partial refresh goes out.
      std::vector<ConditionEvent> events;
      for (const auto& c : registry.records) {
        auto id = new_event_id();
        if (!id) return with(codes::kBadInternalError);
        events.push_back(registry.event_of(c, std::move(*id), ctx.now));
      }
      if (sink)
        for (const auto& e : events) sink(e);
      return with(codes::kGood);
    }
    default:
      return with(codes::kBadNotSupported);
  }
}

// The method's InputArguments or OutputArguments: none when absent, an error when undecodable.
std::expected<std::optional<std::vector<Argument>>, StatusCode> declared_arguments(const AddressSpace& space,
                                                                                   const Node& method,
                                                                                   std::string_view name) {
  // Follows forward HasProperty references and takes the first target whose browse name matches;
  // the namespace of that name is not compared.
  for (const auto& r : method.references) {
    if (!r.is_forward || r.reference_type_id != NodeId::numeric(0, node_ids::HasProperty)) continue;
    const Node* p = space.find_node(r.target_id);
    if (!p || p->browse_name.name != name) continue;
    const auto* var = p->as<VariableAttributes>();
    const auto* arr = var ? var->value.value.array() : nullptr;
    const auto* list = arr ? std::get_if<std::vector<ExtensionObject>>(arr) : nullptr;
    // A property without an array of extension objects counts as absent. That differs from an
    // empty list, which declares a method with zero arguments and lets call_one enforce it.
    if (!list) return std::optional<std::vector<Argument>>{};
    std::vector<Argument> out;
    for (const auto& x : *list) {
      // A single element of another type or encoding fails the whole list, so callers never work
      // with half a signature.
      if (x.type_id != NodeId::numeric(0, type_ids::Argument) || x.encoding != ExtensionObjectEncoding::Binary ||
          !x.body)
        return std::unexpected(codes::kBadInvalidArgument);
      auto a = Argument::decode(*x.body, kLimits);
      if (!a) return std::unexpected(codes::kBadInvalidArgument);
      out.push_back(std::move(*a));
    }
    return std::optional{std::move(out)};
  }
  return std::optional<std::vector<Argument>>{};
}

}  // namespace

// Runs one method call and puts any failure into its result. The method node is tested first, then
// the built-in methods branch off, and what remains goes through the object, signature and
// argument checks to a registered handler.
CallMethodResult call_one(ServiceContext& ctx, const CallMethodRequest& item) {
  const AddressSpace& space = ctx.space;
  const Node* method = space.find_node(item.method_id);
  if (!method) return with(codes::kBadMethodInvalid);
  const auto* m = method->as<MethodAttributes>();
  if (!m) return with(codes::kBadMethodInvalid);
  // executable holds for everyone, user_executable is the variant concerning the user, hence the
  // different status codes. The role permission is a third, separate test.
  if (!m->executable) return with(codes::kBadNotExecutable);
  if (!m->user_executable) return with(codes::kBadUserAccessDenied);
  if (auto s = address_space::permission_test(space, item.method_id, ctx.session, permission::kCall); s != codes::kGood)
    return with(s);
  // Built-in methods are recognised by their namespace 0 number and leave before the object checks
  // below. A condition id therefore need not have the method among its references.
  if (auto n = item.method_id.ns0_numeric()) {
    switch (*n) {
      case node_ids::Enable:
      case node_ids::Disable:
      case node_ids::ConditionType_AddComment:
      case node_ids::AddComment:
      case node_ids::Acknowledge:
      case node_ids::Confirm:
      case node_ids::ConditionType_ConditionRefresh:
      case node_ids::ConditionType_ConditionRefresh2:
        return condition_method(ctx, *n, item);
      case node_ids::Server_GetMonitoredItems:
      case node_ids::Server_ResendData: {
        const auto& in = item.input_arguments;
        // The first argument must be a UInt32, here the subscription id; any further ones are left
        // to the hook.
        if (in.empty() || !scalar_as<std::uint32_t>(in[0])) return with(codes::kBadInvalidArgument);
        if (!ctx.state.subscription_method) return with(codes::kBadSubscriptionIdInvalid);
        return ctx.state.subscription_method(ctx, *n, in);
      }
      default:
        break;
    }
  }
  const Node* object = space.find_node(item.object_id);
  if (!object) return with(codes::kBadNodeIdUnknown);
  if (object->node_class() != NodeClass::Object && object->node_class() != NodeClass::ObjectType)
    return with(codes::kBadNodeIdInvalid);
  // The object has to own the method through a forward HasComponent reference or a subtype of it.
  // Without this, a method could be called on an unrelated object.
  const bool component = std::ranges::any_of(object->references, [&](const Reference& r) {
    return r.is_forward && r.target_id == item.method_id &&
           address_space::is_subtype(space, r.reference_type_id, NodeId::numeric(0, node_ids::HasComponent));
  });
  if (!component) return with(codes::kBadMethodInvalid);
  auto handler = space.find_method_handler(item.method_id);
  auto inputs = declared_arguments(space, *method, "InputArguments");
  if (!inputs) return with(inputs.error());
  // The handler's own count wins over the declared arguments. With neither a handler nor a
  // declaration the number stays unchecked.
  std::optional<std::size_t> expected;
  if (handler) expected = handler->input_count();
  if (!expected && *inputs) expected = (*inputs)->size();
  if (expected && *expected != item.input_arguments.size()) {
    CallMethodResult r = with(codes::kBadInvalidArgument);
    // The list covers the longer side: with 3 expected and 1 given it has three entries, with 1
    // expected and 4 given it has four.
    r.input_argument_results.assign(std::max(*expected, item.input_arguments.size()), codes::kBadInvalidArgument);
    return r;
  }
  if (*inputs) {
    const auto& declared = **inputs;
    // Prepared as a refusal and returned only if some argument fails to match; otherwise it is
    // dropped.
    CallMethodResult r = with(codes::kBadInvalidArgument);
    bool all = true;
    // The count may have been checked against the handler rather than the declaration, so the two
    // lists can differ in length. The shorter one bounds the loop.
    for (std::size_t i = 0; i < std::min(item.input_arguments.size(), declared.size()); ++i) {
      const bool ok = Variant::matches_argument(declared[i].data_type, declared[i].value_rank, item.input_arguments[i]);
      r.input_argument_results.push_back(ok ? codes::kGood : codes::kBadTypeMismatch);
      all = all && ok;
    }
    // The client sees which argument was wrong: a bad second one of three gives Good,
    // BadTypeMismatch, Good.
    if (!all) return r;
  }
  // Tested only now, so a call with wrong arguments gets the argument error even if nothing
  // implements the method.
  if (!handler) return with(codes::kBadNotSupported);
  auto outputs = handler->call(ctx.session.principal, item.input_arguments);
  if (!outputs) return with(outputs.error());
  auto declared_out = declared_arguments(space, *method, "OutputArguments");
  // From here on the handler has already run, so an internal error does not mean that the method
  // had no effect.
  if (!declared_out) return with(codes::kBadInternalError);
  if (*declared_out) {
    const auto& d = **declared_out;
    // Outputs are held to the declared signature in number, type and rank. A handler that breaks
    // it yields an error, not values the client would not expect.
    if (d.size() != outputs->size()) return with(codes::kBadInternalError);
    for (std::size_t i = 0; i < d.size(); ++i)
      if (!Variant::matches_argument(d[i].data_type, d[i].value_rank, (*outputs)[i]))
        return with(codes::kBadInternalError);
  }
  return {codes::kGood, {}, std::move(*outputs)};
}

// Decodes all calls, opens the session context and only then runs them, so a malformed body or a
// bad session executes nothing.
ServiceResult call(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(items, list<CallMethodRequest>(in, [](Reader& r) -> Result<CallMethodRequest> {
                 CallMethodRequest x;
                 // The parts are read into locals in wire order, each tested before the next, and
                 // moved into the request once all three are good.
                 auto object = node_id(r);
                 if (!object) return std::unexpected(object.error());
                 auto method = node_id(r);
                 if (!method) return std::unexpected(method.error());
                 auto args = list<Variant>(r, [](Reader& v) { return binary::read_variant(v, kLimits); });
                 if (!args) return std::unexpected(args.error());
                 x.object_id = std::move(*object);
                 x.method_id = std::move(*method);
                 x.input_arguments = std::move(*args);
                 return x;
               }));
  VELK_UA_CHECK(end(in));
  auto ctx = session_context(state, request, header);
  if (!ctx) return std::unexpected(ctx.error());
  // If the number of items is not acceptable, this status goes into the header, the loop below is
  // skipped and the results stay empty.
  const auto result = count_status(items.size());
  std::vector<CallMethodResult> results;
  // This local shares its name with the codes namespace. The codes:: lookups below still work,
  // because a name before :: is searched only among namespaces and types.
  std::vector<StatusCode> codes;
  if (result == codes::kGood)
    for (const auto& item : items) {
      // Calls run one after another in request order, and a failed one does not stop the rest.
      results.push_back(call_one(*ctx, item));
      codes.push_back(results.back().status);
    }
  return respond(response_header(header, result), [&](Buffer& out) -> Status {
    if (auto s = binary::write_array_count(out, results.size()); !s) return s;
    for (const auto& r : results) {
      // The order is fixed by the wire format: status, input argument results, their diagnostics
      // (an empty array here), then the outputs.
      binary::put(out, r.status.value);
      if (auto s = binary::write_status_codes(out, r.input_argument_results); !s) return s;
      if (auto s = binary::write_array_count(out, 0); !s) return s;
      if (auto s = binary::write_array_count(out, r.output_arguments.size()); !s) return s;
      for (const auto& v : r.output_arguments)
        if (auto s = binary::write_variant(out, v, kLimits); !s) return s;
    }
    // codes runs parallel to results, so the diagnostics are built from the statuses in the order
    // of the calls.
    return binary::write_diagnostic_infos(out, operation_diagnostics(header.return_diagnostics, codes));
  });
}

}  // namespace velk::opcua::services
