// The desktop front end: one GTK window "main" with a WebKitGTK web view showing the embedded
// interface through our own URI scheme, calls through a script message handler with reply,
// events pushed on the GTK thread.
#pragma once

#include <functional>
#include <string>

namespace velk::app {

class Router;

// Whether a display is there to open the window on.
bool display_available();

// The version of the WebKitGTK library the window shows the interface with ("2.44.3").
std::string webkitgtk_version();

struct DesktopOptions {
  std::string data_dir;                     // persistent website data (the interface's caches and local storage)
  std::string start_script;                 // run in the page before its own scripts
  std::function<void()> on_exit_requested;  // flush and delete the marker; runs on the GTK thread
  // For scripts and tests: once the page has loaded, save a PNG of it here, print the window
  // size, and exit.
  std::string screenshot_path;
  // Run in the loaded page before the picture is taken (to show a dialog, say); the picture is taken
  // once the script has changed the page title.
  std::string screenshot_script;
};

// Runs the GTK main loop on the calling thread until the window closes or an exit request
// (SIGINT, SIGTERM, "plugin:window|close"). Returns the process exit code.
int run_desktop(Router& router, const DesktopOptions& options);

}  // namespace velk::app
