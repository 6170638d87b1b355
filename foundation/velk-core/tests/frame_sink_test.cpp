#include "velk/core/frame_sink.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velk::core {
namespace {

struct Record {
  int n = 0;
  std::string text;
};

// A channel that keeps what it is sent and hands the filler its previous record, as a ring's
// slot does; `listeners` receivers listen.
struct Channel {
  struct State {
    std::size_t listeners = 1;
    Record slot;
    std::vector<Record> seen;
    std::vector<std::size_t> groups;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  std::size_t receiver_count() const { return s->listeners; }
  std::size_t send(Record r) {
    s->seen.push_back(std::move(r));
    s->groups.push_back(1);
    return s->listeners;
  }
  template <class F>
  std::size_t send_group_with(std::size_t count, F&& fill) {
    for (std::size_t i = 0; i < count; ++i) {
      fill(i, s->slot);
      s->seen.push_back(s->slot);
    }
    s->groups.push_back(count);
    return s->listeners;
  }
};

TEST(FrameSink, EmptySinkSendsNothing) {
  const FrameSink<Record> sink;
  EXPECT_FALSE(sink);
  EXPECT_EQ(sink.receiver_count(), 0u);
  EXPECT_EQ(sink.send(Record{1, "a"}), 0u);
  bool called = false;
  EXPECT_EQ(sink.send_with([&](Record&) { called = true; }), 0u);
  EXPECT_EQ(sink.send_group_with(3, [&](std::size_t, Record&) { called = true; }), 0u);
  EXPECT_FALSE(called);
}

TEST(FrameSink, CopiesShareTheChannelAndGroupsKeepTheirOrder) {
  Channel channel;
  const FrameSink<Record> sink = channel;
  const FrameSink<Record> copy = sink;
  channel.s->listeners = 2;
  EXPECT_TRUE(copy);
  EXPECT_EQ(copy.receiver_count(), 2u);

  EXPECT_EQ(sink.send(Record{1, "one"}), 2u);
  const std::vector<std::string> texts = {"x", "y", "z"};
  const auto fill = [&](std::size_t i, Record& r) {
    r.n = static_cast<int>(10 + i);
    r.text = texts[i];
  };
  EXPECT_EQ(copy.send_group_with(texts.size(), fill), 2u);
  // The filler is handed the channel's older record: fields it does not set keep their value.
  sink.send_with([](Record& r) { r.n = 7; });

  ASSERT_EQ(channel.s->seen.size(), 5u);
  const std::vector<std::pair<int, std::string>> want = {{1, "one"}, {10, "x"}, {11, "y"}, {12, "z"}, {7, "z"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(channel.s->seen[i].n, want[i].first) << i;
    EXPECT_EQ(channel.s->seen[i].text, want[i].second) << i;
  }
  EXPECT_EQ(channel.s->groups, (std::vector<std::size_t>{1, 3, 1}));
}

// Records nobody wants now (no page shows the traffic) are not built at all, though the channel
// has receivers; they flow again, to the same channel, once wanted.
TEST(FrameSink, RecordsOnlyWhileWanted) {
  Channel channel;
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  const FrameSink<Record> sink(channel, wanted);
  EXPECT_EQ(sink.receiver_count(), 0u);
  bool called = false;
  EXPECT_EQ(sink.send_with([&](Record&) { called = true; }), 0u);
  EXPECT_EQ(sink.send_group_with(2, [&](std::size_t, Record&) { called = true; }), 0u);
  EXPECT_EQ(sink.send(Record{1, "a"}), 0u);
  EXPECT_FALSE(called);
  EXPECT_TRUE(channel.s->seen.empty());

  wanted->store(true);
  EXPECT_EQ(sink.receiver_count(), 1u);
  EXPECT_EQ(sink.send_with([](Record& r) { r.n = 2; }), 1u);
  ASSERT_EQ(channel.s->seen.size(), 1u);
  EXPECT_EQ(channel.s->seen[0].n, 2);
}

}  // namespace
}  // namespace velk::core
