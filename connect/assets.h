// The page's files, carried inside the program (built from frontend/dist).
#pragma once

#include <span>
#include <string_view>

namespace zq::app {

struct Asset {
  std::string_view path;         // "/index.html", "/assets/index-1a2b.js", ...
  std::string_view contentType;  // "text/html; charset=utf-8", "text/javascript; charset=utf-8", ...
  std::string_view bytes;
};

// The file at `path` ("/" is "/index.html"), or nullptr.
const Asset* findAsset(std::string_view path);
// Every embedded file, in path order.
std::span<const Asset> allAssets();

}  // namespace zq::app
