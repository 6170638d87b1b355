// OPC UA over sockets, our server beside node-opcua's server in the same run:
// - requests per second of Read (one Double value) and Browse (the Server object) with 1 and 16
//   sessions (policy None), driven by a client on our own codec, next to the limit: a plain server,
//   one thread per connection, answering every request with the same pre-encoded response; with the
//   server's CPU time per request;
// - session establishment (Hello to ActivateSession) and memory per idle session, driven by
//   node-opcua's client (protocols/opcua-v2/peers/session_bench.js).
// `bench_opcua_server requests` or `bench_opcua_server sessions` runs one half. Prints one line per
// figure and the ratios.
#include "loopback.hpp"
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>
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

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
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

Buffer read_request(const NodeId& token) {
  Buffer b;
  binary::write_ns0_numeric(b, type_ids::ReadRequest);
  (void)header_for(token).encode(b);
  binary::put<double>(b, 0);
  binary::put<std::uint32_t>(b, 2);  // neither timestamp
  binary::put<std::int32_t>(b, 1);
  (void)binary::write_node_id(b, NodeId::numeric(1, 1));
  binary::put<std::uint32_t>(b, 13);
  (void)binary::write_string(b, String{});
  (void)binary::write_qualified_name(b, {});
  return b;
}

Buffer browse_request(const NodeId& token) {
  Buffer b;
  binary::write_ns0_numeric(b, type_ids::BrowseRequest);
  (void)header_for(token).encode(b);
  (void)binary::write_node_id(b, NodeId{});  // no view
  binary::put<std::int64_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);  // no limit per node
  binary::put<std::int32_t>(b, 1);
  (void)binary::write_node_id(b, NodeId::numeric(0, node_ids::Server));
  binary::put<std::uint32_t>(b, 0);  // forward
  (void)binary::write_node_id(b, NodeId::numeric(0, node_ids::HierarchicalReferences));
  binary::put<std::uint8_t>(b, 1);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, 0x3F);
  return b;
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

 private:
  int fd_ = -1;
  std::uint32_t channel_ = 0;
  std::uint32_t token_ = 0;
  std::uint32_t next_ = 1;
  NodeId auth_;
};

// The limit: one thread per connection reads each request frame and writes the same bytes back as
// its answer, the response captured from our server.
class PlainServer {
 public:
  explicit PlainServer(Frame response) : response_(std::move(response)) {
    listen_fd_ = velk::bench::listen_loopback(port, 64);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        workers_.emplace_back([this, fd] {
          Frame request;
          while (read_frame(fd, request) && send_all(fd, response_)) {
          }
          ::close(fd);
        });
      }
    });
  }
  ~PlainServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port = 0;

 private:
  Frame response_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

double cpu_seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }
double process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// utime + stime of another process, in seconds.
double child_cpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(s.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct RequestFigure {
  double per_second = 0;
  double server_cpu_us = 0;  // server CPU time per request
};

// `sessions` clients, each its own thread and session, send the request for kRequestSeconds.
RequestFigure request_rate(std::uint16_t port, bool handshake, const std::string& anonymous_policy,
                           const std::function<Buffer(const NodeId&)>& make, int sessions, pid_t other_process) {
  std::vector<std::unique_ptr<UaSession>> clients;
  std::vector<Frame> requests;
  for (int i = 0; i < sessions; ++i) {
    auto c = std::make_unique<UaSession>();
    if (!(handshake ? c->open(port, anonymous_policy) : c->attach(port))) {
      fmt::print(stderr, "session {} failed to open on port {}\n", i, port);
      return {};
    }
    requests.push_back(c->prepare(make));
    clients.push_back(std::move(c));
  }
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::int64_t> client_cpu_ns{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      Frame answer;
      std::uint64_t n = 0;
      while (!go.load()) std::this_thread::yield();
      timespec t0{}, t1{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      while (!stop.load(std::memory_order_relaxed)) {
        if (!clients[i]->repeat(requests[i], answer)) break;
        ++n;
      }
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      done += n;
      client_cpu_ns += static_cast<std::int64_t>((cpu_seconds(t1) - cpu_seconds(t0)) * 1e9);
    });
  }
  const double cpu0 = other_process ? child_cpu(other_process) : process_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(kRequestSeconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu1 = other_process ? child_cpu(other_process) : process_cpu();
  // In-process servers share the process with the client threads: their CPU time is taken out.
  const double server_cpu = (cpu1 - cpu0) - (other_process ? 0.0 : static_cast<double>(client_cpu_ns.load()) / 1e9);
  const double n = static_cast<double>(done.load());
  return {n / elapsed, n > 0 ? server_cpu / n * 1e6 : 0};
}

void request_figures(std::uint16_t ours, std::uint16_t node_port, pid_t node_pid, const std::string& node_policy) {
  struct Op {
    const char* name;
    std::function<Buffer(const NodeId&)> make;
  };
  const Op ops[] = {{"Read one Double", read_request}, {"Browse the Server object", browse_request}};
  fmt::print(
      "requests per second, policy None, one request in flight per session, client on our codec, {} s per figure\n",
      kRequestSeconds);
  for (const auto& op : ops) {
    // The plain server's answer: the very response our server gives.
    Frame response;
    {
      UaSession probe;
      if (!probe.open(ours, "anonymous")) {
        fmt::print(stderr, "cannot open a session on our server\n");
        return;
      }
      auto request = probe.prepare(op.make);
      if (!probe.repeat(request, response)) return;
    }
    PlainServer plain(response);
    for (int sessions : {1, 16}) {
      const auto limit = request_rate(plain.port, false, "", op.make, sessions, 0);
      const auto velk = request_rate(ours, true, "anonymous", op.make, sessions, 0);
      const auto node =
          node_pid ? request_rate(node_port, true, node_policy, op.make, sessions, node_pid) : RequestFigure{};
      fmt::print(
          "{:<26} sessions {:>2}: limit {:9.0f}/s  velk {:9.0f}/s ({:5.1f} us CPU)  node-opcua {:8.0f}/s "
          "({:6.1f} us CPU)  velk/limit {:.2f}  velk/node-opcua {:.1f}\n",
          op.name, sessions, limit.per_second, velk.per_second, velk.server_cpu_us, node.per_second, node.server_cpu_us,
          limit.per_second > 0 ? velk.per_second / limit.per_second : 0.0,
          node.per_second > 0 ? velk.per_second / node.per_second : 0.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  fs::create_directories(kTmp);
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

  // node-opcua's server: one port with both endpoints.
  const std::uint16_t node_port = static_cast<std::uint16_t>(40000 + ::getpid() % 20000);
  json node_job = {{"port", node_port}, {"pki", (kTmp / "node-server").string()}, {"maxSessions", 4 * kHeld}};
  FILE* node_server =
      popen((node_cmd("bench_server.js", node_job) + " > " + (kTmp / "node-server.out").string()).c_str(), "w");
  for (int i = 0; i < 600 && !port_open(node_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pid_t node_pid = 0;
  std::string node_policy = "anonymous";
  for (int i = 0; i < 100 && node_pid == 0; ++i) {
    std::ifstream in(kTmp / "node-server.out");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (auto at = s.find('{'); at != std::string::npos) {
      const auto ready = json::parse(s.substr(at), nullptr, false);
      // The line may still be half written: it is read again on the next turn.
      if (!ready.is_discarded()) {
        node_pid = ready.value("pid", 0);
        node_policy = ready.value("anonymousPolicyId", node_policy);
      }
    }
    if (node_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  if (only != "sessions") request_figures(ours_none.port, node_port, node_pid, node_policy);
  if (only == "requests") {
    pclose(node_server);
    fs::remove_all(kTmp);
    return 0;
  }

  const Target targets[] = {{"velk", ours_none.port, ours_secured.port}, {"node-opcua", node_port, node_port}};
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
  const double node_kib = node_pid ? memory_per_session(node_pid, node_port) : 0;
  fmt::print("memory per idle session ({} sessions, None): velk {:.1f} KiB  node-opcua {:.1f} KiB  ratio {:.4f}\n",
             kHeld, ours_kib, node_kib, node_kib > 0 ? ours_kib / node_kib : 0.0);
  pclose(node_server);
  fs::remove_all(kTmp);
  return 0;
}
