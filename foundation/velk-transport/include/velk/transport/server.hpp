// The protocol-independent half of every TCP protocol server: the accept loop, the watch that ends
// idle sessions and peers that stop reading, the stop grace, client counting, and the connection
// budget that all served connections of the process share. A protocol writes only its session: a
// task made from the accepted connection, a watch handle and the server's cancellation token.
#pragma once

#include <velk/async/cancel.hpp>
#include <velk/async/task.hpp>
#include <velk/async/watch.hpp>
#include <velk/core/error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velk::transport {

class StreamListener;
class StreamConnection;

// Accept errors that say the process or the system is short of something for a moment (descriptors,
// buffers, memory): the accept loop pauses and tries again instead of ending the server.
bool is_transient_accept_error(const core::CoreError& e);
// Accept errors that belong to the one connection just taken (a network error pending on it, a peer
// gone before its options were set): that connection is lost, the loop accepts the next at once.
bool is_connection_accept_error(const core::CoreError& e);
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// Sessions that gave way to a newcomer but have not ended yet are held over the capacity; this many
// at most, so that a burst of newcomers cannot take descriptors faster than the evicted ones unwind.
inline constexpr std::size_t kEvictionSlack = 16;
// How long a stopping server lets its sessions finish the request they serve, one grace for all;
// a session holding its answer back for a delay gets the grace from the answer's due time.
inline constexpr std::chrono::seconds kStopGrace{1};
// How long a stopping server waits at most for answers held back by a delay: a delay may be set to
// minutes (a device that seems not to answer), and a stop (a new project too) may not wait for it.
inline constexpr std::chrono::seconds kHeldAnswerLimit{5};
inline constexpr std::chrono::seconds kDefaultRequestLimit{30};

namespace detail {
// What the accept loop reads of a running session; written by the session with plain atomic stores.
struct SessionActivity {
  std::atomic<int> phase{0};
  std::atomic<std::int64_t> since{0};  // steady clock, nanoseconds: start of the wait or the write
  // The last whole request, or the accept before the first: who gives way to a newcomer.
  std::atomic<std::int64_t> request_at{0};
  // The peer has completed its protocol's opening with this server: it never gives way.
  std::atomic<bool> worked{false};
  // Steady clock, nanoseconds: when the answer being held back is due (0: none yet).
  std::atomic<std::int64_t> answer_due{0};
  static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
};
struct BudgetState;
struct BudgetAccess;
}  // namespace detail

// A session's announcements to the accept loop. The loop aborts a session that has been waiting for
// a request, or writing an answer, for longer than the request limit, and on a stop aborts the
// sessions that wait for a request at once; a session that is serving finishes its request first
// (within the stop grace, or within the grace after the answer it holds back is due).
// Announcing costs two atomic stores. A default-made watch is unwatched: every call does nothing,
// and the session must bound its own reads and writes.
//
// Until a session says it has worked, it may be told to give its place to a newcomer when its
// server or the process is full (the one gone longest without a whole request goes first). Once it
// has worked it keeps its place as real equipment keeps an established master's: a newcomer for
// whom nothing else can give way is closed at once.
class SessionWatch {
 public:
  enum Phase : int { Waiting, Serving, Writing };

  SessionWatch() = default;
  explicit SessionWatch(std::shared_ptr<detail::SessionActivity> a) : a_(std::move(a)) {}

  bool watched() const { return a_ != nullptr; }
  // Before waiting for the next request. Look at the token after this call: the loop cancels
  // first and reads the phase after, so one of the two always sees the other.
  void waiting() const { announce(Waiting, true); }
  // The same, with the time the session read for its wait (a wait that begins now keeps it).
  void waiting(std::chrono::steady_clock::time_point now) const {
    announce(Waiting, true, now.time_since_epoch().count());
  }
  // A whole request has arrived (only then: a peer that trickles bytes must stay waiting).
  void serving() const {
    if (a_) a_->request_at.store(detail::SessionActivity::now(), std::memory_order_relaxed);
    announce(Serving, false);
  }
  // The same, with the time the request arrived, read by the session once for all it stamps.
  void serving(std::chrono::steady_clock::time_point at) const {
    if (a_) a_->request_at.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    announce(Serving, false);
  }
  // Before writing an answer (or anything the peer must read for the session to go on).
  void writing() const { announce(Writing, true); }
  // The same, the write's wait counted from `since` (the request's arrival: earlier by the time it
  // took to serve, which is nothing next to the request limit).
  void writing(std::chrono::steady_clock::time_point since) const {
    announce(Writing, true, since.time_since_epoch().count());
  }
  // The answer to the request being served is held back until `due` (a delay the device was told
  // to make). A stop lets the session make that wait and write the answer: its grace runs from `due`,
  // within kHeldAnswerLimit of the stop.
  void holding_answer(std::chrono::steady_clock::time_point due) const {
    if (a_) a_->answer_due.store(due.time_since_epoch().count());
  }
  // The same, for an answer held back for `delay` from now (saturating: any delay is one).
  void holding_answer_for(std::chrono::nanoseconds delay) const {
    if (!a_) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto room = std::chrono::steady_clock::duration::max() - now;
    holding_answer(std::chrono::steady_clock::time_point(delay >= room ? std::chrono::steady_clock::duration::max()
                                                                       : now + delay));
  }
  // The peer has done what a genuine client of the protocol does (an IEC 104 master's STARTDT, a
  // reading device's answered frame): from now on the session never gives way to a newcomer. Once
  // said it holds for the rest of the session; saying it again costs one relaxed load.
  void worked() const {
    if (a_ && !a_->worked.load(std::memory_order_relaxed)) a_->worked.store(true, std::memory_order_relaxed);
  }

 private:
  void announce(Phase p, bool stamp, std::optional<std::int64_t> at = std::nullopt) const {
    if (!a_) return;
    // A wait starts when the session begins to wait, not each time it says so again: a session
    // accepted long ago that only now runs, or a peer that trickles bytes without completing a
    // request, keeps its place in line (its first wait starts at the accept).
    const bool still_waiting = p == Waiting && a_->phase.load(std::memory_order_relaxed) == Waiting;
    if (stamp && !still_waiting)
      a_->since.store(at ? *at : detail::SessionActivity::now(), std::memory_order_relaxed);
    // Sequentially consistent: pairs with the loop's cancel-then-read (see waiting()).
    a_->phase.store(p);
  }
  std::shared_ptr<detail::SessionActivity> a_;
};

// Served connections the process may hold at once, shared by every server (all devices, all
// protocols). When it is spent, a new connection takes the place of the session that has waited
// longest without a whole request, among those that have not worked, on the server holding the most
// connections, so a peer that hoards connections on one device loses its own and never locks out
// another device. While sessions already
// evicted are still ending, the newcomer waits for their places rather than being turned away (woken
// by the session that frees one, for at most the server's request limit); when no session can give
// way the new connection is closed at once.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::size_t capacity);
  ~ConnectionBudget();
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // The process's budget, sized by descriptor_shares() from the descriptor limit at first use.
  static std::shared_ptr<ConnectionBudget> process();

  std::size_t capacity() const;
  // Takes effect for the next connection; connections already held stay.
  void set_capacity(std::size_t capacity);
  std::size_t in_use() const;
  // Connections that took the place of another one, and connections closed for want of room.
  std::uint64_t evictions() const;
  std::uint64_t refusals() const;

 private:
  friend struct detail::BudgetAccess;
  std::shared_ptr<detail::BudgetState> state_;
};

// How the descriptor limit is shared out: served connections, browser connections, and the rest
// (files, serial ports, outgoing links, the runtime's own descriptors) kept out of both.
struct DescriptorShares {
  std::size_t served = 0;
  std::size_t browser = 0;
  bool operator==(const DescriptorShares&) const = default;
};
DescriptorShares descriptor_shares(std::uint64_t descriptor_limit);
// The soft descriptor limit in force (RLIMIT_NOFILE). The program raises it to the hard limit at
// start, before any server.
std::uint64_t descriptor_limit();

// The inputs of one server.
struct ServerConfig {
  std::shared_ptr<StreamListener> listener;
  // The longest a session may wait for one whole request, or for its answer to leave.
  std::chrono::nanoseconds request_limit = kDefaultRequestLimit;
  // Sessions may wait for their next request without limit (masters that stay connected and
  // poll rarely, or that the protocol's own timers watch): the limit then bounds writes only.
  bool unlimited_waits = false;
  // Sessions this server (one device) holds at once; empty: only the process's budget limits
  // them. When they are all taken, a newcomer takes the place of the session that has waited
  // longest without a whole request (a peer that only trickles bytes never completes one), so
  // slow or silent peers cannot hold a device's places. Sessions that have worked never give
  // way: when they hold every place the newcomer is closed at once; when some session that has
  // not worked is serving, the newcomer waits for a place (at most the request limit, then it is
  // closed).
  std::optional<std::size_t> max_sessions;
  // Live sessions; the sessions publish the count on `clients_tx` (may be empty) as they come and go.
  std::shared_ptr<std::atomic<std::uint32_t>> clients = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<async::WatchSender<std::uint32_t>> clients_tx;
  // Told about each transient accept error before the pause (for the log); may be empty.
  std::function<void(const core::CoreError&)> on_transient_accept_error;
  // The name the session tasks are spawned under (the target of their failure logs).
  std::string task_name = "velk_transport::server";
  // Empty: the process's budget.
  std::shared_ptr<ConnectionBudget> budget;
  // The context of the next accepted connection (its socket and its session), given how many
  // sessions the server holds; empty: the runtime's contexts in turn.
  std::function<boost::asio::any_io_executor(std::size_t sessions)> placement;
};

// Makes the task that serves one connection. The session ends when the token is cancelled, and
// announces its phases on the watch.
using SessionFactory = std::function<async::Task<void>(StreamConnection, SessionWatch, async::CancellationToken)>;

// Accepts connections and serves each with a session from `make_session`, on the connection's own
// context, until the token is cancelled (then the sessions waiting for a request end, the others get
// one grace, and it succeeds) or an accept fails with an error that is not transient (then its
// sessions are aborted and the error returned).
async::Task<std::expected<void, core::CoreError>> serve(ServerConfig config, async::CancellationToken token,
                                                        SessionFactory make_session);

}  // namespace velk::transport
