/*
 * Appends a readable text form of OPC UA values to a caller's string, with type names, braces
 * around fields, and Some(...) or None for optional ones. The formatters call one another along
 * the shape of the value: a variant chooses scalar, array or matrix, and Leaf passes each element
 * to the formatter of its own type, which may lead back to a variant. The output string is all
 * they share, so the order of the calls is the order of the text. The text overloads at the end
 * run one formatter on a fresh string.
 */
#include "velk/opcua/debug.hpp"

#include <velk/json/decimal.hpp>

#include <charconv>
#include <cmath>

namespace velk::opcua::debug {
namespace {

// Indexed by the position of the alternative in ScalarValue, so the order here must follow that
// type: 0 is Boolean, 11 is String. Arrays use the same names shifted by one, see fmt_array.
constexpr std::string_view kKindNames[] = {
    "Boolean",         "SByte",      "Byte",    "Int16",          "UInt16",     "Int32",         "UInt32",
    "Int64",           "UInt64",     "Float",   "Double",         "String",     "DateTime",      "Guid",
    "ByteString",      "XmlElement", "NodeId",  "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText",
    "ExtensionObject", "DataValue",  "Variant", "DiagnosticInfo",
};

template <class T>
void fmt_int(std::string& out, T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and ec needs no check. Byte-sized integers print as numbers, not as
  // characters.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// Shortest round-trip digits of v, positional inside [1e-4, 1e16) with ".0" on whole values,
// scientific outside.
template <class F>
void fmt_floating(std::string& out, F v) {
  const F a = std::fabs(v);
  // Zero needs its own test because it lies below 1e-4 and would otherwise go to the scientific
  // branch; infinities and NaN are also kept away from the digit code.
  if (!std::isfinite(v) || a == 0 || (a >= F(1e-4) && a < F(1e16))) {
    json::append_plain_decimal(out, v, json::WholeNumber::PointZero);
    return;
  }
  // The point counts the digits before the decimal point, hence the exponent is one less: 1.5e20
  // has digits 15 and point 21 and prints as 1.5e20, while 1e-5 has a single digit, point -4, and
  // prints without a fraction.
  const json::ShortestDigits d = json::shortest_digits(v);
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  fmt_int(out, d.point - 1);
}

// Code points escaped as \u{..}: controls, separators, invisible formatting and combining marks.
bool escaped_code_point(char32_t c) {
  // Besides the control ranges this takes in the soft hyphen, U+00AD. Tab, line feed, carriage
  // return and NUL get their short escapes in fmt_text before they can reach this test.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD) return true;
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
      (c >= 0x610 && c <= 0x61A) || (c >= 0x64B && c <= 0x65F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
      (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F))
    return true;  // combining marks
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB))
    return true;  // zero-width, separators, bidirectional and other formatting
  // The mask matches the last two code points of every plane: both 0x1FFFE and 0x1FFFF give
  // 0xFFFE. Everything from 0xF0000 up is escaped without a closer look.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
    return true;  // private use and noncharacters
  return false;
}

// Keeps null and empty apart: null gives None, an empty string gives Some("").
void fmt_optional_text(std::string& out, const String& s) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  fmt_text(out, *s);
  out.push_back(')');
}

void fmt_optional_bytes(std::string& out, const ByteString& b) {
  if (!b) {
    out += "None";
    return;
  }
  out += "Some(";
  fmt_bytes(out, b->span());
  out.push_back(')');
}

template <class T>
void fmt_optional_int(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  fmt_int(out, *v);
  out.push_back(')');
}

// Lists the bytes in decimal in the order they are stored, not in the usual hyphenated hex form.
void fmt_guid(std::string& out, const Guid& g) {
  out.push_back('[');
  for (std::size_t i = 0; i < g.bytes.size(); ++i) {
    if (i) out += ", ";
    fmt_int(out, g.bytes[i]);
  }
  out.push_back(']');
}

// One value of a scalar or array element, without its kind name.
struct Leaf {
  // A reference, so a temporary Leaf can be passed to std::visit and its const operators still
  // append to the caller's string.
  std::string& out;
  // Chosen over the integral template, which bool would also satisfy, because a non-template wins
  // on an equal match. Without it bool would reach std::to_chars, whose bool overload is deleted.
  void operator()(bool v) const { out += v ? "true" : "false"; }
  template <class T>
  requires std::is_integral_v<T>
  void operator()(T v) const { fmt_int(out, v); }
  // Stays a float all the way, so the shortest digits are those of a float: 0.1f prints as 0.1,
  // where widening to double first would give 0.10000000149011612.
  void operator()(float v) const { fmt_float(out, v); }
  void operator()(double v) const { fmt_double(out, v); }
  void operator()(const String& v) const { fmt_optional_text(out, v); }
  void operator()(DateTime v) const { fmt_date_time(out, v); }
  void operator()(const Guid& v) const { fmt_guid(out, v); }
  void operator()(const ByteString& v) const { fmt_optional_bytes(out, v); }
  void operator()(const XmlElement& v) const { fmt_optional_bytes(out, v.bytes); }
  void operator()(const NodeId& v) const { fmt_node_id(out, v); }
  void operator()(const ExpandedNodeId& v) const { fmt_expanded_node_id(out, v); }
  void operator()(StatusCode v) const { fmt_status_code(out, v); }
  void operator()(const QualifiedName& v) const { fmt_qualified_name(out, v); }
  void operator()(const LocalizedText& v) const { fmt_localized_text(out, v); }
  void operator()(const ExtensionObject& v) const { fmt_extension_object(out, v); }
  void operator()(const DataValue& v) const { fmt_data_value(out, v); }
  void operator()(const Variant& v) const { fmt_variant(out, v); }
  void operator()(const DiagnosticInfo& v) const { fmt_diagnostic_info(out, v); }
  // Boxed elements are unwrapped here and print exactly like unboxed ones.
  void operator()(const Box<DataValue>& v) const { fmt_data_value(out, *v); }
  void operator()(const Box<Variant>& v) const { fmt_variant(out, *v); }
};

}  // namespace

void fmt_double(std::string& out, double v) { fmt_floating(out, v); }
void fmt_float(std::string& out, float v) { fmt_floating(out, v); }

void fmt_text(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Unsigned, since a plain char may be negative above 0x7F and would then pass the c < 0x80
    // test below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        // Continues the outer while loop, not the switch, and so skips the code point decoding
        // below.
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    // Texts are valid UTF-8 (the String reader checks it); decode one code point.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the continuation loop inside the text when a sequence is cut off at its end.
    if (i + len > text.size()) len = text.size() - i;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (escaped_code_point(cp)) {
      // Doubled braces are literal ones in a format string; the inner pair is the hex placeholder.
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Works byte by byte without decoding UTF-8, so the two bytes C3 A9, which fmt_text would copy as
// one letter, come out here as \xc3\xa9.
void fmt_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "b\"";
  for (auto b : bytes) {
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          out.push_back(static_cast<char>(b));
        } else {
          out += "\\x";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        }
    }
  }
  out.push_back('"');
}

// Prints the raw number in decimal, with no symbolic name.
void fmt_status_code(std::string& out, StatusCode code) {
  out += "StatusCode(";
  fmt_int(out, code.value);
  out.push_back(')');
}

void fmt_date_time(std::string& out, DateTime time) {
  out += "DateTime(";
  fmt_int(out, time.ticks);
  out.push_back(')');
}

void fmt_node_id(std::string& out, const NodeId& id) {
  // Must follow the order of the identifier's alternatives. A numeric 5 in namespace 2 prints as
  // Numeric { namespace: 2, identifier: 5 }; the kind name stands in place of the type name
  // NodeId.
  static constexpr std::string_view kKinds[] = {"Numeric", "String", "Guid", "ByteString"};
  out += kKinds[id.identifier.index()];
  out += " { namespace: ";
  fmt_int(out, id.namespace_index);
  out += ", identifier: ";
  // The last branch takes for granted that Bytes is the only alternative left; a fifth one would
  // make std::get throw and would need a name in kKinds too.
  if (const auto* n = std::get_if<std::uint32_t>(&id.identifier))
    fmt_int(out, *n);
  else if (const auto* s = std::get_if<std::string>(&id.identifier))
    fmt_text(out, *s);
  else if (const auto* g = std::get_if<Guid>(&id.identifier))
    fmt_guid(out, *g);
  else
    fmt_bytes(out, std::get<Bytes>(id.identifier).span());
  out += " }";
}

void fmt_expanded_node_id(std::string& out, const ExpandedNodeId& id) {
  out += "ExpandedNodeId { node_id: ";
  fmt_node_id(out, id.node_id);
  out += ", namespace_uri: ";
  fmt_optional_text(out, id.namespace_uri);
  out += ", server_index: ";
  fmt_int(out, id.server_index);
  out += " }";
}

void fmt_qualified_name(std::string& out, const QualifiedName& name) {
  out += "QualifiedName { namespace_index: ";
  fmt_int(out, name.namespace_index);
  out += ", name: ";
  fmt_text(out, name.name);
  out += " }";
}

void fmt_localized_text(std::string& out, const LocalizedText& text) {
  out += "LocalizedText { locale: ";
  fmt_optional_text(out, text.locale);
  out += ", text: ";
  fmt_optional_text(out, text.text);
  out += " }";
}

void fmt_extension_object(std::string& out, const ExtensionObject& object) {
  static constexpr std::string_view kEncodings[] = {"None", "Binary", "Xml"};
  out += "ExtensionObject { type_id: ";
  fmt_node_id(out, object.type_id);
  out += ", encoding: ";
  // The remainder keeps the index inside the table for an encoding outside the three named ones; a
  // value of 3 would print as None.
  out += kEncodings[static_cast<std::size_t>(object.encoding) % 3];
  out += ", body: ";
  fmt_optional_bytes(out, object.body);
  out += " }";
}

void fmt_data_value(std::string& out, const DataValue& value) {
  out += "DataValue { value: ";
  fmt_variant(out, value.value);
  out += ", status: ";
  fmt_status_code(out, value.status);
  out += ", source_timestamp: ";
  // Reduces the timestamp to its ticks first, so it prints as Some(123) and not as
  // Some(DateTime(123)).
  fmt_optional_int(out, value.source_timestamp ? std::optional(value.source_timestamp->ticks) : std::nullopt);
  out += ", source_picoseconds: ";
  fmt_optional_int(out, value.source_picoseconds);
  out += ", server_timestamp: ";
  fmt_optional_int(out, value.server_timestamp ? std::optional(value.server_timestamp->ticks) : std::nullopt);
  out += ", server_picoseconds: ";
  fmt_optional_int(out, value.server_picoseconds);
  out += " }";
}

void fmt_diagnostic_info(std::string& out, const DiagnosticInfo& info) {
  out += "DiagnosticInfo { symbolic_id: ";
  fmt_optional_int(out, info.symbolic_id);
  out += ", namespace_uri: ";
  fmt_optional_int(out, info.namespace_uri);
  out += ", locale: ";
  fmt_optional_int(out, info.locale);
  out += ", localized_text: ";
  fmt_optional_int(out, info.localized_text);
  out += ", additional_info: ";
  fmt_optional_text(out, info.additional_info);
  out += ", inner_status_code: ";
  fmt_optional_int(out, info.inner_status_code ? std::optional(info.inner_status_code->value) : std::nullopt);
  out += ", inner_diagnostic_info: ";
  // Recurses once for each nested level and ends at the first one without an inner value.
  if (info.inner_diagnostic_info) {
    out += "Some(";
    fmt_diagnostic_info(out, *info.inner_diagnostic_info);
    out.push_back(')');
  } else {
    out += "None";
  }
  out += " }";
}

void fmt_scalar(std::string& out, const ScalarValue& v) {
  out += kKindNames[v.index()];
  out.push_back('(');
  std::visit(Leaf{out}, v);
  out.push_back(')');
}

void fmt_array(std::string& out, const ArrayValue& v) {
  // Alternative 0 is the null array, which has no element kind. The others sit one place later
  // than in ScalarValue, so an array of Boolean has index 1 and takes kKindNames[0]. Two Int32
  // values print as Int32([1, 2]), and an empty but present array as Int32([]).
  if (v.index() == 0) {
    out += "Null";
    return;
  }
  out += kKindNames[v.index() - 1];
  out += "([";
  std::visit(
      [&](const auto& list) {
        // std::visit compiles this lambda for every alternative, and NullArray has nothing to
        // iterate, so its loop must be dropped at compile time.
        if constexpr (!std::is_same_v<std::decay_t<decltype(list)>, NullArray>) {
          bool first = true;
          for (const auto& e : list) {
            if (!first) out += ", ";
            first = false;
            // Iterating a vector<bool> may hand out a proxy object; the conversion makes sure that
            // the bool overload of Leaf is picked.
            if constexpr (std::is_same_v<std::decay_t<decltype(list)>, std::vector<bool>>)
              Leaf{out}(bool(e));
            else
              Leaf{out}(e);
          }
        }
      },
      v);
  out += "])";
}

// The values are printed flat, in stored order, followed by the dimensions; the two are not
// checked against each other.
void fmt_matrix(std::string& out, const Matrix& m) {
  out += "Matrix { values: ";
  fmt_array(out, m.values);
  out += ", dimensions: [";
  for (std::size_t i = 0; i < m.dimensions.size(); ++i) {
    if (i) out += ", ";
    fmt_int(out, m.dimensions[i]);
  }
  out += "] }";
}

// An Int32 of 5 becomes Scalar(Int32(5)). An empty variant prints Null and returns early, because
// the closing parenthesis at the end belongs to the other three cases; a variant holding a null
// array prints Array(Null).
void fmt_variant(std::string& out, const Variant& v) {
  if (const auto* s = v.scalar()) {
    out += "Scalar(";
    fmt_scalar(out, *s);
  } else if (const auto* a = v.array()) {
    out += "Array(";
    fmt_array(out, *a);
  } else if (const auto* m = v.matrix()) {
    out += "Matrix(";
    fmt_matrix(out, *m);
  } else {
    out += "Null";
    return;
  }
  out.push_back(')');
}

// Defines one text overload for each type listed below; fn must append to a std::string& given
// first and take the value second.
#define VELK_DEBUG_TEXT(Type, fn)   \
  std::string text(const Type& v) { \
    std::string out;                \
    fn(out, v);                     \
    return out;                     \
  }
VELK_DEBUG_TEXT(Variant, fmt_variant)
VELK_DEBUG_TEXT(ScalarValue, fmt_scalar)
VELK_DEBUG_TEXT(ArrayValue, fmt_array)
VELK_DEBUG_TEXT(Matrix, fmt_matrix)
VELK_DEBUG_TEXT(NodeId, fmt_node_id)
VELK_DEBUG_TEXT(ExpandedNodeId, fmt_expanded_node_id)
VELK_DEBUG_TEXT(ExtensionObject, fmt_extension_object)
VELK_DEBUG_TEXT(DataValue, fmt_data_value)
VELK_DEBUG_TEXT(DiagnosticInfo, fmt_diagnostic_info)
#undef VELK_DEBUG_TEXT

}  // namespace velk::opcua::debug
