#include "browser_server.hpp"

#include "assets.hpp"
#include "commands.hpp"
#include "router.hpp"

#include <velk/async/runtime.hpp>
#include <velk/json/writer.hpp>
#include <velk/log/log.hpp>
#include <velk/transport/server.hpp>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <set>
#include <thread>

namespace velk::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "brask_one_app::serve";
constexpr std::size_t kBodyLimit = 64u << 20;  // binary exports travel as JSON arrays
// Bodies read or answered at once, by their declared length (a chunked one counts the limit): each
// costs its bytes and their parse until the command answers, so the connection cap alone let one
// client hold gigabytes at once. The page sends a large body seldom, one at a time.
constexpr std::size_t kBodiesAtOnce = 4 * kBodyLimit;
constexpr std::size_t kEventQueueLimit = 1u << 16;  // a socket that far behind is dropped
constexpr std::size_t kEventBacklog = 1u << 13;     // beyond this, relays hold back (and count)
// The same in bytes: a message carries up to a frame's worth of hex (an OPC UA chunk is 128 KiB of
// it), so the counts alone let a lagging page hold GBs of events.
constexpr std::size_t kEventBacklogBytes = 16u << 20;
constexpr std::size_t kEventQueueBytes = 256u << 20;
// A page whose socket has taken nothing for this long is not slow but gone or hung: the relays stop
// holding back for it, and the queue limit closes its socket.
constexpr auto kEventStall = std::chrono::seconds(5);
// A write that has waited this long means the page reads slower than events come: the relays hold
// back (their channels then drop the oldest, counted) instead of queueing seconds of events that
// the page would show late. The send buffer is set, so that the wait shows early (the system's own
// grows to megabytes, seconds of a trickle's events, before any write waits), but large enough for
// one relay batch (a 10 ms pause of one busy device's frames: 150-500 KiB) to go in one write: at
// 64 KiB a batch went out in three to five writes, each waiting for the page to read the last one,
// and every such wait woke the writer's thread once more beside the devices' sessions.
constexpr auto kEventWriteWait = std::chrono::milliseconds(200);
constexpr int kEventSendBuffer = 512 * 1024;
// The page's receive buffer defeats the small send buffer: the system takes megabytes, seconds of
// events, that a slow page (a browser moves each message to the page one by one) reads late. A page
// that says how many messages it has read ({"read":n}) holds the relays back beyond this many unread.
constexpr std::uint64_t kEventUnread = 2048;
// ... or beyond what it reads in this long at its recent pace, if that is fewer (never below the
// floor). A page that reads slower than events come (a slowed-down page's worker) would otherwise
// have the whole count in flight, most of a second at its pace: after a flood it would still be
// taking records older than the flood's end when it asks for the newest.
constexpr auto kEventUnreadTime = std::chrono::milliseconds(100);
constexpr std::uint64_t kEventUnreadFloor = 512;
// The shortest span over which a page's pace is measured.
constexpr auto kReadPaceSpan = std::chrono::milliseconds(50);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// What is read and dropped of a request answered before its body (see linger()).
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 2 * kBodyLimit;
// Out of descriptors the listening socket stays readable: without a pause the loop would spin.
using velk::transport::kAcceptRetryPause;
// Connections evicted but not yet unwound may hold the count this far over the cap, as on every server.
using velk::transport::kEvictionSlack;

std::optional<std::string> url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return url_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool accepts_brotli(std::string_view accept_encoding) {
  std::size_t pos = 0;
  while (pos < accept_encoding.size()) {
    auto end = accept_encoding.find(',', pos);
    std::string_view item =
        accept_encoding.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding == "br")
      return item.find("q=0") == std::string_view::npos || item.find("q=0.") != std::string_view::npos;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

// Asio creates its descriptors without close-on-exec; programs we start must not inherit them.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

using Response = http::response<http::string_body>;

Response text_response(http::status status, unsigned version, std::string body, std::string_view type) {
  Response res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

Response json_error(http::status status, unsigned version, std::string_view text) {
  return text_response(status, version, fmt::format("{{\"error\":{}}}", json_string(text)), "application/json");
}

// A page asks for command refusals as answers: its browser logs every 4xx as a failed request, and
// a refusal the page expects (a read that meets a device stopped meanwhile, from another page or by
// the project) is no failure of the exchange. Other clients keep the 400.
constexpr std::string_view kRefusalsHeader = "X-Brask-Refusals";
constexpr std::string_view kRefusalsAsAnswers = "answer";
constexpr std::string_view kRefusedHeader = "X-Brask-Refused";

Response refusal_answer(unsigned version, std::string_view text, bool as_answer) {
  if (!as_answer) return json_error(http::status::bad_request, version, text);
  Response res = json_error(http::status::ok, version, text);
  res.set(kRefusedHeader, "1");
  return res;
}

}  // namespace

std::string random_token() {
  unsigned char raw[24];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) continue;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::expected<ServeOptions, std::string> parse_serve_address(std::string_view text) {
  ServeOptions o;
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("invalid address '{}'", text));
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::unexpected(fmt::format("invalid address '{}'", text));
      port = text.substr(close + 2);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    // "--serve 8080": a port alone, as one types it.
    host = {};
    port = text;
  }
  // The name the page's own checks accept beside the address.
  if (host == "localhost") host = "127.0.0.1";
  if (!host.empty()) o.address = std::string(host);
  if (!port.empty() || text.ends_with(":")) {
    unsigned value = 0;
    if (port.empty() || port.size() > 5) return std::unexpected(fmt::format("invalid port in '{}'", text));
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected(fmt::format("invalid port in '{}'", text));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::unexpected(fmt::format("invalid port in '{}'", text));
    o.port = static_cast<std::uint16_t>(value);
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(o.address, ec);
  if (ec) return std::unexpected(fmt::format("invalid address '{}' (give ADDR:PORT, ADDR or PORT, such as 127.0.0.1:1432)", o.address));
  if (!addr.is_loopback())
    return std::unexpected(fmt::format("refusing to serve on '{}': loopback addresses only", o.address));
  return o;
}

// ---- events socket ----

namespace {

// The events socket after the WebSocket handshake. Beast does the handshake; the frames are
// ours, because the events of a batch must leave in one write: a message per write costs a
// system call per frame record. Server frames are unmasked: a relay's batch comes framed (each
// message behind its header) and is written from its own text, with no copy; what the page sends
// is read only for close and ping.
//
// A relay whose batch finds the socket idle (nothing handed over and unwritten, no write under way)
// writes it itself, without waiting: the server's thread is then not woken for it, and the batch
// leaves on the relay's own wake-up instead of a second thread's (which the scheduler would put on
// a processor beside the devices' sessions). One writer at a time holds `writer_held_`: the socket's
// thread while it writes what was handed to it, or such a relay; what the socket does not take at
// once goes to the socket's thread with the hold, to be written before anything else.
class EventSocket : public EventSink, public std::enable_shared_from_this<EventSocket> {
 public:
  EventSocket(asio::io_context& ioc, tcp::socket socket,
              std::function<std::chrono::steady_clock::time_point()> pace_clock)
      : ioc_(ioc),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        wake_(ioc),
        pace_clock_(std::move(pace_clock)) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::send_buffer_size(kEventSendBuffer), ec);  // best effort
  }

  void emit(std::string_view event, const std::string& payload_json) override {
    std::string msg;
    msg.reserve(payload_json.size() + event.size() + 24);
    msg += "{\"event\":";
    msg += json_string(event);
    msg += ",\"payload\":";
    msg += payload_json;
    msg += '}';
    // One runner thread: posts from one relay are delivered in the order they were made.
    const std::size_t bytes = msg.size();
    queued_.fetch_add(1, std::memory_order_relaxed);
    queued_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    handed_.fetch_add(1, std::memory_order_relaxed);
    asio::post(ioc_, [self = shared_from_this(), msg = std::move(msg), bytes] {
      if (self->admit(1, bytes)) {
        self->append_frame(kText, msg);
      } else {
        self->queued_.fetch_sub(1, std::memory_order_relaxed);
        self->queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
      }
    });
  }

  void emit_batch(const std::shared_ptr<const EventBatch>& batch) override {
    if (write_at_once(batch)) return;
    const std::size_t bytes = batch->frames().size();
    queued_.fetch_add(batch->items.size(), std::memory_order_relaxed);
    queued_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    handed_.fetch_add(batch->items.size(), std::memory_order_relaxed);
    asio::post(ioc_, [self = shared_from_this(), batch, bytes] {
      if (!self->admit(batch->items.size(), bytes)) {
        self->queued_.fetch_sub(batch->items.size(), std::memory_order_relaxed);
        self->queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
        return;
      }
      // Written from the batch's own text, which holds its frames: the batch is held until then.
      self->pending_.push_back(Piece{batch, {}});
      self->wake_.cancel();
    });
  }

  bool congested() const override {
    if (gone_.load(std::memory_order_relaxed)) return false;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto since_progress = now - progress_.load(std::memory_order_relaxed);
    if (since_progress >= std::chrono::nanoseconds(kEventStall).count()) return false;
    if (queued_.load(std::memory_order_relaxed) > kEventBacklog ||
        queued_bytes_.load(std::memory_order_relaxed) > kEventBacklogBytes)
      return true;
    if (reads_told_.load(std::memory_order_relaxed) &&
        handed_.load(std::memory_order_relaxed) >
            read_.load(std::memory_order_relaxed) + unread_limit_.load(std::memory_order_relaxed) &&
        now - read_progress_.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kEventStall).count())
      return true;
    const auto started = write_started_.load(std::memory_order_relaxed);
    return started != 0 && now - started >= std::chrono::nanoseconds(kEventWriteWait).count();
  }

  void close() {
    asio::post(ioc_, [self = shared_from_this()] { self->end(); });
  }
  // Closed, or closing: it no longer holds a place among the events sockets.
  bool gone() const { return gone_.load(std::memory_order_relaxed); }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    asio::co_spawn(ioc_, read_loop(self), asio::detached);
    while (!closed_) {
      if (pending_.empty()) {
        if (closing_) break;
        let_writer_go();
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (!hold_writer()) {
        // A relay is writing: it wakes this loop when it lets go.
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      writing_.swap(pending_);
      pending_.clear();
      buffers_.clear();
      for (const auto& piece : writing_) {
        std::string_view bytes = piece.batch ? piece.batch->frames() : std::string_view(piece.frames);
        bytes.remove_prefix(piece.written);
        buffers_.push_back(asio::buffer(bytes.data(), bytes.size()));
      }
      const std::size_t written = std::exchange(pending_messages_, 0);
      const std::size_t written_bytes = std::exchange(pending_bytes_, 0);
      const auto started = std::chrono::steady_clock::now().time_since_epoch().count();
      progress_.store(started, std::memory_order_relaxed);
      write_started_.store(started, std::memory_order_relaxed);
      boost::system::error_code ec;
      co_await asio::async_write(socket_, buffers_, asio::redirect_error(asio::use_awaitable, ec));
      write_started_.store(0, std::memory_order_relaxed);
      // The batches go back to their relays now.
      writing_.clear();
      queued_.fetch_sub(written, std::memory_order_relaxed);
      queued_bytes_.fetch_sub(written_bytes, std::memory_order_relaxed);
      progress_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      if (ec) break;
    }
    end();
  }

 private:
  static constexpr std::uint8_t kText = kWebSocketText;
  static constexpr std::uint8_t kClose = 0x8;
  static constexpr std::uint8_t kPing = 0x9;
  static constexpr std::uint8_t kPong = 0xA;
  // The page sends control frames and its read counts; a larger frame is not the page.
  static constexpr std::size_t kClientFrameLimit = 1u << 16;

  void end() {
    closed_ = true;
    gone_.store(true, std::memory_order_seq_cst);
    wake_.cancel();
    // A relay writing at this moment closes it through writer_let_go(): the descriptor must not be
    // closed (and perhaps reused) under its write. Once closed, the hold is never let go.
    if (loop_holds_ || !writer_held_.exchange(true, std::memory_order_seq_cst)) {
      loop_holds_ = true;
      beast::error_code ec;
      socket_.close(ec);
    }
  }

  // On the relay's thread: writes the batch at once when nothing else waits for the socket and no
  // write is under way; false when it must be handed to the socket's thread. What the socket did
  // not take goes to that thread with the hold.
  bool write_at_once(const std::shared_ptr<const EventBatch>& batch) {
    if (queued_.load(std::memory_order_acquire) != 0 || gone_.load(std::memory_order_acquire)) return false;
    if (writer_held_.exchange(true, std::memory_order_seq_cst)) return false;
    // Looked at again under the hold: whatever was handed over before it is written before this.
    if (queued_.load(std::memory_order_seq_cst) != 0 || gone_.load(std::memory_order_seq_cst)) {
      relay_lets_writer_go();
      return false;
    }
    const std::string_view bytes = batch->frames();
    const std::size_t messages = batch->items.size();
    handed_.fetch_add(messages, std::memory_order_relaxed);
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kSendFlags);
    const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
    progress_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (written == bytes.size()) {
      relay_lets_writer_go();
      return true;
    }
    // The rest (all of it after an error, which the socket's write then meets and ends on) goes
    // first: the page has the batch's first bytes, so nothing may come between.
    const std::size_t rest = bytes.size() - written;
    queued_.fetch_add(messages, std::memory_order_seq_cst);
    queued_bytes_.fetch_add(rest, std::memory_order_relaxed);
    asio::post(ioc_, [self = shared_from_this(), batch, written, rest, messages] {
      self->loop_holds_ = true;
      if (!self->admit(messages, rest)) {
        self->queued_.fetch_sub(messages, std::memory_order_relaxed);
        self->queued_bytes_.fetch_sub(rest, std::memory_order_relaxed);
        if (self->closed_) self->end();
        return;
      }
      self->pending_.insert(self->pending_.begin(), Piece{batch, {}, written});
      self->wake_.cancel();
    });
    return true;
  }

  void relay_lets_writer_go() {
    writer_held_.store(false, std::memory_order_seq_cst);
    // The socket's loop found the hold taken, or the socket ended meanwhile: its thread looks again.
    if (writer_wanted_.load(std::memory_order_seq_cst) || gone_.load(std::memory_order_seq_cst))
      asio::post(ioc_, [self = shared_from_this()] { self->writer_let_go(); });
  }

  // On the socket's thread, after a relay let go of the hold.
  void writer_let_go() {
    if (closed_) {
      end();
      return;
    }
    wake_.cancel();
  }

  // On the socket's thread: takes the hold for the loop's write; false while a relay writes.
  bool hold_writer() {
    if (loop_holds_) return true;
    if (writer_held_.exchange(true, std::memory_order_seq_cst)) {
      writer_wanted_.store(true, std::memory_order_seq_cst);
      // The relay may have let go before it could see the wish.
      if (writer_held_.exchange(true, std::memory_order_seq_cst)) return false;
    }
    writer_wanted_.store(false, std::memory_order_relaxed);
    loop_holds_ = true;
    return true;
  }

  void let_writer_go() {
    if (!loop_holds_ || closed_) return;
    loop_holds_ = false;
    writer_held_.store(false, std::memory_order_seq_cst);
  }

  // Room for n more messages of `bytes`, or the socket is dropped: a page that far behind has
  // stopped reading.
  bool admit(std::size_t n, std::size_t bytes) {
    if (closed_ || closing_) return false;
    if (pending_messages_ + n > kEventQueueLimit || pending_bytes_ + bytes > kEventQueueBytes) {
      velk::log::warn(kTarget, "event socket too slow, closing it");
      end();
      return false;
    }
    pending_messages_ += n;
    pending_bytes_ += bytes;
    return true;
  }

  void append_frame(std::uint8_t opcode, std::string_view payload) {
    if (pending_.empty() || pending_.back().batch) pending_.emplace_back();
    std::string& out = pending_.back().frames;
    char header[kMaxWebSocketHeader];
    const char* end = put_websocket_header(header, opcode, payload.size());
    out.append(header, static_cast<std::size_t>(end - header));
    out += payload;
    wake_.cancel();
  }

  // Takes the whole frames at the front of `in`; false when the reading ends (close, bad frame).
  bool take_frames(std::vector<std::uint8_t>& in) {
    std::size_t at = 0;
    bool go_on = true;
    while (go_on) {
      const std::size_t left = in.size() - at;
      if (left < 2) break;
      const std::uint8_t* p = in.data() + at;
      const std::uint8_t opcode = p[0] & 0x0F;
      std::uint64_t length = p[1] & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        header += 2;
        if (left < header) break;
        length = std::uint64_t{p[2]} << 8 | p[3];
      } else if (length == 127) {
        header += 8;
        if (left < header) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
      }
      // Frames from a client are masked; control frames carry at most 125 bytes.
      if ((p[1] & 0x80) == 0 || length > kClientFrameLimit || (opcode >= kClose && length > 125)) return false;
      const std::uint8_t* mask = p + header;
      header += 4;
      if (left < header + length) break;
      std::string payload(static_cast<std::size_t>(length), '\0');
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(p[header + i] ^ mask[i % 4]);
      at += header + static_cast<std::size_t>(length);
      if (opcode == kPing) {
        // Counted as an event is: a page that sends pings and never reads their pongs is dropped
        // at the queue's limit instead of growing it without end.
        const std::size_t bytes = payload.size() + 2;
        queued_.fetch_add(1, std::memory_order_relaxed);
        queued_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        if (!admit(1, bytes)) {
          queued_.fetch_sub(1, std::memory_order_relaxed);
          queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
          return false;
        }
        append_frame(kPong, payload);
      } else if (opcode == kText) {
        take_read_count(payload);
      } else if (opcode == kClose) {
        // Answer with the page's status code, then end once the answer has left.
        append_frame(kClose, std::string_view(payload).substr(0, std::min<std::size_t>(payload.size(), 2)));
        closing_ = true;
        // No relay writes after the close frame.
        gone_.store(true, std::memory_order_seq_cst);
        go_on = false;
      }
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    return go_on;
  }

  // {"read":n}: the page has read n messages of this socket. Anything else is ignored.
  void take_read_count(std::string_view text) {
    constexpr std::string_view kHead = R"({"read":)";
    if (!text.starts_with(kHead) || !text.ends_with('}')) return;
    std::uint64_t n = 0;
    const auto digits = text.substr(kHead.size(), text.size() - kHead.size() - 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return;
    const auto now = std::chrono::steady_clock::now();
    read_.store(n, std::memory_order_relaxed);
    read_progress_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    reads_told_.store(true, std::memory_order_relaxed);
    unread_limit_.store(pace_.told(n, pace_clock_ ? pace_clock_() : now), std::memory_order_relaxed);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<EventSocket> self) {
    std::array<std::uint8_t, 4096> chunk;
    std::vector<std::uint8_t> in;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await self->socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      in.insert(in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (!self->take_frames(in)) break;
    }
    if (!self->closing_) self->end();
    self->wake_.cancel();
  }

#ifdef MSG_NOSIGNAL
  static constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
  static constexpr int kSendFlags = MSG_DONTWAIT;  // SIGPIPE is ignored by the program
#endif

  asio::io_context& ioc_;
  tcp::socket socket_;
  const int fd_;  // the socket's, for relays that write at once
  asio::steady_timer wake_;
  // What waits for the socket, in order: a relay's batch (its text holds its frames), or frames of
  // our own (single events, control frames).
  struct Piece {
    std::shared_ptr<const EventBatch> batch;
    std::string frames;
    std::size_t written = 0;  // of a batch a relay began to write itself
  };
  std::vector<Piece> pending_;
  std::vector<Piece> writing_;               // those being written; the two swap, keeping their capacity
  std::vector<asio::const_buffer> buffers_;  // writing_'s bytes, for the one gathered write
  std::size_t pending_messages_ = 0;
  std::size_t pending_bytes_ = 0;  // their bytes
  // Messages handed to this socket and not yet written, and their bytes (any thread reads them, for
  // congested()).
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> gone_{false};
  // When a write last started or completed (steady clock, nanoseconds).
  std::atomic<std::int64_t> progress_{std::chrono::steady_clock::now().time_since_epoch().count()};
  // When the write in progress started (steady clock, nanoseconds); 0 while none is.
  std::atomic<std::int64_t> write_started_{0};
  // Messages handed to the socket (written or not: a relay asking between its batches must see the
  // ones it just handed over, not hand over its whole channel before the first write starts), and
  // those the page says it has read (once it says so at all), with when it last said so.
  std::atomic<std::uint64_t> handed_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<bool> reads_told_{false};
  std::atomic<std::int64_t> read_progress_{0};
  // Unread messages beyond which the relays hold back, from the page's recent pace (measured on the
  // socket's thread only, on pace_clock_ when one is given).
  std::atomic<std::uint64_t> unread_limit_{kEventUnread};
  ReadPace pace_;
  std::function<std::chrono::steady_clock::time_point()> pace_clock_;
  bool closing_ = false;  // the page closed: our close frame leaves, then the socket closes
  bool closed_ = false;
  // Who writes to the socket: set while the loop or a relay does; the loop's own share of it.
  std::atomic<bool> writer_held_{false};
  std::atomic<bool> writer_wanted_{false};  // the loop has something to write and found it held
  bool loop_holds_ = false;
};

}  // namespace

ReadPace::ReadPace() : limit_(kEventUnread) {}

std::uint64_t ReadPace::told(std::uint64_t n, Clock::time_point at) {
  if (!since_) {
    since_read_ = n;
    since_ = at;
    return limit_;
  }
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(at - *since_).count();
  if (span < std::chrono::nanoseconds(kReadPaceSpan).count()) return limit_;
  // A count below the last is no progress, not a negative pace.
  const auto per_span = static_cast<double>(n > since_read_ ? n - since_read_ : 0) *
                        static_cast<double>(std::chrono::nanoseconds(kEventUnreadTime).count()) /
                        static_cast<double>(span);
  limit_ = std::clamp(static_cast<std::uint64_t>(per_span), kEventUnreadFloor, kEventUnread);
  since_read_ = n;
  since_ = at;
  return limit_;
}

// ---- server ----

struct BrowserServer::Impl : std::enable_shared_from_this<BrowserServer::Impl> {
  // One open connection. Idle while it waits for a request header: the cap takes the place of
  // the connection idle longest. Only the server's thread touches the list.
  struct Live {
    beast::tcp_stream* stream = nullptr;  // none once it is an events socket or evicted
    bool idle = true;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  };

  Router& router;
  ServeOptions options;
  // Before the context: connection frames destroyed with the context take themselves off it.
  std::list<Live> live;
  // Bytes of request bodies the connections claim (see kBodiesAtOnce); the server's thread only.
  std::size_t bodies_in_flight = 0;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::set<std::string> allowed_hosts;
  std::string origin;
  std::mutex sockets_mutex;
  std::vector<std::weak_ptr<EventSocket>> sockets;
  std::size_t max_connections;
  // Events sockets open at most (one per page); the other places are the commands'. Beyond it the
  // oldest socket is closed, so open pages, however many, never keep a command from its answer.
  std::size_t max_events_sockets;

  Impl(Router& r, ServeOptions o)
      : router(r),
        options(std::move(o)),
        max_connections(options.max_connections != 0
                            ? options.max_connections
                            : velk::transport::descriptor_shares(velk::transport::descriptor_limit()).browser),
        max_events_sockets(std::max<std::size_t>(1, max_connections / 2)) {}

  bool host_ok(const http::request<http::string_body>& req) const {
    return allowed_hosts.contains(std::string(req[http::field::host]));
  }
  bool origin_ok(const http::request<http::string_body>& req) const {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return true;
    const std::string o(it->value());
    // Every name the Host check admits serves the same page.
    return o.starts_with("http://") && allowed_hosts.contains(o.substr(7));
  }

  // Waits, on the server's thread, for the one value that `start` hands over (from any thread)
  // through the function it is given. That function may be kept after the server and its
  // io_context are gone, and a timer must not outlive the io_context it belongs to: it holds
  // neither strongly. The timer is taken after the server, so it is let go first, while the
  // io_context still stands.
  template <class T>
  asio::awaitable<T> handed_over(std::function<void(std::function<void(T)>)> start) {
    auto timer = std::make_shared<asio::steady_timer>(ioc);
    timer->expires_at(asio::steady_timer::time_point::max());
    auto result = std::make_shared<std::optional<T>>();
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<asio::steady_timer> weak_timer = timer;
    start([weak, weak_timer, result](T value) {
      auto self = weak.lock();
      if (!self) return;  // the server is gone; nobody waits for this value
      auto t = weak_timer.lock();
      if (!t) return;  // the wait for it has ended
      asio::post(self->ioc, [t, result, value = std::move(value)]() mutable {
        *result = std::move(value);
        t->cancel();
      });
    });
    while (!*result) {
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(**result);
  }

  // The payload of a command read. A large one is read on the blocking pool: its parse (a second
  // for tens of MiB) costs its own request only, not the other pages' requests and events, which
  // wait for this thread.
  asio::awaitable<ReadPayload> read_body(std::string body, bool bytes) {
    if (body.size() < kReadAside) co_return read_payload(payload_of(std::move(body), bytes));
    std::function<void(std::function<void(ReadPayload)>)> start =
        [body = std::move(body), bytes, reading = options.reading_aside](auto hand_over) mutable {
          velk::async::Runtime::global().post_blocking(
              [body = std::move(body), bytes, reading, hand_over = std::move(hand_over)]() mutable {
                if (reading) reading();
                hand_over(read_payload(payload_of(std::move(body), bytes)));
              });
        };
    auto payload = co_await handed_over<ReadPayload>(std::move(start));
    co_return payload;
  }

  static Payload payload_of(std::string body, bool bytes) {
    if (!bytes) return Payload::json(std::move(body));
    return Payload{std::vector<std::uint8_t>(body.begin(), body.end())};
  }

  asio::awaitable<Answer> call(std::string command, ReadPayload payload, bool large) {
    std::function<void(std::function<void(Answer)>)> start = [this, command = std::move(command),
                                                              payload = std::move(payload),
                                                              large](auto answer) mutable {
      auto left = router.invoke_read(command, std::move(payload), std::move(answer));
      // Answered at once, the command left its payload here: a large one is freed where it was read.
      if (large && left.payload) {
        velk::async::Runtime::global().post_blocking(
            [drop = std::make_shared<ReadPayload>(std::move(left))]() mutable { drop.reset(); });
      }
    };
    auto answer = co_await handed_over<Answer>(std::move(start));
    co_return answer;
  }

  // The answer to a request refused on its header alone (host, origin, method, token), before any
  // of its body is read.
  std::optional<Response> refusal(const http::request<http::string_body>& req) const {
    const unsigned v = req.version();
    if (!host_ok(req)) return json_error(http::status::forbidden, v, "host not allowed");
    if (!origin_ok(req)) return json_error(http::status::forbidden, v, "origin not allowed");
    std::string_view target = req.target();
    if (!target.substr(0, target.find('?')).starts_with("/ipc/")) return std::nullopt;
    if (req.method() != http::verb::post) return json_error(http::status::method_not_allowed, v, "use POST");
    std::string_view auth = req[http::field::authorization];
    if (!auth.starts_with("Bearer ") || !constant_time_equal(auth.substr(7), options.token)) {
      return json_error(http::status::unauthorized, v, "unauthorized");
    }
    return std::nullopt;
  }

  // Answers a request that passed refusal().
  asio::awaitable<Response> handle(http::request<http::string_body>& req) {
    const unsigned v = req.version();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));

    if (path.starts_with("/ipc/")) {
      auto command = url_decode(path.substr(5));
      if (!command) co_return json_error(http::status::bad_request, v, "malformed command name");
      const bool bytes = req[http::field::content_type].starts_with("application/octet-stream");
      const bool large = req.body().size() >= kReadAside;
      const bool refusal_as_answer = req[kRefusalsHeader] == kRefusalsAsAnswers;
      auto payload = co_await read_body(std::move(req.body()), bytes);
      Answer answer = co_await call(std::move(*command), std::move(payload), large);
      if (answer.ok) co_return text_response(http::status::ok, v, std::move(answer.text), "application/json");
      co_return refusal_answer(v, answer.text, refusal_as_answer);
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_return json_error(http::status::method_not_allowed, v, "method not allowed");
    }
    auto decoded = url_decode(path);
    const Asset* asset = decoded ? resolve_asset(*decoded) : nullptr;
    if (asset == nullptr) co_return json_error(http::status::not_found, v, "not found");
    Response res{http::status::ok, v};
    res.set(http::field::content_type, asset->mime);
    res.set(http::field::vary, "Accept-Encoding");
    res.set("X-Content-Type-Options", "nosniff");
    // Hashed asset names never change content; the index document must always be fresh.
    res.set(http::field::cache_control,
            asset->path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    if (accepts_brotli(req[http::field::accept_encoding])) {
      res.set(http::field::content_encoding, "br");
      res.body().assign(reinterpret_cast<const char*>(asset->compressed.data()), asset->compressed.size());
    } else {
      auto bytes = decompress(*asset);
      if (!bytes) co_return json_error(http::status::internal_server_error, v, "damaged asset");
      res.body() = std::move(*bytes);
    }
    if (req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
      res.keep_alive(req.keep_alive());
      co_return res;
    }
    co_return res;
  }

  asio::awaitable<void> events_socket(beast::tcp_stream stream, http::request<http::string_body> req) {
    const unsigned v = req.version();
    std::optional<Response> refusal;
    const auto token = query_param(req.target(), "token");
    if (!host_ok(req))
      refusal = json_error(http::status::forbidden, v, "host not allowed");
    else if (!origin_ok(req))
      refusal = json_error(http::status::forbidden, v, "origin not allowed");
    else if (std::string_view(req.target()).substr(0, std::string_view(req.target()).find('?')) != "/ipc/events")
      refusal = json_error(http::status::not_found, v, "not found");
    else if (!token || !constant_time_equal(*token, options.token))
      refusal = json_error(http::status::unauthorized, v, "unauthorized");
    if (refusal) {
      refusal->keep_alive(false);
      refusal->prepare_payload();
      boost::system::error_code ec;
      co_await http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    stream.expires_never();
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.text(true);
    boost::system::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto socket = std::make_shared<EventSocket>(ioc, beast::get_lowest_layer(ws).release_socket(), options.pace_clock);
    {
      std::lock_guard lock(sockets_mutex);
      std::erase_if(sockets, [](const auto& w) {
        auto s = w.lock();
        return !s || s->gone();
      });
      // Oldest first: the page opened longest ago gives way (it reconnects if it is still there).
      while (sockets.size() >= max_events_sockets) {
        if (auto oldest = sockets.front().lock()) {
          router.events().remove(oldest.get());
          oldest->close();
        }
        sockets.erase(sockets.begin());
      }
      sockets.push_back(socket);
    }
    router.events().add(socket);
    co_await socket->run();
    router.events().remove(socket.get());
  }

  // After an answer given before the body was read, the peer may still be sending it; closing with
  // unread bytes makes the kernel reset the connection, which can destroy the answer before the
  // peer reads it. So the rest is read and dropped, for a bounded time and amount, first.
  static asio::awaitable<void> linger(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLingerTime);
    std::array<char, 16384> sink;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      const std::size_t n =
          co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    struct Unlist {
      std::list<Live>& list;
      std::list<Live>::iterator it;
      ~Unlist() { list.erase(it); }
    } entry{live, live.insert(live.end(), Live{&stream})};
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // The limit is set once the header has passed: a declared length over it must be answered
      // after the token check, not fail the header read.
      parser.body_limit(boost::none);
      entry.it->stream = &stream;
      entry.it->idle = true;
      entry.it->since = std::chrono::steady_clock::now();
      stream.expires_after(kIdleTimeout);
      boost::system::error_code ec;
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      entry.it->idle = false;
      if (websocket::is_upgrade(parser.get())) {
        entry.it->stream = nullptr;
        co_await events_socket(std::move(stream), parser.release());
        co_return;
      }
      // Host, origin and token are judged on the header: a refused request never has its body read.
      std::optional<Response> early = refusal(parser.get());
      if (!early && parser.content_length() && *parser.content_length() > kBodyLimit) {
        early = too_large(parser.get().version());
      }
      const std::size_t claim = early || parser.is_done() ? 0 : parser.content_length().value_or(kBodyLimit);
      if (claim > 0 && bodies_in_flight + claim > kBodiesAtOnce) early = busy(parser.get().version());
      BodyClaim held(bodies_in_flight, early ? 0 : claim);
      if (!early && !parser.is_done()) {
        // A client that asked first (curl does for large bodies) sends the body once told to.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
          co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        parser.body_limit(kBodyLimit);
        // A declared length (within the limit, claimed above) is the body's room at once.
        if (parser.content_length()) json::reserve_text(parser.get().body(), *parser.content_length());
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          early = too_large(parser.get().version());
        } else if (ec) {
          break;
        }
      }
      if (early) {
        early->keep_alive(false);
        early->prepare_payload();
        co_await http::async_write(stream, *early, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await linger(stream);
        co_return;
      }
      auto req = parser.release();
      stream.expires_never();  // a command may take its time
      Response res = co_await handle(req);
      const bool keep_alive = req.keep_alive();
      res.keep_alive(keep_alive);
      if (req.method() != http::verb::head) res.prepare_payload();
      stream.expires_after(kIdleTimeout);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) break;
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  static Response too_large(unsigned version) {
    return json_error(http::status::payload_too_large, version,
                      fmt::format("request body exceeds {} bytes", kBodyLimit));
  }

  static Response busy(unsigned version) {
    return json_error(http::status::service_unavailable, version,
                      fmt::format("request bodies at once exceed {} bytes", kBodiesAtOnce));
  }

  // A connection's share of kBodiesAtOnce, from its request's header until its answer has left.
  struct BodyClaim {
    BodyClaim(std::size_t& total, std::size_t bytes) : total(total), bytes(bytes) { total += bytes; }
    ~BodyClaim() { total -= bytes; }
    BodyClaim(const BodyClaim&) = delete;
    BodyClaim& operator=(const BodyClaim&) = delete;
    std::size_t& total;
    std::size_t bytes;
  };

  // Room for one more connection under the cap: a free place, or the place of the connection that
  // has waited longest for a request. A local process holding idle connections must not lock
  // the interface out, nor take the descriptors the devices and commands need.
  bool admit() {
    if (live.size() < max_connections) return true;
    if (live.size() >= max_connections + kEvictionSlack) return false;
    Live* oldest = nullptr;
    for (auto& c : live) {
      if (c.stream != nullptr && c.idle && (oldest == nullptr || c.since < oldest->since)) oldest = &c;
    }
    if (oldest == nullptr) return false;
    oldest->stream->cancel();
    oldest->stream = nullptr;
    return true;
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(ioc);
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors (or buffers) the next accept fails the same way at once.
        velk::log::warn(kTarget, "accept failed, retrying: {}", ec.message());
        pause.expires_after(kAcceptRetryPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      set_cloexec(socket.native_handle());
      if (!admit()) continue;  // closed as it goes out of scope
      asio::co_spawn(ioc, connection(std::move(socket)), asio::detached);
    }
  }

  void shutdown() {
    asio::post(ioc, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
    {
      std::lock_guard lock(sockets_mutex);
      for (auto& w : sockets) {
        if (auto s = w.lock()) {
          router.events().remove(s.get());
          s->close();
        }
      }
      sockets.clear();
    }
    ioc.stop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

std::expected<std::unique_ptr<BrowserServer>, std::string> BrowserServer::start(ServeOptions options, Router& router) {
  if (options.token.empty()) options.token = random_token();
  auto impl = std::make_shared<Impl>(router, std::move(options));
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(impl->options.address, ec);
  if (ec) return std::unexpected(fmt::format("invalid address '{}'", impl->options.address));
  if (!addr.is_loopback())
    return std::unexpected(fmt::format("refusing to serve on '{}': loopback addresses only", impl->options.address));
  const tcp::endpoint ep(addr, impl->options.port);
  auto fail = [&](std::string_view what) {
    // Most often another BraskOne, started before and still serving: say how to take another port.
    const std::string_view hint =
        ec == asio::error::address_in_use ? "; another port: --serve 127.0.0.1:PORT" : std::string_view{};
    return std::unexpected(fmt::format("cannot {} {}: {} (os error {}){}", what,
                                       ep.address().to_string() + ":" + std::to_string(ep.port()), ec.message(),
                                       ec.value(), hint));
  };
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("open");
  set_cloexec(impl->acceptor.native_handle());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on");
  const auto port = impl->acceptor.local_endpoint().port();
  impl->options.port = port;
  const std::string host = addr.is_v6() ? fmt::format("[{}]", addr.to_string()) : addr.to_string();
  impl->origin = fmt::format("http://{}:{}", host, port);
  impl->allowed_hosts.insert(fmt::format("{}:{}", host, port));
  impl->allowed_hosts.insert(fmt::format("localhost:{}", port));
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([impl = impl.get()] { impl->ioc.run(); });
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

BrowserServer::BrowserServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrowserServer::~BrowserServer() { stop(); }

void BrowserServer::stop() {
  if (impl_) impl_->shutdown();
}

std::uint16_t BrowserServer::port() const { return impl_->options.port; }
const std::string& BrowserServer::token() const { return impl_->options.token; }
std::string BrowserServer::origin() const { return impl_->origin; }
std::string BrowserServer::page_url() const { return fmt::format("{}/?token={}", impl_->origin, impl_->options.token); }

}  // namespace velk::app
