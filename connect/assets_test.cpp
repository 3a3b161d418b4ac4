#include "connect/assets.h"

#include <gtest/gtest.h>

namespace zq::app {
namespace {

// The test command builds the page before the program, so the table holds
// the page's files: one document, one module script, one style sheet and
// the three fonts.
TEST(Assets, ThePageIsCarriedWithTheRightTypes) {
  const Asset* index = findAsset("/");
  ASSERT_NE(index, nullptr) << "frontend/dist was not built before the program";
  EXPECT_EQ(index, findAsset("/index.html"));
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<title>ZQ Connect</title>"), std::string_view::npos);

  int scripts = 0, styles = 0, fonts = 0;
  for (const Asset& a : allAssets()) {
    EXPECT_EQ(findAsset(a.path), &a);
    if (a.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(a.contentType, "text/javascript; charset=utf-8");
      EXPECT_NE(index->bytes.find(a.path), std::string_view::npos) << a.path;
    }
    if (a.path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(a.contentType, "text/css; charset=utf-8");
    }
    if (a.path.ends_with(".woff2")) {
      ++fonts;
      EXPECT_EQ(a.contentType, "font/woff2");
    }
    EXPECT_FALSE(a.bytes.empty()) << a.path;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  EXPECT_EQ(fonts, 3);
  EXPECT_EQ(findAsset("/missing.js"), nullptr);
  EXPECT_EQ(findAsset("index.html"), nullptr);
}

}  // namespace
}  // namespace zq::app
