/*
 * Hands captured records to a list of named sinks, kept in state that copies of a hub share.
 * Changes to the list or the configuration wait for a write lock in a coroutine, while publish
 * only tries the read locks: it never waits for them, and drops a record that meets a list being
 * edited.
 */
#include "velk/capture/capture.hpp"

#include <algorithm>

namespace velk::capture {

namespace detail {

struct HubState {
  velk::async::RwLock sinks_lock;
  // Names need not be unique; records reach the sinks in the order they were added.
  std::vector<std::pair<std::string, std::unique_ptr<CaptureSink>>> sinks;
  velk::async::RwLock config_lock;
  std::optional<CaptureConfig> config;
};

}  // namespace detail

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SharedBytes b;
  b.data_ = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  b.length_ = bytes.size();
  return b;
}

std::span<const std::uint8_t> SharedBytes::view() const {
  if (!data_) return {};
  return std::span<const std::uint8_t>(data_->data() + offset_, length_);
}

SharedBytes SharedBytes::prefix(std::size_t n) const {
  SharedBytes b = *this;
  // The bytes stay shared, and n beyond the length is cut down to it.
  b.length_ = std::min(n, length_);
  return b;
}

CaptureTimestamp CaptureTimestamp::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  CaptureTimestamp t;
  // A clock at or before the epoch leaves the default timestamp. 1'500'000'000 ns gives secs 1 and
  // nanos 500'000'000.
  if (ns > 0) {
    t.secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
    t.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  }
  return t;
}

void SinkListEditor::add(std::string name, std::unique_ptr<CaptureSink> sink) {
  state_->sinks.emplace_back(std::move(name), std::move(sink));
}

bool SinkListEditor::remove(std::string_view name) {
  auto& v = state_->sinks;
  // Only the first match goes; later entries of the same name stay.
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.first == name; });
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

std::size_t SinkListEditor::size() const { return state_->sinks.size(); }

CaptureHub::CaptureHub() : state_(std::make_shared<detail::HubState>()) {}

velk::async::Task<SinkListEditor> CaptureHub::edit_sinks() const {
  // This copy keeps the state alive while the coroutine waits, even if the hub goes away.
  auto state = state_;
  auto guard = co_await state->sinks_lock.write();
  // The editor takes the guard along, so the list stays write-locked until the editor is gone.
  co_return SinkListEditor(std::move(state), std::move(guard));
}

velk::async::Task<void> CaptureHub::add_sink(std::string name, std::unique_ptr<CaptureSink> sink) const {
  auto editor = co_await edit_sinks();
  editor.add(std::move(name), std::move(sink));
}

velk::async::Task<void> CaptureHub::set_config(std::optional<CaptureConfig> config) const {
  auto state = state_;
  auto guard = co_await state->config_lock.write();
  state->config = config;
}

void publish(const CaptureHub& hub, const CaptureRecord& record) {
  detail::HubState& s = *hub.state_;
  CaptureConfig cfg;
  if (auto g = s.config_lock.try_read()) {
    // With no configuration set, or its lock busy, cfg keeps its defaults.
    if (s.config) cfg = *s.config;
  }
  if (record.direction == CaptureDirection::Rx && !cfg.capture_rx) return;
  if (record.direction == CaptureDirection::Tx && !cfg.capture_tx) return;

  auto guard = s.sinks_lock.try_read();
  if (!guard || s.sinks.empty()) return;
  // A limit of 0 means uncut. With 4, a payload of 10 bytes is passed on as its first 4, in a copy
  // of the record.
  if (cfg.max_payload != 0 && record.payload.size() > cfg.max_payload) {
    CaptureRecord cut = record;
    cut.payload = record.payload.prefix(cfg.max_payload);
    for (auto& [name, sink] : s.sinks) sink->record(cut);
  } else {
    for (auto& [name, sink] : s.sinks) sink->record(record);
  }
}

velk::async::Task<void> close_all(const CaptureHub& hub) {
  auto state = hub.state_;
  auto guard = co_await state->sinks_lock.write();
  // The write lock keeps publish out while the sinks close, and the emptied list keeps a second
  // call from closing them again.
  for (auto& [name, sink] : state->sinks) sink->close();
  state->sinks.clear();
}

}  // namespace velk::capture
