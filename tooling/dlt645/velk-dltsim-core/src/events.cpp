#include "velk/dltsim/events.hpp"

#include <velk/json/writer.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace velk::dltsim {

namespace {

void put_octets(json::Writer& w, std::span<const std::uint8_t> raw) {
    w.begin_array();
    for (auto b : raw) w.number(static_cast<std::uint64_t>(b));
    w.end_array();
}

void put_optional(json::Writer& w, const std::optional<std::string>& s) {
    if (s) {
        w.string(*s);
    } else {
        w.null();
    }
}

std::string meter_text(const dlt645::MeterAddress& a, bool wide) {
    std::string out;
    for (int i = wide ? 5 : 3; i >= 0; --i) out += fmt::format("{:02X}", a.octets[static_cast<std::size_t>(i)]);
    return out;
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

double phase(std::uint64_t t, std::uint64_t period) {
    return static_cast<double>(t % period) / static_cast<double>(period);
}

std::uint64_t xorshift(std::uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

double unit(std::uint64_t& x) { return static_cast<double>(xorshift(x) >> 11) * 0x1.0p-53; }

}  // namespace

std::string to_json(const DltStateEvent& e) {
    json::Writer w;
    w.begin_object();
    switch (e.kind) {
        case DltStateEvent::Kind::Started:
        case DltStateEvent::Kind::Stopped:
            w.key("kind");
            w.string(e.kind == DltStateEvent::Kind::Started ? "started" : "stopped");
            w.key("device_ids");
            w.begin_array();
            for (const auto& id : e.device_ids) w.string(id);
            w.end_array();
            break;
        case DltStateEvent::Kind::Faulted:
            w.key("kind");
            w.string("faulted");
            w.key("device_id");
            w.string(e.device_id);
            w.key("message");
            w.string(e.message);
            break;
    }
    w.end_object();
    return w.take();
}

std::string to_json(const DltFrameEvent& e) {
    json::Writer w;
    w.reserve(128 + e.raw.size() * 4);
    w.begin_object();
    w.key("deviceId");
    w.string(e.device_id);
    w.key("direction");
    w.string(e.direction == Direction::Recv ? "recv" : "send");
    w.key("meter");
    w.string(e.meter);
    w.key("version");
    w.string(dltproject::version_text(e.version));
    w.key("control");
    w.number(static_cast<std::uint64_t>(e.control));
    w.key("di");
    put_optional(w, e.di);
    w.key("raw");
    put_octets(w, e.raw);
    w.key("error");
    put_optional(w, e.error);
    w.key("tsMs");
    w.number(static_cast<std::int64_t>(e.ts_ms));
    w.end_object();
    return w.take();
}

std::string to_json(const DltDataEvent& e) {
    json::Writer w;
    w.begin_object();
    w.key("device_id");
    w.string(e.device_id);
    w.end_object();
    return w.take();
}

std::string to_json(const ClientsEvent& e) {
    json::Writer w;
    w.begin_object();
    w.key("device_id");
    w.string(e.device_id);
    w.key("clients");
    w.number(static_cast<std::uint64_t>(e.clients));
    w.end_object();
    return w.take();
}

DltFrameEvent frame_event(const std::string& device_id, dltproject::DltVersion version,
                          dlt645::MeterFrameRecord record, std::optional<std::string> error) {
    DltFrameEvent e;
    e.device_id = device_id;
    e.direction = record.direction == dlt645::FrameDirection::Received ? Direction::Recv : Direction::Send;
    e.version = version;
    e.ts_ms = unix_ms(record.time);
    e.error = std::move(error);
    const bool wide = version == dltproject::DltVersion::V2007;
    auto frame = dlt645::decode_frame(record.raw, wide ? dlt645::AddressWidth::V2007 : dlt645::AddressWidth::V1997);
    if (frame) {
        e.meter = meter_text(frame->address, wide);
        e.control = frame->control;
        const auto data = frame->data();
        const std::size_t need = wide ? 4 : 3;
        if (data.size() >= need) e.di = dlt645::DataIdentifier::from_wire(wide, data.first(need)).to_text();
    }
    e.raw = std::move(record.raw);
    return e;
}

std::optional<std::optional<std::string>> FrameWindow::admit(Clock::time_point now, std::optional<std::string> error) {
    if (now - start_ >= std::chrono::seconds(1)) {
        start_ = now;
        count_ = 0;
    }
    if (error && count_ >= kPerWindow) {
        ++dropped_;
        return std::nullopt;
    }
    if (count_ == 0 && dropped_ > 0) {
        error = error ? fmt::format("{} [dropped {}]", *error, dropped_) : fmt::format("[dropped {}]", dropped_);
        dropped_ = 0;
    }
    ++count_;
    return std::optional<std::optional<std::string>>(std::in_place, std::move(error));
}

SimulatedItem::SimulatedItem(dlt645::DataIdentifier id, dltproject::DltSimulation sim, double initial)
    : di(id), simulation(std::move(sim)), generator(kDefaultSeed), last(initial) {
    std::uint64_t seed = 0;
    if (const auto* r = std::get_if<dltproject::curve::Random>(&simulation)) seed = r->seed;
    if (const auto* r = std::get_if<dltproject::curve::RandomWalk>(&simulation)) seed = r->seed;
    if (seed != 0) generator = seed;
}

double SimulatedItem::next(std::uint64_t t) {
    using namespace dltproject::curve;
    return std::visit(
        [&](const auto& c) -> double {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Constant>) {
                return c.value;
            } else if constexpr (std::is_same_v<C, Sine>) {
                return std::sin(2 * std::numbers::pi * phase(t, c.period_ms)) * c.amplitude + c.offset;
            } else if constexpr (std::is_same_v<C, Ramp>) {
                const double steps = std::floor((c.max - c.min) / c.step) + 1;
                // Saturating conversion: a tiny step over a wide range must not overflow.
                constexpr double kMax = 9.2e18;
                const std::int64_t n = steps >= kMax ? std::numeric_limits<std::int64_t>::max()
                                       : steps < 1    ? 1
                                                      : static_cast<std::int64_t>(steps);
                const auto k = static_cast<std::int64_t>((t / c.period_ms) % static_cast<std::uint64_t>(n));
                return std::min(c.min + c.step * static_cast<double>(k), c.max);
            } else if constexpr (std::is_same_v<C, Pulse>) {
                return c.duty > phase(t, c.period_ms) ? c.on : c.off;
            } else if constexpr (std::is_same_v<C, Random>) {
                return (c.max - c.min) * unit(generator) + c.min;
            } else {
                const double v = last + 2 * c.max_step * unit(generator) - c.max_step;
                last = std::clamp(v, c.min, c.max);
                return last;
            }
        },
        simulation);
}

}  // namespace velk::dltsim
