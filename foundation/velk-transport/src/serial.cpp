// Serial links over termios. Logs under velk_transport::serial.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <velk/async/runtime.hpp>
#include <velk/log/log.hpp>

#include "link.hpp"
#include "serial_line.hpp"

namespace velk::transport {

namespace serial {

namespace {

// Changes ASCII letters only, so the result does not depend on the process's locale as
// std::tolower would.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decimal with at most one leading '+', no overflow past `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view t, std::uint64_t max) {
  // One sign is dropped, so a lone "+" becomes empty and is refused, and the second sign of "++5"
  // fails the digit test.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot pass max. With max 4294967295 and v
    // 429496729, the digit 5 gives a limit of 429496729 and is accepted; the digit 6 gives
    // 429496728 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Values are written straight into the options as they are parsed, so a bad parity leaves a new
// baud rate already in place. A caller that needs all or nothing passes a copy, as open_serial
// does.
std::expected<void, CoreError> apply_query(SerialOptions& o, const Endpoint& ep) {
  auto bad = [](std::string_view key, std::string_view value) {
    return std::unexpected(CoreError::invalid_config(fmt::format("invalid serial parameter '{}': {}", key, value)));
  };
  const auto& q = ep.query;
  if (auto it = q.find("baud"); it != q.end()) {
    auto v = parse_unsigned(it->second, 0xFFFFFFFFull);
    if (!v) return bad(it->first, it->second);
    o.baud_rate = static_cast<std::uint32_t>(*v);
  }
  if (auto it = q.find("data_bits"); it != q.end()) {
    const auto& v = it->second;
    // Exactly one character is accepted, so "08" and "+8" are refused although they would parse as
    // numbers.
    if (v.size() != 1 || v[0] < '5' || v[0] > '8') return bad(it->first, v);
    o.data_bits = static_cast<std::uint8_t>(v[0] - '0');
  }
  if (auto it = q.find("stop_bits"); it != q.end()) {
    if (it->second == "1") {
      o.stop_bits = 1;
    } else if (it->second == "2") {
      o.stop_bits = 2;
    } else {
      return bad(it->first, it->second);
    }
  }
  if (auto it = q.find("parity"); it != q.end()) {
    // Only the comparison uses the lowered copy; the error quotes the value as it was written.
    const std::string v = ascii_lower(it->second);
    if (v == "none") {
      o.parity = Parity::None;
    } else if (v == "even") {
      o.parity = Parity::Even;
    } else if (v == "odd") {
      o.parity = Parity::Odd;
    } else {
      return bad(it->first, it->second);
    }
  }
  if (auto it = q.find("flow_control"); it != q.end()) {
    const std::string v = ascii_lower(it->second);
    if (v == "none") {
      o.flow_control = FlowControl::None;
    } else if (v == "hardware" || v == "rtscts") {
      o.flow_control = FlowControl::Hardware;
    } else if (v == "software" || v == "xonxoff") {
      o.flow_control = FlowControl::Software;
    } else {
      return bad(it->first, it->second);
    }
  }
  if (auto it = q.find("read_timeout"); it != q.end()) {
    auto ms = parse_unsigned(it->second, 0xFFFFFFFFFFFFFFFFull);
    if (!ms) return bad(it->first, it->second);
    // Milliseconds beyond what nanoseconds hold saturate (about 292 years).
    constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(INT64_MAX / 1'000'000);
    // The limit is 9223372036854 ms, so the multiplication below cannot overflow: 1500 becomes
    // 1500000000 ns, and anything above the limit becomes the maximum.
    o.read_timeout = *ms > kMaxMs ? std::chrono::nanoseconds::max()
                                  : std::chrono::nanoseconds(static_cast<std::int64_t>(*ms) * 1'000'000);
  }
  return {};
}

}  // namespace serial

namespace detail {

namespace {

constexpr std::string_view kSerialTarget = "velk_transport::serial";

}  // namespace

Task<std::expected<std::shared_ptr<LinkShared>, CoreError>> open_serial(const Endpoint& ep, const TransportOptions& o,
                                                                        std::optional<CaptureHub> capture) {
  // A copy, so the endpoint's query overrides the caller's options for this link alone.
  SerialOptions settings = o.serial;
  if (auto r = serial::apply_query(settings, ep); !r) co_return std::unexpected(r.error());
  // The query may set the hang-up speed (baud=0) or a spinning zero read
  // timeout; the group's own validation refuses both.
  if (auto v = settings.validate(); !v) co_return std::unexpected(v.error());

  const std::string& path = ep.host;
  auto open_failed = [&](int err) {
    return CoreError::serial_open(fmt::format("open {} failed: {}", path, velk::core::os_error_description(err)));
  };
  // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK keeps
  // open from waiting for a carrier signal. O_CLOEXEC keeps the descriptor out of programs started
  // later.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) co_return std::unexpected(open_failed(errno));
  // The port is claimed before its line is configured, so a failed claim ends the opening without
  // changing the settings.
  int err = claim_exclusive(fd);
  if (err == 0) err = configure_line(fd, settings);
  if (err != 0) {
    ::close(fd);
    co_return std::unexpected(open_failed(err));
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor port(ex);
  boost::system::error_code ec;
  // Until assign succeeds the descriptor belongs to this function, which is why the error paths
  // close it by hand. Afterwards the stream_descriptor owns it, and closing it here as well would
  // close it twice.
  port.assign(fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(open_failed(ec.value()));
  }
  velk::log::info_fields(kSerialTarget, "serial port opened", {{"port_name", path}, {"baud", settings.baud_rate}});

  auto link = std::make_unique<SerialLink>(std::move(port));
  link->port_name = path;
  link->settings = settings;
  link->capture = std::move(capture);

  auto shared = std::make_shared<LinkShared>();
  shared->kind = LinkKind::Serial;
  shared->endpoint_text = fmt::format("serial://{}", path);
  shared->port_name = path;
  shared->serial_settings = settings;
  shared->serial = std::move(link);
  co_return shared;
}

Task<Received> serial_recv(LinkShared& l, std::span<std::uint8_t> buf) {
  SerialLink& s = *l.serial;
  const auto timeout = s.settings.read_timeout;
  auto op = s.port.async_read_some(asio::buffer(buf.data(), buf.size()), asio::deferred);
  // The deadline is computed anew for each call, so the timeout limits one wait for data, not the
  // time to fill the buffer: whatever bytes arrive first complete the read.
  auto r = co_await run_until(std::move(op), deadline_after(timeout));
  // A quiet line counts as an error in the statistics too: every expired wait adds one.
  if (r.timed_out) {
    l.stats->count_error();
    co_return std::unexpected(CoreError::serial_timeout(
        fmt::format("read timeout after {} on {}", velk::core::format_duration(timeout), s.port_name)));
  }
  // Tested before the general case, so that the end of the stream is reported as a closed
  // connection rather than as an I/O error.
  if (r.ec == asio::error::eof) {
    l.stats->count_error();
    co_return std::unexpected(CoreError::connection_closed(fmt::format("serial port {} closed", s.port_name)));
  }
  if (r.ec) {
    l.stats->count_error();
    co_return std::unexpected(CoreError::io(io_error_from(r.ec)));
  }
  // An empty buffer completes with zero bytes and no error; that is returned as 0, with nothing
  // counted or captured.
  if (r.n > 0) {
    l.stats->count_received(r.n);
    if (s.capture) {
      capture_link_chunk(s.capture, velk::capture::CaptureDirection::Rx, buf.first(r.n), s.port_name,
                         fmt::format("serial://{}", s.port_name), "serial");
    }
  }
  co_return r.n;
}

// Serves both the public set_rts and the RTS steps of serial_send, so it relies on the link's lock
// being held by its caller.
Closed serial_set_rts(LinkShared& l, bool level) {
  SerialLink& s = *l.serial;
  velk::log::debug_fields(kSerialTarget, "setting RTS pin", {{"rts", level}});
  if (const int err = set_rts_line(s.port.native_handle(), level); err != 0) {
    return std::unexpected(CoreError::serial_config(
        fmt::format("set RTS on {} failed: {}", s.port_name, velk::core::os_error_description(err))));
  }
  return {};
}

namespace {

// tcdrain blocks the thread: run it on the blocking pool. The closure holds
// its own descriptor so an abandoned wait never drains a reused number.
Task<int> drain(LinkShared& l) {
  // The duplicate refers to the same open port, so draining it waits for this link's output even
  // if the link's own descriptor is closed meanwhile.
  const int fd = ::fcntl(l.serial->port.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return errno;
  auto work = [fd]() {
    const int err = drain_output(fd);
    ::close(fd);
    return err;
  };
  auto task = velk::async::spawn_blocking(std::move(work));
  const int err = co_await std::move(task);
  co_return err;
}

// Waits without blocking the thread. The timer's error code is returned in the tuple and dropped,
// so an aborted wait does not throw from the timer's result.
Task<void> pause(std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, deadline_after(d));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// With rts_control set, one send runs in a fixed order: raise RTS, wait rts_delay, write, drain,
// wait again, lower RTS. Without it, only the write takes place. The link's lock covers the whole
// sequence, so a receive cannot start in the middle.
Task<Received> serial_send(LinkShared& link, std::span<const std::uint8_t> bytes) {
  LinkShared* l = &link;
  SerialLink& s = *l->serial;
  const bool rts = s.settings.rts_control.has_value();
  const auto delay = s.settings.rts_delay;
  if (rts) {
    if (auto r = serial_set_rts(*l, true); !r) co_return std::unexpected(r.error());
    if (delay) co_await pause(*delay);
  }
  // A single write that may take only part of the data, and the RTS sequence surrounds just that
  // part. If 60 of 100 bytes are accepted, the caller's next send of the other 40 raises and
  // lowers RTS again.
  auto [ec, n] =
      co_await s.port.async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    l->stats->count_error();
    co_return std::unexpected(CoreError::io(io_error_from(ec)));
  }
  if (rts) {
    // The write only hands the bytes to the kernel. Without the drain, RTS would drop while they
    // are still leaving the port.
    if (const int err = co_await drain(*l); err != 0) {
      l->stats->count_error();
      co_return std::unexpected(CoreError::io(velk::core::IoError::from_os(err)));
    }
    if (delay) co_await pause(*delay);
    if (auto r = serial_set_rts(*l, false); !r) co_return std::unexpected(r.error());
  }
  l->stats->count_sent(n);
  co_return n;
}

Task<Closed> serial_close(LinkShared& l) {
  if (const int err = co_await drain(l); err != 0) {
    // A custom error lets the text name the step that failed, whereas serial_send passes the errno
    // number on.
    co_return std::unexpected(CoreError::io(velk::core::IoError::custom(
        velk::core::IoError::Kind::Other, fmt::format("flush on close: {}", velk::core::os_error_text(err)))));
  }
  SerialLink& s = *l.serial;
  // Runs after the drain and still under the link's lock, so no receive can be adding a chunk
  // while the sinks close.
  if (s.capture) co_await velk::capture::close_all(*s.capture);
  velk::log::info_fields(kSerialTarget, "serial port closed", {{"port_name", s.port_name}});
  co_return Closed{};
}

}  // namespace detail

}  // namespace velk::transport
