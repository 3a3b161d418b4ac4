#include "zqconnect/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "zqconnect/text.h"

namespace zq {
namespace {

Result<std::string> configDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<void> makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
  return {};
}

Result<std::string> AppDir(std::string_view name) {
  std::string_view n = trimSpace(name);
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\:*?\"<>|") != std::string_view::npos) {
    return fail("zqconnect: invalid app name");
  }
  auto base = configDir();
  if (!base) return base;
  std::string dir = joinPath(joinPath(*base, "Zenquor"), n);
  if (auto r = makeDirs(dir, 0700); !r) return fail(r.error());
  return dir;
}

Result<std::string> SharedDir() { return AppDir("ZQ Connect"); }

}  // namespace zq
