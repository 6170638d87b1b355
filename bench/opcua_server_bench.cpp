// OPC UA session establishment (Hello to ActivateSession) and memory per idle session: our server
// and node-opcua's server in the same run, both driven by node-opcua's client
// (protocols/opcua-v2/peers/session_bench.js). Prints one line per figure and the ratios.
#include "velk/opcua/runtime.hpp"
#include "velk/security/pki.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/transport/stream.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace velk;
using namespace velk::opcua;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path kPeers = VELK_OPCUA_PEERS_DIR;
const fs::path kTmp = fs::temp_directory_path() / fmt::format("velk-ua-bench-{}", ::getpid());
constexpr int kSeconds = 5;
constexpr int kHeld = 1000;

std::string write_der(const std::string& name, const std::vector<std::uint8_t>& b) {
    const auto p = kTmp / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p.string();
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string node_cmd(const std::string& script, const json& job) {
    return fmt::format("node {} {} 2>/dev/null", (kPeers / script).string(), shell_quote(job.dump()));
}

std::uint64_t rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

struct OurServer {
    std::uint16_t port = 0;
    async::CancellationToken token;
    async::JoinHandle task;

    OurServer(std::optional<ChannelSecurity> security) {
        auto listener = async::block_on(transport::StreamListener::bind(
            core::Endpoint::parse("tcp://127.0.0.1:0").value(), transport::TcpOptions{}));
        auto shared = std::make_shared<transport::StreamListener>(std::move(*listener));
        port = shared->local_addr().value().port;
        ServerConfig c;
        c.application.application_uri = "urn:velk:bench:server";
        c.application.application_name.text = "bench";
        c.endpoint_url = fmt::format("opc.tcp://127.0.0.1:{}", port);
        c.user_token_policies = {{"anonymous", 0, {}, {}, {}}};
        c.security = std::move(security);
        c.max_connections = 4096;
        auto state = std::move(*ServerState::create(std::move(c), 4 * kHeld));
        task = async::spawn([](auto l, auto s, auto t) -> async::Task<void> {
            std::function<void(std::shared_ptr<SharedServer>)> ready;
            auto running = run_server(std::move(l), std::move(s), t, std::move(ready));
            (void)co_await std::move(running);
        }(shared, std::move(state), token));
    }
    ~OurServer() {
        token.cancel();
        async::block_on(task.join_for(std::chrono::seconds(3)));
    }
};

struct Target {
    std::string name;
    std::uint16_t none_port;
    std::uint16_t secured_port;
};

double rate(const Target& t, bool secured, int clients, const std::string& cert, const std::string& key) {
    json job = {{"endpoint", fmt::format("opc.tcp://127.0.0.1:{}", secured ? t.secured_port : t.none_port)},
                {"policy", secured ? "Basic256Sha256" : "None"},
                {"mode", secured ? "SignAndEncrypt" : "None"},
                {"pki", (kTmp / "client").string()},
                {"clients", clients},
                {"seconds", kSeconds}};
    // node-opcua's server refuses certificates without the dataEncipherment key usage, which ours
    // (an application certificate as our PKI issues it) lacks: against it the client uses the
    // certificate it makes for itself.
    if (secured && t.name == "velk") {
        job["certificate"] = cert;
        job["key"] = key;
    }
    FILE* p = popen(node_cmd("session_bench.js", job).c_str(), "r");
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    pclose(p);
    // The client logs to stdout too: the result is the last line that is a JSON object.
    const auto at = text.rfind("\n{\"");
    auto j = json::parse(at == std::string::npos ? text : text.substr(at + 1), nullptr, false);
    if (!j.contains("sessions")) {
        fmt::print(stderr, "driver: {}\n", text.substr(text.size() > 600 ? text.size() - 600 : 0));
        return 0;
    }
    return j["sessions"].get<double>() / j["seconds"].get<double>();
}

// KiB per idle session: RSS of `pid` before and after kHeld sessions are opened by one client.
double memory_per_session(pid_t pid, std::uint16_t port) {
    const auto out = kTmp / "held.json";
    fs::remove(out);
    json job = {{"endpoint", fmt::format("opc.tcp://127.0.0.1:{}", port)}, {"policy", "None"}, {"mode", "None"},
                {"pki", (kTmp / "client").string()}, {"hold", kHeld}};
    const auto before = rss_kib(pid);
    const std::string cmd = fmt::format("node {} {} > {} 2>/dev/null", (kPeers / "session_bench.js").string(),
                                        shell_quote(job.dump()), out.string());
    FILE* p = popen(cmd.c_str(), "w");
    for (int i = 0; i < 1200; ++i) {
        std::ifstream in(out);
        std::string s((std::istreambuf_iterator<char>(in)), {});
        if (s.find("held") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after = rss_kib(pid);
    pclose(p);
    return (static_cast<double>(after) - static_cast<double>(before)) / kHeld;
}

}  // namespace

int main() {
    fs::create_directories(kTmp);
    auto server_pair = velk::security::pki::generate("urn:velk:bench:server", std::vector<std::string>{"localhost"}).value();
    auto client_pair = velk::security::pki::generate("urn:velk:bench:client", std::vector<std::string>{"localhost"}).value();
    const auto cert = write_der("client.der", client_pair.cert_der);
    const auto key = write_der("client.key", client_pair.key_der);
    auto private_key = velk::security::RsaPrivateKey::from_pkcs8_der(server_pair.key_der).value();
    auto creds = opcua::security::validate_application_credentials(server_pair.cert_der, private_key).value();
    auto secured = ChannelSecurity::create(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, creds,
                                           client_pair.cert_der)
                       .value();

    OurServer ours_none(std::nullopt), ours_secured(secured);

    // node-opcua's server: one port with both endpoints.
    const std::uint16_t node_port = static_cast<std::uint16_t>(40000 + ::getpid() % 20000);
    json node_job = {{"port", node_port}, {"pki", (kTmp / "node-server").string()}, {"maxSessions", 4 * kHeld}};
    FILE* node_server = popen((node_cmd("bench_server.js", node_job) + " > " + (kTmp / "node-server.out").string()).c_str(), "w");
    for (int i = 0; i < 600 && !port_open(node_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pid_t node_pid = 0;
    {
        std::ifstream in(kTmp / "node-server.out");
        std::string s((std::istreambuf_iterator<char>(in)), {});
        if (auto at = s.find('{'); at != std::string::npos) node_pid = json::parse(s.substr(at), nullptr, false).value("pid", 0);
    }

    const Target targets[] = {{"velk", ours_none.port, ours_secured.port}, {"node-opcua", node_port, node_port}};
    fmt::print("session establishment, Hello to ActivateSession, node-opcua client, {} s per figure\n", kSeconds);
    for (bool sec : {false, true}) {
        for (int clients : {1, 16}) {
            double figures[2];
            for (int i = 0; i < 2; ++i) figures[i] = rate(targets[i], sec, clients, cert, key);
            fmt::print("{:<32} clients {:>2}: velk {:8.1f}/s  node-opcua {:8.1f}/s  ratio {:.2f}\n",
                       sec ? "Basic256Sha256 SignAndEncrypt" : "None", clients, figures[0], figures[1],
                       figures[1] > 0 ? figures[0] / figures[1] : 0.0);
        }
    }
    const double ours_kib = memory_per_session(::getpid(), ours_none.port);
    const double node_kib = node_pid ? memory_per_session(node_pid, node_port) : 0;
    fmt::print("memory per idle session ({} sessions, None): velk {:.1f} KiB  node-opcua {:.1f} KiB  ratio {:.4f}\n",
               kHeld, ours_kib, node_kib, node_kib > 0 ? ours_kib / node_kib : 0.0);
    pclose(node_server);
    fs::remove_all(kTmp);
    return 0;
}
