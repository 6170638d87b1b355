/*
 * Runs one update check: it builds the manifest address from base, product and channel, fetches it
 * and hands status and body to parse_manifest_response. A bad channel or product ends in Invalid
 * before a request is made, and an exchange without a response ends the same way. check_blocking
 * wraps that path so that its several early returns share one log call.
 */
#include "http.hpp"

#include <velk/log/log.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace velk::update {

Settings Settings::from_environment() {
  Settings s;
  // A variable that is set but empty counts as unset and leaves the default in place.
  if (const char* base = std::getenv("BRASK_UPDATE_BASE"); base != nullptr && *base != '\0') s.default_base = base;
  if (const char* ca = std::getenv("BRASK_UPDATE_CA_FILE"); ca != nullptr && *ca != '\0') s.ca_file = ca;
  return s;
}

namespace {

// Product goes into both the URL path and the user agent, so slashes, dots, spaces and line breaks
// are refused.
bool valid_product(std::string_view p) {
  if (p.empty() || p.size() > 64) return false;
  for (char c : p) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Keeps the body as text, up to the manifest limit; a longer body counts as unreadable.
class TextSink : public http::BodySink {
 public:
  bool start(const http::Response&) override { return true; }
  bool data(std::span<const char> bytes) override {
    // The piece that would cross the limit is dropped whole: with 1,048,000 bytes held, 576 more
    // still fit and 577 do not.
    if (text.size() + bytes.size() > kManifestBodyLimit) {
      overflow = true;
      return false;
    }
    text.append(bytes.data(), bytes.size());
    return true;
  }
  std::string text;
  bool overflow = false;
};

CheckResult fetch(const std::optional<std::string>& base_arg, std::string_view product, std::string_view channel,
                  std::string_view current, const Settings& settings) {
  if (channel != "beta" && channel != "stable") return Invalid{fmt::format("非法频道: {}", channel)};
  if (!valid_product(product)) return Invalid{fmt::format("非法产品名: {}", product)};
  std::string_view base = base_arg ? std::string_view(*base_arg) : std::string_view(settings.default_base);
  while (base.ends_with('/')) base.remove_suffix(1);

  http::Request req;
  req.url = fmt::format("{}/upgrade/{}-{}.json", base, product, channel);
  req.user_agent = fmt::format("velk-update/{}", product);
  req.limits = settings.check;
  req.settings = &settings;
  TextSink sink;
  auto outcome = http::get(req, sink);
  if (!outcome.response) return Invalid{fmt::format("网络失败: {}", outcome.error)};
  // A body that could not be read whole counts as empty.
  const bool body_ok = outcome.ok() && !sink.overflow;
  return parse_manifest_response(static_cast<std::uint16_t>(outcome.response->status),
                                 body_ok ? sink.text : std::string_view{}, current);
}

}  // namespace

CheckResult check_blocking(const std::optional<std::string>& base, std::string_view product, std::string_view channel,
                           std::string_view current, const Settings& settings) {
  auto result = fetch(base, product, channel, current, settings);
  velk::log::info_fields(kLogTarget, "升级检查完成", {{"state", debug_text(result)}});
  return result;
}

}  // namespace velk::update
