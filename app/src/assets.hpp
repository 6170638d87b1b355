// The interface files embedded into the program at build time (Brotli-compressed) and their lookup.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::app {

struct Asset {
  std::string_view path;  // absolute key, begins with "/"
  std::string_view mime;
  std::span<const unsigned char> compressed;  // one complete Brotli stream
  std::size_t original_size;
};

// The generated table, sorted by path.
std::span<const Asset> asset_table();

// Exact key lookup.
const Asset* find_asset_exact(std::string_view path);

// The lookup the web view's content requests use: the path, then path + ".html", then
// path + "/index.html", and finally "/index.html", so the single-page interface owns every route.
const Asset* resolve_asset(std::string_view path);

// Decompressed bytes of an entry; nullopt only if the stored stream is damaged.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace velk::app
