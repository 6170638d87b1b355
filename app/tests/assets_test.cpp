#include "assets.hpp"

#include <gtest/gtest.h>

namespace velk::app {
namespace {

TEST(AppAssets, TableIsSortedAndEveryEntryDecompresses) {
  const auto table = asset_table();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(table[i - 1].path, table[i].path);
    }
    EXPECT_TRUE(table[i].path.starts_with("/")) << table[i].path;
    auto bytes = decompress(table[i]);
    ASSERT_TRUE(bytes) << table[i].path;
    EXPECT_EQ(bytes->size(), table[i].original_size);
  }
}

TEST(AppAssets, LookupOrderEndsAtTheIndexDocument) {
  const Asset* index = find_asset_exact("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_EQ(resolve_asset("/index"), index);          // ".html" step
  EXPECT_EQ(resolve_asset("/"), index);               // "/index.html" step
  EXPECT_EQ(resolve_asset("/no/such/route"), index);  // single-page fallback
  EXPECT_EQ(resolve_asset(""), index);
  for (const auto& a : asset_table()) EXPECT_EQ(resolve_asset(a.path), &a);
  EXPECT_NE(decompress(*index)->find("<html"), std::string::npos);
}

TEST(AppAssets, DamagedStreamIsRefused) {
  static constexpr unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  const Asset bad{"/x", "text/plain", junk, 10};
  EXPECT_FALSE(decompress(bad));
}

}  // namespace
}  // namespace velk::app
