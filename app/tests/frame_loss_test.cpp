// A frame record lost anywhere between a device's server and the page is told to the page (the
// next frame it gets carries "lost") and counted in the diagnostics, for every protocol: a page
// that cannot keep up lets a master's burst overflow the device's frame channel.
#include "app_state.hpp"
#include "bridge_client.hpp"
#include "protocols/dlt645.hpp"
#include "protocols/iec104.hpp"
#include "protocols/modbus.hpp"
#include "protocols/opcua.hpp"
#include "raw_client.hpp"

#include <velk/dlt645/frame.hpp>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace velk::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using testing::free_port;
using testing::invoke;

// A front end that takes nothing while it is full, then everything.
struct SlowPage : EventSink {
  explicit SlowPage(std::shared_ptr<const testing::Progress> p) : progress(std::move(p)) {}
  // Told of every event taken, so a waiting test looks again.
  std::shared_ptr<const testing::Progress> progress;
  std::atomic<bool> full{true};
  std::mutex mu;
  std::map<std::string, std::uint64_t, std::less<>> lost;  // per event
  bool congested() const override { return full; }
  // Quick, as a page's sink is: the relay writes on a thread the devices' sessions share. Only a
  // record that tells a loss is read.
  void emit(std::string_view event, const std::string& payload) override {
    if (payload.find("\"lost\":") != std::string::npos) {
      const auto record = json::parse(payload);
      std::lock_guard lock(mu);
      if (record.contains("lost")) lost[std::string(event)] += record["lost"].get<std::uint64_t>();
    }
    progress->notify();
  }
  // The "lost" counts the frame records told so far, summed: a session may still publish the
  // records of its last writes while the relay reports the first gap, so the loss may be told in
  // more than one mark.
  std::uint64_t lost_told(std::string_view frame_event) {
    std::lock_guard lock(mu);
    auto it = lost.find(frame_event);
    return it == lost.end() ? 0 : it->second;
  }
};

struct Fixture {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<const testing::Progress> progress = std::make_shared<const testing::Progress>();
  std::shared_ptr<SlowPage> page = std::make_shared<SlowPage>(progress);
  std::mutex mu;
  std::map<std::string, std::uint64_t> counted;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Router> router;

  Fixture() {
    events->add(page);
    state = make_app_state(events, [this](std::string_view event, std::uint64_t n) {
      {
        std::lock_guard lock(mu);
        counted[std::string(event)] += n;
      }
      progress->notify();
    });
    router = std::make_unique<Router>(Router::Deps{.events = events, .state = state});
  }
  std::uint64_t counted_for(const std::string& event) {
    std::lock_guard lock(mu);
    return counted[event];
  }
  // Waits until the page was told of at least `at_least` lost frame records and of as many as the
  // diagnostics counted, looking again whenever the page takes an event or a loss is counted; the
  // bound only ends a test whose loss is never told. Answers what was told and what was counted.
  std::pair<std::uint64_t, std::uint64_t> settled_loss(std::string_view frame_event, std::uint64_t at_least) {
    std::uint64_t told = 0;
    std::uint64_t count = 0;
    progress->wait([&] {
      told = page->lost_told(frame_event);
      count = counted_for(std::string(frame_event));
      return told >= at_least && told == count;
    });
    return {told, count};
  }
};

// Sends every request at once, then reads until `answer_octets` arrived.
void burst(std::uint16_t port, const std::vector<std::uint8_t>& requests, std::size_t answer_octets) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  std::thread writer([&] { asio::write(sock, asio::buffer(requests)); });
  std::vector<std::uint8_t> in(answer_octets);
  asio::read(sock, asio::buffer(in));
  writer.join();
}

TEST(AppFrameLoss, ModbusFramesThePageCouldNotTakeAreToldAndCounted) {
  Fixture f;
  const auto port = free_port();
  const std::string project = fmt::format(
      R"({{"format_version":2,"name":"t","tick_interval_ms":1000,"devices":[{{"id":"d","name":"d","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full"}}]}})",
      port);
  ASSERT_TRUE(invoke(*f.router, "set_project", json{{"json", project}}.dump()).ok);
  ASSERT_EQ(invoke(*f.router, "start_device", R"({"deviceId":"d"})"), Answer::value("null"));
  // 2100 reads of one register: 4200 frame records for a channel of 4096.
  constexpr std::size_t kRequests = 2100;
  std::vector<std::uint8_t> requests;
  for (std::size_t i = 0; i < kRequests; ++i) {
    const auto tid = static_cast<std::uint8_t>(i);
    requests.insert(requests.end(), {0, tid, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1});
  }
  burst(port, requests, kRequests * 11);
  f.page->full = false;
  const auto [told, counted] = f.settled_loss(ModbusBinding::kFrameEvent, 2 * kRequests - 4096);
  EXPECT_GE(told, 2 * kRequests - 4096);
  EXPECT_EQ(counted, told);
  invoke(*f.router, "stop");
}

TEST(AppFrameLoss, Dlt645FramesThePageCouldNotTakeAreToldAndCounted) {
  Fixture f;
  const auto port = free_port();
  const std::string project = fmt::format(
      R"({{"formatVersion":1,"name":"t","tickIntervalMs":1000,"devices":[{{"id":"m","name":"m","connection":{{"kind":"tcp","port":{}}},"address":{{"mode":"fixed","meter":"000000000001"}},)"
      R"("items":[{{"di":"02010100","format":{{"kind":"bcd","int_digits":3,"frac_digits":1}},"value":220}}]}}]}})",
      port);
  ASSERT_TRUE(invoke(*f.router, "set_dlt_project", json{{"json", project}}.dump()).ok);
  ASSERT_EQ(invoke(*f.router, "dlt_start_device", R"({"deviceId":"m"})"), Answer::value("null"));
  dlt645::Dlt645Frame read;
  read.address = *dlt645::MeterAddress::parse("000000000001");
  read.control = 0x11;
  const std::uint8_t di[] = {0x00, 0x01, 0x01, 0x02};  // 02010100, least significant octet first
  read.set_data(di);
  const auto one = dlt645::encode_frame(read);
  constexpr std::size_t kRequests = 2100;
  std::vector<std::uint8_t> requests;
  for (std::size_t i = 0; i < kRequests; ++i) requests.insert(requests.end(), one.begin(), one.end());
  // Each reply: 68, six address octets, 68, C, L = 6, four identifier and two value octets, CS, 16.
  burst(port, requests, kRequests * 18);
  f.page->full = false;
  const auto [told, counted] = f.settled_loss(Dlt645Binding::kFrameEvent, 2 * kRequests - 4096);
  EXPECT_GE(told, 2 * kRequests - 4096);
  EXPECT_EQ(counted, told);
  invoke(*f.router, "dlt_stop");
}

TEST(AppFrameLoss, Iec104FramesThePageCouldNotTakeAreToldAndCounted) {
  Fixture f;
  const auto port = free_port();
  const std::string project = fmt::format(
      R"({{"formatVersion":1,"name":"t","tickIntervalMs":1000,"devices":[{{"id":"s","name":"s","port":{},"commonAddr":1,)"
      R"("points":[{{"ioa":1,"kind":"single","value":0}}]}}]}})",
      port);
  ASSERT_TRUE(invoke(*f.router, "set_iec_project", json{{"json", project}}.dump()).ok);
  ASSERT_EQ(invoke(*f.router, "iec_start_device", R"({"deviceId":"s"})"), Answer::value("null"));
  // 2100 link tests, each answered at once: 4200 frame records for a channel of 2048.
  constexpr std::size_t kRequests = 2100;
  constexpr std::size_t kChannel = 2048;
  const std::uint8_t testfr_act[] = {0x68, 4, 0x43, 0, 0, 0};
  std::vector<std::uint8_t> requests;
  for (std::size_t i = 0; i < kRequests; ++i)
    requests.insert(requests.end(), std::begin(testfr_act), std::end(testfr_act));
  burst(port, requests, kRequests * sizeof testfr_act);
  f.page->full = false;
  const auto [told, counted] = f.settled_loss(Iec104Binding::kFrameEvent, 2 * kRequests - kChannel);
  EXPECT_GE(told, 2 * kRequests - kChannel);
  EXPECT_EQ(counted, told);
  invoke(*f.router, "iec_stop");
}

TEST(AppFrameLoss, OpcuaFramesThePageCouldNotTakeAreToldAndCounted) {
  namespace raw = opcua::raw;
  Fixture f;
  const auto port = free_port();
  const std::string project = fmt::format(
      R"({{"formatVersion":1,"name":"t","tickIntervalMs":1000,"devices":[{{"id":"u","name":"u","bind":"127.0.0.1","port":{},)"
      R"("points":[{{"name":"p","dataType":"double","simulation":{{"kind":"constant","value":1}}}}]}}]}})",
      port);
  ASSERT_TRUE(invoke(*f.router, "set_opcua_project", json{{"json", project}}.dump()).ok);
  ASSERT_EQ(invoke(*f.router, "opcua_start_device", R"({"deviceId":"u"})"), Answer::value("null"));
  raw::RawClient c(port);
  const auto channel = raw::open_channel(c);
  ASSERT_TRUE(channel);
  // An activated session: a connection without one is cut off after the request limit, which a
  // loaded machine may reach before the flood is answered.
  ASSERT_TRUE(raw::activate(c, *channel));
  // 2100 GetEndpoints at once, each answered: with Hello, OpenSecureChannel, CreateSession and
  // ActivateSession, 4208 frame records for a channel of 4096.
  constexpr std::size_t kRequests = 2100;
  constexpr std::size_t kChannel = 4096;
  constexpr std::size_t kBefore = 8;
  std::vector<std::uint8_t> requests;
  for (std::size_t i = 0; i < kRequests; ++i) {
    const auto one = raw::get_endpoints(*channel, static_cast<std::uint32_t>(i + 4));
    requests.insert(requests.end(), one.begin(), one.end());
  }
  std::thread writer([&] { c.send(requests); });
  std::size_t answered = 0;
  while (answered < kRequests && !c.read_frame().empty()) ++answered;
  writer.join();
  ASSERT_EQ(answered, kRequests);
  f.page->full = false;
  const auto [told, counted] = f.settled_loss(OpcuaBinding::kFrameEvent, kBefore + 2 * kRequests - kChannel);
  EXPECT_GE(told, kBefore + 2 * kRequests - kChannel);
  EXPECT_EQ(counted, told);
  invoke(*f.router, "opcua_stop");
}

}  // namespace
}  // namespace velk::app
