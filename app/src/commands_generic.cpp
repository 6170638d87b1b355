// The router's entries for the generic commands.
#include "commands.hpp"
#include "generic_commands.hpp"

namespace velk::app {

namespace {

void cmd_update_platform(const Services&, Call& call) { call.ok(json_string(kPlatformKey)); }

// A failed port scan becomes the command's error answer; an empty list is still a success and goes
// through serial_ports_json like a full one.
void cmd_list_serial_ports(const Services&, Call& call) {
  auto ports = list_serial_ports();
  if (!ports) return call.fail(ports.error());
  call.ok(serial_ports_json(*ports));
}

// The path must be readable as text before the disk is touched. The contents go back as one quoted
// JSON string, so line breaks and quotes arrive escaped.
void cmd_read_text_file(const Services&, Call& call) {
  auto r = call.reader();
  auto path = r.text("path");
  if (!path) return call.fail(path.error());
  auto text = read_text_file(*path);
  if (!text) return call.fail(text.error());
  call.ok(json_string(*text));
}

// Both arguments are read before the write, so a call without usable content leaves the target
// file alone. Success has no data to return and answers the JSON literal null.
void cmd_write_text_file(const Services&, Call& call) {
  auto r = call.reader();
  auto path = r.text("path");
  if (!path) return call.fail(path.error());
  auto content = r.text("content");
  if (!content) return call.fail(content.error());
  auto done = write_text_file(*path, *content);
  if (!done) return call.fail(done.error());
  call.ok("null");
}

void cmd_write_binary_file(const Services&, Call& call) {
  auto r = call.reader();
  auto path = r.text("path");
  if (!path) return call.fail(path.error());
  auto bytes = r.bytes("bytes");
  if (!bytes) return call.fail(bytes.error());
  auto done = write_binary_file(*path, *bytes);
  if (!done) return call.fail(done.error());
  call.ok("null");
}

constexpr CommandSpec kGeneric[] = {
    {"list_serial_ports", RunMode::AtOnce, cmd_list_serial_ports},
    {"read_text_file", RunMode::Task, cmd_read_text_file},
    {"update_platform", RunMode::AtOnce, cmd_update_platform},
    {"write_binary_file", RunMode::Task, cmd_write_binary_file},
    {"write_text_file", RunMode::Task, cmd_write_text_file},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const CommandSpec> generic_commands() { return kGeneric; }

}  // namespace velk::app
