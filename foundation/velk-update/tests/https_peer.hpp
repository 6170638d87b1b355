// Test peers of the updater: nginx serving HTTPS on loopback under a certificate made for the
// run, and a TCP relay in front of it that cuts or stalls a connection after a number of bytes.
#pragma once

#include <velk/update/update.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velk::update::testing {

// A certificate authority made for the run with the openssl tool (as the serving script makes its
// certificate), trusted by nothing but the tests that name its file.
class TestCa {
 public:
  // Writes `dir`/`name`-ca.pem and its key; throws when openssl fails.
  TestCa(const std::filesystem::path& dir, const std::string& name);
  const std::filesystem::path& cert_file() const { return cert_; }
  // A server certificate for 127.0.0.1 and localhost signed by this authority, and its key.
  void issue(const std::filesystem::path& cert, const std::filesystem::path& key) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
};

class HttpsPeer {
 public:
  // Starts nginx; throws (failing the test) when it is missing or does not come up. Its
  // certificate is self-signed, or signed by `issuer` when one is given.
  explicit HttpsPeer(const TestCa* issuer = nullptr);
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const;  // "https://127.0.0.1:{port}"
  const std::filesystem::path& www() const { return www_; }
  // The server's own certificate (self-signed unless an issuer signed it).
  std::string ca_file() const { return (root_ / "cert.pem").string(); }
  // Settings that trust this peer's certificate only, with the given read limit.
  Settings settings(std::chrono::milliseconds read = std::chrono::seconds(5)) const;
  void put(const std::string& relative, std::string_view content) const;
  std::string access_log() const;
  // Whether the access log comes to hold `needle` within `within`. nginx writes a request's line
  // only after its answer has left, so a client that has its answer can be ahead of the log.
  bool logged(std::string_view needle, std::chrono::milliseconds within = std::chrono::seconds(30)) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path www_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// Forwards connections to 127.0.0.1:target. After `budget` bytes from the server it closes both
// sides (Cut) or forwards nothing more while keeping them open (Stall).
class TcpRelay {
 public:
  enum class Mode { Cut, Stall };
  TcpRelay(std::uint16_t target, std::uint64_t budget, Mode mode);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const;  // "https://127.0.0.1:{relay port}"

 private:
  void run();
  std::uint16_t target_;
  std::uint64_t budget_;
  Mode mode_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sets environment variables for its lifetime and puts the earlier values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* name, const std::string& value);
  void unset(const char* name);

 private:
  void remember(const char* name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An unused loopback port (bound, read, released).
std::uint16_t free_port();
std::string sha256_hex(std::string_view bytes);
// `n` bytes of a fixed pattern that no short repetition aligns with the copy blocks.
std::string package_bytes(std::size_t n);

}  // namespace velk::update::testing
