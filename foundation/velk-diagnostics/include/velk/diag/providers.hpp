#pragma once
// Device-summary providers: one named async callable per protocol that summarises its running
// simulated devices for the snapshot and the report. Diagnostics knows no simulator; the
// application registers the providers and builds them with the helpers below.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "velk/async/task.hpp"
#include "velk/diag/diagnostics.hpp"
#include "velk/json/value.hpp"

namespace velk::diag {

inline constexpr std::chrono::seconds kDeviceStatusLimit{2};

// A shared callable; each call starts an independent computation yielding one JSON value.
class DeviceSummaryProvider {
 public:
  using Fn = std::function<async::Task<json::Value>()>;
  template <class F>
  requires std::is_invocable_r_v<async::Task<json::Value>, F&> DeviceSummaryProvider(F f)
      : fn_(std::make_shared<Fn>(std::move(f))) {}

  async::Task<json::Value> operator()() const { return (*fn_)(); }

 private:
  std::shared_ptr<Fn> fn_;
};

// Awaits one device's status with a time limit. When the limit passes first the status
// computation is abandoned (its coroutine frame is destroyed, so every lock it holds is
// released), `record_error("<detail_word> <device_id>")` is called and the answer is
// {"snapshot_unavailable": true}. Without a limit the status is simply awaited.
async::Task<json::Value> bounded_status(Diagnostics diag, std::string detail_word, std::string device_id,
                                        async::Task<json::Value> status,
                                        std::optional<async::Duration> limit = kDeviceStatusLimit);

// Adapts a simulator's typed status call into the JSON status that bounded_status awaits:
//   bounded_status(diag, "modsim", id, status_as_json(rt->device_statuses(), [](const auto& s) {
//       return its_shape(s); }))
// The shape of each runtime's status belongs to whoever registers the provider.
// The adapter owns the status task, so abandoning it abandons the status computation too.
template <class T, class F>
async::Task<json::Value> status_as_json(async::Task<T> status, F to_json) {
  T got = co_await std::move(status);
  co_return to_json(std::move(got));
}

// {"id": id, "runtime": runtime}
json::Value summary_entry(std::string id, json::Value runtime);
// {"count": count, "runtimes": [...]}
json::Value summary_answer(std::uint64_t count, json::Array runtimes);

}  // namespace velk::diag
