#include "velk/iec104/link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace velk::iec104 {

namespace {
constexpr std::size_t kReceiveKeep = 1024;
constexpr std::size_t kReceiveTrimTo = 512;
constexpr std::size_t kSkippedMax = 16384;
constexpr std::size_t kSkippedKeep = 8192;
constexpr std::size_t kSkippedReport = 64;
// Acknowledged entries of the unacknowledged frames' times kept before they are erased.
constexpr std::size_t kUnackedCompactAt = 64;
// The frames of a window a session makes room for when it starts (see the constructor).
constexpr std::size_t kAheadReserveFrames = 32;
// The sizes of the frames a stream holds encoded ahead, sent ones included until they are erased:
// about as many as kAheadReserveFrames of an interrogation's usual frames (far below the largest)
// fill.
constexpr std::size_t kAheadSizesReserve = 128;
// The octets held for a page at the first record: an interrogation of 10,000 points (47 KiB of
// frames) without a move of the buffer. A buffer that grows while a session is busy takes fresh
// pages at each doubling and copies what it holds: with a new session per interrogation that
// cost as much as the rest of the records.
constexpr std::size_t kHeldRawReserve = 64 * 1024;

std::uint16_t next_seq(std::uint16_t s) { return static_cast<std::uint16_t>((s + 1) % kSeqModulo); }

// The frames of a reply stream's first write: the window of most masters (k = 12) in one write, as
// an extra write costs more than encoding a window; a wider window has its first frames on the
// wire while the rest are encoded. Each further slice is kSliceGrowth times the last, up to
// kSliceMax frames (64 KiB at most), so an interrogation of 10,000 points takes two writes: every
// write more keeps a master that the loopback woke on this processor waiting for it. A stream whose
// ASDUs are at hand (copies of an earlier interrogation's) starts with kSliceMax: one write.
constexpr std::size_t kFirstSlice = 12;
constexpr std::size_t kSliceGrowth = 32;
constexpr std::size_t kSliceMax = 256;
}  // namespace

std::string LinkViolation::message() const {
  switch (kind_) {
    case Kind::UnexpectedSendSeq:
      return fmt::format("N(S)={} 非期望 {}(丢帧/重复)", received_, expected_);
    case Kind::InvalidRecvSeq:
      return fmt::format("N(R) 非法:{}", text_ ? text_ : "");
    case Kind::IFrameBeforeStartdt:
      return "STARTDT 前收到 I 帧";
  }
  return {};
}

std::string LinkError::message() const {
  if (const auto* c = std::get_if<core::CoreError>(&v_)) return c->message();
  if (const auto* e = std::get_if<Iec104Error>(&v_)) return e->message();
  return fmt::format("链路违例:{}", std::get<LinkViolation>(v_).message());
}

std::expected<void, LinkError> LinkParams::validate() const {
  constexpr const char* kOrder = "时序要求 t2 < t1 < t3";
  if (static_cast<std::int16_t>(k) <= 0) return std::unexpected(LinkError(Iec104Error::seq_out_of_range(k)));
  if (w == 0 || w > k) return std::unexpected(LinkError(Iec104Error::seq_out_of_range(w)));
  if (t2 >= t1) return std::unexpected(LinkError(Iec104Error::bad_time(kOrder)));
  if (t1 >= t3) return std::unexpected(LinkError(Iec104Error::bad_time(kOrder)));
  if (t1 < std::chrono::milliseconds(100)) return std::unexpected(LinkError(Iec104Error::bad_time("t1 过小(<100ms)")));
  return {};
}

LinkSession::LinkSession(LinkParams params, const core::TimeSource& clock)
    : p_(std::move(params)), clock_(&clock), last_activity_(clock.now()) {
  // What an interrogation's first window needs, taken with the session rather than between the
  // activation and its first frames: the replies around the data, the data's place in the pending
  // queue and the window encoded ahead of the acknowledgement that opens it.
  const std::size_t window = std::min<std::size_t>(p_.k, kAheadReserveFrames);
  if (auto spare = work_spares().take()) {
    in_ = std::move(spare->in);
    out_ = std::move(spare->out);
    scratch_ = std::move(spare->scratch);
    after_sliced_ = std::move(spare->after_sliced);
    after_sliced_ends_ = std::move(spare->after_sliced_ends);
    unacked_sent_ = std::move(spare->unacked_sent);
    spare_asdu_ = std::move(spare->spare_asdu);
    spare_stream_ = std::move(spare->spare_stream);
    ahead_frames_ = std::move(spare->ahead_frames);
    ahead_sizes_ = std::move(spare->ahead_sizes);
    first_write_ = std::move(spare->first_write);
  }
  in_.reserve(4096);
  out_.reserve(4096);
  scratch_.reserve(kMaxAsduSize + 8);
  replies_.asdus.reserve(4);
  after_sliced_.reserve(2 * EchoReplies::kMaxSize);
  after_sliced_ends_.reserve(2);
  // Acknowledged entries stay until kUnackedCompactAt of them go at once; meanwhile up to two
  // windows are sent.
  unacked_sent_.reserve(kUnackedCompactAt + 2 * window);
  spare_asdu_.reserve(kMaxAsduSize);
  if (!spare_stream_) spare_stream_ = std::make_unique<Streamed>();
  // A window encoded ahead and the frames sent before it, for several acknowledgements before the
  // sent ones are erased (see encode_ahead).
  spare_stream_->ahead.reserve(kAheadReserveFrames * (kApciSize + kMaxAsduSize));
  spare_stream_->ahead_sizes.reserve(kAheadSizesReserve);
  // take_ahead's frames, for windows it takes ahead (a first slice's), and the first write they
  // make with the confirmation before them.
  if (p_.k >= 2 && p_.k - 1u <= kFirstSlice) {
    ahead_frames_.reserve((p_.k - 1u) * (kApciSize + kMaxAsduSize));
    first_write_.reserve(p_.k * (kApciSize + kMaxAsduSize));
  }
}

// The working buffers of ended sessions, for the next ones in the process: a master that connects
// for each interrogation gets a new session each time, and buffers taken afresh come from wherever
// the allocator's top has got to (the memory the last session freed has often gone to the records
// it published at its end). Each new page faults on its first touch, and on this kind of virtual
// machine every page a process maps also makes the next switch into the process slow (tens of
// microseconds while the host brings its copy of the page tables up to date): the session's
// start and its STARTDT exchange then delay the switch that brings it the activation. Kept only
// at the sizes a session reserves (about 30 KiB each, four at most); never destroyed, as the held
// buffers' recycler.
core::Recycler<LinkSession::WorkBuffers, 4>& LinkSession::work_spares() {
  static auto* kept = new core::Recycler<WorkBuffers, 4>();
  return *kept;
}

LinkSession::~LinkSession() {
  // A buffer grown past what a session reserves goes, so that what is kept stays bounded.
  const std::size_t frames = kAheadReserveFrames * (kApciSize + kMaxAsduSize);
  auto keep = [](auto& v, std::size_t max) {
    std::remove_reference_t<decltype(v)> kept;
    if (v.capacity() <= max) {
      v.clear();
      kept = std::move(v);
    }
    return kept;
  };
  if (!spare_stream_) spare_stream_ = std::move(ahead_rest_);
  WorkBuffers spare;
  spare.in = keep(in_, 4096);
  spare.out = keep(out_, frames);
  spare.scratch = keep(scratch_, kMaxAsduSize + 8);
  spare.after_sliced = keep(after_sliced_, 2 * EchoReplies::kMaxSize);
  spare.after_sliced_ends = keep(after_sliced_ends_, 2);
  spare.unacked_sent = keep(unacked_sent_, kUnackedCompactAt + 2 * kAheadReserveFrames);
  spare.spare_asdu = keep(spare_asdu_, kMaxAsduSize);
  spare.ahead_frames = keep(ahead_frames_, frames);
  spare.ahead_sizes = keep(ahead_sizes_, kAheadReserveFrames);
  spare.first_write = keep(first_write_, frames);
  if (spare_stream_ && spare_stream_->ahead.capacity() <= frames &&
      spare_stream_->ahead_sizes.capacity() <= kAheadSizesReserve) {
    spare.spare_stream = std::move(spare_stream_);
    spare.spare_stream->source.reset();
    spare.spare_stream->ahead.clear();
    spare.spare_stream->ahead_sizes.clear();
    spare.spare_stream->ahead_next = 0;
    spare.spare_stream->ahead_at = 0;
    spare.spare_stream->ended = false;
  }
  work_spares().give(std::move(spare));
}

// Received octets are only noted here (with the time they arrived): their records are published
// after the write they cause, so that the acknowledgement that opens the window is answered before
// a page's channel is claimed or its reader woken. Nothing is held while no page listens.
void LinkSession::hold_received(std::span<const std::uint8_t> raw, std::optional<std::string> error) {
  if (p_.frame_sink.receiver_count() == 0) return;
  if (!received_at_) received_at_ = clock_->wall_now();
  note_held();
  std::uint32_t error_at = 0;
  if (error) {
    held_errors_.push_back(std::move(*error));
    error_at = static_cast<std::uint32_t>(held_errors_.size());
  }
  kept_.records.push_back({static_cast<std::uint32_t>(kept_.raw.size()), static_cast<std::uint32_t>(raw.size()),
                           error_at, true, *received_at_});
  kept_.raw.insert(kept_.raw.end(), raw.begin(), raw.end());
  publish_if_full();
}

void LinkSession::note_held() {
  if (!kept_.records.empty()) return;
  held_since_ = now();
  if (kept_.raw.capacity() == 0) kept_.reserve();
}

// The held buffers of ended sessions, for the next ones in the process. A master that connects for
// each interrogation gets a new session each time; its 76 KiB taken afresh came from memory the
// allocator had just handed to the frame channel's records, so from fresh pages, and the first
// write into each page faulted (tens of microseconds on a busy guest) between an acknowledgement
// and the frames it lets out. A few are kept, as many as masters commonly busy at once, and only
// at their reserved size (304 KiB in all); never destroyed, so that a session ending as the
// process exits still finds them.
core::Recycler<LinkSession::HeldBuffers::Spare, 4>& LinkSession::HeldBuffers::spares() {
  static auto* kept = new core::Recycler<Spare, 4>();
  return *kept;
}

void LinkSession::HeldBuffers::reserve() {
  if (auto spare = spares().take()) {
    records = std::move(spare->first);
    raw = std::move(spare->second);
    records.clear();
    raw.clear();
  }
  raw.reserve(kHeldRawReserve);
  records.reserve(kHeldRecordsMax);
}

LinkSession::HeldBuffers::~HeldBuffers() {
  // Grown past the reserve (a session that held long frames): it goes, and the recycler's bound stays.
  if (raw.capacity() == 0 || raw.capacity() > kHeldRawReserve || records.capacity() > kHeldRecordsMax) return;
  spares().give(Spare{std::move(records), std::move(raw)});
}

void LinkSession::publish_if_full() {
  if (kept_.records.size() >= kHeldRecordsMax) publish_held();
}

void LinkSession::skip(std::span<const std::uint8_t> octets) {
  skipped_.insert(skipped_.end(), octets.begin(), octets.end());
  if (skipped_.size() > kSkippedMax) {
    const std::size_t drop = skipped_.size() - kSkippedKeep;
    skipped_.erase(skipped_.begin(), skipped_.begin() + static_cast<std::ptrdiff_t>(drop));
    skipped_dropped_ += drop;
  }
}

std::expected<void, LinkError> LinkSession::on_received(std::span<const std::uint8_t> octets, LinkApplication& app) {
  const CallTime call(*this);
  // A master's acknowledgement on its own, what arrives between two windows: what the loop below
  // would do with it, without the loop.
  if (octets.size() == kApciSize && octets[0] == kStartByte && octets[1] == kMinLength && (octets[2] & 0x03) == 0x01 &&
      in_.empty() && skipped_.empty() && skipped_dropped_ == 0 && !holding_requests()) {
    held_ = false;
    resume_input_ = false;
    received_at_.reset();
    hold_received(octets, std::nullopt);
    ++received_apdus_;
    if (auto r = check_recv_seq(static_cast<std::uint16_t>((octets[4] | octets[5] << 8) >> 1)); !r) return r;
    last_activity_ = now();
    return {};
  }
  // With nothing left from before (the rule: a master sends whole APDUs), the octets are handled
  // where they lie and only what is left of them is kept.
  const bool in_place = in_.empty();
  if (!in_place) in_.insert(in_.end(), octets.begin(), octets.end());
  const std::span<const std::uint8_t> data = in_place ? octets : std::span<const std::uint8_t>(in_);
  std::size_t begin = 0;
  received_at_.reset();  // one reading of the clock for what this call takes
  std::expected<void, LinkError> result;
  held_ = false;
  resume_input_ = false;
  // Whole APDUs are taken first: a master may pipeline many in one segment.
  for (;;) {
    const std::size_t avail = data.size() - begin;
    if (avail == 0) break;
    if (holding_requests()) {
      held_ = true;
      resume_input_ = slicing();
      break;
    }
    const std::uint8_t* p = data.data() + begin;
    if (p[0] != kStartByte) {
      skip({p, 1});
      ++begin;
      continue;
    }
    if (avail == 1) break;
    const std::uint8_t l = p[1];
    if (l < kMinLength || l > kMaxLength) {
      skip({p, 1});
      ++begin;
      continue;
    }
    const std::size_t total = std::size_t{l} + 2;
    if (avail < total) break;
    const std::span<const std::uint8_t> apdu(p, total);
    begin += total;
    auto decoded = Apci::check(apdu);
    if (!decoded) {
      skip(apdu);
      hold_received(apdu, decoded.error().message());
      continue;
    }
    if (!skipped_.empty() || skipped_dropped_ != 0) {
      const std::size_t n = skipped_.size();
      hold_received(std::span(skipped_).first(std::min(n, kSkippedReport)),
                    fmt::format("跳过垃圾 {}/{} 字节", n, n + skipped_dropped_));
      skipped_.clear();
      skipped_dropped_ = 0;
    }
    hold_received(apdu, std::nullopt);
    ++received_apdus_;
    auto handled = handle_apdu(apdu, app);
    if (!handled) {
      result = std::unexpected(std::move(handled.error()));
      break;
    }
    last_activity_ = now();
  }
  // Unless held back by the reply budget, only octets that cannot start an APDU remain here: a
  // partial one is at most 254 octets.
  if (!holding_requests() && data.size() - begin > kReceiveKeep) {
    const std::size_t cut = data.size() - kReceiveTrimTo;
    skip(data.subspan(begin, cut - begin));
    begin = cut;
  }
  if (in_place) {
    in_.assign(data.begin() + static_cast<std::ptrdiff_t>(begin), data.end());
  } else if (begin == in_.size()) {
    in_.clear();
  } else if (begin > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(begin));
  }
  return result;
}

std::expected<void, LinkError> LinkSession::check_recv_seq(std::uint16_t nr) {
  const auto d = static_cast<std::uint16_t>((nr - ack_ + kSeqModulo) % kSeqModulo);
  if (d > outstanding()) return std::unexpected(LinkError(LinkViolation::invalid_recv_seq(kBadRecvSeq)));
  if (d > 0) {
    ack_ = nr;
    unacked_head_ += d;
    if (unacked_head_ == unacked_sent_.size()) {
      unacked_sent_.clear();
      unacked_head_ = 0;
    } else if (unacked_head_ >= kUnackedCompactAt && unacked_head_ * 2 >= unacked_sent_.size()) {
      // A master that never lets the window empty: what is acknowledged goes, now and then.
      unacked_sent_.erase(unacked_sent_.begin(), unacked_sent_.begin() + static_cast<std::ptrdiff_t>(unacked_head_));
      unacked_head_ = 0;
    }
  }
  return {};
}

std::expected<void, LinkError> LinkSession::handle_apdu(std::span<const std::uint8_t> p, LinkApplication& app) {
  const std::uint8_t c1 = p[2];
  const auto seq = [&](std::size_t i) { return static_cast<std::uint16_t>((p[i] | p[i + 1] << 8) >> 1); };
  if ((c1 & 0x03) == 0x01) return check_recv_seq(seq(4));
  if ((c1 & 0x03) == 0x03) {
    switch (c1) {
      // Sequence numbers run on across STOPDT and STARTDT: masters number from 0 only on a new
      // connection, and one that switches a redundant connection off and on keeps counting.
      case u_code(UFunction::StartDt, false):
        started_ = true;
        append_u_frame(out_, UFunction::StartDt, true);
        break;
      case u_code(UFunction::StopDt, false):
        // The master's I frames are acknowledged before the confirmation: while stopped the w rule
        // and t2 send no S frame, and with the numbers running on its t1 would cut the link.
        if (unacked_rx_ > 0) {
          append_s_frame(out_, vr_);
          unacked_rx_ = 0;
        }
        started_ = false;
        append_u_frame(out_, UFunction::StopDt, true);
        break;
      case u_code(UFunction::TestFr, false):
        append_u_frame(out_, UFunction::TestFr, true);
        break;
      case u_code(UFunction::TestFr, true):
        testfr_ = false;
        testfr_deadline_.reset();
        break;
      default:
        break;  // STARTDT con, STOPDT con
    }
    return {};
  }
  if (auto r = check_recv_seq(seq(4)); !r) return r;
  if (!started_) return std::unexpected(LinkError(LinkViolation::iframe_before_startdt()));
  const std::uint16_t ns = seq(2);
  if (ns != vr_) return std::unexpected(LinkError(LinkViolation::unexpected_send_seq(vr_, ns)));
  vr_ = next_seq(ns);
  ++unacked_rx_;
  const auto asdu = p.subspan(kApciSize);
  if (asdu.empty()) return {};
  if (send_first_write(asdu)) return {};
  // The frames taken ahead are offered when they would fill the room left after the confirmation:
  // the application then tells whether they answer the request without making a stream to compare.
  echo_.ahead = ahead_source_ && sends_now() && ahead_fills(p_.k - outstanding() - 1u) ? ahead_source_.get() : nullptr;
  echo_.ahead_continues = false;
  if (app.answer_echo(asdu, echo_)) {
    send_echo(echo_);
    echo_.ahead = nullptr;
    return {};
  }
  echo_.ahead = nullptr;
  auto request = Asdu::decode(asdu);
  if (!request) {
    reject_undecodable(asdu);
    return {};
  }
  replies_.clear();
  app.handle_request(*request, replies_);
  send_replies(replies_);
  return {};
}

void LinkSession::send_replies(Replies& r) {
  const std::size_t n = r.asdus.size();
  for (std::size_t i = 0; i <= n; ++i) {
    if (r.stream && i == std::min(r.stream_at, n)) {
      send_stream(std::move(r.stream));
      if (slicing()) {
        // The replies after the stream follow its last slice.
        for (; i < n; ++i) {
          (void)encode_for_sending(r.asdus[i], false, after_sliced_);
          after_sliced_ends_.push_back(after_sliced_.size());
        }
        return;
      }
    }
    if (i < n) send_asdu(r.asdus[i]);
  }
}

// The replies made of the request's octets go as the others do: the first, the stream, the last.
void LinkSession::send_echo(EchoReplies& r) {
  send_reply(std::span(r.before).first(r.size));
  // Offered (handle_apdu) for the room the confirmation, sent now, leaves.
  if (r.ahead_continues && r.ahead != nullptr && r.ahead == ahead_source_.get()) {
    send_ahead();
  } else if (r.stream) {
    if (send_taken_ahead(*r.stream)) {
      r.stream.reset();
    } else {
      send_stream(std::move(r.stream));
    }
  }
  const auto after = std::span(r.after).first(r.size);
  if (slicing()) {
    after_sliced_.insert(after_sliced_.end(), after.begin(), after.end());
    after_sliced_ends_.push_back(after_sliced_.size());
    return;
  }
  send_reply(after);
}

void LinkSession::reject_undecodable(std::span<const std::uint8_t> a) {
  const bool whole = a.size() >= kAsduHeaderSize;
  // Cause 44 with P/N set, and the request's T bit.
  const std::uint8_t cot = static_cast<std::uint8_t>(0x6C | (a.size() > 2 ? a[2] & 0x80 : 0));
  const std::uint8_t reply[kAsduHeaderSize] = {
      whole ? a[0] : std::uint8_t{0}, 0x00, cot, 0x00, whole ? a[4] : std::uint8_t{0}, whole ? a[5] : std::uint8_t{0}};
  send_reply(reply);
}

void LinkSession::send_reply(std::span<const std::uint8_t> asdu) {
  if (sends_now()) {
    send_encoded(asdu);
    return;
  }
  push_pending(asdu, false);
}

void LinkSession::send_encoded(std::span<const std::uint8_t> asdu) {
  const std::size_t at = out_.size();
  out_.resize(at + kApciSize);
  out_.insert(out_.end(), asdu.begin(), asdu.end());
  write_i_header(out_.data() + at, vs_, vr_, asdu.size());
  sent_i_frame();
}

void LinkSession::sent_i_frame() {
  vs_ = next_seq(vs_);
  unacked_sent_.push_back(now());
}

namespace {
// What one waiting reply costs beyond its octets (queue slot and allocation), for the reply budget.
constexpr std::size_t kPendingOverhead = 64;
}  // namespace

void LinkSession::push_pending(std::span<const std::uint8_t> asdu, bool spontaneous) {
  std::vector<std::uint8_t> storage;
  if (spontaneous) {
    // Only spontaneous data is ever dropped, oldest first; replies are bounded by holding back
    // requests instead.
    if (p_.pending_limit == 0) {
      ++dropped_;
      return;
    }
    if (pending_spontaneous_ >= p_.pending_limit) {
      auto it = std::find_if(pending_.begin(), pending_.end(), [](const Pending& x) { return x.spontaneous; });
      storage = std::move(it->asdu);  // a master that does not acknowledge costs no allocation per change
      pending_.erase(it);
      --pending_spontaneous_;
      ++dropped_;
    }
    ++pending_spontaneous_;
  } else {
    pending_reply_octets_ += asdu.size() + kPendingOverhead;
  }
  if (storage.capacity() == 0) storage = std::move(spare_asdu_);
  storage.assign(asdu.begin(), asdu.end());
  pending_.push_back({std::move(storage), spontaneous});
}

void LinkSession::pop_pending() {
  Pending& front = pending_.front();
  if (front.spontaneous) {
    --pending_spontaneous_;
  } else {
    pending_reply_octets_ -= front.asdu.size() + kPendingOverhead;
    if (front.stream) {
      pending_reply_octets_ -= front.stream->ahead.size() - front.stream->ahead_at;
      // Kept, with the capacity of its buffers, for the session's next stream.
      Streamed& done = *front.stream;
      done.source.reset();
      done.ahead.clear();
      done.ahead_sizes.clear();
      done.ahead_next = 0;
      done.ahead_at = 0;
      done.ended = false;
      spare_stream_ = std::move(front.stream);
    }
  }
  // The next waiting ASDU takes its buffer: an interrogation's termination waits behind its data
  // in every session.
  if (spare_asdu_.capacity() == 0) spare_asdu_ = std::move(front.asdu);
  pending_.pop_front();
}

namespace {
// The ASDUs a stream gives in one call.
constexpr std::size_t kStreamBatch = 32;

// Up to `max` (at most kStreamBatch, and at most sizes.size()) ASDUs of a stream appended to `out`
// as I frames without their headers (room for each APCI, then the ASDU), the ASDUs' sizes to
// `sizes`; one longer than an APDU can carry is never sent, and is dropped here. `ended` when the
// stream gave fewer than asked.
std::size_t take_some(ReplyStream& source, std::vector<std::uint8_t>& out, std::size_t max,
                      std::span<std::size_t> sizes, bool& ended) {
  max = std::min({max, kStreamBatch, sizes.size()});
  const std::size_t start = out.size();
  const std::size_t n = source.next_some(out, sizes.first(max), kApciSize);
  ended = n < max;
  // The sizes as the stream gave them are the frames' as a rule: one look, and no pass that moves.
  bool fit = true;
  for (std::size_t i = 0; i < n; ++i) fit &= sizes[i] <= kMaxAsduSize;
  if (fit) return n;
  std::size_t kept = 0;
  std::size_t from = start;
  std::size_t to = start;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size = sizes[i];
    const std::size_t frame = kApciSize + size;
    if (size <= kMaxAsduSize) {
      if (to != from) std::memmove(out.data() + to, out.data() + from, frame);
      sizes[kept++] = size;
      to += frame;
    }
    from += frame;
  }
  out.resize(to);
  return kept;
}

std::size_t frame_octets(std::span<const std::size_t> sizes) {
  std::size_t octets = sizes.size() * kApciSize;
  for (const std::size_t size : sizes) octets += size;
  return octets;
}
}  // namespace

// The headers of I frames whose ASDUs lie in place after room for them, in one pass.
void LinkSession::sent_frames(std::uint8_t* frames, std::span<const std::size_t> sizes) {
  // The numbers in locals: the octets written may alias any member.
  std::uint16_t vs = vs_;
  const std::uint16_t vr = vr_;
  for (const std::size_t size : sizes) {
    write_i_header(frames, vs, vr, size);
    frames += kApciSize + size;
    vs = next_seq(vs);
  }
  vs_ = vs;
  unacked_sent_.insert(unacked_sent_.end(), sizes.size(), now());
}

// Up to `max` ASDUs of a stream as I frames, taken straight into the outgoing octets; how many.
// `ended` when the stream has no more.
std::size_t LinkSession::send_some_from(ReplyStream& source, std::size_t max, bool& ended) {
  std::array<std::size_t, kStreamBatch> sizes;
  const std::size_t at = out_.size();
  const std::size_t n = take_some(source, out_, max, sizes, ended);
  sent_frames(out_.data() + at, std::span(sizes).first(n));
  return n;
}

// Like any reply, a stream goes out at once as far as the window allows; the rest waits in the
// pending queue, encoded only when the window (or encode_ahead) asks for it.
void LinkSession::send_stream(std::unique_ptr<ReplyStream> source) {
  if (slices_ && sends_now()) {
    sliced_ = std::move(source);
    slice_frames_ = sliced_->at_hand() ? kSliceMax : kFirstSlice;
    send_slice();
    return;
  }
  while (window_open()) {
    bool ended = false;
    (void)send_some_from(*source, p_.k - outstanding(), ended);
    if (ended) return;
  }
  wait_in_pending(std::move(source));
}

// The next slice of the stream being written in slices. Slices grow, so that a long stream costs
// few writes. The stream ends its slices where it would have ended its one write: at its end or
// where the window shuts (the rest then waits in the pending queue).
void LinkSession::send_slice() {
  // The slice's frames land in the outgoing octets batch by batch: room for all of them at once
  // spares the copies of a buffer that grows with each batch (a wide window's slice is up to
  // 64 KiB, and a new session's buffer is small).
  const std::size_t frames = std::min<std::size_t>(slice_frames_, p_.k - outstanding());
  out_.reserve(out_.size() + frames * (kApciSize + kMaxAsduSize));
  for (std::size_t sent = 0; sent < slice_frames_ && window_open();) {
    bool ended = false;
    sent += send_some_from(*sliced_, std::min<std::size_t>(slice_frames_ - sent, p_.k - outstanding()), ended);
    if (ended) {
      sliced_.reset();
      break;
    }
  }
  if (sliced_ && !window_open()) wait_in_pending(std::move(sliced_));
  if (sliced_) {
    slice_frames_ = std::min(slice_frames_ * kSliceGrowth, kSliceMax);
    return;
  }
  std::size_t from = 0;
  for (const std::size_t end : after_sliced_ends_) {
    send_reply(std::span(after_sliced_).subspan(from, end - from));
    from = end;
  }
  after_sliced_.clear();
  after_sliced_ends_.clear();
}

void LinkSession::take_ahead(LinkApplication& app) {
  // The room a request's stream finds after its confirmation, when it fits one first slice (so the
  // request would have sent this many frames in its first write too).
  const std::size_t room = p_.k - 1u;
  if (ahead_source_ || !started_ || outstanding() != 0 || !pending_.empty() || slicing() || room == 0 ||
      room > kFirstSlice)
    return;
  auto source = app.stream_ahead();
  if (!source) return;
  std::array<std::size_t, kStreamBatch> sizes;
  ahead_frames_.clear();
  ahead_frames_.reserve(room * (kApciSize + kMaxAsduSize));
  const std::size_t n = take_some(*source, ahead_frames_, room, sizes, ahead_ended_);
  // An ASDU too long to send was dropped: the request's own stream would have taken one more.
  if (n < room && !ahead_ended_) return;
  ahead_sizes_.assign(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(n));
  // The window after the first as encode_ahead would take it once the first write has gone: then
  // that write is followed by nothing but the wait, where a master woken on this processor gets
  // it, and the acknowledgement that opens the window still finds it encoded.
  if (!ahead_ended_) {
    auto rest = spare_stream_ ? std::move(spare_stream_) : std::make_unique<Streamed>();
    top_up(*source, *rest);
    ahead_rest_ = std::move(rest);
  }
  ahead_source_ = std::move(source);
  build_first_write(app);
}

// The whole first write of the answer to the request a master most often sends, built while it
// has not asked yet as handle_apdu and send_echo build it when it asks (the confirmation, the
// frames taken ahead, the termination when the window has room for it), for the sequence numbers
// the session has now. The request then costs its comparison with the one expected and the
// session's state changes, not the replies' making: on the path from the master's activation to
// the first frame, a path no other exchange warms, fewer places are touched.
void LinkSession::build_first_write(LinkApplication& app) {
  first_.ready = false;
  const auto request = app.request_ahead();
  // What handle_apdu requires to offer the frames taken ahead (take_ahead saw the rest).
  if (request.empty() || request.size() > EchoReplies::kMaxSize || !ahead_fills(p_.k - 1u)) return;
  echo_.ahead = ahead_source_.get();
  echo_.ahead_continues = false;
  const bool echoed = app.answer_echo(request, echo_);
  echo_.ahead = nullptr;
  echo_.stream.reset();
  if (!echoed || !echo_.ahead_continues || echo_.size == 0) return;
  const std::uint16_t vr = next_seq(vr_);
  std::uint16_t vs = vs_;
  const auto frame = [&](std::span<const std::uint8_t> asdu) {
    const std::size_t at = first_write_.size();
    first_write_.resize(at + kApciSize);
    first_write_.insert(first_write_.end(), asdu.begin(), asdu.end());
    write_i_header(first_write_.data() + at, vs, vr, asdu.size());
    vs = next_seq(vs);
  };
  first_write_.clear();
  frame(std::span(echo_.before).first(echo_.size));
  std::size_t at = first_write_.size();
  first_write_.insert(first_write_.end(), ahead_frames_.begin(), ahead_frames_.end());
  for (const std::size_t size : ahead_sizes_) {
    write_i_header(first_write_.data() + at, vs, vr, size);
    at += kApciSize + size;
    vs = next_seq(vs);
  }
  // The frames fill the window unless their stream ended: then the termination goes with them.
  first_.after_sent = 1 + ahead_sizes_.size() < p_.k;
  if (first_.after_sent) frame(std::span(echo_.after).first(echo_.size));
  std::copy(request.begin(), request.end(), first_.request.begin());
  first_.after = echo_.after;
  first_.size = echo_.size;
  // Taken on the application's word (see request_ahead_alike): asking answer_echo again here would
  // delay every session's STARTDT confirmation for the few masters that ask all stations at once.
  const auto alike = app.request_ahead_alike();
  first_.has_alike = alike.size() == request.size();
  if (first_.has_alike) std::copy(alike.begin(), alike.end(), first_.alike.begin());
  first_.vs = vs_;
  first_.vr = vr_;
  first_.frames = static_cast<std::uint16_t>((vs - vs_ + kSeqModulo) % kSeqModulo);
  first_.ready = true;
}

// The first write built ahead, for the request it was built for (the same octets) when the session
// numbers as it did then (this request's N(S) was then V(R), and nothing has been sent since) and
// the frames' stream is unchanged: written as send_echo would have written it, and the session's
// state then as send_echo leaves it. Built for one request (and the one the application answers
// alike): any other drops it.
bool LinkSession::send_first_write(std::span<const std::uint8_t> asdu) {
  if (!std::exchange(first_.ready, false)) return false;
  if (!ahead_source_ || vs_ != first_.vs || vr_ != next_seq(first_.vr) || outstanding() != 0 || !pending_.empty() ||
      slicing() || asdu.size() != first_.size ||
      !(std::equal(asdu.begin(), asdu.end(), first_.request.begin()) ||
        (first_.has_alike && std::equal(asdu.begin(), asdu.end(), first_.alike.begin()))) ||
      !ahead_source_->unchanged())
    return false;
  if (out_.empty()) {
    out_.swap(first_write_);
  } else {
    out_.insert(out_.end(), first_write_.begin(), first_write_.end());
  }
  first_write_.clear();
  vs_ = static_cast<std::uint16_t>((vs_ + first_.frames) % kSeqModulo);
  unacked_sent_.insert(unacked_sent_.end(), first_.frames, now());
  ahead_frames_.clear();
  wait_after_ahead(std::move(ahead_source_));
  if (!first_.after_sent) push_pending(std::span(first_.after).first(first_.size), false);
  return true;
}

// The frames take_ahead took fill `room` in the window as the first write of their request would
// have: all of it, or fewer when their stream ended.
bool LinkSession::ahead_fills(std::size_t room) const {
  const std::size_t n = ahead_sizes_.size();
  return room != 0 && n <= room && (n == room || ahead_ended_);
}

// The frames take_ahead took, sent now, and the rest of their stream queued behind them.
void LinkSession::send_ahead() {
  auto source = std::move(ahead_source_);
  const std::size_t at = out_.size();
  out_.insert(out_.end(), ahead_frames_.begin(), ahead_frames_.end());
  sent_frames(out_.data() + at, ahead_sizes_);
  ahead_frames_.clear();
  wait_after_ahead(std::move(source));
}

// The rest of the frames' stream after them, with the window taken after them.
void LinkSession::wait_after_ahead(std::unique_ptr<ReplyStream> source) {
  if (ahead_ended_) return;
  if (!ahead_rest_) {
    wait_in_pending(std::move(source));
    return;
  }
  auto waiting = std::move(ahead_rest_);
  waiting->source = std::move(source);
  pending_reply_octets_ += kPendingOverhead + waiting->ahead.size();
  pending_.push_back(Pending{{}, false, std::move(waiting)});
}

// The frames taken ahead, and the window after them, dropped: they answer no request.
void LinkSession::drop_ahead() {
  ahead_source_.reset();
  first_.ready = false;
  if (!ahead_rest_) return;
  ahead_rest_->ahead.clear();
  ahead_rest_->ahead_sizes.clear();
  ahead_rest_->ended = false;
  if (!spare_stream_) spare_stream_ = std::move(ahead_rest_);
  ahead_rest_.reset();
}

// The frames take_ahead took, for the request whose stream is `fresh`, when they answer it and
// fill the window's room as its first write would have; they are used once or dropped.
bool LinkSession::send_taken_ahead(const ReplyStream& fresh) {
  if (!ahead_source_) return false;
  const bool used = sends_now() && ahead_fills(p_.k - outstanding()) && ahead_source_->continues(fresh);
  if (used) {
    send_ahead();
  } else {
    drop_ahead();
  }
  return used;
}

void LinkSession::wait_in_pending(std::unique_ptr<ReplyStream> source) {
  auto waiting = spare_stream_ ? std::move(spare_stream_) : std::make_unique<Streamed>();
  waiting->source = std::move(source);
  pending_reply_octets_ += kPendingOverhead;
  pending_.push_back(Pending{{}, false, std::move(waiting)});
}

// One ASDU of the oldest pending entry into the open window.
void LinkSession::send_pending_front() {
  Pending& front = pending_.front();
  if (!front.stream) {
    send_encoded(front.asdu);
    pop_pending();
    return;
  }
  Streamed& s = *front.stream;
  if (s.ahead_next < s.ahead_sizes.size()) {
    // All that the window takes of what was encoded ahead, in one pass: this runs between the
    // acknowledgement and the write it releases.
    const std::size_t n = std::min<std::size_t>(s.ahead_sizes.size() - s.ahead_next, p_.k - outstanding());
    const std::span<const std::size_t> sizes(s.ahead_sizes.data() + s.ahead_next, n);
    const std::size_t octets = frame_octets(sizes);
    const std::size_t at = out_.size();
    const auto from = s.ahead.begin() + static_cast<std::ptrdiff_t>(s.ahead_at);
    out_.insert(out_.end(), from, from + static_cast<std::ptrdiff_t>(octets));
    sent_frames(out_.data() + at, sizes);
    s.ahead_next += n;
    s.ahead_at += octets;
    pending_reply_octets_ -= octets;
    if (s.ahead_next == s.ahead_sizes.size()) {
      s.ahead.clear();
      s.ahead_sizes.clear();
      s.ahead_next = 0;
      s.ahead_at = 0;
    }
    return;
  }
  if (!s.ended) {
    bool ended = false;
    const std::size_t sent = send_some_from(*s.source, p_.k - outstanding(), ended);
    s.ended = ended;
    if (sent > 0 || !ended) return;
  }
  pop_pending();
}

// The stream's frames taken ahead, topped up to a window's worth (k), the sizes straight into
// their list.
void LinkSession::top_up(ReplyStream& source, Streamed& s) const {
  while (!s.ended && s.ahead_sizes.size() - s.ahead_next < p_.k) {
    const std::size_t have = s.ahead_sizes.size();
    const std::size_t want = std::min<std::size_t>(p_.k - (have - s.ahead_next), kStreamBatch);
    s.ahead_sizes.resize(have + want);
    const std::size_t n = take_some(source, s.ahead, want, std::span(s.ahead_sizes).subspan(have), s.ended);
    s.ahead_sizes.resize(have + n);
  }
}

void LinkSession::encode_ahead() {
  if (window_open()) return;  // the next housekeeping sends at once
  for (auto& p : pending_) {
    if (!p.stream) continue;
    Streamed& s = *p.stream;
    // The ASDUs already sent go once the buffer could not take the next top-up without growing:
    // topped up before every wait, it is never emptied by sending while the stream lasts, and left
    // to grow it would take fresh memory (page faults on the acknowledgements that cross a
    // doubling) for a whole interrogation. With room for several windows (see the constructor) the
    // move of what is left waits for several acknowledgements rather than coming with each.
    const std::size_t unsent = s.ahead_sizes.size() - s.ahead_next;
    const std::size_t topped = unsent < p_.k ? p_.k - unsent : 0;
    if (s.ahead_next > 0 && (s.ahead_sizes.capacity() - s.ahead_sizes.size() < topped ||
                             s.ahead.capacity() - s.ahead.size() < topped * (kApciSize + kMaxAsduSize))) {
      s.ahead.erase(s.ahead.begin(), s.ahead.begin() + static_cast<std::ptrdiff_t>(s.ahead_at));
      s.ahead_sizes.erase(s.ahead_sizes.begin(), s.ahead_sizes.begin() + static_cast<std::ptrdiff_t>(s.ahead_next));
      s.ahead_at = 0;
      s.ahead_next = 0;
    }
    const std::size_t before = s.ahead.size();
    top_up(*s.source, s);
    pending_reply_octets_ += s.ahead.size() - before;
    return;  // one opening of the window takes no more than the first stream's share
  }
}

// A reply mirrors its request's objects as they came, even those that do not fit their type (a
// clock sync of 8 octets is refused with its 8 octets); one the codec still refuses answers its
// request with the header and the object addresses. Spontaneous data that cannot be encoded is
// not sent.
bool LinkSession::encode_for_sending(const Asdu& asdu, bool spontaneous, std::vector<std::uint8_t>& out) {
  if (spontaneous) return asdu.encode_to(out).has_value();
  if (asdu.encode_to(out, Asdu::RawOctets::as_received)) return true;
  asdu.encode_addresses_to(out);
  return true;
}

void LinkSession::send_asdu(const Asdu& asdu, bool spontaneous) {
  if (sends_now()) {
    const std::size_t at = out_.size();
    out_.resize(at + kApciSize);
    if (!encode_for_sending(asdu, spontaneous, out_)) {
      out_.resize(at);
      return;
    }
    write_i_header(out_.data() + at, vs_, vr_, out_.size() - at - kApciSize);
    sent_i_frame();
    return;
  }
  scratch_.clear();
  if (!encode_for_sending(asdu, spontaneous, scratch_)) return;
  push_pending(scratch_, spontaneous);
}

void LinkSession::housekeeping() {
  const CallTime call(*this);
  if (slicing()) {
    // One slice per write: the one queued goes first.
    if (!out_.empty()) return;
    send_slice();
    if (slicing()) return;
  }
  // Requests held for the slices come before what follows them in the same wake-up.
  if (resume_input_) return;
  while (window_open() && !pending_.empty()) send_pending_front();
  if (started_ && unacked_rx_ >= p_.w) {
    append_s_frame(out_, vr_);
    unacked_rx_ = 0;
  }
  if (started_ && unacked_rx_ > 0) {
    if (!t2_) t2_ = now() + p_.t2;
  } else {
    t2_.reset();
  }
}

std::expected<void, LinkError> LinkSession::on_deadline() {
  const CallTime call(*this);
  const TimePoint now = this->now();
  if (t2_ && now >= *t2_) {
    if (started_ && unacked_rx_ > 0) {
      append_s_frame(out_, vr_);
      unacked_rx_ = 0;
    }
    t2_.reset();
  }
  if (testfr_deadline_ && now >= *testfr_deadline_)
    return std::unexpected(LinkError(LinkViolation::invalid_recv_seq(kT1Expired)));
  if (any_unacked() && now - oldest_unacked() >= p_.t1)
    return std::unexpected(LinkError(LinkViolation::invalid_recv_seq(kT1Unacknowledged)));
  if (!testfr_ && now - last_activity_ >= p_.t3) {
    append_u_frame(out_, UFunction::TestFr, false);
    testfr_ = true;
    testfr_deadline_ = now + p_.t1;
  }
  return {};
}

TimePoint LinkSession::next_wakeup(Duration max_sleep, TimePoint now) const {
  TimePoint t = now + max_sleep;
  if (!testfr_) t = std::min(t, last_activity_ + p_.t3);
  if (testfr_deadline_) t = std::min(t, *testfr_deadline_);
  if (any_unacked()) t = std::min(t, oldest_unacked() + p_.t1);
  if (t2_) t = std::min(t, *t2_);
  return t;
}

void LinkSession::take_outgoing(std::vector<std::uint8_t>& into) {
  into.clear();
  std::swap(into, out_);
}

// Written APDUs are whole (take_outgoing gives whole ones); a short tail is recorded as it is.
void LinkSession::hold_sent(std::span<const std::uint8_t> written) {
  if (written.empty() || p_.frame_sink.receiver_count() == 0) return;
  const WallTime now = clock_->wall_now();
  note_held();
  const std::size_t base = kept_.raw.size();
  kept_.raw.insert(kept_.raw.end(), written.begin(), written.end());
  for (std::size_t at = 0; at + 2 <= written.size(); at += std::size_t{written[at + 1]} + 2) {
    const std::size_t len = std::min(std::size_t{written[at + 1]} + 2, written.size() - at);
    kept_.records.push_back({static_cast<std::uint32_t>(base + at), static_cast<std::uint32_t>(len), 0, false, now});
  }
  publish_if_full();
}

void LinkSession::publish_sent(std::span<const std::uint8_t> written) {
  hold_sent(written);
  publish_held();
}

void LinkSession::publish_due(TimePoint now) {
  if (!kept_.records.empty() && now - held_since_ >= kHeldRecordsFor) publish_held();
}

void LinkSession::publish_held() {
  if (kept_.records.empty()) return;
  // One group for the whole exchange: one claim of the channel and one wake-up of its receivers.
  p_.frame_sink.send_group_with(kept_.records.size(), [&](std::size_t i, LinkFrameRecord& r) {
    const HeldRecord& h = kept_.records[i];
    r.received = h.received;
    r.raw.assign(kept_.raw.begin() + static_cast<std::ptrdiff_t>(h.at),
                 kept_.raw.begin() + static_cast<std::ptrdiff_t>(h.at + h.size));
    if (h.error != 0)
      r.error = std::move(held_errors_[h.error - 1]);
    else
      r.error.reset();
    r.time = h.time;
  });
  kept_.records.clear();
  kept_.raw.clear();
  held_errors_.clear();
}

}  // namespace velk::iec104
