#include "startup.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
    dir.cause = ec.message();
    dir.problem = fmt::format(
        "the window cannot keep its settings and projects in {} ({}): they are forgotten when it closes", dir.path,
        ec.message());
  }
  return dir;
}

std::string desktop_start_script(const DesktopDataDir& data) {
  std::string script = "window.__BRASK_DESKTOP__ = true;";
  if (!data.problem.empty()) {
    const nlohmann::json problem{{"path", data.path}, {"cause", data.cause}};
    // Replaced rather than refused: a folder name need not be valid UTF-8.
    script += fmt::format(" window.__BRASK_DATA_DIR_PROBLEM__ = {};",
                          problem.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return script;
}

}  // namespace velk::app
