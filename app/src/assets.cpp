#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace velk::app {

const Asset* find_asset_exact(std::string_view path) {
  const auto table = asset_table();
  auto it =
      std::lower_bound(table.begin(), table.end(), path, [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

const Asset* resolve_asset(std::string_view path) {
  std::string key(path);
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  if (const Asset* a = find_asset_exact(key)) return a;
  if (const Asset* a = find_asset_exact(key + ".html")) return a;
  std::string dir = key;
  if (dir.back() == '/') dir.pop_back();
  if (const Asset* a = find_asset_exact(dir + "/index.html")) return a;
  return find_asset_exact("/index.html");
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t size = out.size();
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size, dst) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.original_size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velk::app
