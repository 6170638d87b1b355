#include "app_main.hpp"

#include "app_state.hpp"
#include "browser_server.hpp"
#include "desktop_window.hpp"
#include "diag_glue.hpp"
#include "router.hpp"
#include "startup.hpp"

#include <velk/async/memory.hpp>
#include <velk/log/log.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>


namespace velk::app {

namespace {

constexpr std::string_view kUsage =
    "usage: brask-one-app [--serve [ADDR:PORT]] [--window] [--screenshot FILE.png [--screenshot-script JS]]\n"
    "  --serve [ADDR:PORT]  serve the interface to a browser (default 127.0.0.1:1432, loopback only;\n"
    "                       a port alone or localhost:PORT will do; the token is random per run or\n"
    "                       taken from BRASK_TOKEN)\n"
    "  --window             open the desktop window (the default when a display is available)\n"
    "  --screenshot FILE    open the window, save a picture of the loaded interface, exit\n"
    "  --screenshot-script JS  run JS in the loaded interface; the picture follows its change of the title\n";

// Browser mode's framework services: the page shows its own path prompt for the dialogs.
class BrowserShell : public Shell {
 public:
  void open_dialog(std::string, Reply reply) override {
    reply(Answer::error("file dialogs are shown by the page in browser mode"));
  }
  void save_dialog(std::string, Reply reply) override {
    reply(Answer::error("file dialogs are shown by the page in browser mode"));
  }
  void request_exit() override { ::kill(::getpid(), SIGTERM); }
};

int run_browser(Router& router, ServeOptions options) {
  // Exit requests arrive as signals, taken by this thread alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  router.set_shell(std::make_shared<BrowserShell>());
  auto server = BrowserServer::start(std::move(options), router);
  if (!server) {
    std::fprintf(stderr, "brask-one-app: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("BraskOne serving on %s\n  token: %s\n  open:  %s\n", (*server)->origin().c_str(),
              (*server)->token().c_str(), (*server)->page_url().c_str());
  std::fflush(stdout);
  velk::log::info(kLogTarget, "browser mode on {}", (*server)->origin());
  int sig = 0;
  sigwait(&set, &sig);
  velk::log::info(kLogTarget, "exit requested (signal {})", sig);
  (*server)->stop();
  return 0;
}

}  // namespace

int app_main(int argc, char** argv) {
  // Before any thread exists: the allocator's arenas are capped, and stopped devices and closed
  // sessions give their memory back (a test bench runs for weeks).
  async::set_memory_policy({});
  bool serve = false;
  bool window = false;
  std::string serve_address;
  std::string screenshot;
  std::string screenshot_script;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--serve") {
      serve = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') serve_address = argv[++i];
    } else if (a.starts_with("--serve=")) {
      serve = true;
      serve_address = std::string(a.substr(8));
    } else if (a == "--window") {
      window = true;
    } else if (a == "--screenshot" && i + 1 < argc) {
      window = true;
      screenshot = argv[++i];
    } else if (a == "--screenshot-script" && i + 1 < argc) {
      screenshot_script = argv[++i];
    } else if (a == "--version") {
      std::printf("brask-one-app %.*s\n", static_cast<int>(kAppVersion.size()), kAppVersion.data());
      return 0;
    } else {
      std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  ServeOptions serve_options;
  if (!serve_address.empty()) {
    auto parsed = parse_serve_address(serve_address);
    if (!parsed) {
      std::fprintf(stderr, "brask-one-app: %s\n", parsed.error().c_str());
      return 2;
    }
    serve_options = *parsed;
  }
  if (const char* token = std::getenv("BRASK_TOKEN"); token != nullptr && *token != '\0') serve_options.token = token;

#ifdef VELK_HAVE_DESKTOP
  const bool desktop = !serve && (window || display_available());
#else
  const bool desktop = false;
  (void)serve;
  if (window) std::fprintf(stderr, "brask-one-app: built without the desktop window; serving to a browser\n");
#endif
  if (!desktop) {
    // Before any thread exists, so that every thread inherits the mask and only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);

  // 1-5. Diagnostics state, previous run and new marker, panic hook, logging, banner.
#ifdef VELK_HAVE_DESKTOP
  start_diagnostics(desktop ? std::optional<std::string>(webkitgtk_version()) : std::nullopt);
#else
  start_diagnostics();
#endif
  auto on_exit = [] { diagnostics_on_exit(); };
  raise_open_file_limit();

  // 6-7. Demo projects and the application state.
  Router::Deps deps;
  deps.state = make_app_state(deps.events, count_event);
  auto events = deps.events;
  auto state = deps.state;
  Router router(std::move(deps));
  // The setup step: health task and device-summary providers.
  diagnostics_setup(state, events);

  int code = 0;
#ifdef VELK_HAVE_DESKTOP
  if (desktop) {
    DesktopOptions opts;
    const DesktopDataDir data = desktop_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    if (!data.problem.empty()) {
      std::fprintf(stderr, "brask-one-app: %s\n", data.problem.c_str());
      velk::log::warn(kLogTarget, "{}", data.problem);
    }
    opts.data_dir = data.path;
    opts.start_script = desktop_start_script(data);
    opts.screenshot_path = screenshot;
    opts.screenshot_script = screenshot_script;
    code = run_desktop(router, opts);
    on_exit();
    std::fflush(nullptr);
    // Devices and relays end with the process, as they would with the window framework.
    std::_Exit(code);
  }
#endif
  code = run_browser(router, std::move(serve_options));
  on_exit();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace velk::app
