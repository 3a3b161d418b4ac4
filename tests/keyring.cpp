#include "tests/keyring.h"
#include "zqconnect/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zq::testing {
namespace {

using zq::UniqueFd;

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr const char* kPassword = "zq-test-login";
constexpr const char* kDbusSend = "/usr/bin/dbus-send";

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(p[0]), UniqueFd(p[1]));
}

// Starts a daemon with the given standard streams. It gets SIGKILL when the
// thread that started it ends, so a test that crashes leaves no daemon behind.
Result<pid_t> spawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
                          int err) {
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return fail(sysError("fork", argv[0], errno));
  if (pid == 0) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Waits up to `limit` for the process to end; kills it when it does not.
void endProcess(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(sysError("write", "pipe", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One line from `fd`, waiting until the deadline.
Result<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("timed out");
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("closed before a whole line: " + line);
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

Result<UniqueFd> openLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", path, errno));
  return UniqueFd(fd);
}

// Only what this bus needs: no service files, so nothing is ever started on
// demand (a call to a secret service that died must fail, not launch the
// desktop's own keyring).
std::string busConfig(const std::string& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

struct SharedState {
  std::mutex mu;
  std::unique_ptr<Keyring> keyring;
  std::optional<Error> error;
};

SharedState& sharedState() {
  static SharedState state;
  return state;
}

}  // namespace

Result<Keyring*> Keyring::shared() {
  SharedState& s = sharedState();
  std::lock_guard lock(s.mu);
  if (s.error) return fail(*s.error);
  if (!s.keyring) {
    std::unique_ptr<Keyring> k(new Keyring());
    if (auto r = k->start(); !r) {
      s.error = Error("the test keyring didn't start: " + r.error().text());
      return fail(*s.error);
    }
    s.keyring = std::move(k);
  }
  return s.keyring.get();
}

Keyring::~Keyring() { stop(); }

std::vector<std::string> Keyring::env() const {
  return {
      "PATH=/usr/bin:/bin",
      "HOME=" + (dir_ / "home"),
      "XDG_CONFIG_HOME=" + (dir_ / "config"),
      "XDG_DATA_HOME=" + (dir_ / "data"),
      "XDG_CACHE_HOME=" + (dir_ / "cache"),
      "XDG_RUNTIME_DIR=" + (dir_ / "run"),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_,
  };
}

Finished Keyring::secretTool(const std::vector<std::string>& args, const std::string& input) const {
  // secret-tool reads the secret to store from its standard input; the shell
  // hands it over byte for byte, without a line end.
  std::vector<std::string> argv{"/bin/sh", "-c", R"(printf %s "$ZQ_SECRET_INPUT" | exec /usr/bin/secret-tool "$@")",
                                "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment = env();
  environment.push_back("ZQ_SECRET_INPUT=" + input);
  return runProgram(argv, environment);
}

void Keyring::stop() {
  endProcess(std::exchange(keyringPid_, -1), std::chrono::seconds(5));
  endProcess(std::exchange(busPid_, -1), std::chrono::seconds(5));
}

Result<void> Keyring::start() {
  for (const char* sub : {"home", "config", "data", "cache", "run"}) {
    if (::mkdir((dir_ / sub).c_str(), 0700) != 0) return fail(sysError("mkdir", dir_ / sub, errno));
  }
  if (auto r = startBus(); !r) return r;
  if (auto r = startKeyring(); !r) return r;
  if (auto r = waitForService(); !r) return r;
  // From here on libsecret in this process finds the private bus.
  if (setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1) != 0) return fail(sysError("setenv", "", errno));
  return {};
}

Result<void> Keyring::startBus() {
  const std::string config = dir_ / "bus.conf";
  writeFile(config, busConfig(dir_ / "bus"));
  auto out = makePipe();
  if (!out) return fail(out.error());
  auto log = openLog(dir_ / "bus.log");
  if (!log) return fail(log.error());
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.get() < 0) return fail(sysError("open", "/dev/null", errno));
  auto pid = spawnDaemon({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, env(),
                         null.get(), out->second.get(), log->get());
  if (!pid) return fail(pid.error());
  busPid_ = *pid;
  out->second.reset();
  // The bus prints its address once it listens.
  auto line = readLine(out->first.get(), Clock::now() + kStartTimeout);
  if (!line || line->empty()) {
    return fail("dbus-daemon: " + (line ? std::string("no address") : line.error().text()) + "; " +
                readFile(dir_ / "bus.log"));
  }
  bus_ = *line;
  return {};
}

Result<void> Keyring::startKeyring() {
  auto in = makePipe();
  if (!in) return fail(in.error());
  auto log = openLog(dir_ / "keyring.log");
  if (!log) return fail(log.error());
  auto pid = spawnDaemon({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env(),
                         in->first.get(), log->get(), log->get());
  if (!pid) return fail(pid.error());
  keyringPid_ = *pid;
  in->first.reset();
  // --unlock reads the login password up to the end of its input: a line end
  // would become part of the password.
  if (auto r = writeAll(in->second.get(), kPassword); !r) return r;
  in->second.reset();
  return {};
}

Result<void> Keyring::waitForService() {
  const auto deadline = Clock::now() + kStartTimeout;
  const std::vector<std::string> environment = env();
  // NameHasOwner, unlike a call to the service, never starts anything.
  bool named = false;
  while (Clock::now() < deadline) {
    if (exited(keyringPid_)) {
      keyringPid_ = -1;
      return fail("gnome-keyring-daemon ended: " + readFile(dir_ / "keyring.log"));
    }
    if (!named) {
      Finished f = runProgram({kDbusSend, "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.secrets"},
                              environment);
      named = f.status == 0 && f.out.find("boolean true") != std::string::npos;
    }
    if (named) {
      // The login collection appears once the password has unlocked it.
      Finished f = runProgram({kDbusSend, "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                               "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties.Get",
                               "string:org.freedesktop.Secret.Service", "string:Collections"},
                              environment);
      if (f.status == 0 && f.out.find("/org/freedesktop/secrets/collection/login") != std::string::npos) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("org.freedesktop.secrets with a login collection did not appear on the bus: " +
              readFile(dir_ / "keyring.log"));
}

void KeyringEnvironment::SetUp() {
  auto keyring = Keyring::shared();
  ASSERT_TRUE(keyring) << keyring.error().text();
}

void KeyringEnvironment::TearDown() {
  if (auto keyring = Keyring::shared()) (*keyring)->stop();
}

}  // namespace zq::testing
