// The server loop: the shared state with its owner, the session sweep and the engine tick on the
// owner's home context, and one task per accepted connection that reads frames, feeds them to its
// ServerConnection, serves complete requests holding the owner and writes the answers. Accepting,
// connection budgets and idle peers are the transport's server skeleton.
// g++ 12 at -O2 reports a std::expected held in the race result's variant as maybe uninitialized
// (a known false positive of that compiler); it is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/opcua/runtime.hpp"

#include <boost/asio/io_context.hpp>

#include <velk/async/doorbell.hpp>
#include <velk/async/interrupt.hpp>
#include <velk/async/memory.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/log/log.hpp>
#include <velk/transport/server.hpp>
#include <velk/transport/stream.hpp>

#include <velk/opcua/type_ids.hpp>

#include <array>
#include <cstring>

namespace velk::opcua {

namespace {

using async::CancellationToken;
using async::Task;
using transport::SessionWatch;
using transport::StreamConnection;

constexpr std::string_view kLogTarget = "velk_opcua::server";
constexpr std::size_t kReadSize = 4096;
constexpr auto kTickPeriod = std::chrono::milliseconds(10);
// Connections placed on a context before the next is taken: together they share its wake-ups, and
// four keep enough threads reading that 16 busy clients are not served by three of them.
constexpr std::uint32_t kConnectionsPerContext = 4;
// Connections placed on the owner's home context, where the engine tick runs: the Publish answers
// it leaves wake them on their own thread. Two, not one: a client that reconnects at once finds its
// previous connection still ending there.
constexpr std::uint32_t kOwnerConnections = 2;
// After reads attempted without a wait found nothing, the most answers sent before the next
// attempt (the rest grows with each miss in a row: a client that is mostly there is tried often).
constexpr std::uint32_t kRestAfterMiss = 16;
// The room of an answer's chunk a connection keeps for the next answer.
constexpr std::size_t kKeptChunkRoom = 16 * 1024;
// The room of a request body's box a connection keeps for the next request.
constexpr std::size_t kKeptBodyRoom = 4 * 1024;
// OPC UA clients renew a token at about 75 % of its lifetime; one not renewed by 125 % is abandoned.
constexpr std::uint64_t kTokenRenewalPercent = 125;

std::uint64_t elapsed_ms(SteadyTime start, SteadyTime now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Written into the channel's older record: its buffer has room once the ring has gone round.
void fill_record(ServerTraffic& t, std::uint8_t direction, std::span<const std::uint8_t> bytes,
                 std::chrono::system_clock::time_point at, std::optional<std::string> note = std::nullopt) {
  t.bytes.assign(bytes.begin(), bytes.end());
  // Nearly every record has no note, and the slot's older one none either: a test, not the
  // library's out-of-line move of two empty optionals.
  if (note || t.note) t.note = std::move(note);
  t.time = at;
  t.direction = direction;
}

void publish(const ServerConfig& config, std::uint8_t direction, std::span<const std::uint8_t> bytes,
             std::optional<std::string> note = std::nullopt,
             std::optional<std::chrono::system_clock::time_point> at = std::nullopt) {
  if (config.frame_sink.receiver_count() == 0) return;
  const auto now = at ? *at : std::chrono::system_clock::now();
  config.frame_sink.send_with([&](ServerTraffic& t) { fill_record(t, direction, bytes, now, std::move(note)); });
}

// A request and the first chunk of its answer as one group: one claim of the channel for both.
// The answer is stamped now when `at` is none.
void publish_exchange(const ServerConfig& config, std::span<const std::uint8_t> request,
                      std::chrono::system_clock::time_point received, std::span<const std::uint8_t> answer,
                      std::optional<std::chrono::system_clock::time_point> at) {
  if (config.frame_sink.receiver_count() == 0) return;
  const auto sent = at ? *at : std::chrono::system_clock::now();
  config.frame_sink.send_group_with(2, [&](std::size_t i, ServerTraffic& t) {
    if (i == 0)
      fill_record(t, 1, request, received);
    else
      fill_record(t, 0, answer, sent);
  });
}

// What a write begun at once hands to the rest of it when the socket did not take it whole.
struct BegunWrite {
  std::span<const std::uint8_t> request;
  std::chrono::system_clock::time_point received;
  // When the write began: the chunk's time. None while nobody listened then.
  std::optional<std::chrono::system_clock::time_point> sent;
  // The bytes the socket took at once.
  std::size_t done = 0;
};

// The records of one chunk written (with the request it answers, when that is not out yet),
// published once the write has ended, however it ends: a client waiting for the chunk does not
// wait for its records as well. In the frame of a write that waits, so an abort that destroys the
// frame mid-write publishes them too; both spans outlive it (the chunk is the caller's, the request lies in the
// connection's read buffer).
class WrittenRecords {
 public:
  WrittenRecords(const ServerConfig& config, const BegunWrite& begun, std::span<const std::uint8_t> chunk)
      : config_(config), begun_(begun), chunk_(chunk) {}
  WrittenRecords(const WrittenRecords&) = delete;
  WrittenRecords& operator=(const WrittenRecords&) = delete;
  // Each publish looks for a receiver once: a page that opened during the write sees the chunk
  // stamped as it ended.
  ~WrittenRecords() {
    if (begun_.request.empty())
      publish(config_, 0, chunk_, std::nullopt, begun_.sent);
    else
      publish_exchange(config_, begun_.request, begun_.received, chunk_, begun_.sent);
  }

  // A write's records as it begins: the request is held for its record only while someone
  // listens, so there is no second look at the listeners then.
  // `serving`: the time of the request being served when the write answers it at once, which then
  // stamps the chunk too (the clock read once per request).
  static BegunWrite begin(const ServerConfig& config, std::span<const std::uint8_t> request,
                          std::chrono::system_clock::time_point received,
                          std::optional<std::chrono::system_clock::time_point> serving) {
    BegunWrite b;
    b.request = request;
    b.received = received;
    if (!request.empty() || config.frame_sink.receiver_count() > 0)
      b.sent = serving ? *serving : std::chrono::system_clock::now();
    return b;
  }

 private:
  const ServerConfig& config_;
  const BegunWrite& begun_;
  std::span<const std::uint8_t> chunk_;
};

class ConnectionTask {
 public:
  ConnectionTask(std::shared_ptr<SharedServer> shared, StreamConnection conn, SessionWatch watch,
                 CancellationToken token)
      : shared_(std::move(shared)),
        config_(shared_->state->config),
        conn_(std::move(conn)),
        reader_(conn_.reader()),
        watch_(std::move(watch)),
        token_(std::move(token)),
        machine_(config_, shared_->take_channel_id()),
        wake_(token_.child()),
        interrupt_(conn_.executor()),
        write_interrupt_(conn_.executor()) {
    interrupt_.watch(wake_);
    write_interrupt_.watch(token_);
  }
  ConnectionTask(const ConnectionTask&) = delete;
  ConnectionTask& operator=(const ConnectionTask&) = delete;
  // An abort (eviction, deadline, stop) unwinds past finish(): the channel is released behind it.
  ~ConnectionTask() {
    if (registered_ && !released_) release_channel();
  }

  // Ends with an error text, or nothing when the peer closed the channel or the server stops.
  Task<std::optional<std::string>> run() {
    // What each read brings is parsed where it lies; only the start of a frame not yet whole is
    // kept (in `buffer`) for the reads that complete it.
    std::vector<std::uint8_t> buffer;
    buffer.reserve(2 * kReadSize);
    std::array<std::uint8_t, kReadSize> chunk{};
    std::size_t got = 0;
    // A request still unpublished when the task is aborted is published before its buffer goes.
    struct PublishLeft {
      ConnectionTask& task;
      ~PublishLeft() { task.publish_request(); }
    } publish_left{*this};
    idle();
    for (;;) {
      std::span<const std::uint8_t> data = std::span(chunk).first(got);
      // A read that left room in the chunk found the socket empty behind its bytes; nothing has
      // waited since (the read's completion resumed this task from the reactor's handling of the
      // socket, or the try ran here), and on a context run by one thread nothing of the reactor runs
      // until something here waits.
      read_emptied_ = got > 0 && got < chunk.size();
      answered_soon_ = true;
      const bool kept = !buffer.empty();
      if (kept) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        data = buffer;
      }
      got = 0;
      std::size_t used = 0;
      while (data.size() - used >= kMessageHeaderSize) {
        const auto available = data.subspan(used);
        auto header = MessageHeader::decode(available, config_.receive_buffer_size);
        if (!header) {
          publish(config_, 1, available, header.error().message());
          // The client learns why before the connection closes.
          const auto told = machine_.framing_error(header.error());
          if (!told.empty()) {
            auto failed = co_await write(told);
            last_word_ = !failed;
          }
          co_return header.error().message();
        }
        if (available.size() < header->message_size) break;
        const auto frame = available.first(header->message_size);
        // The wall clock is read once per request: its record, the times its service stamps and the
        // record of an answer written at once all take this reading.
        const auto wall = std::chrono::system_clock::now();
        // Published with the first chunk of its answer, or alone when none went at once.
        if (config_.frame_sink.receiver_count() > 0) {
          request_ = frame;
          request_at_ = wall;
        }
        // Served here when nothing has to wait (the usual case): no coroutine per request.
        auto served = serve_at_once(*header, frame, wall);
        std::optional<std::string> end = std::move(served.end);
        if (served.wait != Wait::None) {
          read_emptied_ = false;
          end = co_await serve_rest(served.wait);
        }
        publish_request();
        if (end) co_return *end;
        used += header->message_size;
      }
      if (kept)
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
      else if (used < data.size())
        buffer.assign(data.begin() + static_cast<std::ptrdiff_t>(used), data.end());
      // A frame begun in this read (or before it) must be whole within the limit.
      if (buffer.empty())
        partial_since_.reset();
      else if (used > 0 || !partial_since_)
        partial_since_ = std::chrono::steady_clock::now();
      // A client that keeps several requests in flight has the next one waiting when our answer
      // has gone: taken at once it costs neither the race's set-up nor the reactor's extra pass
      // before the read's completion runs. A client with one request in flight has nothing there
      // yet, and the attempt is a system call for nothing: after a miss the next few answers go
      // straight to the wait. Publish answers waiting in the mailbox go first, through the race.
      // When the read's requests were all answered, each write taken whole at once, the reactor
      // may be told the socket is drained instead (drained_after_answer): the read then waits
      // without the reactor's own empty try, and the attempt's recv() is saved too. It is told
      // when every write returned before the client could reply to it (transport::before_any_reply),
      // and when the attempt rests because the last ones found nothing: a client that is never
      // there by then gains nothing from the reactor's try either. What the client sends after the
      // read raises an event of its own; a FIN taken with the read's bytes makes the call refuse,
      // and a reset has failed the write.
      const bool answered_at_once = std::exchange(read_emptied_, false) && buffer.empty();
      if (std::exchange(wrote_, false) && !wake_.is_cancelled() &&
          !(answered_at_once && answered_soon_ && reader_.drained_after_answer())) {
        if (auto tried = reader_.try_read_after_write(chunk, kRestAfterMiss, answered_at_once)) {
          if (!*tried) {
            if (tried->error().is_connection_end() && buffer.empty()) co_return std::string();
            co_return tried->error().to_string();
          }
          got = **tried;
          continue;
        }
      }
      // The read waits with the interrupt armed: a Publish answer left in the mailbox (the wake
      // token, cancelled by the engine), a stop or eviction (its parent) and the deadline end it.
      // What happened before it was bound is looked at here, on this thread, where the
      // interrupt's own handlers run: nothing can slip between this look and the read's start.
      interrupt_.set_deadline(next_deadline());
      if (interrupt_.deadline_passed()) {
        if (auto expired = deadline_passed()) co_return expired;
      }
      if (wake_.is_cancelled()) {
        if (token_.is_cancelled()) co_return std::nullopt;
        if (auto failed = co_await send_publish_answers()) co_return failed;
        continue;
      }
      auto read = co_await reader_.read(chunk, interrupt_);
      if (!read) {
        // Ended by the interrupt: the socket is as it was, the look above tells what to do.
        if (wake_.is_cancelled() || interrupt_.deadline_passed()) continue;
        const auto& failure = read.error();
        // A peer that leaves between messages, with or without CloseSecureChannel, is a
        // client going away; one that leaves inside a message broke it off.
        if (failure.is_connection_end() && buffer.empty()) co_return std::string();
        co_return failure.to_string();
      }
      got = *read;
    }
  }

  // Answers still queued for this channel are dropped with it, and later ones are not queued.
  void finish() {
    closed_ = true;
    if (registered_ && !released_) release_channel();
  }

  // After finish(): the connection, when its last frame was an Error of ours that the client must
  // still read (see StreamConnection::linger). It waits for nothing now, so it may give way to a
  // newcomer and a stop ends it at once.
  std::optional<StreamConnection> after_last_word() {
    if (!last_word_ || token_.is_cancelled()) return std::nullopt;
    watch_.waiting();
    return std::move(conn_);
  }

 private:
  // Nobody waits for it: the owner drops the channel's answers and parked requests in its turn.
  void release_channel() {
    released_ = true;
    shared_->owner.post([shared = shared_, channel_id = machine_.channel_id()] {
      shared->mailboxes.erase(channel_id);
      shared->state->close_channel(channel_id, std::chrono::steady_clock::now());
    });
  }

  // Until its channel holds an activated session the connection counts as waiting from its
  // accept, whatever it sends: the skeleton cuts it off at the deadline and lets a newcomer take
  // its place first. Peers without credentials cannot hold a place by speaking UA; an
  // authenticated client may stay quiet as long as its session lives.
  void idle() {
    if (!authenticated_)
      watch_.waiting();
    else if (serving_wall_)
      watch_.serving(serving_.at);
    else
      watch_.serving();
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

  // Where serving a frame stopped to wait for something: the socket to take the handshake's or an
  // error's frames (Outcome), the owner held elsewhere (Owner), the socket to take the rest of an
  // answer's chunk (Write). serve_rest() goes on from there.
  enum class Wait : std::uint8_t { None, Outcome, Owner, Write };
  // A text ends the connection; "" ends it without an error; nothing goes on.
  struct Served {
    Wait wait = Wait::None;
    std::optional<std::string> end;
  };

  // A frame served as far as it goes without a wait, in the caller's frame. What a request needs
  // while it is served lives in the task (serving_, outcome_), so that serve_rest() takes over
  // wherever this stops.
  // `wall`: the request's arrival on the system clock, which every time stamped while it is served
  // here takes (DateTime::now() is pinned to it); the steady clock is read once as well.
  Served serve_at_once(const MessageHeader& header, std::span<const std::uint8_t> frame,
                       std::chrono::system_clock::time_point wall) {
    serving_.at = std::chrono::steady_clock::now();
    const DateTime::Pinned pinned(DateTime::at(wall));
    serving_wall_ = wall;
    outcome_ = machine_.on_frame(header, frame, elapsed_ms(shared_->start, serving_.at));
    if (!outcome_.send.empty()) {
      serving_wall_.reset();
      return {Wait::Outcome, std::nullopt};
    }
    Served served = after_outcome();
    serving_wall_.reset();
    return served;
  }
  // The outcome's frames are out: its end, or the request served.
  Served after_outcome() {
    if (outcome_.error) return {Wait::None, std::move(outcome_.error)};
    if (outcome_.close) return {Wait::None, std::string()};
    if (!outcome_.request) {
      idle();
      return {};
    }
    prepare(*outcome_.request, serving_.at);
    // The owner's part: on this thread when the owner is free, else by its holder. Decoding above
    // and encoding below stay on this connection's context.
    auto act = [this] { act_step(); };
    if (!shared_->owner.try_run(act)) return {Wait::Owner, std::nullopt};
    return answer();
  }
  // After the owner's part: the answer sealed, and written as far as the socket takes it at once.
  Served answer() {
    const std::uint32_t request_id = serving_.request_id;
    // Parked: the engine answers it later through the channel's mailbox.
    if (serving_.parked) {
      serving_.clear();
      let_go();
      idle();
      return {};
    }
    if (serving_.response) {
      // Sealing copies the message into the chunks: it need not outlive seal().
      const Bytes response = std::move(*serving_.response);
      serving_.clear();
      set_sealed_failed(seal(request_id, response.span()));
    } else {
      dispatcher::finish_into(serving_.request, answer_);
      // A small request is put away once its answer is out (answered()): the client waits for
      // the answer, not for that. A large body is let go before a write that may wait.
      if (serving_.message.size() > kKeptBodyRoom) serving_.clear();
      set_sealed_failed(seal(request_id, answer_));
    }
    writing_ = 0;
    return write_sealed();
  }
  // Both empty is every answer that went well: a test instead of the out-of-line move.
  void set_sealed_failed(std::optional<std::string>&& failed) {
    if (failed || sealed_failed_) sealed_failed_ = std::move(failed);
  }
  // The sealed chunks from writing_ on, each taken whole at once or waited for by serve_rest().
  Served write_sealed() {
    while (!sealed_failed_ && writing_ < sealed_.size()) {
      auto ended = write_at_once(sealed_[writing_], begun_);
      if (!ended) return {Wait::Write, std::nullopt};
      set_sealed_failed(std::move(*ended));
      ++writing_;
    }
    return answered();
  }
  Served answered() {
    // The call kept for the next request holds slices of this one's body: only a small body's.
    if (serving_.message.size() <= kKeptBodyRoom) dispatcher::keep_spare(serving_.request, spare_);
    serving_.clear();
    keep_sealed_room();
    if (answer_.capacity() > kKeptChunkRoom) Buffer().swap(answer_);
    let_go();
    if (sealed_failed_) return {Wait::None, std::exchange(sealed_failed_, std::nullopt)};
    idle();
    return {};
  }

  // The rest of a frame whose serving stopped at `wait`.
  Task<std::optional<std::string>> serve_rest(Wait wait) {
    Served served{wait, std::nullopt};
    if (served.wait == Wait::Outcome) {
      for (const auto& bytes : outcome_.send) {
        if (auto failed = co_await write(bytes)) co_return failed;
      }
      // A refusal's frames are out (an Error that says why): the connection ends after them.
      last_word_ = outcome_.error.has_value();
      served = after_outcome();
    }
    if (served.wait == Wait::Owner) {
      auto act = [this] { act_step(); };
      co_await shared_->owner.run(act);
      served = answer();
    }
    while (served.wait == Wait::Write) {
      auto ended = co_await write_rest(sealed_[writing_], begun_);
      sealed_failed_ = std::move(ended);
      ++writing_;
      served = write_sealed();
    }
    co_return std::move(served.end);
  }

  void prepare(const ReceivedRequest& received, SteadyTime now) {
    serving_.ctx = machine_.context(now);
    serving_.request_id = received.request_id;
    serving_.message = boxed(received.body);
    serving_.request = dispatcher::prepare(serving_.message, spare_);
  }

  // Holding the owner: the channel's first request registers it, then the act step (or the
  // Publish admission).
  void act_step() {
    ServerState& state = *shared_->state;
    if (!registered_) {
      state.open_channels.insert(machine_.channel_id());
      auto& box = shared_->mailboxes[machine_.channel_id()];
      if (!box) box = std::make_shared<PublishMailbox>();
      box->wake = wake_;
      mailbox_ = box;
      registered_ = true;
    }
    auto& request = serving_.request;
    if (request.publish) {
      // A parked Publish keeps its message: a copy of its own, not one of the boxes.
      serving_.response = subscription_service::admit_publish(state, serving_.ctx, serving_.request_id,
                                                              Bytes::copy_of(serving_.message.span()));
      serving_.parked = !serving_.response;
      return;
    }
    dispatcher::serve(state, serving_.ctx, request);
    const auto served = request.kind ? request.kind->request_id : 0;
    if (served == type_ids::ActivateSessionRequest || served == type_ids::CloseSessionRequest)
      authenticated_ = state.sessions.activated_on(machine_.channel_id());
  }

  // The Publish responses the engine left in this channel's mailbox, sent in order. The wake-up is
  // renewed as they are taken, so an answer left after the take wakes the connection again.
  Task<std::optional<std::string>> send_publish_answers() {
    std::vector<std::pair<std::uint32_t, Bytes>> answers;
    if (mailbox_) {
      std::lock_guard lock(mailbox_->m);
      answers.swap(mailbox_->answers);
      wake_ = token_.child();
      mailbox_->wake = wake_;
    } else {
      wake_ = token_.child();
    }
    interrupt_.watch(wake_);
    for (const auto& [request_id, message] : answers) {
      if (auto failed = co_await send_sealed(request_id, message.span())) co_return failed;
    }
    co_return std::nullopt;
  }

  // An answer sealed into the connection's chunk buffers and written. The buffers are kept for the
  // next answer while they stay small: one large answer does not keep its room for the
  // connection's life.
  Task<std::optional<std::string>> send_sealed(std::uint32_t request_id, std::span<const std::uint8_t> message) {
    std::optional<std::string> failed = seal(request_id, message);
    for (std::size_t i = 0; !failed && i < sealed_.size(); ++i) {
      auto ended = write_at_once(sealed_[i], begun_);
      if (!ended) ended = co_await write_rest(sealed_[i], begun_);
      failed = std::move(*ended);
    }
    keep_sealed_room();
    co_return failed;
  }
  // The chunks of `message` into sealed_; a text when it cannot be sealed.
  std::optional<std::string> seal(std::uint32_t request_id, std::span<const std::uint8_t> message) {
    const auto now_ms = elapsed_ms(shared_->start, std::chrono::steady_clock::now());
    if (auto sealed = machine_.seal_into(sealed_, request_id, message, now_ms); !sealed)
      return std::move(sealed.error());
    return std::nullopt;
  }
  // A served request leaves only the room of small ones behind: a connection that goes quiet after
  // a large request (a peer may hold hundreds of them open) keeps neither its chunks nor its body.
  void let_go() {
    machine_.let_go_of_request();
    for (auto& box : boxes_)
      if (box && box->capacity() > kKeptBodyRoom && box.use_count() == 1) box.reset();
  }
  void keep_sealed_room() {
    if (sealed_.size() > 1 || (!sealed_.empty() && sealed_.front().capacity() > kKeptChunkRoom))
      std::vector<std::vector<std::uint8_t>>().swap(sealed_);
  }

  // The request's body in one of the connection's boxes. A box is filled again only once nothing
  // holds it: the slices a decode keeps (the call kept for the next request holds its session
  // token) share it. In a client's back-and-forth the two boxes take turns, and no request is
  // given storage of its own.
  Bytes boxed(std::span<const std::uint8_t> body) {
    for (auto& box : boxes_) {
      if (!box || box.use_count() != 1) continue;
      // The copy's increment acquires what the last holder let go of (its reads of the bytes come
      // before they are written over); a relaxed look at the count alone would not.
      const auto probe = box;
      if (box->capacity() > kKeptBodyRoom)
        box = std::make_shared<std::vector<std::uint8_t>>(body.begin(), body.end());
      else
        box->assign(body.begin(), body.end());
      return Bytes::aliasing(box, *box);
    }
    // Both held, or not made yet: the box in turn is left to its holders.
    next_box_ = (next_box_ + 1) % boxes_.size();
    auto& box = boxes_[next_box_];
    box = std::make_shared<std::vector<std::uint8_t>>(body.begin(), body.end());
    return Bytes::aliasing(box, *box);
  }

  void publish_request() {
    if (request_.empty()) return;
    publish(config_, 1, std::exchange(request_, {}), std::nullopt, request_at_);
  }

  Task<std::optional<std::string>> write(std::span<const std::uint8_t> bytes) {
    if (auto ended = write_at_once(bytes, begun_)) co_return std::move(*ended);
    auto rest = co_await write_rest(bytes, begun_);
    co_return rest;
  }
  // A write the socket takes whole at once (the usual case) is one send and no coroutine frame:
  // what it gives back is the write's end. None when the socket took part of it: write_rest()
  // waits for the rest.
  std::optional<std::optional<std::string>> write_at_once(std::span<const std::uint8_t> bytes, BegunWrite& begun) {
    if (closed_) return std::optional<std::string>();
    begun = WrittenRecords::begin(config_, std::exchange(request_, {}), request_at_, serving_wall_);
    // Before an activated session a write is no reason to wait longer: its deadline runs on.
    if (authenticated_) {
      if (serving_wall_)
        watch_.writing(serving_.at);
      else
        watch_.writing();
    }
    wrote_ = true;
    // A stop or eviction ends the write while it waits for the socket (the interrupt watches the
    // connection's token); one that came before it is seen here.
    if (token_.is_cancelled()) {
      const WrittenRecords records(config_, begun, bytes);
      return std::string();
    }
    std::optional<transport::WriteStart> write_began;
    if (read_emptied_) write_began = transport::write_begins();
    auto taken = conn_.try_write(bytes);
    if (taken && *taken < bytes.size()) {
      begun.done = *taken;
      return std::nullopt;
    }
    // Every write since the read went whole at once (a failed one ends the connection), and
    // whether each did before the client could reply to it.
    if (write_began) {
      read_emptied_ = taken.has_value();
      answered_soon_ = answered_soon_ && read_emptied_ && transport::before_any_reply(*write_began);
    }
    const WrittenRecords records(config_, begun, bytes);
    if (taken) return std::optional<std::string>();
    return write_failure(taken.error());
  }
  // The records of the chunk go out when this frame ends, however it ends (an abort included).
  Task<std::optional<std::string>> write_rest(std::span<const std::uint8_t> bytes, BegunWrite begun) {
    const WrittenRecords records(config_, begun, bytes);
    auto written = co_await conn_.write_rest(bytes, begun.done, write_interrupt_, config_.write_limit);
    if (written) co_return std::nullopt;
    co_return write_failure(written.error());
  }
  std::optional<std::string> write_failure(const core::CoreError& error) const {
    if (token_.is_cancelled()) return std::string();
    if (write_interrupt_.deadline_passed()) return std::string("write time limit exceeded");
    // A peer that went away before its answer: it needs none.
    if (error.is_connection_end()) return std::string();
    return error.to_string();
  }

  std::shared_ptr<SharedServer> shared_;
  const ServerConfig& config_;
  StreamConnection conn_;
  // Shares the connection's read state (its inline budget) with conn_.
  transport::StreamReadHalf reader_;
  SessionWatch watch_;
  CancellationToken token_;
  ServerConnection machine_;
  // Cancelled by the engine tick when Publish responses wait for this channel (and by `token_`).
  CancellationToken wake_;
  // Ends a read waiting for the socket when `wake_` is cancelled or the next deadline passes.
  async::Interrupt interrupt_;
  // Ends a write waiting for the socket at a stop or eviction, or at the write limit.
  async::Interrupt write_interrupt_;
  // The chunks of the answer being written, their room kept from one answer to the next.
  std::vector<std::vector<std::uint8_t>> sealed_;
  // The answer's message before sealing, its room kept the same way.
  Buffer answer_;
  // The call of the last request, read into again by the next of its service.
  dispatcher::SpareCall spare_;
  // What on_frame() made of the frame being served.
  FrameOutcome outcome_;
  // The request being served (see serve_at_once()); cleared once it is answered or parked, so
  // that nothing of it holds its body's box.
  struct Serving {
    // When its frame began to be served.
    SteadyTime at;
    RequestContext ctx;
    std::uint32_t request_id = 0;
    Bytes message;
    dispatcher::PreparedRequest request;
    std::optional<Bytes> response;
    bool parked = false;
    void clear() {
      message = Bytes();
      request = dispatcher::PreparedRequest();
      response.reset();
      parked = false;
    }
  } serving_;
  // The write under way, for the part of it that waits.
  BegunWrite begun_;
  // The answer's chunk being written, and why the answer ends the connection when it does.
  std::size_t writing_ = 0;
  std::optional<std::string> sealed_failed_;
  // Request bodies (see boxed()).
  std::array<std::shared_ptr<std::vector<std::uint8_t>>, 2> boxes_;
  std::size_t next_box_ = 0;
  // Set on the owner with the channel's first request.
  std::shared_ptr<PublishMailbox> mailbox_;
  bool closed_ = false;
  // The connection ends after a frame of ours that tells the client why.
  bool last_word_ = false;
  // Something was written since the last read.
  bool wrote_ = false;
  // The last read left room in its chunk, and nothing has waited since (see run()).
  bool read_emptied_ = false;
  // Every write since that read went whole before the client could reply to it.
  bool answered_soon_ = false;
  bool registered_ = false;
  bool released_ = false;
  // The channel holds an activated session (looked at after each ActivateSession and CloseSession).
  bool authenticated_ = false;
  // When the first bytes of a frame not yet whole arrived.
  std::optional<SteadyTime> partial_since_;
  // The request being served, in the read buffer, while its record waits for its answer's.
  std::span<const std::uint8_t> request_;
  std::chrono::system_clock::time_point request_at_;
  // While serve_at_once() runs: the request's arrival (see there). Reset before anything waits, so
  // what is written or stamped later reads the clock.
  std::optional<std::chrono::system_clock::time_point> serving_wall_;
};

// A connection's place on a context of the runtime, given back when its task ends (or is dropped
// unstarted).
class Seat {
 public:
  Seat(std::shared_ptr<SharedServer> shared, std::size_t context) : shared_(std::move(shared)), context_(context) {
    if (shared_) shared_->connections_on[context_].fetch_add(1);
  }
  Seat(Seat&& o) noexcept : shared_(std::move(o.shared_)), context_(o.context_) {}
  Seat& operator=(Seat&&) = delete;
  ~Seat() {
    if (shared_) shared_->connections_on[context_].fetch_sub(1);
  }

 private:
  std::shared_ptr<SharedServer> shared_;
  std::size_t context_;
};

// Where the next connection goes: the owner's home context while it holds fewer than
// kOwnerConnections of the server's connections, then the other contexts, each until it holds
// kConnectionsPerContext, then the least held of them. Each connection takes the owner on its own
// thread for its act steps, so the contexts share the work; a context that holds several
// connections is woken once for many of their reads.
std::size_t next_place(const SharedServer& shared) {
  const std::size_t n = shared.connections_on.size();
  if (n <= 1 || shared.connections_on[shared.owner_index].load() < kOwnerConnections) return shared.owner_index;
  std::size_t least = (shared.owner_index + 1) % n;
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t at = (shared.owner_index + k) % n;
    const auto held = shared.connections_on[at].load();
    if (held < kConnectionsPerContext) return at;
    if (held < shared.connections_on[least].load()) least = at;
  }
  return least;
}

Task<void> serve_connection(std::shared_ptr<SharedServer> shared, StreamConnection conn, SessionWatch watch,
                            CancellationToken token, [[maybe_unused]] Seat seat) {
  std::optional<std::string> end;
  std::optional<StreamConnection> lingering;
  {
    ConnectionTask task(std::move(shared), std::move(conn), std::move(watch), token);
    end = co_await task.run();
    task.finish();
    lingering = task.after_last_word();
  }
  // Its buffers, and the session and subscriptions a client closed before it left, are free now.
  async::release_freed_memory();
  if (end && !end->empty()) log::warn_fields(kLogTarget, "OPC UA connection failed", {{"error", *end}});
  // The client reads our Error before the connection closes (OPC UA has the server send it first).
  if (lingering) (void)co_await lingering->linger(token);
}

// On the owner's home context; the state is touched holding the owner, as any caller does. A
// session can expire no sooner than the first instant `next_expiry` names: the sweep sleeps until
// then (requests only move that instant later; a sweep that finds nothing gone sleeps again until
// the new one), or until the session table changes, since a new session may expire first. With no
// session it sleeps until one is created. So a session goes at its timeout, never later than a
// sweep every second would have removed it, and an idle server wakes no thread for it.
Task<void> session_sweep(std::shared_ptr<SharedServer> shared, CancellationToken token) {
  // The doorbell left on the table and not yet rung: a sweep woken by a deadline keeps it, so the
  // table's list of rings holds one of this task's at most.
  std::optional<async::Doorbell> bell;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<SteadyTime> next;
    const bool fresh_bell = !bell;
    if (fresh_bell) bell.emplace();
    const bool purged = co_await shared->owner.run([&] {
      ServerState& state = *shared->state;
      const bool any = !state.purge_expired_sessions(now).empty();
      next = state.sessions.next_expiry();
      if (fresh_bell) state.on_session_change.push_back(bell->ring());
      return any;
    });
    if (purged) async::release_freed_memory();
    if (!next) {
      if (!co_await bell->wait(token)) co_return;
      bell.reset();
      continue;
    }
    const auto left = std::max(*next - std::chrono::steady_clock::now(), SteadyTime::duration::zero());
    auto woke = co_await async::race(bell->wait(token), nullptr, std::chrono::duration_cast<async::Duration>(left));
    if (woke.timed_out()) continue;
    if (!*woke) co_return;
    bell.reset();
  }
}

// The answers of a tick go to the channels' mailboxes; each connection is woken once for all of its
// answers.
void deliver_answers(SharedServer& shared, const std::vector<std::uint32_t>& channels) {
  for (std::uint32_t channel : channels) {
    auto answers = subscription_service::take_answers(*shared.state, channel);
    auto it = shared.mailboxes.find(channel);
    if (answers.empty() || it == shared.mailboxes.end()) continue;
    PublishMailbox& box = *it->second;
    async::CancellationToken wake;
    {
      std::lock_guard lock(box.m);
      for (auto& a : answers) box.answers.push_back(std::move(a));
      wake = box.wake;
    }
    wake.cancel();
  }
}

// The engine's ticks, a task on the owner's home context that works on the state holding the owner.
// They keep the grid of the engine clock: each is served as of its grid instant, so sampling and
// publishing intervals are whole multiples of the period whatever the tick's own work and wake-up
// latency cost. A tick that would find nothing to do is not taken: the task sleeps until the grid
// instant at or after the engine's next due instant, and the services that give the engine earlier
// work wake it to look again. Without any subscription it parks until the first service gives the
// engine work, so an idle server wakes no thread for it.
Task<void> subscription_tick(std::shared_ptr<SharedServer> shared, CancellationToken token) {
  constexpr auto kPeriodMs = static_cast<std::uint64_t>(kTickPeriod.count());
  // What a service looks at to wake the task: the instant it sleeps until (engine ms), or none
  // while it is parked or about to look again. Touched holding the owner only (the hook runs inside
  // the services); shared with the hook, which may outlive this frame.
  struct Sleep {
    CancellationToken wake;
    std::optional<std::uint64_t> until_ms;
  };
  auto sleep = std::make_shared<Sleep>();
  SteadyTime origin{};
  co_await shared->owner.run([&] {
    ServerState& state = *shared->state;
    origin = state.engine_start;
    state.wake_subscription_tick = [sleep, &state] {
      if (sleep->until_ms && subscription_service::next_due(state) >= *sleep->until_ms) return;
      sleep->wake.cancel();
    };
  });
  // What one look at the engine decided: tick now (done in the look), park until a service brings
  // work, or sleep until `due`.
  enum class Next : std::uint8_t { Ticked, Park, Sleep };
  std::optional<SteadyTime> last;
  for (;;) {
    Next next = Next::Ticked;
    SteadyTime due{};
    SteadyTime now{};
    CancellationToken wake;
    co_await shared->owner.run([&] {
      ServerState& state = *shared->state;
      sleep->wake = token.child();
      wake = sleep->wake;
      sleep->until_ms.reset();
      if (subscription_service::idle(state)) {
        // The schedule starts afresh with the next subscription.
        last.reset();
        next = Next::Park;
        return;
      }
      now = std::chrono::steady_clock::now();
      due = next_tick(origin, last, now, kTickPeriod);
      // The grid instant at or after the engine's next due instant.
      const std::uint64_t next_ms = subscription_service::next_due(state);
      if (next_ms != subscription::kNoDeadline && next_ms / kPeriodMs < std::uint64_t{1} << 32) {
        const SteadyTime at = origin + kTickPeriod * ((next_ms + kPeriodMs - 1) / kPeriodMs);
        if (at > due) due = at;
      } else if (next_ms == subscription::kNoDeadline) {
        // Nothing will fall due by itself (no subscription left to cycle): only a service brings work.
        sleep->until_ms = subscription::kNoDeadline;
        next = Next::Park;
        return;
      }
      if (due > now) {
        sleep->until_ms = state.engine_ms(due);
        next = Next::Sleep;
        return;
      }
      last = due;
      deliver_answers(*shared, subscription_service::tick(state, due));
    });
    if (next == Next::Ticked) continue;
    if (next == Next::Park) {
      co_await wake.cancelled();
      if (token.is_cancelled()) break;
      continue;
    }
    auto slept = co_await async::race(async::sleep(due - now), &wake, std::nullopt);
    if (token.is_cancelled()) break;
    // Woken by a service that brought earlier work: look again.
    if (slept.cancelled()) continue;
    co_await shared->owner.run([&] {
      sleep->until_ms.reset();
      last = due;
      deliver_answers(*shared, subscription_service::tick(*shared->state, due));
    });
  }
  co_await shared->owner.run([&] { shared->state->wake_subscription_tick = nullptr; });
}

}  // namespace

SteadyTime next_tick(SteadyTime origin, std::optional<SteadyTime> last, SteadyTime now,
                     std::chrono::nanoseconds period) {
  SteadyTime at = origin;
  if (now > origin && period.count() > 0) at += (now - origin + period - std::chrono::nanoseconds(1)) / period * period;
  if (last && at <= *last) at = *last + period;
  return at;
}

SharedServer::SharedServer(async::Runtime& runtime, unsigned owner_context)
    : owner(runtime.context(owner_context).get_executor()),
      owner_index(owner_context),
      connections_on(runtime.threads()) {}

std::uint32_t SharedServer::take_channel_id() {
  std::uint32_t id = next_channel_id.load();
  while (!next_channel_id.compare_exchange_weak(id, id == UINT32_MAX ? 1 : id + 1)) {
  }
  return id;
}

Task<std::expected<void, core::CoreError>> run_server(std::shared_ptr<transport::StreamListener> listener,
                                                      std::unique_ptr<ServerState> state, CancellationToken token,
                                                      std::function<void(std::shared_ptr<SharedServer>)> ready) {
  // The owner: one of the runtime's contexts, taken in turn, so that many servers spread over them.
  static std::atomic<unsigned> owners{0};
  auto& runtime = async::Runtime::global();
  const unsigned owner_index = owners.fetch_add(1) % runtime.threads();
  auto shared = std::make_shared<SharedServer>(runtime, owner_index);
  shared->state = std::move(state);
  shared->state->owner = &shared->owner;
  if (ready) ready(shared);
  const auto& config = shared->state->config;

  auto background = token.child();
  auto sweep = async::spawn(shared->owner.executor(), session_sweep(shared, background), kLogTarget);
  auto ticker = async::spawn(shared->owner.executor(), subscription_tick(shared, background), kLogTarget);
  transport::ServerConfig server;
  server.listener = std::move(listener);
  server.request_limit = config.hello_deadline;
  server.task_name = std::string(kLogTarget);
  server.max_sessions = config.max_connections;
  // The first connections live on the owner's home context, with the engine tick; later ones fill
  // the other contexts a few at a time (next_place).
  server.placement = [shared, &runtime](std::size_t) {
    return boost::asio::any_io_executor(runtime.context(static_cast<unsigned>(next_place(*shared))).get_executor());
  };
  // Named before the co_await: g++ 12 destroys a capturing closure made inside one twice.
  transport::SessionFactory factory = [shared, &runtime](StreamConnection conn, SessionWatch watch,
                                                         CancellationToken t) -> Task<void> {
    std::size_t at = 0;
    for (unsigned i = 0; i < runtime.threads(); ++i)
      if (conn.executor() == boost::asio::any_io_executor(runtime.context(i).get_executor())) at = i;
    Seat seat(shared, at);
    return serve_connection(shared, std::move(conn), std::move(watch), std::move(t), std::move(seat));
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
