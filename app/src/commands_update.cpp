// The updater's commands: the check and the download run their network and disk work on the
// runtime's pool for blocking work; the two hand-offs are answered by the router itself, from
// the helper's own watcher thread, so the window's thread never waits on a desktop tool.
#include "commands.hpp"
#include "router.hpp"

#include <velk/async/runtime.hpp>
#include <velk/log/log.hpp>
#include <velk/update/update.hpp>

#include <fmt/format.h>

#include <exception>

namespace velk::app {

namespace {

// Read at every call (two variable look-ups): the environment is the setting.
update::Settings settings() { return update::Settings::from_environment(); }

// The strings are taken by value because the coroutine goes on after the handler that read them
// has returned.
async::Task<Answer> check_body(std::optional<std::string> base, std::string product, std::string channel,
                               std::string current) {
  // Preset to a failed check, so that an exception from the blocking work leaves a usable result
  // to answer with.
  update::CheckResult result = update::Invalid{"升级检查任务失败"};
  const auto s = settings();
  try {
    // Capturing by reference works because the awaited task ends before this frame, and the
    // strings in it, are destroyed.
    auto task = async::spawn_blocking([&] { return update::check_blocking(base, product, channel, current, s); });
    result = co_await std::move(task);
  } catch (const std::exception&) {
    // Keeps the fixed reason: the check answers, it never fails as a command.
  }
  co_return Answer::value(update::to_json(result));
}

// base may be left out, which gives an empty optional; it is an error only if the reader refuses
// it. The other three are required. The handler returns once the work is spawned, and the answer
// goes through call.reply later.
void cmd_update_check(const Services&, Call& call) {
  auto r = call.reader();
  auto base = r.optional_text("base");
  if (!base) return call.fail(base.error());
  auto product = r.text("product");
  if (!product) return call.fail(product.error());
  auto channel = r.text("channel");
  if (!channel) return call.fail(channel.error());
  auto current = r.text("current");
  if (!current) return call.fail(current.error());
  spawn_answer(check_body(std::move(*base), std::move(*product), std::move(*channel), std::move(*current)), call.reply,
               update::kLogTarget);
}

async::Task<Answer> download_body(std::shared_ptr<Events> events, std::string url, std::string sha256,
                                  std::string filename) {
  auto dir = update::update_cache_dir(kAppIdentifier);
  if (!dir) co_return Answer::error(dir.error());
  std::error_code ec;
  // The error_code form reports failure without throwing, and a directory that already exists is
  // no failure. Any real error ends the command before the download starts.
  std::filesystem::create_directories(*dir, ec);
  if (ec) co_return Answer::error(fmt::format("创建目录失败: {} (os error {})", ec.message(), ec.value()));
  // The requested name goes through clean_file_name before it is joined to the cache directory,
  // and the log line and the download both use the resulting path.
  const auto dest = *dir / update::clean_file_name(filename);
  velk::log::info_fields(update::kLogTarget, "开始下载更新包", {{"url", url}, {"dest", dest.string()}});

  // Holds its own reference to the event sink for as long as the download may report. Without a
  // sink, progress is dropped and the download carries on.
  update::ProgressSink progress = [events](const update::UpdateProgress& p) {
    if (events) events->emit(update::kProgressEvent, update::to_json(p));
  };
  std::expected<std::string, std::string> result;
  const auto s = settings();
  try {
    auto task = async::spawn_blocking([&] { return update::download_blocking(progress, url, sha256, dest, s); });
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    // Unlike the check, a download that throws fails as a command, with the exception's text in
    // the answer.
    co_return Answer::error(fmt::format("下载任务失败: {}", e.what()));
  }
  if (!result) co_return Answer::error(result.error());
  co_return Answer::value(json_string(*result));
}

void cmd_update_download(const Services& services, Call& call) {
  auto r = call.reader();
  auto url = r.text("url");
  if (!url) return call.fail(url.error());
  auto sha256 = r.text("sha256");
  if (!sha256) return call.fail(sha256.error());
  auto filename = r.text("filename");
  if (!filename) return call.fail(filename.error());
  spawn_answer(download_body(services.events, std::move(*url), std::move(*sha256), std::move(*filename)), call.reply,
               update::kLogTarget);
}

// Has no success answer: a readable newPath is answered with the fixed text as a failure, and a
// bad one with the reader's own error.
void cmd_update_apply(const Services&, Call& call) {
  auto path = call.reader().text("newPath");
  if (!path) return call.fail(path.error());
  call.fail(std::string(update::kApplyText));
}

// The function to call is a template argument, so each use becomes a plain handler with no stored
// state.
template <void (*HandOff)(const std::string&, update::HandOffDone)>
void hand_off(Call& call, std::string_view key) {
  auto arg = call.reader().text(key);
  if (!arg) return call.fail(arg.error());
  // The callback copies the reply, since it may run after the handler has returned. An empty
  // optional means success and answers null; otherwise its text is the error.
  HandOff(*arg, [reply = call.reply](std::optional<std::string> failure) {
    reply(failure ? Answer::error(std::move(*failure)) : Answer::value("null"));
  });
}

void cmd_update_open(const Services&, Call& call) { hand_off<update::open_link>(call, "url"); }
void cmd_update_reveal(const Services&, Call& call) { hand_off<update::reveal_path>(call, "path"); }

// The two hand-offs are AtOnce because they only pass on a request and reply from the callback;
// the others are marked Task.
constexpr CommandSpec kUpdate[] = {
    {"update_apply", RunMode::Task, cmd_update_apply},       {"update_check", RunMode::Task, cmd_update_check},
    {"update_download", RunMode::Task, cmd_update_download}, {"update_open", RunMode::AtOnce, cmd_update_open},
    {"update_reveal", RunMode::AtOnce, cmd_update_reveal},
};

}  // namespace

std::span<const CommandSpec> update_commands() { return kUpdate; }

}  // namespace velk::app
