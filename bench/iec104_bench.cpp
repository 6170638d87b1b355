// IEC 104 station server against the limits of the loopback, measured in the same run, with
// masters on blocking sockets that parse every APDU and acknowledge every w-th I frame with an S
// frame, as standard masters do.
//
//   GI:           activation to termination at the master, station of 10,000 single points, served
//                 by, in turn: the k-obeying writer (a plain socket program sending the same APDU
//                 bytes whenever the k window allows: the limit of a station that obeys the window),
//                 the plain writer (the same bytes at once, no window), the station in this process
//                 (bare, and with every APDU published as a frame record and described for one
//                 listener), and the program as users run it (brask-one-app in browser mode, the
//                 station started through the command API, one events WebSocket client connected).
//   spontaneous:  updates per second delivered to each of 1 and 16 masters while a producer sets
//                 points as fast as the slowest master takes them (it stays at most kAhead updates
//                 ahead, so nothing is dropped and the figure is the sustained delivery rate),
//                 against the plain writer.
// Each case runs with the window the simulator uses (k = 12, w = 8) and with a wide one, which
// shows the session's own cost rather than the acknowledgement round trips.
#include "loopback.hpp"
#include "program.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/spawn.hpp"
#include "velk/iec104/server.hpp"
#include "velk/iec104sim/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace velk;
using namespace velk::iec104;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

int connect_to(std::uint16_t port) {
  const int fd = velk::bench::connect_loopback(port);
  if (fd < 0) std::abort();
  return fd;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto s = ::send(fd, p, n, MSG_NOSIGNAL);
    if (s <= 0) return false;
    p += s;
    n -= static_cast<std::size_t>(s);
  }
  return true;
}

// The master's side: parses APDUs, acknowledges every w-th I frame, hands each I frame to `on_i`
// (which returns true to stop). Stops also after `idle` without data.
struct Reader {
  int fd;
  std::uint16_t w;
  Bytes buf = Bytes(1 << 16);
  std::size_t have = 0;
  std::uint16_t nr = 0;
  std::uint16_t unacked = 0;
  Clock::time_point last_rx{};
  // When set: the time of every recv() that brought octets, and of every acknowledgement sent.
  std::vector<Clock::time_point>* rx_times = nullptr;
  std::vector<Clock::time_point>* ack_times = nullptr;

  template <class F>
  void run(F on_i, std::chrono::milliseconds idle = 500ms) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) return;
      const auto got = ::recv(fd, buf.data() + have, buf.size() - have, 0);
      if (got <= 0) return;
      last_rx = Clock::now();
      if (rx_times) rx_times->push_back(last_rx);
      have += static_cast<std::size_t>(got);
      std::size_t at = 0;
      bool stop = false;
      while (!stop && have - at >= 2 && have - at >= buf[at + 1] + 2u) {
        const std::uint8_t* f = buf.data() + at;
        const std::size_t len = f[1] + 2u;
        if ((f[2] & 1) == 0) {
          nr = static_cast<std::uint16_t>((((f[2] | f[3] << 8) >> 1) + 1) % kSeqModulo);
          if (++unacked >= w) {
            Bytes s;
            append_s_frame(s, nr);
            // Stamped before the send: a server woken on this core runs inside it.
            if (ack_times) ack_times->push_back(Clock::now());
            send_all(fd, s.data(), s.size());
            unacked = 0;
          }
          stop = on_i(std::span<const std::uint8_t>(f, len));
        } else if (f[2] == 0x43) {
          const std::uint8_t con[] = {0x68, 4, 0x83, 0, 0, 0};
          send_all(fd, con, sizeof con);
        }
        at += len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
      if (stop) return;
    }
  }
};

void start_dt(int fd) {
  const std::uint8_t act[] = {0x68, 4, 0x07, 0, 0, 0};
  send_all(fd, act, sizeof act);
  std::uint8_t con[6];
  if (::recv(fd, con, sizeof con, MSG_WAITALL) != 6) std::abort();
}

// BENCH_GLOBAL: the master asks every station (common address 0xFFFF) instead of the station's own.
Bytes gi_activation() {
  const std::uint16_t common_addr = std::getenv("BENCH_GLOBAL") != nullptr ? 0xFFFF : 1;
  Asdu a{100, false, cot::kActivation, false, false, 0, common_addr, {{0, element::Interrogation{20}, std::nullopt}}};
  Bytes f(kApciSize);
  auto body = *a.encode();
  write_i_header(f.data(), 0, 0, body.size());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

bool is_gi_end(std::span<const std::uint8_t> f) { return f.size() > 8 && f[6] == 100 && (f[8] & 0x3F) == 10; }

// A listener whose connections get `frames` written one send() each once the peer has sent
// `wait_for` octets; what the peer sends afterwards is read and dropped.
class PlainWriter {
 public:
  PlainWriter() { fd_ = velk::bench::listen_loopback(port_); }
  ~PlainWriter() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Serves `n` connections at once; returns when they have all been written.
  std::thread serve(int n, const std::vector<Bytes>& frames, std::size_t wait_for) {
    return std::thread([this, n, &frames, wait_for] {
      std::vector<std::thread> writers;
      for (int i = 0; i < n; ++i) {
        int c = ::accept(fd_, nullptr, nullptr);
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        writers.emplace_back([c, &frames, wait_for] {
          Bytes first(wait_for);
          if (wait_for && ::recv(c, first.data(), wait_for, MSG_WAITALL) != static_cast<ssize_t>(wait_for)) return;
          std::atomic<bool> done{false};
          std::thread drain([c, &done] {
            std::uint8_t b[4096];
            while (!done) {
              pollfd p{c, POLLIN, 0};
              if (::poll(&p, 1, 50) > 0 && ::recv(c, b, sizeof b, 0) <= 0) break;
            }
          });
          for (const auto& f : frames) send_all(c, f.data(), f.size());
          std::this_thread::sleep_for(100ms);
          done = true;
          drain.join();
          ::close(c);
        });
      }
      for (auto& t : writers) t.join();
    });
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

struct Fixture {
  std::shared_ptr<Station> station;
  async::CancellationToken token;
  async::JoinHandle task;
  std::uint16_t port = 0;

  Fixture(std::size_t points, LinkParams params, std::size_t capacity = kChangeCapacity) {
    StationConfig c;
    for (std::uint32_t i = 0; i < points; ++i)
      c.points.push_back({1 + static_cast<std::uint32_t>(i), PointKind::Single, 0, false});
    c.change_capacity = capacity;
    station = *Station::create(c);
    auto server = async::block_on(Iec104Server::bind(0, params, "127.0.0.1"));
    if (!server) std::abort();
    port = server->port();
    task =
        async::spawn([](Iec104Server s, std::shared_ptr<Station> st, async::CancellationToken t) -> async::Task<void> {
          (void)co_await s.run(std::move(st), std::move(t));
        }(std::move(*server), station, token));
  }
  ~Fixture() {
    token.cancel();
    async::block_on(task.join());
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The frame records of the program: the sessions publish every APDU, described as the simulator
// describes it into a frame channel, which one listener takes as the application's relay does:
// everything there, then a pause of 10 ms.
struct FrameRecords {
  async::JoinHandle listener;
  explicit FrameRecords(LinkParams& params) {
    auto events = async::broadcast<iec104sim::IecFrameEvent>(
                      iec104sim::kFrameCapacity, async::frame_ring_bound<iec104sim::IecFrameEvent>())
                      .first;
    listener = async::spawn([](async::BroadcastReceiver<iec104sim::IecFrameEvent> rx) -> async::Task<void> {
      for (;;) {
        co_await rx.ready();
        for (;;) {
          auto taken = rx.drain([](const iec104sim::IecFrameEvent&) {}, 1024);
          if (taken) continue;
          if (taken.error().kind == async::RecvError::Closed) co_return;
          if (taken.error().kind == async::RecvError::Empty) break;
        }
        co_await async::sleep(10ms);
      }
    }(events.subscribe()));
    auto device = std::make_shared<iec104sim::Iec104SimDevice>();
    device->id = "bench";
    params.frame_sink = sim::described_frames<iec104sim::Iec104Traits>(std::move(device), events);
  }
  ~FrameRecords() { listener.abort(); }
};

// The limit of a station that obeys the k window: a plain socket program that sends the same
// pre-encoded I frames (one send() for all the window allows) whenever the window allows, and
// otherwise blocks in recv() for the master's acknowledgements. Nothing in it is protocol logic but
// the window: what a station spends beyond it is its own.
class WindowWriter {
 public:
  WindowWriter() { fd_ = velk::bench::listen_loopback(port_); }
  ~WindowWriter() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // Serves one master on a thread of its own: answers its STARTDT act, reads `wait_for` octets
  // (the activation), then writes `frames` as the window of `k` allows.
  std::thread serve(const std::vector<Bytes>& frames, std::size_t wait_for, std::uint16_t k) {
    return std::thread(
        [this, all = Frames(frames), wait_for, k] { serve_one(::accept(fd_, nullptr, nullptr), all, wait_for, k); });
  }

  // The frames back to back, with the end of each.
  struct Frames {
    Bytes all;
    std::vector<std::size_t> ends;
    explicit Frames(const std::vector<Bytes>& frames) {
      for (const auto& f : frames) {
        all.insert(all.end(), f.begin(), f.end());
        ends.push_back(all.size());
      }
    }
  };

  static void serve_one(int c, const Frames& frames, std::size_t wait_for, std::uint16_t k) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint8_t startdt[6];
    const std::uint8_t con[] = {0x68, 4, 0x0B, 0, 0, 0};
    Bytes first(wait_for);
    if (::recv(c, startdt, sizeof startdt, MSG_WAITALL) == 6 && send_all(c, con, sizeof con) &&
        ::recv(c, first.data(), wait_for, MSG_WAITALL) == static_cast<ssize_t>(wait_for)) {
      const std::size_t n = frames.ends.size();
      std::size_t sent = 0;
      std::size_t acked = 0;
      Bytes in(4096);
      std::size_t have = 0;
      while (sent < n) {
        if (sent - acked < k) {
          const std::size_t upto = std::min(n, acked + k);
          const std::size_t from = sent == 0 ? 0 : frames.ends[sent - 1];
          send_all(c, frames.all.data() + from, frames.ends[upto - 1] - from);
          sent = upto;
          continue;
        }
        const auto got = ::recv(c, in.data() + have, in.size() - have, 0);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
        std::size_t at = 0;
        while (have - at >= 2 && have - at >= in[at + 1] + 2u) {
          const std::uint8_t* f = in.data() + at;
          if ((f[2] & 0x03) == 0x01) acked = static_cast<std::size_t>((f[4] | f[5] << 8) >> 1);
          at += f[1] + 2u;
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
      }
      // The master closes once it has the termination; its last acknowledgements are dropped.
      std::uint8_t b[4096];
      while (::recv(c, b, sizeof b, 0) > 0) {
      }
    }
    ::close(c);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The k-obeying writer in a process of its own (this program started with --window-writer), as the
// program is: on this kind of virtual machine a switch between the threads of two processes costs
// much more than one inside a process, and the program pays it on every acknowledgement.
class WindowWriterProcess {
 public:
  WindowWriterProcess(const std::vector<Bytes>& frames, std::size_t wait_for, std::uint16_t k)
      : path_(write_frames(frames)),
        server_({"--window-writer", path_.string(), std::to_string(wait_for), std::to_string(k)}) {}
  ~WindowWriterProcess() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  bool ok() const { return server_.ok(); }
  std::uint16_t port() const { return server_.port(); }

 private:
  static std::filesystem::path write_frames(const std::vector<Bytes>& frames) {
    auto path = std::filesystem::temp_directory_path() / fmt::format("iec104-bench-frames-{}", ::getpid());
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames)
      out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    return path;
  }
  std::filesystem::path path_;
  velk::bench::OwnProcessServer server_;
};

// The child's side: serves masters one after the other until its input closes.
int run_window_writer(const char* path, std::size_t wait_for, std::uint16_t k) {
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> frames;
  for (std::size_t at = 0; at + 2 <= bytes.size(); at += bytes[at + 1] + 2u)
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + bytes[at + 1] + 2u));
  const WindowWriter::Frames all(frames);
  WindowWriter w;
  std::printf("%u\n", static_cast<unsigned>(w.port()));
  std::fflush(stdout);
  // Serves until the parent closes its input.
  for (;;) {
    pollfd p[2] = {{w.fd(), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return 0;
    if (p[0].revents != 0) WindowWriter::serve_one(::accept(w.fd(), nullptr, nullptr), all, wait_for, k);
  }
}

// One interrogation as a master runs it: STARTDT, the activation, every APDU read and every w-th
// acknowledged, until the termination. The time runs from the activation to the termination's
// arrival; `keep` collects the I frames.
struct GiTimes {
  double total_us = 0;
  double first_us = 0;         // the activation to the first frame
  double start_us = 0;         // the connect() to the STARTDT confirmation's arrival (before the timed part)
  double round_trip_us = 0;    // median time for 8 frames once the window turns over
  double longest_us = 0;       // the longest wait between two frames after the first
  std::size_t longest_at = 0;  // the index of the frame that ended it
  // The whole split after the first frame: each later read's wait since the acknowledgement that
  // preceded it (the server's turn; the whole wait when none did), and the master's own time from
  // a read to its acknowledgement.
  double first_data_us = 0;    // the activation to the first data frame
  double turns_us = 0;         // the server's turns, summed
  double master_us = 0;        // the master's own time, summed
  double turn_us = 0;          // the median turn
  double longest_turn_us = 0;  // the longest turn
  double tail_us = 0;          // the last data frame to the termination
  double reads = 0;            // recv() calls that brought octets
  std::vector<double> turns;   // each turn, in order
};

GiTimes master_gi(std::uint16_t port, std::uint16_t w, std::vector<Bytes>* keep = nullptr) {
  static const Bytes act = gi_activation();
  const auto connecting = Clock::now();
  int fd = connect_to(port);
  start_dt(fd);
  const auto started = Clock::now();
  Reader r{fd, w};
  std::vector<Clock::time_point> at, rx, acks;
  at.reserve(256);
  rx.reserve(256);
  acks.reserve(64);
  r.rx_times = &rx;
  r.ack_times = &acks;
  const auto t0 = Clock::now();
  send_all(fd, act.data(), act.size());
  r.run([&](std::span<const std::uint8_t> f) {
    at.push_back(Clock::now());
    if (keep) keep->emplace_back(f.begin(), f.end());
    return is_gi_end(f);
  });
  ::close(fd);
  const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  GiTimes t;
  t.start_us = us(started - connecting);
  t.total_us = us(r.last_rx - t0);
  if (at.empty()) return t;
  t.first_us = us(at.front() - t0);
  std::vector<double> eights;
  for (std::size_t k = 20; k < at.size(); k += 8) eights.push_back(us(at[k] - at[k - 8]));
  if (!eights.empty()) t.round_trip_us = median(eights);
  for (std::size_t k = 1; k < at.size(); ++k) {
    const double gap = us(at[k] - at[k - 1]);
    if (gap > t.longest_us) {
      t.longest_us = gap;
      t.longest_at = k;
    }
  }
  if (at.size() > 1) t.first_data_us = us(at[1] - t0);
  if (at.size() > 2) t.tail_us = us(at.back() - at[at.size() - 2]);
  t.reads = static_cast<double>(rx.size());
  std::vector<double>& turns = t.turns;
  auto ack = acks.begin();
  for (std::size_t i = 1; i < rx.size(); ++i) {
    // The last acknowledgement sent between the two reads starts the server's turn.
    Clock::time_point from = rx[i - 1];
    while (ack != acks.end() && *ack <= rx[i]) from = std::max(from, *ack++);
    t.master_us += us(from - rx[i - 1]);
    turns.push_back(us(rx[i] - from));
    t.turns_us += turns.back();
  }
  if (!turns.empty()) {
    t.longest_turn_us = *std::max_element(turns.begin(), turns.end());
    t.turn_us = median(turns);
  }
  return t;
}

#ifdef BRASK_APP_PATH
// The program as users run it: brask-one-app in browser mode with one station of `points` single
// points, started through the command API, and one events client reading every event.
class ProgramStation {
 public:
  // The allocator's settings of the caller reach the program, as in bench_memory.
  explicit ProgramStation(std::size_t points)
      : port_(velk::bench::free_port()), program_(velk::bench::allocator_settings()) {
    std::string list;
    for (std::size_t i = 0; i < points; ++i)
      list += fmt::format(R"({}{{"ioa":{},"kind":"single","value":0,"writable":false}})", i ? "," : "", i + 1);
    const std::string project = fmt::format(
        R"({{"formatVersion":1,"name":"bench","tickIntervalMs":500,"devices":[{{"id":"iec-1","name":"b","port":{},"commonAddr":1,"points":[{}]}}]}})",
        port_, list);
    // BENCH_NO_PAGE leaves the events socket unconnected: no page listens, so no frame record is
    // built, and the difference to a run with it is what the page costs the station's turn.
    page_ = std::getenv("BENCH_NO_PAGE") == nullptr;
    ok_ = program_.ok() && program_.set_project("set_iec_project", project) &&
          program_.call("iec_start_device", R"({"deviceId":"iec-1"})") &&
          (!page_ || program_.connect_events("brask:iec:frame"));
  }
  bool page() const { return page_; }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  velk::bench::Program& program() { return program_; }

 private:
  std::uint16_t port_;
  velk::bench::Program program_;
  bool page_ = true;
  bool ok_ = false;
};
#endif

// The interrogation of 10,000 single points by every server in turn, round after round, so that
// all see the same load on this shared machine; the figures are medians and ratios to the limits.
// The program is set against the k-obeying writer in its own process, as it is itself.
void bench_gi(const char* label, LinkParams params, std::uint16_t master_w, bool with_program) {
  constexpr int kRuns = 15;
  constexpr std::size_t kPoints = 10000;
  // Between two runs the servers finish what they do after one (the program describes and relays
  // its frame records some milliseconds later), so that no run pays for another's.
  constexpr auto kSettle = std::chrono::milliseconds(30);
  Fixture bare(kPoints, params);
  LinkParams recorded_params = params;
  FrameRecords records(recorded_params);
  Fixture recorded(kPoints, recorded_params);
  std::vector<Bytes> frames;
  (void)master_gi(bare.port, master_w, &frames);
  const std::size_t act_size = gi_activation().size();

  struct Server {
    std::string name;
    std::function<GiTimes()> run;
    std::vector<GiTimes> times;
  };
  std::vector<Server> servers;
  const bool windowed = params.k < 32767;
  servers.push_back({windowed ? "k-obeying writer" : "writer", [&] {
                       WindowWriter ww;
                       auto t = ww.serve(frames, act_size, params.k);
                       const auto times = master_gi(ww.port(), master_w);
                       t.join();
                       return times;
                     }});
  std::optional<WindowWriterProcess> own;
  if (with_program) {
    own.emplace(frames, act_size, params.k);
    if (own->ok())
      servers.push_back({"k-obeying writer, own process", [&] { return master_gi(own->port(), master_w); }});
  }
  if (windowed) {
    // The same bytes written at once: no window, one send().
    servers.push_back({"plain writer", [&] {
                         WindowWriter pw;
                         auto t = pw.serve(frames, act_size, 32767);
                         const auto times = master_gi(pw.port(), master_w);
                         t.join();
                         return times;
                       }});
  }
  servers.push_back({"station", [&] { return master_gi(bare.port, master_w); }});
  servers.push_back({"station, records", [&] { return master_gi(recorded.port, master_w); }});
#ifdef BRASK_APP_PATH
  std::optional<ProgramStation> program;
  if (with_program) {
    program.emplace(kPoints);
    if (program->ok()) {
      servers.push_back({"program", [&] { return master_gi(program->port(), master_w); }});
    } else {
      fmt::print("GI {}: the program did not start\n", label);
    }
  }
#endif
  for (auto& s : servers) (void)s.run();  // warm-up
  for (int run = 0; run < kRuns; ++run) {
    for (auto& s : servers) {
      std::this_thread::sleep_for(kSettle);
      s.times.push_back(s.run());
    }
  }

  const auto of = [](const Server& s, double GiTimes::*field) {
    std::vector<double> v;
    for (const auto& t : s.times) v.push_back(t.*field);
    return median(v);
  };
  // The median of the ratios of runs made one right after the other.
  const auto ratio = [&](const Server& a, const Server& b) {
    std::vector<double> r;
    for (int run = 0; run < kRuns; ++run) r.push_back(a.times[run].total_us / b.times[run].total_us);
    return median(r);
  };
  const auto find = [&](std::string_view name) -> const Server* {
    for (const auto& s : servers)
      if (s.name == name) return &s;
    return nullptr;
  };
  const Server& limit = servers.front();
  const Server* limit_own = find("k-obeying writer, own process");
  const Server* plain = find("plain writer");
  fmt::print(
      "GI of {} single points, {} ({} APDUs), medians of {} runs (us: whole GI, first frame, 8 frames once the "
      "window turns over):\n",
      kPoints, label, frames.size(), kRuns);
  for (const auto& s : servers) {
    std::string ratios = fmt::format("{:.2f}x {}", ratio(s, limit), limit.name);
    if (limit_own && s.name == "program") ratios += fmt::format(", {:.2f}x {}", ratio(s, *limit_own), limit_own->name);
    if (plain) ratios += fmt::format(", {:.2f}x plain writer", ratio(s, *plain));
    fmt::print("  {:<30} {:6.0f} {:5.0f} {:5.1f}   {}\n", s.name, of(s, &GiTimes::total_us), of(s, &GiTimes::first_us),
               of(s, &GiTimes::round_trip_us), ratios);
  }
  // BENCH_PHASES: the whole split as the master sees it (see GiTimes), medians of the runs.
  if (std::getenv("BENCH_PHASES") != nullptr) {
    fmt::print(
        "  phases (us): first frame, first data frame, turns summed, master summed, turn, longest turn, last "
        "data to termination, reads; connect to STARTDT con (untimed)\n");
    for (const auto& s : servers)
      fmt::print("  {:<30} {:5.0f} {:5.0f} {:6.0f} {:5.0f} {:5.1f} {:6.0f} {:5.1f} {:4.0f}; {:5.0f}\n", s.name,
                 of(s, &GiTimes::first_us), of(s, &GiTimes::first_data_us), of(s, &GiTimes::turns_us),
                 of(s, &GiTimes::master_us), of(s, &GiTimes::turn_us), of(s, &GiTimes::longest_turn_us),
                 of(s, &GiTimes::tail_us), of(s, &GiTimes::reads), of(s, &GiTimes::start_us));
  }
  const Server* station = find("station");
  const Server* program_times = find("program");
  if (plain && station) {
    std::string target =
        fmt::format("  target: station <= 1.1x the k-obeying writer; station {:.2f}x, plain writer {:.2f}x",
                    ratio(*station, limit), ratio(*plain, limit));
    if (program_times) target += fmt::format(", program {:.2f}x", ratio(*program_times, limit));
    fmt::print("{}\n", target);
  }
#ifdef BRASK_APP_PATH
  if (program && program->ok() && program->page()) {
    program->program().wait_events_quiet();
    fmt::print("  program: frame events received {} (+{} reported lost)\n", program->program().counted(),
               program->program().lagged("brask:iec:frame"));
  } else if (program && program->ok()) {
    fmt::print("  program: no page connected (BENCH_NO_PAGE)\n");
  }
#endif
}

void bench_spontaneous(const char* label, LinkParams params, std::uint16_t master_w, int masters) {
  constexpr std::size_t kUpdates = 200000;
  constexpr std::size_t kPoints = 1000;
  // Below the session's pending bound and the change channel's capacity.
  constexpr std::size_t kAhead = 2048;
  // Ours: a producer sets points; each master counts what reaches it.
  double ours_rate = 0, delivered = 0;
  std::vector<Bytes> frames;
  {
    Fixture fx(kPoints, params, 4 * kAhead);
    std::vector<int> fds;
    for (int i = 0; i < masters; ++i) {
      fds.push_back(connect_to(fx.port));
      start_dt(fds.back());
    }
    std::vector<std::atomic<std::size_t>> counts(masters);
    std::vector<Clock::time_point> last(masters);
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < masters; ++i) {
      readers.emplace_back([&, i] {
        Reader r{fds[i], master_w};
        ready++;
        r.run([&](std::span<const std::uint8_t> f) {
          if (i == 0 && frames.size() < kUpdates) frames.emplace_back(f.begin(), f.end());
          return ++counts[i] == kUpdates;
        });
        last[i] = r.last_rx;
      });
    }
    while (ready < masters) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    const auto t0 = Clock::now();
    for (std::size_t u = 0; u < kUpdates; ++u) {
      if (u % 64 == 0) {
        for (;;) {
          std::size_t slowest = kUpdates;
          for (const auto& c : counts) slowest = std::min(slowest, c.load(std::memory_order_relaxed));
          if (u - std::min(u, slowest) < kAhead) break;
          std::this_thread::yield();
        }
      }
      (void)fx.station->set_point(1 + static_cast<std::uint32_t>(u % kPoints), element::Single{(u & 1) != 0, 0});
    }
    for (auto& t : readers) t.join();
    for (int i = 0; i < masters; ++i) {
      ours_rate += static_cast<double>(counts[i].load()) / std::chrono::duration<double>(last[i] - t0).count();
      delivered += static_cast<double>(counts[i].load()) / kUpdates;
      ::close(fds[i]);
    }
    ours_rate /= masters;
    delivered /= masters;
  }
  // The limit: the same frames, one send() each, to the same readers.
  while (frames.size() < kUpdates) frames.push_back(frames[frames.size() % std::max<std::size_t>(1, frames.size())]);
  double plain_rate = 0;
  {
    PlainWriter pw;
    auto server = pw.serve(masters, frames, 0);
    std::vector<int> fds;
    for (int i = 0; i < masters; ++i) fds.push_back(connect_to(pw.port()));
    std::vector<std::thread> readers;
    std::vector<double> rates(masters);
    const auto t0 = Clock::now();
    for (int i = 0; i < masters; ++i) {
      readers.emplace_back([&, i] {
        Reader r{fds[i], master_w};
        std::size_t n = 0;
        r.run([&](std::span<const std::uint8_t>) { return ++n == kUpdates; });
        rates[i] = n / std::chrono::duration<double>(r.last_rx - t0).count();
      });
    }
    for (auto& t : readers) t.join();
    for (int i = 0; i < masters; ++i) {
      plain_rate += rates[i];
      ::close(fds[i]);
    }
    plain_rate /= masters;
    server.join();
  }
  fmt::print(
      "spontaneous, {:2} master(s), {:<16} station {:9.0f}/s per master ({:.0f}% delivered)  plain {:9.0f}/s  ratio "
      "{:.2f}x (target >= {})\n",
      masters, label, ours_rate, delivered * 100, plain_rate, ours_rate / plain_rate, masters == 1 ? "0.8x" : "0.5x");
}

// Interrogations one after the other for `seconds` against the program (or the station in this
// process), the server's process id printed first: for a profiler or strace.
int profile_gi(std::string_view what, int seconds) {
  constexpr std::size_t kPoints = 10000;
  LinkParams params;
  // `<server>-wide`: the wide window of `gi` (k = 32767, the master acknowledging every 1024th).
  std::uint16_t master_w = 8;
  if (what.ends_with("-wide")) {
    what.remove_suffix(5);
    params.k = 32767;
    params.w = 32767;
    master_w = 1024;
    if (what == "program") return 2;  // the program's window is its project's
  }
  std::optional<Fixture> station;
#ifdef BRASK_APP_PATH
  std::optional<ProgramStation> program;
#endif
  std::uint16_t port = 0;
  std::optional<FrameRecords> records;
  if (what == "records") records.emplace(params);
  if (what == "station" || what == "records") {
    station.emplace(kPoints, params);
    port = station->port;
    fmt::print("station{} in process {}\n", records ? " with frame records" : "", ::getpid());
  }
#ifdef BRASK_APP_PATH
  if (what == "program") {
    program.emplace(kPoints);
    if (!program->ok()) return 1;
    port = program->port();
    fmt::print("program in process {}\n", program->program().pid());
  }
#endif
  std::vector<Bytes> frames;
  std::optional<WindowWriter> writer;
  if (what == "writer") {
    Fixture source(kPoints, params);
    (void)master_gi(source.port, master_w, &frames);
    writer.emplace();
    port = writer->port();
    fmt::print("k-obeying writer in process {}\n", ::getpid());
  }
  if (what == "encode") {
    // The station's own cost of the interrogation's ASDUs, without any I/O.
    Fixture source(kPoints, params);
    std::vector<std::uint8_t> out;
    std::size_t asdus = 0;
    const auto t0 = Clock::now();
    int rounds = 0;
    for (; Clock::now() - t0 < std::chrono::seconds(seconds); ++rounds) {
      auto stream = source.station->interrogation_stream(false, cot::kInterrogated, false);
      for (out.clear(); stream->next(out); out.clear()) ++asdus;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    fmt::print("{} interrogations encoded: {:.2f} us per ASDU, {:.1f} us per interrogation\n", rounds, us / asdus,
               us / rounds);
    return 0;
  }
  if (what == "describe") {
    // What a listening page costs per frame: each APDU of an interrogation described into a ring of
    // reused slots, as the frame channel's sender does.
    Fixture source(kPoints, params);
    std::vector<Bytes> apdus;
    (void)master_gi(source.port, 8, &apdus);
    iec104sim::Iec104SimDevice device;
    device.id = "bench";
    std::vector<iec104sim::IecFrameEvent> slots(iec104sim::kFrameCapacity);
    LinkFrameRecord record;
    std::size_t n = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
      for (const auto& a : apdus) {
        record.raw.assign(a.begin(), a.end());
        record.received = false;
        record.error.reset();
        iec104sim::Iec104Traits::describe(device, std::move(record), slots[n++ % slots.size()]);
      }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    fmt::print("{} frames described: {:.3f} us per frame\n", n, us / static_cast<double>(n));
    return 0;
  }
  if (port == 0) return 2;
  std::fflush(stdout);
  std::vector<double> totals, eights, firsts, starts;
  std::vector<std::vector<double>> by_turn;
  // BENCH_PAUSE_MS: a pause before each interrogation, as between the runs of `gi`. BENCH_DUMP: each
  // interrogation's times (whole, first frame, the longest wait between two frames and where).
  const char* pause_ms = std::getenv("BENCH_PAUSE_MS");
  const bool dump = std::getenv("BENCH_DUMP") != nullptr;
  const auto pause = std::chrono::milliseconds(pause_ms != nullptr ? std::atoi(pause_ms) : 0);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(pause);
    std::thread serving;
    if (writer) serving = writer->serve(frames, gi_activation().size(), params.k);
    const auto t = master_gi(port, master_w);
    if (serving.joinable()) serving.join();
    totals.push_back(t.total_us);
    eights.push_back(t.round_trip_us);
    firsts.push_back(t.first_us);
    starts.push_back(t.start_us);
    if (by_turn.size() < t.turns.size()) by_turn.resize(t.turns.size());
    for (std::size_t i = 0; i < t.turns.size(); ++i) by_turn[i].push_back(t.turns[i]);
    if (dump)
      fmt::print(
          "{:.0f} us, first frame {:.0f}, longest wait {:.0f} before frame {}; turns {:.0f} (median {:.1f}, longest "
          "{:.0f}), master {:.0f}, termination after {:.1f}, {:.0f} reads; connect to STARTDT con {:.0f}\n",
          t.total_us, t.first_us, t.longest_us, t.longest_at, t.turns_us, t.turn_us, t.longest_turn_us, t.master_us,
          t.tail_us, t.reads, t.start_us);
  }
  fmt::print("{} interrogations: median {:.0f} us, first frame {:.0f} us, 8 frames {:.1f} us\n", totals.size(),
             median(totals), median(firsts), median(eights));
  if (dump) fmt::print("connect to STARTDT con (before the timed part), median {:.0f} us\n", median(starts));
  if (dump && !by_turn.empty()) {
    fmt::print("turns by place, median (p90) us:");
    for (auto& v : by_turn) {
      std::sort(v.begin(), v.end());
      fmt::print(" {:.1f} ({:.0f})", v[v.size() / 2], v[v.size() * 9 / 10]);
    }
    fmt::print("\n");
  }
  return 0;
}

}  // namespace

// `bench_iec104 gi` runs the interrogation cases only; `bench_iec104 profile program|station|records|writer <s>`
// repeats the interrogation against one server for a profiler (`records`: the station publishing
// frame records to a listener; with `-wide` after the server's name, in the wide window);
// `profile encode|describe <s>` times the
// station's encoding and the frame records' description alone.
int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--window-writer")
    return run_window_writer(argv[2], std::strtoul(argv[3], nullptr, 10),
                             static_cast<std::uint16_t>(std::atoi(argv[4])));
  if (argc == 4 && std::string_view(argv[1]) == "profile") return profile_gi(argv[2], std::atoi(argv[3]));
  LinkParams standard;  // k = 12, w = 8
  LinkParams wide;
  wide.k = 32767;
  wide.w = 32767;
  bench_gi("k=12 w=8", standard, 8, true);
  bench_gi("k=32767", wide, 1024, false);
  if (argc > 1 && std::string_view(argv[1]) == "gi") return 0;
  for (int masters : {1, 16}) {
    bench_spontaneous("k=12 w=8", standard, 8, masters);
    bench_spontaneous("k=32767", wide, 1024, masters);
  }
  return 0;
}
