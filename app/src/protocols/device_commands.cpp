// The bodies of the device commands every protocol shares.
#include "protocols/binding.hpp"

namespace velk::app {

async::Task<Answer> start_device_command(DeviceLifecycle d, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto lifecycle = co_await d.lifecycle->lock();
  auto started = co_await d.start(*id);
  if (!started) co_return Answer::error(started.error());
  co_return null_answer();
}

async::Task<Answer> stop_device_command(DeviceLifecycle d, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto lifecycle = co_await d.lifecycle->lock();
  co_await d.stop(*id);
  co_return null_answer();
}

async::Task<Answer> start_all_command(DeviceLifecycle d) {
  auto lifecycle = co_await d.lifecycle->lock();
  const std::vector<std::string> ids = co_await d.device_ids();
  std::vector<std::string> started_here;
  for (const auto& id : ids) {
    auto started = co_await d.start(id);
    if (!started) {
      for (const auto& s : started_here) co_await d.stop(s);
      co_return Answer::error(started.error());
    }
    if (*started) started_here.push_back(id);
  }
  co_return null_answer();
}

async::Task<Answer> stop_all_command(DeviceLifecycle d) {
  auto lifecycle = co_await d.lifecycle->lock();
  co_await d.stop_all();
  co_return null_answer();
}

}  // namespace velk::app
