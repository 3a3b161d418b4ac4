/*
 * Runs a loopback HTTP server that serves the embedded page, a generated bridge script, JSON
 * method calls and a server-sent event stream, and manages one desktop instance per directory. A
 * launch URL carries a one-time code that the server trades for a cookie; every later route needs
 * that cookie, and calls and quit also need a same-origin JSON POST. Each accepted connection gets
 * its own thread and a PollStream, so Beast's blocking reads and writes can be ended by a deadline
 * or by three eventfds: quit wakes the run loop, drain stops accepting and ends idle connections
 * and streams, and kill aborts any blocked I/O. runLocal takes a file lock, or hands over to the
 * running instance through window.json and its launch key, then starts the server and waits for
 * quit, a signal or the page going away.
 */
#include "connect/localwin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "connect/assets.h"
#include "zqconnect/files.h"
#include "zqconnect/paths.h"
#include "zqconnect/random.h"

namespace zq::app {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// A blocking stream for Beast over a non-blocking socket: every read and
// write waits with poll, so that a deadline and the server's stop signals can
// end it. `watch` is readable when the wait should end early.
class PollStream {
 public:
  // Neither descriptor is owned: nothing here closes them, so the caller keeps both open for as
  // long as the stream is used.
  PollStream(int fd, int kill) : fd_(fd), kill_(kill) {}

  int fd() const { return fd_; }
  // Unset means waits have no time limit; waitFor checks it again on every pass.
  std::optional<SteadyClock::time_point> deadline;
  // Left at -1, poll ignores the entry, so only the socket and kill_ can end a wait.
  int watch = -1;

  // Waits until the socket is ready for `events`.
  bool waitFor(short events, error_code& ec) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = *deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) {
          ec = beast::error::timeout;
          return false;
        }
        // Rounding up keeps a wait of, say, 0.4 ms from becoming a zero timeout that would spin
        // until the deadline passes.
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      // kill_ may be -1 (dialLoopback and reopen pass it), which poll also ignores.
      pollfd p[3] = {{fd_, events, 0}, {kill_, POLLIN, 0}, {watch, POLLIN, 0}};
      int n = ::poll(p, 3, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return false;
      }
      // The timeout expired; looping back lets the deadline check above report it as a timeout.
      if (n == 0) continue;
      // A raised stop descriptor wins even when the socket is also ready, so a stopping server
      // never starts another transfer.
      if (p[1].revents != 0 || p[2].revents != 0) {
        ec = boost::asio::error::operation_aborted;
        return false;
      }
      // Readiness includes hang-up and error; the following readv or sendmsg then reports the
      // actual error.
      return true;
    }
  }

  // Beast's SyncReadStream read: readv is tried first and poll only runs after EAGAIN, so bytes
  // already queued are taken without waiting.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = gather(buffers, iov);
    // An all-empty buffer sequence returns 0 with no error and never touches the socket.
    if (count == 0) return 0;
    for (;;) {
      ssize_t n = ::readv(fd_, iov, count);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        // Beast expects asio's eof for an orderly close by the peer.
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!waitFor(POLLIN, ec)) return 0;
    }
  }
  // The throwing form that the stream concepts also require.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // sendmsg is used instead of writev because only it takes MSG_NOSIGNAL, which turns a closed
  // peer into EPIPE rather than a SIGPIPE.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = gather(buffers, iov);
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!waitFor(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // asio::write calls write_some until every byte is sent or an error occurs, so the deadline and
  // kill_ still apply.
  bool writeAll(std::string_view data) {
    error_code ec;
    boost::asio::write(*this, boost::asio::const_buffer(data.data(), data.size()), ec);
    return !ec;
  }

 private:
  // Fills at most 16 non-empty buffers; anything past them waits for the next call, which is
  // allowed since read_some and write_some may transfer part of the data.
  template <class Buffers>
  static int gather(const Buffers& buffers, iovec (&iov)[16]) {
    int count = 0;
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[count].iov_len = b.size();
      if (++count == 16) break;
    }
    return count;
  }

  int fd_;
  int kill_;
};

namespace {

using namespace std::chrono_literals;

UniqueFd makeEventFd() {
  // The counter starts at zero, so the descriptor stays unreadable until raise; construction
  // throws when the system refuses one.
  UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) throw std::runtime_error("eventfd failed");
  return fd;
}

// Makes an eventfd readable for good: every waiter sees it from now on.
void raise(const UniqueFd& fd) {
  // eventfd takes writes of exactly eight bytes; one is enough to make the counter non-zero.
  uint64_t one = 1;
  (void)!::write(fd.get(), &one, sizeof one);
}

// Converts Beast's string_view so values compare with std::string_view.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Equal contents, in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only where the contents differ is hidden, not the
  // length.
  if (a.size() != b.size()) return false;
  // volatile keeps every byte combined instead of a loop ended at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// -1 marks a character that is not a hex digit, in either case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt for a truncated or non-hex escape. plusIsSpace is set for query parts only, so a
// '+' in a path stays a '+'.
std::optional<std::string> percentDecode(std::string_view in, bool plusIsSpace) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Two characters must follow '%': "%41" decodes, while "%4" at the end fails.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example "%2F" gives 2*16+15 = 47, a '/', so decoded paths can hold characters the raw
      // target could not.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return out;
}

// The value of the first `key` in a query, if the key is there.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Keys are decoded as well, so "%63=x" matches key "c"; a key that fails to decode is skipped.
    auto k = percentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A bare key such as "c" with no '=' gives an empty string, not nullopt.
    if (eq == std::string_view::npos) return std::string();
    // A value that fails to decode falls through to later pairs: "c=%zz&c=ab" yields "ab".
    if (auto v = percentDecode(pair.substr(eq + 1), true)) return v;
  }
  return std::nullopt;
}

// The path with "." and ".." resolved and repeated slashes folded, as a file
// server looks files up.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (part == "..") {
      // ".." at the root is dropped, so "/../a" gives "/a" and no path climbs above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Skips the slash itself; at the end j+1 passes the size and ends the loop.
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Headers are appended, so ones the caller already added (from commonHeaders) stay in place.
void plainError(Reply& reply, int status, std::string_view text) {
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.body.assign(text);
  reply.body += '\n';
}

// Added to every reply that passes the Host check, event streams included.
void commonHeaders(Reply& reply) {
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
}

bool writeReply(PollStream& c, Reply&& reply, unsigned version, bool keepAlive, bool headOnly) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  for (auto& [name, value] : reply.headers) {
    // A header given twice (nosniff on a plain error) is sent once.
    if (res.find(name) != res.end() && sv(res[name]) == value) continue;
    res.insert(name, value);
  }
  res.body() = std::move(reply.body);
  res.keep_alive(keepAlive);
  // Content-Length comes from the body even when only the header is written, so a HEAD answer
  // gives the length a GET would get.
  res.prepare_payload();
  error_code ec;
  if (headOnly) {
    http::response_serializer<http::string_body> sr{res};
    http::write_header(c, sr, ec);
  } else {
    http::write(c, res, ec);
  }
  return !ec;
}

// The answer to a request that could not be read; the connection closes after it.
void refuse(PollStream& c, int status, std::string_view text) {
  // The request's version is unknown here, so the answer is HTTP/1.1 and closes the connection.
  Reply reply;
  plainError(reply, status, text);
  writeReply(c, std::move(reply), 11, false, false);
}

// The page's side of the bridge. window.go.<pkg>.<type>.<method> functions POST {name, args} to
// /zq/call and resolve with answer.result or reject with answer.error. Events arrive on an
// EventSource at /zq/events as JSON {name, data}. A listener count of -1 never runs out; a
// positive count is lowered on each event and removes the listener at zero. BrowserOpenURL opens
// only http and https links, and Quit closes the stream before posting /zq/quit and closing the
// window whether that succeeds or fails.
const char kBridge[] = R"JS((function () {
  "use strict";
  var methods = /*METHODS*/{};
  var listeners = {};

  function call(name, args) {
    return fetch("/zq/call", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name: name, args: args }),
    }).then(function (res) {
      return res.json().then(
        function (answer) {
          if (!res.ok) return Promise.reject(answer && answer.error);
          return answer.result;
        },
        function () {
          return Promise.reject(res.status + " " + res.statusText);
        }
      );
    });
  }

  var go = (window.go = window.go || {});
  Object.keys(methods).forEach(function (pkg) {
    go[pkg] = go[pkg] || {};
    Object.keys(methods[pkg]).forEach(function (type) {
      go[pkg][type] = go[pkg][type] || {};
      methods[pkg][type].forEach(function (method) {
        var full = pkg + "." + type + "." + method;
        go[pkg][type][method] = function () {
          return call(full, Array.prototype.slice.call(arguments));
        };
      });
    });
  });

  function remove(name, listener) {
    var list = listeners[name];
    if (!list) return;
    var i = list.indexOf(listener);
    if (i >= 0) list.splice(i, 1);
    if (list.length === 0) delete listeners[name];
  }

  function add(name, callback, count) {
    var listener = { callback: callback, left: count };
    (listeners[name] = listeners[name] || []).push(listener);
    return function () {
      remove(name, listener);
    };
  }

  function dispatch(name, data) {
    var list = listeners[name];
    if (!list) return;
    list.slice().forEach(function (listener) {
      if (listener.left > 0) {
        listener.left -= 1;
        if (listener.left === 0) remove(name, listener);
      }
      listener.callback.apply(null, data);
    });
  }

  var events = new EventSource("/zq/events");
  events.onmessage = function (message) {
    var event;
    try {
      event = JSON.parse(message.data);
    } catch (e) {
      return;
    }
    dispatch(event.name, event.data || []);
  };

  window.runtime = {
    EventsOn: function (name, callback) {
      return add(name, callback, -1);
    },
    EventsOnce: function (name, callback) {
      return add(name, callback, 1);
    },
    EventsOnMultiple: function (name, callback, count) {
      return add(name, callback, count);
    },
    EventsOff: function () {
      for (var i = 0; i < arguments.length; i++) delete listeners[arguments[i]];
    },
    EventsOffAll: function () {
      listeners = {};
    },
    EventsEmit: function (name) {
      dispatch(name, Array.prototype.slice.call(arguments, 1));
    },
    BrowserOpenURL: function (link) {
      if (/^https?:\/\//i.test(String(link))) window.open(link, "_blank", "noopener,noreferrer");
    },
    WindowSetTitle: function (title) {
      document.title = title;
    },
    Quit: function () {
      events.close();
      var done = function () {
        window.close();
      };
      fetch("/zq/quit", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }).then(done, done);
    },
  };
})();
)JS";

// Must match the placeholder text inside kBridge exactly, since bridgeScript replaces it by
// position.
const std::string_view kMethodsMark = "/*METHODS*/{}";

}  // namespace

// Only the first exact, lowercase "<head>" is rewritten; a page without one gets no bridge script.
std::string preparePage(std::string_view html) {
  std::string page(html);
  if (auto at = page.find("<head>"); at != std::string::npos) {
    // 6 is the length of "<head>".
    page.replace(at, 6, R"(<head><script src="/zq/bridge.js"></script>)");
  }
  return page;
}

std::string bridgeScript(const RPC& rpc) {
  std::string script(kBridge);
  auto at = script.find(kMethodsMark);
  // The script reads the tree as package, then type, then an array of method names.
  script.replace(at, kMethodsMark.size(), dumpJSON(Json(rpc.tree())));
  return script;
}

// One request being answered: its parser and the parts of its target.
struct LocalServer::Request {
  http::request_parser<http::string_body> parser;
  std::string path;
  // Points into the parser's target, so it is valid only while the parser lives.
  std::string_view query;
  bool hasQuery = false;
  beast::flat_buffer* buffer = nullptr;  // the connection's, holding what was read past the header
};

Result<std::unique_ptr<LocalServer>> LocalServer::listen(const RPC& rpc, ServerTiming timing) {
  // Binding port 0 on the loopback address lets the kernel pick a free port, which getsockname
  // reads back; the socket is non-blocking because acceptLoop polls before accepting.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(sysError("listen", "127.0.0.1:0", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail(sysError("listen", "127.0.0.1:0", errno));
  }
  int port = ntohs(sa.sin_port);
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<LocalServer>(new LocalServer(rpc, std::move(timing), std::move(fd), port));
}

LocalServer::LocalServer(const RPC& rpc, ServerTiming timing, UniqueFd listener, int port)
    : rpc_(rpc),
      timing_(std::move(timing)),
      listener_(std::move(listener)),
      quit_(makeEventFd()),
      drain_(makeEventFd()),
      kill_(makeEventFd()) {
  // page_ stays empty when the asset is missing, and "/" then answers 404.
  if (const Asset* index = findAsset("/index.html")) page_ = preparePage(index->bytes);
  bridge_ = bridgeScript(rpc_);
  // Browsers do not scope cookies by port, so the port in the name keeps two servers from
  // overwriting each other's cookie.
  cookie_ = "zqconnect_" + std::to_string(port);
  hub_ = std::make_shared<Hub>(timing_.hub);
  // token_ is the cookie value; key_ goes into window.json and guards the handover route.
  token_ = randomHex(32);
  key_ = randomHex(32);
  addr_ = "127.0.0.1:" + std::to_string(port);
}

LocalServer::~LocalServer() {
  // shutdown tells every worker to end, so the joins below can finish.
  shutdown();
  std::list<Worker> left;
  {
    std::lock_guard lock(workersMu_);
    // Joins run outside workersMu_, which each worker locks to mark itself done; joining under it
    // would deadlock.
    left.swap(workers_);
  }
  for (auto& w : left) w.thread.join();
}

void LocalServer::start() {
  // shutdown joins this thread, so start must run at most once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void LocalServer::shutdown() {
  // call_once lets both runLocal and the destructor call this. Order: drain stops accepting and
  // ends idle connections and streams, the acceptor is joined so no new worker appears, running
  // workers get up to shutdownWait, and only then does kill abort blocked I/O.
  std::call_once(shutdownOnce_, [this] {
    raise(drain_);
    hub_->closeAll();
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::unique_lock lock(workersMu_);
      workersCv_.wait_for(lock, timing_.shutdownWait, [this] {
        for (const auto& w : workers_) {
          if (!w.done) return false;
        }
        return true;
      });
    }
    // Requests still running lose their connections; their threads end when
    // the methods they are in return.
    raise(kill_);
  });
}

std::string LocalServer::launchURL() {
  // Expired codes are pruned each time a new one is made, so the map holds only live and recent
  // codes.
  std::string code = randomHex(16);
  {
    std::lock_guard lock(mu_);
    auto now = timing_.hub.now();
    std::erase_if(codes_, [&](const auto& entry) { return entry.second < now; });
    codes_[code] = now + timing_.codeLife;
  }
  hub_->expect(timing_.hub.launchWait);
  return "http://" + addr_ + "/?c=" + code;
}

// The code is erased whether or not it has expired, so each code works at most once.
bool LocalServer::spendCode(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return false;
  bool good = timing_.hub.now() < it->second;
  codes_.erase(it);
  return good;
}

void LocalServer::requestQuit() {
  // Repeated quit requests raise quit_ only once.
  std::call_once(stop_, [this] { raise(quit_); });
}

void LocalServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {drain_.get(), POLLIN, 0}};
    // A failed poll, usually EINTR, is simply retried.
    if (::poll(p, 2, -1) < 0) continue;
    // drain is checked before accept, so a connection waiting in the backlog is not taken once
    // shutdown has begun.
    if (p[1].revents != 0) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give finished connections a moment to close.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
      continue;
    }
    UniqueFd conn(fd);
    int one = 1;
    // Events and call answers are small writes that must not wait for more.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Finished threads are joined only when a new connection arrives, or by the destructor.
    reapFinished();
    std::lock_guard lock(workersMu_);
    // std::list iterators stay valid across other insertions and splices, so the worker can reach
    // its own entry through it. The worker locks workersMu_ before setting done, so it cannot
    // touch the entry until this thread has assigned it and released the lock.
    auto it = workers_.emplace(workers_.end());
    it->thread = std::thread([this, it, c = std::move(conn)]() mutable {
      serveConnection(std::move(c));
      std::lock_guard done(workersMu_);
      it->done = true;
      workersCv_.notify_all();
    });
  }
}

// Done workers are spliced out under the lock and joined outside it; each such thread has at most
// a lock release left to run.
void LocalServer::reapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(workersMu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : finished) w.thread.join();
}

namespace {

// Closes our side first and reads what the peer still sends for a moment, so
// that an answer sent before all of a request was read is not lost to a reset.
void lingerClose(int fd, int kill) {
  ::shutdown(fd, SHUT_WR);
  // Lingering lasts at most 500 ms and ends early on kill, end of file or a read error.
  auto until = SteadyClock::now() + 500ms;
  char scrap[16384];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return;
    pollfd p[2] = {{fd, POLLIN, 0}, {kill, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || p[1].revents != 0) return;
    ssize_t got = ::recv(fd, scrap, sizeof scrap, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

}  // namespace

void LocalServer::serveConnection(UniqueFd fd) {
  // A local, so lingerClose runs on every return while the descriptor is still open.
  struct Linger {
    int fd, kill;
    ~Linger() { lingerClose(fd, kill); }
  } linger{fd.get(), kill_.get()};
  PollStream c(fd.get(), kill_.get());
  // Kept across requests, so bytes of a pipelined next request read with one header are used for
  // the next.
  beast::flat_buffer buffer;
  // The first request's header is due within headerTime of the connection.
  c.deadline = SteadyClock::now() + timing_.headerTime;
  for (bool first = true;; first = false) {
    if (!first) {
      // A buffered next request skips the idle wait and goes straight to reading.
      if (buffer.size() == 0) {
        // Between requests: an idle connection closes after `idle`, or at once
        // when the server stops.
        c.watch = drain_.get();
        c.deadline = SteadyClock::now() + timing_.idle;
        error_code ec;
        // An idle timeout, a stopping server or a socket error closes the connection without an
        // answer.
        if (!c.waitFor(POLLIN, ec)) return;
        c.watch = -1;
      }
      // Each later request gets a full headerTime from this point on.
      c.deadline = SteadyClock::now() + timing_.headerTime;
    }
    Request r;
    r.buffer = &buffer;
    r.parser.header_limit(kMaxHeaderBytes);
    // A body is limited by the route that reads it, after the route's checks.
    r.parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    http::read_header(c, buffer, r.parser, ec);
    if (ec) {
      if (ec == beast::error::timeout) {
        refuse(c, 408, "Request Timeout");
      } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        refuse(c, 431, "Request Header Fields Too Large");
      } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
                 ec != boost::asio::error::operation_aborted && ec != http::error::partial_message) {
        refuse(c, 400, "Bad Request");
      }
      return;
    }
    // Bodies take as long as they take; only the header is timed.
    c.deadline.reset();
    // handle returns whether the connection may carry another request.
    if (!handle(c, r)) return;
  }
}

// Walks every Cookie header; Beast keeps fields of one name together, so the loop stops at the
// first other name.
bool LocalServer::authed(const Request& r) const {
  const auto& req = r.parser.get();
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view rest = sv(it->value());
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view item = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos || item.substr(0, eq) != cookie_) continue;
      std::string_view value = item.substr(eq + 1);
      // Quotes are stripped: for "n=\"abc\"" with n our cookie name, "abc" is compared.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // The first cookie with our name decides; a later one of the same name is never looked at.
      return !value.empty() && sameSecret(value, token_);
    }
  }
  return false;
}

bool LocalServer::sameOrigin(const Request& r) const {
  const auto& req = r.parser.get();
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    // A request without Origin passes this check; one with any other origin fails.
    if (sv(origin->value()) != "http://" + addr_) return false;
  }
  if (req.method() != http::verb::post) return false;
  std::string_view type = sv(req[http::field::content_type]);
  // application/json is not a content type a cross-site form can send, and a cross-origin fetch
  // with it needs a preflight.
  return type == "application/json" || type.starts_with("application/json;");
}

namespace {

// The HTTP side of one event stream.
class StreamSink : public EventSink {
 public:
  // HTTP/1.1 gets a chunked body; HTTP/1.0 gets a raw body ended by closing the connection.
  StreamSink(PollStream& c, int drain, unsigned version, std::vector<std::pair<std::string, std::string>> headers)
      : c_(c), drain_(drain), chunked_(version >= 11), version_(version), headers_(std::move(headers)) {}

  bool begin() override {
    // The head is written by hand, not through Beast, so the body can go out piece by piece.
    std::string head = version_ >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
    for (const auto& [k, v] : headers_) head += k + ": " + v + "\r\n";
    head += "Content-Type: text/event-stream\r\nCache-Control: no-store\r\n";
    head += chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    return c_.writeAll(head);
  }

  bool write(std::string_view piece) override {
    if (!chunked_) return c_.writeAll(piece);
    char size[24];
    // Each piece becomes one chunk: 10 bytes go out as "a\r\n", the bytes, then "\r\n".
    int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    std::array<boost::asio::const_buffer, 3> parts{boost::asio::const_buffer(size, static_cast<size_t>(n)),
                                                    boost::asio::const_buffer(piece.data(), piece.size()),
                                                    boost::asio::const_buffer("\r\n", 2)};
    error_code ec;
    boost::asio::write(c_, parts, ec);
    return !ec;
  }

  // Returns Woken when wakeFd is readable, Ended when the page is gone, the server drains or poll
  // fails, and TimedOut after d.
  Wait wait(int wakeFd, SteadyClock::duration d) override {
    auto until = SteadyClock::now() + d;
    for (;;) {
      auto left = until - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return Wait::TimedOut;
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      // POLLRDHUP reports a peer that has closed its side even before any read.
      pollfd p[3] = {{c_.fd(), POLLIN | POLLRDHUP, 0}, {wakeFd, POLLIN, 0}, {drain_, POLLIN, 0}};
      int n = ::poll(p, 3, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[2].revents != 0) return Wait::Ended;
      if (p[0].revents != 0) {
        // The page sends nothing on a stream; a readable socket means it is
        // gone (or breaks the protocol, which ends the stream as well).
        char scrap[512];
        ssize_t got = ::recv(c_.fd(), scrap, sizeof scrap, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) || (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          return Wait::Ended;
        }
        // Stray data without a hang-up is discarded and the wait goes on.
        continue;
      }
      if (p[1].revents != 0) return Wait::Woken;
      if (n == 0) return Wait::TimedOut;
    }
  }

  void end() {
    // The zero-size chunk ends the body; HTTP/1.0 streams end when the connection closes.
    if (chunked_) c_.writeAll("0\r\n\r\n");
  }

 private:
  // A reference: the stream must outlive the sink.
  PollStream& c_;
  int drain_;
  bool chunked_;
  unsigned version_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace

bool LocalServer::handle(PollStream& c, Request& r) {
  auto& req = r.parser.get();
  const unsigned version = req.version();
  const bool head = req.method() == http::verb::head;
  Reply reply;
  // Returns true only when the reply was written and the connection may serve another request.
  auto send = [&](bool keep) {
    // A body left unread, or a server on its way down, ends the connection.
    keep = keep && req.keep_alive() && r.parser.is_done();
    pollfd p{drain_.get(), POLLIN, 0};
    // A zero timeout makes this a check of drain, not a wait.
    if (::poll(&p, 1, 0) > 0) keep = false;
    return writeReply(c, std::move(reply), version, keep, head) && keep;
  };

  std::string_view target = sv(req.target());
  // Only origin-form targets are served; absolute or asterisk forms get 400.
  if (target.empty() || target.front() != '/') {
    plainError(reply, 400, "Bad Request");
    return send(false);
  }
  auto qmark = target.find('?');
  // Only the path is decoded here; the query stays raw and each key is decoded in queryValue.
  auto path = percentDecode(target.substr(0, qmark), false);
  if (!path) {
    plainError(reply, 400, "Bad Request");
    return send(false);
  }
  r.path = std::move(*path);
  if (qmark != std::string_view::npos) {
    r.hasQuery = true;
    r.query = target.substr(qmark + 1);
  }

  // Another name of this machine would let a page of another site reach the
  // server through DNS rebinding; only the exact address is ours.
  if (req.count(http::field::host) != 1 || sv(req[http::field::host]) != addr_) {
    plainError(reply, 403, "forbidden");
    // A wrong Host still keeps the connection, since the request itself was read in full.
    return send(true);
  }
  // Added after the Host check, so the 400s and that 403 go out without these headers.
  commonHeaders(reply);

  std::optional<std::string> code;
  // "/?c=" gives an empty code, which spendCode never finds, so it answers 403.
  if (r.path == "/" && r.hasQuery) code = queryValue(r.query, "c");
  if (code) {
    if (spendCode(*code)) {
      reply.status = 303;
      // The 303 back to "/" takes the code out of the address bar; the cookie is HttpOnly and
      // SameSite=Strict.
      reply.headers.emplace_back("Set-Cookie", cookie_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      reply.headers.emplace_back("Location", "/");
    } else {
      plainError(reply, 403, "This link has expired: open ZQ Connect again.");
    }
    return send(true);
  }
  // Needs no cookie: a second process calls it with the key from window.json, as reopen does.
  if (r.path == "/zq/launch") {
    auto given = req.find("X-ZQ-Launch");
    if (req.method() == http::verb::post && given != req.end() && sameSecret(sv(given->value()), key_)) {
      writeJSON(reply, 200, Json{{"url", launchURL()}});
    } else {
      plainError(reply, 403, "forbidden");
    }
    return send(true);
  }
  // Every route below needs the cookie.
  if (!authed(r)) {
    plainError(reply, 403, "Open ZQ Connect from its app icon.");
    return send(true);
  }
  if (r.path == "/") {
    if (page_) {
      reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      reply.headers.emplace_back("Cache-Control", "no-store");
      reply.body = *page_;
    } else {
      plainError(reply, 404, "404 page not found");
    }
    return send(true);
  }
  if (r.path == "/zq/call") {
    if (!sameOrigin(r)) {
      plainError(reply, 403, "forbidden");
      return send(true);
    }
    // A declared length over the limit is refused before reading; closing is needed since the body
    // stays unread.
    if (auto length = r.parser.content_length(); length && *length > kMaxCallBody) {
      writeJSON(reply, 400, Json{{"error", "bad request"}});
      return send(false);
    }
    if (!r.parser.is_done()) {
      // 100 Continue goes out only after the checks above, so a refused client never sends its
      // body.
      if (beast::iequals(req[http::field::expect], "100-continue") &&
          !c.writeAll(version >= 11 ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.0 100 Continue\r\n\r\n")) {
        return false;
      }
      // The limit is set only now, and it also covers chunked bodies that give no length.
      r.parser.body_limit(kMaxCallBody);
      error_code ec;
      http::read(c, *r.buffer, r.parser, ec);
      if (ec == http::error::body_limit) {
        writeJSON(reply, 400, Json{{"error", "bad request"}});
        return send(false);
      }
      // Any other read error closes the connection without an answer.
      if (ec) return false;
    }
    Reply answer = serveCall(rpc_, r.parser.get().body());
    reply.status = answer.status;
    for (auto& h : answer.headers) reply.headers.push_back(std::move(h));
    reply.body = std::move(answer.body);
    return send(true);
  }
  if (r.path == "/zq/quit") {
    if (!sameOrigin(r)) {
      plainError(reply, 403, "forbidden");
      return send(true);
    }
    writeJSON(reply, 200, Json{{"ok", true}});
    // The reply is written before the run loop is woken, so the page gets its answer first.
    bool keep = send(true);
    requestQuit();
    return keep;
  }
  if (r.path == "/zq/events") {
    // The reply's headers, commonHeaders included, go into the stream's head.
    StreamSink sink(c, drain_.get(), version, std::move(reply.headers));
    hub_->serve(sink);
    sink.end();
    // An event stream's connection is never reused.
    return false;
  }
  if (r.path == "/zq/bridge.js") {
    reply.headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.body = bridge_;
    return send(true);
  }
  // Unknown /zq/ routes and paths ending in '/' get 404, so "/sub/" never maps to an index file.
  if (r.path.starts_with("/zq/") || r.path.ends_with("/")) {
    plainError(reply, 404, "404 page not found");
    return send(true);
  }
  // The page's own files, looked up as a file server would.
  std::string clean = cleanPath(r.path);
  // "/index.html" is sent to "./", which resolves to "/" and the prepared page.
  if (clean.ends_with("/index.html")) {
    reply.status = 301;
    reply.headers.emplace_back("Location", "./");
    return send(true);
  }
  if (const Asset* file = findAsset(clean)) {
    reply.headers.emplace_back("Content-Type", std::string(file->contentType));
    reply.body.assign(file->bytes);
  } else {
    plainError(reply, 404, "404 page not found");
  }
  return send(true);
}

namespace {

// Termination signals reach the run loop through a pipe, since a handler may
// do little more than write(2). A few runs may wait at once (tests start
// several servers in one process); each has its own slot.
constexpr int kSignalSlots = 8;
// Atomic so the handler can read the slots without a lock; -1 marks a free slot.
std::atomic<int> gSignalPipes[kSignalSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
// The signals that end a run; each gets the same handler.
constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onTermination(int) {
  // errno is saved because write may change it under the interrupted code.
  int saved = errno;
  for (auto& slot : gSignalPipes) {
    int fd = slot.load();
    // The write result is ignored: a pipe that is already full is already readable.
    if (fd >= 0) (void)!::write(fd, "x", 1);
  }
  errno = saved;
}

class SignalCatcher {
 public:
  SignalCatcher() {
    int fds[2];
    // Non-blocking, so the handler's write never blocks.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    read_ = UniqueFd(fds[0]);
    write_ = UniqueFd(fds[1]);
    for (auto& slot : gSignalPipes) {
      int expected = -1;
      // Claims the first free slot; with all eight taken, slot_ stays null and no signal reaches
      // this pipe.
      if (slot.compare_exchange_strong(expected, write_.get())) {
        slot_ = &slot;
        break;
      }
    }
    struct sigaction sa {};
    sa.sa_handler = onTermination;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART resumes interrupted system calls elsewhere instead of failing them with EINTR.
    sa.sa_flags = SA_RESTART;
    // The previous actions are kept in old_ and put back by the destructor.
    for (size_t i = 0; i < std::size(kCaught); ++i) ::sigaction(kCaught[i], &sa, &old_[i]);
  }
  ~SignalCatcher() {
    // Handlers are restored and the slot freed before the pipe closes with the members, so the
    // handler never writes to this closed pipe.
    for (size_t i = 0; i < std::size(kCaught); ++i) ::sigaction(kCaught[i], &old_[i], nullptr);
    if (slot_) slot_->store(-1);
  }
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  int fd() const { return read_.get(); }

 private:
  UniqueFd read_, write_;
  std::atomic<int>* slot_ = nullptr;
  struct sigaction old_[std::size(kCaught)] {};
};

// Waits for the first of: the page asking to quit, a termination signal, or
// a tick on which the page has gone.
void runLoop(LocalServer& server, const SignalCatcher& signals, SteadyClock::duration tick) {
  auto next = SteadyClock::now() + tick;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - SteadyClock::now()).count();
    pollfd p[2] = {{server.quitFd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    // A tick already due gives a zero timeout, not a negative one that would wait forever.
    int n = ::poll(p, 2, static_cast<int>(std::max<int64_t>(left, 0)));
    if (n < 0 && errno == EINTR) continue;
    // Either descriptor readable ends the loop; the signal byte is never read.
    if (n > 0) return;
    // The hub is asked only once per tick.
    if (SteadyClock::now() >= next) {
      if (server.hub()->gone()) return;
      // Adding tick to next keeps a fixed schedule instead of drifting by the time each check
      // takes.
      next += tick;
    }
  }
}

// The running instance as window.json records it.
struct Instance {
  std::string Addr;
  std::string Key;
};

// Lists each field with its JSON key; the constraint accepts both a const and a non-const
// Instance.
template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, Instance>
void describe(S& i, F&& field) {
  field("addr", i.Addr);
  field("key", i.Key);
}

constexpr char kInstanceFile[] = "window.json";
constexpr char kLockFile[] = "window.lock";

// Connects to "a.b.c.d:port" before the deadline.
Result<UniqueFd> dialLoopback(const std::string& addr, SteadyClock::time_point deadline) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
  // The host must be a dotted IPv4 address, and the port must lie in 1..65535.
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return fail("bad address " + addr);
  }
  sa.sin_port = htons(static_cast<uint16_t>(port));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(sysError("dial", addr, errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return fail(sysError("dial", addr, errno));
    // kill -1 is ignored by poll, so only the deadline can end the wait.
    PollStream s(fd.get(), -1);
    s.deadline = deadline;
    error_code ec;
    if (!s.waitFor(POLLOUT, ec)) return fail("dial " + addr + ": no answer in time");
    int err = 0;
    socklen_t len = sizeof err;
    // Writable after a non-blocking connect means it finished; SO_ERROR tells whether it
    // succeeded.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(sysError("dial", addr, err));
  }
  return fd;
}

}  // namespace

// The exclusive flock is held for as long as lock.file stays open and is released when it closes.
InstanceLock lockInstance(const std::string& dir) {
  InstanceLock lock;
  UniqueFd fd(::open(joinPath(dir, kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // Without a lock file the instance still runs, only unguarded.
  if (!fd) return lock;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Another process holds the lock: a running instance to hand over to.
    lock.first = false;
    return lock;
  }
  lock.file = std::move(fd);
  return lock;
}

Result<void> reopen(const std::string& dir, const std::function<void(const std::string&)>& openURL,
                    SteadyClock::duration limit) {
  auto text = readFileText(joinPath(dir, kInstanceFile));
  if (!text) return fail(text.error());
  auto json = parseJSON(*text);
  if (!json) return fail(json.error());
  Instance inst;
  if (auto r = decode(*json, inst); !r) return fail(r.error());

  // A single deadline covers the dial, the write and the read together.
  auto deadline = SteadyClock::now() + limit;
  auto fd = dialLoopback(inst.Addr, deadline);
  if (!fd) return fail(fd.error());
  PollStream s(fd->get(), -1);
  s.deadline = deadline;

  http::request<http::empty_body> req{http::verb::post, "/zq/launch", 11};
  req.set(http::field::host, inst.Addr);
  req.set("X-ZQ-Launch", inst.Key);
  req.content_length(0);
  req.keep_alive(false);
  error_code ec;
  http::write(s, req, ec);
  http::response_parser<http::string_body> parser;
  // The answer is capped at 1 MiB.
  parser.body_limit(1 << 20);
  beast::flat_buffer buffer;
  if (!ec) http::read(s, buffer, parser, ec);
  if (ec == beast::error::timeout) return fail("POST http://" + inst.Addr + "/zq/launch: no answer in time");
  if (ec) return fail("POST http://" + inst.Addr + "/zq/launch: " + ec.message());

  const auto& res = parser.get();
  std::string url;
  if (res.result_int() == 200) {
    if (auto answer = parseFirstJSON(res.body()); answer && answer->is_object()) {
      auto it = answer->find("url");
      if (it != answer->end() && it->is_string()) url = it->get<std::string>();
    }
  }
  // A non-200 status, a body that is not a JSON object or a missing "url" string all end here.
  if (url.empty()) return fail("the running ZQ Connect gave no link");
  if (openURL) openURL(url);
  return {};
}

Result<void> runLocal(App& app, const RPC& rpc, LocalOptions opts) {
  std::string dir = opts.dir;
  if (dir.empty()) {
    auto shared = SharedDir();
    if (!shared) return fail(shared.error());
    dir = *shared;
  }
  // 0700 keeps the directory, and with it the key in window.json, private to the user.
  if (auto r = makeDirs(dir, 0700); !r) return fail(r.error());

  InstanceLock lock = lockInstance(dir);
  if (!lock.first) {
    // A second launch opens a new link in the running instance, then returns without starting a
    // server.
    if (auto r = reopen(dir, opts.desktop.openURL, opts.timing.handover); !r) {
      return fail("ZQ Connect is already running but didn't answer (" + r.error().text() +
                  "): quit it and try again");
    }
    return {};
  }

  auto server = LocalServer::listen(rpc, opts.timing);
  if (!server) return fail(server.error());
  const std::string instancePath = joinPath(dir, kInstanceFile);
  Json inst = Json::object();
  inst["addr"] = (*server)->addr();
  inst["key"] = (*server)->key();
  // Written 0600, since it holds the launch key.
  if (auto r = replaceFile(instancePath, dumpJSON(inst), 0600, ".window-", ".tmp"); !r) return fail(r.error());

  Context ctx = Context::background().withCancel();
  // The app starts before the server accepts connections.
  app.startup(ctx, std::make_shared<LocalWindow>((*server)->hub(), opts.desktop));
  (*server)->start();

  // Caught before the link goes out, so that whoever gets the link can
  // already end the run by signal.
  SignalCatcher signals;
  std::string link = (*server)->launchURL();
  // A non-empty value prints the link instead of opening it.
  const char* noWindow = std::getenv("ZQ_CONNECT_NO_WINDOW");
  if (noWindow != nullptr && *noWindow != '\0') {
    std::string line = "ZQ Connect: " + link + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  } else if (opts.desktop.openURL) {
    opts.desktop.openURL(link);
  }

  // Blocks until quit, a signal, or a tick on which the page has gone.
  runLoop(**server, signals, opts.timing.tick);

  // Order: the app shuts down, the server drains and kills what is left, the context is cancelled,
  // window.json is removed while the lock is still held, and resetting the server joins its worker
  // threads.
  app.shutdown(ctx);
  (*server)->shutdown();
  ctx.cancel();
  ::unlink(instancePath.c_str());
  server->reset();
  return {};
}

}  // namespace zq::app
