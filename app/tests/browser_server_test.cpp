#include "browser_server.hpp"
#include "bridge_client.hpp"
#include "router.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace velk::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class AppBrowserMode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = BrowserServer::start({.address = "127.0.0.1",
                                   .port = 0,
                                   .token = "secret",
                                   .pace_clock =
                                       [this] {
                                         on_pace_clock();
                                         return std::chrono::steady_clock::now() +
                                                std::chrono::nanoseconds(pace_ahead_ns += pace_step_ns.load());
                                       },
                                   .reading_aside = [this] { on_reading_aside(); }},
                                  router);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    let_reads_go_on();
    let_server_go_on();
  }

  // While `hold_server` is set, the next page's read count holds the server's thread (where the
  // pace clock is read) until the test lets it go on (bounded); `server_held` is ready once it waits.
  void on_pace_clock() {
    if (!hold_server || server_held_told.exchange(true)) return;
    server_held.set_value();
    server_go_on_future.wait_for(std::chrono::seconds(30));
  }
  void let_server_go_on() {
    if (!server_let_go.exchange(true)) server_go_on.set_value();
  }

  // While `hold_reads` is set, a large payload's read waits at its start until the test lets it go
  // on (bounded, so a failing test still ends); `read_held` is ready once one waits.
  void on_reading_aside() {
    if (!hold_reads) return;
    if (!read_held_told.exchange(true)) read_held.set_value();
    reads_go_on_future.wait_for(std::chrono::seconds(30));
  }
  void let_reads_go_on() {
    if (!reads_let_go.exchange(true)) reads_go_on.set_value();
  }

  http::response<http::string_body> request(http::verb verb, std::string target, std::string body,
                                            std::vector<std::pair<std::string, std::string>> headers) {
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host);
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return res;
  }

  // Whether the relays are told to hold back becomes `expected` within a bounded time.
  bool congested_within(bool expected) {
    for (int i = 0; i < 500; ++i) {
      if (router.events().congested() == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // `n` frame events handed over as one relay's batch.
  void emit_frames(int n) {
    auto batch = std::make_shared<EventBatch>();
    batch->event = "brask:frame";
    for (int i = 0; i < n; ++i) batch->add(R"({"event":"brask:frame","payload":)", "{}");
    router.events().emit_batch(batch);
  }

  http::response<http::string_body> ipc(std::string command, std::string body = "", std::string token = "secret") {
    return request(http::verb::post, "/ipc/" + command, std::move(body), {{"Authorization", "Bearer " + token}});
  }

  std::atomic<bool> hold_server{false};
  std::atomic<bool> server_held_told{false};
  std::promise<void> server_held;
  std::atomic<bool> server_let_go{false};
  std::promise<void> server_go_on;
  std::shared_future<void> server_go_on_future = server_go_on.get_future().share();
  std::atomic<bool> hold_reads{false};
  std::atomic<bool> read_held_told{false};
  std::promise<void> read_held;
  std::atomic<bool> reads_let_go{false};
  std::promise<void> reads_go_on;
  std::shared_future<void> reads_go_on_future = reads_go_on.get_future().share();
  Router router{{}};
  // The events sockets' pace clock runs ahead of the steady clock by this step more at each
  // report of a page: a test that needs time between reports sets a step instead of waiting.
  std::atomic<std::int64_t> pace_step_ns{0};
  std::atomic<std::int64_t> pace_ahead_ns{0};
  std::unique_ptr<BrowserServer> server;
  std::string host;
  asio::io_context ioc;
};

TEST_F(AppBrowserMode, IpcCalls) {
  auto ok = ipc("update_platform");
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_EQ(ok.body(), "\"linux\"");

  auto missing = ipc("read_text_file", "{}");
  EXPECT_EQ(missing.result(), http::status::bad_request);
  EXPECT_EQ(
      missing.body(),
      R"({"error":"invalid args `path` for command `read_text_file`: command read_text_file missing required key path"})");

  // The command name is the whole decoded path segment.
  auto acl = ipc("plugin:window%7Cset_size");
  EXPECT_EQ(acl.result(), http::status::bad_request);
  EXPECT_EQ(acl.body(), R"({"error":"Command plugin:window|set_size not allowed by ACL"})");
  EXPECT_EQ(ipc("plugin:app%7Cversion").body(), "\"0.1.9\"");
  EXPECT_EQ(ipc("Start").body(), R"({"error":"Command Start not found"})");
}

// The page asks for refusals as answers marked refused (its browser logs every 4xx as a failed
// request, and some refusals it expects); other clients keep the 400. Answers are the same either way.
TEST_F(AppBrowserMode, RefusalsAsAnswersWhenAsked) {
  struct Case {
    const char* command;
    const char* asked;  // the request's X-Brask-Refusals, or none
    http::status status;
    const char* refused;  // the answer's X-Brask-Refused, "" when absent
    const char* body;
  };
  const char* kMissing =
      R"({"error":"invalid args `path` for command `read_text_file`: command read_text_file missing required key path"})";
  const Case cases[] = {
      {"read_text_file", "answer", http::status::ok, "1", kMissing},
      {"read_text_file", nullptr, http::status::bad_request, "", kMissing},
      {"read_text_file", "other", http::status::bad_request, "", kMissing},
      {"Start", "answer", http::status::ok, "1", R"({"error":"Command Start not found"})"},
      {"update_platform", "answer", http::status::ok, "", "\"linux\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.asked ? c.asked : "-"));
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer secret"}};
    if (c.asked) headers.emplace_back("X-Brask-Refusals", c.asked);
    const auto res = request(http::verb::post, std::string("/ipc/") + c.command, "{}", headers);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(std::string(res["X-Brask-Refused"]), c.refused);
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST_F(AppBrowserMode, RefusesWrongTokenHostAndOrigin) {
  EXPECT_EQ(ipc("update_platform", "", "wrong").result(), http::status::unauthorized);
  EXPECT_EQ(request(http::verb::post, "/ipc/update_platform", "", {}).result(), http::status::unauthorized);
  EXPECT_EQ(request(http::verb::post, "/ipc/update_platform", "",
                    {{"Authorization", "Bearer secret"}, {"Host", "evil.example:80"}})
                .result(),
            http::status::forbidden);
  EXPECT_EQ(request(http::verb::post, "/ipc/update_platform", "",
                    {{"Authorization", "Bearer secret"}, {"Origin", "http://evil.example"}})
                .result(),
            http::status::forbidden);
  EXPECT_EQ(request(http::verb::post, "/ipc/update_platform", "",
                    {{"Authorization", "Bearer secret"}, {"Origin", server->origin()}})
                .result(),
            http::status::ok);
}

TEST_F(AppBrowserMode, ServesTheInterface) {
  auto plain = request(http::verb::get, "/some/route?x=1", "", {});
  EXPECT_EQ(plain.result(), http::status::ok);
  EXPECT_EQ(plain[http::field::content_type], "text/html");
  EXPECT_NE(plain.body().find("<html"), std::string::npos);
  auto br = request(http::verb::get, "/index.html", "", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(br[http::field::content_encoding], "br");
  EXPECT_LT(br.body().size(), plain.body().size());
}

TEST_F(AppBrowserMode, EventsSocket) {
  {
    // Wrong token: no upgrade.
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    websocket::stream<tcp::socket> ws(std::move(sock));
    beast::error_code ec;
    ws.handshake(host, "/ipc/events?token=nope", ec);
    EXPECT_TRUE(ec);
  }
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  websocket::stream<tcp::socket> ws(std::move(sock));
  ws.handshake(host, "/ipc/events?token=secret");
  // The socket registers itself once the upgrade is done on the server's thread: probe until seen.
  std::atomic<bool> seen{false};
  std::thread prober([&] {
    for (int i = 0; i < 500 && !seen; ++i) {
      router.events().emit("probe", "{}");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"probe","payload":{}})");
    seen = true;
  }
  prober.join();
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) router.events().emit("brask:frame", "{\"n\":" + std::to_string(i) + "}");
  int next = 0;
  while (next < kCount) {
    beast::flat_buffer buf;
    ws.read(buf);
    const auto text = beast::buffers_to_string(buf.data());
    if (text.find("probe") != std::string::npos) continue;
    ASSERT_EQ(text, "{\"event\":\"brask:frame\",\"payload\":{\"n\":" + std::to_string(next) + "}}");
    ++next;
  }

  // A relay's batch leaves in one write as one message per record; the three sizes take the
  // three length forms of a frame header.
  auto batch = std::make_shared<EventBatch>();
  batch->event = "brask:frame";
  const std::string prefix = R"({"event":"brask:frame","payload":)";
  const std::vector<std::string> payloads = {"{}", "\"" + std::string(300, 'a') + "\"",
                                             "\"" + std::string(70000, 'b') + "\""};
  for (const auto& p : payloads) batch->add(prefix, p);
  router.events().emit_batch(batch);
  for (const auto& p : payloads) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), prefix + p + "}");
  }

  // The page's ping is answered; the events keep coming after it.
  std::string pong;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  ws.ping("p1");
  for (int i = 0; i < 100 && pong.empty(); ++i) {  // the pong may follow an event sent meanwhile
    router.events().emit("after-ping", "{}");
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"after-ping","payload":{}})");
  }
  EXPECT_EQ(pong, "p1");
  ws.close(websocket::close_code::normal);  // waits for the server's close frame
}

// A relay's batch that finds the events socket idle is written by the relay itself: it reaches the
// page while the server's thread is busy elsewhere, and what is handed over after it keeps its place.
TEST_F(AppBrowserMode, BatchOfAnIdleSocketLeavesWithoutTheServersThread) {
  testing::EventsSocket page(router, server->port(), "secret", std::chrono::seconds(5));
  // Written once the probes of the page's registration are (their writes then finished before the
  // read count below reaches the server): the socket is idle from here.
  router.events().emit("brask:state", R"({"n":0})");
  ASSERT_EQ(page.next_text(), R"({"event":"brask:state","payload":{"n":0}})");
  hold_server = true;
  page.send_text(R"({"read":1})");
  ASSERT_EQ(server_held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string prefix = R"({"event":"brask:frame","payload":)";
  auto batch = std::make_shared<EventBatch>();
  batch->event = "brask:frame";
  const std::vector<std::string> payloads = {"{}", "\"" + std::string(300, 'a') + "\"", "{\"n\":3}"};
  for (const auto& p : payloads) batch->add(prefix, p);
  router.events().emit_batch(batch);
  for (const auto& p : payloads) ASSERT_EQ(page.next_text(), prefix + p + "}") << "the batch waited for the server";
  // A single event needs the server's thread; a batch after it waits its turn behind it.
  router.events().emit("brask:state", "{}");
  auto after = std::make_shared<EventBatch>();
  after->event = "brask:frame";
  after->add(prefix, "{\"n\":4}");
  router.events().emit_batch(after);
  let_server_go_on();
  EXPECT_EQ(page.next_text(), R"({"event":"brask:state","payload":{}})");
  EXPECT_EQ(page.next_text(), prefix + "{\"n\":4}}");
}

// The events socket is a browser's to open, so it is where another site's page or a name rebound
// to this machine would reach in: only this page's own origin and names, with the token, get it.
TEST_F(AppBrowserMode, EventsSocketOnlyForThisPageWithItsToken) {
  const std::string port = std::to_string(server->port());
  struct Row {
    const char* name;
    std::string host;
    std::string origin;  // none when empty
    const char* token;
    const char* status_line;
  };
  const Row rows[] = {
      {"this page", host, server->origin(), "secret", "HTTP/1.1 101"},
      {"this page by name", "localhost:" + port, "http://localhost:" + port, "secret", "HTTP/1.1 101"},
      {"another site's page", host, "http://evil.example", "secret", "HTTP/1.1 403"},
      {"a sandboxed document", host, "null", "secret", "HTTP/1.1 403"},
      {"another port of this machine", host, "http://127.0.0.1:1", "secret", "HTTP/1.1 403"},
      {"a name rebound to this machine", "evil.example:" + port, "http://evil.example:" + port, "secret",
       "HTTP/1.1 403"},
      {"no token", host, server->origin(), "", "HTTP/1.1 401"},
      {"wrong token", host, server->origin(), "secret2", "HTTP/1.1 401"},
  };
  for (const auto& r : rows) {
    velk_test::Client c(server->port());
    std::string upgrade = "GET /ipc/events?token=" + std::string(r.token) + " HTTP/1.1\r\nHost: " + r.host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!r.origin.empty()) upgrade += "Origin: " + r.origin + "\r\n";
    ASSERT_TRUE(c.send(upgrade + "\r\n")) << r.name;
    EXPECT_TRUE(c.recv(std::chrono::seconds(10), 4096).starts_with(r.status_line)) << r.name;
  }
}

// A page that sends pings and never reads the pongs is dropped once they fill its queue, as a page
// that reads no events is, instead of having them held without end.
TEST_F(AppBrowserMode, PingsOfAPageThatReadsNothingAreBounded) {
  velk_test::Client c(server->port());
  const int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.send("GET /ipc/events?token=secret HTTP/1.1\r\nHost: " + host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(c.recv(std::chrono::seconds(10), 4096).starts_with("HTTP/1.1 101"));
  std::string ping = {'\x89', static_cast<char>(0x80 | 125), 0, 0, 0, 0};  // masked, by zeros
  ping += std::string(125, 'p');
  std::string pings;
  for (int i = 0; i < 1024; ++i) pings += ping;
  // The queue holds 65536 messages (8.6 MB of these pings); far more is sent when nothing bounds it.
  constexpr std::size_t kFarMore = 64u << 20;
  std::size_t sent = 0;
  while (sent < kFarMore && c.send(pings)) sent += pings.size();
  EXPECT_LT(sent, kFarMore) << "the pongs of a page that reads nothing were held without end";
}

// One batch goes to every page from the same text: a page that takes it slowly (its write goes out
// in parts), a page that opens while it is being written (it gets only what is emitted after, from
// a frame's start) and a page that goes away in the middle of it (the others still get all of it).
TEST_F(AppBrowserMode, SharedBatchReachesEveryPageWhole) {
  const std::string prefix = R"({"event":"brask:frame","payload":)";
  const auto batch_of = [&](const std::vector<std::string>& payloads) {
    auto batch = std::make_shared<EventBatch>();
    batch->event = "brask:frame";
    for (const auto& p : payloads) batch->add(prefix, p);
    return batch;
  };
  // Far more than the system's buffers of a page that does not read take.
  std::vector<std::string> large;
  for (int i = 0; i < 400; ++i)
    large.push_back(fmt::format(R"({{"n":{},"pad":"{}"}})", i, std::string(20000, static_cast<char>('a' + i % 26))));
  const std::vector<std::string> small = {"{}", "\"" + std::string(300, 'b') + "\"",
                                          "\"" + std::string(70000, 'c') + "\"", "1"};

  testing::EventsSocket slow(router, server->port(), "secret");
  std::optional<testing::EventsSocket> leaving;
  leaving.emplace(router, server->port(), "secret");
  router.events().emit_batch(batch_of(large));
  testing::EventsSocket later(router, server->port(), "secret");
  leaving.reset();
  router.events().emit_batch(batch_of(small));

  for (const auto& p : small) ASSERT_EQ(later.next_text(), prefix + p + "}");
  for (const auto& p : large) ASSERT_EQ(slow.next_text(), prefix + p + "}");
  for (const auto& p : small) ASSERT_EQ(slow.next_text(), prefix + p + "}");
}

// A page that says how many messages it has read holds the relays back once that many are unread,
// whatever the system's buffers would still take; reading them on lets the relays go again. A page
// that never says keeps the older rules.
TEST_F(AppBrowserMode, PageThatTellsItsReadsBoundsWhatIsUnread) {
  testing::EventsSocket page(router, server->port(), "secret");
  const auto tell_read = [&] { page.send_text(fmt::format(R"({{"read":{}}})", page.messages_read())); };
  // Unread messages without a count told: the small messages fit the system's buffers.
  emit_frames(3000);
  EXPECT_TRUE(congested_within(false));
  tell_read();
  EXPECT_TRUE(congested_within(true)) << "3000 unread of a page that says what it reads";
  for (int got = 0; got < 3000; ++got) ASSERT_EQ(page.next_text(), R"({"event":"brask:frame","payload":{}})");
  tell_read();
  EXPECT_TRUE(congested_within(false));
  // Other texts are no count.
  page.send_text(R"({"read":"x"})");
  page.send_text("hello");
  emit_frames(100);
  EXPECT_TRUE(congested_within(false));
}

// A page that reads slower than events come holds the relays back at what it reads in a tenth of
// a second, not at the full count: the rest would only wait in the system's buffers, and reach it
// after it asked for the newest.
TEST_F(AppBrowserMode, PageThatReadsSlowlyHoldsTheRelaysBackSooner) {
  // Its pace is measured over a span of time (each report here 80 ms after the one before): one
  // that read nothing more over it reads slowly.
  pace_step_ns = std::chrono::nanoseconds(std::chrono::milliseconds(80)).count();
  testing::EventsSocket page(router, server->port(), "secret");
  const auto read_all = [&](int n) {
    for (int got = 0; got < n; ++got) ASSERT_EQ(page.next_text(), R"({"event":"brask:frame","payload":{}})");
    page.send_text(fmt::format(R"({{"read":{}}})", page.messages_read()));
  };
  emit_frames(1);
  read_all(1);
  page.send_text(fmt::format(R"({{"read":{}}})", page.messages_read()));
  emit_frames(1000);
  EXPECT_TRUE(congested_within(true)) << "1000 unread of a page that reads slowly";
  read_all(1000);
  EXPECT_TRUE(congested_within(false));
}

// Few messages of a frame's worth of hex each hold the relays back at once, by their bytes: counted
// only, a page that lags would hold GBs of them before its socket's write waited long enough.
TEST_F(AppBrowserMode, LargeMessagesHoldTheRelaysBackByTheirBytes) {
  testing::EventsSocket page(router, server->port(), "secret");
  const std::string pad(1 << 20, 'x');
  auto batch = std::make_shared<EventBatch>();
  batch->event = "brask:frame";
  for (int i = 0; i < 20; ++i) batch->add(R"({"event":"brask:frame","payload":)", "\"" + pad + "\"");
  router.events().emit_batch(batch);
  // Within a bounded time rather than at once: a socket that wrote nothing for a while counts as
  // stalled, not congested, until it starts writing the batch, and on a loaded machine the last
  // write may be that long ago.
  EXPECT_TRUE(congested_within(true)) << "20 MiB handed over";
  for (int got = 0; got < 20; ++got) ASSERT_EQ(page.next_text().size(), pad.size() + 36);
  EXPECT_TRUE(congested_within(false));
}

// The unread limit from a page's reports of what it has read, at instants in milliseconds.
TEST(AppReadPace, LimitFollowsThePagesRecentPace) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, int>> reports;  // (read, at)
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"before any pace", {{0, 0}}, 2048},
      {"keeps up", {{0, 0}, {5000, 100}}, 2048},
      {"slow: its tenth of a second", {{0, 0}, {1500, 200}}, 750},
      {"measured over exactly 50 ms", {{0, 0}, {400, 50}}, 800},
      {"read nothing: the floor", {{10, 0}, {10, 80}}, 512},
      {"count went back: the floor", {{100, 0}, {50, 100}}, 512},
      {"shorter span ignored", {{0, 0}, {10, 49}}, 2048},
      {"shorter span counts towards the next", {{0, 0}, {10, 49}, {900, 100}}, 900},
      {"measured from the last measurement", {{0, 0}, {0, 100}, {2000, 200}}, 2000},
      {"catches up again", {{0, 0}, {0, 100}, {5000, 200}}, 2048},
  };
  const ReadPace::Clock::time_point start{std::chrono::hours(1)};
  for (const auto& c : cases) {
    ReadPace pace;
    std::uint64_t limit = 0;
    for (const auto& [read, at] : c.reports) limit = pace.told(read, start + std::chrono::milliseconds(at));
    EXPECT_EQ(limit, c.limit) << c.name;
    EXPECT_EQ(pace.limit(), c.limit) << c.name;
  }
}

// ---- hostile clients of the browser port ----

std::string post_header(std::string_view host, std::string_view auth, std::size_t length) {
  std::string h = "POST /ipc/update_platform HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  if (!auth.empty()) h += "Authorization: Bearer " + std::string(auth) + "\r\n";
  return h + "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(AppBrowserMode, RequestIsJudgedOnItsHeaderBeforeItsBodyIsRead) {
  struct Row {
    const char* name;
    std::string host;
    const char* token;
    std::size_t length;
    const char* status_line;
    const char* body;
  };
  const Row rows[] = {
      {"no token", host, "", 60'000'000, "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"},
      {"wrong token", host, "nope", 60'000'000, "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"},
      {"foreign host", "evil.example:80", "secret", 60'000'000, "HTTP/1.1 403 Forbidden",
       R"({"error":"host not allowed"})"},
      {"over the limit", host, "secret", (64u << 20) + 1, "HTTP/1.1 413 Payload Too Large",
       R"({"error":"request body exceeds 67108864 bytes"})"},
  };
  for (const auto& r : rows) {
    // Only the header is sent: the answer must come without waiting for the body.
    velk_test::Client c(server->port());
    ASSERT_TRUE(c.send(post_header(r.host, r.token, r.length))) << r.name;
    bool closed = false;
    const auto answer = c.read_until_close(std::chrono::seconds(10), &closed);
    EXPECT_TRUE(answer.starts_with(r.status_line)) << r.name << ": " << answer;
    EXPECT_TRUE(answer.ends_with(r.body)) << r.name << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << r.name;
  }
}

TEST_F(AppBrowserMode, OversizedBodyGetsItsAnswerNotAReset) {
  constexpr std::size_t kLength = 70u << 20;
  velk_test::Client c(server->port());
  // The whole body goes out while the answer is read, as a browser's upload does.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    const std::string chunk(1u << 20, 'x');
    bool ok = c.send(post_header(host, "secret", kLength));
    for (std::size_t i = 0; ok && i < kLength / chunk.size(); ++i) ok = c.send(chunk);
    sent = ok;
  });
  bool closed = false;
  const auto answer = c.read_until_close(std::chrono::seconds(10), &closed);
  sender.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"error":"request body exceeds 67108864 bytes"})")) << answer;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(sent) << "the body was refused by a reset instead of being read and dropped";
}

// Each declared body holds its place from the header until the answer: four of the largest fill
// them, a fifth request with a body is refused at its header, and a place comes back with an answer.
TEST_F(AppBrowserMode, BodiesAtOnceAreBounded) {
  constexpr std::size_t kLargest = 64u << 20;
  auto asking = [&](std::size_t length) {
    std::string header = post_header(host, "secret", length);
    header.insert(header.size() - 2, "Expect: 100-continue\r\n");
    return header;
  };
  std::vector<std::unique_ptr<velk_test::Client>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<velk_test::Client>(server->port()));
    ASSERT_TRUE(holders.back()->send(asking(kLargest)));
    // Told to go on: its place is taken.
    ASSERT_EQ(holders.back()->recv(std::chrono::seconds(10), 4096), "HTTP/1.1 100 Continue\r\n\r\n") << i;
  }
  {
    velk_test::Client c(server->port());
    ASSERT_TRUE(c.send(post_header(host, "secret", 2) + "{}"));
    bool closed = false;
    const auto answer = c.read_until_close(std::chrono::seconds(10), &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":"request bodies at once exceed 268435456 bytes"})")) << answer;
  }
  // A request without a body takes no place.
  EXPECT_EQ(request(http::verb::get, "/", "", {}).result(), http::status::ok);
  // One holder sends its body (blanks: an empty payload) and has its answer: the next body fits.
  ASSERT_TRUE(holders.front()->send(std::string(kLargest, ' ')));
  EXPECT_TRUE(holders.front()->recv(std::chrono::seconds(10), 4096).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(ipc("update_platform", "{}").body(), "\"linux\"");
}

TEST_F(AppBrowserMode, ClientThatAsksBeforeSendingTheBodyIsToldToGoOn) {
  velk_test::Client c(server->port());
  std::string header = post_header(host, "secret", 2);
  header.insert(header.size() - 2, "Expect: 100-continue\r\n");
  ASSERT_TRUE(c.send(header));
  EXPECT_EQ(c.recv(std::chrono::seconds(10), 4096), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("{}"));
  const auto answer = c.recv(std::chrono::seconds(10), 4096);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
}

// A payload of several MiB takes this thread a second or more to parse: read on it, it held up every
// other page's commands and events. Here the read of one is held at its start, and another page's
// command and events socket are still answered meanwhile.
TEST_F(AppBrowserMode, LargePayloadHoldsUpOnlyItsOwnRequest) {
  hold_reads = true;
  const std::string body = R"({"pad":")" + std::string(1u << 20, 'x') + R"("})";
  velk_test::Client large(server->port());
  ASSERT_TRUE(large.send(post_header(host, "secret", body.size()) + body));
  ASSERT_EQ(read_held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the large payload was not read aside";

  velk_test::Client page(server->port());
  ASSERT_TRUE(page.send("GET /ipc/events?token=secret HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(page.recv(std::chrono::seconds(10), 4096).starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(page.send(std::string{'\x89', static_cast<char>(0x80 | 2), 0, 0, 0, 0, 'p', '1'}));  // masked by zeros
  EXPECT_EQ(page.recv(std::chrono::seconds(10), 4096), "\x8A\x02p1");

  velk_test::Client small(server->port());
  ASSERT_TRUE(small.send(post_header(host, "secret", 2) + "{}"));
  const auto answer = small.recv(std::chrono::seconds(10), 4096);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with("\"linux\"")) << answer;

  let_reads_go_on();
  const auto own = large.recv(std::chrono::seconds(10), 4096);
  EXPECT_TRUE(own.starts_with("HTTP/1.1 200 OK")) << own;
  EXPECT_TRUE(own.ends_with("\"linux\"")) << own;
}

// A payload read aside is read as one read on the server's thread: JSON or raw bytes by its type,
// malformed text answered as such.
TEST_F(AppBrowserMode, LargePayloadIsReadAsASmallOne) {
  struct Row {
    const char* name;
    const char* type;
    std::string text;
    const char* answer;  // its start
  };
  const Row rows[] = {
      {"json", "application/json", R"({"nope":1})",
       R"({"error":"invalid args `path` for command `read_text_file`: command read_text_file missing required key path"})"},
      {"bytes", "application/octet-stream", R"({"path":"/nonexistent"})",
       R"({"error":"invalid args `path` for command `read_text_file`: command read_text_file expected a value for key path but the IPC call used a bytes payload"})"},
      {"malformed", "application/json", R"({"path":)",
       R"({"error":"invalid args payload for command `read_text_file`: [json.exception.parse_error.101])"},
  };
  for (const auto& r : rows) {
    for (const std::size_t pad : {std::size_t{0}, std::size_t{1} << 20}) {
      auto res = request(http::verb::post, "/ipc/read_text_file", r.text + std::string(pad, ' '),
                         {{"Authorization", "Bearer secret"}, {"Content-Type", r.type}});
      EXPECT_EQ(res.result(), http::status::bad_request) << r.name << " " << pad;
      EXPECT_TRUE(res.body().starts_with(r.answer)) << r.name << " " << pad << ": " << res.body();
    }
  }
}

// A second program on the first one's address is told how to take another.
TEST_F(AppBrowserMode, PortTakenSaysHowToTakeAnother) {
  Router other(Router::Deps{});
  const auto second = BrowserServer::start({.address = "127.0.0.1", .port = server->port(), .token = "t"}, other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), fmt::format("cannot bind {}: Address already in use (os error 98); another port: --serve "
                                        "127.0.0.1:PORT",
                                        host));
}

TEST(AppServeAddress, Parsing) {
  EXPECT_EQ(parse_serve_address("127.0.0.1:1500")->port, 1500);
  EXPECT_EQ(parse_serve_address("127.0.0.2")->address, "127.0.0.2");
  EXPECT_EQ(parse_serve_address(":2000")->address, "127.0.0.1");
  EXPECT_EQ(parse_serve_address("[::1]:3000")->address, "::1");
  EXPECT_EQ(parse_serve_address("0.0.0.0:1432").error(), "refusing to serve on '0.0.0.0': loopback addresses only");
  EXPECT_FALSE(parse_serve_address("127.0.0.1:70000"));
  EXPECT_EQ(parse_serve_address("nonsense").error(),
            "invalid address 'nonsense' (give ADDR:PORT, ADDR or PORT, such as 127.0.0.1:1432)");
  // As a user types it: a port alone, or the loopback's name.
  for (const auto* text : {"16011", "localhost:16011"}) {
    const auto o = parse_serve_address(text);
    ASSERT_TRUE(o) << text << ": " << o.error();
    EXPECT_EQ(o->address, "127.0.0.1") << text;
    EXPECT_EQ(o->port, 16011) << text;
  }
  EXPECT_FALSE(parse_serve_address("99999"));
}

}  // namespace
}  // namespace velk::app
