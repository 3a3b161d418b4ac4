// Where the program keeps its files.
#pragma once

#include <string>
#include <string_view>

#include "zqconnect/error.h"

namespace zq {

// The folder "Zenquor"/name under the user's configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config), created with mode 0700.
Result<std::string> AppDir(std::string_view name);

// The application folder: AppDir("ZQ Connect").
Result<std::string> SharedDir();

// Creates `path` and its missing parents with `mode`; existing folders keep theirs.
Result<void> makeDirs(const std::string& path, unsigned mode);

// The folder and file name joined with one slash.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace zq
