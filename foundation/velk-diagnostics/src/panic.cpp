// Panic hooks. A C++ program has two kinds of unrecoverable failure: std::terminate (an escaped
// or nested exception) and fatal signals. Both leave a "PANIC last words: {}" line in the
// blackbox file before the previous handler runs.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "velk/diag/diagnostics.hpp"

namespace velk::diag {
namespace {

// Set once by install_panic_hook and never freed: handlers may run at any moment.
Diagnostics* g_diag = nullptr;
std::terminate_handler g_prev_terminate = nullptr;
std::atomic<bool> g_panic_written{false};

char g_path[4096];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_prev_actions[std::size(kSignals)];

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

// Async-signal-safe buffer helpers.
struct Buf {
  char data[512];
  std::size_t len = 0;
  void put(const char* s) {
    while (*s != '\0' && len < sizeof data) data[len++] = *s++;
  }
  void put_u64(std::uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && len < sizeof data) data[len++] = tmp[--n];
  }
};

void on_fatal_signal(int sig, siginfo_t*, void*) {
  if (g_diag != nullptr) g_diag->state().panicked.store(true);
  if (!g_panic_written.exchange(true)) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::uint64_t ms = ts.tv_sec < 0 ? 0
                                     : static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
                                           static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
    Buf b;
    b.put("{\"t_ms\":");
    b.put_u64(ms);
    b.put(",\"lvl\":\"ERROR\",\"target\":\"diag\",\"msg\":\"PANIC last words: fatal signal ");
    b.put_u64(static_cast<std::uint64_t>(sig));
    b.put(" (");
    b.put(signal_name(sig));
    b.put(")\"}\n");
    int fd = ::open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      const char* p = b.data;
      std::size_t left = b.len;
      while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  // Hand the signal on: the previous disposition (default: die with this signal) runs when
  // the faulting instruction repeats or the signal is raised again.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_prev_actions[i], nullptr);
  }
  ::raise(sig);
}

// The exception's type as the platform's terminate report names it ("std::runtime_error").
std::string current_exception_type() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown type";
  int status = 0;
  char* demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : t->name();
  std::free(demangled);
  return out;
}

void on_terminate() {
  std::string text = "terminate called";
  if (auto ep = std::current_exception()) {
    text += " after throwing an instance of '" + current_exception_type() + "'";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      text += ": ";
      text += e.what();
    } catch (...) {
    }
  } else {
    text += " without an active exception";
  }
  if (g_diag != nullptr && !g_panic_written.exchange(true)) g_diag->panic(text);
  if (g_prev_terminate != nullptr) g_prev_terminate();
  std::abort();
}

}  // namespace

void install_panic_hook(const Diagnostics& diag, bool fatal_signals) {
  if (g_diag != nullptr) return;
  g_diag = new Diagnostics(diag);
  const std::string path = diag.blackbox().path().native();
  if (path.size() < sizeof g_path) std::memcpy(g_path, path.c_str(), path.size() + 1);
  g_prev_terminate = std::set_terminate(on_terminate);
  if (!fatal_signals) return;
  // A stack overflow needs a stack of its own to run the handler on.
  static char alt_stack[1 << 16];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kSignals[i], &sa, &g_prev_actions[i]);
  }
}

}  // namespace velk::diag
