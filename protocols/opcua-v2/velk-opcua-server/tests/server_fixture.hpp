// A server of ours on an ephemeral loopback port, for the tests that talk to it over TCP. Defined in
// server_fixture.cpp, compiled once into the test kit that every program using it links.
#pragma once

#include "node_peer.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/runtime.hpp"
#include "velk/security/pki.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/transport/stream.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <future>
#include <map>

namespace velk::opcua::testing {

inline void put32(std::vector<std::uint8_t>& f, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  f.insert(f.end(), p, p + 4);
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

struct KeyPair {
  std::vector<std::uint8_t> cert;
  std::vector<std::uint8_t> key;
};

KeyPair generate_pair(std::string_view uri);

ServerConfig base_config();

ChannelSecurity secured(SecurityPolicy policy, MessageSecurityMode mode, const KeyPair& server,
                        const std::vector<std::uint8_t>& trusted_client);

// A value that moves by `step` every 100 ms.
class SteppingValue final : public ValueBinding {
 public:
  explicit SteppingValue(double step) : step_(step) {}
  std::string debug() const override;
  std::expected<DataValue, StatusCode> read() override;
  StatusCode write(const DataValue&) override;

 private:
  double step_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point system_start_ = std::chrono::system_clock::now();
};

// A Double variable under the Objects folder.
void add_variable(AddressSpace& space, const NodeId& id, std::string name, bool historizing);

// Unix milliseconds of the whole second 20 s ago: where test histories start, clear of the present.
std::int64_t history_start_ms();

class RunningServer {
 public:
  explicit RunningServer(ServerConfig config, std::uint32_t max_sessions = 16);
  ~RunningServer() { stop(); }

  // True when the server ended within the limit.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(2));
  std::string url() const;

  std::uint16_t port = 0;
  std::shared_ptr<SharedServer> shared;

 private:
  async::CancellationToken token_;
  async::JoinHandle task_;
};

// Runs fn(state) on the server's owner and waits for its result: how a test looks at or changes the
// state of a running server.
template <class F>
auto on_owner(RunningServer& server, F fn) {
  return async::block_on(server.shared->run(std::move(fn)));
}

// Runs a node-opcua peer script with a JSON job and answers the checks it printed (one JSON line
// {step, ...} each), by step name.
std::map<std::string, nlohmann::json> run_peer_steps(std::string_view script, const nlohmann::json& job);

}  // namespace velk::opcua::testing
