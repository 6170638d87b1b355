// Mutation fuzzer of the service decoders, bounded in time so ctest can run it under ASan/UBSan.
// Seeds are well-formed messages written by our own writers; each round mutates one (bit flips, length
// fields set to edge values, cuts, insertions) and feeds it to every reader. Whatever a reader accepts
// must encode again and read back to an equal value. Usage: velk_opcua_core_fuzz [seconds] [seed]
#include "velk/opcua/requests.hpp"
#include "velk/opcua/responses.hpp"
#include "velk/opcua/type_ids.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

using namespace velk::opcua;

namespace {

// Seed writers, readers and re-encoders that take limits share this one set, so a value read under
// it is written back under the same bounds.
const DecodeLimits kLimits = DecodeLimits::standard();

Buffer str(std::string_view s) {
  Buffer b;
  (void)binary::write_required_string(b, s);
  return b;
}

// Each seed is the bare encoding of one structure or a run of values, with no tag naming its type,
// since run_all offers every input to every reader. Some buffers serve twice: publish is wrapped
// again in an envelope, and values becomes a notification body.
std::vector<Buffer> seeds() {
  std::vector<Buffer> out;
  Buffer b;
  RequestHeader h;
  h.authentication_token = NodeId{1, Bytes::copy_of(std::string_view("token"))};
  h.audit_entry_id = "audit";
  (void)h.encode(b);
  for (std::uint32_t i = 0; i < 3; ++i) binary::put<std::uint32_t>(b, i);
  out.push_back(b);  // request header + bytes

  Buffer publish;
  (void)h.encode(publish);
  // An array length of 2, then four integers forming two acknowledgements of subscription id and
  // sequence number: (0, 1) and (2, 3).
  binary::put<std::int32_t>(publish, 2);
  for (std::uint32_t i = 0; i < 4; ++i) binary::put<std::uint32_t>(publish, i);
  out.push_back(publish);

  // The outer Variant holds a boxed Variant that holds a string array, so reading it has to
  // recurse.
  Variant nested{ScalarValue{Box<Variant>{Variant{ArrayValue{std::vector<String>{String{"a"}, String{}}}}}}};
  // The matrix's dimensions must multiply to its element count: 2 * 3 = 6. The other members are
  // set too, so the optional parts of a DataValue are present in the encoding.
  DataValue dv{Matrix{std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, {2, 3}},
               StatusCode{0x80340000},
               DateTime{5},
               7,
               DateTime{9},
               11};
  DiagnosticInfo di;
  di.symbolic_id = 1;
  di.additional_info = "x";
  di.inner_diagnostic_info = Box<DiagnosticInfo>{DiagnosticInfo{{}, 2, {}, {}, {}, StatusCode{1}, {}}};
  Buffer values;
  (void)binary::write_variant(values, nested, kLimits);
  (void)binary::write_data_value(values, dv, kLimits);
  (void)binary::write_variant(values, Variant{ScalarValue{Box<DataValue>{dv}}}, kLimits);
  (void)binary::write_variant(values, Variant{ScalarValue{di}}, kLimits);
  (void)binary::write_variant(values, Variant{ScalarValue{ExpandedNodeId{NodeId::string(3, "n"), String{"urn:x"}, 4}}},
                              kLimits);
  (void)binary::write_variant(values, Variant{ScalarValue{LocalizedText{String{"en"}, String{"t"}}}}, kLimits);
  out.push_back(values);

  // The layout of a user name token: policy id, user name, password, encryption algorithm. The
  // password is a ByteString, but that has the same length-prefixed form as a String, so str()
  // serves for it as well.
  Buffer user = str("username");
  for (auto part : {str("op"), str("secret"), str("")}) user.insert(user.end(), part.begin(), part.end());
  out.push_back(user);

  // Monitoring parameters in wire order: client handle, sampling interval, filter, queue size,
  // discard-oldest flag.
  Buffer params;
  binary::put<std::uint32_t>(params, 1);
  binary::put<double>(params, 250);
  // The filter body is built apart because an ExtensionObject carries it behind a type id and a
  // length. It holds a trigger, a deadband type and a deadband value: 4 + 4 + 8 = 16 bytes.
  Buffer filter;
  binary::put<std::uint32_t>(filter, 1);
  binary::put<std::uint32_t>(filter, 2);
  binary::put<double>(filter, 5);
  (void)binary::write_extension_object(params,
                                       ExtensionObject::binary(type_ids::DataChangeFilter, Bytes::copy_of(filter)));
  binary::put<std::uint32_t>(params, 10);
  binary::put_u8(params, 1);
  out.push_back(params);

  // An event filter with one select clause: type definition, a browse path of one name, attribute
  // id and index range.
  Buffer event;
  binary::put<std::int32_t>(event, 1);
  (void)binary::write_node_id(event, NodeId::numeric(0, 2041));
  binary::put<std::int32_t>(event, 1);
  (void)binary::write_qualified_name(event, {0, "Message"});
  binary::put<std::uint32_t>(event, 13);
  (void)binary::write_string(event, String{});
  // The where clause: one element, its operator, then an array of one operand.
  binary::put<std::int32_t>(event, 1);
  binary::put<std::uint32_t>(event, 1);
  binary::put<std::int32_t>(event, 1);
  (void)binary::write_extension_object(event,
                                       ExtensionObject::binary(type_ids::LiteralOperand, Bytes::copy_of(filter)));
  out.push_back(event);

  Buffer server = str("urn:s");
  for (auto part : {str("urn:p")}) server.insert(server.end(), part.begin(), part.end());
  // The array length is written by hand and must match the single server name that follows.
  binary::put<std::int32_t>(server, 1);
  (void)binary::write_localized_text(server, {String{"en"}, String{"S"}});
  binary::put<std::uint32_t>(server, 0);
  (void)binary::write_string(server, String{});
  (void)binary::write_string_array(server, std::vector<std::string>{"opc.tcp://h:4840"});
  (void)binary::write_string(server, String{});
  binary::put_u8(server, 1);
  out.push_back(server);

  Buffer arg = str("in");
  (void)binary::write_node_id(arg, NodeId::numeric(0, 6));
  binary::put<std::int32_t>(arg, 1);
  (void)binary::write_u32_array(arg, std::vector<std::uint32_t>{3});
  (void)binary::write_localized_text(arg, {{}, String{"x"}});
  out.push_back(arg);

  Buffer env;
  envelope::encode_to(env, type_ids::PublishRequest, publish);
  out.push_back(env);

  ReadResponse read;
  read.header.string_table = {"BadDecodingError"};
  read.header.service_diagnostics = di;
  // One result has all its members set and the other only a value, so both the full and the sparse
  // form are covered.
  read.results = {dv, DataValue{nested, {}, {}, {}, {}, {}}};
  read.diagnostic_infos = {di};
  Buffer read_body;
  (void)read.encode_to(read_body, kLimits);
  out.push_back(read_body);

  PublishResponse pub;
  pub.available_sequence_numbers = {1, 2};
  pub.notification_message.notification_data = {
      ExtensionObject::binary(type_ids::DataChangeNotification, Bytes::copy_of(values))};
  pub.results = {StatusCode{}, StatusCode{0x80790000}};
  Buffer pub_body;
  (void)pub.encode_to(pub_body);
  out.push_back(pub_body);
  return out;
}

// Dumps the failing bytes so the case can be replayed without the random sequence, then aborts so
// the test fails. Since it never returns, round_trip may dereference its second result after the
// check.
[[noreturn]] void fail(const char* what, const Buffer& input) {
  std::fprintf(stderr, "round trip broken: %s on input of %zu bytes:", what, input.size());
  for (auto c : input) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Encoding what was read is stable: reading it back succeeds, consumes it and encodes to the same bytes.
// (Bytes, not values, are compared: a NaN read from the input is never equal to itself.)
template <class T, class Read, class Write>
void round_trip(const char* what, const Buffer& input, Read read, Write write) {
  // Bytes left over after this first read are fine, as seeds and mutated inputs often carry a
  // tail. Only the second read, of our own encoding, has to consume everything.
  Reader in(Bytes::copy_of(input));
  auto v = read(in);
  if (!v) return;
  Buffer first;
  if (!write(first, *v)) return;  // a value only a reader accepts: nothing to compare
  Reader again(Bytes::copy_of(first));
  auto back = read(again);
  if (!back || again.remaining() != 0) fail(what, input);
  Buffer second;
  // The comparison is with the first encoding, not the input, because one value can have several
  // valid forms: numeric node id 6 in namespace 0 fits both the two-byte and the four-byte form.
  if (!write(second, *back) || second != first) fail(what, input);
}

// Types with a writer here go through round_trip. The remaining decoders have their results
// dropped, so for them only a crash or a sanitizer report counts as a failure.
void run_all(const Buffer& input) {
  const auto bytes = Bytes::copy_of(input);
  round_trip<Variant>(
      "variant", input, [](Reader& in) { return binary::read_variant(in, kLimits); },
      [](Buffer& out, const Variant& v) { return binary::write_variant(out, v, kLimits); });
  round_trip<DataValue>(
      "data value", input, [](Reader& in) { return binary::read_data_value(in, kLimits); },
      [](Buffer& out, const DataValue& v) { return binary::write_data_value(out, v, kLimits); });
  round_trip<DiagnosticInfo>(
      "diagnostic info", input, [](Reader& in) { return binary::read_diagnostic_info(in, kLimits.max_string); },
      [](Buffer& out, const DiagnosticInfo& v) { return binary::write_diagnostic_info(out, v); });
  round_trip<RequestHeader>(
      "request header", input,
      [](Reader& in) { return RequestHeader::decode(in, kLimits.max_byte_string, kLimits.max_string); },
      [](Buffer& out, const RequestHeader& v) { return v.encode(out); });
  round_trip<ExpandedNodeId>(
      "expanded node id", input,
      [](Reader& in) { return binary::read_expanded_node_id(in, kLimits.max_byte_string, kLimits.max_string); },
      [](Buffer& out, const ExpandedNodeId& v) { return binary::write_expanded_node_id(out, v); });

  round_trip<ReadResponse>(
      "read response", input, [](Reader& in) { return ReadResponse::decode(in, kLimits); },
      [](Buffer& out, const ReadResponse& v) { return v.encode_to(out, kLimits); });
  round_trip<PublishResponse>(
      "publish response", input, [](Reader& in) { return PublishResponse::decode(in, kLimits); },
      [](Buffer& out, const PublishResponse& v) { return v.encode_to(out); });

  // The envelope's type id is not consulted, so the request decoder also meets bodies that belong
  // to other types.
  if (auto env = envelope::decode(bytes)) {
    Reader body(env->body);
    (void)PublishRequest::decode(body, kLimits);
  }
  // Reading advances a Reader, so each decoder gets a new one; a shared one would start where the
  // previous decoder stopped.
  Reader in1(bytes);
  (void)PublishRequest::decode(in1, kLimits);
  (void)AnonymousIdentityToken::decode(bytes);
  (void)UserNameIdentityToken::decode(bytes);
  (void)X509IdentityToken::decode(bytes);
  Reader in2(bytes);
  (void)SignatureData::decode(in2, kLimits.max_byte_string, kLimits.max_string);
  Reader in3(bytes);
  (void)RegisteredServer::decode(in3, kLimits.max_string, kLimits.max_array);
  Reader in4(bytes);
  (void)ReadValueId::decode(in4, kLimits.max_byte_string, kLimits.max_string);
  Reader in5(bytes);
  if (auto p = MonitoringParameters::decode(in5, kLimits.max_byte_string, kLimits.max_string))
    (void)DataChangeFilter::from_extension_object(p->filter);
  Reader in6(bytes);
  (void)SimpleAttributeOperand::decode(in6, kLimits);
  if (auto f = EventFilter::from_body(bytes, kLimits)) (void)EventFilter::decode(*f, kLimits);
  // Placing the input directly in the where clause reaches that parser without the bytes first
  // having to pass as select clauses.
  EventFilter where;
  where.where_clause = bytes;
  (void)EventFilter::decode(where, kLimits);
  (void)Argument::decode(bytes, kLimits);
}

void mutate(Buffer& b, std::mt19937_64& rng) {
  // Written over length fields, these try negative lengths, including the null marker -1, and both
  // sides of round bounds, such as 256 and 257.
  static constexpr std::int32_t kEdges[] = {
      -2, -1, 0, 1, 2, 3, 6, 32, 33, 256, 257, 1'000'000, 1'000'001, 16'777'216, 16'777'217, 0x7FFFFFFF, INT32_MIN};
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    // An earlier cut at offset 0 or the erasure of the last byte can empty the buffer, and the
    // modulo below would then divide by zero.
    if (b.empty()) {
      b.push_back(static_cast<std::uint8_t>(rng()));
      continue;
    }
    const std::size_t at = rng() % b.size();
    switch (rng() % 6) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        // Four bytes must fit: in a 10-byte buffer offsets 0 to 6 are overwritten, while 7 to 9
        // leave this round without effect. memcpy is needed because the offset may be unaligned.
        if (at + 4 <= b.size()) {
          const auto v = kEdges[rng() % std::size(kEdges)];
          std::memcpy(b.data() + at, &v, 4);
        }
        break;
      case 3:
        // The offset is below the size, so this always shortens the buffer, down to empty when it
        // is 0.
        b.resize(at);
        break;
      case 4:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      default:
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0, and then only the unmutated seeds are run.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // The same seed yields the same sequence of inputs; the time limit only decides how many of them
  // are tried.
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::printf("service decoder fuzz: %.1f s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const auto corpus = seeds();
  // Unmutated seeds go first, before the deadline is set, so they are checked even with a time of
  // 0.
  for (const auto& s : corpus) run_all(s);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per 64 inputs, so a run may pass its deadline by up to one batch.
    for (int i = 0; i < 64; ++i, ++runs) {
      // A copy keeps the corpus intact, so an input is never more than four mutation rounds away
      // from a seed.
      Buffer b = corpus[rng() % corpus.size()];
      mutate(b, rng);
      run_all(b);
    }
  }
  // Reached only if no check aborted, so exit code 0 means all inputs passed.
  std::printf("%llu inputs, no fault\n", static_cast<unsigned long long>(runs));
  return 0;
}
