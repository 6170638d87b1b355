#include "velk/update/update.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace velk::update {

namespace {

std::string handoff_os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Starts `argv` in a session of its own with no terminal streams: no shell, so no word of it
// is ever interpreted. Answers the pid or the errno of the failed start.
std::expected<pid_t, int> start_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A browser started this way may outlive the program: it must not keep a listening socket
  // (a device's port) or any other descriptor of ours open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Waits up to the grace period for the helper: nullopt when it is still running then or ended
// with status 0, else why it failed. The process is reaped in any case (later, if need be).
std::optional<std::string> judge(pid_t pid, std::string_view tool) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(kHandOffGrace.count()));
    } while (r < 0 && errno == EINTR);
    ended = r > 0;
    ::close(pidfd);
  }
  if (!ended) {
    // Still running (a helper that stays with its window): taken back when it ends.
    std::thread([pid] {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return handoff_os_error(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status)) return fmt::format("{} exited with status {}", tool, WEXITSTATUS(status));
  return fmt::format("{} ended by signal {}", tool, WTERMSIG(status));
}

// Runs `argv` and judges it off the calling thread.
std::optional<std::string> run_and_judge(const std::vector<std::string>& argv) {
  auto pid = start_detached(argv);
  if (!pid) return handoff_os_error(pid.error());
  return judge(*pid, argv[0]);
}

// A file URI with everything but unreserved characters and "/" percent-encoded (no "," either,
// which the bus tool would read as an array separator).
std::string file_uri(const fs::path& p) {
  std::string out = "file://";
  for (unsigned char c : p.native()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool session_bus_available() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return true;
  // Without an address the bus tool would try to launch a bus of its own; only the standard
  // per-user socket is used then.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime == '/' && fs::exists(fs::path(runtime) / "bus", ec);
}

}  // namespace

void open_link(const std::string& url, HandOffDone done) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return done(fmt::format("非法链接: {}", url));
  auto pid = start_detached({"xdg-open", url});
  if (!pid) return done(fmt::format("打开链接失败: {}", handoff_os_error(pid.error())));
  std::thread([pid = *pid, done = std::move(done)] {
    auto failure = judge(pid, "xdg-open");
    done(failure ? std::optional<std::string>(fmt::format("打开链接失败: {}", *failure)) : std::nullopt);
  }).detach();
}

void reveal_path(const std::string& path, HandOffDone done) {
  // Absolute, so a name beginning with "-" is never read as an option.
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) p = fs::absolute(path, ec);
  if (ec) return done(fmt::format("打开目录失败: {}", handoff_os_error(ec.value())));
  std::thread([p = std::move(p), done = std::move(done)] {
    if (session_bus_available()) {
      auto shown = run_and_judge({"dbus-send", "--session", "--print-reply", "--reply-timeout=1500",
                                  "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(p), "string:"});
      if (!shown) return done(std::nullopt);
    }
    auto opened = run_and_judge({"xdg-open", p.parent_path().string()});
    done(opened ? std::optional<std::string>(fmt::format("打开目录失败: {}", *opened)) : std::nullopt);
  }).detach();
}

}  // namespace velk::update
