#pragma once
// Waiters parked on a condition guarded by the owner's own std::mutex (channels, clocks).
#include <velk/async/detail/waiter.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace velk::async::detail {

class WaitList {
 public:
  // Owner's lock held.
  void add(WaiterPtr w) { waiters_.push_back(std::move(w)); }
  void remove(const Waiter* w) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [w](const WaiterPtr& p) { return p.get() == w; });
    if (it != waiters_.end()) {
      *it = std::move(waiters_.back());
      waiters_.pop_back();
    }
  }
  // Owner's lock held; wake the result after unlocking.
  std::vector<WaiterPtr> take() { return std::exchange(waiters_, {}); }
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

  static void wake(std::vector<WaiterPtr>& ws) {
    for (auto& w : ws) notify(*w);
  }

 private:
  std::vector<WaiterPtr> waiters_;
};

// Takes a parked waiter off its list when the wait ends, however it ends (woken, cancelled or
// the task aborted), so an abandoned wait never leaves a stale entry behind.
class LeaveOnExit {
 public:
  LeaveOnExit(std::mutex& m, WaitList& list, const Waiter* w) : m_(m), list_(list), w_(w) {}
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;
  ~LeaveOnExit() {
    std::lock_guard lk(m_);
    list_.remove(w_);
  }

 private:
  std::mutex& m_;
  WaitList& list_;
  const Waiter* w_;
};

}  // namespace velk::async::detail
