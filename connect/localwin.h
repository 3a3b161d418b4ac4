// Browser mode: the page is served from a loopback HTTP server and opened in
// the user's browser through a one-time launch link. One instance runs per
// user; a second start asks the running one for a fresh link and leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "connect/app.h"
#include "connect/hub.h"
#include "connect/rpc.h"
#include "zqconnect/fd.h"
#include "zqconnect/error.h"

namespace zq::app {

// Request headers are refused beyond this size.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;

// Every wait of browser mode, so that tests can shorten them. Launch codes
// and the page-gone rule read `hub.now`; socket waits use the real clock.
struct ServerTiming {
  HubTiming hub;
  SteadyClock::duration codeLife = std::chrono::seconds(120);
  // A request's header must arrive within this time of its first byte (or of
  // the connection, for the first request).
  SteadyClock::duration headerTime = std::chrono::seconds(10);
  // A kept-alive connection with no new request is closed after this.
  SteadyClock::duration idle = std::chrono::seconds(120);
  // How often the run loop asks whether the page has gone.
  SteadyClock::duration tick = std::chrono::seconds(2);
  // How long open requests may run on after the server is told to stop.
  SteadyClock::duration shutdownWait = std::chrono::seconds(2);
  // The whole exchange of a second start with the running instance.
  SteadyClock::duration handover = std::chrono::seconds(5);
};

struct LocalOptions {
  std::string dir;  // the application folder; the user's when empty
  LocalDesktop desktop;
  ServerTiming timing;
};

// The whole browser-mode run: instance lock (or hand-over), server, startup,
// launch link, run loop, shutdown. Returns when the page quits, a
// termination signal arrives or the page has gone.
Result<void> runLocal(App& app, const RPC& rpc, LocalOptions opts = {});

// The served page: index.html with the bridge script loaded first.
std::string preparePage(std::string_view html);

// The bridge script with the method table filled in.
std::string bridgeScript(const RPC& rpc);

class PollStream;

class LocalServer {
 public:
  // Listens on a free port of 127.0.0.1 and prepares the server; nothing is
  // served before start.
  static Result<std::unique_ptr<LocalServer>> listen(const RPC& rpc, ServerTiming timing = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Serves on a background thread, one thread per connection.
  void start();
  // Stops accepting, ends event streams and idle connections, and gives open
  // requests up to `shutdownWait` before their connections are cut.
  void shutdown();

  // A fresh one-time link to the page; gives the page time to connect.
  std::string launchURL();
  // Uses a launch code up; true when it was issued and has not expired.
  bool spendCode(const std::string& code);
  // Ends the run, once.
  void requestQuit();
  // Readable once the run was asked to end.
  int quitFd() const { return quit_.get(); }

  const std::string& addr() const { return addr_; }
  const std::string& key() const { return key_; }
  const std::string& cookieName() const { return cookie_; }
  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  struct Request;

  LocalServer(const RPC& rpc, ServerTiming timing, UniqueFd listener, int port);
  void acceptLoop();
  void serveConnection(UniqueFd fd);
  // Answers one request whose header has been read; false to close the connection.
  bool handle(PollStream& c, Request& r);
  bool authed(const Request& r) const;
  bool sameOrigin(const Request& r) const;
  void reapFinished();

  const RPC& rpc_;
  std::shared_ptr<Hub> hub_;
  std::string token_;
  std::string key_;
  std::string addr_;
  std::string cookie_;
  std::optional<std::string> page_;  // absent when the page was not built into this program
  std::string bridge_;
  ServerTiming timing_;
  UniqueFd listener_;
  UniqueFd quit_;   // eventfd, readable once the run should end
  UniqueFd drain_;  // eventfd: stop accepting, end streams and idle connections
  UniqueFd kill_;   // eventfd: cut every connection
  std::once_flag stop_;
  std::once_flag shutdownOnce_;

  std::mutex mu_;  // guards codes_
  std::map<std::string, SteadyClock::time_point> codes_;

  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::thread acceptor_;
  std::mutex workersMu_;  // guards workers_
  std::condition_variable workersCv_;
  std::list<Worker> workers_;
};

// The instance lock: held for the whole run, released with the process.
struct InstanceLock {
  UniqueFd file;  // empty when window.lock could not be opened
  bool first = true;
};
InstanceLock lockInstance(const std::string& dir);

// Asks the instance that holds the lock for a fresh launch link and opens it.
Result<void> reopen(const std::string& dir, const std::function<void(const std::string&)>& openURL,
                    SteadyClock::duration limit);

}  // namespace zq::app
