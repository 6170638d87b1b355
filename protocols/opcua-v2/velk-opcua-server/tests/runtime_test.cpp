// The server over loopback TCP with a raw client: a request above the negotiated size, peers that
// connect and never speak or never authenticate, token and message time limits, and stopping with
// connections open.
#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace velk::opcua {
namespace {

using Frame = std::vector<std::uint8_t>;

class RawClient {
public:
    explicit RawClient(std::uint16_t port, int timeout_s = 5) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{timeout_s, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
    bool connected() const { return connected_; }
    bool send(std::span<const std::uint8_t> b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
    // One whole frame, or empty on timeout or close.
    Frame read_frame() {
        Frame f(8);
        if (!read_exact(f.data(), 8)) return {};
        std::uint32_t size;
        std::memcpy(&size, f.data() + 4, 4);
        if (size < 8) return {};
        f.resize(size);
        if (!read_exact(f.data() + 8, size - 8)) return {};
        return f;
    }
    // True when nothing arrives within `ms`.
    bool quiet_for(int ms) {
        timeval tv{0, ms * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::uint8_t b;
        const bool quiet = ::recv(fd_, &b, 1, MSG_PEEK) < 0;
        timeval back{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &back, sizeof back);
        return quiet;
    }
    // True when the server closes the connection (rather than the read timing out) before any
    // further byte arrives.
    bool closed_by_server() {
        std::uint8_t b;
        const auto got = ::recv(fd_, &b, 1, 0);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const auto got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

using testing::le32;
using testing::put32;

Frame hello(std::uint32_t buffer, std::uint32_t max_message) {
    const std::string_view url = "opc.tcp://127.0.0.1";
    Frame f = {'H', 'E', 'L', 'F'};
    put32(f, static_cast<std::uint32_t>(32 + url.size()));
    for (auto v : {0u, buffer, buffer, max_message, 0u}) put32(f, v);
    put32(f, static_cast<std::uint32_t>(url.size()));
    f.insert(f.end(), url.begin(), url.end());
    return f;
}

Frame open_none(std::uint32_t lifetime_ms = 60000) {
    Buffer body;
    binary::write_ns0_numeric(body, 446);
    EXPECT_TRUE(RequestHeader{}.encode(body));
    for (auto v : {0u, 0u, 1u}) binary::put<std::uint32_t>(body, v);
    binary::put<std::int32_t>(body, -1);
    binary::put<std::uint32_t>(body, lifetime_ms);
    OpenChunk chunk;
    chunk.header.security_policy_uri = std::string(policy_uri(SecurityPolicy::None));
    chunk.body = std::move(body);
    chunk.sequence_number = 1;
    chunk.request_id = 1;
    auto sealed = security::seal_open_chunk(ChannelSecurity{}, chunk);
    EXPECT_TRUE(sealed.has_value());
    return *sealed;
}

// One request message (type id first) in MSG chunks of policy None under token 1.
Frame message(std::uint32_t channel, std::uint32_t sequence, Buffer b, std::uint32_t chunk_size = 8192) {
    SymmetricChunk m;
    m.body = std::move(b);
    m.sequence_number = sequence;
    m.request_id = sequence;
    m.secure_channel_id = channel;
    m.token_id = 1;
    auto chunks = security::seal_message(m, nullptr, MessageSecurityMode::None, chunk_size, 0);
    EXPECT_TRUE(chunks.has_value());
    Frame all;
    for (const auto& c : *chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
}

Frame get_endpoints(std::uint32_t channel, std::uint32_t sequence, std::size_t padded_to = 0,
                    std::uint32_t chunk_size = 8192) {
    Buffer b;
    binary::write_ns0_numeric(b, 428);
    RequestHeader h;
    h.request_handle = sequence;
    EXPECT_TRUE(h.encode(b));
    EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("opc.tcp://x")));
    binary::put<std::int32_t>(b, -1);
    binary::put<std::int32_t>(b, -1);
    if (b.size() < padded_to) b.resize(padded_to, 0);
    return message(channel, sequence, std::move(b), chunk_size);
}

Frame create_session(std::uint32_t channel, std::uint32_t sequence) {
    Buffer b;
    binary::write_ns0_numeric(b, 461);
    EXPECT_TRUE(RequestHeader{}.encode(b));
    EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("urn:client")));
    binary::put<std::int32_t>(b, -1);  // productUri
    b.push_back(0);                    // applicationName
    binary::put<std::uint32_t>(b, 1);  // Client
    for (int i = 0; i < 4; ++i) binary::put<std::int32_t>(b, -1);  // gateway, profile, discoveryUrls, serverUri
    EXPECT_TRUE(binary::write_string(b, std::optional<std::string_view>("opc.tcp://x")));
    for (int i = 0; i < 3; ++i) binary::put<std::int32_t>(b, -1);  // sessionName, nonce, certificate
    binary::put<double>(b, 60000);
    binary::put<std::uint32_t>(b, 0);
    return message(channel, sequence, std::move(b));
}

Frame activate_anonymous(std::uint32_t channel, std::uint32_t sequence, const NodeId& token) {
    Buffer b;
    binary::write_ns0_numeric(b, 467);
    RequestHeader h;
    h.authentication_token = token;
    EXPECT_TRUE(h.encode(b));
    for (int i = 0; i < 4; ++i) binary::put<std::int32_t>(b, -1);  // clientSignature, certificates, locales
    Buffer identity;
    EXPECT_TRUE(binary::write_string(identity, std::optional<std::string_view>("anonymous")));
    EXPECT_TRUE(binary::write_extension_object(b, ExtensionObject::binary(321, Bytes::from_vector(std::move(identity)))));
    binary::put<std::int32_t>(b, -1);
    binary::put<std::int32_t>(b, -1);
    return message(channel, sequence, std::move(b));
}

// The response's type id and, for a CreateSessionResponse, the authentication token.
std::pair<std::uint32_t, NodeId> response_of(const Frame& f) {
    if (f.size() < 28) return {};
    Reader in(Bytes::copy_of(std::span(f).subspan(24)));
    const auto type = binary::read_node_id(in, 64, 64);
    if (!type || !ResponseHeader::decode(in, DecodeLimits::standard())) return {};
    const auto id = type->ns0_numeric().value_or(0);
    if (id != 464) return {id, NodeId{}};
    (void)binary::read_node_id(in, 64, 64);
    return {id, binary::read_node_id(in, 64, 64).value_or(NodeId{})};
}

// CreateSession and an anonymous ActivateSession over an open channel, from request id `sequence`.
bool activate(RawClient& c, std::uint32_t channel, std::uint32_t sequence = 2) {
    EXPECT_TRUE(c.send(create_session(channel, sequence)));
    const auto [created, token] = response_of(c.read_frame());
    if (created != 464) return false;
    EXPECT_TRUE(c.send(activate_anonymous(channel, sequence + 1, token)));
    return response_of(c.read_frame()).first == 470;
}

// Hello and OpenSecureChannel; the channel id.
std::uint32_t handshake(RawClient& c, std::uint32_t max_message = 0, std::uint32_t lifetime_ms = 60000) {
    EXPECT_TRUE(c.send(hello(8192, max_message)));
    const auto ack = c.read_frame();
    EXPECT_EQ(ack.size(), 28u);
    EXPECT_TRUE(c.send(open_none(lifetime_ms)));
    const auto opn = c.read_frame();
    EXPECT_GE(opn.size(), 12u);
    return opn.size() >= 12 ? le32(opn, 8) : 0;
}

TEST(UaRuntime, OversizedRequestGetsOneAbortAndTheNextIsAnswered) {
    testing::RunningServer server(testing::base_config());
    RawClient c(server.port);
    ASSERT_TRUE(c.connected());
    const auto channel = handshake(c, 16384);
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
    {
        auto guard = async::block_on(server.shared->mutex.lock());
        server.shared->state->on_channel_closed.push_back([released, open](ServerState&, std::uint32_t id) {
            if (id == open) released->set_value();
        });
    }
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

// Every place of a device taken by peers without credentials: connections that only said Hello,
// that opened a channel, and that also filled the session table without activating a session. A
// client arriving after them still gets its session, at once.
TEST(UaRuntime, AFloodWithoutCredentialsDoesNotLockOutAClient) {
    auto config = testing::base_config();
    config.hello_deadline = std::chrono::seconds(30);  // the flood stays for the whole test
    const std::uint32_t places = config.max_connections;
    constexpr std::uint32_t kSessions = 10;
    testing::RunningServer server(std::move(config), kSessions);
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
            ASSERT_EQ(response_of(c.read_frame()).first, 464u);
        }
    }
    {
        auto guard = async::block_on(server.shared->mutex.lock());
        ASSERT_EQ(server.shared->state->sessions.entries.size(), kSessions);
    }
    const auto start = std::chrono::steady_clock::now();
    RawClient client(server.port);
    ASSERT_TRUE(client.connected());
    const auto channel = handshake(client);
    ASSERT_NE(channel, 0u);
    EXPECT_TRUE(activate(client, channel));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("session_ms", static_cast<int>(took.count()));
    std::printf("client session under a flood of %u: %lld ms\n", places, static_cast<long long>(took.count()));
    // Served, and not cut at the deadline that the flood is subject to.
    ASSERT_TRUE(client.send(get_endpoints(channel, 4)));
    EXPECT_FALSE(client.read_frame().empty());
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
    {
        auto guard = async::block_on(server.shared->mutex.lock());
        server.shared->state->on_channel_closed.push_back(
            [&closed](ServerState&, std::uint32_t id) { closed.set_value(id); });
    }
    std::uint32_t channel = 0;
    {
        RawClient c(server.port);
        channel = handshake(c);
        ASSERT_TRUE(c.send(get_endpoints(channel, 2)));
        ASSERT_FALSE(c.read_frame().empty());
        auto guard = async::block_on(server.shared->mutex.lock());
        EXPECT_TRUE(server.shared->state->channel_open(channel));
    }
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), channel);
    auto guard = async::block_on(server.shared->mutex.lock());
    EXPECT_FALSE(server.shared->state->channel_open(channel));
}

// The request gate is no way around the server lock: while the application holds it,
// requests of connections on different contexts wait in line and are all answered once it is free.
TEST(UaRuntime, RequestsWaitForTheServerLockHeldElsewhere) {
    testing::RunningServer server(testing::base_config());
    constexpr int kClients = 4;
    std::vector<RawClient> clients;
    std::vector<std::uint32_t> channels;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(server.port);
        channels.push_back(handshake(clients.back()));
        ASSERT_NE(channels.back(), 0u);
    }
    {
        auto guard = async::block_on(server.shared->mutex.lock());
        for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i].send(get_endpoints(channels[i], 2)));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (server.shared->mutex.waiting() < kClients && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(server.shared->mutex.waiting(), static_cast<std::size_t>(kClients));
        EXPECT_TRUE(clients[0].quiet_for(20));
    }
    for (auto& c : clients) EXPECT_FALSE(c.read_frame().empty());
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

}  // namespace
}  // namespace velk::opcua
