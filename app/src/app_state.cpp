#include "app_state.hpp"

#include "protocols/binding.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace velk::app {

void demo_failed(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
               why.data());
  std::terminate();
}

std::uint16_t demo_port(const char* variable, std::uint16_t fixed) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fixed;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text, &end, 10);
  return *end == '\0' && port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : fixed;
}

std::shared_ptr<AppState> make_app_state(std::shared_ptr<Events> events, CountEvent count_event) {
  auto state = std::make_shared<AppState>();
  state->events = events ? std::move(events) : std::make_shared<Events>();
  state->count_event = count_event ? std::move(count_event) : [](std::string_view, std::uint64_t) {};
  for (const auto& binding : protocol_bindings()) state->parts.emplace_back(binding.name, binding.make_part());
  return state;
}

namespace {

// Removes the id's relays from the map; the map's lock is not held while they end.
async::Task<std::vector<async::JoinHandle>> remove_relays(RelayMap& relays, std::string device_id) {
  std::vector<async::JoinHandle> removed;
  auto guard = co_await relays.lock.lock();
  auto it = relays.tasks.find(device_id);
  if (it != relays.tasks.end()) {
    removed = std::move(it->second);
    relays.tasks.erase(it);
  }
  co_return removed;
}

// A stopped runtime's relays end by themselves once its channels close; records still in them are
// written out within one relay pause. The grace only bounds a channel that a straggler keeps open
// or a front end that holds the relays back.
constexpr auto kStopGrace = std::chrono::milliseconds(250);

async::Task<void> let_finish(std::vector<async::JoinHandle> handles) {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (auto& h : handles) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > async::Duration::zero()) (void)co_await h.join_for(left);
    h.abort();
  }
}

}  // namespace

async::Task<void> take_running_device(RelayMap& relays, std::string device_id) {
  auto removed = co_await remove_relays(relays, std::move(device_id));
  for (auto& h : removed) h.abort();
}

async::Task<void> finish_running_device(RelayMap& relays, std::string device_id) {
  auto removed = co_await remove_relays(relays, std::move(device_id));
  co_await let_finish(std::move(removed));
}

async::Task<void> finish_running_devices(RelayMap& relays) {
  std::unordered_map<std::string, std::vector<async::JoinHandle>> taken;
  {
    auto guard = co_await relays.lock.lock();
    taken.swap(relays.tasks);
  }
  std::vector<async::JoinHandle> all;
  for (auto& [id, handles] : taken)
    for (auto& h : handles) all.push_back(std::move(h));
  co_await let_finish(std::move(all));
}

}  // namespace velk::app
