// Whole-file reads and writes for the program's own files.
#pragma once

#include <string>
#include <string_view>

#include "zqconnect/error.h"

namespace zq {

// Reads a whole file.
Result<std::string> readFileText(const std::string& path);

// Replaces `path` with `data` in one step: a temporary file named
// prefix + random digits + suffix in the same folder gets the mode, the
// bytes and an fsync, then is renamed over `path` and the folder is synced.
// A reader sees the old file or the new one, never a part; on failure the
// temporary file is removed and `path` is unchanged. When `path` is a
// symbolic link, the file it points to is replaced and the link stays.
Result<void> replaceFile(const std::string& path, std::string_view data, unsigned mode, std::string_view prefix,
                         std::string_view suffix);

}  // namespace zq
