// Served-connection hot path: one request in, one answer out, over loopback.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <velk/async/runtime.hpp>
#include <velk/core/endpoint.hpp>
#include <velk/transport/stream.hpp>
#include <velk/transport/transport.hpp>

// The round trip reports how many allocations a request/answer exchange costs (the link itself should add none).
#include "allocation_counter.hpp"

namespace {

using velk::async::Task;

void BM_EndpointParse(benchmark::State& state) {
  for (auto _ : state) {
    auto ep = velk::core::endpoint::parse("serial:///dev/ttyUSB0?baud=19200&parity=even&data_bits=8");
    benchmark::DoNotOptimize(ep);
  }
}
BENCHMARK(BM_EndpointParse);

// Each iteration runs `batch` Modbus-sized exchanges inside one task, so the
// figure is the link cost, not the cost of entering the runtime. The second
// argument gives the served connection read and write time limits (the timed
// path races every call against a deadline).
void BM_ServedRoundTrip(benchmark::State& state) {
  const auto batch = static_cast<int>(state.range(0));
  velk::transport::TcpOptions options;
  if (state.range(1) != 0) {
    options.read_timeout = std::chrono::seconds(5);
    options.write_timeout = std::chrono::seconds(5);
  }
  auto listener = velk::async::block_on(
      velk::transport::stream::listen(velk::core::endpoint::parse("tcp://127.0.0.1:0").value(), options));
  if (!listener) {
    state.SkipWithError("listen failed");
    return;
  }
  const auto port = listener->local_addr().value().port;
  auto client = velk::async::block_on(velk::transport::Transport::open("tcp://127.0.0.1:" + std::to_string(port)));
  auto conn = velk::async::block_on(listener->accept());
  if (!client || !conn) {
    state.SkipWithError("connect failed");
    return;
  }
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = velk::bench::allocations();
    velk::async::block_on([&]() -> Task<void> {
      std::uint8_t request[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
      std::uint8_t answer[13] = {0, 1, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2};
      std::uint8_t buf[64];
      for (int i = 0; i < batch; ++i) {
        co_await client->send(request);
        std::size_t got = 0;
        while (got < sizeof request) got += (co_await conn->read(buf)).value_or(sizeof request);
        co_await conn->write_all(answer);
        got = 0;
        while (got < sizeof answer) got += (co_await client->recv(buf)).value_or(sizeof answer);
      }
    }());
    allocations += velk::bench::allocations() - before;
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // Includes the client side and entering the runtime once per batch.
  state.counters["allocs_per_exchange"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * batch);
}
BENCHMARK(BM_ServedRoundTrip)->Args({256, 0})->Args({256, 1})->Unit(benchmark::kMillisecond);

// What a read that waits costs before its wait, on an idle loopback connection registered the way
// Asio's epoll reactor registers it: an empty recv (Asio's own try before a read waits) against the
// epoll_ctl re-arm that Asio 1.81 makes for every async_wait. A read can swap one for the other, not
// save either; the ratio of the two says which one to pay.
struct IdleSocket {
  IdleSocket() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    served = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, served, &ev);
  }
  ~IdleSocket() {
    for (int fd : {epoll, served, client, listener}) ::close(fd);
  }
  int listener = -1, client = -1, served = -1, epoll = -1;
  epoll_event ev{};
};

void BM_EmptyRecv(benchmark::State& state) {
  IdleSocket s;
  char buf[8192];
  for (auto _ : state) benchmark::DoNotOptimize(::recv(s.served, buf, sizeof buf, 0));
}
BENCHMARK(BM_EmptyRecv);

void BM_EpollRearm(benchmark::State& state) {
  IdleSocket s;
  for (auto _ : state) benchmark::DoNotOptimize(::epoll_ctl(s.epoll, EPOLL_CTL_MOD, s.served, &s.ev));
}
BENCHMARK(BM_EpollRearm);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velk::async::Runtime::global().shutdown();
  return 0;
}
