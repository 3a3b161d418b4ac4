/*
 * Reads and replaces whole files with POSIX calls, holding descriptors in UniqueFd so early
 * returns close them. replaceFile resolves links, then creates an exclusive temporary file with a
 * random name beside the target. It sets that file's mode, writes, syncs and closes it, renames it
 * over the target and syncs the folder. A failure before the rename removes the temporary file.
 */
#include "zqconnect/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "zqconnect/fd.h"
#include "zqconnect/paths.h"
#include "zqconnect/random.h"

namespace zq {
namespace {

// Loops because write may take fewer bytes than asked, and retries calls interrupted by a signal.
Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string randomDigits() {
  unsigned char raw[8];
  randomBytes(raw);
  uint64_t v = 0;
  // The eight bytes form one 64-bit number, and the modulo keeps at most ten decimal digits
  // without zero padding, so a value of 42 gives "42".
  for (unsigned char b : raw) v = v << 8 | b;
  return std::to_string(v % 10000000000ULL);
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> readFileText(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> replaceFile(const std::string& path, std::string_view data, unsigned mode, std::string_view prefix,
                         std::string_view suffix) {
  // A file that is a link to another (say into ~/.ssh) is replaced at its
  // target, so that the link survives.
  std::string target = path;
  // realpath fails when the file doesn't exist yet, and then the given path is used as is.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  const std::string dir = dirOf(target);
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = joinPath(dir, std::string(prefix) + randomDigits() + std::string(suffix));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes a name clash fail with EEXIST, which only draws a new name; any other error
    // ends the attempts.
    if (raw < 0 && errno != EEXIST) return fail(sysError("open", tmp, errno));
  }
  if (raw < 0) return fail(sysError("open", tmp, EEXIST));
  UniqueFd fd(raw);
  auto failed = [&](Error err) -> Result<void> {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  };
  // fchmod sets the exact mode, which the 0600 passed to open, filtered by the umask, would not.
  if (::fchmod(fd.get(), mode) != 0) return failed(sysError("chmod", tmp, errno));
  if (auto r = writeAll(fd.get(), data, tmp); !r) return failed(r.error());
  if (::fsync(fd.get()) != 0) return failed(sysError("sync", tmp, errno));
  // release hands the descriptor to close, so the fd.reset() in failed() sees -1 and doesn't close
  // it a second time.
  if (::close(fd.release()) != 0) return failed(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(sysError("rename", tmp, errno));
  // Syncing the folder makes the rename durable; a failure here still leaves
  // a complete file, so it is not reported.
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.get() >= 0) ::fsync(d.get());
  return {};
}

}  // namespace zq
