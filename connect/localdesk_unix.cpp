// Process plumbing for the desktop tools: finding programs on PATH, running a
// tool to its end, and starting a program that outlives the call.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "connect/localdesk.h"
#include "zqconnect/fd.h"

extern char** environ;

namespace zq::app {
namespace {

using zq::UniqueFd;

constexpr size_t kMaxOut = 16 << 20;  // far beyond any list of chosen paths
constexpr size_t kMaxErr = 64 << 10;  // enough for the reason a tool gives

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The spawn settings every child gets: a clean signal state (this program may
// block or ignore signals that the child must not inherit) and no descriptor
// beyond the three standard ones.
class Spawn {
 public:
  Spawn() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    actionsInit_ = true;
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    attrInit_ = true;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    ok_ = posix_spawnattr_setsigmask(&attr_, &none) == 0 && posix_spawnattr_setsigdefault(&attr_, &all) == 0;
  }
  ~Spawn() {
    if (actionsInit_) posix_spawn_file_actions_destroy(&actions_);
    if (attrInit_) posix_spawnattr_destroy(&attr_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  void newSession() { flags_ |= POSIX_SPAWN_SETSID; }
  void dup(int fd, int to) { ok_ = ok_ && posix_spawn_file_actions_adddup2(&actions_, fd, to) == 0; }
  void devNull(int to, int mode) {
    ok_ = ok_ && posix_spawn_file_actions_addopen(&actions_, to, "/dev/null", mode, 0) == 0;
  }

  // Starts the child; the error text is the system's reason.
  Result<pid_t> start(const std::string& path, const std::vector<std::string>& argv) {
    ok_ = ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
          posix_spawnattr_setflags(&attr_, static_cast<short>(flags_)) == 0;
    if (!ok_) return fail("can't prepare to start a program");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions_, &attr_, args.data(), environ);
    if (rc != 0) return fail(errnoText(rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actionsInit_ = false, attrInit_ = false, ok_ = false;
  int flags_ = 0;
};

// Waits for `pid`, retrying when a signal interrupts; the raw wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void setStatus(ToolRun& run, int status) {
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else {
    run.status = -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

Result<void> setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(errnoText(errno));
  return {};
}

// Reads what is available on `fd` into `into` (bytes past `cap` are counted
// in `over` and dropped). False once the writer has closed its end.
bool drain(int fd, std::string& into, size_t cap, bool& over) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = into.size() < cap ? cap - into.size() : 0;
      into.append(buf, std::min(room, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) > room) over = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file, or an error that ends the stream all the same
  }
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return fail(Error("\"\": not found", ErrNotFound));
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return fail(Error(fmt::format("{}: not found", name), ErrNotFound));
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // A relative entry would run whatever sits in the working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string full = std::string(dir) + "/" + name;
      if (isExecutable(full)) return full;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(Error(fmt::format("{}: not found in PATH", name), ErrNotFound));
}

Result<ToolRun> runTool(const std::string& path, const std::vector<std::string>& argv,
                        std::optional<std::string_view> input, std::chrono::milliseconds limit) {
  const std::string name = baseName(argv.empty() ? path : argv.front());
  auto cantStart = [&](const std::string& why) { return fail(fmt::format("Can't start {}: {}", name, why)); };

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return cantStart(errnoText(errno));
  UniqueFd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return cantStart(errnoText(errno));
  UniqueFd errR(errPipe[0]), errW(errPipe[1]);
  // The input goes through a socket rather than a pipe so that a tool that
  // exits without reading it costs an EPIPE from send, not a SIGPIPE that
  // would end this program.
  UniqueFd inW, inR;
  if (input) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return cantStart(errnoText(errno));
    inW = UniqueFd(sv[0]);
    inR = UniqueFd(sv[1]);
  }

  Spawn spawn;
  if (input) {
    spawn.dup(inR.get(), 0);
  } else {
    spawn.devNull(0, O_RDONLY);
  }
  spawn.dup(outW.get(), 1);
  spawn.dup(errW.get(), 2);
  auto pid = spawn.start(path, argv);
  if (!pid) return cantStart(pid.error().text());
  inR.reset();
  outW.reset();
  errW.reset();

  // A descriptor that becomes readable when the child ends, so that a
  // background process the tool leaves holding our pipes cannot keep us
  // waiting. Without one (old kernels) the loop looks every 50 ms.
  // (The system call itself: glibc 2.36 declares its wrapper without C
  // linkage.)
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  for (int fd : {outR.get(), errR.get(), inW.get()}) {
    if (fd >= 0 && !setNonBlocking(fd)) {
      ::kill(*pid, SIGKILL);
      reap(*pid);
      return cantStart("can't set up its pipes");
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  ToolRun run;
  bool outOver = false, errOver = false, done = false;
  size_t sent = 0;
  if (input && input->empty()) inW.reset();
  while (!done) {
    pollfd fds[4];
    nfds_t n = 0;
    if (outR) fds[n++] = {outR.get(), POLLIN, 0};
    if (errR) fds[n++] = {errR.get(), POLLIN, 0};
    if (inW) fds[n++] = {inW.get(), POLLOUT, 0};
    if (exited) fds[n++] = {exited.get(), POLLIN, 0};
    int wait = exited ? -1 : 50;
    if (limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(*pid, SIGKILL);
        reap(*pid);
        return fail(limit.count() % 1000 == 0
                        ? fmt::format("{} did not finish within {} seconds", name, limit.count() / 1000)
                        : fmt::format("{} did not finish within {} ms", name, limit.count()));
      }
      wait = wait < 0 ? static_cast<int>(left.count()) : std::min<int>(wait, static_cast<int>(left.count()));
    }
    if (::poll(fds, n, wait) < 0 && errno != EINTR) {
      ::kill(*pid, SIGKILL);
      reap(*pid);
      return fail(fmt::format("waiting for {}: {}", name, errnoText(errno)));
    }
    if (outR && !drain(outR.get(), run.out, kMaxOut, outOver)) outR.reset();
    if (errR && !drain(errR.get(), run.err, kMaxErr, errOver)) errR.reset();
    while (inW && sent < input->size()) {
      ssize_t w = ::send(inW.get(), input->data() + sent, input->size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        inW.reset();  // the tool closed its input; its exit status tells the rest
      }
    }
    if (inW && sent == input->size()) inW.reset();

    int status = 0;
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      setStatus(run, status);
      // What the tool wrote before it ended is already in the pipes.
      if (outR) drain(outR.get(), run.out, kMaxOut, outOver);
      if (errR) drain(errR.get(), run.err, kMaxErr, errOver);
      done = true;
    } else if (r < 0 && errno != EINTR) {
      return fail(fmt::format("waiting for {}: {}", name, errnoText(errno)));
    }
  }
  if (outOver) return fail(fmt::format("{} wrote more than {} MiB", name, kMaxOut >> 20));
  return run;
}

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) return fail(Error(fmt::format("Can't start {}: not found in PATH", program), path.error()));
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  Spawn spawn;
  spawn.newSession();
  spawn.devNull(0, O_RDONLY);
  spawn.devNull(1, O_WRONLY);
  spawn.devNull(2, O_WRONLY);
  auto pid = spawn.start(*path, argv);
  if (!pid) return fail(fmt::format("Can't start {}: {}", program, pid.error().text()));
  // The one thread this program leaves detached: the child may outlive every
  // part of it, and all the thread does is collect the child's exit status.
  std::thread([p = *pid] { reap(p); }).detach();
  return {};
}

}  // namespace zq::app
