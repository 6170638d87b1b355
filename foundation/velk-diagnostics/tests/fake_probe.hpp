/*
 * Answers the probe's queries from public fields, so tests can pose as any machine or process
 * table. Each query locks the mutex and returns a copy; a test that changes a field while another
 * thread may be querying has to lock mu itself. What was not set comes back as unknown, absent or
 * empty, never as a made-up value.
 */
#pragma once
#include <map>
#include <mutex>

#include "velk/diag/probe.hpp"

namespace velk::diag::testing {

// A probe whose answers the test sets.
class FakeProbe : public PlatformProbe {
 public:
  // Mutable because the queries are const and still have to lock it.
  mutable std::mutex mu;
  TriState rdp = TriState::Unknown;
  std::optional<std::uint64_t> total_memory;
  std::optional<std::uint64_t> cores;
  std::vector<std::string> adapters;
  std::optional<Webview2Info> webview2;
  std::optional<std::string> os;
  std::vector<ProcessEntry> table;
  std::map<std::uint32_t, ProcessSample> samples;
  std::map<std::uint32_t, Liveness> liveness;
  std::map<std::uint32_t, std::uint64_t> start_ms;

  TriState query_rdp_session() const override {
    std::lock_guard l(mu);
    return rdp;
  }
  std::optional<std::uint64_t> query_total_memory() const override {
    std::lock_guard l(mu);
    return total_memory;
  }
  std::optional<std::uint64_t> query_cpu_cores() const override {
    std::lock_guard l(mu);
    return cores;
  }
  std::vector<std::string> query_gpu_adapters() const override {
    std::lock_guard l(mu);
    return adapters;
  }
  std::optional<Webview2Info> query_webview2() const override {
    std::lock_guard l(mu);
    return webview2;
  }
  std::optional<std::string> query_os_text() const override {
    std::lock_guard l(mu);
    return os;
  }
  std::vector<ProcessEntry> query_process_table() const override {
    std::lock_guard l(mu);
    return table;
  }
  std::optional<ProcessSample> sample_process(std::uint32_t pid) const override {
    std::lock_guard l(mu);
    auto it = samples.find(pid);
    // No sample for this pid means absent, which callers can tell from a sample full of zeros.
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
  Liveness process_alive(std::uint32_t pid) const override {
    std::lock_guard l(mu);
    auto it = liveness.find(pid);
    // A pid without an entry is Unknown, not Dead, so a test must say so when it wants a process
    // to be gone.
    return it == liveness.end() ? Liveness::Unknown : it->second;
  }
  std::optional<std::uint64_t> process_start_ms(std::uint32_t pid) const override {
    std::lock_guard l(mu);
    auto it = start_ms.find(pid);
    // Also the way to play a live process whose start time cannot be read.
    if (it == start_ms.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace velk::diag::testing
