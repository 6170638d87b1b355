#include <memory>
#include <mutex>

#include "velk/log/setup.hpp"

namespace velk::log {

namespace detail {
std::atomic<int> g_max_level{5};
}

namespace {

// Published set-up. Versions are immutable and never freed, so an emitting thread can
// read one without a lock while set-up replaces it.
struct Dispatch {
    Filter filter;
    std::vector<std::pair<Level, Sink>> layers;
};

std::atomic<const Dispatch*> g_dispatch{nullptr};

struct SetupState {
    std::mutex mu;
    bool installed = false;
    Filter filter;
    std::vector<std::pair<Level, Sink>> layers;
    std::vector<std::unique_ptr<Dispatch>> versions;
};

// Deliberately leaked: logging may happen during static destruction.
SetupState& setup_state() {
    static auto* s = new SetupState;
    return *s;
}

void publish(SetupState& s) {
    auto d = std::make_unique<Dispatch>(Dispatch{s.filter, s.layers});
    const Dispatch* raw = d.get();
    s.versions.push_back(std::move(d));
    g_dispatch.store(raw, std::memory_order_release);
    auto max = s.filter.max_level();
    detail::g_max_level.store(max ? static_cast<int>(*max) : 5, std::memory_order_relaxed);
}

thread_local bool t_in_emit = false;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

bool detail::enabled_slow(Level level, std::string_view target) {
    const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
    return d != nullptr && d->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
    if (d == nullptr || !d->filter.enabled(level, target)) return;
    // A layer that logs would recurse into itself.
    if (t_in_emit) return;
    t_in_emit = true;
    auto now = std::chrono::system_clock::now();
    Record rec{level, target, message, fields, now,
               std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()};
    for (const auto& [min, sink] : d->layers) {
        if (level >= min && sink) {
            try {
                sink(rec);
            } catch (...) {
                // A failing layer loses this event, nothing more.
            }
        }
    }
    t_in_emit = false;
}

void set_filter(Filter filter) {
    auto& s = setup_state();
    std::lock_guard lk(s.mu);
    s.filter = std::move(filter);
    publish(s);
}

void add_sink(Level min, Sink sink) {
    auto& s = setup_state();
    std::lock_guard lk(s.mu);
    s.layers.emplace_back(min, std::move(sink));
    publish(s);
}

std::expected<void, std::string> set_global_default(Filter filter, std::vector<std::pair<Level, Sink>> layers) {
    auto& s = setup_state();
    std::lock_guard lk(s.mu);
    if (s.installed) return std::unexpected(std::string("a global default trace dispatcher has already been set"));
    s.installed = true;
    s.filter = std::move(filter);
    for (auto& l : layers) s.layers.push_back(std::move(l));
    publish(s);
    return {};
}

bool is_installed() {
    auto& s = setup_state();
    std::lock_guard lk(s.mu);
    return s.installed;
}

void init_console_from_env() {
    (void)set_global_default(Filter::from_env(), {{Level::Trace, console_sink()}});
}

}  // namespace velk::log
