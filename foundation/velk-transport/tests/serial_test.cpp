/*
 * Covers serial links from the URI query down to the open device. Query parsing and the
 * translation to termios are tested as plain functions, and refusals are tested against a path
 * that does not exist. Real traffic runs over a pair of pseudo-terminals made by a socat child
 * process, which the fixture starts before and stops after each of its tests. The last test
 * collects the transport's log records through a sink that stays installed for the rest of the
 * process.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include <velk/async/runtime.hpp>
#include <velk/log/setup.hpp>
#include <velk/transport/transport.hpp>

#include "termios_line.hpp"

using namespace std::chrono_literals;
using velk::async::block_on;
using velk::async::Task;
using velk::core::Endpoint;
using velk::transport::FlowControl;
using velk::transport::Parity;
using velk::transport::SerialOptions;
using velk::transport::Transport;

// Handed to posix_spawnp so that socat runs with the environment of the test.
extern char** environ;

namespace {

// Applies the query to the caller's options in place, so a test can look at the fields afterwards.
// If the text does not parse, the options are left as they were.
std::string query_outcome(const char* text, SerialOptions& o) {
  auto ep = Endpoint::parse(text);
  if (!ep) return ep.error().message();
  auto r = velk::transport::serial::apply_query(o, *ep);
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(SerialQuery, AppliesEveryKey) {
  SerialOptions o;
  // Values match whatever their case, as EVEN and RtsCts show, and a read timeout without a unit
  // counts as milliseconds.
  ASSERT_EQ(query_outcome("serial:///dev/ttyUSB0?baud=19200&data_bits=7&parity=EVEN&stop_bits=2&flow_control=RtsCts"
                          "&read_timeout=250",
                          o),
            "ok");
  EXPECT_EQ(o.baud_rate, 19200u);
  EXPECT_EQ(o.data_bits, 7);
  EXPECT_EQ(o.parity, Parity::Even);
  EXPECT_EQ(o.stop_bits, 2);
  EXPECT_EQ(o.flow_control, FlowControl::Hardware);
  EXPECT_EQ(o.read_timeout, 250ms);

  SerialOptions p;
  // A leading plus sign is accepted as part of the number. Keys do depend on case: "Baud" is not
  // "baud", so its bad value is ignored instead of refused.
  ASSERT_EQ(query_outcome("serial://x?baud=+115200&flow_control=XonXoff&parity=odd&Baud=abc", p), "ok");
  EXPECT_EQ(p.baud_rate, 115200u);
  EXPECT_EQ(p.flow_control, FlowControl::Software);
  EXPECT_EQ(p.parity, Parity::Odd);
}

TEST(SerialQuery, BadValues) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // "08" is refused although it equals 8, so the digits themselves count and not just the number.
  // 4294967296 is 2^32, one more than an unsigned 32-bit value can hold.
  const Row rows[] = {
      {"serial:///dev/ttyUSB0?data_bits=9", "invalid configuration: invalid serial parameter 'data_bits': 9"},
      {"serial:///dev/ttyUSB0?data_bits=08", "invalid configuration: invalid serial parameter 'data_bits': 08"},
      {"serial:///dev/ttyUSB0?stop_bits=1.5", "invalid configuration: invalid serial parameter 'stop_bits': 1.5"},
      {"serial:///dev/ttyUSB0?parity=mark", "invalid configuration: invalid serial parameter 'parity': mark"},
      {"serial:///dev/ttyUSB0?flow_control=dtr", "invalid configuration: invalid serial parameter 'flow_control': dtr"},
      {"serial:///dev/ttyUSB0?baud=4294967296", "invalid configuration: invalid serial parameter 'baud': 4294967296"},
      {"serial:///dev/ttyUSB0?read_timeout=-1", "invalid configuration: invalid serial parameter 'read_timeout': -1"},
      // Keys are examined in table order: baud before data_bits.
      {"serial:///dev/ttyUSB0?baud=abc&data_bits=9", "invalid configuration: invalid serial parameter 'baud': abc"},
  };
  for (const auto& r : rows) {
    SerialOptions o;
    EXPECT_EQ(query_outcome(r.text, o), r.expected) << r.text;
  }
}

TEST(SerialOpen, RefusesBeforeTouchingTheDevice) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // The device does not exist, so a configuration message proves the refusal came before the open.
  // The last row has valid settings and shows the error of the open itself.
  const Row rows[] = {
      // Validated again after the query: the hang-up speed and a spinning timeout.
      {"serial:///dev/velk-no-such-port?baud=0", "invalid configuration: serial baud rate must be non-zero"},
      {"serial:///dev/velk-no-such-port?read_timeout=0",
       "invalid configuration: serial read and write timeouts must be non-zero"},
      {"serial:///dev/velk-no-such-port?data_bits=9", "invalid configuration: invalid serial parameter 'data_bits': 9"},
      {"serial:///dev/velk-no-such-port",
       "serial port open failed: open /dev/velk-no-such-port failed: No such file or directory"},
  };
  for (const auto& r : rows) {
    auto t = block_on(Transport::open(r.text));
    ASSERT_FALSE(t.has_value()) << r.text;
    EXPECT_EQ(t.error().message(), r.expected);
  }
}

TEST(SerialTermios, TranslatesLineSettings) {
  namespace d = velk::transport::detail;
  struct termios2 start {};
  // Cooked-mode leftovers that raw mode must clear.
  start.c_iflag = ICRNL | IXON | IGNPAR;
  start.c_oflag = OPOST;
  start.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
  // Sets an input speed of its own in the upper bits, which the translation must clear.
  start.c_cflag = CS8 | B9600 | (B9600 << IBSHIFT);

  SerialOptions o;
  o.baud_rate = 19200;
  o.data_bits = 7;
  o.parity = Parity::Even;
  o.stop_bits = 2;
  o.flow_control = FlowControl::Hardware;
  auto t = d::make_line_termios(start, o);
  // The character size is a field of two bits, so it is masked and compared whole. CS8 has both
  // bits set, and testing for the CS7 bit alone would accept it too.
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<unsigned>(CS7));
  EXPECT_TRUE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & PARODD);
  EXPECT_TRUE(t.c_iflag & INPCK);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  // CLOCAL ignores the modem carrier line and CREAD turns the receiver on; both are wanted
  // whatever the options say.
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<unsigned>(B19200));
  // Zero in the input speed bits means that input runs at the output speed.
  EXPECT_EQ(t.c_cflag & (CBAUD << IBSHIFT), 0u);
  EXPECT_EQ(t.c_ospeed, 19200u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IGNPAR), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  // A blocking read returns as soon as one byte is there, and the kernel runs no timer. The read
  // timeout therefore has to be kept outside these settings.
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  SerialOptions odd;
  odd.baud_rate = 250000;  // no B-constant
  odd.data_bits = 5;
  odd.parity = Parity::Odd;
  odd.flow_control = FlowControl::Software;
  // Starts from the previous result and not from a blank structure, so even parity, two stop bits
  // and hardware flow control must be removed as well as the new values set.
  auto u = d::make_line_termios(t, odd);
  // BOTHER tells the kernel to take the rate from the numeric speed fields, which is how a rate
  // without a constant gets through.
  EXPECT_EQ(u.c_cflag & CBAUD, static_cast<unsigned>(BOTHER));
  EXPECT_EQ(u.c_ispeed, 250000u);
  EXPECT_EQ(u.c_ospeed, 250000u);
  // CS5 is zero, so this holds only if the old size bits were cleared first.
  EXPECT_EQ(u.c_cflag & CSIZE, static_cast<unsigned>(CS5));
  EXPECT_TRUE((u.c_cflag & PARENB) && (u.c_cflag & PARODD));
  EXPECT_FALSE(u.c_cflag & CSTOPB);
  EXPECT_FALSE(u.c_cflag & CRTSCTS);
  EXPECT_TRUE((u.c_iflag & IXON) && (u.c_iflag & IXOFF));

  SerialOptions plain;  // 9600 8N1, no flow control
  // Going back to the defaults must undo odd parity, software flow control and the custom speed
  // left by the previous step.
  auto v = d::make_line_termios(u, plain);
  EXPECT_EQ(v.c_cflag & CSIZE, static_cast<unsigned>(CS8));
  EXPECT_EQ(v.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(v.c_iflag & (IXON | IXOFF | INPCK), 0u);
  EXPECT_EQ(v.c_cflag & CBAUD, static_cast<unsigned>(B9600));
}

namespace {

// A socat pseudo-terminal pair: bytes written on one end come out of the other.
class PtyPair : public ::testing::Test {
 protected:
  // Starts socat with its standard error on a pipe and reads the two device names from what it
  // prints. Failing to get both within five seconds fails the test with the text collected so far.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends close on exec, but the copy made as descriptor 2 does not, so socat keeps
    // just that one.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // socat must not hold the test's output open should the test die first.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The doubled -d makes socat print the "PTY is" lines parsed below. Raw mode without echo
    // keeps the terminals from altering bytes or sending them back.
    const char* argv[] = {"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", nullptr};
    const int rc = posix_spawnp(&pid_, "socat", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      // scripts/bootstrap installs socat: its absence is a broken set-up, not a reason to skip.
      FAIL() << "socat not available: run scripts/bootstrap";
    }
    std::string out;
    const auto until = std::chrono::steady_clock::now() + 5s;
    const std::regex pty_re("PTY is (/dev/pts/[0-9]+)");
    while (paths_.size() < 2 && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      // Waits in slices of 200 ms so that the loop gets back to its deadline even when socat stays
      // silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // Zero means end of file: the parent closed its own write end, so this happens once socat is
      // gone.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // A line may be split between two reads, so the whole text is scanned again each time.
      // Without clearing the list, a name found earlier would be added twice and end the loop with
      // one terminal missing.
      paths_.clear();
      for (std::sregex_iterator it(out.begin(), out.end(), pty_re), end; it != end; ++it) {
        paths_.push_back((*it)[1]);
      }
    }
    // Kept open while socat runs, because writing to a pipe without a reader would raise SIGPIPE
    // in it.
    stderr_fd_ = fds[0];
    ASSERT_EQ(paths_.size(), 2u) << out;
  }

  // Also runs when SetUp fails, so it has to cope with a child or a pipe that was never there.
  // Waiting after the signal reaps the child and leaves no zombie.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
  }

  // Stays -1 until a child exists. The check before kill matters, since a pid of -1 would signal
  // every process the user may signal.
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::vector<std::string> paths_;
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST_F(PtyPair, BytesCrossAndIdleReceiveTimesOut) {
  const std::string a_text = "serial://" + paths_[0] + "?baud=19200&data_bits=8&parity=none&read_timeout=250";
  const std::string b_text = "serial://" + paths_[1] + "?read_timeout=2000";
  block_on([&]() -> Task<void> {
    auto a = co_await Transport::open(a_text);
    auto b = co_await Transport::open(b_text);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    EXPECT_TRUE(b.has_value()) << b.error().message();
    if (!a || !b) co_return;
    EXPECT_EQ(a->serial_settings()->baud_rate, 19200u);
    EXPECT_EQ(a->serial_settings()->read_timeout, 250ms);
    EXPECT_EQ(a->port_name(), paths_[0]);

    const auto msg = bytes("\x01\x03\x00\x00\x00\x02");
    auto sent = co_await a->send(msg);
    EXPECT_EQ(sent.value_or(0), msg.size());
    std::vector<std::uint8_t> got;
    std::uint8_t buf[64];
    // A serial line has no message boundaries, so one send may arrive in several pieces; they are
    // gathered until the length matches.
    while (got.size() < msg.size()) {
      auto n = co_await b->recv(buf);
      if (!n) {
        ADD_FAILURE() << n.error().message();
        break;
      }
      got.insert(got.end(), buf, buf + *n);
    }
    EXPECT_EQ(got, msg);

    const auto start = std::chrono::steady_clock::now();
    auto idle = co_await a->recv(buf);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(idle.has_value());
    if (!idle) {
      EXPECT_EQ(idle.error().message(), "serial port timeout: read timeout after 250ms on " + paths_[0]);
    }
    // The lower limit sits 10 ms under the 250 ms timeout to allow for timer rounding, and the
    // upper one is wide so that a loaded machine still passes.
    EXPECT_GE(took, 240ms);
    EXPECT_LT(took, 2s);
    const auto s = a->stats()->snapshot();
    // The timeout counts as an error of the link, though the link stays usable, as the next
    // receive shows.
    EXPECT_EQ(s.errors, 1u);
    EXPECT_EQ(s.frames_sent, 1u);
    EXPECT_EQ(s.bytes_sent, msg.size());

    // Bytes that arrive after a timeout wait for the next receive.
    co_await b->send(bytes("z"));
    auto late = co_await a->recv(buf);
    EXPECT_EQ(late.value_or(0), 1u);

    auto closed = co_await a->close();
    EXPECT_TRUE(closed.has_value());
  }());
}

TEST_F(PtyPair, ExclusiveUseAndRtsFailure) {
  const std::string text = "serial://" + paths_[0];
  block_on([&]() -> Task<void> {
    auto first = co_await Transport::open(text);
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    // The first link is still open in this scope, and that is what makes the device busy.
    auto second = co_await Transport::open(text);
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_EQ(second.error().message(),
                "serial port open failed: open " + paths_[0] + " failed: Device or resource busy");
    }

    // A pseudo-terminal has no modem lines: the RTS step fails before writing.
    velk::transport::TransportOptions opts;
    // Tried on the other terminal of the pair, as the first one is still held.
    opts.serial.rts_control = true;
    auto ep = Endpoint::parse("serial://" + paths_[1]).value();
    auto rts = co_await Transport::open_with_options(ep, opts);
    EXPECT_TRUE(rts.has_value());
    if (!rts) co_return;
    auto sent = co_await rts->send(bytes("x"));
    EXPECT_FALSE(sent.has_value());
    if (!sent) {
      EXPECT_EQ(sent.error().kind(), velk::core::CoreError::Kind::SerialConfig);
      EXPECT_EQ(sent.error().message(),
                "serial port configuration error: set RTS on " + paths_[1] + " failed: Inappropriate ioctl for device");
    }
    // The send failed before any byte was written, so the counters equal those of an unused link.
    // Unlike a receive timeout, this failure is not counted as an error.
    EXPECT_EQ(rts->stats()->snapshot(), velk::transport::LinkStats::Snapshot{});
  }());
}

namespace {

// Filled by the log sink and read by the test; the mutex guards the lines.
struct SerialLog {
  std::mutex m;
  std::vector<std::string> lines;  // "message field=value ..."
};

SerialLog& serial_log() {
  // Built on the first call only, so the sink is added once. The object is never freed, because
  // the sink holds a pointer to it and may be called until the process ends.
  static SerialLog* log = [] {
    auto* l = new SerialLog;
    // Lets debug records of this target through, which the exact comparison in the test relies on.
    velk::log::set_filter(velk::log::Filter::parse("velk_transport=debug").value());
    velk::log::add_sink(velk::log::Level::Trace, [l](const velk::log::Record& r) {
      if (r.target != "velk_transport::serial") return;
      std::string line(r.message);
      for (const auto& f : r.fields) {
        line += " " + f.key + "=";
        std::visit(
            [&](const auto& v) {
              // Strings are appended as they are and booleans as words, since std::to_string would
              // print a boolean as 1 or 0. The remaining types must be ones std::to_string
              // accepts.
              if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                line += v;
              } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) {
                line += v ? "true" : "false";
              } else {
                line += std::to_string(v);
              }
            },
            f.value);
      }
      // Taken only once the line is complete, so the lock covers no more than the append.
      std::lock_guard lk(l->m);
      l->lines.push_back(line);
    });
    return l;
  }();
  return *log;
}

}  // namespace

TEST_F(PtyPair, LogsOpenRtsAndClose) {
  // Has to come before the open, or the first line would be missed. The whole log is compared at
  // the end, so another test using it would have to clear the lines first.
  auto& log = serial_log();
  velk::transport::TransportOptions opts;
  opts.serial.rts_control = false;  // present: RTS is switched whatever the value
  auto ep = Endpoint::parse("serial://" + paths_[0] + "?baud=38400").value();
  block_on([&]() -> Task<void> {
    auto t = co_await Transport::open_with_options(ep, opts);
    EXPECT_TRUE(t.has_value());
    if (!t) co_return;
    // The result is dropped because a pseudo-terminal refuses the RTS step. The log line is
    // expected all the same, so it must be written before the step is tried.
    co_await t->send(bytes("x"));
    EXPECT_TRUE((co_await t->close()).has_value());
  }());
  std::lock_guard lk(log.m);
  // The baud rate comes from the query, and the order is that of the steps: open, RTS, close.
  const std::vector<std::string> want = {
      "serial port opened port_name=" + paths_[0] + " baud=38400",
      "setting RTS pin rts=true",
      "serial port closed port_name=" + paths_[0],
  };
  EXPECT_EQ(log.lines, want);
}
