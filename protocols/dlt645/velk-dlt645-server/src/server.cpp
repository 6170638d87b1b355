// The meter's sessions (one per TCP connection, one on a serial line) and its run task.
// g++ 12 at -O2 reports a std::expected held in the race result's variant as maybe uninitialized
// (a known false positive of that compiler); it is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/dlt645/server.hpp"

#include <velk/async/interrupt.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/transport/abortable.hpp>
#include <velk/transport/server.hpp>
#include <velk/transport/stream.hpp>
#include <velk/transport/transport.hpp>

#include <fmt/format.h>

#include <array>

namespace velk::dlt645 {

using async::CancellationToken;
using async::Task;
using core::CoreError;
using transport::abortable;
using transport::StreamConnection;
using transport::Transport;

namespace detail {

struct ServerState {
  Dlt645ServerConfig config;
  std::shared_ptr<MeterStore> store;
  std::shared_ptr<transport::StreamListener> listener;  // TCP
  std::optional<Transport> line;                        // serial
  std::optional<std::uint16_t> port;
  std::shared_ptr<std::atomic<std::uint32_t>> clients = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<async::WatchSender<std::uint32_t>> clients_tx;
  async::WatchReceiver<std::uint32_t> clients_rx;

  explicit ServerState(std::pair<async::WatchSender<std::uint32_t>, async::WatchReceiver<std::uint32_t>> w)
      : clients_tx(std::make_shared<async::WatchSender<std::uint32_t>>(std::move(w.first))),
        clients_rx(std::move(w.second)) {}
};

}  // namespace detail

namespace {

// How long a stopping serial meter waits for its line to drain before it lets go of it.
constexpr std::chrono::seconds kCloseLimit{1};
// A stall deadline far enough to mean "never" without overflowing the clock.
constexpr std::chrono::nanoseconds kFarFuture = std::chrono::hours(24 * 365 * 30);

// A served TCP connection. Its read waits with the session's interrupt armed (the stop through its
// token, the stall limit through its deadline): one armed interrupt per connection instead of a
// race per read, and the read's completion runs in place, where the answer may tell the socket
// drained (see MeterSession::answer_written()).
struct TcpLink {
  using Handle = StreamConnection;
  static constexpr bool kSerial = false;
  explicit TcpLink(StreamConnection c)
      : conn(std::move(c)), reader(conn.reader()), interrupt(conn.executor()), write_interrupt(conn.executor()) {}

  StreamConnection conn;
  // Shares the connection's read state with conn.
  transport::StreamReadHalf reader;
  async::Interrupt interrupt;
  // For the rest of an answer the socket did not take at once; a stop ends it (and the
  // connection), and the accept loop bounds it by the write limit.
  async::Interrupt write_interrupt;
};

// The serial line.
struct SerialLink {
  using Handle = Transport;
  static constexpr bool kSerial = true;
  explicit SerialLink(Transport l) : line(std::move(l)) {}

  Transport line;
  Task<std::expected<std::size_t, CoreError>> read(std::span<std::uint8_t> buf) { return line.recv(buf); }
  Task<std::expected<void, CoreError>> write(std::span<const std::uint8_t> b) { return send_all(line, b); }

  static Task<std::expected<void, CoreError>> send_all(Transport line, std::span<const std::uint8_t> b) {
    while (!b.empty()) {
      auto n = co_await line.send(b);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) co_return std::unexpected(CoreError::connection_closed("zero-byte DLT645 write"));
      b = b.subspan(*n);
    }
    co_return std::expected<void, CoreError>{};
  }
};

enum class Got : std::uint8_t { Frame, Cancelled };

// One session: reads octets, cuts frames, lets the meter decide, writes the replies and publishes
// all traffic. Its buffers are reused for every request. Every read and write ends at the token.
template <class Link>
class MeterSession {
 public:
  MeterSession(typename Link::Handle link, Dlt645ServerConfig config, std::shared_ptr<MeterStore> store,
               CancellationToken token, transport::SessionWatch watch = {})
      : link_(std::move(link)),
        cfg_(std::move(config)),
        store_(std::move(store)),
        token_(std::move(token)),
        watch_(std::move(watch)),
        reader_(cfg_.version),
        stall_(std::min(cfg_.frame_timeout, kFarFuture)) {
    out_.reserve(16 + kMaxData);
    if constexpr (!Link::kSerial) {
      link_.interrupt.watch(token_);
      link_.write_interrupt.watch(token_);
      // The connection's first drained_after_answer() only sets the socket's events up for the
      // later ones: made now, the first answer that goes at once can tell.
      (void)link_.reader.drained_after_answer();
    }
  }

  Task<std::expected<void, Dlt645ServerError>> run() {
    for (;;) {
      watch_.waiting();
      if (token_.is_cancelled()) co_return std::expected<void, Dlt645ServerError>{};
      NextFrame next;
      auto got = co_await next_frame(next);
      if (!got) {
        const auto& e = got.error();
        if (e.kind() == Dlt645ServerError::Kind::Stalled) continue;
        // A master that hangs up ends its connection normally; a serial line that closes (an
        // adapter unplugged) ends the meter, and that must show as a fault, not as a stop.
        const bool closed =
            e.kind() == Dlt645ServerError::Kind::PeerClosed ||
            (e.kind() == Dlt645ServerError::Kind::Core && e.core_error().kind() == CoreError::Kind::ConnectionClosed);
        if (closed && !Link::kSerial) co_return std::expected<void, Dlt645ServerError>{};
        co_return std::unexpected(std::move(got.error()));
      }
      if (*got == Got::Cancelled || token_.is_cancelled()) co_return std::expected<void, Dlt645ServerError>{};
      watch_.serving();
      auto reply = handle_request(next.frame, next.raw, *store_, cfg_);
      if (!reply) {
        // Shown like a rejected frame. A connection ends with it; a serial meter has only its
        // line, so it goes on serving.
        publish_frame(cfg_.frame_sink, FrameDirection::Received, next.raw, reply.error().message());
        if constexpr (Link::kSerial) continue;
        co_return std::unexpected(Dlt645ServerError::codec(reply.error()));
      }
      if (!*reply) continue;
      encode_frame_to(**reply, out_);
      publish_frame(cfg_.frame_sink, FrameDirection::Sent, out_);
      watch_.writing();
      if constexpr (Link::kSerial) {
        auto w = co_await async::race(abortable(link_.write(out_)), &token_, std::nullopt);
        if (!w.completed()) co_return std::expected<void, Dlt645ServerError>{};
        if (!w.value()) co_return std::unexpected(Dlt645ServerError::core(std::move(w.value().error())));
      } else {
        // The answer goes at once as a rule; only a rest the socket did not take waits for it.
        const auto write_began = transport::write_begins();
        auto taken = link_.conn.try_write(out_);
        if (taken && *taken == out_.size()) {
          answer_written(write_began);
        } else if (taken) {
          read_emptied_ = false;
          auto w = co_await link_.conn.write_rest(out_, *taken, link_.write_interrupt, link_.conn.write_timeout());
          if (!w) taken = std::unexpected(std::move(w.error()));
        }
        // A write the stop ended closes the connection as a stop does.
        if (token_.is_cancelled()) co_return std::expected<void, Dlt645ServerError>{};
        if (!taken) co_return std::unexpected(Dlt645ServerError::core(std::move(taken.error())));
      }
      // A reading device the meter has answered keeps its place on a full meter; peers that never
      // complete an exchange still give way to a newcomer.
      watch_.worked();
    }
  }

  Link& link() { return link_; }

 private:
  // The next whole frame into `out` (its raw view valid until the next read), a stall, the end of
  // the stream, or the token.
  Task<std::expected<Got, Dlt645ServerError>> next_frame(NextFrame& out) {
    for (;;) {
      auto next = reader_.next_frame();
      if (next.kind == NextFrame::Kind::Frame) {
        // Skipped garbage is shown in stream order, before the frame that followed it.
        reader_.flush_skipped(cfg_.frame_sink);
        out = std::move(next);
        co_return Got::Frame;
      }
      if (next.kind == NextFrame::Kind::Rejected) {
        publish_frame(cfg_.frame_sink, FrameDirection::Received, next.raw, std::move(next.error));
        continue;
      }
      // The stall limit is the silence inside a frame: it runs from the last octets received,
      // also across the serial line's own read timeouts.
      const bool partial = !reader_.pending().empty();
      std::chrono::nanoseconds left{0};
      if (partial) {
        left = stall_deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) co_return stalled();
      }
      std::expected<std::size_t, CoreError> n;
      if constexpr (Link::kSerial) {
        const auto limit = partial ? std::optional(left) : std::nullopt;
        auto r = co_await async::race(abortable(link_.read(buf_)), &token_, limit);
        if (r.cancelled()) co_return Got::Cancelled;
        if (r.timed_out()) co_return stalled();
        n = std::move(r.value());
      } else {
        // The stop and the stall limit are looked at here, on the session's thread where the
        // interrupt's handlers run: one that came before the read cannot slip past its start.
        link_.interrupt.set_deadline(partial ? std::optional(stall_deadline_) : std::nullopt);
        if (token_.is_cancelled()) co_return Got::Cancelled;
        if (partial && link_.interrupt.deadline_passed()) co_return stalled();
        const std::size_t room = buf_.size();
        auto r = co_await link_.reader.read(buf_, link_.interrupt);
        if (!r && transport::is_cancelled_io(r.error())) {
          // Ended by the interrupt: nothing was read.
          if (token_.is_cancelled()) co_return Got::Cancelled;
          if (partial && link_.interrupt.deadline_passed()) co_return stalled();
          continue;
        }
        // Its completion ran from the reactor's handling of the socket: nothing of the reactor
        // has run since (see answer_written()).
        read_emptied_ = r && *r < room;
        n = std::move(r);
      }
      if (!n) {
        if (n.error().kind() == CoreError::Kind::SerialTimeout) continue;
        if (n.error().kind() == CoreError::Kind::ConnectionClosed) reader_.flush_skipped(cfg_.frame_sink);
        co_return std::unexpected(Dlt645ServerError::core(std::move(n.error())));
      }
      if (*n == 0) {
        reader_.flush_skipped(cfg_.frame_sink);
        co_return std::unexpected(Dlt645ServerError::peer_closed());
      }
      reader_.append(std::span(buf_.data(), *n));
      stall_deadline_ = std::chrono::steady_clock::now() + stall_;
    }
  }

  // A master that polls one request at a time cannot have sent its next one yet when the answer to
  // the request its read brought went out whole at once: the reactor's next read would start with
  // an empty recv(). The socket is told drained instead when that read left room in the buffer (the
  // socket held nothing more), the session has not waited since (only the rest of a write waits,
  // and it clears the mark), this is the first answer since that read and no octet of it is left in
  // the reader (a pipelined request, or the start of one, keeps the try), and the write returned
  // within kSoonestAnswer. Safe on the connection's context, run by one
  // thread, where nothing of the reactor runs between the read's recv() and here: what the master
  // sent after the read raises an event of its own, a FIN taken with the request makes the call
  // refuse, and a reset has failed the write.
  void answer_written(const transport::WriteStart& write_began) {
    if constexpr (!Link::kSerial) {
      if (std::exchange(read_emptied_, false) && reader_.pending().empty() && transport::before_any_reply(write_began))
        (void)link_.reader.drained_after_answer();
    }
  }

  std::unexpected<Dlt645ServerError> stalled() {
    const auto pending = reader_.take_pending();
    publish_frame(cfg_.frame_sink, FrameDirection::Received, pending,
                  fmt::format("frame stalled after {}", core::format_duration(cfg_.frame_timeout)));
    return std::unexpected(Dlt645ServerError::stalled(cfg_.frame_timeout));
  }

  Link link_;
  Dlt645ServerConfig cfg_;
  std::shared_ptr<MeterStore> store_;
  CancellationToken token_;
  transport::SessionWatch watch_;
  FrameReader reader_;
  std::chrono::nanoseconds stall_;
  std::chrono::steady_clock::time_point stall_deadline_{};
  // The last read left room in the buffer, and nothing has waited since (see answer_written()).
  bool read_emptied_ = false;
  std::array<std::uint8_t, 256> buf_{};
  std::vector<std::uint8_t> out_;
};

Task<void> tcp_session(StreamConnection conn, transport::SessionWatch watch, CancellationToken token,
                       Dlt645ServerConfig config, std::shared_ptr<MeterStore> store) {
  MeterSession<TcpLink> session(std::move(conn), std::move(config), std::move(store), std::move(token),
                                std::move(watch));
  // A session's error ends only its connection; the master sees the connection close.
  (void)co_await session.run();
}

Task<std::expected<void, Dlt645ServerError>> run_tcp(std::shared_ptr<detail::ServerState> s, CancellationToken stop) {
  transport::ServerConfig server;
  server.listener = s->listener;
  server.request_limit = s->config.write_limit;
  server.unlimited_waits = true;
  server.max_sessions = kMaxMeterConnections;
  server.clients = s->clients;
  server.clients_tx = s->clients_tx;
  server.task_name = "velk_dlt645_server";
  // Named before the co_await: g++ 12 destroys a capturing closure made inside one twice.
  transport::SessionFactory make_session = [config = s->config, store = s->store](
                                               StreamConnection c, transport::SessionWatch w, CancellationToken t) {
    return tcp_session(std::move(c), std::move(w), std::move(t), config, store);
  };
  auto served = transport::serve(std::move(server), std::move(stop), std::move(make_session));
  auto r = co_await std::move(served);
  if (!r) co_return std::unexpected(Dlt645ServerError::core(std::move(r.error())));
  co_return std::expected<void, Dlt645ServerError>{};
}

Task<std::expected<void, Dlt645ServerError>> run_serial(std::shared_ptr<detail::ServerState> s,
                                                        CancellationToken stop) {
  MeterSession<SerialLink> session(*s->line, s->config, s->store, std::move(stop));
  auto r = co_await session.run();
  if (!r) co_return r;
  // A normal end hands the line back drained; a peer that never reads must not hold the stop.
  auto closed = co_await async::race(abortable(s->line->close()), nullptr, kCloseLimit);
  if (closed.completed() && !closed.value())
    co_return std::unexpected(Dlt645ServerError::core(std::move(closed.value().error())));
  co_return std::expected<void, Dlt645ServerError>{};
}

std::shared_ptr<detail::ServerState> make_state(Dlt645ServerConfig config, std::shared_ptr<MeterStore> store) {
  auto s = std::make_shared<detail::ServerState>(async::watch<std::uint32_t>(0));
  s->config = std::move(config);
  s->store = std::move(store);
  return s;
}

}  // namespace

Task<std::expected<Dlt645Server, Dlt645ServerError>> Dlt645Server::bind_tcp(core::Endpoint endpoint,
                                                                            Dlt645ServerConfig config,
                                                                            std::shared_ptr<MeterStore> store) {
  if (auto ok = config.validate(); !ok) co_return std::unexpected(std::move(ok.error()));
  // The meter's limit of connections is the server's (run_tcp): the listener accepts freely.
  transport::TcpOptions options;
  auto listener = co_await transport::stream::listen(endpoint, options);
  if (!listener) co_return std::unexpected(Dlt645ServerError::core(std::move(listener.error())));
  auto s = make_state(std::move(config), std::move(store));
  if (auto addr = listener->local_addr()) s->port = addr->port;
  s->listener = std::make_shared<transport::StreamListener>(std::move(*listener));
  co_return Dlt645Server(std::move(s));
}

Task<std::expected<Dlt645Server, Dlt645ServerError>> Dlt645Server::open_serial(std::string uri,
                                                                               Dlt645ServerConfig config,
                                                                               std::shared_ptr<MeterStore> store) {
  if (auto ok = config.validate(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto line = co_await Transport::open(uri);
  if (!line) co_return std::unexpected(Dlt645ServerError::core(std::move(line.error())));
  if (line->kind() != transport::LinkKind::Serial)
    co_return std::unexpected(Dlt645ServerError::core(CoreError::unsupported_protocol(uri)));
  auto s = make_state(std::move(config), std::move(store));
  s->line = std::move(*line);
  co_return Dlt645Server(std::move(s));
}

Task<std::expected<void, Dlt645ServerError>> Dlt645Server::run(CancellationToken stop) const {
  if (s_->listener) return run_tcp(s_, std::move(stop));
  return run_serial(s_, std::move(stop));
}

bool Dlt645Server::is_tcp() const { return s_->listener != nullptr; }
std::optional<std::uint16_t> Dlt645Server::local_port() const { return s_->port; }
const std::shared_ptr<MeterStore>& Dlt645Server::store() const { return s_->store; }
const Dlt645ServerConfig& Dlt645Server::config() const { return s_->config; }
std::uint32_t Dlt645Server::clients() const { return s_->clients->load(); }
async::WatchReceiver<std::uint32_t> Dlt645Server::watch_clients() const { return s_->clients_rx; }

// ---- MeterServer ----

struct MeterServer::Run {
  std::atomic<bool> running{true};
  async::JoinHandle task;
};

MeterServer::MeterServer(Key, Dlt645Server server, CancellationToken token)
    : server_(std::move(server)), token_(std::move(token)), run_(std::make_shared<Run>()) {}

MeterServer::~MeterServer() {
  token_.cancel();
  if (run_->task.valid()) run_->task.abort();
}

namespace {

Task<void> run_meter(Dlt645Server server, CancellationToken token, std::shared_ptr<std::atomic<bool>> running,
                     MeterServer::EndHook on_end) {
  // Not running from the moment the task ends, whichever way it ends (an abort included).
  struct Ended {
    std::shared_ptr<std::atomic<bool>>& running;
    ~Ended() { running->store(false); }
  } ended{running};
  auto r = co_await server.run(std::move(token));
  // Not running before the hook hears of it, so that a start it triggers finds the meter stopped.
  running->store(false);
  if (on_end) on_end(r ? std::nullopt : std::optional<Dlt645ServerError>(std::move(r.error())));
}

}  // namespace

std::unique_ptr<MeterServer> MeterServer::start(Dlt645Server server, const CancellationToken& stop, EndHook on_end) {
  auto m = std::make_unique<MeterServer>(Key{}, server, stop.child());
  // The flag is shared with the task so that it outlives this handle if the task ends later.
  auto flag = std::shared_ptr<std::atomic<bool>>(m->run_, &m->run_->running);
  m->run_->task = async::spawn(run_meter(std::move(server), m->token_, flag, std::move(on_end)), "velk_dlt645_server");
  return m;
}

bool MeterServer::running() const { return run_->running.load(); }

Task<void> MeterServer::stop() {
  token_.cancel();
  auto run = run_;  // the handle may go while the stop waits
  if (run->task.valid()) co_await run->task.join();
}

}  // namespace velk::dlt645
