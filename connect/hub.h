// The event transport of browser mode: every open page holds one event
// stream, and the hub queues each event for all of them. The hub also decides
// when the page has gone, which ends a browser-mode run.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zqconnect/error.h"
#include "zqconnect/json.h"
#include "zqconnect/window.h"

namespace zq::app {

using SteadyClock = std::chrono::steady_clock;

// The hub's notion of time and its waits, replaceable so that tests need not
// sit through them.
struct HubTiming {
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  // How long a page has to connect after start and after each launch link.
  SteadyClock::duration launchWait = std::chrono::seconds(90);
  // How long a closed stream is waited for; bridges a reload, since the page
  // reconnects after one second.
  SteadyClock::duration reconnectWait = std::chrono::seconds(15);
  // A comment line keeps idle streams (and any proxy in between) alive.
  SteadyClock::duration ping = std::chrono::seconds(15);
};

// Where one event stream writes: the HTTP side of a stream.
class EventSink {
 public:
  enum class Wait { Woken, TimedOut, Ended };

  virtual ~EventSink() = default;
  // Writes the response header; false when the connection failed.
  virtual bool begin() = 0;
  // Writes and flushes one piece of the stream; false when the write failed.
  virtual bool write(std::string_view piece) = 0;
  // Waits until `wakeFd` is readable or `d` has passed; Ended when the page
  // closed the stream or the server is shutting down.
  virtual Wait wait(int wakeFd, SteadyClock::duration d) = 0;
};

class Hub {
 public:
  // Messages one stream may have waiting; a page further behind loses its stream.
  static constexpr size_t kQueueSize = 4096;

  explicit Hub(HubTiming timing = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The page is not counted as gone before now + d; never moves that earlier.
  void expect(SteadyClock::duration d);
  // True when no stream is connected and the waiting time is over.
  bool gone();
  // Queues the event for every connected stream, without waiting for any.
  void emit(const std::string& name, const std::vector<Json>& values);
  // Runs one event stream until the page leaves, the stream falls too far
  // behind, a write fails or the server shuts down.
  void serve(EventSink& sink);
  // Ends every stream (server shut-down).
  void closeAll();
  size_t streams();

  // The wire form of one event: {"data": [...], "name": ...}.
  static std::string encodeEvent(const std::string& name, const std::vector<Json>& values);

 private:
  struct Queue;

  std::shared_ptr<Queue> attach();
  void detach(const std::shared_ptr<Queue>& q);

  HubTiming timing_;
  std::mutex mu_;  // guards clients_ and waitTil_
  std::set<std::shared_ptr<Queue>> clients_;
  SteadyClock::time_point waitTil_;
};

// What browser mode asks of the desktop on the page's behalf. An empty member
// means the desktop offers no such thing.
struct LocalDesktop {
  std::function<Result<std::string>(const std::string& title)> openFile;
  std::function<Result<std::vector<std::string>>(const std::string& title)> openFiles;
  std::function<Result<std::string>(const std::string& title, const std::string& name)> saveFile;
  std::function<Result<void>(const std::string& text)> setClipboard;
  // Opens a launch link in a browser window; failures are the helper's own.
  std::function<void(const std::string& link)> openURL;
  // Starts a program in a session of its own; only a failure to start is returned.
  std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)> startDetached;
};

// The Window of browser mode: events go through the hub, dialogs and the
// clipboard through the desktop helpers.
class LocalWindow : public Window {
 public:
  LocalWindow(std::shared_ptr<Hub> hub, LocalDesktop desktop);

  void Emit(const std::string& name, const std::vector<Json>& data) override;
  Result<std::string> OpenFile(const std::string& title) override;
  Result<std::vector<std::string>> OpenFiles(const std::string& title) override;
  Result<std::string> SaveFile(const std::string& title, const std::string& name) override;
  Result<void> SetClipboard(const std::string& text) override;

 private:
  std::shared_ptr<Hub> hub_;
  LocalDesktop desktop_;
};

}  // namespace zq::app
