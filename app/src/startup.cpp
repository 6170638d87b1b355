#include "startup.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace velk::app {

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

DesktopDataDir desktop_data_dir(const char* xdg_data_home, const char* home) {
  namespace fs = std::filesystem;
  const fs::path base = (xdg_data_home != nullptr && xdg_data_home[0] == '/')
                            ? fs::path(xdg_data_home)
                            : fs::path(home != nullptr && home[0] != '\0' ? home : "/tmp") / ".local" / "share";
  DesktopDataDir dir{(base / std::string(kAppName)).string(), {}};
  std::error_code ec;
  fs::create_directories(dir.path, ec);
  if (!ec && ::access(dir.path.c_str(), W_OK | X_OK) != 0) ec.assign(errno, std::generic_category());
  if (ec) {
    dir.problem = fmt::format(
        "the window cannot keep its settings and projects in {} ({}): they are forgotten when it closes", dir.path,
        ec.message());
  }
  return dir;
}

}  // namespace velk::app
