/*
 * Routes each event through the filter and the repeat limiter to the installed layers. Set-up
 * calls change a locked working copy and publish a fresh snapshot through an atomic pointer, which
 * emitting threads load. Warnings and errors pass a gate that lets a burst through per window,
 * counts the rest and later reports the count in one summary. That summary is written by the next
 * warning or error to reach the gate or by a background thread, whichever takes it first.
 */
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

// Null until the first publish; until then events are dropped and enabled_slow answers false.
std::atomic<const Dispatch*> g_dispatch{nullptr};

// The working copy behind the snapshots, guarded by mu. versions owns each published Dispatch
// through a pointer, so its address holds when the vector grows. installed is set by
// set_global_default alone, not by set_filter or add_sink.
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

// The caller holds s.mu. The snapshot is complete and owned by versions before the release store
// makes it visible; the acquire loads elsewhere pair with that store.
void publish(SetupState& s) {
  auto d = std::make_unique<Dispatch>(Dispatch{s.filter, s.layers});
  const Dispatch* raw = d.get();
  s.versions.push_back(std::move(d));
  g_dispatch.store(raw, std::memory_order_release);
  auto max = s.filter.max_level();
  detail::g_max_level.store(max ? static_cast<int>(*max) : 5, std::memory_order_relaxed);
}

// Set while this thread delivers, so that an event logged by a sink is dropped. Other threads keep
// logging meanwhile.
thread_local bool t_in_emit = false;

// The summariser of repeated warnings and errors, with the thread that writes a window's
// summary when no later event of any kind comes to write it. Leaked, like the set-up.
struct Repeats {
  std::mutex mu;
  std::condition_variable cv;
  RepeatGate gate;
  bool writer_started = false;
};

Repeats& repeats() {
  static auto* r = new Repeats;
  return *r;
}

void deliver(const Dispatch& d, const Record& rec) {
  for (const auto& [min, sink] : d.layers) {
    if (rec.level >= min && sink) {
      try {
        sink(rec);
      } catch (...) {
        // A failing layer loses this event, nothing more.
      }
    }
  }
}

Record record_now(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // One clock reading serves both time fields, so they cannot disagree.
  auto now = std::chrono::system_clock::now();
  return Record{level,  target, message,
                fields, now,    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()};
}

// Call without the Repeats lock, since sinks run here. Summaries go to the layers installed now,
// which may differ from those in place when the events were counted, and the filter is not asked
// again.
void deliver_summaries(const std::vector<RepeatGate::Summary>& due, std::chrono::seconds window) {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  if (d == nullptr) return;
  for (const auto& s : due) {
    const Field fields[] = {{"repeated", s.repeated}, {"window_s", static_cast<std::uint64_t>(window.count())}};
    deliver(*d, record_now(s.level, s.target, s.message, fields));
  }
}

[[noreturn]] void write_due_summaries() {
  auto& r = repeats();
  t_in_emit = true;  // what the layers log goes nowhere, as in emit
  for (;;) {
    std::vector<RepeatGate::Summary> due;
    std::chrono::seconds window{};
    {
      std::unique_lock lk(r.mu);
      // The earliest due time is a copy, so it stays valid when set_repeat_limits replaces the
      // gate during the wait. Waking early does no harm: take_due then finds nothing and the loop
      // waits again.
      if (auto next = r.gate.next_due())
        r.cv.wait_until(lk, *next);
      else
        r.cv.wait(lk);
      due = r.gate.take_due(RepeatGate::Clock::now());
      window = r.gate.window_seconds();
    }
    deliver_summaries(due, window);
  }
}

// Whether the event is written; the summaries that fell due are written first.
bool pass_repeats(Level level, std::string_view target, std::string_view message) {
  auto& r = repeats();
  std::vector<RepeatGate::Summary> due;
  RepeatGate::Verdict verdict;
  std::chrono::seconds window{};
  {
    std::lock_guard lk(r.mu);
    window = r.gate.window_seconds();
    const auto now = RepeatGate::Clock::now();
    // Must come before admit, which restarts an ended window without looking at its count.
    due = r.gate.take_due(now);
    verdict = r.gate.admit(level, target, message, now);
    // A first count creates a new due time, so the writer has to work out its wait again. Later
    // counts in that window leave the due time alone and need no wake-up.
    if (verdict == RepeatGate::Verdict::FirstCounted) {
      if (!r.writer_started) {
        r.writer_started = true;
        // The new thread blocks on r.mu until this block ends and then finds the counted kind
        // through next_due, so it does not depend on the notify below.
        std::thread(write_due_summaries).detach();
      }
      r.cv.notify_one();
    }
  }
  deliver_summaries(due, window);
  return verdict == RepeatGate::Verdict::Pass;
}

}  // namespace

// A kind is level, target and message; fields play no part. With a burst of 3, events 1 to 3 pass,
// the 4th is FirstCounted and later ones are Counted until the window ends.
RepeatGate::Verdict RepeatGate::admit(Level level, std::string_view target, std::string_view message,
                                      Clock::time_point now) {
  auto it = std::find_if(kinds_.begin(), kinds_.end(),
                         [&](const Kind& k) { return k.level == level && k.message == message && k.target == target; });
  if (it != kinds_.end() && now - it->start >= window_) {
    // Its window ended with nothing counted (take_due took those): a new one begins.
    it->start = now;
    it->seen = 0;
  }
  if (it == kinds_.end()) {
    if (kinds_.size() >= max_kinds_) {
      // A full table gives up kinds whose window ended with nothing counted. If none can go, the
      // event passes unlimited rather than being lost.
      std::erase_if(kinds_, [&](const Kind& k) { return k.counted == 0 && now - k.start >= window_; });
      if (kinds_.size() >= max_kinds_) return Verdict::Pass;
    }
    kinds_.push_back(Kind{level, std::string(target), std::string(message), now});
    it = kinds_.end() - 1;
  }
  if (++it->seen <= burst_) return Verdict::Pass;
  return ++it->counted == 1 ? Verdict::FirstCounted : Verdict::Counted;
}

// Removes the kinds whose window has ended, at exactly start + window_ too, and returns a summary
// for those with a count.
std::vector<RepeatGate::Summary> RepeatGate::take_due(Clock::time_point now) {
  std::vector<Summary> due;
  std::erase_if(kinds_, [&](Kind& k) {
    if (now - k.start < window_) return false;
    if (k.counted > 0) due.push_back(Summary{k.level, std::move(k.target), std::move(k.message), k.counted});
    return true;
  });
  return due;
}

// Kinds with nothing counted are ignored, so the writer thread sleeps without a deadline when no
// summary is owed.
std::optional<RepeatGate::Clock::time_point> RepeatGate::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& k : kinds_) {
    if (k.counted > 0 && (!next || k.start + window_ < *next)) next = k.start + window_;
  }
  return next;
}

// Whole seconds, rounded down: a 300 ms window reports 0.
std::chrono::seconds RepeatGate::window_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(window_);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

bool detail::enabled_slow(Level level, std::string_view target) {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  return d != nullptr && d->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  // Filtered events stop here and never count as repeats.
  if (d == nullptr || !d->filter.enabled(level, target)) return;
  // A layer that logs would recurse into itself.
  if (t_in_emit) return;
  t_in_emit = true;
  if (level < Level::Warn || pass_repeats(level, target, message))
    deliver(*d, record_now(level, target, message, fields));
  t_in_emit = false;
}

// The new gate starts empty, so counts not yet summarised go with the old one. The notify makes
// the writer drop a deadline taken from it.
void set_repeat_limits(std::chrono::steady_clock::duration window, std::uint32_t burst) {
  auto& r = repeats();
  std::lock_guard lk(r.mu);
  r.gate = RepeatGate(window, burst);
  r.cv.notify_one();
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

// Succeeds once per process. The filter replaces the current one, while the layers join those that
// add_sink put there; a refused call changes nothing.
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

// The layer takes everything from trace up, leaving the choice to the filter. If a default is
// already installed, that one stays and the refusal is ignored.
void init_console_from_env() { (void)set_global_default(Filter::from_env(), {{Level::Trace, console_sink()}}); }

}  // namespace velk::log
