// Start-up pieces of the shell itself; the run marker, previous-run check, panic hook and
// logging belong to the diagnostics state (velk/diag).
#pragma once

#include <string>
#include <string_view>

namespace velk::app {

inline constexpr std::string_view kAppName = "brask-one";
inline constexpr std::string_view kLogTarget = "brask_one_app";

// A simulator serving many devices and masters needs more than the usual 1024 descriptors:
// the soft open-file limit is raised to the hard one.
void raise_open_file_limit();

// Where the desktop window keeps the interface's web storage (its settings, caches and the projects
// it restores): kAppName under $XDG_DATA_HOME (absolute) or ~/.local/share, created when missing.
// The web view works on when it cannot write there, and forgets all of it when the window closes:
// `problem` then says so, naming the folder and the cause, for the user (empty when usable);
// `cause` is the system's word for it alone.
struct DesktopDataDir {
  std::string path;
  std::string problem;
  std::string cause;
};
DesktopDataDir desktop_data_dir(const char* xdg_data_home, const char* home);

// The script the window runs in the page before the page's own: it marks the desktop front end and,
// for a data folder it cannot write, hands the page the folder and the cause
// (window.__BRASK_DATA_DIR_PROBLEM__ = {"path", "cause"}), so that the page says so in its language.
std::string desktop_start_script(const DesktopDataDir& data);

}  // namespace velk::app
