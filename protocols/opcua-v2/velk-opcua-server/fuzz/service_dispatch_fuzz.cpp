// Mutation fuzzer of the service dispatch: requests that decode (or nearly) but carry hostile
// contents, fed to dispatcher::dispatch on a server state with one activated anonymous session and
// a device's points, in-process, without sockets or threads. Bounded in time so ctest can run it
// under ASan/UBSan.
//
// Seeds are valid requests of every service the dispatch serves, written field by field so that the
// offsets of their counts, NodeIds, numbers and strings are known; a round sets some of those fields
// to edge values (counts -1/0/huge, other NodeId kinds and namespaces, NaN intervals, odd index
// ranges) and then flips, sets, inserts, deletes and splices octets.
//
// What must hold for every input: the dispatch returns; the answer is a whole message, the service's
// response or a ServiceFault, whose header (and body, where its shape is known) reads again; the
// response carries the request's handle whenever the request header reads; after every batch a plain
// Read of known nodes still answers Good.
//
// Usage: velk_opcua_server_fuzz [seconds] [seed]   (seed 1 by default)
#include "velk/opcua/history.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/responses.hpp"
#include "velk/opcua/server.hpp"
#include "velk/opcua/type_ids.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>

using namespace velk::opcua;

namespace {

namespace nid = node_ids;
namespace tid = type_ids;

// The one secure channel of the run: the Server constructor puts it among the open channels, the
// three sessions are bound to it, context() names it in each request, and tick() collects the
// parked Publish answers from it. A different id in one of these places would make requests arrive
// on a channel their session does not belong to.
constexpr std::uint32_t kChannel = 1;
// fuzz_session() makes the session id from the first octet of the token, so the three tokens must
// differ in that octet and not merely somewhere, or two sessions would share one entry.
const SessionKey kToken{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
// A second session, created on the channel and never activated: what ActivateSession acts on.
const SessionKey kPendingToken{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
// A third, activated, that CloseSession ends: closing the fuzzing one would end what the seeds name.
const SessionKey kClosingToken{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
// Used on both sides: for the variants and data values written into requests and for reading the
// answers back, so an answer that exceeds these limits counts as one that does not read.
const DecodeLimits kLimits = DecodeLimits::standard();
constexpr std::uint16_t kDeviceNs = 1;
constexpr std::uint32_t kDeviceObject = 1000;  // the device folder; its points follow it
// Points have the ids 1001 to 1024. Twenty-four divides by the cycles add_device() runs through:
// six points of each of the four types, twelve writable ones and eight with history.
constexpr std::uint32_t kPointCount = 24;

NodeId ns0(std::uint32_t n) { return NodeId::numeric(0, n); }
// `k` counts from zero and the folder itself has 1000, so point(0) is 1001 and point(4) is 1005.
NodeId point(std::uint32_t k) { return NodeId::numeric(kDeviceNs, kDeviceObject + 1 + k); }

// ---- the server under test ----

// A point's value as a device holds it: what was written last, read back Good.
class PointValue final : public ValueBinding {
 public:
  explicit PointValue(Variant v) : value_(std::move(v)) {}
  std::string debug() const override { return "fuzz point"; }
  std::expected<DataValue, StatusCode> read() override {
    DataValue v{value_};
    // The time is that of the read, not of the last write, so two reads of an unchanged value
    // differ in their source timestamp.
    v.source_timestamp = DateTime::now();
    return v;
  }
  StatusCode write(const DataValue& value) override {
    // Null is the one thing refused here. The binding does not compare the new value's type with
    // the old one's, so it holds whatever non-null type reaches it.
    if (value.value.is_null()) return codes::kBadTypeMismatch;
    value_ = value.value;
    return codes::kGood;
  }

 private:
  Variant value_;
};

// The device's points: a folder under Objects with variables of several types, some writable and
// some historizing, each bound to its value as a simulated device's are.
void add_device(ServerState& state) {
  auto& space = state.address_space;
  auto folder = Node::make(NodeId::numeric(kDeviceNs, kDeviceObject), "Device", ObjectAttributes{1});
  // The seeds name this folder and its points throughout; without them the run would exercise
  // little but unknown-node answers, so setup stops at once.
  if (!space.insert_node(std::move(folder))) std::abort();
  (void)space.add_reference(ns0(nid::Objects), ns0(nid::Organizes), true, NodeId::numeric(kDeviceNs, kDeviceObject));
  (void)space.add_reference(NodeId::numeric(kDeviceNs, kDeviceObject), ns0(nid::HasTypeDefinition), true,
                            ns0(nid::FolderType));
  for (std::uint32_t k = 0; k < kPointCount; ++k) {
    VariableAttributes a;
    Variant v;
    // The type follows k modulo 4: point(0) is a Double, point(1) an Int32, point(2) a Boolean,
    // point(3) a String, point(4) a Double again with 1.5 * 4 = 6. Seeds that write or filter by
    // type count on this order.
    switch (k % 4) {
      case 0:
        v = Variant(ScalarValue(1.5 * k));
        a.data_type = ns0(nid::Double);
        break;
      case 1:
        v = Variant(ScalarValue(static_cast<std::int32_t>(k)));
        a.data_type = ns0(nid::Int32);
        break;
      case 2:
        // Alternates among the Boolean points: k = 2 gives true, k = 6 gives false, k = 10 true
        // again.
        v = Variant(ScalarValue(k % 8 == 2));
        a.data_type = ns0(nid::Boolean);
        break;
      default:
        v = Variant(ScalarValue(String("text" + std::to_string(k))));
        a.data_type = ns0(nid::String);
        break;
    }
    // A copy: `v` is still needed below, where it is moved into the binding that holds the point's
    // current value.
    a.value = DataValue{v};
    a.value_rank = -1;
    a.minimum_sampling_interval = 50;
    a.historizing = k % 3 == 0;
    // Reading is granted on each point, writing on the even ones and history reading on multiples
    // of three. So point(0) has 0x07, point(1) 0x01, point(2) 0x03 and point(3) 0x05, which makes
    // a Write to point(3) a case of missing write access.
    a.access_level = static_cast<std::uint8_t>(0x01 | (k % 2 == 0 ? 0x02 : 0) | (a.historizing ? 0x04 : 0));
    a.user_access_level = a.access_level;
    if (!space.insert_node(Node::make(point(k), "P" + std::to_string(k), std::move(a)))) std::abort();
    (void)space.add_reference(NodeId::numeric(kDeviceNs, kDeviceObject), ns0(nid::HasComponent), true, point(k));
    (void)space.add_reference(point(k), ns0(nid::HasTypeDefinition), true, ns0(nid::BaseDataVariableType));
    (void)space.bind_value(point(k), std::make_shared<PointValue>(std::move(v)));
  }
  // An array variable of our own, for index ranges.
  VariableAttributes arr;
  // Each element equals its index, so the range "1:3" selects 1, 2 and 3, and a misplaced range
  // shows in the answer.
  arr.value = DataValue{Variant(ArrayValue(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}))};
  arr.value_rank = 1;
  arr.access_level = arr.user_access_level = 0x03;
  (void)space.insert_node(Node::make(NodeId::numeric(kDeviceNs, 1), "Array", std::move(arr)));
  (void)space.add_reference(ns0(nid::Objects), ns0(nid::Organizes), true, NodeId::numeric(kDeviceNs, 1));
  // Budgets small enough that the texts of mutated writes and updates make nodes give way, and the
  // store refuse.
  state.history.node_bytes = 16 * 1024;
  // Less than two full nodes (2 * 16 KiB) on purpose: the store can run out before each node has
  // reached its own limit, so both limits come into play.
  state.history.held_bytes = 24 * 1024;
  state.history.client_bytes = 4 * 1024;
  // Some history of the historizing points, a second apart, twenty seconds ago.
  const auto start = DateTime::now().ticks - 20 * 10'000'000LL;
  // The step of three picks the points marked historizing above. Ticks are 100 ns, so 10'000'000
  // is one second, and the eight values lie from 20 to 13 seconds before setup, inside the last
  // minute that the HistoryRead seeds ask for.
  for (std::uint32_t k = 0; k < kPointCount; k += 3)
    for (int i = 0; i < 8; ++i) {
      DataValue v{Variant(ScalarValue(static_cast<double>(i)))};
      v.source_timestamp = DateTime{start + i * 10'000'000LL};
      (void)record_history(state, point(k), v);
    }
}

ServerConfig config() {
  ServerConfig c;
  c.application.application_uri = "urn:fuzz";
  c.application.product_uri = "urn:fuzz:product";
  c.application.application_name.text = "Fuzz server";
  c.endpoint_url = "opc.tcp://127.0.0.1:4840";
  // The policy ids must be those the ActivateSession seeds put in their identity tokens,
  // "anonymous" and "username"; otherwise those seeds would be turned away before the token itself
  // is looked at.
  c.user_token_policies = {{"anonymous", 0, {}, {}, {}}, {"username", 1, {}, {}, {}}};
  auto access = std::make_shared<DefaultAccessControl>();
  // The password is the octets of "pw", which the user token seed sends as plain text with no
  // encryption algorithm.
  access->users["alice"] = {'p', 'w'};
  c.access_control = access;
  c.call_log_enabled = true;
  return c;
}

// Builds a session directly as the state would hold it, without going through CreateSession and
// ActivateSession, so that setting up the fuzzing session does not depend on the services under
// test.
Session fuzz_session(const SessionKey& token) {
  Session s;
  // Taken from the token so that a session made again gets the same id. Subscriptions are looked
  // up by their owner's session id, and subscription_alive() relies on the id being stable.
  s.session_id = SessionKey{token[0]};
  s.authentication_token = token;
  s.timeout = std::chrono::hours(1);
  s.last_activity = std::chrono::steady_clock::now();
  s.channel_id = kChannel;
  s.application_uri = "urn:fuzz:client";
  // The pending session keeps the default state and no identity is set; ensure_session() takes it
  // as usable for as long as its state is Created.
  if (token != kPendingToken) {
    s.state = SessionState::Activated;
    s.identity = IdentityToken::Kind::Anonymous;
  }
  return s;
}

// ---- requests, written field by field ----

enum class Field : std::uint8_t { Count, Node, U32, F64, I64, Str, U8 };
// Where one field lies in the message as the seed was written. Offset and size hold for the
// untouched message only: once a replacement changes a field's length, the marks behind it are
// off, which is why Mutator::fields() works from the end to the start.
struct Mark {
  Field field;
  std::size_t at;
  std::size_t size;
};

// One valid request and what the mutator needs to know of it. `name` is more than a label: renew()
// finds the seeds it must send by it, and the tally is kept under it. `request_id` is the type id
// of the request, not the id a secure channel gives a message.
struct Seed {
  std::string name;
  std::uint32_t request_id = 0;
  Buffer message;
  std::vector<Mark> marks;
  std::size_t header_end = 0;  // where the service's own fields start
  bool encrypted = false;      // sent over a SignAndEncrypt channel (server registration needs one)
};

// A request message: type id, request header with the session's token, then the service's fields.
class Msg {
 public:
  // Writes the whole request header, so what a caller chains afterwards starts at the service's
  // first field. The order of the calls is the wire order, and a field left out would shift all
  // that follows.
  Msg(std::string name, std::uint32_t request_id, std::uint32_t handle, const SessionKey& token = kToken) {
    s_.name = std::move(name);
    s_.request_id = request_id;
    // The type id and the session token are written without a mark, so field mutations keep the
    // service and the session. Octet mutations still reach them.
    binary::write_ns0_numeric(b(), request_id);
    (void)binary::write_node_id(b(), NodeId{0, Guid{token}});
    // From here the header fields are marked, so timestamp, handle, return diagnostics, audit
    // entry and timeout hint can each be set to edge values like those of the service.
    i64(DateTime::now().ticks);
    u32(handle);
    u32(0);  // return diagnostics
    str(std::nullopt);
    u32(10000);
    b().insert(b().end(), {0, 0, 0});  // no additional header
    s_.header_end = b().size();
  }
  // Written as a signed 32-bit length, where -1 means a null array. It has the width of u32() but
  // its own kind, so the mutator draws from the array lengths in kCounts rather than from
  // kNumbers.
  Msg& count(std::int32_t n) { return fixed(Field::Count, n); }
  Msg& u32(std::uint32_t v) { return fixed(Field::U32, v); }
  Msg& f64(double v) { return fixed(Field::F64, v); }
  Msg& i64(std::int64_t v) { return fixed(Field::I64, v); }
  // Shares the mark kind of an octet, so a mutated boolean may also become 2 or some other octet
  // that is neither 0 nor 1.
  Msg& boolean(bool v) { return fixed(Field::U8, std::uint8_t{v}); }
  Msg& u8(std::uint8_t v) { return fixed(Field::U8, v); }
  Msg& node(const NodeId& id) {
    return marked(Field::Node, [&] { (void)binary::write_node_id(b(), id); });
  }
  Msg& expanded(const NodeId& id) {
    return marked(Field::Node, [&] { (void)binary::write_expanded_node_id(b(), ExpandedNodeId{id, {}, 0}); });
  }
  Msg& str(std::optional<std::string_view> v) {
    return marked(Field::Str, [&] { (void)binary::write_string(b(), v); });
  }
  Msg& qname(std::uint16_t ns, std::string name) {
    // The namespace index goes out low octet first, so 1 becomes 01 00. The low octet is marked
    // and the high one is not: a field mutation moves the index within 0 to 255 and keeps the
    // length.
    u8(static_cast<std::uint8_t>(ns));
    b().push_back(static_cast<std::uint8_t>(ns >> 8));
    return str(name);
  }
  Msg& text(std::string_view t) {
    // The mask of a LocalizedText that has a text and no locale, so one string follows it.
    b().push_back(0x02);
    return str(t);
  }
  // The encoded value gets no mark, because its inner layout depends on its type. It is reached by
  // octet mutations alone.
  Msg& variant(const Variant& v) {
    (void)binary::write_variant(b(), v, kLimits);
    return *this;
  }
  Msg& data_value(const DataValue& v) {
    (void)binary::write_data_value(b(), v, kLimits);
    return *this;
  }
  Msg& null_object() {
    b().insert(b().end(), {0, 0, 0});
    return *this;
  }
  // An ExtensionObject with a binary body written by `body` on this message (its fields marked too).
  template <class F>
  Msg& object(std::uint32_t type_id, F&& body) {
    // Writes the type id of the encoding, the octet that says a binary body follows, the body's
    // length and the body. The length is unknown until `body` has run, so a zero is written first
    // and patched afterwards.
    binary::write_ns0_numeric(b(), type_id);
    b().push_back(0x01);
    // Kept as an offset and not as a pointer, since the writes of `body` may make the buffer
    // reallocate.
    const auto length_at = b().size();
    // Going through count() marks the length as a count, so the mutator also tries bodies whose
    // declared length is negative, too short or far past the message.
    count(0);
    body(*this);
    // The four octets of the length itself are not part of it. For the anonymous token the body is
    // one string, 4 octets of length and 9 of "anonymous", so 13 is patched in.
    const auto length = static_cast<std::int32_t>(b().size() - length_at - 4);
    std::memcpy(b().data() + length_at, &length, 4);
    return *this;
  }
  Msg& read_value_id(const NodeId& id, std::uint32_t attribute, std::optional<std::string_view> range = std::nullopt) {
    // Node, attribute, index range and data encoding, in wire order. The encoding is an empty name
    // of namespace 0, which asks for the default one.
    return node(id).u32(attribute).str(range).qname(0, "");
  }
  // A null view id with no timestamp and no version, which stands for the whole address space.
  Msg& view() { return node(NodeId{}).i64(0).u32(0); }
  Msg& relative_path(std::span<const std::pair<std::uint32_t, const char*>> steps) {
    count(static_cast<std::int32_t>(steps.size()));
    // Each step follows the reference forwards (not inverse) and accepts subtypes, with the
    // target's name in namespace 0. An empty list of steps writes a count of zero, as the
    // QueryFirst seed needs for a value of the node itself.
    for (auto [ref, name] : steps) node(ns0(ref)).boolean(false).boolean(true).qname(0, name);
    return *this;
  }
  Msg& encrypted() {
    // Sets a flag and changes no octet: send() turns it into a context whose channel mode is
    // SignAndEncrypt, while the message stays plain.
    s_.encrypted = true;
    return *this;
  }
  // Moves the seed out, so the Msg must not be written to afterwards.
  Seed done() { return std::move(s_); }

 private:
  Buffer& b() { return s_.message; }
  template <class T>
  Msg& fixed(Field f, T v) {
    return marked(f, [&] { binary::put<T>(b(), v); });
  }
  template <class F>
  Msg& marked(Field f, F&& write) {
    // Measures the field by the buffer's size before and after the write, so the mark also fits
    // fields of varying length. Marks are appended in rising order of offset, and no two start at
    // the same place because each write adds octets.
    const auto at = b().size();
    write();
    s_.marks.push_back({f, at, b().size() - at});
    return *this;
  }
  Seed s_;
};

// Ids the server hands out at run time that the seeds name.
struct Live {
  // Zero ids and null byte strings mean that the server has not handed one out. Seeds built from
  // them still encode, but what they name does not exist.
  std::uint32_t subscription = 0;
  std::uint32_t item = 0;
  std::uint32_t event_item = 0;
  ByteString browse_point;
  ByteString query_point;
};

// Builds the corpus from the ids in `live`. Order and number of the seeds must not depend on those
// ids: Run::found pairs its pools with seeds by position and keeps them across renewals and fresh
// servers.
std::vector<Seed> seeds(const Live& live) {
  std::vector<Seed> out;
  // Raised before each use, so the first seed has 101 and no two seeds share a handle. An answer
  // that carried another request's handle would therefore show.
  std::uint32_t handle = 100;
  auto msg = [&](std::string name, std::uint32_t request_id) { return Msg(std::move(name), request_id, ++handle); };

  // Discovery and sessions.
  out.push_back(msg("FindServers", tid::FindServersRequest)
                    .str("opc.tcp://127.0.0.1:4840")
                    .count(1)
                    .str("en")
                    .count(1)
                    .str("urn:fuzz")
                    .done());
  out.push_back(msg("FindServersOnNetwork", tid::FindServersOnNetworkRequest).u32(0).u32(10).count(1).str("LDS").done());
  out.push_back(msg("GetEndpoints", tid::GetEndpointsRequest)
                    .str("opc.tcp://127.0.0.1:4840")
                    .count(0)
                    .count(1)
                    .str("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary")
                    .done());
  // The server description both registration requests begin with. It takes and returns a
  // reference, so the caller must own a named Msg; chaining from a temporary would not bind.
  auto registered = [](Msg& m) -> Msg& {
    return m.str("urn:other")
        .str("urn:other:product")
        .count(1)
        .text("Other")
        .u32(0)
        .str(std::nullopt)
        .count(1)
        .str("opc.tcp://127.0.0.1:4841")
        .str(std::nullopt)
        .boolean(true);
  };
  {
    auto m = msg("RegisterServer", tid::RegisterServerRequest);
    out.push_back(registered(m).encrypted().done());
    auto m2 = msg("RegisterServer2", tid::RegisterServer2Request);
    // The second form of the request adds a list of discovery configurations after the shared
    // part, empty here.
    out.push_back(registered(m2).count(0).encrypted().done());
  }
  // The client certificate is null and the nonce is 32 octets long. The session this makes is not
  // one the seeds use: they go on naming the fixed tokens.
  out.push_back(msg("CreateSession", tid::CreateSessionRequest)
                    .str("urn:fuzz:client")
                    .str(std::nullopt)
                    .text("client")
                    .u32(1)
                    .str(std::nullopt)
                    .str(std::nullopt)
                    .count(-1)
                    .str(std::nullopt)
                    .str("opc.tcp://127.0.0.1:4840")
                    .str("session")
                    .str("0123456789abcdef0123456789abcdef")
                    .str(std::nullopt)
                    .f64(60000)
                    .u32(0)
                    .done());
  auto activate = [&](const char* name, std::uint32_t token_type, auto&& token) {
    // Sent with the pending token, not the fuzzing one. The session is activated by the first of
    // these to succeed, after which ensure_session() makes a pending one anew for the next.
    auto m = Msg(name, tid::ActivateSessionRequest, ++handle, kPendingToken);
    // Signature algorithm and signature are null, the software certificates a null array, and one
    // locale is asked for; then come the identity token and its own empty signature.
    m.str(std::nullopt).str(std::nullopt).count(-1).count(1).str("en");
    m.object(token_type, token);
    out.push_back(m.str(std::nullopt).str(std::nullopt).done());
  };
  activate("ActivateSession anonymous", tid::AnonymousIdentityToken, [](Msg& t) { t.str("anonymous"); });
  activate("ActivateSession user", tid::UserNameIdentityToken,
           [](Msg& t) { t.str("username").str("alice").str("pw").str(std::nullopt); });
  out.push_back(Msg("CloseSession", tid::CloseSessionRequest, ++handle, kClosingToken).boolean(true).done());
  // No seed uses handle 5, as theirs start at 101, so untouched this request finds nothing to
  // cancel.
  out.push_back(msg("Cancel", tid::CancelRequest).u32(5).done());

  // Attributes.
  {
    auto m = msg("Read", tid::ReadRequest);
    // The count must match the six entries added below, or the seed would be malformed before it
    // is mutated.
    m.f64(0).u32(2).count(6);
    // Attribute 13 is Value. The array is read with "1:3" for the three elements 1 to 3, so field
    // mutations of that string start from a range that works.
    m.read_value_id(point(0), 13).read_value_id(point(1), 13).read_value_id(NodeId::numeric(kDeviceNs, 1), 13, "1:3");
    m.read_value_id(ns0(nid::Server_NamespaceArray), 13, "0").read_value_id(ns0(nid::Server), 1);
    m.read_value_id(ns0(nid::Server_ServerStatus_State), 13);
    out.push_back(m.done());
    auto attrs = msg("Read attributes", tid::ReadRequest);
    // One entry for each attribute number from 1 to 27, odd ones on a Variable and even ones on a
    // ReferenceType. Many do not exist on the node they are asked of, so a single request yields
    // good and bad results side by side.
    attrs.f64(100).u32(0).count(27);
    for (std::uint32_t a = 1; a <= 27; ++a) attrs.read_value_id(a % 2 ? point(3) : ns0(nid::HasComponent), a);
    out.push_back(attrs.done());
  }
  {
    auto m = msg("Write", tid::WriteRequest);
    m.count(4);
    // The four writes take different ways: a value of the right type to a writable point, one to
    // point(3) whose access level lacks the write bit, a range of the array, and an attribute
    // other than Value.
    m.node(point(0)).u32(13).str(std::nullopt).data_value(DataValue{Variant(ScalarValue(2.5))});
    m.node(point(3)).u32(13).str(std::nullopt).data_value(DataValue{Variant(ScalarValue(String("w")))});
    // The range "2:3" covers two elements and the value has two, so the untouched write fits.
    m.node(NodeId::numeric(kDeviceNs, 1)).u32(13).str("2:3").data_value(
        DataValue{Variant(ArrayValue(std::vector<std::uint32_t>{9, 9}))});
    m.node(point(2)).u32(4).str(std::nullopt).data_value(DataValue{Variant(ScalarValue(LocalizedText{{}, "n"}))});
    out.push_back(m.done());
  }

  // Views.
  auto browse = [&](const char* name, const NodeId& from, std::uint32_t max, std::uint32_t direction) {
    auto m = msg(name, tid::BrowseRequest);
    m.view().u32(max).count(2);
    // `from` is the first of the two nodes because renew() takes the continuation point from the
    // first result.
    m.node(from).u32(direction).node(ns0(nid::HierarchicalReferences)).boolean(true).u32(0).u32(0x3F);
    m.node(NodeId::numeric(kDeviceNs, kDeviceObject)).u32(0).node(ns0(nid::References)).boolean(true).u32(0xFF).u32(
        0x3F);
    out.push_back(m.done());
  };
  browse("Browse", ns0(nid::Objects), 0, 0);
  // At most two references per node, in both directions. The Server object has more, so the first
  // result leaves a continuation point for the BrowseNext seed.
  browse("Browse paged", ns0(nid::Server), 2, 2);
  // One continuation point the server may have handed out, or null when there is none, and one
  // made up. The point can be used up by this very request, after which both are unknown until the
  // next renewal.
  out.push_back(msg("BrowseNext", tid::BrowseNextRequest)
                    .boolean(false)
                    .count(2)
                    .str(live.browse_point ? std::optional<std::string_view>(live.browse_point->view()) : std::nullopt)
                    .str("0123456789abcdef")
                    .done());
  {
    auto m = msg("TranslateBrowsePaths", tid::TranslateBrowsePathsRequest);
    m.count(2);
    // The first step asks for a supertype of the reference that is there and relies on the
    // subtypes flag set by relative_path(); the second names its reference type directly.
    const std::pair<std::uint32_t, const char*> to_state[] = {{nid::HierarchicalReferences, "ServerStatus"},
                                                              {nid::HasComponent, "State"}};
    m.node(ns0(nid::Server)).relative_path(to_state);
    const std::pair<std::uint32_t, const char*> to_point[] = {{nid::Organizes, "Device"}, {nid::HasComponent, "P1"}};
    m.node(ns0(nid::Objects)).relative_path(to_point);
    out.push_back(m.done());
  }
  out.push_back(msg("RegisterNodes", tid::RegisterNodesRequest).count(2).node(point(0)).node(ns0(nid::Server)).done());
  out.push_back(msg("UnregisterNodes", tid::UnregisterNodesRequest).count(1).node(point(0)).done());

  // Methods, node management, queries.
  {
    auto m = msg("Call", tid::CallRequest);
    // Both methods take one argument, the subscription id. It sits in a variant and so has no
    // mark; the object, the method and the argument count are what field mutations change.
    m.count(2);
    m.node(ns0(nid::Server)).node(ns0(nid::Server_GetMonitoredItems)).count(1).variant(
        Variant(ScalarValue(live.subscription)));
    m.node(ns0(nid::Server)).node(ns0(nid::Server_ResendData)).count(1).variant(Variant(ScalarValue(live.subscription)));
    out.push_back(m.done());
    auto refresh = msg("Call condition refresh", tid::CallRequest);
    refresh.count(1)
        .node(ns0(nid::Server))
        .node(ns0(nid::ConditionType_ConditionRefresh))
        .count(1)
        .variant(Variant(ScalarValue(live.subscription)));
    out.push_back(refresh.done());
  }
  {
    auto m = msg("AddNodes", tid::AddNodesRequest);
    m.count(2);
    // Parent, reference type, requested id, browse name, node class, attributes and type
    // definition. The requested ids, 500 and "box", are repeated in the DeleteNodes seed, and 500
    // also in the history update for the client's node, so they must be changed together.
    m.expanded(NodeId::numeric(kDeviceNs, kDeviceObject)).node(ns0(nid::HasComponent)).expanded(
        NodeId::numeric(kDeviceNs, 500));
    m.qname(kDeviceNs, "Added").u32(2);
    m.object(tid::VariableAttributes, [](Msg& a) {
      a.u32(0x3FFFFF).text("Added").text("d").u32(0).u32(0);
      a.variant(Variant(ScalarValue(1.0))).node(ns0(nid::Double)).count(-1).count(-1);
      a.u8(3).u8(3).f64(100).boolean(true);  // historizing: its history is charged to the clients
    });
    m.expanded(ns0(nid::BaseDataVariableType));
    m.expanded(ns0(nid::Objects)).node(ns0(nid::Organizes)).expanded(NodeId::string(kDeviceNs, "box"));
    m.qname(kDeviceNs, "Box").u32(1);
    // With a mask of zero none of the attributes is specified, so the values written after it are
    // there only to fill the layout.
    m.object(tid::ObjectAttributes, [](Msg& a) { a.u32(0).text("").text("").u32(0).u32(0).u8(0); });
    m.expanded(ns0(nid::FolderType));
    out.push_back(m.done());
  }
  // Adds the very reference that the DeleteReferences seed removes. Seeds are drawn at random, so
  // either may come first or twice, and both the working and the refused case occur.
  out.push_back(msg("AddReferences", tid::AddReferencesRequest)
                    .count(1)
                    .node(point(1))
                    .node(ns0(nid::Organizes))
                    .boolean(true)
                    .str(std::nullopt)
                    .expanded(point(2))
                    .u32(2)
                    .done());
  out.push_back(msg("DeleteNodes", tid::DeleteNodesRequest)
                    .count(2)
                    .node(NodeId::numeric(kDeviceNs, 500))
                    .boolean(true)
                    .node(NodeId::string(kDeviceNs, "box"))
                    .boolean(false)
                    .done());
  out.push_back(msg("DeleteReferences", tid::DeleteReferencesRequest)
                    .count(1)
                    .node(point(1))
                    .node(ns0(nid::Organizes))
                    .boolean(true)
                    .expanded(point(2))
                    .boolean(true)
                    .done());
  {
    auto m = msg("QueryFirst", tid::QueryFirstRequest);
    // Asks for the Value of each Variable, subtypes of the type included: one data item with an
    // empty path and attribute 13.
    m.view().count(1).expanded(ns0(nid::BaseDataVariableType)).boolean(true).count(1);
    m.relative_path({}).u32(13).str(std::nullopt);
    // No filter, at most five data sets and ten references. The device alone has more than five
    // Variables, so a continuation point is left for QueryNext, which renew() picks up.
    m.count(0).u32(5).u32(10);
    out.push_back(m.done());
  }
  out.push_back(msg("QueryNext", tid::QueryNextRequest)
                    .boolean(false)
                    .str(live.query_point ? std::optional<std::string_view>(live.query_point->view()) : std::nullopt)
                    .done());

  // Subscriptions and monitored items.
  out.push_back(
      msg("CreateSubscription", tid::CreateSubscriptionRequest).f64(100).u32(30).u32(10).u32(0).boolean(true).u8(0).done());
  out.push_back(msg("ModifySubscription", tid::ModifySubscriptionRequest)
                    .u32(live.subscription)
                    .f64(250)
                    .u32(60)
                    .u32(20)
                    .u32(100)
                    .u8(1)
                    .done());
  out.push_back(
      msg("SetPublishingMode", tid::SetPublishingModeRequest).boolean(false).count(1).u32(live.subscription).done());
  out.push_back(msg("Republish", tid::RepublishRequest).u32(live.subscription).u32(1).done());
  out.push_back(msg("TransferSubscriptions", tid::TransferSubscriptionsRequest)
                    .count(1)
                    .u32(live.subscription)
                    .boolean(true)
                    .done());
  // Names the id after the live one, so the untouched seed does not take away the subscription
  // that the others need. A mutation may still hit it, which subscription_alive() detects after
  // the batch.
  out.push_back(msg("DeleteSubscriptions", tid::DeleteSubscriptionsRequest).count(1).u32(live.subscription + 1).done());
  // The start of the monitoring parameters, client handle and sampling interval. The caller must
  // add the filter, the queue size and the discard flag, in this order.
  auto parameters = [](Msg& m, std::uint32_t handle) -> Msg& { return m.u32(handle).f64(100); };
  {
    auto m = msg("CreateMonitoredItems", tid::CreateMonitoredItemsRequest);
    // The data item comes first and the event item second; renew() reads the new ids by that
    // order.
    m.u32(live.subscription).u32(2).count(2);
    m.read_value_id(point(0), 13).u32(2);
    // Reports a change of status or value, with an absolute deadband of 0.5, on a Double point
    // where a deadband makes sense. The queue holds ten values.
    parameters(m, 1).object(tid::DataChangeFilter, [](Msg& f) { f.u32(1).u32(1).f64(0.5); }).u32(10).boolean(true);
    // Attribute 12 is EventNotifier, which makes this an event item and calls for the event filter
    // below.
    m.read_value_id(ns0(nid::Server), 12).u32(2);
    parameters(m, 2).object(tid::EventFilter, [](Msg& f) {
      // Two select clauses, Message and Severity, then a where clause. The number of clauses, of
      // path elements and of operands are separate counts, so each can be made to disagree with
      // what follows.
      f.count(2);
      f.node(ns0(nid::BaseEventType)).count(1).qname(0, "Message").u32(13).str(std::nullopt);
      f.node(ns0(nid::BaseEventType)).count(1).qname(0, "Severity").u32(13).str(std::nullopt);
      f.count(1).u32(2).count(2);  // where: one element, GreaterThan, two operands
      f.object(tid::SimpleAttributeOperand, [](Msg& o) {
        o.node(ns0(nid::BaseEventType)).count(1).qname(0, "Severity").u32(13).str(std::nullopt);
      });
      // The literal 0 is the right side of the comparison with Severity, so the untouched filter
      // lets through events whose severity is above zero.
      f.object(tid::LiteralOperand, [](Msg& o) { o.variant(Variant(ScalarValue(std::uint16_t{0}))); });
    });
    m.u32(0).boolean(false);
    out.push_back(m.done());
  }
  {
    auto m = msg("ModifyMonitoredItems", tid::ModifyMonitoredItemsRequest);
    m.u32(live.subscription).u32(0).count(1).u32(live.item);
    // A percent deadband this time, where the create seed used an absolute one, so the untouched
    // request changes the kind of filter and shortens the queue from ten to four.
    parameters(m, 7).object(tid::DataChangeFilter, [](Msg& f) { f.u32(0).u32(2).f64(10); }).u32(4).boolean(false);
    out.push_back(m.done());
  }
  out.push_back(msg("SetMonitoringMode", tid::SetMonitoringModeRequest)
                    .u32(live.subscription)
                    .u32(1)
                    .count(2)
                    .u32(live.item)
                    .u32(live.event_item)
                    .done());
  out.push_back(msg("SetTriggering", tid::SetTriggeringRequest)
                    .u32(live.subscription)
                    .u32(live.item)
                    .count(1)
                    .u32(live.event_item)
                    .count(1)
                    .u32(live.event_item + 5)
                    .done());
  out.push_back(
      msg("DeleteMonitoredItems", tid::DeleteMonitoredItemsRequest).u32(live.subscription).count(1).u32(999).done());

  // Publish, served by the Publish path rather than the dispatch: an acknowledgement that matches
  // nothing yet and one of another subscription.
  out.push_back(msg("Publish", tid::PublishRequest).count(2).u32(live.subscription).u32(1).u32(77).u32(2).done());

  // Value history.
  const auto now = DateTime::now().ticks;
  // Writes the history details first and then the part both kinds of read share: two nodes without
  // range or continuation point. Both point(0) and point(3) are multiples of three, so both are
  // historizing and have values recorded at setup.
  auto history_read = [&](const char* name, auto&& details) {
    auto m = msg(name, tid::HistoryReadRequest);
    details(m);
    m.u32(0).boolean(false).count(2);
    m.node(point(0)).str(std::nullopt).qname(0, "").str(std::nullopt);
    m.node(point(3)).str(std::nullopt).qname(0, "").str(std::nullopt);
    out.push_back(m.done());
  };
  // At most three values per node are asked for while setup recorded eight in the period, so the
  // read stops before the end of the data.
  history_read("HistoryRead raw", [&](Msg& m) {
    m.object(tid::ReadRawModifiedDetails,
             [&](Msg& d) { d.boolean(false).i64(now - 60 * 10'000'000LL).i64(now).u32(3).boolean(true); });
  });
  history_read("HistoryRead processed", [&](Msg& m) {
    m.object(tid::ReadProcessedDetails, [&](Msg& d) {
      // Intervals of 5000 ms over sixty seconds make twelve of them, most without a value, as the
      // recorded ones span seven seconds.
      d.i64(now - 60 * 10'000'000LL).i64(now).f64(5000).count(1).node(ns0(nid::AggregateFunction_Average));
      d.u8(1).boolean(false).u8(100).u8(100).boolean(false);  // aggregate configuration
    });
  });
  {
    auto m = msg("HistoryUpdate", tid::HistoryUpdateRequest);
    m.count(1).object(tid::UpdateDataDetails, [&](Msg& d) {
      DataValue v{Variant(ScalarValue(4.0))};
      // Thirty seconds back, ahead of the values setup recorded, so the first insert meets no
      // value with the same time. Sent again, it does.
      v.source_timestamp = DateTime{now - 30 * 10'000'000LL};
      d.node(point(0)).u32(1).count(1).data_value(v);
    });
    out.push_back(m.done());
    auto del = msg("HistoryUpdate delete", tid::HistoryUpdateRequest);
    del.count(1).object(tid::DeleteRawModifiedDetails, [&](Msg& d) {
      d.node(point(0)).boolean(false).i64(now - 25 * 10'000'000LL).i64(now - 22 * 10'000'000LL);
    });
    out.push_back(del.done());
    // Texts in the history of the two writable historizing points (an update does not ask for the
    // node's type): each node gives way to its newest, the store fills, and the last text is larger
    // than a node may hold.
    auto texts = msg("HistoryUpdate texts", tid::HistoryUpdateRequest);
    texts.count(2);
    for (std::uint32_t k : {0u, 12u})
      texts.object(tid::UpdateDataDetails, [&](Msg& d) {
        // Mode 3 inserts or replaces, so sending the seed again is not refused for times already
        // present.
        d.node(point(k)).u32(3).count(5);
        for (int i = 0; i < 5; ++i) {
          // The first four texts come to 20'000 characters against a node budget of 16'384 bytes,
          // so older ones must go; the fifth, with 17'000, exceeds the budget by itself.
          DataValue v{Variant(ScalarValue(String(std::string(i == 4 ? 17'000 : 5'000, 'a' + i))))};
          v.source_timestamp = DateTime{now - (10 - i) * 10'000'000LL};
          d.data_value(v);
        }
      });
    out.push_back(texts.done());
    // Values for the client's historizing Variable (when AddNodes made it): its history meets the
    // clients' budget long before its count.
    auto added = msg("HistoryUpdate client node", tid::HistoryUpdateRequest);
    added.count(1).object(tid::UpdateDataDetails, [&](Msg& d) {
      // Names the node that AddNodes makes. Until that request has succeeded, or after
      // DeleteNodes, the update meets an unknown node.
      d.node(NodeId::numeric(kDeviceNs, 500)).u32(3).count(30);
      for (int i = 0; i < 30; ++i) {
        DataValue v{Variant(ScalarValue(static_cast<double>(i)))};
        // Times a second apart, from 40 to 11 seconds ago. They differ, so no value of the request
        // replaces another.
        v.source_timestamp = DateTime{now - (40 - i) * 10'000'000LL};
        d.data_value(v);
      }
    });
    out.push_back(added.done());
  }
  return out;
}

// ---- the server's answers ----

[[noreturn]] void fail(const std::string& what, const Seed& seed, const Buffer& input, const Bytes* answer) {
  // Prints the octets in hex so that the failing input can be dispatched again by itself. Ending
  // in abort() gives ctest a failure and keeps the stack for a debugger. `answer` is null when
  // there was none or it is not the point.
  std::fprintf(stderr, "\nPROPERTY BROKEN: %s\nseed: %s\ninput (%zu bytes):", what.c_str(), seed.name.c_str(),
               input.size());
  for (auto c : input) std::fprintf(stderr, " %02X", c);
  if (answer) {
    std::fprintf(stderr, "\nanswer (%zu bytes):", answer->size());
    for (auto c : answer->span()) std::fprintf(stderr, " %02X", c);
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

// Reads a response body of a known shape after its header; false when it does not read or leaves
// bytes over.
class Walk {
 public:
  // Holds a reference to the caller's reader, which already stands after the response header. A
  // failed read is remembered, so a chain of calls needs a single look at ok() at its end.
  explicit Walk(Reader& in) : in_(in) {}
  // Octets left over count as a failure too: a response with a field too many would otherwise pass
  // as readable.
  bool ok() const { return ok_ && in_.remaining() == 0; }
  Walk& u32() { return take(in_.u32()); }
  Walk& f64() { return take(in_.f64()); }
  Walk& i64() { return take(in_.i64()); }
  Walk& byte_string() { return take(binary::read_byte_string(in_, kLimits.max_byte_string)); }
  Walk& node() { return take(binary::read_node_id(in_, kLimits.max_byte_string, kLimits.max_string)); }
  Walk& expanded() { return take(binary::read_expanded_node_id(in_, kLimits.max_byte_string, kLimits.max_string)); }
  Walk& object() { return take(binary::read_extension_object(in_, kLimits.max_byte_string, kLimits.max_string)); }
  Walk& variant() { return take(binary::read_variant(in_, kLimits)); }
  Walk& statuses() { return take(binary::read_status_codes(in_, kLimits.max_array)); }
  Walk& diagnostics() { return take(binary::read_diagnostic_infos(in_, kLimits)); }
  Walk& reference() {
    // The fields of a reference description in wire order: reference type, direction, target,
    // browse name, display name, node class, type definition.
    node().u8();
    expanded();
    take(binary::read_qualified_name(in_, kLimits.max_string));
    take(binary::read_localized_text(in_, kLimits.max_string));
    return u32().expanded();
  }
  Walk& u8() { return take(in_.u8()); }
  template <class F>
  Walk& list(F&& item) {
    // The count is held against the array limit before the loop, and the loop ends at the first
    // item that does not read, so a wrong count cannot keep the walk going past the data.
    auto n = binary::read_array_count(in_, kLimits.max_array);
    if (!ok_ || !n) {
      ok_ = false;
      return *this;
    }
    for (std::size_t i = 0; i < *n && ok_; ++i) item(*this);
    return *this;
  }

 private:
  template <class R>
  Walk& take(const R& r) {
    if (ok_ && !r) ok_ = false;
    return *this;
  }
  Reader& in_;
  bool ok_ = true;
};

// Whether the body after the response header has the shape of `response_id`'s response; services
// whose shape is not written here pass.
bool body_reads(std::uint32_t response_id, Reader& in) {
  Walk w(in);
  switch (response_id) {
    // These responses are a header and nothing more, so ok() asks that no octet follows.
    case tid::ServiceFault:
    case tid::CloseSessionResponse:
    case tid::UnregisterNodesResponse:
    case tid::RegisterServerResponse:
      break;
    case tid::CancelResponse:
      w.u32();
      break;
    case tid::WriteResponse:
    case tid::SetPublishingModeResponse:
    case tid::DeleteSubscriptionsResponse:
    case tid::DeleteMonitoredItemsResponse:
    case tid::SetMonitoringModeResponse:
    case tid::AddReferencesResponse:
    case tid::DeleteNodesResponse:
    case tid::DeleteReferencesResponse:
    case tid::RegisterServer2Response:
      w.statuses().diagnostics();
      break;
    case tid::ActivateSessionResponse:
      w.byte_string().statuses().diagnostics();
      break;
    case tid::BrowseResponse:
    case tid::BrowseNextResponse:
      // The lists nest as the types do: each result is a status, a continuation point and a list
      // of references, and one list of diagnostics follows the results as a whole.
      w.list([](Walk& r) { r.u32().byte_string().list([](Walk& x) { x.reference(); }); }).diagnostics();
      break;
    case tid::TranslateBrowsePathsResponse:
      w.list([](Walk& r) { r.u32().list([](Walk& t) { t.expanded().u32(); }); }).diagnostics();
      break;
    case tid::RegisterNodesResponse:
      w.list([](Walk& r) { r.node(); });
      break;
    case tid::CallResponse:
      w.list([](Walk& r) { r.u32().statuses().diagnostics().list([](Walk& v) { v.variant(); }); }).diagnostics();
      break;
    case tid::AddNodesResponse:
      w.list([](Walk& r) { r.u32().node(); }).diagnostics();
      break;
    case tid::CreateSubscriptionResponse:
      w.u32().f64().u32().u32();
      break;
    case tid::ModifySubscriptionResponse:
      w.f64().u32().u32();
      break;
    case tid::RepublishResponse:
      w.u32().i64().list([](Walk& n) { n.object(); });
      break;
    case tid::TransferSubscriptionsResponse:
      w.list([](Walk& r) {
         r.u32().list([](Walk& n) { n.u32(); });
       }).diagnostics();
      break;
    case tid::CreateMonitoredItemsResponse:
      w.list([](Walk& r) { r.u32().u32().f64().u32().object(); }).diagnostics();
      break;
    case tid::ModifyMonitoredItemsResponse:
      w.list([](Walk& r) { r.u32().f64().u32().object(); }).diagnostics();
      break;
    case tid::SetTriggeringResponse:
      // Two pairs, first for the links added and then for the links removed.
      w.statuses().diagnostics().statuses().diagnostics();
      break;
    case tid::HistoryReadResponse:
      w.list([](Walk& r) { r.u32().byte_string().object(); }).diagnostics();
      break;
    case tid::HistoryUpdateResponse:
      w.list([](Walk& r) { r.u32().statuses().diagnostics(); }).diagnostics();
      break;
    default:
      // Reached for discovery, session creation and queries. Read and Publish do not come here:
      // check() reads those with their own decoders.
      return true;
  }
  return w.ok();
}

// ---- mutations ----

const std::int32_t kCounts[] = {-2, -1, 0, 1, 2, 3, 1000, 1001, 4096, 4097, 65536, 1'000'000, 1'000'001, 0x7FFFFFFF,
                                INT32_MIN};
// Small numbers serve as attribute ids, enumerations and ids, the large ones as limits and sizes.
// 0x7FFFFFFF and 0x80000000 lie on either side of the sign bit, so a conversion to a signed type
// turns the second negative.
const std::uint32_t kNumbers[] = {0, 1, 2, 3, 4, 5, 7, 8, 12, 13, 14, 20, 22, 26, 27, 28, 255, 65535, 0x7FFFFFFF,
                                  0x80000000u, 0xFFFFFFFFu};
// For intervals and deadbands. NaN makes every ordered comparison false and so slips past a check
// written as "too small or too large"; 4294967296 is one more than 32 bits hold; the infinities
// and 1e300 overflow a conversion to an integer.
const double kDoubles[] = {0,
                           -0.0,
                           -1,
                           0.5,
                           1,
                           50,
                           1e9,
                           4294967296.0,
                           1e300,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::denorm_min()};
// With INT64_MIN and INT64_MAX as the ends of a period, their difference does not fit 64 bits,
// which UBSan reports if it is computed plainly.
const std::int64_t kTimes[] = {0, 1, -1, INT64_MIN, INT64_MAX, DateTime::kUnixEpochTicks, 2'650'467'743'990'000'000LL};
// Mostly index ranges, sound and broken: "3:1" runs backwards, "0:0" has equal bounds, "1:" and
// ":1" lack one, and "0,1" has two dimensions. "\xff\xfe" is not UTF-8.
const char* const kStrings[] = {"",    "0",    "1",       "1:3",   "0:0",  "3:1",          "0,1", "0:1,0:1",
                                "-1",  "a",    "1:",      ":1",    "0:4294967295",         "4294967295",
                                "x:y", "0:1,", "Default Binary",  "urn:fuzz", "\xff\xfe", "1:2,1:2,1:2,1:2"};

// NodeIds of every encoding and of namespaces that exist and do not.
std::vector<Buffer> node_pool() {
  std::vector<NodeId> ids = {NodeId{},
                             ns0(nid::Server),
                             ns0(nid::Objects),
                             ns0(nid::Root),
                             ns0(nid::Server_ServerStatus_State),
                             ns0(nid::HasComponent),
                             ns0(nid::References),
                             ns0(nid::Double),
                             ns0(nid::BaseEventType),
                             ns0(nid::ConditionType),
                             ns0(nid::Server_GetMonitoredItems),
                             point(0),
                             point(1),
                             point(2),
                             point(3),
                             NodeId::numeric(kDeviceNs, kDeviceObject),
                             NodeId::numeric(kDeviceNs, 1),
                             NodeId::numeric(2, 1),
                             NodeId::numeric(65535, 0xFFFFFFFF),
                             NodeId::string(kDeviceNs, ""),
                             NodeId::string(0, std::string(300, 'n')),
                             NodeId{1, Guid{}},
                             NodeId{0, Bytes{}},
                             NodeId{3, Bytes::copy_of(std::string_view("opaque"))}};
  std::vector<Buffer> out;
  // Encoded once, here, so that replacing a field is a plain copy of octets and entries that no
  // encoder would write can stand in the same list.
  for (const auto& id : ids) {
    Buffer b;
    (void)binary::write_node_id(b, id);
    out.push_back(std::move(b));
  }
  // The first octet announces a namespace of two octets and an identifier of four, but one octet
  // follows. In the middle of a message the decoder takes the rest from the next field, and all
  // behind it shifts.
  out.push_back({0x02, 0x00});                    // truncated numeric
  out.push_back({0x06, 0x00});                    // an encoding that does not exist
  out.push_back({0x42, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});  // expanded flags
  out.push_back({0x03, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});  // null string identifier
  return out;
}

void put_at(Buffer& b, std::size_t at, const void* v, std::size_t n) {
  // Overwrites in place and keeps the length. A value that would reach past the end is left out,
  // as happens when an octet mutation picks one of the last three octets for a count.
  if (at + n <= b.size()) std::memcpy(b.data() + at, v, n);
}
void replace(Buffer& b, const Mark& m, std::span<const std::uint8_t> with) {
  // There is no bounds check: the mark must lie within the buffer. It does because fields() starts
  // from an unchanged copy of the seed and replaces from the end to the start.
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(m.at), b.begin() + static_cast<std::ptrdiff_t>(m.at + m.size));
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(m.at), with.begin(), with.end());
}

// The source of all random choices. Rounds draw from the same generator through next(), so a seed
// number gives the same sequence of choices; how far it gets depends on the time, and the messages
// contain the current time.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed), nodes_(node_pool()) {}
  std::uint64_t next() { return rng_(); }
  template <class T, std::size_t N>
  const T& pick(const T (&a)[N]) {
    return a[rng_() % N];
  }

  // Sets some of the seed's fields to edge values, the last first so that the earlier offsets hold.
  void fields(const Seed& seed, Buffer& b) {
    if (seed.marks.empty()) return;
    // One to three draws. The same field can be drawn twice, so fewer may be changed.
    const int n = 1 + static_cast<int>(rng_() % 3);
    std::vector<const Mark*> chosen;
    for (int i = 0; i < n; ++i) chosen.push_back(&seed.marks[rng_() % seed.marks.size()]);
    std::sort(chosen.begin(), chosen.end(), [](const Mark* a, const Mark* b) { return a->at > b->at; });
    // Equal pointers are adjacent after the sort because no two marks share an offset. A field
    // left in twice would be replaced by its old size: a string of 7 octets changed to 4 would
    // lose those 4 and 3 more of the next field.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    for (const Mark* m : chosen) field(*m, b);
  }

  // `rounds` octet mutations, three in four past the request header (which ends at `header_end`):
  // a bit or an octet set, a count written over, a cut, octets put in or taken out, and a piece of
  // a seed copied in.
  void octets(Buffer& b, std::size_t header_end, const std::vector<Seed>& corpus, int rounds) {
    // The check for an empty buffer is needed because a cut at offset 0 leaves nothing, and the
    // choice of a position below divides by what is left.
    for (int r = 0; r < rounds && !b.empty(); ++r) {
      // Falls back to the start when the message has been cut to its header or less; that also
      // keeps `b.size() - from` above zero.
      const std::size_t from = header_end < b.size() && rng_() % 4 != 0 ? header_end : 0;
      const auto at = static_cast<std::ptrdiff_t>(from + rng_() % (b.size() - from));
      const auto op = rng_() % 8;
      if (op < 2) {
        // Operation 0 flips one bit and operation 1 sets the whole octet, so a small step from a
        // valid value is as likely as a random one.
        b[at] = static_cast<std::uint8_t>(op == 0 ? b[at] ^ (1u << (rng_() % 8)) : rng_());
      } else if (op == 2) {
        const auto v = pick(kCounts);
        // Written wherever the position falls, on a count or not, so a length can also land across
        // two fields.
        put_at(b, static_cast<std::size_t>(at), &v, 4);
      } else if (op == 3) {
        b.resize(static_cast<std::size_t>(at));
      } else if (op == 4) {
        // One to four copies of the same octet, which moves the rest of the message.
        b.insert(b.begin() + at, 1 + rng_() % 4, static_cast<std::uint8_t>(rng_()));
      } else if (op == 5) {
        // One to eight octets, but no further than the end of the buffer.
        b.erase(b.begin() + at, b.begin() + std::min<std::ptrdiff_t>(std::ssize(b), at + 1 + rng_() % 8));
      } else {
        // Operations 6 and 7 both come here, so splicing has a quarter of the draws. The source is
        // any seed of the corpus, which can put the fields of one service into the request of
        // another.
        const auto& other = corpus[rng_() % corpus.size()].message;
        const auto start = static_cast<std::ptrdiff_t>(rng_() % other.size());
        // One to 32 octets, cut short at the end of the source.
        const auto piece = std::span(other).subspan(
            static_cast<std::size_t>(start), std::min<std::size_t>(1 + rng_() % 32, other.size() - start));
        // Half the time the piece is put in and the message grows; otherwise it overwrites what is
        // there, clipped to the buffer so that the length stays.
        if (rng_() % 2)
          b.insert(b.begin() + at, piece.begin(), piece.end());
        else
          std::copy_n(piece.begin(), std::min<std::size_t>(piece.size(), b.size() - at), b.begin() + at);
      }
    }
  }

 private:
  void field(const Mark& m, Buffer& b) {
    switch (m.field) {
      case Field::Count: {
        const auto v = pick(kCounts);
        put_at(b, m.at, &v, 4);
        break;
      }
      case Field::U32: {
        // Three in four come from the edge values; the rest are arbitrary 32-bit numbers.
        const std::uint32_t v = rng_() % 4 ? pick(kNumbers) : static_cast<std::uint32_t>(rng_());
        put_at(b, m.at, &v, 4);
        break;
      }
      case Field::F64: {
        const auto v = pick(kDoubles);
        put_at(b, m.at, &v, 8);
        break;
      }
      case Field::I64: {
        const auto v = pick(kTimes);
        put_at(b, m.at, &v, 8);
        break;
      }
      case Field::U8:
        // Half the draws stay within 0 to 2, which covers booleans and the low values of
        // enumerations; the others take any octet.
        if (m.at < b.size()) b[m.at] = static_cast<std::uint8_t>(rng_() % 2 ? rng_() % 3 : rng_());
        break;
      case Field::Str: {
        // One in eight is null, about one in nine a text of 4096 to 4159 characters, and the rest
        // come from kStrings. The new string rarely has the old length, so the field is replaced
        // and not overwritten.
        Buffer s;
        if (rng_() % 8 == 0)
          (void)binary::write_string(s, std::optional<std::string_view>());
        else if (rng_() % 8 == 0)
          (void)binary::write_string(s, std::optional<std::string_view>(std::string(4096 + rng_() % 64, 'A')));
        else
          (void)binary::write_string(s, std::optional<std::string_view>(pick(kStrings)));
        replace(b, m, s);
        break;
      }
      case Field::Node:
        // One in three keeps the field's length and damages its first octets; the others put in a
        // pool entry.
        if (rng_() % 3 == 0 && m.at < b.size()) {
          // Another encoding or namespace in place: what follows is read differently.
          if (rng_() % 2)
            b[m.at] = static_cast<std::uint8_t>((b[m.at] & 0xC0) | rng_() % 7);
          else if (m.size > 2)
            b[m.at + 1] = static_cast<std::uint8_t>(rng_() % 4 == 0 ? 0xFF : rng_() % 4);
          else
            b[m.at] = static_cast<std::uint8_t>(rng_());
        } else {
          replace(b, m, nodes_[rng_() % nodes_.size()]);
        }
        break;
    }
  }

  std::mt19937_64 rng_;
  std::vector<Buffer> nodes_;
};

// ---- the run ----

// The response of every request served.
const std::map<std::uint32_t, std::uint32_t> kResponses = {
    {tid::FindServersRequest, tid::FindServersResponse},
    {tid::FindServersOnNetworkRequest, tid::FindServersOnNetworkResponse},
    {tid::GetEndpointsRequest, tid::GetEndpointsResponse},
    {tid::RegisterServerRequest, tid::RegisterServerResponse},
    {tid::RegisterServer2Request, tid::RegisterServer2Response},
    {tid::CreateSessionRequest, tid::CreateSessionResponse},
    {tid::ActivateSessionRequest, tid::ActivateSessionResponse},
    {tid::CloseSessionRequest, tid::CloseSessionResponse},
    {tid::CancelRequest, tid::CancelResponse},
    {tid::ReadRequest, tid::ReadResponse},
    {tid::WriteRequest, tid::WriteResponse},
    {tid::BrowseRequest, tid::BrowseResponse},
    {tid::BrowseNextRequest, tid::BrowseNextResponse},
    {tid::TranslateBrowsePathsRequest, tid::TranslateBrowsePathsResponse},
    {tid::RegisterNodesRequest, tid::RegisterNodesResponse},
    {tid::UnregisterNodesRequest, tid::UnregisterNodesResponse},
    {tid::CallRequest, tid::CallResponse},
    {tid::AddNodesRequest, tid::AddNodesResponse},
    {tid::AddReferencesRequest, tid::AddReferencesResponse},
    {tid::DeleteNodesRequest, tid::DeleteNodesResponse},
    {tid::DeleteReferencesRequest, tid::DeleteReferencesResponse},
    {tid::QueryFirstRequest, tid::QueryFirstResponse},
    {tid::QueryNextRequest, tid::QueryNextResponse},
    {tid::CreateSubscriptionRequest, tid::CreateSubscriptionResponse},
    {tid::ModifySubscriptionRequest, tid::ModifySubscriptionResponse},
    {tid::SetPublishingModeRequest, tid::SetPublishingModeResponse},
    {tid::RepublishRequest, tid::RepublishResponse},
    {tid::TransferSubscriptionsRequest, tid::TransferSubscriptionsResponse},
    {tid::DeleteSubscriptionsRequest, tid::DeleteSubscriptionsResponse},
    {tid::CreateMonitoredItemsRequest, tid::CreateMonitoredItemsResponse},
    {tid::ModifyMonitoredItemsRequest, tid::ModifyMonitoredItemsResponse},
    {tid::SetMonitoringModeRequest, tid::SetMonitoringModeResponse},
    {tid::SetTriggeringRequest, tid::SetTriggeringResponse},
    {tid::DeleteMonitoredItemsRequest, tid::DeleteMonitoredItemsResponse},
    {tid::HistoryReadRequest, tid::HistoryReadResponse},
    {tid::HistoryUpdateRequest, tid::HistoryUpdateResponse},
    {tid::PublishRequest, tid::PublishResponse},  // through the Publish path
};

// The input being dispatched, printed by the alarm when a batch never ends.
std::vector<std::uint8_t> g_current;
// Reserved in advance because a signal handler must not allocate: the alarm may strike while the
// heap is being changed.
char g_alarm_text[1 << 16];

// Uses write() and not stdio for the same reason: printf is not safe in a signal handler, as the
// interrupted code may hold its lock.
void on_alarm(int) {
  static constexpr char kHead[] = "\nA BATCH DID NOT END in time; the input being dispatched:";
  (void)!::write(2, kHead, sizeof kHead - 1);
  std::size_t n = 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (auto c : g_current) {
    // Three characters per octet, with room kept for the newline: 21'845 octets fill 65'535
    // characters, and the newline takes the last place. Longer inputs are printed up to there.
    if (n + 3 >= sizeof g_alarm_text) break;
    g_alarm_text[n++] = ' ';
    g_alarm_text[n++] = kHex[c >> 4];
    g_alarm_text[n++] = kHex[c & 15];
  }
  g_alarm_text[n++] = '\n';
  (void)!::write(2, g_alarm_text, n);
  std::abort();
}

// One server state together with the ids it handed out and the seeds that name them. The three
// belong together: seeds built for another state would name subscriptions and continuation points
// this one does not know.
struct Server {
  std::unique_ptr<ServerState> state;
  Live live;
  std::vector<Seed> corpus;

  Server() {
    auto s = ServerState::create(config(), 8);
    if (!s) std::abort();
    state = std::move(*s);
    // Comes before the first request; renew() at the end of the constructor already dispatches on
    // this channel.
    state->open_channels.insert(kChannel);
    // Every other server has limits on what clients add that the batches reach (they add a few
    // nodes and references at most), so that refusals and the room deletions give back are
    // exercised; the others keep the full limits and with them every addition.
    static std::uint64_t servers_made = 0;
    // The first server made, which tries the seeds, has the full limits; the second, on which the
    // mutated run starts, has the small ones, and so on in turn. Two nodes are just what the
    // AddNodes seed adds, so repeating it with other ids is refused until something is deleted.
    if (servers_made++ % 2 == 1) {
      auto& added = state->services.client_additions;
      added.max_nodes = 2;
      added.max_reference_ends = 12;
      added.max_bytes = 24;
    }
    add_device(*state);
    renew();
  }

  // What the seeds name, made anew: a subscription with two items, a paged Browse and a paged
  // QueryFirst left open; then the seeds that name them.
  void renew() {
    // The seeds carry the fuzzing session's token, so it must exist before they are sent.
    ensure_session();
    live = {};
    // The corpus is built three times, since each stage needs what the one before learnt: first
    // with nothing known, to create a subscription; then with its id, to create the items and open
    // the pages; and last with everything, for the run.
    corpus = seeds(live);
    for (const auto& seed : corpus) {
      // The id is only stored here. Rebuilding the corpus inside the loop would destroy the seed
      // being looked at.
      if (seed.name == "CreateSubscription") {
        Reader in(answer(seed.message));
        // If the request failed, the header does not read or the value is missing, and the
        // subscription stays 0.
        if (ResponseHeader::decode(in, kLimits)) live.subscription = in.u32().value_or(0);
      }
    }
    corpus = seeds(live);
    for (const auto& seed : corpus) {
      if (seed.name == "CreateMonitoredItems") {
        Reader in(answer(seed.message));
        // Each result is a status, an id, the revised interval, the revised queue size and a
        // filter result. The fields between the two ids must be read to get from one to the other.
        if (ResponseHeader::decode(in, kLimits) && in.i32().value_or(0) == 2) {
          (void)in.u32();
          live.item = in.u32().value_or(0);
          (void)in.f64(), (void)in.u32();
          (void)binary::read_extension_object(in, kLimits.max_byte_string, kLimits.max_string);
          (void)in.u32();
          live.event_item = in.u32().value_or(0);
        }
      }
      if (seed.name == "Browse paged") {
        Reader in(answer(seed.message));
        // The continuation point follows the status of the first result, so nothing else needs to
        // be read.
        if (ResponseHeader::decode(in, kLimits) && in.i32().value_or(0) > 0 && in.u32())
          live.browse_point = binary::read_byte_string(in, kLimits.max_byte_string).value_or(ByteString{});
      }
      if (seed.name == "QueryFirst") {
        Reader in(answer(seed.message));
        if (ResponseHeader::decode(in, kLimits)) {
          // The continuation point comes after the data sets, which have varying length, so each
          // node, type and list of values is read and dropped to reach it.
          const auto n = in.i32().value_or(0);
          for (std::int32_t i = 0; i < n; ++i) {
            (void)binary::read_node_id(in, kLimits.max_byte_string, kLimits.max_string);
            (void)binary::read_expanded_node_id(in, kLimits.max_byte_string, kLimits.max_string);
            const auto values = in.i32().value_or(0);
            for (std::int32_t v = 0; v < values; ++v) (void)binary::read_variant(in, kLimits);
          }
          live.query_point = binary::read_byte_string(in, kLimits.max_byte_string).value_or(ByteString{});
        }
      }
    }
    corpus = seeds(live);
    // The check stands here, where the corpus is final, because main() looks the response up with
    // at() and send() would take an unlisted service for one that can only fault.
    for (const auto& seed : corpus)
      if (!kResponses.contains(seed.request_id)) std::abort();  // a seed of a service missing there
  }

  // The sessions are back if a request closed them, and the pending one waits for activation.
  void ensure_session() {
    for (const auto& token : {kToken, kPendingToken, kClosingToken}) {
      auto it = state->sessions.token_index.find(token);
      if (it != state->sessions.token_index.end()) {
        // A copy, because the iterator's entry may be gone once the session is removed, while
        // end_session() still needs the id.
        const SessionKey key = it->second;
        // A session that exists is left alone, with what it owns, except the pending one once it
        // is no longer in state Created: it is removed and made again, so that each
        // ActivateSession starts from the same state.
        if (token != kPendingToken || state->sessions.entries.at(key).state == SessionState::Created) continue;
        state->sessions.remove(key);
        state->end_session(key, true);
      }
      auto s = fuzz_session(token);
      // Both maps are needed: the token leads to the session id and the id to the session.
      state->sessions.token_index[token] = s.session_id;
      state->sessions.entries[s.session_id] = std::move(s);
    }
  }

  RequestContext context(bool encrypted = false) const {
    // The mode is the only thing `encrypted` changes; the policy stays None, as no octet is
    // actually enciphered in-process. The time is taken anew for each request.
    return {kChannel, encrypted ? MessageSecurityMode::SignAndEncrypt : MessageSecurityMode::None,
            SecurityPolicy::None, std::chrono::steady_clock::now()};
  }

  // Whether the subscription the seeds name is still the fuzzing session's (a request may delete it).
  bool subscription_alive() {
    // Asks for the subscription by id and owner, so one that was transferred to another session
    // counts as lost just like one that was deleted.
    auto key = state->sessions.token_index.find(kToken);
    return key != state->sessions.token_index.end() &&
           state->subscriptions.subscriptions.find_owned(live.subscription, key->second) != nullptr;
  }

  // The response body (after its type id) of a request; empty when there is none.
  Bytes answer(const Buffer& message) {
    // For setup requests, whose answers are not checked against the properties. Without an answer
    // or a readable type id the result is empty, and the callers then leave their ids unset.
    auto out = dispatcher::dispatch(*state, context(), Bytes::copy_of(message));
    if (!out) return {};
    auto env = envelope::decode(*out);
    return env ? env->body : Bytes{};
  }
};

// `answered` counts responses of the service itself, `good` those among them whose result is not
// Bad, and `ns` adds up the time spent in dispatch. A Publish that was parked is in `sent` but in
// none of the other counts except the time.
struct ServiceTally {
  std::uint64_t sent = 0, answered = 0, good = 0;
  double ns = 0;
};

// The state of the whole run. The pools of found requests and the tallies outlive a server; the
// parked Publish requests belong to one and are dropped with it.
struct Run {
  std::unique_ptr<Server> server = std::make_unique<Server>();
  std::map<std::string, ServiceTally> tally;
  std::uint64_t inputs = 0, faults = 0, parked = 0, published = 0;
  double slowest_ns = 0;
  std::size_t largest_answer = 0;
  std::string slowest_seed;
  Buffer slowest_input;
  // Parked Publish requests: secure-channel request id -> the request handle their answer carries.
  std::map<std::uint32_t, std::uint32_t> waiting;
  // Goes on counting across servers, so no two requests of a run share an id until 32 bits are
  // used up.
  std::uint32_t next_request_id = 1;
  // Mutated requests that their service answered, by seed: mutated further, they reach deeper than
  // the seed's own mutations do.
  std::vector<std::vector<Buffer>> found;
  // Bounds the memory: a few thousand octets per request at the most usual, times 32, times the
  // number of seeds.
  static constexpr std::size_t kFoundPerSeed = 32;

  // One round: a seed's fields (and a third of the time its octets), or a found request's octets;
  // an answered one is kept.
  void round(Mutator& mutate) {
    const auto& corpus = server->corpus;
    const std::size_t k = mutate.next() % corpus.size();
    const Seed& s = corpus[k];
    // Takes effect on the first round; afterwards the corpus has the same number of seeds in the
    // same order, so each pool stays with its seed.
    found.resize(corpus.size());
    auto& pool = found[k];
    Buffer input;
    if (!pool.empty() && mutate.next() % 2) {
      input = pool[mutate.next() % pool.size()];
      // A found request has no marks that still hold, so only its octets are changed. The seed's
      // header end may be off for it as well, which merely shifts where the mutations tend to
      // fall.
      mutate.octets(input, s.header_end, corpus, 1 + static_cast<int>(mutate.next() % 3));
    } else {
      input = s.message;
      // Before the octets, because the marks describe the unchanged message.
      mutate.fields(s, input);
      if (mutate.next() % 3 == 0) mutate.octets(input, s.header_end, corpus, 1 + static_cast<int>(mutate.next() % 3));
    }
    // Faults are dropped, since they got no further than a check, and so are inputs equal to the
    // seed, which would teach the pool nothing. A parked Publish counts as answered.
    if (!send(s, input) || input == s.message) return;
    if (pool.size() < kFoundPerSeed)
      pool.push_back(std::move(input));
    else
      pool[mutate.next() % kFoundPerSeed] = std::move(input);
  }

  // One answer against the properties: a whole message, the service's response or a ServiceFault,
  // whose header and body read again and whose handle is the request's. True for the response.
  bool check(const Seed& s, const Buffer& input, std::uint32_t expected, std::uint32_t handle, const Bytes& out) {
    largest_answer = std::max(largest_answer, out.size());
    const auto env = envelope::decode(out);
    if (!env) fail("the answer has no type id", s, input, &out);
    // For an input whose type id is unknown or unreadable, `expected` is itself ServiceFault, so
    // nothing but a fault passes.
    if (env->type_id != tid::ServiceFault && env->type_id != expected)
      fail("the answer is neither the service's response nor a ServiceFault", s, input, &out);
    // This reader goes on into the body after the header, for body_reads() below.
    Reader in(env->body);
    auto header = ResponseHeader::decode(in, kLimits);
    if (!header) fail("the response header does not read", s, input, &out);
    auto& t = tally[s.name];
    if (env->type_id == tid::ServiceFault) {
      ++faults;
      if (!header->service_result.is_bad()) fail("a ServiceFault that is not Bad", s, input, &out);
    } else {
      ++t.answered;
      // An Uncertain result is counted here too, hence the heading "not Bad" in the final table.
      if (!header->service_result.is_bad()) ++t.good;
    }
    if (env->type_id == tid::ReadResponse || env->type_id == tid::PublishResponse) {
      // These two decoders read the header as well, so they need a reader that starts at the
      // beginning of the body.
      Reader whole(env->body);
      const bool reads = env->type_id == tid::ReadResponse ? ReadResponse::decode(whole, kLimits).has_value()
                                                           : PublishResponse::decode(whole, kLimits).has_value();
      if (!reads || whole.remaining() != 0) fail("the response does not read again", s, input, &out);
    } else if (!body_reads(env->type_id, in)) {
      fail("the response body does not read as its service's", s, input, &out);
    }
    // When the request header did not read, `handle` is 0 and the answer must carry 0.
    if (header->request_handle != handle) fail("the response carries another request handle", s, input, &out);
    // Chosen by the request and not by the answer, so the history is recounted after a fault too,
    // where an update given up halfway would show.
    if (expected == tid::HistoryUpdateResponse || expected == tid::WriteResponse) check_history(s, input, out);
    return env->type_id != tid::ServiceFault;
  }

  // The value history's sums are what its values hold, within its budgets, whatever was recorded,
  // replaced or deleted.
  void check_history(const Seed& s, const Buffer& input, const Bytes& out) const {
    // Counts afresh and compares with the sums the store keeps as it goes. The recount goes over
    // every value held, which the small budgets keep cheap.
    const history::HistoryStore& store = server->state->history;
    std::uint64_t all = 0, clients = 0;
    for (const auto& [node, h] : store.nodes()) {
      std::uint64_t held = 0, count = 0;
      for (const auto& [key, list] : h.values)
        for (const DataValue& v : list) {
          held += held_size(v);
          ++count;
        }
      // Compared before the budgets: a sum that is too low would make a history that is over its
      // limit look as if it fitted.
      if (held != h.held || count != h.count) fail("a node's history counts other values than it holds", s, input, &out);
      if (h.count > h.capacity || h.bytes() > h.byte_capacity) fail("a node's history holds past its budget", s, input, &out);
      all += held;
      // Clients are charged by bytes() while the store's total adds up the sizes of the values, so
      // the two sums are built from different figures.
      if (h.client) clients += h.bytes();
    }
    if (all != store.held() || all > store.held_bytes) fail("the history's bytes are off or past its budget", s, input, &out);
    if (clients != store.client_charged() || clients > store.client_bytes)
      fail("the clients' histories are charged other bytes or past their budget", s, input, &out);
  }

  // One request through the dispatch (Publish through its own path), its answer checked; true when
  // the service answered with its response.
  bool send(const Seed& s, const Buffer& input) {
    // Set before anything else so that the alarm prints this input and not the one before.
    g_current = input;
    // The previous input may have closed or activated a session. Without this the rest of the
    // batch would end at the session check.
    server->ensure_session();
    const auto request = Bytes::copy_of(input);
    const auto env = envelope::decode(request);
    // The handle: the request's when its header reads, else none.
    std::uint32_t handle = 0;
    // Stays so for an input that does not decode or names no service listed in kResponses: a fault
    // is then the one right answer.
    std::uint32_t expected = tid::ServiceFault;
    if (env) {
      Reader in(env->body);
      if (auto h = RequestHeader::decode(in, kLimits.max_byte_string, kLimits.max_string)) handle = h->request_handle;
      // Goes by the type id in the mutated input, not by the seed's, because an octet mutation may
      // have turned it into a request of another service.
      if (auto it = kResponses.find(env->type_id); it != kResponses.end()) expected = it->second;
    }
    ++tally[s.name].sent;
    ++inputs;
    const auto ctx = server->context(s.encrypted);
    const auto started = std::chrono::steady_clock::now();
    auto out = dispatcher::dispatch(*server->state, ctx, request);
    std::optional<Bytes> publish_answer;
    const bool publish = env && env->type_id == tid::PublishRequest;
    const auto request_id = next_request_id++;
    // The dispatch gives no answer to a Publish and leaves it to this call, which either answers
    // at once or parks the request.
    if (publish && !out) publish_answer = subscription_service::admit_publish(*server->state, ctx, request_id, request);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    tally[s.name].ns += ns;
    if (ns > slowest_ns) slowest_ns = ns, slowest_seed = s.name, slowest_input = input;

    if (publish) {
      if (out) fail("a Publish was answered by the dispatch", s, input, &*out);
      if (!publish_answer) {
        ++parked;
        // Kept for tick(), which gets the answer under this id and must find the request's handle
        // in it.
        waiting[request_id] = handle;
        return true;
      }
      return check(s, input, expected, handle, *publish_answer);
    }
    if (!out) fail("no answer", s, input, nullptr);
    return check(s, input, expected, handle, *out);
  }

  // One engine tick: what it answers to parked Publish requests holds the same properties.
  void tick() {
    // There is no input in a tick, so if it hangs the alarm prints none instead of blaming the
    // last request.
    g_current.clear();
    (void)subscription_service::tick(*server->state, std::chrono::steady_clock::now());
    // A name of its own, so the answers of the tick are tallied apart from the Publish requests
    // sent. Nothing is ever sent under it, so its mean time is printed as zero.
    const Seed publish{"Publish (tick)", tid::PublishRequest, {}, {}, 0, false};
    for (auto& [request_id, message] : subscription_service::take_answers(*server->state, kChannel)) {
      auto it = waiting.find(request_id);
      if (it == waiting.end()) fail("an answer to a Publish never parked", publish, {}, &message);
      ++published;
      // The handle is read from the entry, so the entry goes afterwards. Once it is gone, a second
      // answer to the same request is caught above.
      check(publish, {}, tid::PublishResponse, it->second, message);
      waiting.erase(it);
    }
  }

  void fresh_server() {
    server = std::make_unique<Server>();
    // The parked requests were held by the old state and will not be answered by the new one.
    waiting.clear();
  }
};

}  // namespace

// Tries the seeds untouched, then runs batches until the time is up and prints the tallies. An
// argument that is not a number gives zero seconds: the seeds are still tried, but no batch is
// run.
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::printf("service dispatch fuzz: %.1f s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));
  std::signal(SIGALRM, on_alarm);
  Mutator mutate(seed);
  Run run;

  // Every seed reaches its service: a response of its service, or a fault of the service's own
  // (a continuation point already used), never one of decoding or of the session check.
  for (const auto& s : run.server->corpus) {
    // Sent directly and not through send(), so the seeds' own answers do not enter the tallies. A
    // Publish is only dispatched here; its answer is not looked at.
    auto out = dispatcher::dispatch(*run.server->state, run.server->context(s.encrypted), Bytes::copy_of(s.message));
    if (s.request_id == tid::PublishRequest) continue;
    if (!out) fail("the seed got no answer", s, s.message, nullptr);
    auto env = envelope::decode(*out);
    if (!env) fail("the seed's answer has no type id", s, s.message, &*out);
    if (env->type_id != kResponses.at(s.request_id)) {
      Reader in(env->body);
      auto h = ResponseHeader::decode(in, kLimits);
      const auto status = h ? h->service_result.value : 0;
      // These three mean that the request was turned away before the service looked at its
      // contents, so its mutations would test nothing but the decoder or the session lookup.
      if (env->type_id != tid::ServiceFault || status == codes::kBadDecodingError.value ||
          status == codes::kBadSessionIdInvalid.value || status == codes::kBadServiceUnsupported.value)
        fail("the seed does not reach its service", s, s.message, &*out);
    }
    // The CloseSession and ActivateSession seeds use up their sessions, and two seeds need the
    // pending one.
    run.server->ensure_session();
  }
  // The seeds used up what they name: the run starts on a fresh server.
  run.fresh_server();

  Buffer check;
  {
    Msg m("check", tid::ReadRequest, 1);
    // Neither a seed nor the pool of NodeIds names point(4), so field mutations do not write or
    // delete it, and a Bad answer points to damage elsewhere.
    m.f64(0).u32(0).count(2).read_value_id(ns0(nid::Server_ServerStatus_State), 13).read_value_id(point(4), 13);
    check = m.done().message;
  }
  // Gives fail() a name and an input to print for checks that belong to no mutated request.
  const Seed check_seed{"check", tid::ReadRequest, check, {}, 0, false};

  const auto t0 = std::chrono::steady_clock::now();
  // Looked at between batches, so a run goes over its time by up to one batch and its checks.
  const auto deadline = t0 + std::chrono::duration<double>(seconds);
  std::uint64_t batches = 0, servers = 1, renewals = 0;
  auto last_report = t0;
  while (std::chrono::steady_clock::now() < deadline) {
    ::alarm(20);
    // The twenty seconds of the alarm are for all 64 rounds and the tick together, not for one
    // input. It is disarmed before the checks below.
    for (int i = 0; i < 64; ++i) run.round(mutate);
    run.tick();
    ::alarm(0);
    ++batches;

    // The server still answers a plain Read.
    run.server->ensure_session();
    auto out = dispatcher::dispatch(*run.server->state, run.server->context(), Bytes::copy_of(check));
    if (!out) fail("the check Read got no answer", check_seed, check, nullptr);
    auto env = envelope::decode(*out);
    if (!env || env->type_id != tid::ReadResponse) fail("the check Read is not answered by Read", check_seed, check, &*out);
    Reader in(env->body);
    auto read = ReadResponse::decode(in, kLimits);
    // A Good header is not enough: each of the two nodes must have been found and read.
    if (!read || read->header.service_result.is_bad() || read->results.size() != 2 ||
        read->results[0].status.is_bad() || read->results[1].status.is_bad())
      fail("the check Read after a batch is not Good", check_seed, check, &*out);

    // The subscriptions keep running counts; this recounts them and returns what differs, or an
    // empty text. It comes after the batch, so the fault lies in one of the last 64 inputs or the
    // tick.
    if (auto why = subscription::counts_disagree(run.server->state->subscriptions.subscriptions); !why.empty())
      fail(why, check_seed, check, nullptr);
    // What clients added is counted as a recount finds it, and within its limits.
    const auto& added = run.server->state->services.client_additions;
    if (auto why = address_space::client_additions_disagree(run.server->state->address_space, added); !why.empty())
      fail(why, check_seed, check, nullptr);
    // Apart from the recount, since counts can agree with each other and still be past the limits.
    // On every other server these are small enough to be reached.
    if (added.nodes.size() > added.max_nodes || added.reference_ends > added.max_reference_ends ||
        added.bytes > added.max_bytes)
      fail("what clients added is past its limits", check_seed, check, nullptr);

    // A fresh server now and then (node management and sessions wear the state down); a new
    // subscription when a request took the seeds' one.
    if (batches % 256 == 0) {
      // 256 batches are 16'384 inputs. The found requests are kept, so the new server is met by
      // what the old one has taught.
      run.fresh_server();
      ++servers;
    } else if (!run.server->subscription_alive()) {
      // Keeps the state and makes the subscription, the items and the continuation points anew.
      // Found requests still carry the old ids, which then are ids that no longer exist.
      run.server->renew();
      ++renewals;
    }

    const auto now = std::chrono::steady_clock::now();
    if (now - last_report > std::chrono::seconds(60)) {
      last_report = now;
      std::printf("  %llu inputs, %.0f/s\n", static_cast<unsigned long long>(run.inputs),
                  static_cast<double>(run.inputs) / std::chrono::duration<double>(now - t0).count());
      std::fflush(stdout);
    }
  }
  // Includes the checks and the making of servers, so the inputs per second printed below are
  // those of the whole run, while the mean times in the table are of the dispatch alone.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-28s %10s %10s %10s %10s\n", "seed", "sent", "response", "not Bad", "mean us");
  for (const auto& [name, t] : run.tally)
    std::printf("%-28s %10llu %10llu %10llu %10.1f\n", name.c_str(), static_cast<unsigned long long>(t.sent),
                static_cast<unsigned long long>(t.answered), static_cast<unsigned long long>(t.good),
                t.sent ? t.ns / 1e3 / static_cast<double>(t.sent) : 0.0);
  std::printf("slowest dispatch: %.3f ms (%s, %zu bytes):", run.slowest_ns / 1e6, run.slowest_seed.c_str(),
              run.slowest_input.size());
  // In hex, so that a slow input can be tried by itself.
  for (auto c : run.slowest_input) std::printf(" %02X", c);
  std::printf("\n%llu batches on %llu servers, %llu subscriptions renewed; %llu Publish parked, %llu answered by the tick\n",
              static_cast<unsigned long long>(batches), static_cast<unsigned long long>(servers),
              static_cast<unsigned long long>(renewals),
              static_cast<unsigned long long>(run.parked), static_cast<unsigned long long>(run.published));
  std::printf("largest answer: %zu bytes\n", run.largest_answer);
  // Reached only when no check failed, as fail() does not return.
  std::printf("%llu inputs (%.0f/s), %llu faults, no property broken\n", static_cast<unsigned long long>(run.inputs),
              static_cast<double>(run.inputs) / elapsed, static_cast<unsigned long long>(run.faults));
  return 0;
}
