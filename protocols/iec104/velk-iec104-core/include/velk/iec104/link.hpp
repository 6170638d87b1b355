// The link procedures of a controlled station on one connection, as a state machine without
// sockets: the caller feeds it received octets, spontaneous ASDUs and wake-ups, and writes out what
// it queues. Time comes from an injected clock, so t1, t2, t3, k and w are testable in milliseconds.
#pragma once

#include "velk/core/error.hpp"
#include "velk/core/frame_sink.hpp"
#include "velk/core/recycler.hpp"
#include "velk/core/time_source.hpp"
#include "velk/iec104/apci.hpp"
#include "velk/iec104/asdu.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velk::iec104 {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = core::SteadyTime;
using WallTime = core::WallTime;

// One APDU (or run of skipped octets) as the traffic view sees it.
struct LinkFrameRecord {
  bool received = false;
  std::vector<std::uint8_t> raw;
  std::optional<std::string> error;
  WallTime time;
  bool operator==(const LinkFrameRecord&) const = default;
};
// A frame channel's capacity for a link session used on its own: what arrives while its reader
// pauses between batches (milliseconds) at the highest rates of a station. The simulator's runtime
// sizes its own channel.
inline constexpr std::size_t kFrameSinkCapacity = 4096;
// The most records a session holds between two waits: a master that keeps it busy has them
// published at this count instead of held without limit. A quarter of the simulator's channel.
inline constexpr std::size_t kHeldRecordsMax = 512;
// How long records are held at most while a master keeps the session busy (replies waiting for the
// window, requests one after the other): then the session's next wait publishes them. Twice the
// pause of the application's relays between batches.
inline constexpr std::chrono::milliseconds kHeldRecordsFor{20};

class LinkViolation {
 public:
  enum class Kind : std::uint8_t { UnexpectedSendSeq, InvalidRecvSeq, IFrameBeforeStartdt };
  static LinkViolation unexpected_send_seq(std::uint16_t expected, std::uint16_t received) {
    return {Kind::UnexpectedSendSeq, expected, received, nullptr};
  }
  // `text` must be a string literal.
  static LinkViolation invalid_recv_seq(const char* text) { return {Kind::InvalidRecvSeq, 0, 0, text}; }
  static LinkViolation iframe_before_startdt() { return {Kind::IFrameBeforeStartdt, 0, 0, nullptr}; }

  Kind kind() const { return kind_; }
  std::uint16_t expected() const { return expected_; }
  std::uint16_t received() const { return received_; }
  std::string message() const;
  friend bool operator==(const LinkViolation& a, const LinkViolation& b) { return a.message() == b.message(); }

 private:
  LinkViolation(Kind k, std::uint16_t e, std::uint16_t r, const char* t)
      : kind_(k), expected_(e), received_(r), text_(t) {}
  Kind kind_;
  std::uint16_t expected_;
  std::uint16_t received_;
  const char* text_;
};

inline constexpr const char* kBadRecvSeq = "N(R) 超出已发送范围或回退";
inline constexpr const char* kT1Expired = "t1 超时且 TESTFR 无确认,断开链路";
inline constexpr const char* kT1Unacknowledged = "t1 超时且 I 帧无确认,断开链路";

class LinkError {
 public:
  using Value = std::variant<core::CoreError, Iec104Error, LinkViolation>;
  LinkError(core::CoreError e) : v_(std::move(e)) {}
  LinkError(Iec104Error e) : v_(std::move(e)) {}
  LinkError(LinkViolation e) : v_(std::move(e)) {}
  const Value& value() const { return v_; }
  const LinkViolation* violation() const { return std::get_if<LinkViolation>(&v_); }
  const core::CoreError* transport() const { return std::get_if<core::CoreError>(&v_); }
  std::string message() const;
  std::string to_string() const { return message(); }

 private:
  Value v_;
};

struct LinkParams {
  // The server's limit of sessions at once: a newcomer then takes the place of the session that
  // has gone longest without a whole APDU among those that have not started data transfer, and is
  // turned away when started masters hold every place. Sessions do not read it.
  std::optional<std::uint32_t> max_connections = 64;
  Duration t1 = std::chrono::seconds(15);
  Duration t2 = std::chrono::seconds(10);
  Duration t3 = std::chrono::seconds(20);
  core::FrameSink<LinkFrameRecord> frame_sink;  // empty: nothing is published
  std::uint16_t k = 12;
  std::uint16_t w = 8;
  // Spontaneous ASDUs waiting for STARTDT or for room in the k window; beyond this the oldest
  // are dropped (a master that never acknowledges must not grow memory without limit).
  std::size_t pending_limit = 4096;
  // Replies are never dropped: while the waiting ones take this many octets (their bookkeeping
  // included) the session takes no further request, and the server stops reading the socket.
  std::size_t pending_reply_budget = std::size_t{1} << 20;

  std::expected<void, LinkError> validate() const;
};

// Replies that the application encodes itself when the link can send them: the data of an
// interrogation, thousands of objects, goes out as the k window opens instead of being built and
// queued whole before the first frame leaves.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Appends the next ASDU's octets to `out`; false (nothing appended) when the stream has ended.
  virtual bool next(std::vector<std::uint8_t>& out) = 0;
  // Every ASDU still to come is at hand (a copy each, none to be encoded): written in slices, the
  // stream then needs no short first write to get its first frames out early.
  virtual bool at_hand() const { return false; }
  // This stream, some of its ASDUs taken before a request came, gives from here on what `fresh`,
  // made for that request, would give after the same number: its ASDUs may then answer it.
  virtual bool continues(const ReplyStream& /*fresh*/) const { return false; }
  // No value the ASDUs given so far hold has changed since they were given: a request that this
  // stream answered when they were taken (see LinkApplication::request_ahead) still gets them.
  virtual bool unchanged() const { return false; }
  // Appends up to sizes.size() ASDUs, each after `gap` octets that the caller fills (its frame
  // header: the ASDUs then go out without another copy), the size of each ASDU (without its gap)
  // to `sizes`; how many. Fewer than asked only when the stream has ended. A stream that pays a
  // fixed cost per call (a lock) pays it once per window this way.
  virtual std::size_t next_some(std::vector<std::uint8_t>& out, std::span<std::size_t> sizes, std::size_t gap) {
    std::size_t n = 0;
    while (n < sizes.size()) {
      const std::size_t at = out.size();
      out.resize(at + gap);
      if (!next(out)) {
        out.resize(at);
        break;
      }
      sizes[n++] = out.size() - at - gap;
    }
    return n;
  }
};

// The replies to one request, in sending order; `stream`, when set, goes before asdus[stream_at]
// (after them all when stream_at is past the end).
struct Replies {
  std::vector<Asdu> asdus;
  std::unique_ptr<ReplyStream> stream;
  std::size_t stream_at = 0;

  void clear() {
    asdus.clear();
    stream.reset();
    stream_at = 0;
  }
};

// The replies to a request answered from its octets, without decoding it: an ASDU before the
// stream and one after it, both as long as the request (the request's octets with another header).
struct EchoReplies {
  static constexpr std::size_t kMaxSize = 16;
  std::array<std::uint8_t, kMaxSize> before{};
  std::array<std::uint8_t, kMaxSize> after{};
  std::size_t size = 0;
  std::unique_ptr<ReplyStream> stream;
  // Set by the link: the stream the application gave from stream_ahead, whose first frames were
  // taken while the master was quiet and would fill the room this request's stream finds.
  const ReplyStream* ahead = nullptr;
  // Set by the application instead of `stream`: `ahead` answers this request as the stream it
  // would have made (see ReplyStream::continues), so the link sends its frames and goes on with it.
  bool ahead_continues = false;
};

// What answers the requests of a session (the station).
class LinkApplication {
 public:
  virtual ~LinkApplication() = default;
  // Appends the replies to `request`.
  virtual void handle_request(const Asdu& request, Replies& replies) = 0;
  // Answers the request from its octets when it is one the application answers that way (the
  // common requests, answered as handle_request would answer them); false leaves it to
  // handle_request. Decoding a request and building its replies as objects costs more than the
  // first frames of the answer.
  virtual bool answer_echo(std::span<const std::uint8_t> /*request*/, EchoReplies& /*replies*/) { return false; }
  // The reply stream of the request a master most likely sends next (none: no guess), whose first
  // frames the link takes while it waits for that request (see LinkSession::take_ahead).
  virtual std::unique_ptr<ReplyStream> stream_ahead() { return nullptr; }
  // The ASDU of the request that stream_ahead's stream answers, as a master most often sends it
  // (empty: none). The link asks answer_echo for its replies while it waits, with the frames taken
  // ahead offered, and writes the first write they make at once when a request of exactly these
  // octets comes and the stream is unchanged: answer_echo must then give what it gives later.
  virtual std::span<const std::uint8_t> request_ahead() const { return {}; }
  // Another request (the same one to the global address, say), as long as request_ahead's, that
  // answer_echo answers with the very replies it gives request_ahead, the frames taken ahead
  // included: the first write built for that one is written for it too, unasked.
  virtual std::span<const std::uint8_t> request_ahead_alike() const { return {}; }
};

class LinkSession {
 public:
  explicit LinkSession(LinkParams params, const core::TimeSource& clock = core::system_time());
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;
  ~LinkSession();

  // Appends received octets and handles every whole APDU in them, up to the reply budget: what
  // is left waits in the receive buffer (an empty span resumes it). An error ends the link.
  std::expected<void, LinkError> on_received(std::span<const std::uint8_t> octets, LinkApplication& app);
  // The waiting replies fill their budget: no request is taken until acknowledgements drain them.
  bool holding_requests() const {
    return slicing() || (pending_reply_octets_ > 0 && pending_reply_octets_ >= p_.pending_reply_budget);
  }
  // Received octets wait because the budget or a reply stream being written in slices held them
  // back (not merely a partial APDU).
  bool input_held() const { return held_; }
  // A reply stream goes out in slices, one per write, while the window has room: the first frames
  // leave while the rest are still to be encoded. Each housekeeping call then adds the next slice
  // and nothing else, and requests wait, so that every frame goes out as it would have in one
  // write. Off by default: one housekeeping fills the window.
  void write_in_slices(bool on) { slices_ = on; }
  // A reply stream is being written in slices (housekeeping gives the next).
  bool slicing() const { return sliced_ != nullptr; }
  // Queues one ASDU for sending (a reply or a spontaneous change).
  void send_asdu(const Asdu& asdu, bool spontaneous = false);
  // Housekeeping after every wake-up: pending ASDUs into the window, the w rule, t1 and t2.
  void housekeeping();
  // While the window is shut, encodes the next ASDUs of a waiting reply stream (as many as one
  // opening of the window can take), so that the acknowledgement that opens it is answered at
  // once: call it before waiting for the master.
  void encode_ahead();
  // While the master is quiet with the window empty and nothing waiting, takes the first window of
  // the application's likely next reply stream (a station interrogation's data, known before the
  // master asks), so that the request's first frames need only their headers: call it before
  // waiting for the master. The frames are used only if the stream answers the request with the
  // values of its moment (ReplyStream::continues) and fill the room the window has then, so the
  // frames and their writes are those the request would have had without them. May be called with
  // octets still to be taken (the STARTDT confirmation): they go out as they are.
  void take_ahead(LinkApplication& app);
  // Timer expiry (t2 S frame, t1 TESTFR or end, t3 TESTFR). An error ends the link.
  std::expected<void, LinkError> on_deadline();
  // The latest instant the caller should wake up at (at most `max_sleep` from now).
  TimePoint next_wakeup(Duration max_sleep) const { return next_wakeup(max_sleep, clock_->now()); }
  // The same with the session's clock read by the caller, which has a reading of the moment.
  TimePoint next_wakeup(Duration max_sleep, TimePoint now) const;

  // The octets queued for writing, oldest first (whole APDUs). The buffer is swapped out, so the
  // caller owns it until the next call.
  void take_outgoing(std::vector<std::uint8_t>& into);
  // Notes what take_outgoing gave once it is written, stamped with the time of the write. Like
  // the records of received octets (held since on_received), the records are built when the held
  // ones are published: neither a listening page nor the records of one write delay the frames it
  // sends, or the answer to a request that is already waiting when the write returns.
  void hold_sent(std::span<const std::uint8_t> written);
  // Publishes every held record in traffic order as one group: the page sees an acknowledgement,
  // then the frames it released. The server calls it on its way out and before it stops reading
  // for the reply budget (publish_due before its other waits); a long run without a wait
  // publishes on its own (see kHeldRecordsMax).
  void publish_held();
  // publish_held once the oldest record held is kHeldRecordsFor old: what the server calls before
  // it waits. Otherwise an exchange's records wait until the master has gone quiet (the server's
  // read times out) or the session ends, so that nothing of them is built while the master waits
  // for a frame, the last of an exchange included.
  void publish_due() {
    if (holds_records()) publish_due(clock_->now());
  }
  void publish_due(TimePoint now);
  // hold_sent, then publish_held: for a caller that waits after every write.
  void publish_sent(std::span<const std::uint8_t> written);
  bool has_outgoing() const { return !out_.empty(); }
  bool holds_records() const { return !kept_.records.empty(); }

  // While it lives, every call of the session reads the clock at most once for all of them: a
  // caller that handles a master's acknowledgement, looks at the timers and sends what it released
  // in one go (microseconds) stamps them all with one reading. Not to be held across a wait.
  class SameTime {
   public:
    explicit SameTime(LinkSession& s) : s_(s) { ++s_.time_scopes_; }
    ~SameTime() {
      if (--s_.time_scopes_ == 0) s_.call_time_.reset();
    }
    SameTime(const SameTime&) = delete;
    SameTime& operator=(const SameTime&) = delete;

   private:
    LinkSession& s_;
  };

  // The session's time: inside a call or a SameTime, the clock is read at the first need and that
  // reading serves the rest of it.
  TimePoint now() const {
    if (time_scopes_ == 0) return clock_->now();
    if (!call_time_) call_time_ = clock_->now();
    return *call_time_;
  }

  // State, for the server and tests.
  bool started() const { return started_; }
  std::uint16_t send_seq() const { return vs_; }
  std::uint16_t recv_seq() const { return vr_; }
  std::uint16_t acked() const { return ack_; }
  std::uint16_t outstanding() const { return static_cast<std::uint16_t>((vs_ - ack_ + kSeqModulo) % kSeqModulo); }
  std::size_t pending() const { return pending_.size(); }
  // Spontaneous ASDUs dropped from the pending queue since the session began (replies never are).
  std::uint64_t dropped() const { return dropped_; }
  bool testfr_outstanding() const { return testfr_; }
  // Whole APDUs taken from the master since the session began.
  std::uint64_t received_apdus() const { return received_apdus_; }
  const LinkParams& params() const { return p_; }

 private:
  // A reply stream waiting for the window, with the ASDUs encoded ahead of it, each after room
  // for its APCI (as frames back to back, their headers to be written), and the size of each ASDU.
  struct Streamed {
    std::unique_ptr<ReplyStream> source;
    std::vector<std::uint8_t> ahead;
    std::vector<std::size_t> ahead_sizes;
    std::size_t ahead_next = 0;  // index into ahead_sizes
    std::size_t ahead_at = 0;    // offset into ahead
    bool ended = false;
  };
  struct Pending {
    std::vector<std::uint8_t> asdu;  // encoded; unused for a stream
    bool spontaneous = false;
    std::unique_ptr<Streamed> stream;
  };

  std::expected<void, LinkError> handle_apdu(std::span<const std::uint8_t> apdu, LinkApplication& app);
  std::expected<void, LinkError> check_recv_seq(std::uint16_t nr);
  bool window_open() const { return started_ && outstanding() < p_.k; }
  // A new ASDU goes out at once (otherwise it waits in the pending queue): not behind slices.
  bool sends_now() const { return window_open() && !slicing(); }
  void send_encoded(std::span<const std::uint8_t> asdu);
  // A reply's octets sent now or queued behind what waits.
  void send_reply(std::span<const std::uint8_t> asdu);
  void send_replies(Replies& replies);
  void send_echo(EchoReplies& replies);
  void send_stream(std::unique_ptr<ReplyStream> source);
  bool ahead_fills(std::size_t room) const;
  void send_ahead();
  void build_first_write(LinkApplication& app);
  bool send_first_write(std::span<const std::uint8_t> asdu);
  bool send_taken_ahead(const ReplyStream& fresh);
  void wait_in_pending(std::unique_ptr<ReplyStream> source);
  void wait_after_ahead(std::unique_ptr<ReplyStream> source);
  void drop_ahead();
  void send_slice();
  std::size_t send_some_from(ReplyStream& source, std::size_t max, bool& ended);
  void top_up(ReplyStream& source, Streamed& s) const;
  void sent_frames(std::uint8_t* frames, std::span<const std::size_t> sizes);
  void send_pending_front();
  void push_pending(std::span<const std::uint8_t> asdu, bool spontaneous);
  void pop_pending();
  bool encode_for_sending(const Asdu& asdu, bool spontaneous, std::vector<std::uint8_t>& out);
  void sent_i_frame();
  void reject_undecodable(std::span<const std::uint8_t> asdu);
  void skip(std::span<const std::uint8_t> octets);
  void hold_received(std::span<const std::uint8_t> raw, std::optional<std::string> error);
  void publish_if_full();
  void note_held();
  // One reading of the clock for the length of one call.
  using CallTime = SameTime;

  // A record of received or written octets, held until the session publishes them. Small, and
  // its octets in one buffer for all: both are reserved whole when the first record is held.
  struct HeldRecord {
    std::uint32_t at = 0;  // into kept_.raw
    std::uint32_t size = 0;
    std::uint32_t error = 0;  // 1 + its index in held_errors_; 0: none
    bool received = false;
    WallTime time;
  };
  // The held records and their octets. Reserved from the buffers an ended session left (see
  // link.cpp), and left for the next session when this one ends.
  struct HeldBuffers {
    std::vector<HeldRecord> records;
    std::vector<std::uint8_t> raw;
    HeldBuffers() = default;
    HeldBuffers(HeldBuffers&&) = default;
    HeldBuffers& operator=(HeldBuffers&&) = default;
    ~HeldBuffers();
    // Takes room for a session's records: kept buffers when there are any, new ones otherwise.
    void reserve();

   private:
    using Spare = std::pair<std::vector<HeldRecord>, std::vector<std::uint8_t>>;
    static core::Recycler<Spare, 4>& spares();
  };

  // The buffers a session reserves when it starts: taken from those an ended session left, and left
  // for the next session when this one ends (see link.cpp).
  struct WorkBuffers {
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> after_sliced;
    std::vector<std::size_t> after_sliced_ends;
    std::vector<TimePoint> unacked_sent;
    std::vector<std::uint8_t> spare_asdu;
    std::unique_ptr<Streamed> spare_stream;
    std::vector<std::uint8_t> ahead_frames;
    std::vector<std::size_t> ahead_sizes;
    std::vector<std::uint8_t> first_write;
  };
  static core::Recycler<WorkBuffers, 4>& work_spares();

  LinkParams p_;
  const core::TimeSource* clock_;
  std::vector<std::uint8_t> in_;
  bool held_ = false;
  std::vector<std::uint8_t> skipped_;
  std::uint64_t skipped_dropped_ = 0;
  std::uint16_t vs_ = 0;
  std::uint16_t vr_ = 0;
  std::uint16_t ack_ = 0;
  std::uint16_t unacked_rx_ = 0;
  bool started_ = false;
  bool testfr_ = false;
  std::optional<TimePoint> testfr_deadline_;
  // When each unacknowledged I frame was queued, oldest first from unacked_head_: t1 runs from the
  // oldest. An acknowledgement moves the head; the vector is emptied when it reaches the end.
  std::vector<TimePoint> unacked_sent_;
  std::size_t unacked_head_ = 0;
  bool any_unacked() const { return unacked_head_ < unacked_sent_.size(); }
  TimePoint oldest_unacked() const { return unacked_sent_[unacked_head_]; }
  std::optional<TimePoint> t2_;
  TimePoint last_activity_;
  std::vector<std::uint8_t> out_;
  std::deque<Pending> pending_;
  // A sent pending ASDU's buffer, for the next one to wait.
  std::vector<std::uint8_t> spare_asdu_;
  // A finished stream's bookkeeping and buffers, for the next one.
  std::unique_ptr<Streamed> spare_stream_;
  std::size_t pending_spontaneous_ = 0;
  std::size_t pending_reply_octets_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t received_apdus_ = 0;
  Replies replies_;
  EchoReplies echo_;
  bool slices_ = false;
  // The stream being written in slices, the replies that follow it (encoded, back to back, with
  // the end of each), and the next slice's frames.
  std::unique_ptr<ReplyStream> sliced_;
  std::vector<std::uint8_t> after_sliced_;
  std::vector<std::size_t> after_sliced_ends_;
  std::size_t slice_frames_ = 0;
  // Input was held for the slices: it goes first once they are written, as it would have.
  bool resume_input_ = false;
  std::vector<std::uint8_t> scratch_;
  // take_ahead's stream and the frames taken from it (room for each APCI, then the ASDU).
  std::unique_ptr<ReplyStream> ahead_source_;
  std::vector<std::uint8_t> ahead_frames_;
  std::vector<std::size_t> ahead_sizes_;
  bool ahead_ended_ = false;
  // The window after those frames, taken from the same stream with them (as encode_ahead takes
  // it), to wait in the pending queue with the stream's rest.
  std::unique_ptr<Streamed> ahead_rest_;
  // The whole first write of the answer to the application's request_ahead, built with the frames
  // taken ahead for the numbers the session had then (the request's N(S) and the first frame's),
  // and what follows it: the stream's rest and the last reply, when the window has no room for it.
  struct FirstWrite {
    bool ready = false;
    std::array<std::uint8_t, EchoReplies::kMaxSize> request{};
    std::array<std::uint8_t, EchoReplies::kMaxSize> alike{};
    bool has_alike = false;  // `alike` is answered by the write too
    std::array<std::uint8_t, EchoReplies::kMaxSize> after{};
    std::size_t size = 0;  // of the request and of each reply
    std::uint16_t vs = 0;
    std::uint16_t vr = 0;
    std::uint16_t frames = 0;
    bool after_sent = false;  // the last reply is in the write
  };
  FirstWrite first_;
  std::vector<std::uint8_t> first_write_;
  HeldBuffers kept_;
  std::vector<std::string> held_errors_;
  std::optional<WallTime> received_at_;  // the wall time of the octets being handled
  TimePoint held_since_{};  // when the oldest held record was held
  // The time of the call in progress (or of the caller's SameTime): one reading of the clock for
  // every frame it handles or sends (t1 runs in seconds), not one per frame, taken when first needed.
  mutable std::optional<TimePoint> call_time_;
  std::uint32_t time_scopes_ = 0;
};

}  // namespace velk::iec104
