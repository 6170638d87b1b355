// The desktop hand-offs with stand-in helpers on PATH that record their argument vectors, and
// the real xdg-open on a machine without any browser.
#include "https_peer.hpp"

#include <velk/update/update.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

namespace fs = std::filesystem;

namespace velk::update {
namespace {

using namespace std::chrono_literals;

// Runs an asynchronous hand-off and blocks until its callback answers. The callback shares
// ownership of the promise, so an answer that comes after the 10 s limit still finds a live object
// although this function has returned. A timeout comes back as text, which matches neither nullopt
// (success) nor an expected failure message.
std::optional<std::string> wait_for(void (*start)(const std::string&, HandOffDone), const std::string& arg,
                                    std::chrono::milliseconds* took = nullptr) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = promise->get_future();
  const auto t0 = std::chrono::steady_clock::now();
  start(arg, [promise](std::optional<std::string> r) { promise->set_value(std::move(r)); });
  if (answer.wait_for(10s) != std::future_status::ready) return "no answer within 10 s";
  // Left unwritten on a timeout, so a caller has to check the answer before it trusts the
  // duration.
  if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return answer.get();
}

class HandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk-handoff-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    env_.set("PATH", (dir_ / "bin").string());
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    env_.unset("XDG_RUNTIME_DIR");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in helper that appends its arguments, one per line, to calls.txt and exits with `code`.
  void helper(const std::string& name, int code) {
    const fs::path p = dir_ / "bin" / name;
    // The temporary stream is closed at the end of this statement. The script must not be open for
    // writing when it is executed, or exec fails with "Text file busy". Opening also truncates, so
    // a second call under the same name replaces the exit code.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"" << name << "\" \"$@\" >> '" << (dir_ / "calls.txt").string()
                     << "'\nexit " << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Gives an empty string when calls.txt does not exist, which is how a test sees that no helper
  // ran.
  std::string calls() const {
    std::ifstream in(dir_ / "calls.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  testing::ScopedEnv env_;
};

TEST_F(HandOff, OpenLinkRefusesWhatIsNotAWebLinkAndStartsNothing) {
  helper("xdg-open", 0);
  for (std::string bad :
       {"HTTPS://example.org", "file:///etc/passwd", "mailto:a@b.c", " https://example.org", "-h", ""}) {
    EXPECT_EQ(wait_for(open_link, bad), "非法链接: " + bad);
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(HandOff, OpenLinkJudgesTheHelper) {
  helper("xdg-open", 0);
  // The space, the semicolon and $(x) must arrive unchanged on one recorded line, which shows that
  // the link travels as a single argument and no shell interprets it.
  EXPECT_EQ(wait_for(open_link, "https://example.org/a b;$(x)"), std::nullopt);
  EXPECT_EQ(wait_for(open_link, "http://example.org/"), std::nullopt);
  EXPECT_EQ(calls(), "xdg-open\nhttps://example.org/a b;$(x)\nxdg-open\nhttp://example.org/\n");

  helper("xdg-open", 3);
  EXPECT_EQ(wait_for(open_link, "https://example.org/"), "打开链接失败: xdg-open exited with status 3");

  fs::remove(dir_ / "bin" / "xdg-open");
  EXPECT_EQ(wait_for(open_link, "https://example.org/"), "打开链接失败: No such file or directory (os error 2)");
}

TEST_F(HandOff, HelperInheritsNoDescriptorOfTheProgram) {
  // A descriptor opened without close-on-exec, as a listening socket of a device may be.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  const fs::path p = dir_ / "bin" / "xdg-open";
  // The script looks up the descriptor's number in its own /proc entry; $$ is the shell's process
  // id.
  std::ofstream(p) << "#!/bin/sh\nif [ -e /proc/$$/fd/" << fd << " ]; then echo inherited; else echo clean; fi > '"
                   << (dir_ / "calls.txt").string() << "'\n";
  fs::permissions(p, fs::perms::owner_all);
  EXPECT_EQ(wait_for(open_link, "https://example.org/"), std::nullopt);
  ::close(fd);
  EXPECT_EQ(calls(), "clean\n");
}

TEST_F(HandOff, OpenLinkWithoutAnyBrowserAnswersTheFailureSoon) {
  ASSERT_TRUE(fs::exists("/usr/bin/xdg-open")) << "xdg-open (xdg-utils) is part of the bootstrap";
  env_.set("PATH", "/usr/bin:/bin");
  env_.set("HOME", dir_.string());
  // Points the desktop's search folders at a path that is never created, so no installed browser
  // entry can be found through them.
  for (const char* v : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
    env_.set(v, (dir_ / "empty").string());
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
    env_.unset(v);
  std::chrono::milliseconds took{};
  auto r = wait_for(open_link, "https://example.org/release", &took);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->starts_with("打开链接失败: xdg-open exited with status ")) << *r;
  EXPECT_LT(took, kHandOffGrace + 500ms);
}

TEST_F(HandOff, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  const fs::path file = dir_ / "a b,c.deb";
  std::ofstream(file) << "x";
  // The comma has to be escaped as well as the space, because dbus-send splits an array argument
  // at commas and would otherwise see two names.
  const std::string uri = "file://" + (dir_ / "").string() + "a%20b%2Cc.deb";

  // No session bus: straight to the folder.
  helper("xdg-open", 0);
  EXPECT_EQ(wait_for(reveal_path, file.string()), std::nullopt);
  EXPECT_EQ(calls(), "xdg-open\n" + dir_.string() + "\n");
  fs::remove(dir_ / "calls.txt");

  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  helper("dbus-send", 0);
  EXPECT_EQ(wait_for(reveal_path, file.string()), std::nullopt);
  // The full comparison also shows that xdg-open, still present from the step above, is not run
  // once the bus call succeeds.
  EXPECT_EQ(calls(),
            "dbus-send\n--session\n--print-reply\n--reply-timeout=1500\n--dest=org.freedesktop.FileManager1\n"
            "/org/freedesktop/FileManager1\norg.freedesktop.FileManager1.ShowItems\narray:string:" +
                uri + "\nstring:\n");
  fs::remove(dir_ / "calls.txt");

  // The bus call fails (no file manager there): the folder instead; that failing too is the answer.
  helper("dbus-send", 1);
  helper("xdg-open", 4);
  EXPECT_EQ(wait_for(reveal_path, file.string()), "打开目录失败: xdg-open exited with status 4");
  // Searched for rather than compared, since the failed dbus-send call is recorded ahead of it.
  EXPECT_NE(calls().find("xdg-open\n" + dir_.string() + "\n"), std::string::npos) << calls();
}

TEST_F(HandOff, RevealPassesAbsolutePaths) {
  helper("xdg-open", 0);
  const fs::path cwd = fs::current_path();
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "p.deb") << "x";
  // Relative names resolve against the working folder, so it is moved into the test's own. It has
  // to be moved back before TearDown deletes that folder.
  fs::current_path(dir_);
  EXPECT_EQ(wait_for(reveal_path, "sub/../sub/p.deb"), std::nullopt);
  // A name that does not exist and looks like an option still goes out as an absolute path.
  EXPECT_EQ(wait_for(reveal_path, "-rf/x"), std::nullopt);
  fs::current_path(cwd);
  EXPECT_EQ(calls(), "xdg-open\n" + (dir_ / "sub").string() + "\nxdg-open\n" + (dir_ / "-rf").string() + "\n");
}

}  // namespace
}  // namespace velk::update
