// Starting 100 simulated OPC UA servers with 100 points each: wall time and memory (RSS growth of
// this process), set beside the limit measured in the same run: 100 bare servers (namespace 0 and a
// bound listener, no simulator parts) built the same way. Then the cost of the running devices'
// ticks over a few seconds (CPU time of the process) and the time to stop them all.
// Second, Reads of one simulated point by 1 and 16 raw clients (one session each, one request in
// flight) against a running simulated server with its tick, frame and call tasks active, as a ratio
// to the plain-socket limit: the same clients against a loopback server that answers each request
// with the same response bytes, prepared in advance.
#include <velk/async/runtime.hpp>
#include <velk/opcua/envelope.hpp>
#include <velk/opcua/node_id.hpp>
#include <velk/opcua/runtime.hpp>
#include <velk/opcua/secure_channel.hpp>
#include <velk/opcuasim/runtime.hpp>
#include <velk/opcuasim/security_setup.hpp>
#include <velk/transport/stream.hpp>
#include "loopback.hpp"
#include "velk/opcua/type_ids.hpp"

#include <fmt/format.h>

#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace velk;
using Clock = std::chrono::steady_clock;

// The bare and the simulated loop both run kDevices times, so their totals can be set side by
// side. The tick report spells out 10000 points, the product of these two constants, so its text
// has to change along with them.
constexpr int kDevices = 100;
constexpr int kPoints = 100;

// The offset 6 skips "VmRSS:", and stoull passes over the blanks and stops at the unit, so "VmRSS:
// 5120 kB" gives 5120. The result is 0 when the line is not found.
std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// Adds user and system time of all threads in the process, so a difference of two calls can exceed
// the wall time between them. The whole seconds are summed as integers and the microseconds scaled
// afterwards: 2 s and 300000 us give 2.3.
double cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Builds a fixed mix of points, the same for each n apart from the id and name. Of the 100 points,
// 50 are Int32, 25 are constant and 34 are writable; point 0 is all three.
opcuasim::OpcuaSimDevice device(int n) {
  opcuasim::OpcuaSimDevice d;
  d.id = fmt::format("dev-{}", n);
  d.name = d.id;
  d.bind = "127.0.0.1";
  // Port 0 lets the system pick a free port, so a hundred devices can listen on one address at
  // once. The port really bound has to be asked for after the start, as bench_reads does.
  d.port = 0;
  for (int k = 0; k < kPoints; ++k) {
    opcuasim::OpcuaSimPoint p;
    p.name = fmt::format("p{}", k);
    p.data_type = k % 2 ? opcuasim::OpcuaPointDataType::Double : opcuasim::OpcuaPointDataType::Int32;
    // Constant and Sine are different types, which the conditional operator cannot mix. Wrapping
    // both in a SimSource and taking its kind gives the two branches one type. Since k % 4 == 0
    // implies an even k, the constants are all Int32, while the sines are of both types.
    p.simulation.kind = k % 4 == 0 ? opcuasim::SimSource{opcuasim::source::Constant{3}}.kind
                                   : opcuasim::SimSource{opcuasim::source::Sine{0, 100, 10.0 + k}}.kind;
    p.writable = k % 3 == 0;
    d.points.push_back(std::move(p));
  }
  return d;
}

// The limit: what the server itself costs per device, with no points, tasks or channels.
struct Bare {
  // Held for as long as the entry lives, so all the bare ports stay bound together until the
  // vector is cleared.
  std::shared_ptr<transport::StreamListener> listener;
  std::unique_ptr<opcua::ServerState> state;
};

// ---- Reads ----

using Frame = std::vector<std::uint8_t>;

// Appends the bytes in the host's order. UA TCP is little-endian, so this relies on a
// little-endian machine: 65536 becomes 00 00 01 00.
void put32(Frame& f, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  f.insert(f.end(), p, p + 4);
}

// The transports' loopback test client, reading whole UA TCP frames.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : c_(port) {
    // Without this, small requests could be held back to be merged with later data, and the
    // benchmark would measure that delay.
    int one = 1;
    ::setsockopt(c_.fd(), IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    // A read that gets nothing for 5 s fails, so a lost answer ends the client and does not hang
    // the benchmark.
    timeval tv{5, 0};
    ::setsockopt(c_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool ok() const { return c_.connected(); }
  bool send(std::span<const std::uint8_t> b) { return c_.send({reinterpret_cast<const char*>(b.data()), b.size()}); }
  // Reads the 8-byte header, whose last four bytes give the size of the whole frame, header
  // included: a size of 28 means 20 more bytes. An empty frame stands for any failure, so callers
  // need just one test.
  Frame read_frame() {
    Frame f(8);
    if (!read_exact(f.data(), 8)) return {};
    std::uint32_t size;
    std::memcpy(&size, f.data() + 4, 4);
    // A smaller size would make the unsigned size - 8 below wrap round to a huge length.
    if (size < 8) return {};
    f.resize(size);
    if (!read_exact(f.data() + 8, size - 8)) return {};
    return f;
  }

 private:
  // MSG_WAITALL lets one call gather all n bytes. A close, an error or the timeout gives a smaller
  // count and false; bytes already taken are then gone, so the connection no longer stands at a
  // frame boundary and should be dropped.
  bool read_exact(std::uint8_t* p, std::size_t n) {
    const auto got = ::recv(c_.fd(), p, n, MSG_WAITALL);
    return got == static_cast<ssize_t>(n);
  }
  velk_test::Client c_;
};

// One session on its own secure channel (policy None, anonymous).
class UaClient {
 public:
  explicit UaClient(std::uint16_t port) : c_(port) {}

  // Goes through Hello, OpenSecureChannel, CreateSession and ActivateSession in that order, since
  // later steps need the channel id and the token from earlier ones. It stops at the first failure
  // with the state half built, so a failed client is to be discarded.
  bool open() {
    if (!c_.ok()) return false;
    const std::string_view url = "opc.tcp://127.0.0.1";
    Frame hel = {'H', 'E', 'L', 'F'};
    // 32 is the 8-byte header, five 4-byte fields and the 4-byte length of the url. With the 19
    // characters of the url the frame is 51 bytes.
    put32(hel, static_cast<std::uint32_t>(32 + url.size()));
    // Protocol version 0, receive and send buffers of 65536 bytes, then 0 for message size and
    // chunk count, which means no limit.
    for (auto v : {0u, 65536u, 65536u, 0u, 0u}) put32(hel, v);
    put32(hel, static_cast<std::uint32_t>(url.size()));
    hel.insert(hel.end(), url.begin(), url.end());
    if (!c_.send(hel) || c_.read_frame().empty()) return false;

    opcua::Buffer body;
    opcua::binary::write_ns0_numeric(body, opcua::type_ids::OpenSecureChannelRequest);
    (void)header().encode(body);
    // Client protocol version 0, request type 0 (issue a new token) and security mode 1 (None).
    // The -1 after them is a null nonce, which suffices without encryption.
    for (auto v : {0u, 0u, 1u}) opcua::binary::put<std::uint32_t>(body, v);
    opcua::binary::put<std::int32_t>(body, -1);
    opcua::binary::put<std::uint32_t>(body, 600000);
    opcua::OpenChunk chunk;
    chunk.header.security_policy_uri = std::string(opcua::policy_uri(opcua::SecurityPolicy::None));
    chunk.body = std::move(body);
    // The number is read before it is incremented and the id after, so this chunk has sequence
    // number 1 and request id 2, the next one 2 and 3. seal keeps the same pattern.
    chunk.sequence_number = seq_++;
    chunk.request_id = seq_;
    auto sealed = opcua::security::seal_open_chunk(opcua::ChannelSecurity{}, chunk);
    if (!sealed || !c_.send(*sealed)) return false;
    const Frame opn = c_.read_frame();
    if (opn.size() < 12) return false;
    // The channel id follows directly on the 8-byte header, which is why at least 12 bytes are
    // required above. Later messages must carry it.
    std::memcpy(&channel_, opn.data() + 8, 4);

    opcua::Buffer cs;
    opcua::binary::write_ns0_numeric(cs, opcua::type_ids::CreateSessionRequest);
    (void)header().encode(cs);
    (void)opcua::binary::write_string(cs, std::optional<std::string_view>("urn:bench:client"));
    (void)opcua::binary::write_string(cs, std::optional<std::string_view>("urn:bench"));
    opcua::binary::put_u8(cs, 0);                                          // application name: empty localized text
    opcua::binary::put<std::uint32_t>(cs, 1);                              // client
    for (int i = 0; i < 2; ++i) opcua::binary::put<std::int32_t>(cs, -1);  // gateway, discovery profile
    opcua::binary::put<std::int32_t>(cs, -1);                              // discovery urls
    opcua::binary::put<std::int32_t>(cs, -1);                              // server uri
    (void)opcua::binary::write_string(cs, std::optional<std::string_view>("opc.tcp://127.0.0.1"));
    (void)opcua::binary::write_string(cs, std::optional<std::string_view>("bench"));
    // The parentheses matter: this is 32 bytes of value 7, while braces would make a vector of the
    // two bytes 32 and 7.
    Frame nonce(32, 7);
    (void)opcua::binary::write_byte_string(cs, nonce);
    opcua::binary::put<std::int32_t>(cs, -1);  // client certificate
    opcua::binary::put<double>(cs, 600000.0);
    opcua::binary::put<std::uint32_t>(cs, 0);
    auto created = call(cs);
    if (!created) return false;
    // The answer holds its header, the session id and then the authentication token, so the first
    // node id is read just to get past it.
    opcua::Reader in(created->body);
    if (!opcua::ResponseHeader::decode(in, opcua::DecodeLimits{})) return false;
    if (!opcua::binary::read_node_id(in, 4096, 4096)) return false;
    auto token = opcua::binary::read_node_id(in, 4096, 4096);
    if (!token) return false;
    // From here on header() puts the token into each request; until now it was a default NodeId.
    token_ = *token;

    opcua::Buffer as;
    opcua::binary::write_ns0_numeric(as, opcua::type_ids::ActivateSessionRequest);
    (void)header().encode(as);
    for (int i = 0; i < 2; ++i) opcua::binary::put<std::int32_t>(as, -1);           // client signature
    opcua::binary::put<std::int32_t>(as, -1);                                       // software certificates
    opcua::binary::put<std::int32_t>(as, -1);                                       // locales
    opcua::binary::write_ns0_numeric(as, opcua::type_ids::AnonymousIdentityToken);  // AnonymousIdentityToken
    opcua::binary::put_u8(as, 1);
    // The length of the token's body in bytes: a 4-byte string length and the 9 characters of
    // "anonymous", 13 in all.
    opcua::binary::put<std::int32_t>(as, 4 + 9);
    (void)opcua::binary::write_string(as, std::optional<std::string_view>("anonymous"));
    for (int i = 0; i < 2; ++i) opcua::binary::put<std::int32_t>(as, -1);  // token signature
    auto activated = call(as);
    if (!activated) return false;
    opcua::Reader ain(activated->body);
    auto h = opcua::ResponseHeader::decode(ain, opcua::DecodeLimits{});
    // The type is checked along with the status, because a fault answer is also a well-formed
    // message with a response header.
    return h && h->service_result.value == 0 && activated->type_id == opcua::type_ids::ActivateSessionResponse;
  }

  // The Read request for `node`'s Value, sealed with the next sequence number.
  Frame read_request(const opcua::NodeId& node) {
    opcua::Buffer r;
    opcua::binary::write_ns0_numeric(r, opcua::type_ids::ReadRequest);
    (void)header().encode(r);
    // A maximum age of 0 asks the server for a fresh value, not one from a cache.
    opcua::binary::put<double>(r, 0.0);
    opcua::binary::put<std::uint32_t>(r, 0);  // source timestamps
    opcua::binary::put<std::int32_t>(r, 1);
    (void)opcua::binary::write_node_id(r, node);
    opcua::binary::put<std::uint32_t>(r, 13);  // Value
    // No index range; the next two fields are an empty qualified name, which asks for the default
    // data encoding.
    opcua::binary::put<std::int32_t>(r, -1);
    opcua::binary::put<std::uint16_t>(r, 0);
    opcua::binary::put<std::int32_t>(r, -1);
    return seal(std::move(r));
  }
  bool send(std::span<const std::uint8_t> b) { return c_.send(b); }
  Frame read_frame() { return c_.read_frame(); }

 private:
  opcua::RequestHeader header() {
    opcua::RequestHeader h;
    h.authentication_token = token_;
    h.request_handle = ++handle_;
    h.timeout_hint = 10000;
    return h;
  }
  // Uses up one sequence number per call, so sealed messages must be sent once and in the order
  // they were made. Just the first chunk is returned, so a body has to fit one chunk of 65536
  // bytes. An empty frame means sealing failed.
  Frame seal(opcua::Buffer body) {
    opcua::SymmetricChunk m;
    m.body = std::move(body);
    m.sequence_number = seq_++;
    m.request_id = seq_;
    m.secure_channel_id = channel_;
    // The channel is opened once and not renewed, so the token id stays fixed.
    m.token_id = 1;
    auto chunks = opcua::security::seal_message(m, nullptr, opcua::MessageSecurityMode::None, 65536, 0);
    return chunks ? chunks->front() : Frame{};
  }
  std::optional<opcua::ServiceEnvelope> call(opcua::Buffer body) {
    if (!c_.send(seal(std::move(body)))) return std::nullopt;
    const Frame f = c_.read_frame();
    if (f.size() < 24) return std::nullopt;
    // Skips 24 bytes: the 8-byte header, channel id, token id, sequence number and request id at 4
    // bytes each. The answer must therefore be a single chunk.
    auto env = opcua::envelope::decode(opcua::Bytes::copy_of(std::span(f).subspan(24)));
    if (!env) return std::nullopt;
    return *env;
  }

  RawClient c_;
  std::uint32_t channel_ = 1;  // the server's id once open; the plain server takes any
  std::uint32_t seq_ = 1;
  std::uint32_t handle_ = 0;
  opcua::NodeId token_;
};

// Reads per second by `clients` threads for `seconds`; each makes its request with `make`.
template <class Make>
double read_rate(int clients, double seconds, Make make) {
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // The deadline is shared and set before the threads start, so connecting and opening the session
  // use up part of the window.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      auto c = make();
      if (!c) {
        failed = true;
        return;
      }
      std::uint64_t n = 0;
      while (Clock::now() < end) {
        // Built anew for each round, as the sequence number must advance. Both servers are
        // measured this way, so the client's encoding cost is in both rates.
        const Frame req = c->read_request(opcua::NodeId::numeric(1, opcuasim::kFirstPointId));
        if (!c->send(req) || c->read_frame().empty()) {
          fmt::print(stderr, "request of {} bytes failed: {}\n", req.size(), std::strerror(errno));
          failed = true;
          break;
        }
        ++n;
      }
      // Added once per client at the end, so the threads do not contend for the shared counter
      // while measuring.
      total += n;
    });
  }
  for (auto& t : threads) t.join();
  if (failed) fmt::print("  (a client failed)\n");
  // Divides by the nominal time even if a client failed, so a rate printed after the failure
  // message is too low to compare.
  return static_cast<double>(total.load()) / seconds;
}

// The limit: a loopback server that answers every frame with `answer` (one thread per client).
class PlainServer {
 public:
  explicit PlainServer(Frame answer) : answer_(std::move(answer)) {
    fd_ = velk::bench::listen_loopback(port, 64);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
        std::thread([this, c] {
          std::uint8_t head[8];
          std::vector<std::uint8_t> rest;
          for (;;) {
            // A client that closes its connection makes this read come up short, which ends the
            // thread's loop.
            if (::recv(c, head, 8, MSG_WAITALL) != 8) break;
            std::uint32_t size;
            std::memcpy(&size, head + 4, 4);
            // The buffer keeps its capacity, so requests of equal size cause no further
            // allocation. The content is read and ignored.
            rest.resize(size - 8);
            if (::recv(c, rest.data(), rest.size(), MSG_WAITALL) != static_cast<ssize_t>(rest.size())) break;
            if (::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer_.size())) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // The shutdown wakes the blocked accept, which then fails and ends the acceptor thread. The join
  // has to come last, or it would wait for a thread still in accept.
  ~PlainServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  std::uint16_t port = 0;

 private:
  Frame answer_;
  int fd_ = -1;
  std::thread acceptor_;
};

void bench_reads() {
  auto d = device(0);
  d.points.resize(10);
  // Clients leave without closing their sessions, so old ones may linger: one for the captured
  // answer, one from the first round and 16 from the second make 18.
  d.max_sessions = 32;
  // The interval is 100 here against 500 in main, so the device ticks five times as often while it
  // is being read.
  auto h = opcuasim::OpcuaSimRuntime::create(d, 100, std::nullopt);
  if (!h || !async::block_on((*h)->start_device())) {
    fmt::print("read bench: start failed\n");
    return;
  }
  // The relays' receivers, never read: the tasks publish as they would to the interface.
  auto frames = (*h)->subscribe_frames();
  auto calls = (*h)->subscribe_calls();
  auto data = (*h)->subscribe_data();
  const std::uint16_t port = (*h)->port();

  // Filled by a real session whose client is gone before the measuring starts. The plain server
  // can replay these bytes because read_frame looks at the size alone, not at sequence numbers.
  Frame answer;
  {
    UaClient c(port);
    if (!c.open()) {
      fmt::print("read bench: session failed\n");
      return;
    }
    if (!c.send(c.read_request(opcua::NodeId::numeric(1, opcuasim::kFirstPointId)))) {
      fmt::print("read bench: session failed\n");
      return;
    }
    answer = c.read_frame();
  }
  fmt::print("Read response: {} bytes\n", answer.size());
  PlainServer plain(answer);
  constexpr double kSeconds = 3.0;
  for (int clients : {1, 16}) {
    const double ours = read_rate(clients, kSeconds, [&] {
      auto c = std::make_unique<UaClient>(port);
      // A null pointer tells read_rate that this client could not open its session.
      return c->open() ? std::move(c) : nullptr;
    });
    // No open() here: the plain server knows no handshake and would answer a Hello with the Read
    // response. The requests go out with the default channel id and token.
    const double limit = read_rate(clients, kSeconds, [&] { return std::make_unique<UaClient>(plain.port); });
    fmt::print("Read of one simulated point, {:2} session(s): {:.0f}/s, plain-socket limit {:.0f}/s, ratio {:.2f}\n",
               clients, ours, limit, ours / limit);
  }
  async::block_on((*h)->stop_device());
}

}  // namespace

int main(int argc, char** argv) {
  // With the argument "read" the start, tick and stop measurements are skipped.
  if (argc > 1 && std::string_view(argv[1]) == "read") {
    bench_reads();
    return 0;
  }
  (void)async::block_on([]() -> async::Task<void> { co_return; }());  // runtime up before measuring

  const auto rss0 = rss_kib();
  auto t0 = Clock::now();
  std::vector<Bare> bare;
  for (int i = 0; i < kDevices; ++i) {
    core::Endpoint at;
    at.host = "127.0.0.1";
    auto l = async::block_on(transport::stream::listen(at, transport::TransportOptions{}));
    auto d = device(i);
    auto config = opcuasim::server_config(d, *opcuasim::security_setup(d.security, d.id, std::nullopt));
    bare.push_back({std::make_shared<transport::StreamListener>(std::move(*l)),
                    std::move(*opcua::ServerState::create(std::move(config), 10))});
  }
  const double bare_ms = ms_since(t0);
  // Taken while all the bare servers are still alive; clearing them first would hide their cost.
  const auto bare_kib = rss_kib() - rss0;
  bare.clear();

  // A new baseline, since freed memory need not go back to the system and the rest would otherwise
  // be charged to the simulated devices.
  const auto rss1 = rss_kib();
  t0 = Clock::now();
  std::vector<std::shared_ptr<opcuasim::OpcuaSimRuntime>> running;
  // Devices start one after another, each waited for, so the total is a sum of single starts and
  // dividing it by kDevices gives a fair mean.
  for (int i = 0; i < kDevices; ++i) {
    auto h = opcuasim::OpcuaSimRuntime::create(device(i), 500, std::nullopt);
    if (!h || !async::block_on((*h)->start_device())) {
      fmt::print("start of device {} failed\n", i);
      return 1;
    }
    running.push_back(std::move(*h));
  }
  const double start_ms = ms_since(t0);
  const auto start_kib = rss_kib() - rss1;

  // Ticking: 100 x 100 points every 500 ms (the project default), nobody listening.
  const double cpu0 = cpu_s();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // The divisor must match the sleep above: 0.25 s of CPU in 5 s is 5%. Several busy threads can
  // bring it over 100.
  const double tick_cpu_pct = (cpu_s() - cpu0) / 5.0 * 100.0;
  // Measured from rss1 as well, so it includes the growth at start and is not the ticks' share
  // alone.
  const auto ticking_kib = rss_kib() - rss1;

  t0 = Clock::now();
  for (auto& h : running) async::block_on(h->stop_device());
  const double stop_ms = ms_since(t0);
  // Destroying the devices comes after the stop time is taken and is not part of it.
  running.clear();

  fmt::print(
      "start of {} devices x {} points: {:.1f} ms ({:.2f} ms/device), limit (bare server + listener) {:.1f} ms, "
      "ratio {:.2f}\n",
      kDevices, kPoints, start_ms, start_ms / kDevices, bare_ms, start_ms / bare_ms);
  fmt::print("memory after start: {} KiB ({:.0f} KiB/device), limit {} KiB ({:.0f} KiB/device), ratio {:.2f}\n",
             start_kib, static_cast<double>(start_kib) / kDevices, bare_kib, static_cast<double>(bare_kib) / kDevices,
             bare_kib ? static_cast<double>(start_kib) / static_cast<double>(bare_kib) : 0.0);
  fmt::print("after 5 s of ticking (500 ms, 10000 points): {} KiB, CPU {:.1f}% of one core\n", ticking_kib,
             tick_cpu_pct);
  fmt::print("stop of {} devices: {:.1f} ms\n", kDevices, stop_ms);

  bench_reads();
  return 0;
}
