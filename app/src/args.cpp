#include "args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velk::app::args {

namespace {

std::string format_float(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, type_name));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(v, type_name));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, type_name));
}

std::string Reader::error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::expected<const Json*, std::string> Reader::member(std::string_view key, bool optional) const {
  if (!malformed_.empty())
    return std::unexpected(fmt::format("invalid args payload for command `{}`: {}", command_, malformed_));
  if (payload_ == nullptr) {
    return std::unexpected(error(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  if (payload_->is_object()) {
    auto it = payload_->find(key);
    if (it != payload_->end()) return &*it;
  }
  if (optional) return nullptr;
  return std::unexpected(error(key, fmt::format("command {} missing required key {}", command_, key)));
}

std::expected<std::string, std::string> Reader::text(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string()) return std::unexpected(error(key, invalid_type(**m, "a string")));
  return (*m)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Reader::optional_text(std::string_view key) const {
  auto m = member(key, true);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>{};
  if (!(*m)->is_string()) return std::unexpected(error(key, invalid_type(**m, "a string")));
  return std::optional<std::string>((*m)->get<std::string>());
}

std::expected<std::uint32_t, std::string> Reader::u32(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  auto n = read_unsigned(**m, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(error(key, n.error()));
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::uint16_t, std::string> Reader::u16(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  auto n = read_unsigned(**m, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return std::unexpected(error(key, n.error()));
  return static_cast<std::uint16_t>(*n);
}

std::expected<double, std::string> Reader::number(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_number()) return std::unexpected(error(key, invalid_type(**m, "f64")));
  return (*m)->get<double>();
}

std::expected<std::vector<std::uint8_t>, std::string> Reader::bytes(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_array()) return std::unexpected(error(key, invalid_type(**m, "a sequence")));
  std::vector<std::uint8_t> out;
  out.reserve((*m)->size());
  for (const auto& e : **m) {
    auto n = read_unsigned(e, 255, "u8");
    if (!n) return std::unexpected(error(key, n.error()));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

std::expected<Json, std::string> Reader::value(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  return **m;
}

json::Value exact_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return json::Value(v.get<bool>());
    case Json::value_t::number_unsigned:
      return json::Value(v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return json::Value(static_cast<long long>(v.get<std::int64_t>()));
    case Json::value_t::number_float:
      return json::Value(v.get<double>());
    case Json::value_t::string:
      return json::Value(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      json::Array out;
      out.reserve(v.size());
      for (const auto& e : v) out.push_back(exact_value(e));
      return json::Value(std::move(out));
    }
    case Json::value_t::object: {
      json::Object out;
      out.reserve(v.size());
      for (const auto& [key, e] : v.items()) out.push_back(key, exact_value(e));
      return json::Value(std::move(out));
    }
    default:
      return json::Value();
  }
}

}  // namespace velk::app::args
