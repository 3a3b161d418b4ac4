// The application object: what the page reaches under main.App, and the
// wiring that runs when a window starts and ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zqconnect/context.h"
#include "zqconnect/error.h"
#include "zqconnect/json.h"
#include "zqconnect/sites/sites.h"
#include "zqconnect/window.h"

namespace zq::app {

using zq::Window;

// A new identifier for sessions, forwards, connections, transfers and dropped
// files: 12 lowercase hexadecimal digits.
std::string newID();

class App {
 public:
  explicit App(std::shared_ptr<sites::Sites> st);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Bound: main.App.Version.
  std::string Version();

  // Called once by the window mode when its window exists, before the page
  // can call anything.
  void startup(Context ctx, std::shared_ptr<Window> win);
  // Called once when the window ends.
  void shutdown(Context ctx);
  // Sends an event to the page; nothing happens before startup.
  void emit(const std::string& name, std::vector<Json> data);

  const std::shared_ptr<sites::Sites>& sites() const { return st_; }
  // The window's life; background until startup.
  Context context() const;

 private:
  mutable std::mutex ctxMu_;  // guards ctx_, which startup sets while page calls may read it
  Context ctx_ = Context::background();
  std::atomic<std::shared_ptr<Window>> win_;
  std::shared_ptr<sites::Sites> st_;
  std::mutex mu_;  // guards the maps of sessions, forwards, connections and drops
};

// True when an argument after the program name is exactly "--browser".
bool wantsBrowser(std::span<const std::string> args);

// Runs the chosen window mode until it ends.
Result<void> openWindow(App& app, std::span<const std::string> args);

// A log line as the program writes it to standard error: the local date and
// time ("2026/03/07 14:05:09"), a blank and the message.
std::string logLine(std::string_view message);

}  // namespace zq::app
