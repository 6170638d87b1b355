#include "host_access.hpp"
#include "startup.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velk/files/testing.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace velk::app {
namespace {

class AppFileCommands : public files::testing::ScratchDirTest {};

TEST_F(AppFileCommands, TextWriteReplacesTargetAndLeavesUnrelatedTmpAlone) {
  put(dir / "project.json", "old");
  put(dir / "project.tmp", "the user's own file");
  ASSERT_TRUE(write_text_file((dir / "project.json").string(), "ABC"));
  EXPECT_EQ(slurp(dir / "project.json"), "ABC");
  EXPECT_EQ(slurp(dir / "project.tmp"), "the user's own file");
  EXPECT_EQ(listing(), (std::vector<std::string>{"project.json", "project.tmp"}));
}

TEST_F(AppFileCommands, TextWriteToTmpTargetAndNewFile) {
  ASSERT_TRUE(write_text_file((dir / "notes.tmp").string(), "x"));
  ASSERT_TRUE(write_text_file((dir / "data").string(), ""));
  EXPECT_EQ(slurp(dir / "notes.tmp"), "x");
  EXPECT_EQ(slurp(dir / "data"), "");
  EXPECT_EQ(listing(), (std::vector<std::string>{"data", "notes.tmp"}));
}

// The error names the user's file, never the hidden temporary one.
TEST_F(AppFileCommands, TextWriteIntoMissingDirectoryNamesTheTarget) {
  const std::string target = (dir / "missing" / "x.json").string();
  auto r = write_text_file(target, "ABC");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to write " + target + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A stale temporary of an earlier save that was killed goes with the next save of that file.
TEST_F(AppFileCommands, SaveRemovesStaleTemporaryOfThatFile) {
  put(dir / "proj.json", "old");
  put(dir / ".proj.json.23664d127ecc.tmp", std::string(1 << 16, 'x'));
  put(dir / ".other.json.23664d127ecc.tmp", "another file's");
  ASSERT_TRUE(write_text_file((dir / "proj.json").string(), "new"));
  EXPECT_EQ(listing(), (std::vector<std::string>{".other.json.23664d127ecc.tmp", "proj.json"}));
}

TEST_F(AppFileCommands, TextWriteOverDirectoryFailsAtRenameAndKeepsTarget) {
  fs::create_directories(dir / "taken" / "inner");
  auto r = write_text_file((dir / "taken").string(), "ABC");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to rename " + (dir / "taken").string() + ": ")) << r.error();
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inner"));
  EXPECT_EQ(listing(), std::vector<std::string>{"taken"});
}

// A target that names no file (empty, a directory, "..") fails like a write to that very name,
// and no temporary file is left anywhere.
TEST_F(AppFileCommands, TargetWithoutFileNameLeavesNothingBehind) {
  fs::create_directories(dir / "sub");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "sub");  // where a relative empty path would put its sibling
  const auto empty_text = write_text_file("", "ABC");
  const auto empty_binary = write_binary_file("", {});
  fs::current_path(cwd);
  EXPECT_EQ(empty_text.error(), "failed to write : No such file or directory (os error 2)");
  EXPECT_EQ(empty_binary.error(), "No such file or directory (os error 2)");
  struct Case {
    std::string target;
    std::string cause;
  };
  const Case cases[] = {
      {(dir / "sub").string() + "/", "Is a directory (os error 21)"},
      {(dir / "sub" / "..").string(), "Is a directory (os error 21)"},
      {(dir / "sub" / ".").string(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_text_file(c.target, "ABC").error(), "failed to write " + c.target + ": " + c.cause) << c.target;
    EXPECT_EQ(write_binary_file(c.target, {}).error(), c.cause) << c.target;
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST_F(AppFileCommands, BinaryWrites) {
  ASSERT_TRUE(write_binary_file((dir / "empty.der").string(), {}));
  const std::uint8_t two[] = {0x00, 0xFF};
  put(dir / "key.der", "previous");
  ASSERT_TRUE(write_binary_file((dir / "key.der").string(), two));
  EXPECT_EQ(slurp(dir / "empty.der"), "");
  EXPECT_EQ(slurp(dir / "key.der"), std::string("\x00\xff", 2));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key.der").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"empty.der", "key.der"}));

  auto r = write_binary_file((dir / "missing" / "k.der").string(), two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(AppFileCommands, Reads) {
  put(dir / "empty", "");
  put(dir / "text", "héllo\n");
  put(dir / "bad", std::string("\xff\xfe", 2));
  EXPECT_EQ(read_text_file((dir / "empty").string()).value(), "");
  EXPECT_EQ(read_text_file((dir / "text").string()).value(), "héllo\n");
  EXPECT_EQ(read_text_file((dir / "bad").string()).error(),
            "failed to read " + (dir / "bad").string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file("rel/missing.json").error(),
            "failed to read rel/missing.json: No such file or directory (os error 2)");
}

// Only regular files are read, and only up to the cap: a FIFO would block the reader until a
// writer comes, a device or a growing file would never end.
TEST_F(AppFileCommands, ReadsRegularFilesOnly) {
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream big(dir / "big", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kMaxTextFileBytes));
    big.put('x');
  }
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir, "Is a directory (os error 21)"},
      {dir / "big", "file is larger than 64 MiB"},
  };
  for (const auto& [path, cause] : cases) {
    EXPECT_EQ(read_text_file(path.string()).error(), "failed to read " + path.string() + ": " + cause);
  }
}

// 80 CJK characters and ".json" make a 245-byte name, close to the 255-byte limit: its
// temporary sibling must still fit, and two saves in a row must not collide.
TEST_F(AppFileCommands, LongNamesCanBeSaved) {
  std::string name;
  for (int i = 0; i < 80; ++i) name += "项";
  name += ".json";
  ASSERT_EQ(name.size(), 245u);
  const auto target = (dir / name).string();
  ASSERT_TRUE(write_text_file(target, "one")) << write_text_file(target, "one").error();
  ASSERT_TRUE(write_text_file(target, "two"));
  ASSERT_TRUE(write_binary_file(target, std::vector<std::uint8_t>{'3'}));
  EXPECT_EQ(slurp(target), "3");
  EXPECT_EQ(listing(), std::vector<std::string>{name});
}

// Saving through a symbolic link replaces the file it names (also through a chain of links and
// when that file does not exist yet); the links stay links.
TEST_F(AppFileCommands, SavesThroughSymbolicLinks) {
  fs::create_directories(dir / "real");
  put(dir / "real" / "project.json", "old");
  fs::create_symlink("real/project.json", dir / "link.json");
  fs::create_symlink(dir / "link.json", dir / "chain.json");
  fs::create_symlink("real/new.json", dir / "dangling.json");
  ASSERT_TRUE(write_text_file((dir / "chain.json").string(), "new"));
  EXPECT_EQ(slurp(dir / "real" / "project.json"), "new");
  ASSERT_TRUE(write_binary_file((dir / "dangling.json").string(), std::vector<std::uint8_t>{'b'}));
  EXPECT_EQ(slurp(dir / "real" / "new.json"), "b");
  for (const char* link : {"link.json", "chain.json", "dangling.json"}) EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
  EXPECT_EQ(listing(), (std::vector<std::string>{"chain.json", "dangling.json", "link.json", "real"}));
}

TEST_F(AppFileCommands, SerialListingFromSysfs) {
  // A fake tty class: a USB adapter with a product name, one with only a vendor, a PCI card,
  // a virtual terminal (no device link, left out) and a port of another kind.
  const fs::path sys = dir / "sys";
  const fs::path usb1 = sys / "devices/usb1/1-1";
  const fs::path usb2 = sys / "devices/usb1/1-2";
  fs::create_directories(usb1 / "1-1:1.0/ttyUSB0");
  fs::create_directories(usb2 / "1-2:1.0/ttyACM0");
  fs::create_directories(sys / "devices/pci0/0000:00:01.0");
  fs::create_directories(sys / "devices/other/thing");
  fs::create_directories(sys / "bus/usb");
  fs::create_directories(sys / "bus/pci");
  fs::create_directories(sys / "bus/misc");
  put(usb1 / "idVendor", "0403\n");
  put(usb1 / "product", "FT232R USB UART\n");
  put(usb1 / "manufacturer", "FTDI\n");
  put(usb2 / "idVendor", "2341\n");
  put(usb2 / "manufacturer", "Arduino\n");
  fs::create_directory_symlink(sys / "bus/usb", usb1 / "1-1:1.0/subsystem");
  fs::create_directory_symlink(sys / "bus/usb", usb2 / "1-2:1.0/subsystem");
  fs::create_directory_symlink(sys / "bus/pci", sys / "devices/pci0/0000:00:01.0/subsystem");
  fs::create_directory_symlink(sys / "bus/misc", sys / "devices/other/thing/subsystem");
  const fs::path tty = sys / "class/tty";
  fs::create_directories(tty / "ttyUSB0");
  fs::create_directories(tty / "ttyACM0");
  fs::create_directories(tty / "ttyS4");
  fs::create_directories(tty / "ttyX1");
  fs::create_directories(tty / "tty1");
  fs::create_directory_symlink(usb1 / "1-1:1.0", tty / "ttyUSB0/device");
  fs::create_directory_symlink(usb2 / "1-2:1.0", tty / "ttyACM0/device");
  fs::create_directory_symlink(sys / "devices/pci0/0000:00:01.0", tty / "ttyS4/device");
  fs::create_directory_symlink(sys / "devices/other/thing", tty / "ttyX1/device");

  auto ports = list_serial_ports(tty, "/dev");
  ASSERT_TRUE(ports) << ports.error();
  const std::vector<SerialPortEntry> expected = {
      {"/dev/ttyACM0", "Arduino"},
      {"/dev/ttyS4", "PCI Serial"},
      {"/dev/ttyUSB0", "FT232R USB UART"},
      {"/dev/ttyX1", std::nullopt},
  };
  EXPECT_EQ(*ports, expected);
  EXPECT_EQ(serial_ports_json({expected[0], expected[3]}),
            R"([{"port_name":"/dev/ttyACM0","description":"Arduino"},{"port_name":"/dev/ttyX1","description":null}])");

  EXPECT_EQ(list_serial_ports(dir / "nope").error(),
            "serial device enumeration failed: No such file or directory (os error 2)");
}

// The desktop window's web storage: created where the user's data goes; a folder it cannot have
// is said, with the folder and the cause, rather than the settings and projects silently lasting
// only as long as the window.
TEST_F(AppFileCommands, DesktopDataDirIsCreatedOrItsProblemNamed) {
  const auto usable = desktop_data_dir((dir / "xdg").c_str(), "/nonexistent-home");
  EXPECT_EQ(usable.path, (dir / "xdg" / "brask-one").string());
  EXPECT_EQ(usable.problem, "");
  EXPECT_TRUE(fs::is_directory(usable.path));

  // A relative XDG_DATA_HOME is not one: the home's own folder is taken.
  const auto from_home = desktop_data_dir("relative", (dir / "home").c_str());
  EXPECT_EQ(from_home.path, (dir / "home" / ".local" / "share" / "brask-one").string());
  EXPECT_TRUE(fs::is_directory(from_home.path));

  put(dir / "file", "not a folder");
  const auto refused = desktop_data_dir((dir / "file").c_str(), nullptr);
  EXPECT_EQ(refused.path, (dir / "file" / "brask-one").string());
  EXPECT_NE(refused.problem.find(refused.path), std::string::npos) << refused.problem;
  EXPECT_NE(refused.problem.find("forgotten when it closes"), std::string::npos) << refused.problem;

  // The page is told too, in a script it reads as data: a quote or a line break in the folder's
  // name must not end the script's text.
  constexpr std::string_view kMarker = "window.__BRASK_DESKTOP__ = true;";
  EXPECT_EQ(desktop_start_script(usable), kMarker);
  DesktopDataDir odd = refused;
  odd.path = "/home/o'neil \"x\"\n/brask-one";
  for (const auto& data : {refused, odd}) {
    const std::string script = desktop_start_script(data);
    constexpr std::string_view kHead = " window.__BRASK_DATA_DIR_PROBLEM__ = ";
    ASSERT_TRUE(script.starts_with(std::string(kMarker) + std::string(kHead))) << script;
    ASSERT_TRUE(script.ends_with(";")) << script;
    const auto text = script.substr(kMarker.size() + kHead.size(), script.size() - kMarker.size() - kHead.size() - 1);
    const auto told = nlohmann::json::parse(text);
    EXPECT_EQ(told.at("path"), data.path);
    EXPECT_EQ(told.at("cause"), data.cause);
    EXPECT_FALSE(data.cause.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velk::app
