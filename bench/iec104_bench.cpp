// IEC 104 station server against the loopback's limit, measured in the same run: a plain socket
// writer that sends the very same APDU bytes (one send() per APDU, no protocol logic) to the same
// reader. The reader is a master on a blocking socket that parses every APDU and acknowledges every
// w-th I frame with an S frame, as a master must.
//
//   GI:           activation to termination at the master, station of 10,000 single points; also
//                 as the program runs it: every APDU published as a frame record, described by the
//                 simulator's frame describer for one listener.
//   spontaneous:  updates per second delivered to each of 1 and 16 masters while a producer sets
//                 points as fast as the slowest master takes them (it stays at most kAhead updates
//                 ahead, so nothing is dropped and the figure is the sustained delivery rate).
// Each case runs with the window the simulator uses (k = 12, w = 8) and with a wide one, which
// shows the session's own cost rather than the acknowledgement round trips.
#include "loopback.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/spawn.hpp"
#include "velk/iec104/server.hpp"
#include "velk/iec104sim/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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

void send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto s = ::send(fd, p, n, MSG_NOSIGNAL);
    if (s <= 0) return;
    p += s;
    n -= static_cast<std::size_t>(s);
  }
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

  template <class F>
  void run(F on_i, std::chrono::milliseconds idle = 500ms) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) return;
      const auto got = ::recv(fd, buf.data() + have, buf.size() - have, 0);
      if (got <= 0) return;
      last_rx = Clock::now();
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

Bytes gi_activation() {
  Asdu a{100, false, cot::kActivation, false, false, 0, 1, {{0, element::Interrogation{20}, std::nullopt}}};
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

// The frame records of the program: the sessions publish every APDU, the simulator's describer turns
// each into a frame event for a listener that takes them as they come.
struct FrameRecords {
  async::JoinHandle describer;
  async::JoinHandle listener;
  explicit FrameRecords(LinkParams& params) {
    auto [sink, sink_rx] = async::broadcast<LinkFrameRecord>(kFrameSinkCapacity);
    params.frame_sink = sink;
    auto events = async::broadcast<iec104sim::IecFrameEvent>(iec104sim::kFrameCapacity).first;
    listener = async::spawn([](async::BroadcastReceiver<iec104sim::IecFrameEvent> rx) -> async::Task<void> {
      for (;;) {
        auto e = co_await rx.recv();
        if (!e && e.error().kind == async::RecvError::Closed) co_return;
      }
    }(events.subscribe()));
    describer = async::spawn(iec104sim::frame_forward_task("bench", std::move(sink_rx), events, nullptr));
  }
  ~FrameRecords() {
    describer.abort();
    listener.abort();
  }
};

void bench_gi(const char* label, LinkParams params, std::uint16_t master_w, bool records = false, bool print = true) {
  // Station and plain runs alternate, so both see the same load on this shared machine; the
  // first station run warms up and gives the frames the plain writer sends.
  constexpr int kRuns = 15;
  std::optional<FrameRecords> frame_records;
  if (records) frame_records.emplace(params);
  Fixture fx(10000, params);
  std::vector<Bytes> frames;
  const auto act = gi_activation();
  auto station_run = [&](bool keep) {
    int fd = connect_to(fx.port);
    start_dt(fd);
    Reader r{fd, master_w};
    const auto t0 = Clock::now();
    send_all(fd, act.data(), act.size());
    r.run([&](std::span<const std::uint8_t> f) {
      if (keep) frames.emplace_back(f.begin(), f.end());
      return is_gi_end(f);
    });
    ::close(fd);
    return std::chrono::duration<double, std::micro>(r.last_rx - t0).count();
  };
  auto plain_run = [&] {
    PlainWriter pw;
    auto server = pw.serve(1, frames, act.size());
    int fd = connect_to(pw.port());
    Reader r{fd, master_w};
    const auto t0 = Clock::now();
    send_all(fd, act.data(), act.size());
    r.run([&](std::span<const std::uint8_t> f) { return is_gi_end(f); });
    ::close(fd);
    server.join();
    return std::chrono::duration<double, std::micro>(r.last_rx - t0).count();
  };
  (void)station_run(true);
  std::vector<double> ours, plain, ratios;
  for (int run = 0; run < kRuns; ++run) {
    ours.push_back(station_run(false));
    plain.push_back(plain_run());
    ratios.push_back(ours.back() / plain.back());
  }
  if (!print) return;
  fmt::print(
      "GI 10,000 points, {:<18} {:>3} APDUs  station {:8.0f} us  plain {:8.0f} us  ratio {:.2f}x, "
      "median of run ratios {:.2f}x (target <= 1.2x)\n",
      label, frames.size(), median(ours), median(plain), median(ours) / median(plain), median(ratios));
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

}  // namespace

// `bench_iec104 gi` runs the interrogation cases only.
int main(int argc, char** argv) {
  LinkParams standard;  // k = 12, w = 8
  LinkParams wide;
  wide.k = 32767;
  wide.w = 32767;
  // The first case run in a process comes out several times slower whatever it is (threads and
  // allocator warming up): one untimed pass first.
  bench_gi("warm-up", standard, 8, false, false);
  bench_gi("k=12 w=8", standard, 8);
  bench_gi("k=12 w=8, records", standard, 8, true);
  bench_gi("k=32767", wide, 1024);
  bench_gi("k=32767, records", wide, 1024, true);
  if (argc > 1 && std::string_view(argv[1]) == "gi") return 0;
  for (int masters : {1, 16}) {
    bench_spontaneous("k=12 w=8", standard, 8, masters);
    bench_spontaneous("k=32767", wide, 1024, masters);
  }
  return 0;
}
