// The TCP listener and served connections every protocol server stands on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <velk/async/task.hpp>
#include <velk/capture/capture.hpp>
#include <velk/core/endpoint.hpp>
#include <velk/core/error.hpp>
#include <velk/transport/options.hpp>
#include <velk/transport/stats.hpp>

namespace velk::async {
class CancellationToken;
class Interrupt;
}

namespace velk::transport {

using velk::async::Task;
using velk::core::CoreError;
using velk::core::Endpoint;
using velk::core::SocketAddress;

namespace detail {
struct ListenerState;
struct ConnectionShared;
struct ReadHalfState;
struct WriteHalfState;
}  // namespace detail

// On loopback a peer needs longer than this to run, read an answer and send its reply: a session
// whose answer's write returned sooner cannot find the reply in the socket yet, so a try for it is
// an empty recv(). A peer woken on the session's processor that takes it over inside the write
// (its reply then waits in the socket) keeps the write going for its whole turn, far longer. On a
// machine where a peer answers sooner, its replies go through the reactor's pass instead of the
// try: slower, not wrong.
inline constexpr std::chrono::microseconds kSoonestAnswer{8};

// When an answer's write began, for before_any_reply(). Every session times each answer's write (two
// readings a message), so the readings are of the processor's time-stamp counter where it ticks at
// one rate on every processor: a few nanoseconds each, where the steady clock costs tens after a
// system call has cooled its lines. Until the counter's rate has been learnt against the steady
// clock (by the first timed write a tenth of a second or more after the library loaded), and where
// the counter does not keep a fixed rate, the steady clock is read instead. The rule is the same
// either way: the write returned within kSoonestAnswer. A rate gone wrong (a machine moved to a
// host whose counter runs otherwise) only moves answers between the try and the tell, and either
// is correct.
struct WriteStart {
  // Counter ticks, or nanoseconds of the steady clock while `soonest` is 0.
  std::uint64_t at = 0;
  // kSoonestAnswer in counter ticks; 0: the steady clock's reading.
  std::uint64_t soonest = 0;
};

namespace detail {
// kSoonestAnswer in counter ticks once the counter's rate is known; 0 before, and where the
// counter is not used.
extern std::atomic<std::uint64_t> soonest_answer_ticks;
// The write's start on the steady clock; learns the counter's rate when it is time to.
WriteStart write_begins_on_steady_clock();
// The counter read before and after a reading of the steady clock.
struct TickReading {
  std::uint64_t before = 0;
  std::int64_t steady_ns = 0;
  std::uint64_t after = 0;
};
// kSoonestAnswer in counter ticks from two such readings, once they lie far enough apart that
// neither one's spread (a thread preempted between its reads) moves the rate by more than a
// ten-thousandth; none before, and none from readings that run backwards.
std::optional<std::uint64_t> soonest_answer_in_ticks(const TickReading& first, const TickReading& now);
}  // namespace detail

inline WriteStart write_begins() {
#if defined(__x86_64__)
  if (const std::uint64_t soonest = detail::soonest_answer_ticks.load(std::memory_order_relaxed); soonest != 0)
    return WriteStart{__rdtsc(), soonest};
#endif
  return detail::write_begins_on_steady_clock();
}

// Whether an answer whose write began at `write_began` has returned too soon for its peer to have
// replied (see kSoonestAnswer): the caller then tells the socket drained (drained_after_answer())
// rather than trying it.
inline bool before_any_reply(const WriteStart& write_began) {
#if defined(__x86_64__)
  // A thread moved to another processor during the write may read a counter a little behind the
  // first: the difference wraps to a large one, and the answer counts as slow (the session tries
  // the socket, which is never wrong).
  if (write_began.soonest != 0) return __rdtsc() - write_began.at < write_began.soonest;
#endif
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::nanoseconds(now).count()) - write_began.at <
         static_cast<std::uint64_t>(std::chrono::nanoseconds(kSoonestAnswer).count());
}

// The receiving half of a served connection (a shared handle). One read at a
// time per half; the write half may be used by another task meanwhile.
class StreamReadHalf {
 public:
  // One read of up to buf.size() bytes (at least 1 on success) within the
  // connection's read timeout, if any. buf must not be empty.
  Task<std::expected<std::size_t, CoreError>> read(std::span<std::uint8_t> buf) const;
  // read() that the interrupt may end while it waits (its token, its deadline): the read then
  // fails with an aborted error and reads nothing, and the caller looks at the interrupt for why.
  // An abort of the calling task ends it as it ends any wait. The interrupt's deadline stands in
  // for the connection's read timeout, which does not apply. The half outlives the returned task.
  Task<std::expected<std::size_t, CoreError>> read(std::span<std::uint8_t> buf, velk::async::Interrupt& interrupt) const;
  // A read that never waits: what the socket holds now (at least 1 byte, or the error that ended
  // the connection), nothing when it holds nothing. For a session that expects the peer's answer
  // about now: it costs a system call when nothing is there (the reactor, told the socket is
  // drained, then makes no try of its own before it waits), and saves the runtime's pass through
  // its reactor when something is. After a run of reads that found data it also returns nothing
  // once, so that read() lets the context's other tasks go first.
  std::optional<std::expected<std::size_t, CoreError>> try_read(std::span<std::uint8_t> buf) const;
  // try_read() for a session that has just written and expects the peer's answer: a peer that
  // pipelines or answers at once has it there, one that does not makes every attempt a system call
  // for nothing. So after an attempt that found nothing the next calls return nothing without
  // trying: one call after a first miss, twice as many after each further miss in a row, at most
  // `rest_after_miss`; an attempt that finds data starts again at one. A peer that is mostly there
  // already (one woken on our processor runs as soon as we write) is tried after nearly every
  // write; one that never is costs an attempt in `rest_after_miss` + 1.
  // With `drained_when_resting`, for a session that may call drained_after_answer() now, a call
  // that rests calls it: the reactor's own try at the read's start, which would find what ours
  // would have found, is saved too. A peer that never answers at once then costs one recv() a
  // message besides an attempt in `rest_after_miss` + 1, however long the answers' writes took.
  std::optional<std::expected<std::size_t, CoreError>> try_read_after_write(std::span<std::uint8_t> buf,
                                                                            std::uint32_t rest_after_miss,
                                                                            bool drained_when_resting = false) const;
  // For a session that has read its peer's message, the read leaving room in its buffer (the socket
  // then held nothing more), and written the whole answer, with no wait in between: tells the
  // reactor the socket is drained, as a try that found nothing would, without that try's recv(), so
  // the next read waits for the peer at once. True when told. False, and nothing told, when the
  // reactor's last events for the socket showed the peer's end or an error (a FIN or reset behind
  // the data read, which only a recv() reports), on the first call of the connection (which makes
  // its events show them), off the thread of a context run by one thread, or when the last read's
  // completion waited in the runtime's queue (the reactor's own try at the read's start took the
  // bytes, or a timer raced the read), where a pass of the reactor may have taken the event of what
  // came behind them. Data that came after the read raises a new event, and a reset behind it has
  // failed the write.
  bool drained_after_answer() const;

 private:
  friend class StreamConnection;
  explicit StreamReadHalf(std::shared_ptr<detail::ReadHalfState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ReadHalfState> state_;
};

// The sending half (a shared handle). When the last handle goes, the sending
// direction is shut down (the peer sees a FIN).
class StreamWriteHalf {
 public:
  // Writes every byte within the connection's write timeout, if any.
  Task<std::expected<void, CoreError>> write_all(std::span<const std::uint8_t> bytes) const;
  // write_all() that the interrupt's token may end while it waits for the socket (the write then
  // fails with an aborted error), within `limit` counted from its first wait (a timeout error),
  // in place of the connection's write timeout. It uses the interrupt's deadline, and leaves it
  // unset. The half outlives the returned task.
  Task<std::expected<void, CoreError>> write_all(std::span<const std::uint8_t> bytes, velk::async::Interrupt& interrupt,
                                                 std::optional<std::chrono::nanoseconds> limit) const;

 private:
  friend class StreamConnection;
  explicit StreamWriteHalf(std::shared_ptr<detail::WriteHalfState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WriteHalfState> state_;
};

// How long a connection that ends with a frame of its own keeps listening before it closes, and
// how much it takes from the peer meanwhile (see StreamConnection::linger). A peer reads the frame
// and closes within a round trip; one that keeps sending or never closes is cut off by these.
inline constexpr std::chrono::milliseconds kLingerTime{1500};
inline constexpr std::size_t kLingerBytes = 64 * 1024;
struct LingerLimits {
  std::chrono::nanoseconds time = kLingerTime;
  std::size_t bytes = kLingerBytes;
};
// How a linger ended: the peer closed (the frame was read, or will be), the time or the bytes ran
// out, the token was cancelled, or the link failed (a reset: nothing more to wait for).
enum class LingerEnd : std::uint8_t { PeerClosed, TimeUp, BytesUp, Cancelled, Failed };

// One accepted client. Dropping it (and every half handed out) closes the
// socket and gives the connection-limit permit back to the listener.
class StreamConnection {
 public:
  StreamConnection(StreamConnection&&) noexcept;
  StreamConnection& operator=(StreamConnection&&) noexcept;
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;
  ~StreamConnection();

  std::uint64_t id() const;
  const SocketAddress& peer_addr() const;
  const SocketAddress& local_addr() const;
  const std::shared_ptr<LinkStats>& stats() const;
  std::optional<std::chrono::nanoseconds> read_timeout() const;
  std::optional<std::chrono::nanoseconds> write_timeout() const;
  const std::optional<velk::capture::CaptureHub>& capture() const;
  // The executor of the connection's socket: spawn its session there (velk::async::spawn(ex, ...))
  // so that the session runs on the thread its completions arrive on.
  boost::asio::any_io_executor executor() const;

  // Same as stream::read_timeout / stream::write_all_timeout.
  Task<std::expected<std::size_t, CoreError>> read(std::span<std::uint8_t> buf);
  Task<std::expected<void, CoreError>> write_all(std::span<const std::uint8_t> bytes);
  // As StreamWriteHalf's.
  Task<std::expected<void, CoreError>> write_all(std::span<const std::uint8_t> bytes, velk::async::Interrupt& interrupt,
                                                 std::optional<std::chrono::nanoseconds> limit);
  // One attempt without waiting: the bytes the socket took (0 when it is full, or when the half's
  // run of writes done at once is spent and the next must go through the runtime). A write taken
  // whole is counted and captured here; one taken in part is finished by write_rest().
  std::expected<std::size_t, CoreError> try_write(std::span<const std::uint8_t> bytes);
  // write_all() of `bytes` whose first `done` bytes try_write() already sent: counted and captured
  // whole when it ends.
  Task<std::expected<void, CoreError>> write_rest(std::span<const std::uint8_t> bytes, std::size_t done,
                                                  velk::async::Interrupt& interrupt,
                                                  std::optional<std::chrono::nanoseconds> limit);

  StreamReadHalf reader() const;
  StreamWriteHalf writer() const;

  // The end of a connection whose last frame is the server's own (an error that tells the peer
  // why it closes). Closed at once with requests of the peer unread, the socket would send a reset,
  // and a peer still writing its pipelined requests then loses that frame with its connection.
  // Instead the sending direction is shut down behind the frame (the peer reads it, then the end),
  // and what the peer still sends is read and dropped (neither counted nor captured: nothing
  // serves it) until it closes, `limits` run out or `token` is cancelled; an abort of the awaiting
  // task ends it as well. The caller then drops the connection. No other read or write of the
  // connection may be under way, nor start afterwards. The connection outlives the returned task.
  Task<LingerEnd> linger(const velk::async::CancellationToken& token, LingerLimits limits = {});

 private:
  friend class AcceptedConnection;
  StreamConnection(std::shared_ptr<detail::ConnectionShared> info, std::shared_ptr<detail::ReadHalfState> r,
                   std::shared_ptr<detail::WriteHalfState> w);
  std::shared_ptr<detail::ConnectionShared> info_;
  std::shared_ptr<detail::ReadHalfState> reader_;
  std::shared_ptr<detail::WriteHalfState> writer_;
};

// A client taken off a listener with its options set, its socket in no context's reactor yet.
// It joins the reactor of the context that serves it on that context's own thread: joined from the
// accepting thread, a socket whose peer has already written wakes the serving context for nothing
// before its session is even queued there. Dropped before it joins, it is closed (and the
// listener's permit given back).
class AcceptedConnection {
 public:
  AcceptedConnection(AcceptedConnection&&) noexcept;
  AcceptedConnection& operator=(AcceptedConnection&&) noexcept;
  AcceptedConnection(const AcceptedConnection&) = delete;
  AcceptedConnection& operator=(const AcceptedConnection&) = delete;
  ~AcceptedConnection();

  // The connection, on the context of `on`, for making its session; once only. Nothing may read
  // or write it before join() has succeeded.
  StreamConnection connection(const boost::asio::any_io_executor& on);
  // On the thread of the context given to connection(): the socket joins that context's reactor.
  // On an error the descriptor is closed and the connection stays unusable.
  std::expected<void, CoreError> join();
  // connection() and join() at once.
  std::expected<StreamConnection, CoreError> open(const boost::asio::any_io_executor& on) &&;

 private:
  friend class StreamListener;
  struct Taken;
  explicit AcceptedConnection(std::unique_ptr<Taken> t);
  std::unique_ptr<Taken> taken_;
  std::shared_ptr<detail::ConnectionShared> made_;
};

// One bound TCP listener. Move-only; dropping it closes the listening socket
// (connections already accepted stay).
class StreamListener {
 public:
  StreamListener(StreamListener&&) noexcept;
  StreamListener& operator=(StreamListener&&) noexcept;
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;
  ~StreamListener();

  // Same as stream::listen. The host must be an IP literal (resolve names first).
  static Task<std::expected<StreamListener, CoreError>> bind(const Endpoint& endpoint, const TcpOptions& options);

  // Same as stream::accept: waits for a free slot under max_connections, then
  // for a client. Safe to drop while waiting: no permit or client is lost.
  Task<std::expected<StreamConnection, CoreError>> accept();
  // As accept(), with the connection's socket on the context of `on` rather than the runtime's
  // next context in turn.
  Task<std::expected<StreamConnection, CoreError>> accept(boost::asio::any_io_executor on);
  // As accept(), the socket left for the serving context to open (see AcceptedConnection).
  Task<std::expected<AcceptedConnection, CoreError>> take();
  // Takes the listening socket's readiness on the context of `ex` from now on: an accept loop
  // calls it from its own context before its first accept, so that a newcomer wakes that context
  // alone, not the one the listener was bound on, which would only hand the accept over to it.
  // Not while an accept is under way (its wait would end as aborted).
  void wait_on(const boost::asio::any_io_executor& ex);

  std::expected<SocketAddress, CoreError> local_addr() const;
  const TcpOptions& options() const;
  // Every connection accepted afterwards carries a copy of the hub.
  void set_capture(std::optional<velk::capture::CaptureHub> hub);

 private:
  explicit StreamListener(std::unique_ptr<detail::ListenerState> s);
  static Task<std::expected<StreamListener, CoreError>> bind_copy(Endpoint endpoint, TcpOptions options);
  std::unique_ptr<detail::ListenerState> state_;
};

namespace stream {

Task<std::expected<StreamListener, CoreError>> listen(const Endpoint& endpoint, const TcpOptions& options);
// Convenience for callers holding the whole option set: listens with options.tcp.
Task<std::expected<StreamListener, CoreError>> listen(const Endpoint& endpoint, const TransportOptions& options);
Task<std::expected<StreamConnection, CoreError>> accept(StreamListener& listener);
Task<std::expected<std::size_t, CoreError>> read_timeout(StreamConnection& conn, std::span<std::uint8_t> buf);
Task<std::expected<void, CoreError>> write_all_timeout(StreamConnection& conn, std::span<const std::uint8_t> bytes);
// Publishes one chunk of a served connection; nothing when hub or chunk is empty.
void capture_chunk(const std::optional<velk::capture::CaptureHub>& hub, velk::capture::CaptureDirection direction,
                   std::span<const std::uint8_t> chunk, const SocketAddress& local, const SocketAddress& peer);

}  // namespace stream

}  // namespace velk::transport
