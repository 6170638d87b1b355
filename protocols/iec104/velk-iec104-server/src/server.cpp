// The session narrative of an IEC 104 controlled station on one TCP connection. Two tasks share the
// session on the connection's own context (one thread, so no locks): the session task reads, runs
// the link's timers and is the only writer; the forwarder takes the station's spontaneous changes,
// hands them to the link and wakes the session task when it sleeps in a read.
#include "velk/iec104/server.hpp"

#include "velk/async/interrupt.hpp"
#include "velk/async/memory.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/spawn.hpp"
#include "velk/core/recycler.hpp"
#include "velk/log/log.hpp"
#include "velk/transport/abortable.hpp"
#include "velk/transport/server.hpp"
#include "velk/transport/stream.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <span>
#include <vector>

namespace velk::iec104 {

namespace {

using async::CancellationToken;
using async::Task;
using transport::StreamConnection;

constexpr std::size_t kReadSize = 4096;
// Changes taken per pass of the forwarder before it lets the session write.
constexpr std::size_t kForwardBatch = 1024;
// How long a master must have been quiet, with nothing of its exchange left to send, before the
// exchange's frame records are published: built right after the last frame's write, they would
// take the processor from a master on the same core before it has read that frame.
constexpr std::chrono::milliseconds kRecordsAfterQuiet{2};

struct Shared {
  Shared(LinkParams p, const async::Clock& clock, boost::asio::any_io_executor ex)
      : link(std::move(p), clock), interrupt(std::move(ex)) {}
  LinkSession link;
  // Ends the session task's read or wait: the server's token, the link's next timer, and the
  // forwarder (fire(), on the same thread) when it has queued something to send while the task
  // sleeps. Set up once for the session, not per wait.
  async::Interrupt interrupt;
  bool sleeping = false;
  std::uint64_t lagged = 0;  // changes the station's channel overwrote before this session took them
  bool drop_logged = false;
};

// A session's read and write buffers, left for the next session when it ends: taken afresh, they
// would come from pages the process has not touched yet, whose faults and mapping slow the first
// exchanges of the next master (see LinkSession's working buffers). Four kept at most, 8 KiB each.
struct IoBuffers {
  std::vector<std::uint8_t> read;
  std::vector<std::uint8_t> write;
};

core::Recycler<IoBuffers, 4>& io_spares() {
  static auto* kept = new core::Recycler<IoBuffers, 4>();
  return *kept;
}

struct KeptIo {
  IoBuffers io = io_spares().take().value_or(IoBuffers{});
  KeptIo() {
    io.read.resize(kReadSize);
    io.write.clear();
    io.write.reserve(kReadSize);
  }
  KeptIo(const KeptIo&) = delete;
  KeptIo& operator=(const KeptIo&) = delete;
  ~KeptIo() {
    // A write buffer grown by a long write goes, so that what is kept stays bounded.
    if (io.read.capacity() != kReadSize || io.write.capacity() > kReadSize) return;
    io_spares().give(std::move(io));
  }
};

std::uint64_t lost(const Shared& s) { return s.lagged + s.link.dropped(); }

void log_drops(Shared& s, std::uint64_t session_id, bool final) {
  const auto n = lost(s);
  if (n == 0 || (!final && s.drop_logged)) return;
  s.drop_logged = true;
  log::warn_fields(kServerLogTarget,
                   final ? "iec104 session dropped spontaneous data" : "iec104 session drops spontaneous data",
                   {log::Field{"session", session_id}, log::Field{"dropped", n}});
}

// Ends by the session's abort (see Leave in run_session) as by a return: an abort that unwound
// the forwarder's coroutines by its exception would cost every session's end tens of thousands of
// instructions.
Task<void> forward_changes(std::shared_ptr<Shared> s, ChangeReceiver changes, std::uint64_t session_id) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    const bool ready = co_await changes.ready_unless_aborted();
    if (!ready) co_return;
    std::size_t taken = 0;
    bool closed = false;
    while (taken < kForwardBatch) {
      auto r = changes.try_recv();
      if (r) {
        s->link.send_asdu(**r, true);
        ++taken;
      } else if (r.error().kind == async::RecvError::Lagged) {
        s->lagged += r.error().skipped;
      } else {
        closed = r.error().kind == async::RecvError::Closed;
        break;
      }
    }
    if (lost(*s) != 0) log_drops(*s, session_id, false);
    // Only when something can leave now: with the window full the changes wait in the pending
    // queue, and the master's acknowledgement wakes the session anyway.
    if (s->sleeping && s->link.has_outgoing()) s->interrupt.fire();
    if (closed) co_return;
    // Let the session task write before taking the next batch (an abort meanwhile is seen by the
    // next wait).
    co_await async::yield_now();
  }
}

}  // namespace

Task<std::expected<void, LinkError>> run_session(StreamConnection conn, LinkParams params,
                                                 std::shared_ptr<Station> station, CancellationToken token,
                                                 transport::SessionWatch watch, const async::Clock& clock) {
  using Result = std::expected<void, LinkError>;
  const SessionId id = station->begin_session();
  // Runs on every way out, an abort included: the session's selections and its forwarder end with it.
  struct Leave {
    Station& station;
    SessionId id;
    async::JoinHandle forwarder;
    std::shared_ptr<Shared> shared;
    ~Leave() {
      forwarder.abort();
      station.end_session(id);
      if (shared) {
        // What the master sent last (the frame that ended the link, often) still reaches the page.
        shared->link.publish_held();
        log_drops(*shared, id, true);
      }
      // A session can hold its pending queue and reply budget (megabytes) until it ends.
      async::release_freed_memory();
    }
  } leave{*station, id, {}, nullptr};

  // The forwarder shares this task's thread: it fires the interrupt directly, with no lock.
  const auto ex = co_await boost::asio::this_coro::executor;
  auto s = std::make_shared<Shared>(std::move(params), clock, ex);
  s->link.write_in_slices(true);
  leave.shared = s;
  StationApplication app(*station, id);
  leave.forwarder = async::spawn(ex, forward_changes(s, station->subscribe(), id), kServerLogTarget);

  // A stop ends a read, a wait or a write that waits for the socket; one that came before them is
  // seen at the looks below, on this thread, where the interrupts' own handlers run.
  s->interrupt.watch(token);
  async::Interrupt write_interrupt(ex);
  write_interrupt.watch(token);
  const auto write_limit = conn.write_timeout();
  const auto read_limit = conn.read_timeout();
  auto reader = conn.reader();
  KeptIo kept_io;
  const std::span<std::uint8_t> buf(kept_io.io.read);
  std::vector<std::uint8_t>& wbuf = kept_io.io.write;
  // The connection's first drained_after_answer only sets the socket's events up for the later
  // ones (see there): made now, before the master's first message, it is not made after the first
  // answer that goes at once, between that write and the read of what the master sends next. Were
  // it to tell the reactor anything, the first read tries the socket itself, as after a write.
  bool wrote = reader.drained_after_answer();
  // The last read left room in the buffer (the socket held nothing more), and the session has not
  // waited since: the reactor has taken no event for the socket since that read.
  bool read_emptied = false;
  // The reactor was told the socket is drained after the write: the next read waits without a try.
  bool told_drained = false;

  // The link's timers move with every frame (t1, t3), and the longest sleep with every pass: the
  // interrupt's deadline is moved only when the link needs it earlier, or once it has passed. One
  // that passes early costs a pass through the loop that finds nothing due.
  const bool steady_time = &clock == &async::system_clock();
  std::optional<TimePoint> armed;  // the interrupt's deadline, in steady time
  auto arm = [&](TimePoint due) {
    const TimePoint at = steady_time ? due : std::chrono::steady_clock::now() + (due - clock.now());
    if (armed && *armed <= at) return;
    s->interrupt.set_deadline(at);
    armed = at;
  };
  // After it passed: the next wait arms it afresh.
  auto passed = [&] {
    if (!s->interrupt.deadline_passed()) return false;
    s->interrupt.set_deadline(std::nullopt);
    armed.reset();
    return true;
  };

  // A turn: the master's acknowledgement (or request) taken, the frames it releases written, then
  // the rest. From the read to the write the link reads the clock once (SameTime), the accept
  // loop's watch is told with the one reading of the request's arrival, and a write the socket
  // takes at once enters no coroutine: what must come before the frames leave is no longer than
  // the link's own work on them.
  std::optional<LinkSession::SameTime> turn_time;
  std::optional<std::chrono::steady_clock::time_point> served_at;
  for (;;) {
    s->link.housekeeping();
    turn_time.reset();
    if (s->link.has_outgoing()) {
      // With the window empty and nothing waiting, what goes now is mostly the STARTDT
      // confirmation, and a master sends its interrogation as soon as that reaches it: one woken on
      // this processor has it here by the time this write returns. Its first window is taken now
      // (see take_ahead below), not between its activation and its first frames.
      s->link.take_ahead(app);
      s->link.take_outgoing(wbuf);
      if (served_at) {
        watch.writing(*served_at);
        served_at.reset();
      } else {
        watch.writing();
      }
      if (token.is_cancelled()) co_return Result{};
      // The socket takes a window at once as a rule; only the rest of a write it took in part
      // waits for it (within write_limit, ended by a stop).
      const auto write_began = transport::write_begins();
      auto taken = conn.try_write(wbuf);
      // The whole answer went at once, before the master could answer it: the socket holds nothing
      // the read left, so the reactor is told so and the next read waits without its empty try.
      // A reset behind the read's data would have failed this write; a FIN behind it shows in the
      // reactor's events (see drained_after_answer), and then the try goes ahead and finds it.
      if (taken && *taken == wbuf.size() && std::exchange(read_emptied, false) &&
          transport::before_any_reply(write_began))
        told_drained = reader.drained_after_answer();
      if (taken && *taken < wbuf.size()) {
        read_emptied = false;
        auto w = co_await conn.write_rest(wbuf, *taken, write_interrupt, write_limit);
        if (!w) taken = std::unexpected(std::move(w.error()));
      }
      if (token.is_cancelled()) co_return Result{};
      if (!taken) co_return std::unexpected(LinkError(std::move(taken.error())));
      s->link.hold_sent(wbuf);
      wrote = true;
      continue;  // the forwarder may have queued more meanwhile
    }
    served_at.reset();
    if (token.is_cancelled()) co_return Result{};
    // The window is shut: what the acknowledgement that opens it will let out is encoded now.
    s->link.encode_ahead();
    // Requests held back by the reply budget are taken once the replies before them have left.
    if (s->link.input_held() && !s->link.holding_requests()) {
      if (auto h = s->link.on_received({}, app); !h) co_return std::unexpected(std::move(h.error()));
      continue;
    }
    // A master that has started data transfer keeps its place on a full station, as on real
    // equipment; until then (a silent peer, one that never finishes an APDU) it may give way.
    if (s->link.started()) watch.worked();
    if (s->link.input_held()) {
      read_emptied = false;
      told_drained = false;
      // Replies fill their budget: the socket is left unread, so the master's window fills
      // instead of this process's memory. Only the timers and the forwarder wake the session.
      watch.waiting();
      if (token.is_cancelled()) co_return Result{};
      s->link.publish_held();
      arm(s->link.next_wakeup(kMaxSleep));
      if (!passed()) {
        s->sleeping = true;
        co_await s->interrupt.wait();
        s->sleeping = false;
        (void)passed();
      }
      watch.serving();
      if (token.is_cancelled()) co_return Result{};
      if (auto d = s->link.on_deadline(); !d) co_return std::unexpected(std::move(d.error()));
      continue;
    }
    // After a write the master's answer may be there already: taken at once, it costs neither the
    // wait's set-up nor the reactor's pass before the read's completion runs, both between the
    // acknowledgement and the frames it releases. When nothing is there the reactor is told the
    // socket is drained, so its read waits without trying the socket again: a miss costs the one
    // empty recv() the reactor would have made anyway. A write that returned before the master
    // could answer it told the reactor so already (see transport::kSoonestAnswer): no try then, and
    // a miss costs no recv() at all. The accept loop is told of the wait only when there is one.
    // The records of the traffic go to the page once the master has been quiet for
    // kRecordsAfterQuiet after its exchange (an interrogation's as one group after its
    // termination), or once they are kHeldRecordsFor old (see publish_due).
    std::optional<std::expected<std::size_t, core::CoreError>> got;
    if (std::exchange(wrote, false) && !told_drained) got = reader.try_read(buf);
    told_drained = false;
    read_emptied = false;
    if (!got) {
      // One reading of the clock for all that the wait starts from: the accept loop's stamp, the
      // records' age, the link's timers and the quiet and read limits.
      const TimePoint wait_from = clock.now();
      if (steady_time)
        watch.waiting(wait_from);
      else
        watch.waiting();
      if (token.is_cancelled()) co_return Result{};
      s->link.publish_due(wait_from);
      // The master has not asked yet: the data of the interrogation it asks for first are taken
      // now, and its activation is then answered with their headers written (take_ahead).
      s->link.take_ahead(app);
      TimePoint due = s->link.next_wakeup(kMaxSleep, wait_from);
      std::optional<TimePoint> quiet_at;
      std::optional<TimePoint> read_by;
      if (s->link.holds_records() && s->link.pending() == 0) quiet_at = wait_from + kRecordsAfterQuiet;
      if (read_limit) read_by = wait_from + *read_limit;
      if (quiet_at) due = std::min(due, *quiet_at);
      if (read_by) due = std::min(due, *read_by);
      arm(due);
      bool timed_out = passed();
      if (!timed_out) {
        s->sleeping = true;
        auto r = co_await reader.read(buf, s->interrupt);
        s->sleeping = false;
        if (token.is_cancelled()) co_return Result{};
        // Cut short by the forwarder or the deadline: the socket is as it was.
        if (r || !transport::is_cancelled_io(r.error())) got = std::move(r);
        timed_out = !got && passed();
      }
      if (timed_out) {
        const auto now = clock.now();
        if (read_by && now >= *read_by)
          co_return std::unexpected(LinkError(core::CoreError::operation_timeout(*read_limit)));
        if (quiet_at && now >= *quiet_at) s->link.publish_held();
      }
    }
    if (got) {
      if (!*got) co_return std::unexpected(LinkError(std::move(got->error())));
      read_emptied = **got < buf.size();
      turn_time.emplace(s->link);
      const auto apdus = s->link.received_apdus();
      if (auto h = s->link.on_received(std::span(buf.data(), **got), app); !h)
        co_return std::unexpected(std::move(h.error()));
      // Only a whole APDU is a request: a peer that trickles octets stays waiting, first in
      // line to give its place to a newcomer on a full station.
      if (s->link.received_apdus() != apdus) {
        // The link's reading of the turn, when its clock is the steady one.
        served_at = steady_time ? s->link.now() : std::chrono::steady_clock::now();
        watch.serving(*served_at);
      }
    }
    if (auto d = s->link.on_deadline(); !d) co_return std::unexpected(std::move(d.error()));
  }
}

Task<std::expected<Iec104Server, LinkError>> Iec104Server::bind(std::uint16_t port, LinkParams link, std::string host) {
  auto endpoint = core::endpoint::parse(fmt::format("tcp://{}:{}", host, port));
  if (!endpoint) co_return std::unexpected(LinkError(std::move(endpoint.error())));
  // The station's limit of masters is the server's (see run): the listener accepts freely.
  transport::TcpOptions options;
  auto listener = co_await transport::StreamListener::bind(*endpoint, options);
  if (!listener) co_return std::unexpected(LinkError(std::move(listener.error())));
  Iec104Server server;
  server.listener = std::make_shared<transport::StreamListener>(std::move(*listener));
  server.link = std::move(link);
  co_return server;
}

std::uint16_t Iec104Server::port() const {
  if (!listener) return 0;
  auto a = listener->local_addr();
  return a ? a->port : 0;
}

Task<std::expected<void, LinkError>> Iec104Server::run(std::shared_ptr<Station> station,
                                                       CancellationToken token) const {
  transport::ServerConfig config;
  config.listener = listener;
  // Masters stay connected and quiet between polls, watched by the link's own t1 and t3: the
  // skeleton's limit only cuts off a master that stops reading what it is sent.
  config.request_limit = std::max<std::chrono::nanoseconds>(link.t1, std::chrono::seconds(1));
  config.unlimited_waits = true;
  if (link.max_connections) config.max_sessions = *link.max_connections;
  config.clients = clients;
  config.clients_tx = clients_tx;
  config.on_transient_accept_error = on_transient_accept_error;
  if (!config.on_transient_accept_error) {
    config.on_transient_accept_error = [](const core::CoreError& e) {
      log::warn_fields(kServerLogTarget, "accept failed, retrying", {log::Field{"error", e.message()}});
    };
  }
  config.task_name = kServerLogTarget;
  config.budget = budget;
  const LinkParams params = link;
  const async::Clock* c = clock;
  transport::SessionFactory make = [params, station, c](StreamConnection conn, transport::SessionWatch watch,
                                                        CancellationToken t) -> Task<void> {
    // The result goes nowhere: a session's end concerns only its own master.
    (void)co_await run_session(std::move(conn), params, station, std::move(t), std::move(watch), *c);
  };
  auto r = co_await transport::serve(std::move(config), std::move(token), std::move(make));
  if (!r) co_return std::unexpected(LinkError(std::move(r.error())));
  co_return std::expected<void, LinkError>{};
}

std::string server_exit_detail(const std::expected<void, LinkError>& result) {
  if (result) return server_exit_detail(nullptr);
  const auto error = result.error().message();
  return server_exit_detail(&error);
}

std::string server_exit_detail(const std::string* error) {
  return error ? fmt::format("服务器退出:{}", *error) : std::string(kServerExitOk);
}

}  // namespace velk::iec104
