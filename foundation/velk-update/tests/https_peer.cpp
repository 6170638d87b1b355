/*
 * Provides real network peers on loopback for the updater's tests, together with the certificates,
 * payload bytes and environment changes they need. A test can make an authority first and hand it
 * to the HTTPS peer, which has its certificate issued before nginx starts, since the serving
 * script would otherwise make its own. Files then go in below the peer's www folder, and requests
 * are read back from its access log. The relay takes the peer's port as its target and passes the
 * encrypted bytes on without looking into them, counting those from the server against a budget.
 * Processes, sockets, the relay's thread and the temporary folder are released by destructors.
 */
#include "https_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace velk::update::testing {

namespace {

// Port 0 asks the kernel to choose a free port when the address is bound.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts on the
// port.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binds to port 0 and reads the number the kernel chose back through getsockname. The caller owns
// the returned listening descriptor.
int listen_any(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_any(port));
  return port;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> d{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return hex_digest(d);
}

std::string package_bytes(std::size_t n) {
  std::string s(n, '\0');
  // The state must not start at zero: shifts and xors would keep it there and every byte would be
  // zero. With a fixed start the bytes are the same in each run, and a shorter package is a prefix
  // of a longer one.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

ScopedEnv::~ScopedEnv() {
  // Undone newest first, because one name may be saved more than once. If PATH goes from A to B to
  // C, the saved values are A and B; restoring B and then A ends at A, while the other order would
  // leave B.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const char* name) {
  const char* old = std::getenv(name);
  // Keeps a variable that was unset (nullopt) apart from one that was set to an empty string. The
  // value is copied because the pointer from getenv may not survive the setenv that follows.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const char* name, const std::string& value) {
  remember(name);
  ::setenv(name, value.c_str(), 1);
}

void ScopedEnv::unset(const char* name) {
  remember(name);
  ::unsetenv(name);
}

namespace {

// Runs the openssl tool with `args` (each quoted); throws when it fails.
void openssl(const std::vector<std::string>& args) {
  std::string cmd = "openssl";
  // Single quotes keep the shell from splitting or expanding an argument, so an argument must not
  // hold a single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
}

}  // namespace

TestCa::TestCa(const fs::path& dir, const std::string& name)
    : dir_(dir), cert_(dir / (name + "-ca.pem")), key_(dir / (name + "-ca.key")) {
  fs::create_directories(dir_);
  // The key is written without a passphrase (-nodes), so that issue() can sign with it unattended.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
           "/CN=velk test CA " + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", key_.string(), "-out", cert_.string()});
}

// Works in two steps: a new key with a signing request, then the authority's signature over that
// request. The .csr and .ext files stay beside the certificate.
void TestCa::issue(const fs::path& cert, const fs::path& key) const {
  const fs::path request = cert.string() + ".csr";
  const fs::path extensions = cert.string() + ".ext";
  std::ofstream(extensions) << "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n";
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
           "/CN=127.0.0.1", "-keyout", key.string(), "-out", request.string()});
  openssl({"x509", "-req", "-in", request.string(), "-CA", cert_.string(), "-CAkey", key_.string(), "-set_serial", "1",
           "-days", "2", "-extfile", extensions.string(), "-out", cert.string()});
}

HttpsPeer::HttpsPeer(const TestCa* issuer) {
  // mkdtemp replaces the six X in place, so afterwards the string holds the name of the folder it
  // made.
  std::string tmpl = (fs::temp_directory_path() / "velk-https-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  www_ = root_ / "www";
  // The serving script makes a self-signed certificate only when none is there.
  if (issuer != nullptr) issuer->issue(root_ / "cert.pem", root_ / "key.pem");
  // A port free when chosen may be taken by another process before nginx binds it: nginx then
  // ends, while a connection to the port would reach whoever holds it. So only nginx's pid file,
  // written once it listens, tells that it serves; a port lost meanwhile is chosen again.
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    const std::string script = VELK_UPDATE_SERVE_SCRIPT;
    const std::string port = std::to_string(port_);
    std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(root_.c_str()), const_cast<char*>(port.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start nginx");
    pid_ = pid;  // the script execs nginx
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool lost_port = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns 0 while the process runs. Once it has been reaped its id may be reused, so
      // pid_ is cleared and the destructor will not signal it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream log(root_ / "error.log");
        std::stringstream text;
        text << log.rdbuf();
        // Attempts 1 to 4 may choose another port; a port lost on the fifth is reported as a
        // failure.
        if (attempt < 5 && text.str().find("Address already in use") != std::string::npos) {
          lost_port = true;
          break;
        }
        throw std::runtime_error("nginx (from the bootstrap's packages) did not start: " + text.str());
      }
      std::ifstream pid_file(root_ / "nginx.pid");
      int written = 0;
      // An empty or half-written pid file fails this test, as 123 read from 12345 would, and is
      // read again 20 ms later.
      if (pid_file >> written && written == pid_) {
        if (const int fd = connect_to(port_); fd >= 0) {
          ::close(fd);
          return;
        }
      }
      ::usleep(20'000);
    }
    if (!lost_port) {
      // A constructor that throws runs no destructor: the nginx it started is stopped here.
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("nginx did not listen within 30 s");
    }
    // Otherwise the next attempt could take the old "Address already in use" line for its own.
    fs::remove(root_ / "error.log");
  }
}

HttpsPeer::~HttpsPeer() {
  // The check matters because kill with -1 would signal every process this user may signal. nginx
  // is waited for before its folder is removed, so it no longer writes there.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string HttpsPeer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

Settings HttpsPeer::settings(std::chrono::milliseconds read) const {
  Settings s;
  s.default_base = base();
  s.ca_file = ca_file();
  s.check.read = read;
  s.download.read = read;
  s.check.connect = std::chrono::seconds(5);
  s.download.connect = std::chrono::seconds(5);
  return s;
}

void HttpsPeer::put(const std::string& relative, std::string_view content) const {
  const fs::path p = www_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string HttpsPeer::access_log() const {
  std::ifstream log(root_ / "access.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

bool HttpsPeer::logged(std::string_view needle, std::chrono::milliseconds within) const {
  // Watched before the first look, so that a line written in between still wakes the wait.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot watch the access log");
  // The folder is watched instead of the log, which may not exist yet.
  if (::inotify_add_watch(fd, root_.c_str(), IN_MODIFY | IN_CREATE) < 0) {
    ::close(fd);
    throw std::runtime_error("cannot watch the access log");
  }
  const auto deadline = std::chrono::steady_clock::now() + within;
  bool found = false;
  for (;;) {
    if (access_log().find(needle) != std::string::npos) {
      found = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the search, so the log gets one last look after the final wait, and one look
    // even when `within` is zero.
    if (left.count() <= 0) break;
    // The cast above drops fractions, so one millisecond is added: 12.7 ms left becomes 12 and
    // waits 13, instead of waking early.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    std::array<char, 4096> events{};
    // Empties the queue, since events left unread would make the next poll return at once.
    while (::read(fd, events.data(), events.size()) > 0) {
    }
  }
  ::close(fd);
  return found;
}

TcpRelay::TcpRelay(std::uint16_t target, std::uint64_t budget, Mode mode)
    : target_(target), budget_(budget), mode_(mode) {
  listener_ = listen_any(port_);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  (void)!::write(wake_[1], "x", 1);
  // The byte written to the pipe ends the thread's unlimited poll. Joining comes before the
  // closes, so the loop never works on a closed descriptor.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TcpRelay::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TcpRelay::run() {
  struct Pair {
    int client;
    int server;
    std::uint64_t sent = 0;
    bool held = false;
  };
  std::vector<Pair> pairs;
  char buf[16384];
  for (;;) {
    // The order is fixed: wake pipe, listener, then two entries per pair. Pair 1 therefore has its
    // client at index 4 and its server at index 5.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& p : pairs) {
      // With no events requested, poll reports just errors and hang-ups, so waiting data does not
      // wake the loop for a held pair.
      fds.push_back({p.client, static_cast<short>(p.held ? 0 : POLLIN), 0});
      fds.push_back({p.server, static_cast<short>(p.held ? 0 : POLLIN), 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int s = c >= 0 ? connect_to(target_) : -1;
      if (s >= 0) {
        pairs.push_back({c, s});
      } else if (c >= 0) {
        ::close(c);
      }
      continue;  // the pair list changed: poll again
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto& p = pairs[i];
      const auto& cfd = fds[2 + 2 * i];
      const auto& sfd = fds[3 + 2 * i];
      bool closed = false;
      if (cfd.revents) {
        const auto n = ::read(p.client, buf, sizeof buf);
        closed = n <= 0 || ::write(p.server, buf, n) != n;
      }
      if (!closed && sfd.revents) {
        auto n = ::read(p.server, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
        } else {
          // `sent` never exceeds the budget, so this cannot wrap. With a budget of 100000 and
          // 98304 bytes sent, a read of 16384 has room for 1696: those are passed, the rest is
          // dropped, and the limit is reached.
          const auto room = budget_ - p.sent;
          const auto pass = static_cast<std::uint64_t>(n) < room ? static_cast<std::uint64_t>(n) : room;
          if (pass > 0 && ::write(p.client, buf, pass) != static_cast<ssize_t>(pass)) closed = true;
          p.sent += pass;
          if (p.sent >= budget_) {
            if (mode_ == Mode::Cut)
              closed = true;
            else
              p.held = true;
          }
        }
      }
      if (closed) {
        ::close(p.client);
        ::close(p.server);
        // Marked here and erased after the loop, because erasing at once would shift later pairs
        // away from their entries in `fds`.
        p.client = p.server = -1;
      }
    }
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
  }
  for (auto& p : pairs) {
    ::close(p.client);
    ::close(p.server);
  }
}

}  // namespace velk::update::testing
