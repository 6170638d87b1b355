// A gate for tests: holds the work that passes it, where that work runs, until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace velk::app::testing {

// Holds whoever passes it while it is closed (work that a test wants held where it runs) and tells
// the test when someone waits there. Shared with the work, which may pass it after the test ended.
class Gate {
 public:
  // Opens the gate again when it goes, however the test ends.
  class Closed {
   public:
    explicit Closed(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    ~Closed() { gate_->open(); }

   private:
    std::shared_ptr<Gate> gate_;
  };

  void pass() {
    std::unique_lock lock(mu_);
    if (!closed_) return;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
    --waiting_;
  }
  static Closed close(const std::shared_ptr<Gate>& gate) {
    std::lock_guard lock(gate->mu_);
    gate->closed_ = true;
    return Closed(gate);
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  // Until someone waits at the gate (true) or `limit` passed (false).
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

}  // namespace velk::app::testing
