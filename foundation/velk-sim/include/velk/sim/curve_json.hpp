// The JSON form of the curves, written once for every project format: an internally tagged
// object, {"kind":"sine","period_ms":1000,"amplitude":1,"offset":0}, with the format's key casing
// ("periodMs" in camel case). The parameters stand in the order of their records.
//
//   template <> struct velk::json::Codec<DltSimulation> {
//     static Result<void> read(const Value& v, DltSimulation& out) {
//       return sim::read_curve(v, out, {"Simulation", sim::KeyCase::Snake});
//     }
//     static void write(Writer& w, const DltSimulation& c) { sim::write_curve(w, c, sim::KeyCase::Snake); }
//   };
//
// A curve's values go through their own codecs (a Modbus constant holds a register value, with
// the project's codec for it), so instantiate these where those codecs are declared.
#pragma once

#include "velk/sim/curve.hpp"

#include <velk/json/map.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

namespace velk::sim {

// One parameter of a curve record: its key in both casings and the member it fills.
template <class C, class M>
struct Param {
  std::string_view snake;
  std::string_view camel;
  M C::*member;

  std::string_view key(KeyCase keys) const { return keys == KeyCase::Snake ? snake : camel; }
};

template <class C, class M>
constexpr Param<C, M> param(std::string_view snake, std::string_view camel, M C::*member) {
  return {snake, camel, member};
}
template <class C, class M>
constexpr Param<C, M> param(std::string_view key, M C::*member) {
  return {key, key, member};
}

// The parameters of each curve record, in record order: `list` is a tuple of Param.
template <class C>
struct CurveParams;

template <class V>
struct CurveParams<ConstantOf<V>> {
  static constexpr auto list = std::tuple{param("value", &ConstantOf<V>::value)};
};
template <>
struct CurveParams<Sine> {
  static constexpr auto list = std::tuple{param("period_ms", "periodMs", &Sine::period_ms),
                                          param("amplitude", &Sine::amplitude), param("offset", &Sine::offset)};
};
template <class N>
struct CurveParams<RampOf<N>> {
  static constexpr auto list =
      std::tuple{param("min", &RampOf<N>::min), param("max", &RampOf<N>::max), param("step", &RampOf<N>::step),
                 param("period_ms", "periodMs", &RampOf<N>::period_ms)};
};
template <class V>
struct CurveParams<PulseOf<V>> {
  static constexpr auto list =
      std::tuple{param("on", &PulseOf<V>::on), param("off", &PulseOf<V>::off),
                 param("period_ms", "periodMs", &PulseOf<V>::period_ms), param("duty", &PulseOf<V>::duty)};
};
template <class N>
struct CurveParams<RandomOf<N>> {
  static constexpr auto list =
      std::tuple{param("seed", &RandomOf<N>::seed), param("min", &RandomOf<N>::min), param("max", &RandomOf<N>::max)};
};
template <class N>
struct CurveParams<RandomWalkOf<N>> {
  static constexpr auto list =
      std::tuple{param("seed", &RandomWalkOf<N>::seed), param("min", &RandomWalkOf<N>::min),
                 param("max", &RandomWalkOf<N>::max), param("max_step", "maxStep", &RandomWalkOf<N>::max_step)};
};
template <>
struct CurveParams<SineBetween> {
  static constexpr auto list = std::tuple{param("min", &SineBetween::min), param("max", &SineBetween::max),
                                          param("period_s", "periodS", &SineBetween::period_s)};
};
template <>
struct CurveParams<Gradient> {
  static constexpr auto list = std::tuple{param("min", &Gradient::min), param("max", &Gradient::max),
                                          param("rate_per_s", "ratePerS", &Gradient::rate_per_s)};
};
template <>
struct CurveParams<OnOff> {
  static constexpr auto list = std::tuple{param("on_s", "onS", &OnOff::on_s), param("off_s", "offS", &OnOff::off_s)};
};
template <>
struct CurveParams<Noise> {
  static constexpr auto list =
      std::tuple{param("min", &Noise::min), param("max", &Noise::max), param("period_s", "periodS", &Noise::period_s)};
};

// Calls f(param, value) for each parameter of a curve record, in order.
template <class C, class F>
void for_each_param(const C& curve, F&& f) {
  std::apply([&](const auto&... p) { (f(p, curve.*(p.member)), ...); }, CurveParams<C>::list);
}

// How a project format reads its curves.
struct CurveFormat {
  std::string_view name;  // the variant's name in the reader's messages ("Simulation")
  KeyCase keys = KeyCase::Snake;
  // A case may also be named by its index, and a tag given twice is refused before either value
  // is looked at: how the Modbus project reads every tagged record.
  bool by_index = false;
};

namespace detail {

// The kind words of a curve variant's alternatives in the given casing, as the tag reader wants them.
template <class... C>
std::span<const std::string_view> kind_words(KeyCase keys) {
  static const std::array<std::string_view, sizeof...(C)> snake{kind_word(C::kKind, KeyCase::Snake)...};
  static const std::array<std::string_view, sizeof...(C)> camel{kind_word(C::kKind, KeyCase::Camel)...};
  return keys == KeyCase::Snake ? std::span<const std::string_view>(snake) : std::span<const std::string_view>(camel);
}

template <class K, class Variant>
json::Result<void> read_case(json::Tagged& t, Variant& out, KeyCase keys) {
  K c{};
  json::Fields fields = t.fields(kind_type_name(K::kKind));
  std::apply(
      [&](const auto&... p) {
        (
            [&] {
              fields.required(p.key(keys), c.*(p.member));
              if (keys == KeyCase::CamelOrSnake && p.snake != p.camel) fields.alias(p.snake);
            }(),
            ...);
      },
      CurveParams<K>::list);
  if (auto r = fields.read(); !r) return r;
  out = std::move(c);
  return {};
}

}  // namespace detail

template <class... C>
json::Result<void> read_curve(const json::Value& v, std::variant<C...>& out, const CurveFormat& format) {
  using Variant = std::variant<C...>;
  json::Tagged t(format.name, "kind", detail::kind_words<C...>(format.keys));
  if (format.by_index) {
    if (const json::Object* o = v.as_object()) {
      if (std::count_if(o->begin(), o->end(), [](const json::Member& m) { return m.key == "kind"; }) > 1)
        return std::unexpected(json::duplicate_field("kind"));
    }
    t.with_index();
  }
  auto which = t.read(v);
  if (!which) return std::unexpected(std::move(which.error()));
  using Reader = json::Result<void> (*)(json::Tagged&, Variant&, KeyCase);
  static constexpr Reader kReaders[] = {&detail::read_case<C, Variant>...};
  return kReaders[*which](t, out, format.keys);
}

template <class... C>
void write_curve(json::Writer& w, const std::variant<C...>& curve, KeyCase keys) {
  std::visit(
      [&]<class K>(const K& c) {
        json::begin_tagged(w, "kind", kind_word(K::kKind, keys));
        for_each_param(c, [&](const auto& p, const auto& value) { json::put_field(w, p.key(keys), value); });
        w.end_object();
      },
      curve);
}

}  // namespace velk::sim
