# Turns the files of DIST into a C++ source OUT that defines the page's asset
# table (connect/assets.h). Without a DIST folder the table is empty, so the
# program still builds where the page was not built.
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  get_filename_component(ext "${rel}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".woff")
    set(type "font/woff")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  file(READ "${DIST}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kAsset${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"/${rel}\", \"${type}\", std::string_view(kAsset${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(source "// Generated from the page's built files; do not edit.
#include \"connect/assets.h\"

#include <algorithm>
#include <array>

namespace zq::app {
namespace {
${body}
constexpr Asset kAssets[] = {
${table}    {\"\", \"\", \"\"},
};
constexpr size_t kCount = sizeof(kAssets) / sizeof(kAssets[0]) - 1;
}  // namespace

const Asset* findAsset(std::string_view path) {
  if (path == \"/\") path = \"/index.html\";
  for (size_t i = 0; i < kCount; ++i) {
    if (kAssets[i].path == path) return &kAssets[i];
  }
  return nullptr;
}

std::span<const Asset> allAssets() { return {kAssets, kCount}; }

}  // namespace zq::app
")
# Rewrite only when the text changed, so that builds stay incremental.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${source}")
  file(WRITE "${OUT}" "${source}")
endif()
