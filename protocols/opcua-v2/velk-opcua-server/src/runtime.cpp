// The server loop: the shared state, the session sweep, and one task per accepted connection that
// reads frames, feeds them to its ServerConnection, dispatches complete requests under the state's
// lock and writes the answers. Accepting, connection budgets and idle peers are the transport's
// server skeleton.
// g++ 12 at -O2 reports a std::expected held in the race result's variant as maybe uninitialized
// (a known false positive of that compiler); it is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/opcua/runtime.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/log/log.hpp>
#include <velk/transport/server.hpp>
#include <velk/transport/stream.hpp>

#include <velk/opcua/type_ids.hpp>

#include <cstring>

namespace velk::opcua {

namespace {

using async::CancellationToken;
using async::Task;
using transport::SessionWatch;
using transport::StreamConnection;

constexpr std::string_view kLogTarget = "velk_opcua::server";
constexpr std::size_t kReadSize = 4096;
constexpr auto kSweepPeriod = std::chrono::seconds(1);
constexpr auto kTickPeriod = std::chrono::milliseconds(10);
constexpr int kGateSpins = 200;
constexpr auto kLockPatience = std::chrono::milliseconds(2);
// OPC UA clients renew a token at about 75 % of its lifetime; one not renewed by 125 % is abandoned.
constexpr std::uint64_t kTokenRenewalPercent = 125;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::uint64_t elapsed_ms(SteadyTime start, SteadyTime now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void publish(const ServerConfig& config, std::uint8_t direction, std::span<const std::uint8_t> bytes,
             std::optional<std::string> note = std::nullopt) {
  if (config.frame_sink.receiver_count() == 0) return;
  const auto now = std::chrono::system_clock::now();
  // Written into the channel's older record: its buffer has room once the ring has gone round.
  config.frame_sink.send_with([&](ServerTraffic& t) {
    t.bytes.assign(bytes.begin(), bytes.end());
    t.note = std::move(note);
    t.time = now;
    t.direction = direction;
  });
}

class ConnectionTask {
 public:
  ConnectionTask(std::shared_ptr<SharedServer> shared, StreamConnection conn, SessionWatch watch,
                 CancellationToken token)
      : shared_(std::move(shared)),
        config_(shared_->state->config),
        conn_(std::move(conn)),
        watch_(std::move(watch)),
        token_(std::move(token)),
        machine_(config_, shared_->take_channel_id()),
        wake_(token_.child()) {}
  ConnectionTask(const ConnectionTask&) = delete;
  ConnectionTask& operator=(const ConnectionTask&) = delete;
  // An abort (eviction, deadline, stop) unwinds past finish(): the channel is released behind it.
  ~ConnectionTask() {
    if (registered_ && !released_) async::spawn(release_channel(shared_, machine_.channel_id()), kLogTarget);
  }

  // Ends with an error text, or nothing when the peer closed the channel or the server stops.
  Task<std::optional<std::string>> run() {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(2 * kReadSize);
    std::array<std::uint8_t, kReadSize> chunk{};
    idle();
    for (;;) {
      std::size_t used = 0;
      while (buffer.size() - used >= kMessageHeaderSize) {
        const auto available = std::span(buffer).subspan(used);
        auto header = MessageHeader::decode(available, config_.receive_buffer_size);
        if (!header) {
          publish(config_, 1, available, header.error().message());
          // The client learns why before the connection closes.
          const auto told = machine_.framing_error(header.error());
          if (!told.empty()) (void)co_await write(told);
          co_return header.error().message();
        }
        if (available.size() < header->message_size) break;
        const auto frame = available.first(header->message_size);
        publish(config_, 1, frame);
        auto end = co_await serve_frame(frame);
        if (end) co_return *end;
        used += header->message_size;
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
      // A frame begun in this read (or before it) must be whole within the limit.
      if (buffer.empty())
        partial_since_.reset();
      else if (used > 0 || !partial_since_)
        partial_since_ = std::chrono::steady_clock::now();
      const auto deadline = next_deadline();
      std::optional<std::chrono::nanoseconds> left;
      if (deadline) left = std::max<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now(), {});
      auto read = co_await async::race(conn_.read(chunk), &wake_, left);
      if (read.timed_out()) {
        if (auto expired = deadline_passed()) co_return expired;
        continue;
      }
      // A wake-up may end the read as cancelled or as an aborted read: both leave the socket as it was.
      if (read.cancelled() || (wake_.is_cancelled() && !read.value())) {
        if (token_.is_cancelled()) co_return std::nullopt;
        if (auto failed = co_await send_publish_answers()) co_return failed;
        continue;
      }
      if (!read.value()) {
        const auto& failure = read.value().error();
        // A peer that leaves between messages, with or without CloseSecureChannel, is a
        // client going away; one that leaves inside a message broke it off.
        if (failure.is_connection_end() && buffer.empty()) co_return std::string();
        co_return failure.to_string();
      }
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*read.value()));
    }
  }

  // Answers still queued for this channel are dropped with it, and later ones are not queued.
  Task<void> finish() {
    closed_ = true;
    if (!registered_) co_return;
    co_await release_channel(shared_, machine_.channel_id());
    released_ = true;
  }

 private:
  static Task<void> release_channel(std::shared_ptr<SharedServer> shared, std::uint32_t channel_id) {
    auto guard = co_await shared->mutex.lock();
    shared->publish_wakers.erase(channel_id);
    shared->state->close_channel(channel_id);
  }

  // Until its channel holds an activated session the connection counts as waiting from its
  // accept, whatever it sends: the skeleton cuts it off at the deadline and lets a newcomer take
  // its place first. Peers without credentials cannot hold a place by speaking UA; an
  // authenticated client may stay quiet as long as its session lives.
  void idle() {
    if (authenticated_)
      watch_.serving();
    else
      watch_.waiting();
  }

  // The end of the current token's renewal window, in milliseconds since the server's start.
  std::optional<std::uint64_t> token_end_ms() const {
    const auto& channel = machine_.channel();
    if (!channel || !channel->open) return std::nullopt;
    return channel->current.created_ms + std::uint64_t{channel->current.lifetime_ms} * kTokenRenewalPercent / 100;
  }
  // The earliest of: a begun frame's time limit, the end of the token's renewal window.
  std::optional<SteadyTime> next_deadline() const {
    std::optional<SteadyTime> at;
    if (partial_since_) at = *partial_since_ + config_.hello_deadline;
    if (const auto end = token_end_ms()) {
      const auto token_end = shared_->start + std::chrono::milliseconds(*end);
      if (!at || token_end < *at) at = token_end;
    }
    return at;
  }
  std::optional<std::string> deadline_passed() const {
    const auto now = std::chrono::steady_clock::now();
    if (partial_since_ && now >= *partial_since_ + config_.hello_deadline)
      return std::string("message not completed within the time limit");
    if (const auto end = token_end_ms(); end && elapsed_ms(shared_->start, now) >= *end)
      return std::string("secure channel token was not renewed");
    return std::nullopt;
  }

  // A text ends the connection; "" ends it without an error.
  Task<std::optional<std::string>> serve_frame(std::span<const std::uint8_t> frame) {
    const auto now = std::chrono::steady_clock::now();
    auto outcome = machine_.on_frame(frame, elapsed_ms(shared_->start, now));
    for (const auto& bytes : outcome.send) {
      if (auto failed = co_await write(bytes)) co_return failed;
    }
    if (outcome.error) co_return std::move(outcome.error);
    if (outcome.close) co_return std::string();
    if (outcome.request) {
      const auto ctx = machine_.context(now);
      const auto message = Bytes::from_vector(std::move(outcome.request->body));
      auto request = dispatcher::prepare(message);
      std::optional<Bytes> response;
      {
        auto held = lock_at_gate();
        if (!held) {
          auto contended = co_await lock_contended();
          held.emplace(std::move(contended));
        }
        if (!registered_) {
          shared_->state->open_channels.insert(machine_.channel_id());
          shared_->publish_wakers.insert_or_assign(machine_.channel_id(), wake_);
          registered_ = true;
        }
        if (request.publish) {
          response = subscription_service::admit_publish(*shared_->state, ctx, outcome.request->request_id, message);
          // Parked: the engine answers it later through send_publish_answers.
          if (!response) {
            idle();
            co_return std::nullopt;
          }
        } else {
          dispatcher::serve(*shared_->state, ctx, request);
          const auto served = request.kind ? request.kind->request_id : 0;
          if (served == type_ids::ActivateSessionRequest || served == type_ids::CloseSessionRequest)
            authenticated_ = shared_->state->sessions.activated_on(machine_.channel_id());
        }
      }
      if (!response) response = dispatcher::finish(request);
      auto sealed = machine_.seal(outcome.request->request_id, response->span());
      if (!sealed) co_return std::move(sealed.error());
      for (const auto& bytes : *sealed) {
        if (auto failed = co_await write(bytes)) co_return failed;
      }
    }
    idle();
    co_return std::nullopt;
  }

  // The server lock for one request. Requests meet at the gate first, a lock that a running thread
  // may take ahead of a sleeping one, and take the server lock behind it: handed over in arrival
  // order, the server lock would wait idle through the wake-up of each next holder's core while
  // the sessions of every other core queue behind it. Neither is held across a suspension.
  struct RequestLock {
    std::unique_lock<std::mutex> gate;
    async::MutexGuard guard;  // released first
  };
  std::optional<RequestLock> lock_at_gate() {
    std::unique_lock gate(shared_->request_gate, std::try_to_lock);
    // Its holder is done within microseconds: spinning briefly is cheaper than sleeping. A thread
    // never sleeps on it, though: the context's other connections, of any device or protocol, go on
    // while this request tries again.
    for (int spin = 0; !gate.owns_lock() && spin < kGateSpins; ++spin) {
      cpu_relax();
      (void)gate.try_lock();
    }
    if (!gate.owns_lock()) return std::nullopt;
    auto guard = shared_->mutex.try_lock();
    if (!guard) return std::nullopt;
    return RequestLock{std::move(gate), std::move(*guard)};
  }
  // The server lock is held by the engine tick, the sweep or the application, or promised to one of
  // them. The request tries again after the other tasks of its context have run rather than joining
  // the queue, where every request behind it would take its turn through a wake-up; only after
  // kLockPatience does it queue.
  Task<RequestLock> lock_contended() {
    const auto until = std::chrono::steady_clock::now() + kLockPatience;
    do {
      co_await async::yield_now();
      if (auto held = lock_at_gate()) co_return std::move(*held);
    } while (std::chrono::steady_clock::now() < until);
    // Named before it is moved into the aggregate: built around the co_await itself, g++ 12
    // destroys the aggregate twice and releases the server lock twice.
    auto guard = co_await shared_->mutex.lock();
    RequestLock held{{}, std::move(guard)};
    co_return held;
  }

  // The Publish responses the engine finished for this channel, sent in order. The wake-up is
  // renewed under the lock, so an answer queued after the take wakes the connection again.
  Task<std::optional<std::string>> send_publish_answers() {
    std::vector<std::pair<std::uint32_t, Bytes>> answers;
    {
      auto guard = co_await shared_->mutex.lock();
      wake_ = token_.child();
      shared_->publish_wakers.insert_or_assign(machine_.channel_id(), wake_);
      answers = subscription_service::take_answers(*shared_->state, machine_.channel_id());
    }
    for (const auto& [request_id, message] : answers) {
      auto sealed = machine_.seal(request_id, message.span());
      if (!sealed) co_return std::move(sealed.error());
      for (const auto& bytes : *sealed) {
        if (auto failed = co_await write(bytes)) co_return failed;
      }
    }
    co_return std::nullopt;
  }

  Task<std::optional<std::string>> write(std::span<const std::uint8_t> bytes) {
    if (closed_) co_return std::nullopt;
    publish(config_, 0, bytes);
    // Before an activated session a write is no reason to wait longer: its deadline runs on.
    if (authenticated_) watch_.writing();
    auto written = co_await async::race(conn_.write_all(bytes), &token_, config_.write_limit);
    if (written.cancelled()) co_return std::string();
    if (written.timed_out()) co_return std::string("write time limit exceeded");
    // A peer that went away before its answer: it needs none.
    if (!written.value() && written.value().error().is_connection_end()) co_return std::string();
    if (!written.value()) co_return written.value().error().to_string();
    co_return std::nullopt;
  }

  std::shared_ptr<SharedServer> shared_;
  const ServerConfig& config_;
  StreamConnection conn_;
  SessionWatch watch_;
  CancellationToken token_;
  ServerConnection machine_;
  // Cancelled by the engine tick when Publish responses wait for this channel (and by `token_`).
  CancellationToken wake_;
  bool closed_ = false;
  bool registered_ = false;
  bool released_ = false;
  // The channel holds an activated session (looked at after each ActivateSession and CloseSession).
  bool authenticated_ = false;
  // When the first bytes of a frame not yet whole arrived.
  std::optional<SteadyTime> partial_since_;
};

Task<void> serve_connection(std::shared_ptr<SharedServer> shared, StreamConnection conn, SessionWatch watch,
                            CancellationToken token) {
  ConnectionTask task(std::move(shared), std::move(conn), std::move(watch), std::move(token));
  auto end = co_await task.run();
  co_await task.finish();
  if (end && !end->empty()) log::warn_fields(kLogTarget, "OPC UA connection failed", {{"error", *end}});
}

Task<void> session_sweep(std::shared_ptr<SharedServer> shared, CancellationToken token) {
  for (;;) {
    auto slept = co_await async::race(async::sleep(kSweepPeriod), &token, std::nullopt);
    if (slept.cancelled()) co_return;
    auto guard = co_await shared->mutex.lock();
    shared->state->purge_expired_sessions(std::chrono::steady_clock::now());
  }
}

// The engine's 10 ms tick while subscriptions exist. Without any it parks until the first service
// gives the engine work, so an idle server wakes no thread for it. Ticks keep the grid of the
// engine clock: each is served as of its grid instant, so sampling and publishing intervals are
// whole multiples of the period whatever the tick's own work and wake-up latency cost.
Task<void> subscription_tick(std::shared_ptr<SharedServer> shared, CancellationToken token) {
  const SteadyTime origin = shared->state->engine_start;
  std::optional<SteadyTime> last;
  for (;;) {
    std::optional<CancellationToken> work;
    {
      auto guard = co_await shared->mutex.lock();
      auto& state = *shared->state;
      if (subscription_service::idle(state)) {
        work = token.child();
        state.wake_subscription_tick = [w = *work] { w.cancel(); };
      } else {
        state.wake_subscription_tick = nullptr;
      }
    }
    if (work) {
      co_await work->cancelled();
      if (token.is_cancelled()) co_return;
      last.reset();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    const SteadyTime due = next_tick(origin, last, now, kTickPeriod);
    if (due > now) {
      auto slept = co_await async::race(async::sleep(due - now), &token, std::nullopt);
      if (slept.cancelled()) co_return;
    }
    last = due;
    std::vector<CancellationToken> wake;
    {
      auto guard = co_await shared->mutex.lock();
      for (std::uint32_t channel : subscription_service::tick(*shared->state, due))
        if (auto it = shared->publish_wakers.find(channel); it != shared->publish_wakers.end())
          wake.push_back(it->second);
    }
    for (const auto& w : wake) w.cancel();
  }
}

}  // namespace

SteadyTime next_tick(SteadyTime origin, std::optional<SteadyTime> last, SteadyTime now,
                     std::chrono::nanoseconds period) {
  SteadyTime at = origin;
  if (now > origin && period.count() > 0) at += (now - origin + period - std::chrono::nanoseconds(1)) / period * period;
  if (last && at <= *last) at = *last + period;
  return at;
}

std::uint32_t SharedServer::take_channel_id() {
  std::uint32_t id = next_channel_id.load();
  while (!next_channel_id.compare_exchange_weak(id, id == UINT32_MAX ? 1 : id + 1)) {
  }
  return id;
}

Task<std::expected<void, core::CoreError>> run_server(std::shared_ptr<transport::StreamListener> listener,
                                                      std::unique_ptr<ServerState> state, CancellationToken token,
                                                      std::function<void(std::shared_ptr<SharedServer>)> ready) {
  auto shared = std::make_shared<SharedServer>();
  shared->state = std::move(state);
  shared->state->lock = &shared->mutex;
  if (ready) ready(shared);
  const auto& config = shared->state->config;

  auto background = token.child();
  auto sweep = async::spawn(session_sweep(shared, background), kLogTarget);
  auto ticker = async::spawn(subscription_tick(shared, background), kLogTarget);
  transport::ServerConfig server;
  server.listener = std::move(listener);
  server.request_limit = config.hello_deadline;
  server.task_name = std::string(kLogTarget);
  server.max_sessions = config.max_connections;
  // Named before the co_await: g++ 12 destroys a capturing closure made inside one twice.
  transport::SessionFactory factory = [shared](StreamConnection conn, SessionWatch watch,
                                               CancellationToken t) -> Task<void> {
    return serve_connection(shared, std::move(conn), std::move(watch), std::move(t));
  };
  auto serving = transport::serve(std::move(server), token, std::move(factory));
  auto served = co_await std::move(serving);
  background.cancel();
  sweep.abort();
  ticker.abort();
  co_await sweep.join();
  co_await ticker.join();
  co_return served;
}

}  // namespace velk::opcua
