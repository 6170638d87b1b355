// The server over loopback TCP with a raw client: a request above the server's limit, peers that
// connect and never speak or never authenticate, token and message time limits, stopping with
// connections open, and the records of the traffic.
#include "raw_client.hpp"

#include <velk/async/broadcast.hpp>

#include <malloc.h>

#include <chrono>
#include <thread>
#include "velk/opcua/type_ids.hpp"

namespace velk::opcua {
namespace {

using namespace raw;
using RawClientSlot = std::optional<RawClient>;

TEST(UaRuntime, OversizedRequestGetsOneAbortAndTheNextIsAnswered) {
  auto config = testing::base_config();
  config.max_message_size = 16384;  // the largest request the server takes
  testing::RunningServer server(std::move(config));
  RawClient c(server.port);
  ASSERT_TRUE(c.connected());
  const auto channel = handshake(c);
  ASSERT_NE(channel, 0u);
  ASSERT_TRUE(c.send(get_endpoints(channel, 2, 20000)));  // three chunks of 8192
  const auto abort = c.read_frame();
  ASSERT_GE(abort.size(), 28u);
  EXPECT_EQ(abort[3], 'A');
  EXPECT_EQ(le32(abort, 24), 0x80800000u);
  EXPECT_TRUE(c.quiet_for(200));  // the tail of that request gives no second answer
  ASSERT_TRUE(c.send(get_endpoints(channel, 5)));
  const auto answer = c.read_frame();
  ASSERT_GE(answer.size(), 28u);
  EXPECT_EQ(answer[3], 'F');
  EXPECT_EQ(le32(answer, 20), 5u);
}

// A client need not wait for one answer before its next request: requests that arrive together,
// whole or cut anywhere (inside the message header too), and more of them than the connection
// reads in a row without yielding, are each answered once and in order; so is a whole request
// that comes in the same write as the tail of a cut one.
TEST(UaRuntime, PipelinedRequestsAreAnsweredOnceInOrder) {
  testing::RunningServer server(testing::base_config());
  RawClient c(server.port);
  ASSERT_TRUE(c.connected());
  const auto channel = handshake(c);
  ASSERT_NE(channel, 0u);
  std::uint32_t next = 2;  // the handshake took sequence number 1
  const auto answered = [&c](std::uint32_t request_id) {
    const auto answer = c.read_frame();
    ASSERT_GE(answer.size(), 28u);
    EXPECT_EQ(answer[3], 'F');
    EXPECT_EQ(le32(answer, 20), request_id);
  };
  struct Case {
    std::uint32_t batch;  // whole requests before the cut one
    std::size_t cut;      // bytes of the cut request in the first write
    bool whole_after;     // a whole request follows its tail in the second write
  };
  for (const Case k : {Case{6, 10, false}, Case{1, 3, true}, Case{40, 10, true}, Case{3, 1, false}}) {
    // Whole requests, then one cut after its first bytes, in one write.
    const std::uint32_t first = next;
    Frame bytes;
    for (std::uint32_t i = 0; i < k.batch; ++i) {
      const auto f = get_endpoints(channel, next++);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    const auto cut = get_endpoints(channel, next++);
    bytes.insert(bytes.end(), cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(k.cut));
    ASSERT_TRUE(c.send(bytes));
    for (std::uint32_t i = 0; i < k.batch; ++i) answered(first + i);
    // The cut request is answered once its tail comes, and nothing came between.
    Frame rest(cut.begin() + static_cast<std::ptrdiff_t>(k.cut), cut.end());
    if (k.whole_after) {
      const auto f = get_endpoints(channel, next++);
      rest.insert(rest.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(c.send(rest));
    answered(first + k.batch);
    if (k.whole_after) answered(first + k.batch + 1);
  }
}

TEST(UaRuntime, SilentPeersDoNotLockOutAWellBehavedClient) {
  // More peers than the listen queue holds: some silent peers reach the accept loop after the
  // good client, and the evicted ones end late on a loaded machine. The good client must neither
  // be the one evicted nor be turned away while the evicted ones end.
  auto config = testing::base_config();
  config.max_connections = 64;
  testing::RunningServer server(std::move(config));
  std::vector<RawClient> silent;
  silent.reserve(500);
  for (int i = 0; i < 500; ++i) {
    silent.emplace_back(server.port);
    ASSERT_TRUE(silent.back().connected());
  }
  // Behind 500 connections in the accept queue: a loaded machine may take longer than the default
  // read limit to reach it.
  RawClient good(server.port, 60);
  ASSERT_TRUE(good.connected());
  const auto channel = handshake(good);
  ASSERT_NE(channel, 0u);
  ASSERT_TRUE(good.send(get_endpoints(channel, 2)));
  EXPECT_EQ(good.read_frame().size() > 28, true);
}

TEST(UaRuntime, APeerWithoutAnActivatedSessionIsCutOffAtTheDeadline) {
  auto config = testing::base_config();
  config.hello_deadline = std::chrono::milliseconds(500);
  testing::RunningServer server(std::move(config));
  RawClient silent(server.port), unauthenticated(server.port), authenticated(server.port);
  const auto start = std::chrono::steady_clock::now();
  const auto open = handshake(unauthenticated);
  auto released = std::make_shared<std::promise<void>>();
  testing::on_owner(server, [released, open](ServerState& s) {
    s.on_channel_closed.push_back([released, open](ServerState&, std::uint32_t id) {
      if (id == open) released->set_value();
    });
  });
  ASSERT_TRUE(unauthenticated.send(get_endpoints(open, 2)));  // the channel is in use
  ASSERT_FALSE(unauthenticated.read_frame().empty());
  const auto channel = handshake(authenticated);
  ASSERT_TRUE(activate(authenticated, channel));
  // Both are closed, well before the read's own 5 s; the cut channel is released.
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(unauthenticated.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(released->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A client with an activated session may stay quiet longer than the deadline.
  ASSERT_TRUE(authenticated.quiet_for(700));
  ASSERT_TRUE(authenticated.send(get_endpoints(channel, 4)));
  EXPECT_FALSE(authenticated.read_frame().empty());
}

// Connections with an activated session never give way: with every place of a device held by
// them, a newcomer is closed (after waiting at most the deadline for a place) and each of them is
// still served.
TEST(UaRuntime, ConnectionsWithAnActivatedSessionKeepTheirPlaces) {
  auto config = testing::base_config();
  config.max_connections = 3;
  config.hello_deadline = std::chrono::milliseconds(500);
  testing::RunningServer server(std::move(config));
  std::vector<RawClient> clients;
  std::vector<std::uint32_t> channels;
  for (std::uint32_t i = 0; i < 3; ++i) {
    clients.emplace_back(server.port);
    channels.push_back(handshake(clients.back()));
    ASSERT_NE(channels.back(), 0u);
    ASSERT_TRUE(activate(clients.back(), channels.back()));
  }
  RawClient newcomer(server.port);
  ASSERT_TRUE(newcomer.connected());
  EXPECT_TRUE(newcomer.closed_by_server());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].send(get_endpoints(channels[i], 4)));
    EXPECT_FALSE(clients[i].read_frame().empty()) << i;
  }
}

// Every place of a device taken by peers without credentials: connections that only said Hello,
// that opened a channel, and that also filled the session table without activating a session. A
// client arriving after them still gets its session, at once, once the flood's sessions have had
// their time to be activated (none here; what a client gets is the sessions tests').
TEST(UaRuntime, AFloodWithoutCredentialsDoesNotLockOutAClient) {
  auto config = testing::base_config();
  config.hello_deadline = std::chrono::seconds(30);  // the flood stays for the whole test
  const std::uint32_t places = config.max_connections;
  constexpr std::uint32_t kSessions = 10;
  testing::RunningServer server(std::move(config), kSessions);
  // Connect, open a channel, create and activate a session: how long it takes.
  const auto session_time = [&](std::uint32_t& channel, RawClientSlot& slot) {
    const auto start = std::chrono::steady_clock::now();
    slot.emplace(server.port);
    channel = handshake(*slot);
    EXPECT_TRUE(activate(*slot, channel));
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  };
  std::uint32_t channel = 0;
  RawClientSlot client;
  const auto calm = session_time(channel, client);
  client.reset();
  std::vector<RawClient> flood;
  flood.reserve(places);
  for (std::uint32_t i = 0; i < places; ++i) {
    flood.emplace_back(server.port);
    auto& c = flood.back();
    ASSERT_TRUE(c.connected());
    if (i % 2 == 0) {
      ASSERT_TRUE(c.send(hello(8192, 0)));
      ASSERT_EQ(c.read_frame().size(), 28u);
      continue;
    }
    const auto channel = handshake(c);
    if (i < 2 * kSessions) {
      ASSERT_TRUE(c.send(create_session(channel, 2)));
      ASSERT_EQ(response_of(c.read_frame()).first, type_ids::CreateSessionResponse);
    }
  }
  ASSERT_EQ(testing::on_owner(server, [](ServerState& s) { return s.sessions.entries.size(); }), kSessions);
  const auto flooded = session_time(channel, client);
  ASSERT_NE(channel, 0u);
  std::printf("client session: %lld us alone, %lld us under a flood of %u\n", static_cast<long long>(calm.count()),
              static_cast<long long>(flooded.count()), places);
  // Served, and not cut at the deadline that the flood is subject to.
  ASSERT_TRUE(client->send(get_endpoints(channel, 4)));
  EXPECT_FALSE(client->read_frame().empty());
}

// OPC UA clients renew their token at about three quarters of its lifetime: one not renewed within
// a quarter past its end is closed, even with nothing else pending.
TEST(UaRuntime, AChannelWhoseTokenIsNotRenewedIsClosed) {
  auto config = testing::base_config();
  config.hello_deadline = std::chrono::seconds(30);
  testing::RunningServer server(std::move(config));
  RawClient c(server.port);
  const auto start = std::chrono::steady_clock::now();
  const auto channel = handshake(c, 0, 400);
  ASSERT_NE(channel, 0u);
  ASSERT_TRUE(activate(c, channel));
  EXPECT_TRUE(c.closed_by_server());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(4));
}

// A renewed token moves the channel's deadline: the connection waiting for its next request is
// not cut at the first token's end.
TEST(UaRuntime, ARenewedTokenMovesTheChannelsDeadline) {
  auto config = testing::base_config();
  config.hello_deadline = std::chrono::seconds(30);
  testing::RunningServer server(std::move(config));
  RawClient c(server.port);
  const auto start = std::chrono::steady_clock::now();
  const auto channel = handshake(c, 0, 400);  // cut 500 ms after the open unless renewed
  ASSERT_NE(channel, 0u);
  ASSERT_TRUE(activate(c, channel));
  ASSERT_TRUE(c.send(open_none(60000, channel, 4)));
  const auto renewed = c.read_frame();
  ASSERT_GE(renewed.size(), 12u);
  EXPECT_EQ(renewed[0], 'O');
  const auto first_end = start + std::chrono::milliseconds(500);
  // Quiet past the first token's end (with a margin for the server's own clock), then served.
  const auto wait = first_end + std::chrono::milliseconds(300) - std::chrono::steady_clock::now();
  ASSERT_TRUE(c.quiet_for(static_cast<int>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()))));
  ASSERT_TRUE(c.send(message(channel, 5, get_endpoints_request(5), 8192, MessageType::Message, 2)));
  EXPECT_FALSE(c.read_frame().empty());
}

// A frame that arrives in pieces must be whole within the limit counted from its first piece, also
// for a client with an activated session, which may otherwise stay quiet.
TEST(UaRuntime, AMessageTrickledInPiecesIsCutOff) {
  auto config = testing::base_config();
  config.hello_deadline = std::chrono::milliseconds(500);
  testing::RunningServer server(std::move(config));
  RawClient c(server.port);
  const auto channel = handshake(c);
  ASSERT_TRUE(activate(c, channel));
  const auto frame = get_endpoints(channel, 4);
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (std::size_t at = 0; at + 1 < frame.size() && !cut; ++at) {
    ASSERT_TRUE(c.send(std::span(frame).subspan(at, 1)));
    cut = !c.quiet_for(150);  // a byte every 150 ms, or the server's close
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(UaRuntime, AnEndedConnectionClosesItsChannel) {
  testing::RunningServer server(testing::base_config());
  std::promise<std::uint32_t> closed;
  testing::on_owner(server, [&closed](ServerState& s) {
    s.on_channel_closed.push_back([&closed](ServerState&, std::uint32_t id) { closed.set_value(id); });
  });
  const auto is_open = [&](std::uint32_t id) {
    return testing::on_owner(server, [id](ServerState& s) { return s.channel_open(id); });
  };
  std::uint32_t channel = 0;
  {
    RawClient c(server.port);
    channel = handshake(c);
    ASSERT_TRUE(c.send(get_endpoints(channel, 2)));
    ASSERT_FALSE(c.read_frame().empty());
    EXPECT_TRUE(is_open(channel));
  }
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), channel);
  EXPECT_FALSE(is_open(channel));
}

// Nothing reaches the state but through its owner: while the owner is busy elsewhere, requests of
// connections on other contexts wait in its queue, and they are all answered once it is free.
TEST(UaRuntime, RequestsWaitForTheOwnerBusyElsewhere) {
  testing::RunningServer server(testing::base_config());
  constexpr int kClients = 20;  // more than the owner's context takes
  std::vector<RawClient> clients;
  std::vector<std::uint32_t> channels;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(server.port);
    channels.push_back(handshake(clients.back()));
    ASSERT_NE(channels.back(), 0u);
  }
  std::promise<void> holding, release;
  auto released = release.get_future().share();
  server.shared->owner.post([&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i].send(get_endpoints(channels[i], 2)));
  // The first connections live on the owner's context; the others read their requests and queue.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (server.shared->owner.queued() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(server.shared->owner.queued(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c.quiet_for(5));
  release.set_value();
  for (auto& c : clients) EXPECT_FALSE(c.read_frame().empty());
}

// A value a Write stores shares the storage of the request it came in: the connection's next
// requests are read into storage of their own, and the value reads back as written.
TEST(UaRuntime, AWrittenByteStringOutlivesTheRequestsAfterIt) {
  testing::RunningServer server(testing::base_config());
  const NodeId id = NodeId::numeric(1, 7001);
  async::block_on(server.shared->owner.run([&] {
    auto& space = server.shared->state->address_space;
    ASSERT_TRUE(space.register_namespace("urn:test").has_value());
    VariableAttributes a;
    a.value.value = Variant(ScalarValue(ByteString(Bytes::copy_of(std::string_view("before")))));
    a.value_rank = -1;
    a.access_level = 0x03;
    a.user_access_level = 0x03;
    ASSERT_TRUE(space.insert_node(Node::make(id, "Blob", std::move(a))));
    ASSERT_TRUE(
        space.add_reference(NodeId::numeric(0, node_ids::Objects), NodeId::numeric(0, node_ids::Organizes), true, id));
    ASSERT_TRUE(space.add_reference(id, NodeId::numeric(0, node_ids::HasTypeDefinition), true,
                                    NodeId::numeric(0, node_ids::BaseDataVariableType)));
  }));
  RawClient c(server.port);
  ASSERT_TRUE(c.connected());
  const auto channel = handshake(c);
  const auto token = activate_session(c, channel);
  ASSERT_TRUE(token);
  std::uint32_t next = 4;

  Frame written(300);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Buffer b = session_request(type_ids::WriteRequest, *token, next);
  binary::put<std::int32_t>(b, 1);
  ASSERT_TRUE(binary::write_node_id(b, id));
  binary::put<std::uint32_t>(b, 13);
  ASSERT_TRUE(binary::write_string(b, String{}));
  ASSERT_TRUE(binary::write_data_value(b, DataValue{Variant(ScalarValue(ByteString(Bytes::copy_of(written))))},
                                       DecodeLimits::standard()));
  ASSERT_TRUE(c.send(message(channel, next, std::move(b))));
  auto answer = answer_of(c.read_frame());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rest.i32().value_or(0), 1);
  EXPECT_EQ(answer->rest.u32().value_or(1), 0u);
  ++next;

  // Requests of other bodies, one at a time and several in one write.
  for (int round = 0; round < 3; ++round) {
    Frame bytes;
    for (int i = 0; i <= round; ++i) {
      const auto f = get_endpoints(channel, next++, 100 + 50 * static_cast<std::size_t>(i));
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(c.send(bytes));
    for (int i = 0; i <= round; ++i) EXPECT_FALSE(c.read_frame().empty());
  }

  ASSERT_TRUE(c.send(read(channel, next, *token, std::span(&id, 1))));
  const auto got = read_answer(c.read_frame());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->results.size(), 1u);
  const auto* value = std::get_if<ScalarValue>(&got->results[0].value.value);
  const auto* bytes = value ? std::get_if<ByteString>(value) : nullptr;
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_TRUE(std::ranges::equal((*bytes)->span(), written));
}

// What the process's heap holds in use: the sanitizers' count when one runs, else glibc's.
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Connections that go quiet after a large request keep none of it: a peer may hold hundreds open,
// each after a request of the largest size, and the memory assembling them was counted only while
// they were in pieces.
TEST(UaRuntime, ConnectionsQuietAfterALargeRequestKeepNoneOfIt) {
  testing::RunningServer server(testing::base_config());
  constexpr int kClients = 16;
  constexpr std::size_t kRequest = 1 << 20;  // 128 chunks of 8192
  std::vector<RawClient> clients;
  std::vector<std::uint32_t> channels;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(server.port);
    ASSERT_TRUE(clients.back().connected());
    channels.push_back(handshake(clients.back()));
    // With a session, as a well-behaved client: the connection keeps its place past the deadline
    // that cuts off peers that never authenticate.
    ASSERT_TRUE(activate(clients.back(), channels.back()));
  }
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i].send(get_endpoints(channels[i], 4, kRequest)));
  for (auto& c : clients) {
    const auto answer = answer_of(c.read_frame());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, 4u);  // a fault: the padding is left over after the request
  }
  // The answers are out; each connection lets go once its write has ended, which the client may
  // see first. Each kept its request twice before (the chunks assembled and the body): 32 MiB.
  const std::size_t limit = before + kClients * kRequest / 4;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (heap_in_use() > limit && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(heap_in_use(), limit) << "held after the answers: " << (heap_in_use() - before) / 1024 << " KiB";
}

TEST(UaRuntime, StopEndsOpenConnectionsPromptly) {
  testing::RunningServer server(testing::base_config());
  RawClient idle(server.port), open(server.port);
  ASSERT_NE(handshake(open), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(open.read_frame().empty());  // closed by the server
}

// What the traffic view is given of a connection: each frame once, as it went over the wire and in
// the wire's order, each request just before its answer (pipelined ones too), and a frame the
// server refuses with the reason, before the Error that tells the client.
TEST(UaRuntime, TheTrafficRecordsShowEachFrameInTheWiresOrder) {
  auto [frames, records] = async::broadcast<ServerTraffic>(64);
  auto config = testing::base_config();
  config.frame_sink = std::move(frames);
  testing::RunningServer server(std::move(config));
  RawClient c(server.port);
  ASSERT_TRUE(c.connected());
  struct Expected {
    std::uint8_t direction;  // 1 received, 0 sent
    Frame bytes;
    bool noted = false;
  };
  std::vector<Expected> wire;
  const auto ask = [&](const Frame& request, std::size_t answers) {
    ASSERT_TRUE(c.send(request));
    for (std::size_t i = 0; i < answers; ++i) {
      Frame answer = c.read_frame();
      ASSERT_FALSE(answer.empty());
      wire.push_back({0, std::move(answer)});
    }
  };
  const Frame greeting = hello(65536, 0);
  wire.push_back({1, greeting});
  ask(greeting, 1);
  const Frame open = open_none();
  wire.push_back({1, open});
  ask(open, 1);
  const std::uint32_t channel = le32(wire.back().bytes, 8);
  const Frame single = get_endpoints(channel, 2);
  wire.push_back({1, single});
  ask(single, 1);
  // Two requests in one write: each is recorded with its own answer.
  const Frame first = get_endpoints(channel, 3), second = get_endpoints(channel, 4);
  Frame both = first;
  both.insert(both.end(), second.begin(), second.end());
  ask(both, 2);
  wire.insert(wire.end() - 2, {1, first});
  wire.insert(wire.end() - 1, {1, second});
  // A message type the protocol does not have.
  Frame junk{'X', 'Y', 'Z', 'F'};
  put32(junk, 16);
  put32(junk, channel);
  put32(junk, 0);
  wire.push_back({1, junk, true});
  ask(junk, 1);
  EXPECT_EQ(std::string(wire.back().bytes.begin(), wire.back().bytes.begin() + 4), "ERRF");
  EXPECT_TRUE(c.closed_by_server());
  ASSERT_TRUE(server.stop());

  std::vector<ServerTraffic> seen;
  for (auto r = records.try_recv(); r; r = records.try_recv()) seen.push_back(std::move(*r));
  ASSERT_EQ(seen.size(), wire.size());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].direction, wire[i].direction);
    EXPECT_EQ(seen[i].bytes, wire[i].bytes);
    EXPECT_EQ(seen[i].note.has_value(), wire[i].noted);
    if (i > 0) EXPECT_GE(seen[i].time, seen[i - 1].time);
  }
}

// A client that pipelines requests behind a chunk the server refuses (under a token the channel
// never issued) learns why the channel ends: its writes after the server's end still go through,
// the Error reaches it whole with its status, and then the server's FIN. Had the server closed at
// once with those requests unread, the reset would fail the client's next write, and a client
// takes that for a broken connection without reading the Error.
TEST(UaRuntime, AClientPipeliningBehindARefusedChunkReadsTheError) {
  testing::RunningServer server(testing::base_config());
  RawClient c(server.port);
  ASSERT_TRUE(c.connected());
  const auto channel = handshake(c);
  ASSERT_NE(channel, 0u);
  constexpr std::uint32_t kUnknownToken = 7;
  Frame burst = message(channel, 2, get_endpoints_request(2), 8192, MessageType::Message, kUnknownToken);
  // More than the server reads at once: some of it is still unread when it ends the channel.
  for (std::uint32_t sequence = 3; burst.size() < 32 * 1024; ++sequence) {
    const Frame next = get_endpoints(channel, sequence);
    burst.insert(burst.end(), next.begin(), next.end());
  }
  ASSERT_TRUE(c.send(burst));
  ASSERT_TRUE(c.wait_for_server_end());
  EXPECT_TRUE(c.send(get_endpoints(channel, 1000)));
  const auto error = c.read_frame();
  ASSERT_GE(error.size(), 16u);
  EXPECT_EQ(std::string(error.begin(), error.begin() + 4), "ERRF");
  EXPECT_EQ(le32(error, 8), 0x80870000u);  // BadSecureChannelTokenUnknown
  EXPECT_TRUE(c.closed_by_server());
}

}  // namespace
}  // namespace velk::opcua
