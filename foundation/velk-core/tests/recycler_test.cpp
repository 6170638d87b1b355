#include "velk/core/recycler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velk::core {
namespace {

// What is given comes back with its buffer, at most N are kept, and a drop lets them all go.
TEST(Recycler, KeepsAtMostItsSlots) {
  Recycler<std::vector<int>, 2> kept;
  EXPECT_FALSE(kept.take());
  std::vector<int> a(100, 1);
  const int* buffer = a.data();
  kept.give(std::move(a));
  kept.give(std::vector<int>(10, 2));
  kept.give(std::vector<int>(10, 3));  // every slot taken: it goes
  std::vector<std::vector<int>> back;
  while (auto v = kept.take()) back.push_back(std::move(*v));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].data() == buffer || back[1].data() == buffer);
  EXPECT_NE(back[0].front(), 3);
  EXPECT_NE(back[1].front(), 3);

  kept.give(std::vector<int>(1));
  kept.drop();
  EXPECT_FALSE(kept.take());
}

// A boxed value comes back in its own box; an empty box is not kept, nor one beyond the slots.
TEST(Recycler, BoxedValuesKeepTheirBox) {
  Recycler<std::string, 1> kept;
  EXPECT_EQ(kept.take_boxed(), nullptr);
  kept.give_boxed(nullptr);
  EXPECT_EQ(kept.take_boxed(), nullptr);
  auto box = std::make_unique<std::string>(100, 'x');
  const std::string* where = box.get();
  kept.give_boxed(std::move(box));
  kept.give_boxed(std::make_unique<std::string>("extra"));  // the slot is taken: it goes
  auto back = kept.take_boxed();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back.get(), where);
  EXPECT_EQ(*back, std::string(100, 'x'));
  EXPECT_EQ(kept.take_boxed(), nullptr);
  // Boxed and plain hand-overs share the slots.
  kept.give(std::string("plain"));
  EXPECT_EQ(*kept.take_boxed(), "plain");
}

// Givers and takers on several threads: every value taken was given once, and none is taken twice
// (run under the thread sanitizer, a value handed over without its slot's exchange shows).
TEST(Recycler, HandsEachValueToOneTaker) {
  Recycler<std::string, 4> kept;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> taken(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kept, &taken, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto s = kept.take();
        if (s) {
          ++taken[t];
          EXPECT_EQ(s->size(), 64u);
          s->clear();
        }
        kept.give(std::string(64, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int n : taken) total += n;
  int left = 0;
  while (kept.take()) ++left;
  // Each give either fills a slot (taken later, or left at the end) or is dropped.
  EXPECT_LE(total + left, kThreads * kRounds);
  EXPECT_LE(left, 4);
}

}  // namespace
}  // namespace velk::core
