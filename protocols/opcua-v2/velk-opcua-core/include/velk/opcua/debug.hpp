// One-line text renderings of every built-in value ("Scalar(Int32(-5))", "Numeric { namespace: 0,
// identifier: 85 }"), shown to people in the simulator's value display and to OPC UA clients in the
// source names of conditions. Each function appends to `out`; rendering never fails.
#pragma once

#include "velk/opcua/variant.hpp"

#include <string>

namespace velk::opcua::debug {

void fmt_variant(std::string& out, const Variant& v);
void fmt_scalar(std::string& out, const ScalarValue& v);
void fmt_array(std::string& out, const ArrayValue& v);
void fmt_matrix(std::string& out, const Matrix& m);
void fmt_node_id(std::string& out, const NodeId& id);
void fmt_expanded_node_id(std::string& out, const ExpandedNodeId& id);
void fmt_qualified_name(std::string& out, const QualifiedName& name);
void fmt_localized_text(std::string& out, const LocalizedText& text);
void fmt_extension_object(std::string& out, const ExtensionObject& object);
void fmt_data_value(std::string& out, const DataValue& value);
void fmt_diagnostic_info(std::string& out, const DiagnosticInfo& info);
void fmt_status_code(std::string& out, StatusCode code);
void fmt_date_time(std::string& out, DateTime time);

// Leaves: shortest round-trip digits, positional from 1e-4 up to 1e16, scientific outside.
void fmt_double(std::string& out, double v);
void fmt_float(std::string& out, float v);
// A quoted text with \" \\ \t \r \n \0 and \u{..} escapes.
void fmt_text(std::string& out, std::string_view text);
// b"..." with \x.. escapes for bytes outside printable ASCII.
void fmt_bytes(std::string& out, std::span<const std::uint8_t> bytes);

// The same renderings as owned texts.
std::string text(const Variant& v);
std::string text(const ScalarValue& v);
std::string text(const ArrayValue& v);
std::string text(const Matrix& m);
std::string text(const NodeId& id);
std::string text(const ExpandedNodeId& id);
std::string text(const ExtensionObject& object);
std::string text(const DataValue& value);
std::string text(const DiagnosticInfo& info);

}  // namespace velk::opcua::debug
