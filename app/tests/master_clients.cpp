#include "master_clients.hpp"

#include <velk/iec104/apci.hpp>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <numeric>

namespace velk::app::testing {

using boost::system::error_code;

asio::awaitable<Answer> call(Router& router, std::string command, std::string body, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // The answer comes on a router thread: it is handed over on the caller's context, where the
  // timer it cancels lives.
  auto done = std::make_shared<asio::steady_timer>(ex, limit);
  auto answer = std::make_shared<std::optional<Answer>>();
  router.invoke(command, Payload::json(std::move(body)), [done, answer, ex](Answer a) {
    asio::post(ex, [done, answer, a = std::move(a)]() mutable {
      *answer = std::move(a);
      done->cancel();
    });
  });
  error_code ec;
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!answer->has_value()) co_return Answer::error(fmt::format("no answer to {} in time", command));
  co_return std::move(**answer);
}

void DeviceRestarts::stopping() {
  std::lock_guard lock(mu_);
  if (!down()) ++epoch_;
}

void DeviceRestarts::started() {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(mu_);
    if (down()) ++epoch_;
    woken.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& t : woken) asio::post(t->get_executor(), [t] { t->cancel(); });
}

std::uint64_t DeviceRestarts::epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

bool DeviceRestarts::explains(std::uint64_t epoch_then) const {
  std::lock_guard lock(mu_);
  return epoch_then % 2 == 1 || epoch_ != epoch_then;
}

bool DeviceRestarts::wait_up(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return !down(); });
}

asio::awaitable<bool> DeviceRestarts::async_wait_up(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  {
    std::lock_guard lock(mu_);
    if (!down()) co_return true;
    waiters_.push_back(timer);
  }
  // A wake posted by `started` runs on this context only once this wait is pending.
  error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(mu_);
  std::erase(waiters_, timer);
  co_return !down();
}

struct MasterLink::Inner {
  explicit Inner(asio::any_io_executor ex) : socket(ex), deadline(ex) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  std::uint64_t op = 0;
  bool busy = false;
  bool timed_out = false;
};

MasterLink::MasterLink(asio::any_io_executor ex) : inner_(std::make_shared<Inner>(std::move(ex))) {}

MasterLink::~MasterLink() {
  close();
  inner_->deadline.cancel();
}

void MasterLink::arm(std::chrono::milliseconds limit) {
  auto& in = *inner_;
  const auto op = ++in.op;
  in.busy = true;
  in.timed_out = false;
  in.deadline.expires_after(limit);
  // An expiry already queued when the operation finished must not cut the next one.
  in.deadline.async_wait([inner = inner_, op](const error_code& ec) {
    if (ec || op != inner->op || !inner->busy) return;
    inner->timed_out = true;
    error_code ignored;
    inner->socket.cancel(ignored);
  });
}

bool MasterLink::settle(const error_code& ec, const char* what) {
  inner_->busy = false;
  inner_->deadline.cancel();
  if (!ec) return true;
  failure_ = inner_->timed_out ? fmt::format("{}: nothing in time", what) : fmt::format("{}: {}", what, ec.message());
  close();
  return false;
}

asio::awaitable<bool> MasterLink::connect(std::uint16_t port, std::chrono::milliseconds limit) {
  close();
  failure_.clear();
  const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  arm(limit);
  error_code ec;
  co_await inner_->socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (!settle(ec, "connect")) co_return false;
  inner_->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return true;
}

asio::awaitable<bool> MasterLink::write(std::span<const std::uint8_t> octets, std::chrono::milliseconds limit) {
  if (!is_open()) {
    failure_ = "write: not connected";
    co_return false;
  }
  arm(limit);
  error_code ec;
  co_await asio::async_write(inner_->socket, asio::buffer(octets.data(), octets.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return settle(ec, "write");
}

asio::awaitable<bool> MasterLink::read_some(Octets& in, std::chrono::milliseconds limit) {
  if (!is_open()) {
    failure_ = "read: not connected";
    co_return false;
  }
  std::array<std::uint8_t, 4096> chunk;
  arm(limit);
  error_code ec;
  const std::size_t n =
      co_await inner_->socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  if (!settle(ec, "read")) co_return false;
  in.insert(in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  co_return true;
}

void MasterLink::close() {
  error_code ignored;
  inner_->socket.close(ignored);
}

bool MasterLink::is_open() const { return inner_->socket.is_open(); }

// ---- DL/T 645 ----

asio::awaitable<bool> DltMaster::connect(std::uint16_t port, std::chrono::milliseconds limit) {
  reader_ = dlt645::FrameReader(dlt645::AddressWidth::V2007);
  lost_ = false;
  const bool linked = co_await link_.connect(port, limit);
  if (!linked) {
    lost_ = true;
    failure_ = link_.failure();
  }
  co_return linked;
}

asio::awaitable<std::optional<dlt645::Dlt645Frame>> DltMaster::ask(const dlt645::Dlt645Frame& request,
                                                                   std::chrono::milliseconds limit) {
  const auto octets = dlt645::encode_frame(request);
  const bool sent = co_await link_.write(octets, limit);
  if (!sent) {
    lost_ = true;
    failure_ = link_.failure();
    co_return std::nullopt;
  }
  for (;;) {
    auto next = reader_.next_frame();
    if (next.kind == dlt645::NextFrame::Kind::Rejected) {
      failure_ = fmt::format("reply rejected: {}", next.error);
      co_return std::nullopt;
    }
    if (next.kind == dlt645::NextFrame::Kind::Frame) {
      // The check sum again, as a reading device computes it: every octet from the start to the sum.
      const auto raw = next.raw;
      const auto sum =
          std::accumulate(raw.begin(), raw.end() - 2, 0u, [](unsigned s, std::uint8_t b) { return s + b; });
      if (raw.size() < 12 || raw.front() != dlt645::kStart || raw.back() != dlt645::kEnd ||
          static_cast<std::uint8_t>(sum) != raw[raw.size() - 2]) {
        failure_ = "reply with a wrong check sum or frame";
        co_return std::nullopt;
      }
      co_return next.frame;
    }
    Octets in;
    const bool got = co_await link_.read_some(in, limit);
    if (!got) {
      lost_ = true;
      failure_ = link_.failure();
      co_return std::nullopt;
    }
    reader_.append(in);
  }
}

// ---- IEC 104 ----

namespace {
constexpr unsigned kAckEvery = 8;  // w
}

asio::awaitable<bool> Iec104Master::connect(std::uint16_t port, std::chrono::milliseconds limit) {
  in_.clear();
  ns_ = nr_ = 0;
  unacked_ = 0;
  const bool linked = co_await link_.connect(port, limit);
  if (!linked) {
    failure_ = link_.failure();
    co_return false;
  }
  Octets act;
  iec104::append_u_frame(act, iec104::UFunction::StartDt, false);
  const bool sent = co_await link_.write(act, limit);
  if (!sent) {
    failure_ = link_.failure();
    co_return false;
  }
  auto con = co_await next_apdu(limit);
  if (!con) co_return false;
  Octets expected;
  iec104::append_u_frame(expected, iec104::UFunction::StartDt, true);
  if (*con != expected) {
    failure_ = "STARTDT not confirmed";
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Iec104Master::send(const iec104::Asdu& asdu, std::chrono::milliseconds limit) {
  Octets frame(iec104::kApciSize);
  if (!asdu.encode_to(frame)) {
    failure_ = "request does not encode";
    co_return false;
  }
  iec104::write_i_header(frame.data(), ns_, nr_, frame.size() - iec104::kApciSize);
  ns_ = static_cast<std::uint16_t>((ns_ + 1) % iec104::kSeqModulo);
  unacked_ = 0;  // the I frame acknowledges too
  const bool sent = co_await link_.write(frame, limit);
  if (!sent) failure_ = link_.failure();
  co_return sent;
}

asio::awaitable<bool> Iec104Master::ack(std::chrono::milliseconds limit) {
  Octets s;
  iec104::append_s_frame(s, nr_);
  unacked_ = 0;
  const bool sent = co_await link_.write(s, limit);
  if (!sent) failure_ = link_.failure();
  co_return sent;
}

asio::awaitable<std::optional<Octets>> Iec104Master::next_apdu(std::chrono::milliseconds limit) {
  for (;;) {
    if (in_.size() >= 2) {
      if (in_[0] != iec104::kStartByte) {
        failure_ = "stream out of step";
        co_return std::nullopt;
      }
      const std::size_t n = 2 + std::size_t{in_[1]};
      if (in_.size() >= n) {
        Octets apdu(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return apdu;
      }
    }
    // The station may be waiting for our acknowledgement before it sends more.
    if (unacked_ > 0) {
      const bool acked = co_await ack(limit);
      if (!acked) co_return std::nullopt;
    }
    const bool got = co_await link_.read_some(in_, limit);
    if (!got) {
      failure_ = link_.failure();
      co_return std::nullopt;
    }
  }
}

asio::awaitable<std::optional<iec104::Asdu>> Iec104Master::next(std::chrono::milliseconds limit) {
  for (;;) {
    auto apdu = co_await next_apdu(limit);
    if (!apdu) co_return std::nullopt;
    auto apci = iec104::Apci::decode(*apdu);
    if (!apci) {
      failure_ = "undecodable APCI";
      co_return std::nullopt;
    }
    if (apci->is_s()) continue;
    if (apci->is_u()) {
      const auto u = std::get<iec104::UControl>(apci->control);
      if (u.function != iec104::UFunction::TestFr || u.confirm) {
        failure_ = "unexpected U frame";
        co_return std::nullopt;
      }
      Octets con;
      iec104::append_u_frame(con, iec104::UFunction::TestFr, true);
      const bool sent = co_await link_.write(con, limit);
      if (!sent) {
        failure_ = link_.failure();
        co_return std::nullopt;
      }
      continue;
    }
    const auto seq = std::get<iec104::IControl>(apci->control).send_seq;
    if (seq != nr_) {
      failure_ = fmt::format("I frame N(S) {} where {} was due", seq, nr_);
      co_return std::nullopt;
    }
    nr_ = static_cast<std::uint16_t>((nr_ + 1) % iec104::kSeqModulo);
    if (++unacked_ >= kAckEvery) {
      const bool acked = co_await ack(limit);
      if (!acked) co_return std::nullopt;
    }
    auto asdu = iec104::Asdu::decode(apci->asdu);
    if (!asdu) {
      failure_ = "undecodable ASDU";
      co_return std::nullopt;
    }
    co_return std::move(*asdu);
  }
}

}  // namespace velk::app::testing
