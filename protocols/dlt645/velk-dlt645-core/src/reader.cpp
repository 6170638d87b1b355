/*
 * Cuts DL/T 645 frames out of an octet stream that may contain noise or broken frames. append adds
 * octets behind a read offset, next_frame scans from that offset until it has a frame, a rejected
 * candidate or too little data, and skip moves passed-over octets to a bounded store that
 * flush_skipped publishes as one record. The raw views returned point into pending_, so they must
 * be used before the next append.
 */
#include "velk/dlt645/frame.hpp"

#include <fmt/format.h>

#include <cstring>

namespace velk::dlt645 {

void FrameReader::append(std::span<const std::uint8_t> octets) {
  if (head_ > 0) {
    const std::size_t live = pending_.size() - head_;
    std::memmove(pending_.data(), pending_.data() + head_, live);
    pending_.resize(live);
    head_ = 0;
  }
  pending_.insert(pending_.end(), octets.begin(), octets.end());
}

// n must not exceed pending().size(). Once the store passes kSkippedMax, only its newest
// kSkippedKeep octets stay and the rest are just counted in dropped_.
void FrameReader::skip(std::size_t n) {
  const auto p = pending();
  skipped_.insert(skipped_.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
  head_ += n;
  if (skipped_.size() > kSkippedMax) {
    const std::size_t cut = skipped_.size() - kSkippedKeep;
    skipped_.erase(skipped_.begin(), skipped_.begin() + static_cast<std::ptrdiff_t>(cut));
    dropped_ += cut;
  }
}

NextFrame FrameReader::next_frame() {
  for (;;) {
    auto p = pending();
    if (p.size() > kPendingTrim) {
      skip(p.size() - kPendingKeep);
      p = pending();
    }
    if (p.empty()) return {};
    if (p[0] != kStart) {
      skip(1);
      continue;
    }
    bool wide;
    if (width_ == AddressWidth::Unpinned) {
      if (p.size() < 8) {
        if (p.size() >= 6 && p[5] == kStart)
          wide = false;
        else
          return {};
      } else if (p[7] == kStart) {
        wide = true;
      } else if (p[5] == kStart) {
        wide = false;
      } else {
        skip(1);
        continue;
      }
    } else {
      wide = width_ == AddressWidth::V2007;
    }
    // The wide address is two octets longer, which shifts everything after it: with L = 4 a wide
    // frame takes 10 + 2 + 4 = 16 octets, a narrow one 14.
    const std::size_t m = wide ? 2 : 0;
    if (p.size() <= 5 + m) return {};
    if (p[5 + m] != kStart) {
      skip(1);
      continue;
    }
    if (p.size() <= 7 + m) return {};
    const std::size_t len = p[7 + m];
    if (len > kMaxData) {
      skip(1);
      continue;
    }
    const std::size_t total = 10 + m + len;
    if (p.size() < total) return {};
    const auto candidate = p.first(total);
    auto decoded = decode_frame(candidate, width_);
    if (decoded) {
      // Only the offset moves, so candidate stays readable.
      head_ += total;
      return NextFrame{NextFrame::Kind::Frame, *decoded, candidate, {}};
    }
    // The candidate stays in the buffer (only its first octet is consumed), so the view holds.
    skip(1);
    return NextFrame{NextFrame::Kind::Rejected, {}, candidate, decoded.error().message()};
  }
}

std::vector<std::uint8_t> FrameReader::take_pending() {
  const auto p = pending();
  std::vector<std::uint8_t> out(p.begin(), p.end());
  pending_.clear();
  head_ = 0;
  return out;
}

void FrameReader::flush_skipped(const core::FrameSink<MeterFrameRecord>& sink) {
  if (skipped_.empty()) return;
  // Both members are emptied before publishing, so a second call publishes nothing.
  const auto dropped = std::exchange(dropped_, 0);
  auto taken = std::exchange(skipped_, {});
  publish_frame(sink, FrameDirection::Received, taken,
                dropped == 0 ? std::string("framing resynchronised")
                             : fmt::format("framing resynchronised [dropped {}]", dropped));
}

}  // namespace velk::dlt645
