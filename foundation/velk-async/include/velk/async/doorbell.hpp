#pragma once
// A wake-up for a task that looked for work, found none and sleeps until some appears.
//
// The task makes a bell and, in the same turn as its look (holding the owner or lock that guards
// the work), leaves a ring() where the work will appear: a list of callbacks that whoever brings
// work calls. Then it sleeps in wait(). A ring that comes between the look and the sleep is kept:
// the sleep then ends at once, so no wake-up is lost however the two threads interleave.
//
//   async::Doorbell bell;
//   co_await owner.run([&] { if (nothing_to_do()) state.on_work.push_back(bell.ring()); });
//   if (!co_await bell.wait(token)) co_return;          // cancelled
//
// One bell serves one sleep of one task; the next sleep takes a new bell. Ringing is safe from any
// thread, any number of times; rings after the first do nothing. A bell whose every ring() was
// dropped unrung (the work's holder went away) counts as rung: nobody can ring it any more, so the
// sleeper wakes to look again rather than sleep until its token ends.
#include <velk/async/cancel.hpp>
#include <velk/async/detail/wait_list.hpp>
#include <velk/async/task.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace velk::async {

namespace detail {
struct DoorbellState {
  std::mutex m;
  bool rung = false;
  WaitList sleepers;
  void ring();
};
}  // namespace detail

class Doorbell {
 public:
  // What the bell is rung with. Copies ring the same bell; the last copy going rings it too.
  class Ring {
   public:
    void operator()() const { button_->state->ring(); }

   private:
    friend class Doorbell;
    struct Button {
      explicit Button(std::shared_ptr<detail::DoorbellState> s) : state(std::move(s)) {}
      Button(const Button&) = delete;
      Button& operator=(const Button&) = delete;
      ~Button() { state->ring(); }
      std::shared_ptr<detail::DoorbellState> state;
    };
    explicit Ring(std::shared_ptr<Button> b) : button_(std::move(b)) {}
    std::shared_ptr<Button> button_;
  };

  Doorbell() : state_(std::make_shared<detail::DoorbellState>()) {}

  // A ring of this bell, to leave where the work appears. Call it once per bell: every Ring it
  // hands out is a button of its own, and each dropped unrung rings the bell.
  Ring ring() const { return Ring(std::make_shared<Ring::Button>(state_)); }

  // Until the bell is rung (true), at once when it already was; false when `token` is cancelled
  // first.
  Task<bool> wait(const CancellationToken& token);

  bool is_rung() const {
    std::lock_guard lk(state_->m);
    return state_->rung;
  }
  // Tasks asleep on the bell, for diagnostics and tests.
  std::size_t sleepers() const {
    std::lock_guard lk(state_->m);
    return state_->sleepers.size();
  }

 private:
  std::shared_ptr<detail::DoorbellState> state_;
};

}  // namespace velk::async
