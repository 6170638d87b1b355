// One update check, for the trust store test, which runs it in a mount namespace of its own where
// the system's CA folder holds the test's authority:  trust_probe BASE [CA_FILE]
// Prints the check's answer (JSON) on one line.
#include <velk/update/manifest.hpp>
#include <velk/update/update.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  velk::update::Settings s;
  s.default_base = argv[1];
  if (argc > 2) s.ca_file = argv[2];
  s.check = {std::chrono::seconds(5), std::chrono::seconds(5)};
  const auto result = velk::update::check_blocking(std::nullopt, "velk-brask-one", "stable", "0.1.9", s);
  std::puts(velk::update::to_json(result).c_str());
  return 0;
}
