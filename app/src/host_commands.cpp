// The router's entries for the commands that reach the host: serial ports, files, platform key.
#include "commands.hpp"
#include "host_access.hpp"
#include "startup.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/semaphore.hpp>

namespace velk::app {

namespace {

// File bodies may block for as long as the file system likes (a FIFO, a hung network mount), so
// they run on the runtime's blocking pool, never on the router's dispatch threads, and only a few
// at once: stalled files can never hold every thread of that pool.
constexpr std::size_t kFileBodiesAtOnce = 4;

async::Semaphore& file_bodies() {
  static async::Semaphore slots(kFileBodiesAtOnce);
  return slots;
}

template <class Work>
async::Task<Answer> on_blocking_pool(Work work) {
  auto permit = co_await file_bodies().acquire();
  if (!permit) co_return Answer::error("background task failed");
  auto task = async::spawn_blocking(std::move(work));
  co_return co_await std::move(task);
}

template <class Work>
void run_file_body(Call& call, Work work) {
  spawn_answer(on_blocking_pool(std::move(work)), call.reply, kLogTarget);
}

void cmd_update_platform(const Services&, Call& call) { call.ok(json_string(kPlatformKey)); }

void cmd_list_serial_ports(const Services&, Call& call) {
  auto ports = list_serial_ports();
  if (!ports) return call.fail(ports.error());
  call.ok(serial_ports_json(*ports));
}

void cmd_read_text_file(const Services&, Call& call) {
  auto r = call.reader();
  auto path = r.text("path");
  if (!path) return call.fail(path.error());
  run_file_body(call, [path = std::move(*path)] {
    auto text = read_text_file(path);
    return text ? Answer::value(json_string(*text)) : Answer::error(std::move(text.error()));
  });
}

void cmd_write_text_file(const Services&, Call& call) {
  auto r = call.reader();
  auto path = r.text("path");
  if (!path) return call.fail(path.error());
  auto content = r.text("content");
  if (!content) return call.fail(content.error());
  run_file_body(call, [path = std::move(*path), content = std::move(*content)] {
    auto done = write_text_file(path, content);
    return done ? Answer::value("null") : Answer::error(std::move(done.error()));
  });
}

void cmd_write_binary_file(const Services&, Call& call) {
  auto r = call.reader();
  auto path = r.text("path");
  if (!path) return call.fail(path.error());
  auto bytes = r.bytes("bytes");
  if (!bytes) return call.fail(bytes.error());
  run_file_body(call, [path = std::move(*path), bytes = std::move(*bytes)] {
    auto done = write_binary_file(path, bytes);
    return done ? Answer::value("null") : Answer::error(std::move(done.error()));
  });
}

constexpr CommandSpec kHost[] = {
    {"list_serial_ports", RunMode::AtOnce, cmd_list_serial_ports},
    {"read_text_file", RunMode::Task, cmd_read_text_file},
    {"update_platform", RunMode::AtOnce, cmd_update_platform},
    {"write_binary_file", RunMode::Task, cmd_write_binary_file},
    {"write_text_file", RunMode::Task, cmd_write_text_file},
};

}  // namespace

std::span<const CommandSpec> host_commands() { return kHost; }

}  // namespace velk::app
