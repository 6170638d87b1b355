// What the host commands reach: the serial-port listing, text and byte file access, the platform
// key. Synchronous functions; the router decides on which thread they run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {

struct SerialPortEntry {
  std::string port_name;
  std::optional<std::string> description;
  bool operator==(const SerialPortEntry&) const = default;
};

// Enumerates serial devices from the kernel's tty class directory (a parameter so tests can
// hand a fake tree). Error: "serial device enumeration failed: {}".
std::expected<std::vector<SerialPortEntry>, std::string> list_serial_ports(
    const std::filesystem::path& tty_class = "/sys/class/tty", const std::filesystem::path& dev_dir = "/dev");
std::string serial_ports_json(const std::vector<SerialPortEntry>& ports);

// The largest file read_text_file reads: project files and exports are far smaller.
inline constexpr std::uint64_t kMaxTextFileBytes = std::uint64_t{64} << 20;

// Regular files only, at most kMaxTextFileBytes. Error: "failed to read {path}: {cause}".
std::expected<std::string, std::string> read_text_file(const std::string& path);
// Both writers replace the file in one step (velk/files); a symbolic link is followed, so the
// file it names is replaced and the link stays. A failed save leaves the target as it was and
// no temporary file behind. Error: "failed to write {path}: {cause}" or
// "failed to rename {path}: {cause}".
std::expected<void, std::string> write_text_file(const std::string& path, std::string_view content);
// Created owner-only (it writes key material). Error: the cause alone.
std::expected<void, std::string> write_binary_file(const std::string& path, std::span<const std::uint8_t> bytes);

inline constexpr std::string_view kPlatformKey = "linux";

// The system's text for an errno value, as the interface shows it: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace velk::app
