// OPC UA over sockets, measured through the program as users run it (brask-one-app in browser mode
// with one OPC UA device started by the HTTP command API and the events WebSocket connected),
// beside references measured in the same run:
// - the limit: a plain single-threaded epoll server in a process of its own, answering each UA TCP
//   message with the program's own pre-encoded response (the best one thread does on this machine);
// - node-opcua's server (protocols/opcua-v2/peers/bench_server.js), in a process of its own.
// `requests`: Read of one Double per second and the server's CPU per read (that of its whole
//   process) with 1, 16 and 64 sessions (policy None, one request in flight each, a client on our
//   own codec), quiet and with 8 busy background processes; interleaved rounds, medians.
// `subscriptions`: the program's CPU per notification with 10, 25 and 50 sessions of 200 items
//   sampled and published every 100 ms, every notification counted at the client; and its
//   resident memory before, with, and 10 s after those sessions.
// `sessions`: sessions per second (Hello to ActivateSession, then CloseSession) with 16 clients on
//   our codec, program and node-opcua, quiet and busy; and, driven by node-opcua's client against
//   this process's own server, session establishment with policies None and Basic256Sha256 and
//   the memory per idle session.
// `bench_opcua_server [requests|subscriptions|sessions]` runs one part; BENCH_ROUNDS sets the
// rounds (3); BENCH_NO_PAGE measures the subscriptions without the events socket; for `requests`,
// BENCH_ROW ("busy 1") runs one row and BENCH_EACH prints every run. Prints one line per figure
// and the ratios. `bench_opcua_server profile <sessions>
// <seconds>` keeps the program under that read load, its process id printed first (for perf);
// `profile-limit` the limit; `profile-subscriptions <sessions> <seconds>` under that many
// subscription sessions of 200 items; `idle <device 0|1> <page 0|1> <seconds>` the program left
// alone, with or without the device and the events socket.
// `rest <session 0|1> <seconds> [tick ms]`: the program at rest with three devices of each protocol
// and no page (one idle OPC UA session with 1): its CPU and each thread's wake-ups.
// `heap-rounds <rounds> <seconds>`: the subscription load of 50 sessions round after round, each
// begun by a line on standard input, for a tool that reads the program's heap between rounds.
#include "loopback.hpp"
#include "program.hpp"
#include "projects.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/runtime.hpp"
#include "velk/opcua/type_ids.hpp"
#include "velk/security/pki.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/transport/stream.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace velk;
using namespace velk::opcua;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path kPeers = VELK_OPCUA_PEERS_DIR;
const fs::path kTmp = fs::temp_directory_path() / fmt::format("velk-ua-bench-{}", ::getpid());
constexpr int kSeconds = 5;
constexpr int kHeld = 1000;

std::string write_der(const std::string& name, const std::vector<std::uint8_t>& b) {
  const auto p = kTmp / name;
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p.string();
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string node_cmd(const std::string& script, const json& job) {
  return fmt::format("node {} {} 2>/dev/null", (kPeers / script).string(), shell_quote(job.dump()));
}

bool port_open(std::uint16_t port) {
  const int fd = velk::bench::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

struct OurServer {
  std::uint16_t port = 0;
  async::CancellationToken token;
  async::JoinHandle task;

  OurServer(std::optional<ChannelSecurity> security) {
    auto listener = async::block_on(
        transport::StreamListener::bind(core::Endpoint::parse("tcp://127.0.0.1:0").value(), transport::TcpOptions{}));
    auto shared = std::make_shared<transport::StreamListener>(std::move(*listener));
    port = shared->local_addr().value().port;
    ServerConfig c;
    c.application.application_uri = "urn:velk:bench:server";
    c.application.application_name.text = "bench";
    c.endpoint_url = fmt::format("opc.tcp://127.0.0.1:{}", port);
    c.user_token_policies = {{"anonymous", 0, {}, {}, {}}};
    c.security = std::move(security);
    c.max_connections = 4096;
    auto state = std::move(*ServerState::create(std::move(c), 4 * kHeld));
    // The variable the Read figures read: ns=1;i=1, a Double under the Objects folder.
    VariableAttributes value;
    value.value.value = Variant(ScalarValue(1.5));
    (void)state->address_space.insert_node(Node::make(NodeId::numeric(1, 1), "Value", std::move(value)));
    (void)state->address_space.add_reference(NodeId::numeric(0, node_ids::Objects),
                                             NodeId::numeric(0, node_ids::Organizes), true, NodeId::numeric(1, 1));
    task = async::spawn([](auto l, auto s, auto t) -> async::Task<void> {
      std::function<void(std::shared_ptr<SharedServer>)> ready;
      auto running = run_server(std::move(l), std::move(s), t, std::move(ready));
      (void)co_await std::move(running);
    }(shared, std::move(state), token));
  }
  ~OurServer() {
    token.cancel();
    async::block_on(task.join_for(std::chrono::seconds(3)));
  }
};

struct Target {
  std::string name;
  std::uint16_t none_port;
  std::uint16_t secured_port;
};

double rate(const Target& t, bool secured, int clients, const std::string& cert, const std::string& key) {
  json job = {{"endpoint", fmt::format("opc.tcp://127.0.0.1:{}", secured ? t.secured_port : t.none_port)},
              {"policy", secured ? "Basic256Sha256" : "None"},
              {"mode", secured ? "SignAndEncrypt" : "None"},
              {"pki", (kTmp / "client").string()},
              {"clients", clients},
              {"seconds", kSeconds}};
  // node-opcua's server refuses certificates without the dataEncipherment key usage, which ours
  // (an application certificate as our PKI issues it) lacks: against it the client uses the
  // certificate it makes for itself.
  if (secured && t.name == "velk") {
    job["certificate"] = cert;
    job["key"] = key;
  }
  FILE* p = popen(node_cmd("session_bench.js", job).c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  // The client logs to stdout too: the result is the last line that is a JSON object.
  const auto at = text.rfind("\n{\"");
  auto j = json::parse(at == std::string::npos ? text : text.substr(at + 1), nullptr, false);
  if (!j.contains("sessions")) {
    fmt::print(stderr, "driver: {}\n", text.substr(text.size() > 600 ? text.size() - 600 : 0));
    return 0;
  }
  return j["sessions"].get<double>() / j["seconds"].get<double>();
}

// Resident memory of a process, in KiB.
std::uint64_t rss_kib(pid_t pid) {
  return static_cast<std::uint64_t>(velk::bench::process_rss_mib(pid) * 1024.0);
}

// KiB per idle session: RSS of `pid` before and after kHeld sessions are opened by one client.
double memory_per_session(pid_t pid, std::uint16_t port) {
  const auto out = kTmp / "held.json";
  fs::remove(out);
  json job = {{"endpoint", fmt::format("opc.tcp://127.0.0.1:{}", port)},
              {"policy", "None"},
              {"mode", "None"},
              {"pki", (kTmp / "client").string()},
              {"hold", kHeld}};
  const auto before = rss_kib(pid);
  const std::string cmd = fmt::format("node {} {} > {} 2>/dev/null", (kPeers / "session_bench.js").string(),
                                      shell_quote(job.dump()), out.string());
  FILE* p = popen(cmd.c_str(), "w");
  for (int i = 0; i < 1200; ++i) {
    std::ifstream in(out);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (s.find("held") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto after = rss_kib(pid);
  pclose(p);
  return (static_cast<double>(after) - static_cast<double>(before)) / kHeld;
}

// ---- requests per second ----

using Frame = std::vector<std::uint8_t>;
constexpr int kRequestSeconds = 3;

void put32(Frame& f, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  f.insert(f.end(), p, p + 4);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

using velk::bench::connect_loopback;

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
bool send_all(int fd, std::span<const std::uint8_t> b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}
// One whole UA TCP frame, empty on close.
bool read_frame(int fd, Frame& f) {
  f.resize(8);
  if (!read_exact(fd, f.data(), 8)) return false;
  const auto size = le32(f, 4);
  if (size < 8 || size > (1u << 24)) return false;
  f.resize(size);
  return read_exact(fd, f.data() + 8, size - 8);
}

Frame symmetric(std::uint32_t channel, std::uint32_t token, std::uint32_t sequence, Buffer body) {
  SymmetricChunk m;
  m.body = std::move(body);
  m.sequence_number = sequence;
  m.request_id = sequence;
  m.secure_channel_id = channel;
  m.token_id = token;
  auto chunks = opcua::security::seal_message(m, nullptr, MessageSecurityMode::None, 65536, 0).value();
  return chunks.front();
}

RequestHeader header_for(const NodeId& token) {
  RequestHeader h;
  h.authentication_token = token;
  h.request_handle = 1;
  h.timeout_hint = 10000;
  return h;
}

// A client session on our codec over one blocking socket, policy None, one request in flight.
class UaSession {
 public:
  ~UaSession() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Hello, OpenSecureChannel, CreateSession and an anonymous ActivateSession.
  bool open(std::uint16_t port, const std::string& anonymous_policy) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) return false;
    const std::string url = fmt::format("opc.tcp://127.0.0.1:{}", port);
    Frame hello = {'H', 'E', 'L', 'F'};
    put32(hello, static_cast<std::uint32_t>(32 + url.size()));
    for (auto v : {0u, 65536u, 65536u, 0u, 0u}) put32(hello, v);
    put32(hello, static_cast<std::uint32_t>(url.size()));
    hello.insert(hello.end(), url.begin(), url.end());
    Frame f;
    if (!send_all(fd_, hello) || !read_frame(fd_, f) || f[0] != 'A') return false;

    Buffer open;
    binary::write_ns0_numeric(open, type_ids::OpenSecureChannelRequest);
    (void)header_for({}).encode(open);
    for (auto v : {0u, 0u, 1u}) binary::put<std::uint32_t>(open, v);  // version, Issue, mode None
    binary::put<std::int32_t>(open, -1);
    binary::put<std::uint32_t>(open, 600000);
    OpenChunk chunk;
    chunk.header.security_policy_uri = std::string(policy_uri(SecurityPolicy::None));
    chunk.body = std::move(open);
    chunk.sequence_number = next_++;
    chunk.request_id = chunk.sequence_number;
    if (!send_all(fd_, opcua::security::seal_open_chunk(ChannelSecurity{}, chunk).value()) || !read_frame(fd_, f))
      return false;
    {
      Reader in(Bytes::copy_of(std::span<const std::uint8_t>(f).subspan(12)));
      (void)binary::read_string(in, 1 << 16);       // policy
      (void)binary::read_byte_string(in, 1 << 16);  // certificate
      (void)binary::read_byte_string(in, 1 << 16);  // thumbprint
      (void)in.skip(8);                             // sequence, request id
      (void)binary::read_node_id(in, 64, 64);
      if (!ResponseHeader::decode(in, DecodeLimits::standard())) return false;
      (void)in.u32();  // protocol version
      channel_ = in.u32().value_or(0);
      token_ = in.u32().value_or(0);
    }

    Buffer create;
    binary::write_ns0_numeric(create, type_ids::CreateSessionRequest);
    (void)header_for({}).encode(create);
    (void)binary::write_string(create, std::optional<std::string_view>("urn:velk:bench:client"));
    binary::put<std::int32_t>(create, -1);  // productUri
    create.push_back(0);                    // applicationName
    binary::put<std::uint32_t>(create, 1);  // Client
    for (int i = 0; i < 3; ++i) binary::put<std::int32_t>(create, -1);
    binary::put<std::int32_t>(create, -1);  // serverUri
    (void)binary::write_string(create, std::optional<std::string_view>(url));
    (void)binary::write_string(create, std::optional<std::string_view>("bench"));
    // A fresh nonce per session: node-opcua refuses one it has seen before.
    std::vector<std::uint8_t> nonce(32);
    std::random_device random;
    for (auto& b : nonce) b = static_cast<std::uint8_t>(random());
    (void)binary::write_byte_string(create, nonce);
    binary::put<std::int32_t>(create, -1);  // certificate
    binary::put<double>(create, 600000);
    binary::put<std::uint32_t>(create, 0);
    if (!call(std::move(create), f)) return false;
    NodeId token;
    {
      Reader in(Bytes::copy_of(std::span<const std::uint8_t>(f).subspan(24)));
      (void)binary::read_node_id(in, 64, 64);
      if (!ResponseHeader::decode(in, DecodeLimits::standard())) return false;
      (void)binary::read_node_id(in, 1024, 1024);
      auto t = binary::read_node_id(in, 1024, 1024);
      if (!t) return false;
      token = *t;
    }

    Buffer activate;
    binary::write_ns0_numeric(activate, type_ids::ActivateSessionRequest);
    (void)header_for(token).encode(activate);
    for (int i = 0; i < 4; ++i) binary::put<std::int32_t>(activate, -1);  // signature, software, locales
    Buffer identity;
    (void)binary::write_string(identity, std::optional<std::string_view>(anonymous_policy));
    (void)binary::write_extension_object(
        activate, ExtensionObject::binary(type_ids::AnonymousIdentityToken, Bytes::from_vector(std::move(identity))));
    binary::put<std::int32_t>(activate, -1);
    binary::put<std::int32_t>(activate, -1);
    if (!call(std::move(activate), f)) return false;
    auth_ = token;
    return true;
  }
  // For the plain server: no handshake, the request frames as they would be.
  bool attach(std::uint16_t port) {
    fd_ = connect_loopback(port);
    channel_ = token_ = 1;
    return fd_ >= 0;
  }
  // Sends `body` (type id first) and reads the answer; false unless it is Good.
  bool call(Buffer body, Frame& answer) {
    if (!send_all(fd_, symmetric(channel_, token_, next_++, std::move(body))) || !read_frame(fd_, answer)) return false;
    if (answer.size() < 24 || answer[0] != 'M') return false;
    Reader in(Bytes::copy_of(std::span<const std::uint8_t>(answer).subspan(24)));
    (void)binary::read_node_id(in, 64, 64);
    auto h = ResponseHeader::decode(in, DecodeLimits::standard());
    return h && h->service_result.is_good();
  }
  // The request frame, sealed once; repeat() renumbers it in place.
  Frame prepare(const std::function<Buffer(const NodeId&)>& make) {
    return symmetric(channel_, token_, next_, make(auth_));
  }
  bool repeat(Frame& request, Frame& answer) {
    const std::uint32_t n = next_++;
    std::memcpy(request.data() + 16, &n, 4);
    std::memcpy(request.data() + 20, &n, 4);
    return send_all(fd_, request) && read_frame(fd_, answer);
  }

  // A subscription publishing every `interval` ms; its id, 0 on failure.
  std::uint32_t create_subscription(double interval) {
    Buffer b;
    binary::write_ns0_numeric(b, type_ids::CreateSubscriptionRequest);
    (void)header_for(auth_).encode(b);
    binary::put<double>(b, interval);
    binary::put<std::uint32_t>(b, 300);  // lifetime count
    binary::put<std::uint32_t>(b, 10);   // max keep-alive count
    binary::put<std::uint32_t>(b, 0);    // no limit of notifications per message
    b.push_back(1);                      // publishing enabled
    b.push_back(0);                      // priority
    Frame f;
    if (!call(std::move(b), f)) return 0;
    Reader in(Bytes::copy_of(std::span<const std::uint8_t>(f).subspan(24)));
    (void)binary::read_node_id(in, 64, 64);
    if (!ResponseHeader::decode(in, DecodeLimits::standard())) return 0;
    return in.u32().value_or(0);
  }
  // Reporting data items on the Value of `nodes`, sampled every `sampling` ms into a queue of
  // `queue` values, each sample passing (a bound value's source timestamp moves at every read).
  bool create_items(std::uint32_t subscription, std::span<const NodeId> nodes, double sampling, std::uint32_t queue) {
    Buffer filter;
    binary::put<std::uint32_t>(filter, 2);  // StatusValueTimestamp
    binary::put<std::uint32_t>(filter, 0);  // no deadband
    binary::put<double>(filter, 0);
    Buffer b;
    binary::write_ns0_numeric(b, type_ids::CreateMonitoredItemsRequest);
    (void)header_for(auth_).encode(b);
    binary::put<std::uint32_t>(b, subscription);
    binary::put<std::uint32_t>(b, 2);  // no timestamps... of the server: source ones only
    binary::put<std::int32_t>(b, static_cast<std::int32_t>(nodes.size()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      (void)binary::write_node_id(b, nodes[i]);
      binary::put<std::uint32_t>(b, 13);
      (void)binary::write_string(b, String{});
      (void)binary::write_qualified_name(b, {});
      binary::put<std::uint32_t>(b, 2);  // Reporting
      binary::put<std::uint32_t>(b, static_cast<std::uint32_t>(i));
      binary::put<double>(b, sampling);
      (void)binary::write_extension_object(
          b,
          ExtensionObject::binary(type_ids::DataChangeFilter, Bytes::copy_of(std::span<const std::uint8_t>(filter))));
      binary::put<std::uint32_t>(b, queue);
      b.push_back(1);  // discard oldest
    }
    Frame f;
    return call(std::move(b), f);
  }
  // A Publish request acknowledging `acks` (subscription, sequence number), sent without waiting.
  bool send_publish(std::span<const std::pair<std::uint32_t, std::uint32_t>> acks) {
    Buffer b;
    binary::write_ns0_numeric(b, type_ids::PublishRequest);
    (void)header_for(auth_).encode(b);
    binary::put<std::int32_t>(b, static_cast<std::int32_t>(acks.size()));
    for (const auto& [sub, seq] : acks) {
      binary::put<std::uint32_t>(b, sub);
      binary::put<std::uint32_t>(b, seq);
    }
    return send_all(fd_, symmetric(channel_, token_, next_++, std::move(b)));
  }
  // The next Publish response: false when the connection failed or the answer is something else.
  bool read_publish(PublishResponse& out) {
    Frame f;
    if (!read_frame(fd_, f) || f.size() < 24 || f[0] != 'M') return false;
    Reader in(Bytes::copy_of(std::span<const std::uint8_t>(f).subspan(24)));
    auto type = binary::read_node_id(in, 64, 64);
    if (!type || type->ns0_numeric().value_or(0) != type_ids::PublishResponse) return false;
    auto r = PublishResponse::decode(in, DecodeLimits::standard());
    if (!r) return false;
    out = std::move(*r);
    return true;
  }
  // CloseSession (its subscriptions deleted; Publish answers still on their way are passed over),
  // CloseSecureChannel, and the socket closed.
  void close() {
    if (fd_ < 0) return;
    Buffer b;
    binary::write_ns0_numeric(b, type_ids::CloseSessionRequest);
    (void)header_for(auth_).encode(b);
    b.push_back(1);
    if (send_all(fd_, symmetric(channel_, token_, next_++, std::move(b)))) {
      Frame f;
      for (int k = 0; k < 64 && read_frame(fd_, f); ++k) {
        if (f.size() < 24 || f[0] != 'M') break;
        Reader in(Bytes::copy_of(std::span<const std::uint8_t>(f).subspan(24)));
        const auto type = binary::read_node_id(in, 64, 64);
        if (!type || type->ns0_numeric().value_or(0) != type_ids::PublishResponse) break;
      }
    }
    Buffer clo;
    binary::write_ns0_numeric(clo, type_ids::CloseSecureChannelRequest);
    (void)header_for({}).encode(clo);
    SymmetricChunk m;
    m.body = std::move(clo);
    m.sequence_number = next_;
    m.request_id = next_++;
    m.secure_channel_id = channel_;
    m.token_id = token_;
    m.message_type = MessageType::CloseSecureChannel;
    if (auto chunks = opcua::security::seal_message(m, nullptr, MessageSecurityMode::None, 65536, 0))
      (void)send_all(fd_, chunks->front());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint32_t channel_ = 0;
  std::uint32_t token_ = 0;
  std::uint32_t next_ = 1;
  NodeId auth_;
};

// ---- the limit: one thread, epoll, a fixed answer ----

// Answers each UA TCP message with `response`: one receive per readiness, one send per message,
// as the fastest single-threaded server would. Runs as `--epoll-server <response file>`.
int run_epoll_server(const char* response_path) {
  std::ifstream in(response_path, std::ios::binary);
  const Frame response((std::istreambuf_iterator<char>(in)), {});
  std::uint16_t port = 0;
  const int listener = velk::bench::listen_loopback(port, 512);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const auto watch = [ep](int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  };
  watch(listener);
  watch(0);  // its input closes when the benchmark is done with it
  std::printf("%u\n", static_cast<unsigned>(port));  // the parent reads the port
  std::fflush(stdout);
  std::unordered_map<int, Frame> pending;
  std::vector<std::uint8_t> chunk(1 << 16);
  std::vector<epoll_event> ready(256);
  for (;;) {
    const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[static_cast<std::size_t>(i)].data.fd;
      if (fd == 0) return 0;
      if (fd == listener) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        watch(c);
        continue;
      }
      const auto got = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (got <= 0) {
        ::close(fd);
        pending.erase(fd);
        continue;
      }
      Frame& buf = pending[fd];
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + got);
      std::size_t used = 0;
      while (buf.size() - used >= 8) {
        const auto size = le32(buf, used + 4);
        if (buf.size() - used < size) break;
        used += size;
        (void)send_all(fd, response);
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }
}

// 8 processes that only compute, so that the servers meet a machine busy with other work.
class BusyProcesses {
 public:
  explicit BusyProcesses(bool on) {
    if (!on) return;
    for (int i = 0; i < 8; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile std::uint64_t x = 0;
        for (;;) x = x * 2862933555777941757ull + 3037000493ull;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

using velk::bench::process_cpu_s;

// One server under test: where it listens, how a client opens its session, what it reads, and
// the process whose CPU time counts.
struct ReadTarget {
  std::string name;
  std::uint16_t port = 0;
  bool handshake = true;  // false: the limit, which wants no session
  std::string anonymous_policy = "anonymous";
  NodeId node;
  pid_t pid = 0;
};

struct RequestFigure {
  double per_second = 0;
  double cpu_us = 0;  // the server's CPU time per request
};

Buffer read_of(const NodeId& node, const NodeId& token) {
  Buffer b;
  binary::write_ns0_numeric(b, type_ids::ReadRequest);
  (void)header_for(token).encode(b);
  binary::put<double>(b, 0);
  binary::put<std::uint32_t>(b, 2);  // neither timestamp
  binary::put<std::int32_t>(b, 1);
  (void)binary::write_node_id(b, node);
  binary::put<std::uint32_t>(b, 13);
  (void)binary::write_string(b, String{});
  (void)binary::write_qualified_name(b, {});
  return b;
}

// `sessions` clients, each a thread of its own with one session, read the target's Double for
// kRequestSeconds, one request in flight each.
RequestFigure read_rate(const ReadTarget& t, int sessions) {
  std::vector<std::unique_ptr<UaSession>> clients;
  std::vector<Frame> requests;
  for (int i = 0; i < sessions; ++i) {
    auto c = std::make_unique<UaSession>();
    if (!(t.handshake ? c->open(t.port, t.anonymous_policy) : c->attach(t.port))) {
      fmt::print(stderr, "{}: session {} failed to open on port {}\n", t.name, i, t.port);
      return {};
    }
    requests.push_back(c->prepare([&](const NodeId& token) { return read_of(t.node, token); }));
    clients.push_back(std::move(c));
  }
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      Frame answer;
      std::uint64_t n = 0;
      while (!go.load()) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        if (!clients[i]->repeat(requests[i], answer)) break;
        ++n;
      }
      done += n;
    });
  }
  const double cpu0 = process_cpu_s(t.pid);
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(kRequestSeconds));
  stop = true;
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu1 = process_cpu_s(t.pid);
  const double n = static_cast<double>(done.load());
  for (auto& c : clients)
    if (t.handshake) c->close();
  return {n / elapsed, n > 0 ? (cpu1 - cpu0) / n * 1e6 : 0};
}

int rounds() {
  const char* r = std::getenv("BENCH_ROUNDS");
  return r && std::atoi(r) > 0 ? std::atoi(r) : 3;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// ---- the program ----

constexpr std::uint32_t kBenchPoints = 200;
constexpr std::uint32_t kFirstPoint = 2001;  // the device's points are ns=1;i=2001 onwards

// One device of 200 Double points, none secured, room for the benchmark's sessions. Its tick is
// slow: the values the figures read and sample need not move.
std::string opcua_project(std::uint16_t port) {
  std::string points;
  for (std::uint32_t k = 0; k < kBenchPoints; ++k)
    points += fmt::format(
        R"({}{{"name":"p{}","dataType":"double","simulation":{{"kind":"sine","min":0,"max":100,"periodS":60}}}})",
        k ? "," : "", k);
  return fmt::format(
      R"({{"formatVersion":1,"name":"bench","tickIntervalMs":1000,"devices":[{{"id":"opc-bench","name":"bench",)"
      R"("bind":"127.0.0.1","port":{},"maxSessions":500,"security":{{"policy":"none","mode":"none","identity":"anonymous"}},)"
      R"("points":[{}]}}]}})",
      port, points);
}

class UaProgram {
 public:
  UaProgram() : port_(velk::bench::free_port()) {
    ok_ = program_.ok() && program_.set_project("set_opcua_project", opcua_project(port_)) &&
          program_.call("opcua_start_device", R"({"deviceId":"opc-bench"})") &&
          program_.connect_events(kFrameEvent);
    // The server takes its first session as soon as it listens.
    for (int i = 0; ok_ && i < 100 && !port_open(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return program_.pid(); }
  const velk::bench::Program& program() const { return program_; }
  // Opens or closes the page: the events socket.
  void page(bool open) {
    if (open == page_) return;
    page_ = open;
    if (open)
      (void)program_.connect_events(kFrameEvent);
    else
      program_.close_events();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the program sees it
  }

 private:
  std::uint16_t port_;
  static constexpr const char* kFrameEvent = "brask:opcua:frame";
  velk::bench::Program program_;
  bool ok_ = false;
  bool page_ = true;
};

struct NodeServer {
  std::uint16_t port = 0;
  pid_t pid = 0;
  std::string anonymous_policy = "anonymous";
  FILE* pipe = nullptr;

  NodeServer() {
    port = velk::bench::free_port();
    json job = {{"port", port}, {"pki", (kTmp / "node-server").string()}, {"maxSessions", 4 * kHeld}};
    pipe = popen((node_cmd("bench_server.js", job) + " > " + (kTmp / "node-server.out").string()).c_str(), "w");
    for (int i = 0; i < 600 && !port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 100 && pid == 0; ++i) {
      std::ifstream in(kTmp / "node-server.out");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (auto at = text.find('{'); at != std::string::npos) {
        const auto ready = json::parse(text.substr(at), nullptr, false);
        // The line may still be half written: it is read again on the next turn.
        if (!ready.is_discarded()) {
          pid = ready.value("pid", 0);
          anonymous_policy = ready.value("anonymousPolicyId", anonymous_policy);
        }
      }
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~NodeServer() {
    if (pipe) pclose(pipe);
  }
};

// ---- reads ----

// The program's own Read response for the limit to answer with, in a file.
std::optional<fs::path> write_read_response(UaProgram& program) {
  const NodeId point = NodeId::numeric(1, kFirstPoint);
  Frame response;
  UaSession probe;
  if (!probe.open(program.port(), "anonymous")) {
    fmt::print(stderr, "cannot open a session on the program's server\n");
    return std::nullopt;
  }
  auto request = probe.prepare([&](const NodeId& token) { return read_of(point, token); });
  if (!probe.repeat(request, response)) return std::nullopt;
  probe.close();
  const auto response_file = kTmp / "read-response.bin";
  std::ofstream(response_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(response.data()), static_cast<std::streamsize>(response.size()));
  return response_file;
}

void read_figures(UaProgram& program, const NodeServer& node) {
  const NodeId point = NodeId::numeric(1, kFirstPoint);
  // The limit answers with the program's own response to the same request.
  const auto response_file = write_read_response(program);
  if (!response_file) return;
  velk::bench::OwnProcessServer limit({"--epoll-server", response_file->string()});
  if (!limit.ok()) {
    fmt::print(stderr, "the epoll limit did not start\n");
    return;
  }
  const ReadTarget targets[] = {
      {"limit", limit.port(), false, "", point, limit.pid()},
      {"program", program.port(), true, "anonymous", point, program.pid()},
      {"program, no page", program.port(), true, "anonymous", point, program.pid()},
      {"node-opcua", node.port, true, node.anonymous_policy, NodeId::numeric(1, 1), node.pid},
  };
  constexpr int kTargets = 4;
  const int n_rounds = rounds();
  fmt::print(
      "Read of one Double, policy None, one request in flight per session, {} s per figure, {} rounds, "
      "medians; CPU per read is the server process's; the program with its page (events socket) open, "
      "and without\n",
      kRequestSeconds, n_rounds);
  // BENCH_ROW="busy 1" (say): that row alone.
  const char* only_row = std::getenv("BENCH_ROW");
  for (bool busy : {false, true}) {
    for (int sessions : {1, 16, 64}) {
      if (only_row && fmt::format("{} {}", busy ? "busy" : "quiet", sessions) != only_row) continue;
      std::vector<double> rate[kTargets], cpu[kTargets], vs_limit, cpu_vs_limit, vs_node;
      double load = 0;
      for (int r = 0; r < n_rounds; ++r) {
        BusyProcesses hogs(busy);
        RequestFigure f[kTargets];
        // The program's two runs swap places from round to round: on a busy machine the rate of a
        // run depends on how long the busy processes have run before it, which must not pass for
        // the page's cost.
        const int order[kTargets] = {0, r % 2 == 0 ? 1 : 2, r % 2 == 0 ? 2 : 1, 3};
        for (const int k : order) {
          if (k == 3 && node.pid == 0) continue;
          if (k == 1 || k == 2) program.page(k == 1);
          f[k] = read_rate(targets[k], sessions);
          rate[k].push_back(f[k].per_second);
          cpu[k].push_back(f[k].cpu_us);
          // BENCH_EACH: every run's figure as it comes, to see a fall a median hides.
          if (std::getenv("BENCH_EACH")) {
            fmt::print("  {} {} round {}: {} {:.0f}/s ({:.1f} us) (load {:.1f})\n", busy ? "busy" : "quiet", sessions,
                       r + 1, targets[k].name, f[k].per_second, f[k].cpu_us, load_average());
            std::fflush(stdout);
          }
        }
        load = std::max(load, load_average());
        if (f[0].per_second > 0) vs_limit.push_back(f[1].per_second / f[0].per_second);
        if (f[0].cpu_us > 0) cpu_vs_limit.push_back(f[1].cpu_us / f[0].cpu_us);
        if (f[3].per_second > 0) vs_node.push_back(f[1].per_second / f[3].per_second);
      }
      program.page(true);
      fmt::print(
          "{:<5} sessions {:>2}: limit {:7.0f}/s ({:5.1f} us)  program {:7.0f}/s ({:5.1f} us)  no page {:7.0f}/s "
          "({:5.1f} us)  node-opcua {:6.0f}/s ({:6.1f} us)  program/limit {:.2f}  CPU program/limit {:.2f}  "
          "program/node-opcua {:.1f}  (load {:.1f})\n",
          busy ? "busy" : "quiet", sessions, median(rate[0]), median(cpu[0]), median(rate[1]), median(cpu[1]),
          median(rate[2]), median(cpu[2]), median(rate[3]), median(cpu[3]), median(vs_limit), median(cpu_vs_limit),
          median(vs_node), load);
    }
  }
}

// ---- subscriptions ----

struct SubscriptionFigure {
  double notifications_per_s = 0;
  double cpu_us = 0;         // the program's CPU per notification
  double delivered = 0;      // notifications counted at the clients / those the sampling makes
  std::uint64_t faults = 0;  // answers that were not Publish responses, and gaps in sequence numbers
};

// `sessions` sessions of one subscription each with 200 items on the device's points, sampled
// and published every 100 ms; every sample is a notification. The clients keep three Publish
// requests in flight and acknowledge what they received. Measured for `seconds` after a warm-up.
SubscriptionFigure subscription_rate(const UaProgram& program, int sessions, int seconds, std::uint64_t* rss_with) {
  std::vector<NodeId> nodes;
  for (std::uint32_t k = 0; k < kBenchPoints; ++k) nodes.push_back(NodeId::numeric(1, kFirstPoint + k));
  std::vector<std::unique_ptr<UaSession>> clients;
  std::vector<std::uint32_t> subscriptions;
  for (int i = 0; i < sessions; ++i) {
    auto c = std::make_unique<UaSession>();
    const bool opened = c->open(program.port(), "anonymous");
    const std::uint32_t sub = opened ? c->create_subscription(100) : 0;
    if (sub == 0 || !c->create_items(sub, nodes, 100, 4)) {
      fmt::print(stderr, "subscription session {} failed\n", i);
      return {};
    }
    clients.push_back(std::move(c));
    subscriptions.push_back(sub);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> notifications{0}, faults{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      UaSession& c = *clients[static_cast<std::size_t>(i)];
      for (int k = 0; k < 3; ++k) (void)c.send_publish({});
      std::uint32_t last = 0;
      PublishResponse r;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!c.read_publish(r) || !r.header.service_result.is_good()) {
          if (!stop.load()) ++faults;
          break;
        }
        const auto seq = r.notification_message.sequence_number;
        std::uint64_t n = 0;
        for (const auto& data : r.notification_message.notification_data) {
          if (data.type_id != NodeId::numeric(0, type_ids::DataChangeNotification) || !data.body) continue;
          Reader in(*data.body);
          n += static_cast<std::uint64_t>(std::max(0, in.i32().value_or(0)));
        }
        notifications += n;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> acks;
        if (n > 0) {
          if (last != 0 && seq != last + 1) ++faults;
          last = seq;
          acks.emplace_back(r.subscription_id, seq);
        }
        if (!c.send_publish(acks)) break;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the first samples and messages settle
  const double cpu0 = program.program().cpu_s();
  const std::uint64_t n0 = notifications.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = program.program().cpu_s();
  const std::uint64_t n1 = notifications.load();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rss_with) *rss_with = rss_kib(program.pid());
  // Each thread stops at its next answer (one comes every 100 ms); then the sessions close.
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& c : clients) c->close();
  SubscriptionFigure f;
  const double got = static_cast<double>(n1 - n0);
  f.notifications_per_s = got / elapsed;
  f.cpu_us = got > 0 ? (cpu1 - cpu0) / got * 1e6 : 0;
  f.delivered = got / (static_cast<double>(sessions) * kBenchPoints * elapsed / 0.1);
  f.faults = faults.load();
  return f;
}

void subscription_figures() {
  // A program of its own: its memory before the sessions is that of a freshly started server.
  UaProgram program;
  if (!program.ok()) {
    fmt::print(stderr, "the program did not start\n");
    return;
  }
  // BENCH_NO_PAGE: without the events socket, to tell the page's share.
  if (std::getenv("BENCH_NO_PAGE")) program.page(false);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto rss_before = rss_kib(program.pid());
  constexpr int kSeconds = 10;
  // What the program spends with no session at all (device tick, relays, page): the floor under
  // every figure below.
  {
    const double cpu0 = program.program().cpu_s();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fmt::print("program without sessions: {:.1f} ms CPU per second{}\n", (program.program().cpu_s() - cpu0) / 2 * 1e3,
               std::getenv("BENCH_NO_PAGE") ? ", no page" : "");
  }
  fmt::print(
      "subscriptions: sessions x 200 items sampled and published every 100 ms, every sample a notification, {} s; "
      "a reference C server on this kind of machine: 1.5-2.7 us per notification\n",
      kSeconds);
  std::uint64_t rss_with = 0;
  for (int sessions : {10, 25, 50}) {
    const auto f = subscription_rate(program, sessions, kSeconds, sessions == 50 ? &rss_with : nullptr);
    fmt::print(
        "{:>2} sessions x 200: {:8.0f} notifications/s, {:5.2f} us CPU each, {:.4f} of the samples delivered, "
        "{} faults (load {:.1f})\n",
        sessions, f.notifications_per_s, f.cpu_us, f.delivered, f.faults, load_average());
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto rss_after = rss_kib(program.pid());
  fmt::print(
      "resident memory: {:.1f} MiB before, {:.1f} MiB with 50 x 200 items, {:.1f} MiB 10 s after they "
      "closed ({:.2f}x before)\n",
      static_cast<double>(rss_before) / 1024, static_cast<double>(rss_with) / 1024,
      static_cast<double>(rss_after) / 1024,
      rss_before ? static_cast<double>(rss_after) / static_cast<double>(rss_before) : 0.0);
}

// ---- sessions per second ----

double session_rate(std::uint16_t port, const std::string& policy, int clients) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        UaSession s;
        if (!s.open(port, policy)) {
          ++failed;
          continue;
        }
        s.close();
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(kRequestSeconds));
  stop = true;
  for (auto& t : threads) t.join();
  if (failed.load() != 0) fmt::print(stderr, "port {}: {} sessions failed to open\n", port, failed.load());
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void session_figures(const UaProgram& program, const NodeServer& node) {
  fmt::print(
      "sessions per second (Hello to ActivateSession, then CloseSession), 16 clients on our codec, {} s, "
      "{} rounds, medians\n",
      kRequestSeconds, rounds());
  for (bool busy : {false, true}) {
    std::vector<double> ours, theirs, ratio;
    for (int r = 0; r < rounds(); ++r) {
      BusyProcesses hogs(busy);
      ours.push_back(session_rate(program.port(), "anonymous", 16));
      theirs.push_back(node.pid ? session_rate(node.port, node.anonymous_policy, 16) : 0);
      if (theirs.back() > 0) ratio.push_back(ours.back() / theirs.back());
    }
    fmt::print("{:<5}: program {:7.0f}/s  node-opcua {:7.0f}/s  program/node-opcua {:.2f}  (load {:.1f})\n",
               busy ? "busy" : "quiet", median(ours), median(theirs), median(ratio), load_average());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--epoll-server") return run_epoll_server(argv[2]);
  const std::string only = argc > 1 ? argv[1] : "";
  fs::create_directories(kTmp);
  // The program under a read load for a while, its process id printed first: for a profiler.
  // `profile-limit` does the same with the limit, answering with the program's own response.
  if ((only == "profile" || only == "profile-limit") && argc == 4) {
    UaProgram program;
    // A program run under a profiler (valgrind) may take far longer to listen than UaProgram waits.
    for (int i = 0; i < 600 && !port_open(program.port()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::getenv("BENCH_NO_PAGE")) program.page(false);
    std::optional<velk::bench::OwnProcessServer> limit;
    ReadTarget target{"program",    program.port(), true, "anonymous", NodeId::numeric(1, kFirstPoint),
                      program.pid()};
    if (only == "profile-limit") {
      const auto response_file = write_read_response(program);
      if (!response_file) return 1;
      limit.emplace(std::vector<std::string>{"--epoll-server", response_file->string()});
      target = ReadTarget{"limit", limit->port(), false, "", NodeId::numeric(1, kFirstPoint), limit->pid()};
    }
    fmt::print("{} pid {}\n", target.name, target.pid);
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    // A session that would not open (a program slowed down by its profiler) is tried again after a
    // pause, and not for ever.
    int refused = 0;
    while (std::chrono::steady_clock::now() < until && refused < 30) {
      const auto f = read_rate(target, std::atoi(argv[2]));
      if (f.per_second == 0) {
        ++refused;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      refused = 0;
      fmt::print("{:.0f}/s {:.1f} us\n", f.per_second, f.cpu_us);
    }
    if (refused != 0) fmt::print(stderr, "{}: gave up after {} rounds without a session\n", target.name, refused);
    fs::remove_all(kTmp);
    return 0;
  }

  // The program under `sessions` subscriptions of 200 items for a while (rounds of 10 s), its
  // process id printed first: for a profiler.
  if (only == "profile-subscriptions" && argc == 4) {
    UaProgram program;
    if (!program.ok()) return 1;
    if (std::getenv("BENCH_NO_PAGE")) program.page(false);
    fmt::print("program pid {}\n", program.pid());
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    while (std::chrono::steady_clock::now() < until) {
      const auto f = subscription_rate(program, std::atoi(argv[2]), 10, nullptr);
      fmt::print("{:.0f}/s {:.2f} us {:.4f} delivered {} faults\n", f.notifications_per_s, f.cpu_us, f.delivered,
                 f.faults);
      std::fflush(stdout);
    }
    fs::remove_all(kTmp);
    return 0;
  }

  // The subscription load again and again, for what the program keeps between rounds: each round
  // 50 sessions x 200 items for `seconds`, closed, then 10 s of rest and the resident memory. The
  // process id comes first, then lines "round <k> closed" and "round <k> rested"; each round begins
  // when a line comes on standard input, so that a tool reads the heap between rounds (gdb,
  // heaptrack). `heap-rounds <rounds> <seconds>`.
  if (only == "heap-rounds" && argc == 4) {
    UaProgram program;
    if (!program.ok()) return 1;
    if (std::getenv("BENCH_NO_PAGE")) program.page(false);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fmt::print("program pid {}\nround 0 rested: {:.1f} MiB\n", program.pid(),
               static_cast<double>(rss_kib(program.pid())) / 1024);
    std::fflush(stdout);
    std::string line;
    for (int round = 1; round <= std::atoi(argv[2]) && std::getline(std::cin, line); ++round) {
      std::uint64_t rss_with = 0;
      const auto f = subscription_rate(program, 50, std::atoi(argv[3]), &rss_with);
      fmt::print("round {} closed\n", round);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      fmt::print("round {} rested: {:.1f} MiB ({:.1f} MiB with the sessions; {:.2f} us CPU each, {} faults)\n", round,
                 static_cast<double>(rss_kib(program.pid())) / 1024, static_cast<double>(rss_with) / 1024, f.cpu_us,
                 f.faults);
      std::fflush(stdout);
    }
    (void)std::getline(std::cin, line);
    fs::remove_all(kTmp);
    return 0;
  }

  // The program left alone for a while, its process id printed first: for `perf stat` of the CPU
  // it spends when nothing asks it anything. `idle <device 0|1> <page 0|1> <seconds>`: with or
  // without the benchmark's OPC UA device started, and the events socket connected or not.
  if (only == "idle" && argc == 5) {
    const bool device = std::atoi(argv[2]) != 0;
    const bool page = std::atoi(argv[3]) != 0;
    const std::uint16_t port = velk::bench::free_port();
    velk::bench::Program program;
    const bool ok = program.ok() && program.set_project("set_opcua_project", opcua_project(port)) &&
                    (!device || program.call("opcua_start_device", R"({"deviceId":"opc-bench"})")) &&
                    (!page || program.connect_events("brask:opcua:frame"));
    if (!ok) return 1;
    fmt::print("program pid {}\n", program.pid());
    std::fflush(stdout);
    const double cpu0 = program.cpu_s();
    const auto messages0 = program.messages();
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[4])));
    fmt::print("{:.2f} ms CPU/s, {} events\n", 1000 * (program.cpu_s() - cpu0) / std::atoi(argv[4]),
               program.messages() - messages0);
    fs::remove_all(kTmp);
    return 0;
  }

  // The program at rest: `rest <session 0|1> <seconds> [tick ms]` starts three devices of each
  // protocol (its demo device of each, copied on ports of its own; every project's tick at `tick
  // ms` when given), connects no page and, with `session` 1, opens one OPC UA session on the first
  // OPC UA device and leaves it idle. Its process id is printed first (for `perf stat -p`); after
  // the seconds, its CPU (/proc/<pid>/task/*/schedstat) and the times each thread went to sleep
  // (voluntary context switches: its wake-ups, without the preemptions of a loaded machine).
  if (only == "rest" && (argc == 4 || argc == 5)) {
    const bool with_session = std::atoi(argv[2]) != 0;
    const int seconds = std::max(1, std::atoi(argv[3]));
    const int tick_ms = argc == 5 ? std::atoi(argv[4]) : 0;
    velk::bench::Program program;
    if (!program.ok()) return 1;
    std::vector<std::uint16_t> taken;
    std::uint16_t ua_port = 0;
    for (const auto& proto : velk::bench::kProtocolCommands) {
      std::vector<std::uint16_t> ports;
      auto project = velk::bench::many_devices(program, proto, 3, ports, taken);
      if (project && tick_ms > 0) {
        for (const char* key : {"tick_interval_ms", "tickIntervalMs"})
          if (project->contains(key)) (*project)[key] = tick_ms;
      }
      if (!project || !program.set_project(proto.set, project->dump()) || !program.call(proto.start_all, "{}")) {
        fmt::print(stderr, "{}: the devices did not start\n", proto.name);
        return 1;
      }
      if (std::string_view(proto.id_prefix) == "ua") ua_port = ports.front();
    }
    UaSession session;
    if (with_session) {
      for (int i = 0; i < 100 && !port_open(ua_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!session.open(ua_port, "anonymous")) {
        fmt::print(stderr, "the OPC UA session did not open\n");
        return 1;
      }
    }
    fmt::print("program pid {}\n", program.pid());
    std::fflush(stdout);
    // Thread id -> {name, ns on CPU, times put on a CPU}.
    struct ThreadFigures {
      std::string name;
      std::uint64_t cpu_ns = 0;
      std::uint64_t runs = 0;
    };
    const auto threads = [&] {
      std::map<int, ThreadFigures> out;
      std::error_code ec;
      const auto dir = fs::path("/proc") / std::to_string(program.pid()) / "task";
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ThreadFigures f;
        std::ifstream(it->path() / "comm") >> f.name;
        std::ifstream(it->path() / "schedstat") >> f.cpu_ns;
        // Each time the thread went to sleep; preemptions (a loaded machine) are not counted.
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);)
          if (line.starts_with("voluntary_ctxt_switches:")) f.runs = std::stoull(line.substr(24));
        out[std::atoi(it->path().filename().c_str())] = f;
      }
      return out;
    };
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the starts' own work is over
    const auto before = threads();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = threads();
    double runs = 0;
    double cpu_ms = 0;
    for (const auto& [tid, f] : after) {
      const auto it = before.find(tid);
      const std::uint64_t r0 = it == before.end() ? 0 : it->second.runs;
      const std::uint64_t c0 = it == before.end() ? 0 : it->second.cpu_ns;
      if (f.runs == r0) continue;
      runs += static_cast<double>(f.runs - r0);
      cpu_ms += static_cast<double>(f.cpu_ns - c0) / 1e6;
      fmt::print("  {:>7} {:<16} {:6.2f} wake-ups/s {:6.3f} ms CPU/s\n", tid, f.name,
                 static_cast<double>(f.runs - r0) / seconds, static_cast<double>(f.cpu_ns - c0) / 1e6 / seconds);
    }
    fmt::print("rest ({} session, tick {}): {:.2f} ms CPU/s, {:.1f} wake-ups/s, load {:.1f}\n", with_session ? 1 : 0,
               tick_ms > 0 ? fmt::format("{} ms", tick_ms) : std::string("as in the demos"), cpu_ms / seconds,
               runs / seconds, load_average());
    fs::remove_all(kTmp);
    return 0;
  }

  if (only.empty() || only == "requests" || only == "sessions") {
    UaProgram program;
    NodeServer node;
    if (!program.ok()) {
      fmt::print(stderr, "the program did not start\n");
      return 1;
    }
    if (only != "sessions") read_figures(program, node);
    if (only != "requests") session_figures(program, node);
  }
  if (only.empty() || only == "subscriptions") subscription_figures();
  if (only == "requests" || only == "subscriptions") {
    fs::remove_all(kTmp);
    return 0;
  }

  // Session establishment through node-opcua's client and the memory of idle sessions, against
  // this process's own server.
  auto server_pair =
      velk::security::pki::generate("urn:velk:bench:server", std::vector<std::string>{"localhost"}).value();
  auto client_pair =
      velk::security::pki::generate("urn:velk:bench:client", std::vector<std::string>{"localhost"}).value();
  const auto cert = write_der("client.der", client_pair.cert_der);
  const auto key = write_der("client.key", client_pair.key_der);
  auto private_key = velk::security::RsaPrivateKey::from_pkcs8_der(server_pair.key_der).value();
  auto creds = opcua::security::validate_application_credentials(server_pair.cert_der, private_key).value();
  auto secured = ChannelSecurity::create(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, creds,
                                         client_pair.cert_der)
                     .value();
  OurServer ours_none(std::nullopt), ours_secured(secured);
  NodeServer node;
  const Target targets[] = {{"velk", ours_none.port, ours_secured.port}, {"node-opcua", node.port, node.port}};
  fmt::print("session establishment, Hello to ActivateSession, node-opcua client, {} s per figure\n", kSeconds);
  for (bool sec : {false, true}) {
    for (int clients : {1, 16}) {
      double figures[2];
      for (int i = 0; i < 2; ++i) figures[i] = rate(targets[i], sec, clients, cert, key);
      fmt::print("{:<32} clients {:>2}: velk {:8.1f}/s  node-opcua {:8.1f}/s  ratio {:.2f}\n",
                 sec ? "Basic256Sha256 SignAndEncrypt" : "None", clients, figures[0], figures[1],
                 figures[1] > 0 ? figures[0] / figures[1] : 0.0);
    }
  }
  const double ours_kib = memory_per_session(::getpid(), ours_none.port);
  const double node_kib = node.pid ? memory_per_session(node.pid, node.port) : 0;
  fmt::print("memory per idle session ({} sessions, None): velk {:.1f} KiB  node-opcua {:.1f} KiB  ratio {:.4f}\n",
             kHeld, ours_kib, node_kib, node_kib > 0 ? ours_kib / node_kib : 0.0);
  fs::remove_all(kTmp);
  return 0;
}
