/*
 * Feeds FrameReader with noise, partial frames and damaged frames, and checks what it returns,
 * keeps pending and puts aside. Tests that look at published records use Fixture, which joins the
 * reader to a broadcast channel; the others use a bare reader. The usual order is append,
 * next_frame until it needs more, then flush_skipped and a look at the records.
 */
#include "bytes.hpp"
#include "velk/async/broadcast.hpp"
#include "velk/dlt645/frame.hpp"

#include <gtest/gtest.h>

namespace velk::dlt645 {
namespace {

using testing::Bytes;
using testing::hex;
using testing::seal;
using testing::to_hex;

// A valid wide frame of 16 octets; its DATA decodes to 00 00 01 00.
const Bytes kRead = seal(hex("68 01 00 00 00 00 00 68 11 04 33 33 34 33"));

// A reader with a frame channel whose records the test collects.
struct Fixture {
  FrameReader reader{AddressWidth::V2007};
  core::FrameSink<MeterFrameRecord> sink;
  // Optional, so that it can be filled in the constructor body once broadcast has returned both
  // ends.
  std::optional<async::BroadcastReceiver<MeterFrameRecord>> rx;

  Fixture() {
    auto [tx, r] = async::broadcast<MeterFrameRecord>(64);
    sink = std::move(tx);
    rx = std::move(r);
  }
  // Drains the channel, so a second call returns only what was published in between.
  std::vector<MeterFrameRecord> records() {
    std::vector<MeterFrameRecord> out;
    while (auto r = rx->try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

TEST(Dlt645Reader, GarbageBeforeFrameIsSkippedAndFlushedOnce) {
  Fixture fx;
  // The 0x68 in the noise is a false start: the octet seven places after it is 00, not a second
  // 0x68, so it is skipped like the other three.
  Bytes stream = hex("00 68 FF 12");
  stream.insert(stream.end(), kRead.begin(), kRead.end());
  fx.reader.append(stream);
  const auto next = fx.reader.next_frame();
  ASSERT_EQ(next.kind, NextFrame::Kind::Frame);
  EXPECT_EQ(to_hex(next.raw), to_hex(kRead));
  EXPECT_EQ(to_hex(next.frame.data()), "00 00 01 00");
  fx.reader.flush_skipped(fx.sink);
  fx.reader.flush_skipped(fx.sink);  // nothing left: no second record
  const auto recs = fx.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(to_hex(recs[0].raw), "00 68 FF 12");
  EXPECT_EQ(recs[0].error, "framing resynchronised");
  EXPECT_EQ(fx.reader.next_frame().kind, NextFrame::Kind::NeedMore);
}

TEST(Dlt645Reader, PartialFrameWaitsForTheRest) {
  FrameReader reader(AddressWidth::V1997);
  // Start, address, second 0x68, L = 10 and only 5 DATA octets.
  const Bytes part = hex("68 01 02 03 04 68 01 0A 01 02 03 04 05");
  reader.append(part);
  // L = 10 makes a narrow frame of 20 octets and 13 are here. Waiting must consume nothing, or the
  // frame could not be completed later.
  EXPECT_EQ(reader.next_frame().kind, NextFrame::Kind::NeedMore);
  EXPECT_EQ(to_hex(reader.pending()), to_hex(part));
  EXPECT_TRUE(reader.skipped().empty());
}

TEST(Dlt645Reader, UnpinnedNeedsEnoughOctetsToDecideTheForm) {
  FrameReader reader(AddressWidth::Unpinned);
  reader.append(hex("68 01 02 03 04"));
  EXPECT_EQ(reader.next_frame().kind, NextFrame::Kind::NeedMore);
  reader.append(hex("68 01"));  // 0x68 at 5 with 7 pending: narrow
  // The form is settled by now, but the L octet at offset 7 has not arrived, so the frame's length
  // is still unknown.
  EXPECT_EQ(reader.next_frame().kind, NextFrame::Kind::NeedMore);
  const Bytes frame = seal(hex("68 01 02 03 04 68 01 02 AA BB"));
  reader.append(std::span(frame).subspan(7));
  const auto next = reader.next_frame();
  ASSERT_EQ(next.kind, NextFrame::Kind::Frame);
  EXPECT_FALSE(next.frame.wide);
  EXPECT_EQ(to_hex(next.frame.data()), "AA BB");
}

TEST(Dlt645Reader, RejectedCandidateConsumesOneOctet) {
  Fixture fx;
  Bytes bad = kRead;
  // Flips one bit of the checksum, the last octet but one; delimiters and length stay valid, so
  // the reader gets as far as decoding.
  bad[bad.size() - 2] ^= 0x01;
  fx.reader.append(bad);
  fx.reader.append(kRead);
  const auto rejected = fx.reader.next_frame();
  ASSERT_EQ(rejected.kind, NextFrame::Kind::Rejected);
  EXPECT_EQ(to_hex(rejected.raw), to_hex(bad));
  EXPECT_TRUE(rejected.error.starts_with("DLT645 frame checksum mismatch: expected 0x"));
  // Consuming a single octet lets the reader find a frame that begins inside a rejected candidate.
  EXPECT_EQ(to_hex(fx.reader.pending().first(2)), to_hex(std::span(bad).subspan(1, 2)));
  // The rest of the bad candidate is garbage; the good frame after it is found.
  const auto next = fx.reader.next_frame();
  ASSERT_EQ(next.kind, NextFrame::Kind::Frame);
  EXPECT_EQ(to_hex(next.raw), to_hex(kRead));
  fx.reader.flush_skipped(fx.sink);
  const auto recs = fx.records();
  ASSERT_EQ(recs.size(), 1u);
  // The octet consumed on rejection and the 15 skipped afterwards end up in one record, which is
  // the whole bad frame.
  EXPECT_EQ(to_hex(recs[0].raw), to_hex(bad));
}

TEST(Dlt645Reader, GarbageIsBounded) {
  Fixture fx;
  fx.reader.append(Bytes(1500, 0x00));
  EXPECT_EQ(fx.reader.next_frame().kind, NextFrame::Kind::NeedMore);
  // 988 cut from the front, and the remaining 512 skipped one by one as they cannot start a frame.
  EXPECT_EQ(fx.reader.skipped().size(), 1500u);
  EXPECT_EQ(fx.reader.dropped(), 0u);

  for (int i = 0; i < 20; ++i) {
    // No octet here is a start, so each round moves all 1000 to the skipped store and in time
    // forces it to drop its oldest.
    fx.reader.append(Bytes(1000, 0x01));
    fx.reader.next_frame();
  }
  EXPECT_LE(fx.reader.skipped().size(), FrameReader::kSkippedMax);
  const auto dropped = fx.reader.dropped();
  // Nothing goes uncounted: 1500 + 20 * 1000 = 21500 octets are either still kept or in the
  // dropped count.
  EXPECT_EQ(dropped, 21'500u - fx.reader.skipped().size());
  fx.reader.flush_skipped(fx.sink);
  const auto recs = fx.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].error, fmt::format("framing resynchronised [dropped {}]", dropped));
  EXPECT_EQ(fx.reader.dropped(), 0u);
}

TEST(Dlt645Reader, PendingIsTrimmedToNewestOctets) {
  FrameReader reader(AddressWidth::V2007);
  // A run of start octets that each look like the head of a frame keeps them pending.
  Bytes head = hex("68 01 00 00 00 00 00 68 11 C8");
  Bytes stream(1100, 0x00);
  stream.insert(stream.end(), head.begin(), head.end());
  reader.append(stream);
  EXPECT_EQ(reader.next_frame().kind, NextFrame::Kind::NeedMore);
  // The head announces 200 DATA octets, 212 in total, so its 10 octets wait while the zeros before
  // it are skipped.
  EXPECT_EQ(reader.pending().size(), 10u);
  EXPECT_EQ(reader.skipped().size(), 1100u);
  EXPECT_EQ(to_hex(reader.take_pending()), to_hex(head));
  EXPECT_TRUE(reader.pending().empty());
}

}  // namespace
}  // namespace velk::dlt645
