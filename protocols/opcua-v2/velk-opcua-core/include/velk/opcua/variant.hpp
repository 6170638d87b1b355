// Values of any built-in type: Variant (null, scalar, array, matrix), ExtensionObject, DataValue and
// DiagnosticInfo, with their UA Binary readers and writers. Nesting is bounded by kMaxNestingDepth on
// every path, so no input can exhaust the stack.
#pragma once

#include "velk/opcua/node_id.hpp"

#include <memory>
#include <variant>
#include <vector>

namespace velk::opcua {

// A value held by reference with value semantics: copies are deep, equality compares content.
// Empty only after a move or when default-made for an optional member.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

enum class ExtensionObjectEncoding : std::uint8_t { None = 0, Binary = 1, Xml = 2 };

struct ExtensionObject {
  NodeId type_id;
  ByteString body;
  ExtensionObjectEncoding encoding = ExtensionObjectEncoding::None;

  // A binary body under the encoding id ns=0;i=type_id.
  static ExtensionObject binary(std::uint32_t ns0_type_id, Bytes body) {
    return {NodeId::numeric(0, ns0_type_id), std::move(body), ExtensionObjectEncoding::Binary};
  }
  bool operator==(const ExtensionObject&) const = default;
};

struct DiagnosticInfo {
  std::optional<std::int32_t> symbolic_id;
  std::optional<std::int32_t> namespace_uri;
  std::optional<std::int32_t> locale;
  std::optional<std::int32_t> localized_text;
  String additional_info;
  std::optional<StatusCode> inner_status_code;
  Box<DiagnosticInfo> inner_diagnostic_info;  // empty when absent

  bool empty() const {
    return !symbolic_id && !namespace_uri && !locale && !localized_text && !additional_info && !inner_status_code &&
           !inner_diagnostic_info;
  }
  bool operator==(const DiagnosticInfo&) const = default;
};

struct DataValue;
struct Variant;

// Built-in type ids 1..25, in the order of the alternatives (index = id - 1).
enum class BuiltinType : std::uint8_t {
  Boolean = 1,
  SByte,
  Byte,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float,
  Double,
  String,
  DateTime,
  Guid,
  ByteString,
  XmlElement,
  NodeId,
  ExpandedNodeId,
  StatusCode,
  QualifiedName,
  LocalizedText,
  ExtensionObject,
  DataValue,
  Variant,
  DiagnosticInfo,
};

using ScalarValue = std::variant<bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                                 std::uint32_t, std::int64_t, std::uint64_t, float, double, String, DateTime, Guid,
                                 ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName,
                                 LocalizedText, ExtensionObject, Box<DataValue>, Box<Variant>, DiagnosticInfo>;

// An array without elements whose element type was not kept (a null array, or an empty one of unknown type).
struct NullArray {
  bool operator==(const NullArray&) const = default;
};

// Typed lists; index = built-in type id, 0 is NullArray.
using ArrayValue = std::variant<
    NullArray, std::vector<bool>, std::vector<std::int8_t>, std::vector<std::uint8_t>, std::vector<std::int16_t>,
    std::vector<std::uint16_t>, std::vector<std::int32_t>, std::vector<std::uint32_t>, std::vector<std::int64_t>,
    std::vector<std::uint64_t>, std::vector<float>, std::vector<double>, std::vector<String>, std::vector<DateTime>,
    std::vector<Guid>, std::vector<ByteString>, std::vector<XmlElement>, std::vector<NodeId>,
    std::vector<ExpandedNodeId>, std::vector<StatusCode>, std::vector<QualifiedName>, std::vector<LocalizedText>,
    std::vector<ExtensionObject>, std::vector<DataValue>, std::vector<Variant>, std::vector<DiagnosticInfo>>;

inline std::uint8_t type_id_of(const ScalarValue& v) { return static_cast<std::uint8_t>(v.index() + 1); }
// 0 for NullArray.
inline std::uint8_t type_id_of(const ArrayValue& v) { return static_cast<std::uint8_t>(v.index()); }
// Element count; 0 for NullArray.
std::size_t array_length(const ArrayValue& v);

struct Matrix {
  ArrayValue values;
  std::vector<std::int32_t> dimensions;
  bool operator==(const Matrix&) const;
};

struct Variant {
  std::variant<std::monostate, ScalarValue, ArrayValue, Matrix> value;

  Variant() = default;
  Variant(ScalarValue s) : value(std::move(s)) {}
  Variant(ArrayValue a) : value(std::move(a)) {}
  Variant(Matrix m) : value(std::move(m)) {}

  bool is_null() const { return value.index() == 0; }
  const ScalarValue* scalar() const { return std::get_if<ScalarValue>(&value); }
  const ArrayValue* array() const { return std::get_if<ArrayValue>(&value); }
  const Matrix* matrix() const { return std::get_if<Matrix>(&value); }

  // True when an argument of this data type and value rank accepts the value: the data type is the
  // namespace-0 built-in type id of the value (of its elements), the rank -1 scalar, 1 array, or the
  // dimension count of a matrix. Null, element-less null arrays and Variants in a Variant (type 24,
  // the abstract BaseDataType) never match.
  static bool matches_argument(const NodeId& data_type, std::int32_t value_rank, const Variant& v);

  bool operator==(const Variant&) const;
};

struct DataValue {
  Variant value;
  StatusCode status;
  std::optional<DateTime> source_timestamp;
  std::optional<std::uint16_t> source_picoseconds;
  std::optional<DateTime> server_timestamp;
  std::optional<std::uint16_t> server_picoseconds;

  bool operator==(const DataValue&) const;
};

// The octets a value takes at the least once encoded: its texts, byte strings and identifiers, and
// the elements of its arrays (their own size for numbers, times, status codes and GUIDs, an octet for
// others). A lower bound, so that an answer refused for it could never have been sent.
std::size_t least_encoded_size(const Variant& v);
std::size_t least_encoded_size(const DataValue& v);
// The memory a copy of the value holds besides the DataValue itself: its texts, byte strings and
// identifiers, and its arrays' elements at their size in memory. Byte strings are counted although
// copies share them, so that budgets never count low.
std::size_t held_size(const Variant& v);
std::size_t held_size(const DataValue& v);
std::size_t held_size(const NodeId& id);
std::size_t held_size(const LocalizedText& text);

namespace binary {

Result<ExtensionObject> read_extension_object(Reader& in, std::uint64_t max_byte_string, std::uint64_t max_string);
Status write_extension_object(Buffer& out, const ExtensionObject& object);

Result<Variant> read_variant(Reader& in, const DecodeLimits& limits, int depth = 0);
// The same, into an existing value (no intermediate moves); `out` is unspecified after a failure.
Status read_variant_into(Reader& in, Variant& out, const DecodeLimits& limits, int depth = 0);
Result<ScalarValue> read_variant_scalar(std::uint8_t type_id, Reader& in, const DecodeLimits& limits, int depth);
Result<ArrayValue> read_variant_array(std::uint8_t type_id, std::size_t count, Reader& in, const DecodeLimits& limits,
                                      int depth);
Status write_variant(Buffer& out, const Variant& v, const DecodeLimits& limits, int depth = 0);
Status write_variant_scalar(Buffer& out, const ScalarValue& v, const DecodeLimits& limits, int depth);
Status write_variant_array(Buffer& out, const ArrayValue& v, const DecodeLimits& limits, int depth);

Result<DataValue> read_data_value(Reader& in, const DecodeLimits& limits, int depth = 0);
Status read_data_value_into(Reader& in, DataValue& out, const DecodeLimits& limits, int depth = 0);
Status write_data_value(Buffer& out, const DataValue& v, const DecodeLimits& limits, int depth = 0);

Result<DiagnosticInfo> read_diagnostic_info(Reader& in, std::uint64_t max_string, int depth = 0);
Status write_diagnostic_info(Buffer& out, const DiagnosticInfo& info, int depth = 0);

}  // namespace binary
}  // namespace velk::opcua
