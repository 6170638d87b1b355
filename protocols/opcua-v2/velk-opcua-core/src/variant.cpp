/*
 * Measures, compares, encodes and decodes Variants, DataValues, ExtensionObjects and
 * DiagnosticInfos in the OPC UA binary encoding. Decoding takes a type id from the encoding byte
 * and jumps through a constexpr table to a reader instantiated for that type; encoding visits the
 * held alternative and lets overload resolution choose the writer. Element functions call back
 * into the Variant and DataValue functions with a depth one higher, so nesting ends in an error
 * instead of exhausting the stack. The tables depend on the alternatives of ScalarValue and
 * ArrayValue standing in type id order.
 */
#include "velk/opcua/variant.hpp"

#include <utility>

namespace velk::opcua {

// The flat element list alone does not identify a matrix: six equal values shaped 2x3 and 3x2
// compare unequal.
bool Matrix::operator==(const Matrix& o) const { return values == o.values && dimensions == o.dimensions; }
// The comparison reaches the held number itself, so a Variant holding a Double NaN is not equal to
// its own copy.
bool Variant::operator==(const Variant& o) const { return value == o.value; }
bool DataValue::operator==(const DataValue& o) const {
  return value == o.value && status == o.status && source_timestamp == o.source_timestamp &&
         source_picoseconds == o.source_picoseconds && server_timestamp == o.server_timestamp &&
         server_picoseconds == o.server_picoseconds;
}

// A null array and an empty one both give 0; callers that must tell them apart test the variant
// index, where 0 is the null array.
std::size_t array_length(const ArrayValue& v) {
  return std::visit(
      [](const auto& list) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(list)>, NullArray>)
          return 0;
        else
          return list.size();
      },
      v);
}

namespace {

// One walk for both measures: `Held` counts array elements at their size in memory, otherwise at the
// least they take on the wire.
template <bool Held>
struct SizeOf {
  // The share of one array element before its own octets are added. Types of varying length count
  // 1 on the wire, which may be too low but keeps the result a lower bound.
  template <class T>
  static constexpr std::size_t element() {
    if constexpr (Held) return sizeof(T);
    else if constexpr (std::is_arithmetic_v<T>) return sizeof(T);
    else if constexpr (std::is_same_v<T, DateTime>) return 8;
    else if constexpr (std::is_same_v<T, StatusCode>) return 4;
    else if constexpr (std::is_same_v<T, Guid>) return 16;
    else return 1;
  }

  // The parts that carry octets of their own.
  static std::size_t of(const std::string& s) { return s.size(); }
  static std::size_t of(const Bytes& b) { return b.size(); }
  // An absent string or byte string adds nothing, the same as an empty one.
  template <class T>
  static std::size_t of(const std::optional<T>& o) { return o ? of(*o) : 0; }
  static std::size_t of(const XmlElement& x) { return of(x.bytes); }
  // Adds the octets of an identifier that has an `of` overload. Other identifiers live inside the
  // NodeId itself and add 0.
  static std::size_t of(const NodeId& n) {
    return std::visit(
        [](const auto& id) -> std::size_t {
          if constexpr (requires { of(id); }) return of(id);
          else return 0;
        },
        n.identifier);
  }
  static std::size_t of(const ExpandedNodeId& n) { return of(n.node_id) + of(n.namespace_uri); }
  static std::size_t of(const QualifiedName& q) { return of(q.name); }
  static std::size_t of(const LocalizedText& t) { return of(t.locale) + of(t.text); }
  static std::size_t of(const ExtensionObject& e) { return of(e.type_id) + of(e.body); }
  // Walks the chain in a loop, so a long chain of inner infos does not use up stack.
  static std::size_t of(const DiagnosticInfo& d) {
    std::size_t n = 0;
    for (const DiagnosticInfo* at = &d; at; at = at->inner_diagnostic_info.get()) n += of(at->additional_info);
    return n;
  }
  // Status, timestamps and picoseconds are left out, since they own no octets beyond the DataValue
  // itself.
  static std::size_t of(const DataValue& d) { return of(d.value); }
  // The boxed object lies outside the element that points to it, so the memory measure adds its
  // size here. On the wire a box does not exist and just its contents count.
  template <class T>
  static std::size_t of(const Box<T>& b) {
    return b ? (Held ? sizeof(T) : 0) + of(*b) : 0;
  }

  // Apart from `of`: a number would convert to a ScalarValue there and recurse.
  static std::size_t of_scalar(const ScalarValue& v) {
    return std::visit(
        [](const auto& x) -> std::size_t {
          if constexpr (requires { of(x); }) return of(x);
          else return 0;
        },
        v);
  }
  // Adds a flat share per element, then the octets the elements carry. On the wire measure, two
  // strings of 2 and 3 octets give 2 * 1 + 5 = 7; three Int32 values give 3 * 4 = 12 with no
  // second pass.
  static std::size_t of_array(const ArrayValue& a) {
    return std::visit(
        [](const auto& list) -> std::size_t {
          using L = std::decay_t<decltype(list)>;
          if constexpr (std::is_same_v<L, NullArray>) {
            return 0;
          } else {
            using T = typename L::value_type;
            std::size_t n = list.size() * element<T>();
            if constexpr (requires(const T& x) { of(x); })
              for (const auto& x : list) n += of(x);
            return n;
          }
        },
        a);
  }
  // A matrix adds four bytes per dimension to its elements: 2x3 Doubles give 48 + 8 = 56. A null
  // Variant gives 0.
  static std::size_t of(const Variant& v) {
    if (const auto* s = v.scalar()) return of_scalar(*s);
    if (const auto* a = v.array()) return of_array(*a);
    if (const auto* m = v.matrix()) return of_array(m->values) + m->dimensions.size() * sizeof(std::int32_t);
    return 0;
  }
};

}  // namespace

std::size_t least_encoded_size(const Variant& v) { return SizeOf<false>::of(v); }
// Leaving out the other DataValue fields can make the figure smaller than the real encoding, never
// larger, so it still holds as a minimum.
std::size_t least_encoded_size(const DataValue& v) { return SizeOf<false>::of(v.value); }
// Counts what hangs off the Variant, not sizeof(Variant), which a caller has to add if it wants
// the whole footprint.
std::size_t held_size(const Variant& v) { return SizeOf<true>::of(v); }
std::size_t held_size(const DataValue& v) { return SizeOf<true>::of(v.value); }
std::size_t held_size(const NodeId& id) { return SizeOf<true>::of(id); }
std::size_t held_size(const LocalizedText& text) { return SizeOf<true>::of(text); }

// The data type must be a namespace 0 numeric id equal to the held builtin type's id; no subtype
// lookup takes place. Rank -1 asks for a scalar, 1 for an array, and a matrix needs a rank equal
// to its number of dimensions, so 2x3 Doubles match type 11 with rank 2. Null arrays, null matrix
// values and a null Variant match nothing.
bool Variant::matches_argument(const NodeId& data_type, std::int32_t value_rank, const Variant& v) {
  const auto type = data_type.ns0_numeric();
  // Id 24 names BaseDataType, an abstract type: a Variant held in a Variant never matches an argument.
  if (!type || *type == static_cast<std::uint32_t>(BuiltinType::Variant)) return false;
  if (const auto* s = v.scalar()) return value_rank == -1 && *type == type_id_of(*s);
  if (const auto* a = v.array()) return a->index() != 0 && value_rank == 1 && *type == type_id_of(*a);
  if (const auto* m = v.matrix())
    return m->values.index() != 0 && value_rank == static_cast<std::int32_t>(m->dimensions.size()) &&
           *type == type_id_of(m->values);
  return false;
}

namespace binary {
namespace {

// Carries a type into overload resolution. The readers differ in their return type, which cannot
// select an overload, so an empty tag argument does it.
template <class T>
struct Tag {};

// Encoded size of a type whose length does not vary, or 0 for the others. read_array_at uses it to
// test a count against the remaining input before it allocates.
template <class T>
constexpr std::size_t fixed_width() {
  if constexpr (std::is_same_v<T, bool>)
    return 1;
  else if constexpr (std::is_arithmetic_v<T>)
    return sizeof(T);
  else if constexpr (std::is_same_v<T, DateTime>)
    return 8;
  else if constexpr (std::is_same_v<T, StatusCode>)
    return 4;
  else if constexpr (std::is_same_v<T, Guid>)
    return 16;
  else
    return 0;
}

// ---- element readers (the scalar rules; DataValue and Variant one level deeper) ----

template <class T>
requires std::is_arithmetic_v<T> Result<T> read_elem(Reader& in, const DecodeLimits&, int, Tag<T>) {
  if constexpr (std::is_same_v<T, bool>) {
    auto b = in.u8();
    if (!b) return std::unexpected(b.error());
    // A Boolean byte other than 0 or 1 is an error, so a decoded value encodes back to the same
    // byte.
    if (*b > 1) return std::unexpected(CodecError::invalid_length(1));
    return *b == 1;
  } else {
    // load returns a plain value with no way to report short input, so the length has to be tested
    // first.
    if (in.remaining() < sizeof(T)) return std::unexpected(CodecError::truncated());
    return in.load<T>();
  }
}
Result<String> read_elem(Reader& in, const DecodeLimits& l, int, Tag<String>) { return read_string(in, l.max_string); }
Result<DateTime> read_elem(Reader& in, const DecodeLimits&, int, Tag<DateTime>) {
  auto v = in.i64();
  if (!v) return std::unexpected(v.error());
  return DateTime{*v};
}
Result<Guid> read_elem(Reader& in, const DecodeLimits&, int, Tag<Guid>) { return read_guid(in); }
Result<ByteString> read_elem(Reader& in, const DecodeLimits& l, int, Tag<ByteString>) {
  return read_byte_string(in, l.max_byte_string);
}
Result<XmlElement> read_elem(Reader& in, const DecodeLimits& l, int, Tag<XmlElement>) {
  auto b = read_byte_string(in, l.max_byte_string);
  if (!b) return std::unexpected(b.error());
  return XmlElement{std::move(*b)};
}
Result<NodeId> read_elem(Reader& in, const DecodeLimits& l, int, Tag<NodeId>) {
  return read_node_id(in, l.max_byte_string, l.max_string);
}
Result<ExpandedNodeId> read_elem(Reader& in, const DecodeLimits& l, int, Tag<ExpandedNodeId>) {
  return read_expanded_node_id(in, l.max_byte_string, l.max_string);
}
Result<StatusCode> read_elem(Reader& in, const DecodeLimits&, int, Tag<StatusCode>) {
  auto v = in.u32();
  if (!v) return std::unexpected(v.error());
  return StatusCode{*v};
}
Result<QualifiedName> read_elem(Reader& in, const DecodeLimits& l, int, Tag<QualifiedName>) {
  return read_qualified_name(in, l.max_string);
}
Result<LocalizedText> read_elem(Reader& in, const DecodeLimits& l, int, Tag<LocalizedText>) {
  return read_localized_text(in, l.max_string);
}
Result<ExtensionObject> read_elem(Reader& in, const DecodeLimits& l, int, Tag<ExtensionObject>) {
  return read_extension_object(in, l.max_byte_string, l.max_string);
}
// The added level is what bounds nesting: read_data_value hands this depth on unchanged to the
// Variant reader, which tests it. One DataValue wrapped around a Variant therefore costs one
// level, not two.
Result<DataValue> read_elem(Reader& in, const DecodeLimits& l, int depth, Tag<DataValue>) {
  return read_data_value(in, l, depth + 1);
}
Result<Variant> read_elem(Reader& in, const DecodeLimits& l, int depth, Tag<Variant>) {
  return read_variant(in, l, depth + 1);
}
// The depth goes on as it is, because read_diagnostic_info tests it on entry and counts its own
// inner levels.
Result<DiagnosticInfo> read_elem(Reader& in, const DecodeLimits& l, int depth, Tag<DiagnosticInfo>) {
  return read_diagnostic_info(in, l.max_string, depth);
}

// ---- element writers ----

template <class T>
requires std::is_arithmetic_v<T> Status write_elem(Buffer& out, T v, const DecodeLimits&, int) {
  if constexpr (std::is_same_v<T, bool>)
    put_u8(out, v ? 1 : 0);
  else
    put<T>(out, v);
  return {};
}
Status write_elem(Buffer& out, const String& v, const DecodeLimits&, int) { return write_string(out, v); }
Status write_elem(Buffer& out, DateTime v, const DecodeLimits&, int) {
  put<std::int64_t>(out, v.ticks);
  return {};
}
Status write_elem(Buffer& out, const Guid& v, const DecodeLimits&, int) {
  write_guid(out, v);
  return {};
}
Status write_elem(Buffer& out, const ByteString& v, const DecodeLimits&, int) { return write_string(out, v); }
Status write_elem(Buffer& out, const XmlElement& v, const DecodeLimits&, int) { return write_string(out, v.bytes); }
Status write_elem(Buffer& out, const NodeId& v, const DecodeLimits&, int) { return write_node_id(out, v); }
Status write_elem(Buffer& out, const ExpandedNodeId& v, const DecodeLimits&, int) {
  return write_expanded_node_id(out, v);
}
Status write_elem(Buffer& out, StatusCode v, const DecodeLimits&, int) {
  put<std::uint32_t>(out, v.value);
  return {};
}
Status write_elem(Buffer& out, const QualifiedName& v, const DecodeLimits&, int) {
  return write_qualified_name(out, v);
}
Status write_elem(Buffer& out, const LocalizedText& v, const DecodeLimits&, int) {
  return write_localized_text(out, v);
}
Status write_elem(Buffer& out, const ExtensionObject& v, const DecodeLimits&, int) {
  return write_extension_object(out, v);
}
Status write_elem(Buffer& out, const DataValue& v, const DecodeLimits& l, int depth) {
  return write_data_value(out, v, l, depth + 1);
}
Status write_elem(Buffer& out, const Variant& v, const DecodeLimits& l, int depth) {
  return write_variant(out, v, l, depth + 1);
}
Status write_elem(Buffer& out, const DiagnosticInfo& v, const DecodeLimits&, int depth) {
  return write_diagnostic_info(out, v, depth);
}
// ScalarValue holds nested values in a Box. This overload and the next unwrap it and reuse the
// plain writer, which adds the level of depth. The box is dereferenced untested, so it must hold a
// value.
Status write_elem(Buffer& out, const Box<DataValue>& v, const DecodeLimits& l, int depth) {
  return write_elem(out, *v, l, depth);
}
Status write_elem(Buffer& out, const Box<Variant>& v, const DecodeLimits& l, int depth) {
  return write_elem(out, *v, l, depth);
}

// Reads in place: a decoded value is moved once, into its final slot.
template <std::size_t I>
Status read_scalar_into_at(Reader& in, ScalarValue& out, const DecodeLimits& l, int depth) {
  using S = std::variant_alternative_t<I, ScalarValue>;
  // The nested types are read by their plain type, then boxed by emplace. The alternative is
  // replaced after a successful read, so a failed one leaves `out` as it was passed in.
  if constexpr (std::is_same_v<S, Box<DataValue>> || std::is_same_v<S, Box<Variant>>) {
    using E = std::decay_t<decltype(*std::declval<S>())>;
    auto v = read_elem(in, l, depth, Tag<E>{});
    if (!v) return std::unexpected(v.error());
    out.template emplace<I>(std::move(*v));
  } else {
    auto v = read_elem(in, l, depth, Tag<S>{});
    if (!v) return std::unexpected(v.error());
    out.template emplace<I>(std::move(*v));
  }
  return {};
}

// `I` is the index in ArrayValue, where index 0 is the null array and index 1 belongs to type id
// 1.
template <std::size_t I>
Result<ArrayValue> read_array_at(std::size_t count, Reader& in, const DecodeLimits& l, int depth) {
  using V = std::variant_alternative_t<I, ArrayValue>;
  using E = typename V::value_type;
  constexpr std::size_t width = fixed_width<E>();
  V list;
  if constexpr (width != 0) {
    // Rejects an impossible count before memory is taken. Dividing avoids an overflow that count *
    // width could have: with 10 bytes left and 8-byte elements, 10 / 8 = 1, so a count of 2 is
    // truncated input.
    if (in.remaining() / width < count) return std::unexpected(CodecError::truncated());
    // Numbers are copied as one block, which relies on the host storing them in the little-endian
    // layout of the wire. Boolean stays on the loop below, because its bytes must be checked one
    // by one.
    if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, bool>) {
      list.resize(count);
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (count) std::memcpy(list.data(), in.current(), count * width);
      (void)in.skip(count * width);
      return ArrayValue{std::in_place_index<I>, std::move(list)};
    }
  }
  // An inflated count costs no memory: at most one slot per remaining byte is reserved.
  list.reserve(std::min(count, in.remaining() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    auto v = read_elem(in, l, depth, Tag<E>{});
    if (!v) return std::unexpected(v.error());
    list.push_back(std::move(*v));
  }
  return ArrayValue{std::in_place_index<I>, std::move(list)};
}

// The shift by one steps over the null array at index 0. For type id 6, slot 5 of this table is
// the reader for ArrayValue alternative 6, while slot 5 of the scalar table reads ScalarValue
// alternative 5.
template <std::size_t... I>
constexpr auto array_readers(std::index_sequence<I...>) {
  return std::array<Result<ArrayValue> (*)(std::size_t, Reader&, const DecodeLimits&, int), sizeof...(I)>{
      &read_array_at<I + 1>...};
}
template <std::size_t... I>
constexpr auto scalar_into_readers(std::index_sequence<I...>) {
  return std::array<Status (*)(Reader&, ScalarValue&, const DecodeLimits&, int), sizeof...(I)>{
      &read_scalar_into_at<I>...};
}
// One entry for each type id from 1 to 25. The index is not checked at the call, so callers test
// the id first and then subtract one.
constexpr auto kScalarIntoReaders = scalar_into_readers(std::make_index_sequence<25>{});
constexpr auto kArrayReaders = array_readers(std::make_index_sequence<25>{});

}  // namespace

Result<ExtensionObject> read_extension_object(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string) {
  auto type_id = read_node_id(in, max_byte_string, max_string);
  if (!type_id) return std::unexpected(type_id.error());
  auto enc = in.u8();
  if (!enc) return std::unexpected(enc.error());
  // The encoding byte is 0 for no body, or 1 or 2 for a body; checking it here keeps the cast
  // below within those values.
  if (*enc > 2) return std::unexpected(CodecError::invalid_length(*enc));
  ExtensionObject out{std::move(*type_id), {}, static_cast<ExtensionObjectEncoding>(*enc)};
  // With encoding 0 the object ends here: not even a length follows, so reading on would consume
  // the next field.
  if (*enc == 0) return out;
  auto body = read_byte_string(in, max_byte_string);
  if (!body) return std::unexpected(body.error());
  out.body = std::move(*body);
  return out;
}

Status write_extension_object(Buffer& out, const ExtensionObject& object) {
  if (auto s = write_node_id(out, object.type_id); !s) return s;
  put_u8(out, static_cast<std::uint8_t>(object.encoding));
  if (object.encoding == ExtensionObjectEncoding::None) {
    // The reader stops after encoding 0, so body bytes written here would be taken for whatever
    // comes next. A body with this encoding is therefore refused.
    if (object.body) return std::unexpected(CodecError::invalid_length(0));
    return {};
  }
  return write_string(out, object.body);
}

Result<ScalarValue> read_variant_scalar(std::uint8_t type_id, Reader& in, const DecodeLimits& limits, int depth) {
  if (type_id < 1 || type_id > 25) return std::unexpected(CodecError::invalid_length(type_id));
  ScalarValue v;
  if (auto s = kScalarIntoReaders[type_id - 1](in, v, limits, depth); !s) return std::unexpected(s.error());
  return v;
}

// Reads the elements alone; the count has already been taken from the input by the caller.
Result<ArrayValue> read_variant_array(std::uint8_t type_id, std::size_t count, Reader& in, const DecodeLimits& limits,
                                      int depth) {
  if (count > limits.max_array) return std::unexpected(CodecError::too_large());
  if (type_id < 1 || type_id > 25) {
    // With no elements there is nothing to decode, so an id outside the table gives the null
    // array. With elements the same id is an error.
    if (count == 0) return ArrayValue{NullArray{}};
    return std::unexpected(CodecError::invalid_length(type_id));
  }
  return kArrayReaders[type_id - 1](count, in, limits, depth);
}

Result<Variant> read_variant(Reader& in, const DecodeLimits& limits, int depth) {
  Variant v;
  if (auto s = read_variant_into(in, v, limits, depth); !s) return std::unexpected(s.error());
  return v;
}

// Decodes into an existing Variant, replacing what it held. The encoding byte has the type id in
// its low six bits, 0x80 for an array and 0x40 for dimensions after the elements: 0x06 is an
// Int32, 0x86 an Int32 array and 0xC6 an Int32 matrix.
Status read_variant_into(Reader& in, Variant& out, const DecodeLimits& limits, int depth) {
  // Tested before a byte is read, so hostile or mistaken nesting stops at a fixed recursion depth.
  if (depth > kMaxNestingDepth) return std::unexpected(CodecError::too_large());
  auto enc = in.u8();
  if (!enc) return std::unexpected(enc.error());
  if (*enc == 0) {
    out.value.emplace<std::monostate>();
    return {};
  }
  const std::uint8_t type_id = *enc & 0x3F;
  if (!(*enc & 0x80)) {
    if (type_id < 1 || type_id > 25) return std::unexpected(CodecError::invalid_length(type_id));
    // emplace runs before the reader does. If the read fails, the earlier contents are gone and
    // `out` holds a default scalar.
    return kScalarIntoReaders[type_id - 1](in, out.value.emplace<ScalarValue>(), limits, depth);
  }
  auto count = in.i32();
  if (!count) return std::unexpected(count.error());
  // -1 is the one negative count allowed and means a null array. The sign is tested before the
  // cast, which would turn a negative count into a huge one.
  if (*count < -1 || (*count >= 0 && static_cast<std::uint64_t>(*count) > limits.max_array))
    return std::unexpected(CodecError::invalid_length(*count));
  // Stays null for a count of -1, whereas a count of 0 with a valid type id yields an empty array
  // that still knows its element type.
  ArrayValue values{NullArray{}};
  if (*count >= 0) {
    auto a = read_variant_array(type_id, static_cast<std::size_t>(*count), in, limits, depth);
    if (!a) return std::unexpected(a.error());
    values = std::move(*a);
  }
  if (!(*enc & 0x40)) {
    out.value.emplace<ArrayValue>(std::move(values));
    return {};
  }

  auto ndims = in.i32();
  if (!ndims) return std::unexpected(ndims.error());
  if (*ndims <= 0 || static_cast<std::uint64_t>(*ndims) > limits.max_array)
    return std::unexpected(CodecError::invalid_length(*ndims));
  std::vector<std::int32_t> dims;
  // The reservation follows the input that is left, not the claimed number: 1000 dimensions with 8
  // bytes remaining reserve 8 / 4 + 1 = 3 slots, and the loop then fails at the third read.
  dims.reserve(std::min<std::size_t>(*ndims, in.remaining() / 4 + 1));
  // Starts at 1, the neutral value for a product. The overflow test matters because a wrapped
  // product could happen to equal the element count.
  std::uint64_t product = 1;
  for (std::int32_t i = 0; i < *ndims; ++i) {
    auto d = in.i32();
    if (!d) return std::unexpected(d.error());
    if (*d < 0) return std::unexpected(CodecError::invalid_length(*d));
    if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(*d), &product))
      return std::unexpected(CodecError::too_large());
    dims.push_back(*d);
  }
  // The dimensions must account for the elements exactly: 2 and 3 need six values. A dimension of
  // 0 makes the product 0 and fits an array without elements.
  if (product != array_length(values))
    return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(static_cast<std::uint32_t>(product))));
  out.value.emplace<Matrix>(Matrix{std::move(values), std::move(dims)});
  return {};
}

// Writes the value without its type byte, which write_variant puts out beforehand.
Status write_variant_scalar(Buffer& out, const ScalarValue& v, const DecodeLimits& limits, int depth) {
  return std::visit([&](const auto& x) { return write_elem(out, x, limits, depth); }, v);
}

// Writes elements with neither type byte nor count, so the caller must have written both. The
// limit is tested again for callers that come here directly.
Status write_variant_array(Buffer& out, const ArrayValue& v, const DecodeLimits& limits, int depth) {
  if (array_length(v) > limits.max_array) return std::unexpected(CodecError::too_large());
  return std::visit(
      [&](const auto& list) -> Status {
        using L = std::decay_t<decltype(list)>;
        if constexpr (std::is_same_v<L, NullArray>) {
          return {};
        } else {
          using E = typename L::value_type;
          if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, bool>) {
            const auto n = out.size();
            // The size is saved first and data() is taken after the resize, since growing the
            // buffer may move its storage.
            out.resize(n + list.size() * sizeof(E));
            if (!list.empty()) std::memcpy(out.data() + n, list.data(), list.size() * sizeof(E));
          } else {
            for (const auto& e : list)
              if (auto s = write_elem(out, e, limits, depth); !s) return s;
          }
          return {};
        }
      },
      v);
}

// Mirrors read_variant_into: the encoding byte, the count, the elements and then the dimensions.
// The switch follows the alternative order null, scalar, array, matrix.
Status write_variant(Buffer& out, const Variant& v, const DecodeLimits& limits, int depth) {
  if (depth > kMaxNestingDepth) return std::unexpected(CodecError::too_large());
  switch (v.value.index()) {
    case 0:
      put_u8(out, 0);
      return {};
    case 1: {
      const auto& s = std::get<ScalarValue>(v.value);
      // Numbers with their type byte in one step: the common case of attribute values.
      if (const auto* d = std::get_if<double>(&s)) {
        // Nine bytes are one for type id 11 and eight for the Double; the Int32 case below needs 1
        // + 4 = 5 with type id 6.
        store(store<std::uint8_t>(grow(out, 9), 11), *d);
        return {};
      }
      if (const auto* i = std::get_if<std::int32_t>(&s)) {
        store(store<std::uint8_t>(grow(out, 5), 6), *i);
        return {};
      }
      put_u8(out, type_id_of(s));
      return write_variant_scalar(out, s, limits, depth);
    }
    case 2: {
      const auto& a = std::get<ArrayValue>(v.value);
      // A null array has no element type, so the type bits stay 0. The reader accepts this because
      // it does not look at the id when the count is -1.
      if (a.index() == 0) {
        put_u8(out, 0x80);
        put<std::int32_t>(out, -1);
        return {};
      }
      const auto n = array_length(a);
      // The count travels as an Int32, so it must fit one whatever the configured limit allows.
      if (n > kMaxInt32 || n > limits.max_array) return std::unexpected(CodecError::too_large());
      put_u8(out, static_cast<std::uint8_t>(type_id_of(a) | 0x80));
      put<std::int32_t>(out, static_cast<std::int32_t>(n));
      return write_variant_array(out, a, limits, depth);
    }
    default: {
      const auto& m = std::get<Matrix>(v.value);
      const auto n = array_length(m.values);
      if (n > kMaxInt32 || n > limits.max_array) return std::unexpected(CodecError::too_large());
      // The shape is checked in full before the encoding byte goes out, so a matrix refused for
      // its shape adds no bytes here. Without dimensions the product would stay 1 and a
      // one-element matrix would pass, though the reader rejects a dimension count of 0.
      if (m.dimensions.empty()) return std::unexpected(CodecError::too_large());
      std::uint64_t product = 1;
      for (auto d : m.dimensions) {
        if (d < 0) return std::unexpected(CodecError::invalid_length(d));
        if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(d), &product))
          return std::unexpected(CodecError::too_large());
      }
      if (product != n) return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(n)));
      // Null values offer no type id for the encoding byte, even when a dimension of 0 makes the
      // product match.
      if (m.values.index() == 0) return std::unexpected(CodecError::invalid_length(-1));
      put_u8(out, static_cast<std::uint8_t>(type_id_of(m.values) | 0xC0));
      put<std::int32_t>(out, static_cast<std::int32_t>(n));
      if (auto s = write_variant_array(out, m.values, limits, depth); !s) return s;
      put<std::int32_t>(out, static_cast<std::int32_t>(m.dimensions.size()));
      for (auto d : m.dimensions) put<std::int32_t>(out, d);
      return {};
    }
  }
}

Result<DataValue> read_data_value(Reader& in, const DecodeLimits& limits, int depth) {
  DataValue dv;
  if (auto s = read_data_value_into(in, dv, limits, depth); !s) return std::unexpected(s.error());
  return dv;
}

// Decodes into an existing DataValue, which may hold an earlier sample. Fields absent from the
// mask are cleared so that old values do not show through. After an error `dv` may be partly
// overwritten.
Status read_data_value_into(Reader& in, DataValue& dv, const DecodeLimits& limits, int depth) {
  auto mask = in.u8();
  if (!mask) return std::unexpected(mask.error());
  // Six bits name fields. A higher bit would announce something this reader cannot skip, leaving
  // it out of step with the input.
  if (*mask > 0x3F) return std::unexpected(CodecError::invalid_length(*mask));
  if (*mask & 0x01) {
    if (auto s = read_variant_into(in, dv.value, limits, depth); !s) return s;
  } else if (!dv.value.is_null()) {
    dv.value.value.emplace<std::monostate>();
  }
  dv.status = {};
  dv.source_timestamp.reset();
  dv.source_picoseconds.reset();
  dv.server_timestamp.reset();
  dv.server_picoseconds.reset();
  auto picoseconds = [&]() -> Result<std::uint16_t> {
    auto p = in.u16();
    if (p && *p >= 10'000) return std::unexpected(CodecError::invalid_length(*p));
    return p;
  };
  if (*mask & 0x02) {
    auto v = in.u32();
    if (!v) return std::unexpected(v.error());
    dv.status = StatusCode{*v};
  }
  if (*mask & 0x04) {
    auto v = in.i64();
    if (!v) return std::unexpected(v.error());
    dv.source_timestamp = DateTime{*v};
  }
  // The fields do not follow the numeric order of the mask bits: source picoseconds, 0x10, come
  // before the server timestamp, 0x08. write_tail uses the same order, and the two must change
  // together.
  if (*mask & 0x10) {
    auto p = picoseconds();
    if (!p) return std::unexpected(p.error());
    dv.source_picoseconds = *p;
  }
  if (*mask & 0x08) {
    auto v = in.i64();
    if (!v) return std::unexpected(v.error());
    dv.server_timestamp = DateTime{*v};
  }
  if (*mask & 0x20) {
    auto p = picoseconds();
    if (!p) return std::unexpected(p.error());
    dv.server_picoseconds = *p;
  }
  return {};
}

Status write_data_value(Buffer& out, const DataValue& v, const DecodeLimits& limits, int depth) {
  // Tested before the mask is written, so a refused DataValue adds no bytes. The largest value
  // allowed is 9999.
  if ((v.source_picoseconds && *v.source_picoseconds >= 10'000) ||
      (v.server_picoseconds && *v.server_picoseconds >= 10'000))
    return std::unexpected(CodecError::invalid_length(-2));
  // A status of zero is left out, and read_data_value_into restores it by resetting the status.
  const std::uint8_t mask = (v.value.is_null() ? 0 : 0x01) | (v.status.value != 0 ? 0x02 : 0) |
                            (v.source_timestamp ? 0x04 : 0) | (v.server_timestamp ? 0x08 : 0) |
                            (v.source_picoseconds ? 0x10 : 0) | (v.server_picoseconds ? 0x20 : 0);
  // The fixed fields after the value.
  const std::size_t tail = (mask & 0x02 ? 4 : 0) + (v.source_timestamp ? 8 : 0) + (v.source_picoseconds ? 2 : 0) +
                           (v.server_timestamp ? 8 : 0) + (v.server_picoseconds ? 2 : 0);
  const auto write_tail = [&v, mask](std::uint8_t* at) {
    if (mask & 0x02) at = store<std::uint32_t>(at, v.status.value);
    if (v.source_timestamp) at = store<std::int64_t>(at, v.source_timestamp->ticks);
    if (v.source_picoseconds) at = store<std::uint16_t>(at, *v.source_picoseconds);
    if (v.server_timestamp) at = store<std::int64_t>(at, v.server_timestamp->ticks);
    if (v.server_picoseconds) store<std::uint16_t>(at, *v.server_picoseconds);
  };
  // A Double or Int32 (what most samples and attribute values hold): the mask, the number with its
  // type byte and the fields after it in one step.
  if (const auto* s = v.value.scalar(); s && depth <= kMaxNestingDepth) {
    if (const auto* d = std::get_if<double>(s)) {
      // Ten bytes are the mask, the type byte and the eight of the Double; with a tail of 20 the
      // buffer grows by 30 at once. The Int32 case has 1 + 1 + 4 = 6 in front of the tail.
      write_tail(store(store<std::uint8_t>(store(grow(out, 10 + tail), mask), 11), *d));
      return {};
    }
    if (const auto* i = std::get_if<std::int32_t>(s)) {
      write_tail(store(store<std::uint8_t>(store(grow(out, 6 + tail), mask), 6), *i));
      return {};
    }
  }
  put_u8(out, mask);
  if (mask & 0x01)
    if (auto s = write_variant(out, v.value, limits, depth); !s) return s;
  if (tail != 0) write_tail(grow(out, tail));
  return {};
}

// Recurses once per inner info, adding one to the depth, so a long chain ends in an error at the
// nesting limit.
Result<DiagnosticInfo> read_diagnostic_info(Reader& in, std::uint64_t max_string, int depth) {
  if (depth > kMaxNestingDepth || in.remaining() == 0) return std::unexpected(CodecError::too_large());
  // Dereferencing without a check is valid because the test above ensures that a byte remains.
  const std::uint8_t mask = *in.u8();
  // The top bit names no field; what it announced could not be skipped, so it is an error.
  if (mask & 0x80) return std::unexpected(CodecError::invalid_length(mask));
  DiagnosticInfo info;
  std::optional<std::int32_t>* ints[] = {&info.symbolic_id, &info.namespace_uri, &info.locale, &info.localized_text};
  for (int bit = 0; bit < 4; ++bit) {
    if (!(mask & (1u << bit))) continue;
    auto v = in.i32();
    if (!v) return std::unexpected(v.error());
    *ints[bit] = *v;
  }
  if (mask & 0x10) {
    auto s = read_string(in, max_string);
    if (!s) return std::unexpected(s.error());
    info.additional_info = std::move(*s);
  }
  if (mask & 0x20) {
    auto s = in.u32();
    if (!s) return std::unexpected(s.error());
    info.inner_status_code = StatusCode{*s};
  }
  // The inner info is the last field of its parent, which lets the writer produce the same bytes
  // with a plain loop.
  if (mask & 0x40) {
    auto inner = read_diagnostic_info(in, max_string, depth + 1);
    if (!inner) return std::unexpected(inner.error());
    info.inner_diagnostic_info = Box<DiagnosticInfo>{std::move(*inner)};
  }
  return info;
}

Status write_diagnostic_info(Buffer& out, const DiagnosticInfo& info, int depth) {
  // Iterative over the chain: its length is bounded by the depth test, not by the stack.
  for (const DiagnosticInfo* level = &info; level; level = level->inner_diagnostic_info.get(), ++depth) {
    if (depth > kMaxNestingDepth) return std::unexpected(CodecError::too_large());
    const auto& d = *level;
    // Bit 0x40 announces a further level, and the loop then writes it directly after this one's
    // fields. Both follow from the same pointer, so mask and content agree.
    const std::uint8_t mask = (d.symbolic_id ? 0x01 : 0) | (d.namespace_uri ? 0x02 : 0) | (d.locale ? 0x04 : 0) |
                              (d.localized_text ? 0x08 : 0) | (d.additional_info ? 0x10 : 0) |
                              (d.inner_status_code ? 0x20 : 0) | (d.inner_diagnostic_info ? 0x40 : 0);
    put_u8(out, mask);
    for (const auto* f : {&d.symbolic_id, &d.namespace_uri, &d.locale, &d.localized_text})
      if (*f) put<std::int32_t>(out, **f);
    if (d.additional_info)
      if (auto s = write_required_string(out, *d.additional_info); !s) return s;
    if (d.inner_status_code) put<std::uint32_t>(out, d.inner_status_code->value);
  }
  return {};
}

}  // namespace binary
}  // namespace velk::opcua
