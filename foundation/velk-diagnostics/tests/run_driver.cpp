// A program that starts its diagnostics the way the application does, in a given directory,
// for tests that kill it: "run_driver DIR hold" says "ready" on stdout and runs until its stdin
// closes, then exits cleanly; "run_driver DIR exit" exits cleanly at once.
#include <unistd.h>

#include <cstring>
#include <string>

#include "velk/diag/diagnostics.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  velk::diag::DiagConfig config;
  config.dir = argv[1];
  auto started = velk::diag::start_up(std::move(config));
  const std::string ready = "ready " + std::to_string(::getpid()) + "\n";
  if (::write(STDOUT_FILENO, ready.data(), ready.size()) < 0) return 3;
  if (std::strcmp(argv[2], "hold") == 0) {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
  }
  started.diag.on_exit();
  return 0;
}
