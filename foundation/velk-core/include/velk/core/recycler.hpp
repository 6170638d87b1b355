// Buffers let go of by one user and taken again by the next, so that their pages stay mapped from
// one use to the next. A buffer made afresh for every use (a batch of text, a session's records)
// comes from memory the allocator has to map again, and every page of it faults on its first
// touch: on a busy virtual machine tens of microseconds each, on the path of whoever waits.
//
//   core::Recycler<std::string, 4> kept;
//   std::string text = kept.take().value_or(std::string{});   // a kept one, or a new one
//   ...
//   kept.give(std::move(text));   // kept for the next take, or freed when every slot is taken
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace velk::core {

// Keeps at most N values. Each slot is handed over by exchange: a giver and a taker on different
// threads never wait for each other, and nothing beyond the N values is ever kept.
template <class T, std::size_t N>
class Recycler {
 public:
  Recycler() = default;
  Recycler(const Recycler&) = delete;
  Recycler& operator=(const Recycler&) = delete;
  ~Recycler() { drop(); }

  // A kept value as it was given (the taker clears it); none when no slot holds one.
  std::optional<T> take() {
    if (auto kept = take_boxed()) return std::move(*kept);
    return std::nullopt;
  }

  // Keeps `value` for a later take; with every slot taken, it goes.
  void give(T value) { give_boxed(std::make_unique<T>(std::move(value))); }

  // As take and give, the value in the box it is kept in: a user that holds its values boxed
  // anyway hands them back and forth without an allocation for the box each time.
  std::unique_ptr<T> take_boxed() {
    for (auto& slot : slots_) {
      std::unique_ptr<T> kept(slot.exchange(nullptr, std::memory_order_acq_rel));
      if (kept) return kept;
    }
    return nullptr;
  }
  void give_boxed(std::unique_ptr<T> kept) {
    if (!kept) return;
    for (auto& slot : slots_) {
      T* expected = nullptr;
      if (slot.compare_exchange_strong(expected, kept.get(), std::memory_order_acq_rel)) {
        kept.release();
        return;
      }
    }
  }

  // Lets every kept value go.
  void drop() {
    for (auto& slot : slots_) std::unique_ptr<T> older(slot.exchange(nullptr, std::memory_order_acq_rel));
  }

 private:
  std::array<std::atomic<T*>, N> slots_{};
};

}  // namespace velk::core
