#include "host_access.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <velk/files/replace.hpp>
#include <velk/json/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace velk::app {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

namespace {

// ---- serial ports ----

std::optional<std::string> read_line_file(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

enum class PortKind { Usb, Bluetooth, Pci, Other };

struct PortInfo {
  PortKind kind = PortKind::Other;
  std::optional<std::string> product;
  std::optional<std::string> vendor;
};

PortInfo classify(const fs::path& tty_entry, const std::string& name) {
  PortInfo info;
  std::error_code ec;
  const fs::path device = fs::canonical(tty_entry / "device", ec);
  if (ec) {
    if (name.starts_with("rfcomm")) info.kind = PortKind::Bluetooth;
    return info;
  }
  const std::string subsystem = fs::read_symlink(device / "subsystem", ec).filename().string();
  if (subsystem == "usb" || subsystem == "usb-serial") {
    info.kind = PortKind::Usb;
    // The USB device directory (the one holding idVendor) is an ancestor of the interface.
    for (fs::path p = device; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (fs::exists(p / "idVendor", ec)) {
        info.product = read_line_file(p / "product");
        info.vendor = read_line_file(p / "manufacturer");
        break;
      }
    }
  } else if (subsystem == "pci") {
    info.kind = PortKind::Pci;
  } else if (subsystem == "bluetooth" || name.starts_with("rfcomm")) {
    info.kind = PortKind::Bluetooth;
  }
  return info;
}

}  // namespace

std::expected<std::vector<SerialPortEntry>, std::string> list_serial_ports(const fs::path& tty_class,
                                                                           const fs::path& dev_dir) {
  std::vector<std::pair<std::string, PortInfo>> found;
  std::error_code ec;
  fs::directory_iterator it(tty_class, ec);
  if (ec) return std::unexpected(fmt::format("serial device enumeration failed: {}", os_error_text(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code dev_ec;
    const bool has_device = fs::exists(it->path() / "device", dev_ec);
    if (!has_device && !name.starts_with("rfcomm")) continue;  // virtual terminals, ptys
    if (has_device) {
      const auto device = fs::canonical(it->path() / "device", dev_ec);
      // Legacy 8250 placeholders hang off the platform bus although no UART sits behind them.
      if (!dev_ec && fs::read_symlink(device / "subsystem", dev_ec).filename() == "platform" &&
          name.starts_with("ttyS")) {
        continue;
      }
    }
    found.emplace_back((dev_dir / name).string(), classify(it->path(), name));
  }
  if (ec) return std::unexpected(fmt::format("serial device enumeration failed: {}", os_error_text(ec.value())));
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SerialPortEntry> out;
  out.reserve(found.size());
  for (auto& [port, info] : found) {
    SerialPortEntry e{std::move(port), std::nullopt};
    switch (info.kind) {
      case PortKind::Usb:
        e.description = info.product  ? info.product
                        : info.vendor ? info.vendor
                                      : std::optional<std::string>("USB Serial");
        break;
      case PortKind::Bluetooth:
        e.description = "Bluetooth Serial";
        break;
      case PortKind::Pci:
        e.description = "PCI Serial";
        break;
      case PortKind::Other:
        break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string serial_ports_json(const std::vector<SerialPortEntry>& ports) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& p : ports) {
    nlohmann::ordered_json o;
    o["port_name"] = p.port_name;
    o["description"] = p.description ? nlohmann::ordered_json(*p.description) : nlohmann::ordered_json(nullptr);
    arr.push_back(std::move(o));
  }
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- files ----

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto failed = [&](std::string_view cause) {
    return std::unexpected(fmt::format("failed to read {}: {}", path, cause));
  };
  Fd fd;
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer.
  fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd.fd < 0) return failed(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return failed(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return failed(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  const auto too_large = [&] { return failed(fmt::format("file is larger than {} MiB", kMaxTextFileBytes >> 20)); };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTextFileBytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxTextFileBytes) return too_large();  // it grew while being read
  }
  if (!json::valid_utf8(out)) return failed("stream did not contain valid UTF-8");
  return out;
}

std::expected<void, std::string> write_text_file(const std::string& path, std::string_view content) {
  auto done = files::replace_file(path, content, {.mode = 0666, .keep_target_mode = true});
  if (done) return {};
  // The error names the user's file: the hidden sibling is ours, and it is gone again.
  const auto& e = done.error();
  if (e.step == files::ReplaceError::Step::Write)
    return std::unexpected(fmt::format("failed to write {}: {}", path, os_error_text(e.err)));
  return std::unexpected(fmt::format("failed to rename {}: {}", path, os_error_text(e.err)));
}

std::expected<void, std::string> write_binary_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto done = files::replace_file(path, bytes, {.mode = 0600, .keep_target_mode = false});
  if (!done) return std::unexpected(os_error_text(done.error().err));
  return {};
}

}  // namespace velk::app
