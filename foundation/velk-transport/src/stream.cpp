// TCP listener and served connections. Logs under velk_transport::stream.
#include "velk/transport/stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <type_traits>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/version.hpp>
#include <fmt/format.h>

#include <velk/async/interrupt.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/semaphore.hpp>
#include <velk/log/log.hpp>

#include "io.hpp"

namespace velk::transport {

namespace asio = boost::asio;
using velk::capture::CaptureDirection;
using velk::capture::CaptureHub;
using velk::core::IoError;
using velk::core::os_error_text;
using namespace detail;

namespace {

constexpr std::string_view kTarget = "velk_transport::stream";
constexpr int kListenBacklog = 128;

int clamp_int(std::uint64_t v) { return v > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

int whole_seconds(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > INT_MAX ? INT_MAX : static_cast<int>(s);
}

bool set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

namespace detail {

// Keep-alive and buffer sizes: failures are logged and the socket is kept.
void apply_soft_tcp_options(int fd, const TcpOptions& o, std::string_view target, std::string_view recv_msg) {
  if (o.keepalive_time || o.keepalive_interval || o.keepalive_retries) {
    bool ok = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (ok && o.keepalive_time) ok = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(*o.keepalive_time));
    if (ok && o.keepalive_interval) {
      ok = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, whole_seconds(*o.keepalive_interval));
    }
    if (ok && o.keepalive_retries) ok = set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, clamp_int(*o.keepalive_retries));
    if (!ok) velk::log::warn_fields(target, "failed to set TCP keepalive", {{"error", os_error_text(errno)}});
  }
  if (o.send_buffer_size && !set_int_option(fd, SOL_SOCKET, SO_SNDBUF, clamp_int(*o.send_buffer_size))) {
    velk::log::warn_fields(target, "failed to set TCP send buffer size",
                           {{"error", os_error_text(errno)}, {"size", *o.send_buffer_size}});
  }
  if (o.recv_buffer_size && !set_int_option(fd, SOL_SOCKET, SO_RCVBUF, clamp_int(*o.recv_buffer_size))) {
    velk::log::warn_fields(target, recv_msg, {{"error", os_error_text(errno)}, {"size", *o.recv_buffer_size}});
  }
}

struct ListenerState {
  explicit ListenerState(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
  asio::ip::tcp::acceptor acceptor;
  // The listening descriptor, for readers on other threads: the acceptor itself changes hands once
  // when the accept loop takes its waits (see wait_on).
  std::atomic<int> fd{-1};
  bool v6 = false;
  TcpOptions options;
  std::atomic<std::uint64_t> next_connection_id{1};
  std::shared_ptr<velk::async::Semaphore> connection_limit;
  std::optional<CaptureHub> capture;
};

struct ConnectionShared {
  explicit ConnectionShared(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  std::uint64_t id = 0;
  SocketAddress peer_addr;
  SocketAddress local_addr;
  std::optional<CaptureHub> capture;
  std::shared_ptr<LinkStats> stats = std::make_shared<LinkStats>();
  std::optional<std::chrono::nanoseconds> read_timeout;
  std::optional<std::chrono::nanoseconds> write_timeout;
  // Goes back to the listener's semaphore when both halves are gone.
  std::optional<velk::async::SemaphorePermit> permit;
  // One descriptor for both halves: connections are what the process's descriptor budget counts,
  // and a served connection costs one. A read and a write may be in flight at once from two tasks:
  // each half only starts operations of its own direction, and nothing changes the socket's state
  // (blocking mode, options) after the accept, so the reactor's per-descriptor lock is all they
  // share. Closed when both halves are gone.
  asio::ip::tcp::socket socket;
};

// Boost's error_code comparison with an enumerator is an out-of-line call on every read and
// write; these look at the value first, which settles the usual case (no error) at once.
inline bool is_error(const boost::system::error_code& ec, asio::error::basic_errors e) {
  return ec.value() == e && ec.category() == asio::error::get_system_category();
}
inline bool is_error(const boost::system::error_code& ec, asio::error::misc_errors e) {
  return ec.value() == e && ec.category() == asio::error::get_misc_category();
}

// Reads and writes that complete at once never suspend the task; after this
// many in a row the next one goes through the runtime, so a peer that keeps a
// connection busy cannot hold a worker thread for itself.
constexpr std::uint32_t kInlineBudget = 32;

// Whether a socket's reactor is run by its context's one thread only (see drained()).
bool reactor_runs_alone(asio::ip::tcp::socket& socket) {
  const auto* ex = socket.get_executor().target<asio::io_context::executor_type>();
  return ex != nullptr && velk::async::Runtime::runs_alone(ex->context());
}

struct ReadHalfState {
  explicit ReadHalfState(std::shared_ptr<ConnectionShared> i)
      : info(std::move(i)), socket(info->socket), runs_alone(reactor_runs_alone(socket)) {}
  std::shared_ptr<ConnectionShared> info;
  asio::ip::tcp::socket& socket;
  // The reactor may be told of a miss (drained()): its context has one thread.
  const bool runs_alone;
  // One read at a time per half: no lock needed.
  std::uint32_t inline_budget = kInlineBudget;
  // The last read's completion may have waited in the runtime's queue, where a pass of the reactor
  // can come before it: the reactor's own try as the read started took the bytes (its completion is
  // queued, not run in place), or a timer raced the read. drained_after_answer() refuses then.
  // False when the bytes came from a recv() after which the reader resumed at once: a try of ours,
  // or the reactor's handling of the socket's event, which runs the completion of the read it
  // finishes in place. Mutable: the read's initiation sees the state as const.
  mutable bool completion_queued = true;
  // try_read_after_write() calls left before the next attempt, and the rest the next miss earns
  // (doubled by each miss in a row, back to one after a find).
  std::uint32_t rest_after_miss = 0;
  std::uint32_t next_rest = 1;
};

struct WriteHalfState {
  explicit WriteHalfState(std::shared_ptr<ConnectionShared> i) : info(std::move(i)), socket(info->socket) {}
  ~WriteHalfState() {
    if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_WR);
  }
  std::shared_ptr<ConnectionShared> info;
  asio::ip::tcp::socket& socket;
  std::uint32_t inline_budget = kInlineBudget;
};

// Tries the operation at once while the half's budget lasts; would_block (or
// an exhausted budget) means the caller waits through the runtime instead.
template <class Try>
IoResult try_inline(std::uint32_t& budget, Try attempt) {
  IoResult r;
  if (budget == 0) {
    budget = kInlineBudget;
    r.ec = asio::error::would_block;
    return r;
  }
  r.n = attempt(r.ec);
  if (is_error(r.ec, asio::error::would_block)) {
    budget = kInlineBudget;
  } else {
    --budget;
  }
  return r;
}

// ---- the reactor told that a socket is drained ----
// Asio's reactor tries every read with a recv() of its own before it waits for readiness, unless
// it knows the socket to be drained, which only an end of file tells it. After a recv() of ours
// that would block, that try is a second empty system call in a row, between a miss and the wait.
// The reactor's flag is cleared for it, as Asio clears it itself: the socket is registered
// edge-triggered, so whatever arrives after the empty recv() raises an event, and the reactor sets
// the flag again when it handles that event. Only on a context run by one thread, on that thread
// (the one that runs its reactor), right after the empty recv(): nothing can have handled an event
// in between. A context run by several threads could take the event on another thread in that gap,
// and the read would then wait for an edge that has come and gone.
// This reaches into Asio's reactor: check it again before moving to another Asio release.
static_assert(BOOST_ASIO_VERSION == 102600, "drained() relies on Asio 1.26's epoll reactor");

namespace reactor_access {
using Reactor = asio::detail::epoll_reactor;
using State = Reactor::descriptor_state;
using Mutex = asio::detail::conditionally_enabled_mutex;
using Socket = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;
using Impl = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>, asio::any_io_executor>;
static_assert(
    std::is_same_v<decltype(asio::detail::reactive_socket_service_base::base_implementation_type::reactor_data_),
                   Reactor::per_descriptor_data>,
    "sockets served by the epoll reactor");

// Names of private members, taken through explicit instantiations (which do not check access).
struct SpeculativeTag {
  using Ptr = bool (State::*)[Reactor::max_ops];
  friend Ptr member(SpeculativeTag);
};
struct MutexTag {
  using Ptr = Mutex State::*;
  friend Ptr member(MutexTag);
};
struct ImplTag {
  using Ptr = Impl Socket::*;
  friend Ptr member(ImplTag);
};
template <class Tag, typename Tag::Ptr M>
struct Expose {
  friend typename Tag::Ptr member(Tag) { return M; }
};
struct ReactorTag {
  using Ptr = Reactor* State::*;
  friend Ptr member(ReactorTag);
};
struct RegisteredTag {
  using Ptr = std::uint32_t State::*;
  friend Ptr member(RegisteredTag);
};
struct EpollTag {
  using Ptr = int Reactor::*;
  friend Ptr member(EpollTag);
};
struct OpsTag {
  using Ptr = asio::detail::op_queue<asio::detail::reactor_op> (State::*)[Reactor::max_ops];
  friend Ptr member(OpsTag);
};
struct HarvestedTag {
  using Ptr = unsigned int asio::detail::scheduler_operation::*;
  friend Ptr member(HarvestedTag);
};
template struct Expose<SpeculativeTag, &State::try_speculative_>;
template struct Expose<MutexTag, &State::mutex_>;
template struct Expose<ImplTag, &Socket::impl_>;
template struct Expose<ReactorTag, &State::reactor_>;
template struct Expose<RegisteredTag, &State::registered_events_>;
template struct Expose<EpollTag, &Reactor::epoll_fd_>;
template struct Expose<OpsTag, &State::op_queue_>;
template struct Expose<HarvestedTag, &asio::detail::scheduler_operation::task_result_>;

// The socket's reactor state, when the calling thread is the one that runs its reactor (another
// thread's view says nothing of what that thread has handled meanwhile).
State* own_state(asio::ip::tcp::socket& socket) {
  const auto* ex = socket.get_executor().target<asio::io_context::executor_type>();
  if (ex == nullptr || !ex->running_in_this_thread()) return nullptr;
  return (socket.*member(ImplTag{})).get_implementation().reactor_data_;
}

void drained(asio::ip::tcp::socket& socket) {
  State* state = own_state(socket);
  if (state == nullptr) return;
  const Mutex::scoped_lock lock(state->*member(MutexTag{}));
  (state->*member(SpeculativeTag{}))[Reactor::read_op] = false;
}

// Right after a read's initiation: the reactor holds the read until the socket's next event, when
// it performs it and runs its completion in place. False when the reactor's try at the start
// finished the read (its completion queued), or off the reactor's thread.
bool read_waits(asio::ip::tcp::socket& socket) {
  State* state = own_state(socket);
  if (state == nullptr) return false;
  const Mutex::scoped_lock lock(state->*member(MutexTag{}));
  return !(state->*member(OpsTag{}))[Reactor::read_op].empty();
}

// drained() without an empty recv(), after a read that left the socket empty and a whole write
// (see StreamReadHalf::drained_after_answer). The reactor's events for the socket include
// EPOLLRDHUP from the first call on (that call registers it and tells nothing): the events it took
// last for the socket then show a FIN that had come by then, which the read, having taken data,
// did not report; so does EPOLLHUP or EPOLLERR a reset. Either leaves the flag set. With `tell`
// false (the last read's completion was queued) only that registration is made.
bool drained_without_recv(asio::ip::tcp::socket& socket, bool tell) {
  State* state = own_state(socket);
  if (state == nullptr) return false;
  const Mutex::scoped_lock lock(state->*member(MutexTag{}));
  std::uint32_t& registered = state->*member(RegisteredTag{});
  if (registered == 0) return false;
  if ((registered & EPOLLRDHUP) == 0) {
    epoll_event ev{};
    ev.events = registered | EPOLLRDHUP;
    ev.data.ptr = state;
    const int epoll_fd = (state->*member(ReactorTag{}))->*member(EpollTag{});
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket.native_handle(), &ev) == 0) registered = ev.events;
    return false;
  }
  if (!tell) return false;
  // The state is an operation (its private base, reached by the C-style cast) whose result field
  // holds the events the reactor took for it last. Until it takes some for this socket, a state
  // reused from the reactor's pool holds an earlier socket's: at worst a false, and with nothing
  // taken for this socket, nothing of it can have been missed.
  const auto* op = (const asio::detail::scheduler_operation*)state;  // NOLINT(google-readability-casting)
  if ((op->*member(HarvestedTag{}) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) return false;
  (state->*member(SpeculativeTag{}))[Reactor::read_op] = false;
  return true;
}
}  // namespace reactor_access

// A read tried at once; when the socket had nothing, the reactor is told so (see above).
IoResult try_read_inline(std::uint32_t& budget, asio::ip::tcp::socket& socket, bool runs_alone,
                         std::span<std::uint8_t> buf) {
  bool tried = false;
  IoResult r = try_inline(budget, [&](boost::system::error_code& ec) {
    tried = true;
    return socket.read_some(asio::buffer(buf.data(), buf.size()), ec);
  });
  if (tried && runs_alone && is_error(r.ec, asio::error::would_block)) reactor_access::drained(socket);
  return r;
}

}  // namespace detail

namespace {

// Errors of accept that belong to the incoming connection, not the listener:
// the connection is gone, the next one may be fine.
bool connection_gone(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// One descriptor off the listening socket, close-on-exec and non-blocking
// from birth (Asio's own accept cannot ask for that atomically, and another
// thread may fork and exec at any moment). Waiting is on readiness only, so
// dropping the wait consumes no client.
Task<std::expected<int, IoError>> accept_descriptor(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) co_return fd;
    const int err = errno;
    if (err == EINTR || connection_gone(err)) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(IoError::from_os(err));
    auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(io_error_from(ec));
  }
}

CoreError bind_error(const SocketAddress& addr, int err) {
  return CoreError::io(
      IoError::custom(velk::core::io_kind_from_errno(err),
                      fmt::format("failed to bind TCP listener {}: {}", addr.to_string(), os_error_text(err))));
}

// What a finished read gives its caller: the count of bytes, counted and captured, or the error.
std::expected<std::size_t, CoreError> read_done(const ConnectionShared& info, const IoResult& r,
                                                std::span<std::uint8_t> buf) {
  if (is_error(r.ec, asio::error::eof)) {
    info.stats->count_error();
    return std::unexpected(
        CoreError::connection_closed(fmt::format("peer {} closed connection", info.peer_addr.to_string())));
  }
  if (r.ec) {
    info.stats->count_error();
    return std::unexpected(CoreError::io(io_error_from(r.ec)));
  }
  if (r.n > 0) {
    info.stats->count_received(r.n);
    stream::capture_chunk(info.capture, CaptureDirection::Rx, buf.first(r.n), info.local_addr, info.peer_addr);
  }
  return r.n;
}

// Both halves try the socket at once (it is in non-blocking mode) and only
// wait, with a timer when a limit is set, when it would block: arming and
// cancelling a timer costs more than the read or write itself, and a request
// or an answer usually fits at once.
// The reactor's read, noting whether its completion will run in place (see completion_queued).
struct ReactorRead {
  const ReadHalfState& s;
  std::span<std::uint8_t> buf;
  template <class Handler>
  void operator()(Handler&& handler) {
    s.socket.async_read_some(asio::buffer(buf.data(), buf.size()), std::forward<Handler>(handler));
    s.completion_queued = !detail::reactor_access::read_waits(s.socket);
  }
};

// A read without a limit goes straight to the reactor, which tries the socket once itself and
// then waits for readiness and reads again: in request/answer traffic the next request is rarely
// there yet, so that is an empty recv per request. A wait for readiness alone (async_wait) costs
// no less: Asio 1.81 re-arms the descriptor with an epoll_ctl for every such wait, a system call
// that costs 1.1-1.3x an empty recv on our machines. Trying at once instead of the reactor's own
// try would cost the same recv when nothing is there (see drained()) and set up a timer when
// something is. Nor may a read that left room in its buffer tell the reactor
// that the socket is drained: a FIN or a reset that came with the data is reported only by the
// next recv, and its readiness event may already have been taken, so the next read would wait
// for an event that never comes.
Task<std::expected<std::size_t, CoreError>> read_half(std::shared_ptr<ReadHalfState> s, std::span<std::uint8_t> buf) {
  const ConnectionShared& info = *s->info;
  std::optional<SteadyTime> deadline;
  if (info.read_timeout) deadline = deadline_after(*info.read_timeout);
  IoResult r;
  if (!deadline) {
    // Straight to the reactor: no racing timer, so no frame for one either.
    auto [ec, n] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                                 void(boost::system::error_code, std::size_t)>(
        ReactorRead{*s, buf}, asio::as_tuple(asio::use_awaitable));
    r.ec = ec;
    r.n = n;
  } else {
    r = try_read_inline(s->inline_budget, s->socket, s->runs_alone, buf);
    s->completion_queued = false;
    if (is_error(r.ec, asio::error::would_block)) {
      s->completion_queued = true;
      auto op = s->socket.async_read_some(asio::buffer(buf.data(), buf.size()), asio::deferred);
      r = co_await run_until(std::move(op), deadline);
    }
  }
  if (r.timed_out) co_return std::unexpected(CoreError::operation_timeout(*info.read_timeout));
  co_return read_done(info, r, buf);
}

// The completion of an interruptible read: the interrupt let go, the bytes counted and captured,
// and the caller resumed with what it awaits. The task's own abort ends the task here, as it would
// have ended any other wait (as an exception the awaiting coroutine rethrows).
template <class Handler>
struct FinishRead {
  Handler handler;
  const ReadHalfState* s;
  std::span<std::uint8_t> buf;
  velk::async::Interrupt* interrupt;

  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }

  void operator()(boost::system::error_code ec, std::size_t n) {
    interrupt->unbind();
    std::exception_ptr aborted;
    if (is_error(ec, asio::error::operation_aborted) && interrupt->outer_fired())
      aborted = std::make_exception_ptr(boost::system::system_error(ec));
    IoResult r;
    r.ec = ec;
    r.n = n;
    std::move(handler)(aborted, read_done(*s->info, r, buf));
  }
};

// Starts the socket's read with the interrupt's slot in place of the task's own, which the
// interrupt passes on.
struct InterruptibleRead {
  const ReadHalfState& s;
  std::span<std::uint8_t> buf;
  velk::async::Interrupt& interrupt;
  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = interrupt.bind(asio::get_associated_cancellation_slot(handler));
    using Finish = FinishRead<std::decay_t<Handler>>;
    s.socket.async_read_some(
        asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(slot, Finish{std::forward<Handler>(handler), &s, buf, &interrupt}));
    s.completion_queued = !detail::reactor_access::read_waits(s.socket);
  }
};

// The same reactor path as read_half() without a timeout, awaited in the caller's own frame: no
// coroutine of its own, nothing per read for the wake-ups and the deadline.
Task<std::expected<std::size_t, CoreError>> read_interruptible(const ReadHalfState& s, std::span<std::uint8_t> buf,
                                                               velk::async::Interrupt& interrupt) {
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(std::exception_ptr, std::expected<std::size_t, CoreError>)>(
      InterruptibleRead{s, buf, interrupt}, asio::use_awaitable);
}

std::optional<std::expected<std::size_t, CoreError>> try_read_half(ReadHalfState& s, std::span<std::uint8_t> buf) {
  const IoResult r = try_read_inline(s.inline_budget, s.socket, s.runs_alone, buf);
  if (is_error(r.ec, asio::error::would_block)) return std::nullopt;
  s.completion_queued = false;
  return read_done(*s.info, r, buf);
}

// A write step that failed or moved nothing ends the write, counted; nothing when it may go on.
std::optional<CoreError> write_step_error(const ConnectionShared& info, const IoResult& r) {
  if (!r.ec && r.n > 0) return std::nullopt;
  info.stats->count_error();
  if (r.ec) return CoreError::io(io_error_from(r.ec));
  return CoreError::io(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
}

// A whole write, counted and captured.
void write_done(const ConnectionShared& info, std::span<const std::uint8_t> bytes) {
  info.stats->count_sent(bytes.size());
  stream::capture_chunk(info.capture, CaptureDirection::Tx, bytes, info.local_addr, info.peer_addr);
}

Task<std::expected<void, CoreError>> write_half(std::shared_ptr<WriteHalfState> s,
                                                std::span<const std::uint8_t> bytes) {
  const ConnectionShared& info = *s->info;
  std::optional<SteadyTime> deadline;
  if (info.write_timeout) deadline = deadline_after(*info.write_timeout);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto rest = asio::buffer(bytes.data() + done, bytes.size() - done);
    auto r =
        try_inline(s->inline_budget, [&](boost::system::error_code& ec) { return s->socket.write_some(rest, ec); });
    if (is_error(r.ec, asio::error::would_block)) {
      if (deadline) {
        auto op = s->socket.async_write_some(rest, asio::deferred);
        r = co_await run_until(std::move(op), deadline);
      } else {
        auto [ec, n] = co_await s->socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        r.ec = ec;
        r.n = n;
      }
    }
    if (r.timed_out) co_return std::unexpected(CoreError::operation_timeout(*info.write_timeout));
    if (auto failed = write_step_error(info, r)) co_return std::unexpected(std::move(*failed));
    done += r.n;
  }
  write_done(info, bytes);
  co_return std::expected<void, CoreError>{};
}

// Starts a write of what is left (a const buffer), or a read into one, with the interrupt's slot,
// as InterruptibleRead.
template <class Buffer>
struct InterruptibleStep {
  asio::ip::tcp::socket& socket;
  Buffer buf;
  velk::async::Interrupt& interrupt;
  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = interrupt.bind(asio::get_associated_cancellation_slot(handler));
    auto bound = asio::bind_cancellation_slot(slot, std::forward<Handler>(handler));
    if constexpr (std::is_same_v<Buffer, asio::const_buffer>)
      socket.async_write_some(buf, std::move(bound));
    else
      socket.async_read_some(buf, std::move(bound));
  }
};

// write_half() with the interrupt in place of a race per write: an answer the socket takes at once
// (the usual case) arms nothing; the deadline is set at the first wait and taken off at the end.
Task<std::expected<void, CoreError>> write_interruptible(WriteHalfState& s, std::span<const std::uint8_t> bytes,
                                                         velk::async::Interrupt& interrupt,
                                                         std::optional<std::chrono::nanoseconds> limit,
                                                         std::size_t done = 0) {
  const ConnectionShared& info = *s.info;
  struct Disarm {
    velk::async::Interrupt& interrupt;
    bool armed = false;
    ~Disarm() {
      if (armed) interrupt.set_deadline(std::nullopt);
    }
  } disarm{interrupt};
  struct Unbind {
    velk::async::Interrupt& interrupt;
    ~Unbind() { interrupt.unbind(); }
  };
  while (done < bytes.size()) {
    const auto rest = asio::buffer(bytes.data() + done, bytes.size() - done);
    auto r =
        try_inline(s.inline_budget, [&](boost::system::error_code& ec) { return s.socket.write_some(rest, ec); });
    if (is_error(r.ec, asio::error::would_block)) {
      if (limit && !disarm.armed) {
        interrupt.set_deadline(deadline_after(*limit));
        disarm.armed = true;
      }
      {
        InterruptibleStep<asio::const_buffer> start{s.socket, rest, interrupt};
        const Unbind unbind{interrupt};
        auto [ec, n] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                                     void(boost::system::error_code, std::size_t)>(
            start, asio::as_tuple(asio::use_awaitable));
        r.ec = ec;
        r.n = n;
      }
      if (is_error(r.ec, asio::error::operation_aborted)) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(r.ec);
        if (interrupt.deadline_passed()) co_return std::unexpected(CoreError::operation_timeout(*limit));
      }
    }
    if (auto failed = write_step_error(info, r)) co_return std::unexpected(std::move(*failed));
    done += r.n;
  }
  write_done(info, bytes);
  co_return std::expected<void, CoreError>{};
}

// One write step without waiting; a would-block is 0 bytes taken.
std::expected<std::size_t, CoreError> try_write_half(WriteHalfState& s, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    write_done(*s.info, bytes);
    return 0;
  }
  const auto r = try_inline(s.inline_budget, [&](boost::system::error_code& ec) {
    return s.socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  });
  if (is_error(r.ec, asio::error::would_block)) return 0;
  if (auto failed = write_step_error(*s.info, r)) return std::unexpected(std::move(*failed));
  if (r.n == bytes.size()) write_done(*s.info, bytes);
  return r.n;
}

// What a lingering connection reads at once; the bytes are dropped.
constexpr std::size_t kLingerChunk = 4096;

// See StreamConnection::linger. The socket stays open while it runs: `info` holds it.
Task<LingerEnd> linger_on(std::shared_ptr<ConnectionShared> info, velk::async::CancellationToken token,
                          LingerLimits limits) {
  asio::ip::tcp::socket& socket = info->socket;
  if (!socket.is_open()) co_return LingerEnd::Failed;
  // The peer reads the last frame and then the end; a peer that reset meanwhile leaves nothing to
  // wait for.
  if (::shutdown(socket.native_handle(), SHUT_WR) != 0) co_return LingerEnd::Failed;
  velk::async::Interrupt interrupt(socket.get_executor());
  interrupt.watch(token);
  interrupt.set_deadline(deadline_after(limits.time));
  std::array<std::uint8_t, kLingerChunk> dropped{};
  std::size_t left = limits.bytes;
  for (;;) {
    // The interrupt ends only what is bound while it fires: what came before is looked at here.
    if (token.is_cancelled()) co_return LingerEnd::Cancelled;
    if (interrupt.deadline_passed()) co_return LingerEnd::TimeUp;
    if (left == 0) co_return LingerEnd::BytesUp;
    boost::system::error_code ec;
    {
      InterruptibleStep<asio::mutable_buffer> start{socket, asio::buffer(dropped.data(), std::min(left, dropped.size())),
                                                    interrupt};
      struct Unbind {
        velk::async::Interrupt& interrupt;
        ~Unbind() { interrupt.unbind(); }
      } const unbind{interrupt};
      auto [read_ec, n] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                                        void(boost::system::error_code, std::size_t)>(
          start, asio::as_tuple(asio::use_awaitable));
      ec = read_ec;
      left -= std::min(n, left);
    }
    if (is_error(ec, asio::error::operation_aborted)) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
      // The token or the deadline: the look above says which.
      if (!token.is_cancelled() && !interrupt.deadline_passed()) co_return LingerEnd::Cancelled;
      continue;
    }
    if (is_error(ec, asio::error::eof)) co_return LingerEnd::PeerClosed;
    if (ec) co_return LingerEnd::Failed;
  }
}

}  // namespace

// ---- halves and connection ----

Task<std::expected<std::size_t, CoreError>> StreamReadHalf::read(std::span<std::uint8_t> buf) const {
  return read_half(state_, buf);
}

Task<std::expected<std::size_t, CoreError>> StreamReadHalf::read(std::span<std::uint8_t> buf,
                                                                 velk::async::Interrupt& interrupt) const {
  return read_interruptible(*state_, buf, interrupt);
}

std::optional<std::expected<std::size_t, CoreError>> StreamReadHalf::try_read(std::span<std::uint8_t> buf) const {
  return try_read_half(*state_, buf);
}

std::optional<std::expected<std::size_t, CoreError>> StreamReadHalf::try_read_after_write(
    std::span<std::uint8_t> buf, std::uint32_t rest_after_miss, bool drained_when_resting) const {
  auto& s = *state_;
  if (s.rest_after_miss > 0) {
    --s.rest_after_miss;
    if (drained_when_resting) (void)drained_after_answer();
    return std::nullopt;
  }
  auto got = try_read_half(s, buf);
  if (got) {
    s.next_rest = 1;
  } else {
    s.rest_after_miss = std::min(s.next_rest, rest_after_miss);
    s.next_rest = std::min(s.next_rest * 2, std::max<std::uint32_t>(rest_after_miss, 1));
  }
  return got;
}

bool StreamReadHalf::drained_after_answer() const {
  // A call that may not tell still sets the socket's events up, so a session can make the first
  // call before its first read and have the first answer that goes at once tell.
  return state_->runs_alone &&
         detail::reactor_access::drained_without_recv(state_->socket, !state_->completion_queued);
}

Task<std::expected<void, CoreError>> StreamWriteHalf::write_all(std::span<const std::uint8_t> bytes) const {
  return write_half(state_, bytes);
}

Task<std::expected<void, CoreError>> StreamWriteHalf::write_all(std::span<const std::uint8_t> bytes,
                                                                velk::async::Interrupt& interrupt,
                                                                std::optional<std::chrono::nanoseconds> limit) const {
  return write_interruptible(*state_, bytes, interrupt, limit);
}

StreamConnection::StreamConnection(std::shared_ptr<ConnectionShared> info, std::shared_ptr<ReadHalfState> r,
                                   std::shared_ptr<WriteHalfState> w)
    : info_(std::move(info)), reader_(std::move(r)), writer_(std::move(w)) {}
StreamConnection::StreamConnection(StreamConnection&&) noexcept = default;
StreamConnection& StreamConnection::operator=(StreamConnection&&) noexcept = default;
StreamConnection::~StreamConnection() = default;

std::uint64_t StreamConnection::id() const { return info_->id; }
const SocketAddress& StreamConnection::peer_addr() const { return info_->peer_addr; }
const SocketAddress& StreamConnection::local_addr() const { return info_->local_addr; }
const std::shared_ptr<LinkStats>& StreamConnection::stats() const { return info_->stats; }
std::optional<std::chrono::nanoseconds> StreamConnection::read_timeout() const { return info_->read_timeout; }
std::optional<std::chrono::nanoseconds> StreamConnection::write_timeout() const { return info_->write_timeout; }
const std::optional<CaptureHub>& StreamConnection::capture() const { return info_->capture; }
boost::asio::any_io_executor StreamConnection::executor() const {
  return reader_ ? reader_->socket.get_executor() : boost::asio::any_io_executor();
}

Task<std::expected<std::size_t, CoreError>> StreamConnection::read(std::span<std::uint8_t> buf) {
  return read_half(reader_, buf);
}
Task<std::expected<void, CoreError>> StreamConnection::write_all(std::span<const std::uint8_t> bytes) {
  return write_half(writer_, bytes);
}
Task<std::expected<void, CoreError>> StreamConnection::write_all(std::span<const std::uint8_t> bytes,
                                                                 velk::async::Interrupt& interrupt,
                                                                 std::optional<std::chrono::nanoseconds> limit) {
  return write_interruptible(*writer_, bytes, interrupt, limit);
}
std::expected<std::size_t, CoreError> StreamConnection::try_write(std::span<const std::uint8_t> bytes) {
  return try_write_half(*writer_, bytes);
}
Task<std::expected<void, CoreError>> StreamConnection::write_rest(std::span<const std::uint8_t> bytes, std::size_t done,
                                                                  velk::async::Interrupt& interrupt,
                                                                  std::optional<std::chrono::nanoseconds> limit) {
  return write_interruptible(*writer_, bytes, interrupt, limit, done);
}
Task<LingerEnd> StreamConnection::linger(const velk::async::CancellationToken& token, LingerLimits limits) {
  return linger_on(info_, token, limits);
}
StreamReadHalf StreamConnection::reader() const { return StreamReadHalf(reader_); }
StreamWriteHalf StreamConnection::writer() const { return StreamWriteHalf(writer_); }

// ---- listener ----

StreamListener::StreamListener(std::unique_ptr<ListenerState> s) : state_(std::move(s)) {}
StreamListener::StreamListener(StreamListener&&) noexcept = default;
StreamListener& StreamListener::operator=(StreamListener&&) noexcept = default;
StreamListener::~StreamListener() = default;

const TcpOptions& StreamListener::options() const { return state_->options; }
void StreamListener::set_capture(std::optional<CaptureHub> hub) { state_->capture = std::move(hub); }

std::expected<SocketAddress, CoreError> StreamListener::local_addr() const {
  int err = 0;
  auto a = local_address_of(state_->fd.load(std::memory_order_relaxed), &err);
  if (!a) return std::unexpected(CoreError::io(IoError::from_os(err)));
  return *a;
}

Task<std::expected<StreamListener, CoreError>> StreamListener::bind(const Endpoint& endpoint,
                                                                    const TcpOptions& options) {
  return bind_copy(endpoint, options);
}

Task<std::expected<StreamListener, CoreError>> StreamListener::bind_copy(Endpoint endpoint, TcpOptions options) {
  if (auto v = options.validate(); !v) co_return std::unexpected(v.error());
  if (endpoint.scheme != velk::core::EndpointScheme::Tcp) {
    co_return std::unexpected(CoreError::unsupported_protocol(
        fmt::format("{} does not support stream listen/accept", velk::core::to_string(endpoint.scheme))));
  }
  auto addr = velk::core::endpoint::parse_ip(endpoint);
  if (!addr) co_return std::unexpected(addr.error());

  const int fd = open_socket(addr->is_v6(), SOCK_STREAM);
  if (fd < 0) co_return std::unexpected(bind_error(*addr, errno));
  set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  const auto ep = to_tcp(*addr);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, kListenBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    co_return std::unexpected(bind_error(*addr, err));
  }

  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_unique<ListenerState>(std::move(ex));
  boost::system::error_code ec;
  state->acceptor.assign(addr->is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(bind_error(*addr, ec.value()));
  }
  state->fd = fd;
  state->v6 = addr->is_v6();
  state->options = options;
  if (options.max_connections) {
    state->connection_limit = std::make_shared<velk::async::Semaphore>(*options.max_connections);
  }
  co_return StreamListener(std::move(state));
}

Task<std::expected<StreamConnection, CoreError>> StreamListener::accept() { return accept(velk::async::executor()); }

void StreamListener::wait_on(const boost::asio::any_io_executor& ex) {
  ListenerState& s = *state_;
  if (!s.acceptor.is_open() || s.acceptor.get_executor() == ex) return;
  const auto protocol = s.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  boost::system::error_code ec;
  // The descriptor leaves the bound context's reactor and joins that of `ex`; it stays open
  // throughout, so no newcomer in the backlog is lost.
  const int fd = s.acceptor.release(ec);
  if (ec) return;
  asio::ip::tcp::acceptor moved(ex);
  moved.assign(protocol, fd, ec);
  if (!ec) {
    s.acceptor = std::move(moved);
    return;
  }
  // Not registered there (out of memory for the reactor's state): back where it was.
  s.acceptor.assign(protocol, fd, ec);
  if (!ec) return;
  // Registered nowhere: closed, so that the accept loop ends on its next accept with the error.
  velk::log::warn_fields(kTarget, "listener lost its reactor", {{"error", ec.message()}});
  s.fd = -1;
  ::close(fd);
}

Task<std::expected<StreamConnection, CoreError>> StreamListener::accept(boost::asio::any_io_executor on) {
  auto taken = co_await take();
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  co_return std::move(*taken).open(on);
}

// What take() leaves for open(): the descriptor, owned (closed unless opened), and what the
// connection is told of it.
struct AcceptedConnection::Taken {
  int fd = -1;
  std::uint64_t id = 0;
  SocketAddress peer_addr;
  SocketAddress local_addr;
  std::optional<CaptureHub> capture;
  std::optional<std::chrono::nanoseconds> read_timeout;
  std::optional<std::chrono::nanoseconds> write_timeout;
  std::optional<velk::async::SemaphorePermit> permit;
  Taken() = default;
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() {
    if (fd >= 0) ::close(fd);
  }
};

AcceptedConnection::AcceptedConnection(std::unique_ptr<Taken> t) : taken_(std::move(t)) {}
AcceptedConnection::AcceptedConnection(AcceptedConnection&&) noexcept = default;
AcceptedConnection& AcceptedConnection::operator=(AcceptedConnection&&) noexcept = default;
AcceptedConnection::~AcceptedConnection() = default;

StreamConnection AcceptedConnection::connection(const boost::asio::any_io_executor& on) {
  // A socket object only: it owns no descriptor, and no reactor knows it, until join().
  auto info = std::make_shared<ConnectionShared>(asio::ip::tcp::socket(on));
  if (taken_) {
    info->id = taken_->id;
    info->capture = std::move(taken_->capture);
    info->peer_addr = taken_->peer_addr;
    info->local_addr = taken_->local_addr;
    info->read_timeout = taken_->read_timeout;
    info->write_timeout = taken_->write_timeout;
    info->permit = std::move(taken_->permit);
  }
  made_ = info;
  auto r = std::make_shared<ReadHalfState>(info);
  auto w = std::make_shared<WriteHalfState>(info);
  return StreamConnection(std::move(info), std::move(r), std::move(w));
}

std::expected<void, CoreError> AcceptedConnection::join() {
  // Moved out: every way out closes the descriptor unless the socket took it.
  const std::unique_ptr<Taken> t = std::move(taken_);
  const std::shared_ptr<ConnectionShared> info = std::move(made_);
  if (!t || t->fd < 0 || !info) return std::unexpected(CoreError::connection_closed("accepted connection already joined"));
  boost::system::error_code ec;
  info->socket.assign(t->peer_addr.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), t->fd, ec);
  if (ec) return std::unexpected(CoreError::io(io_error_from(ec)));
  t->fd = -1;
  // The halves try every read and write at once before they wait.
  info->socket.non_blocking(true, ec);
  if (ec) return std::unexpected(CoreError::io(io_error_from(ec)));
  return {};
}

std::expected<StreamConnection, CoreError> AcceptedConnection::open(const boost::asio::any_io_executor& on) && {
  auto conn = connection(on);
  if (auto joined = join(); !joined) return std::unexpected(std::move(joined.error()));
  return conn;
}

Task<std::expected<AcceptedConnection, CoreError>> StreamListener::take() {
  ListenerState& s = *state_;
  auto t = std::make_unique<AcceptedConnection::Taken>();
  if (s.connection_limit) {
    t->permit = co_await s.connection_limit->acquire();
    if (!t->permit) co_return std::unexpected(CoreError::connection_closed("TCP listener capacity was closed"));
  }

  // A client that reset while it sat in the backlog comes out of accept as a
  // dead socket: pass it over (keeping the permit) rather than failing, since
  // an accept error ends the accept loop of a server.
  for (;;) {
    auto got = co_await accept_descriptor(s.acceptor);
    if (!got) co_return std::unexpected(CoreError::io(std::move(got.error())));
    int err = 0;
    auto peer = peer_address_of(*got, &err);
    if (peer) {
      t->fd = *got;
      t->peer_addr = *peer;
      break;
    }
    ::close(*got);
    if (err != ENOTCONN) co_return std::unexpected(CoreError::io(IoError::from_os(err)));
    velk::log::debug(kTarget, "passed over a client that closed before it was accepted");
  }
  // `t` owns the descriptor from here on: every early return closes it. Its options are the
  // socket's own, set before any reactor knows it.
  if (!set_int_option(t->fd, IPPROTO_TCP, TCP_NODELAY, s.options.nodelay ? 1 : 0)) {
    co_return std::unexpected(
        CoreError::invalid_config(fmt::format("failed to set nodelay: {}", os_error_text(errno))));
  }
  apply_soft_tcp_options(t->fd, s.options, kTarget, "failed to set TCP receive buffer size");

  int err = 0;
  auto local = local_address_of(t->fd, &err);
  if (!local) co_return std::unexpected(CoreError::io(IoError::from_os(err)));

  t->id = s.next_connection_id.fetch_add(1, std::memory_order_relaxed);
  t->capture = s.capture;
  t->local_addr = *local;
  t->read_timeout = s.options.read_timeout;
  t->write_timeout = s.options.write_timeout;
  co_return AcceptedConnection(std::move(t));
}

// ---- free functions ----

namespace stream {

Task<std::expected<StreamListener, CoreError>> listen(const Endpoint& endpoint, const TcpOptions& options) {
  return StreamListener::bind(endpoint, options);
}

Task<std::expected<StreamListener, CoreError>> listen(const Endpoint& endpoint, const TransportOptions& options) {
  return StreamListener::bind(endpoint, options.tcp);
}

Task<std::expected<StreamConnection, CoreError>> accept(StreamListener& listener) { return listener.accept(); }

Task<std::expected<std::size_t, CoreError>> read_timeout(StreamConnection& conn, std::span<std::uint8_t> buf) {
  return conn.read(buf);
}

Task<std::expected<void, CoreError>> write_all_timeout(StreamConnection& conn, std::span<const std::uint8_t> bytes) {
  return conn.write_all(bytes);
}

void capture_chunk(const std::optional<CaptureHub>& hub, CaptureDirection direction,
                   std::span<const std::uint8_t> chunk, const SocketAddress& local, const SocketAddress& peer) {
  if (!hub || chunk.empty()) return;
  velk::capture::CaptureRecord rec;
  rec.source = local.to_string();
  rec.link = fmt::format("{} <-> {}", local.to_string(), peer.to_string());
  rec.timestamp = velk::capture::CaptureTimestamp::now();
  rec.payload = velk::capture::SharedBytes::copy_of(chunk);
  rec.kind = "tcp";
  rec.direction = direction;
  velk::capture::publish(*hub, rec);
}

}  // namespace stream

}  // namespace velk::transport
