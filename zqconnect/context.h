// A context bounds how long blocking work may run: it ends when cancelled,
// when its deadline passes, or when its parent is cancelled. Work that blocks
// registers a wake-up (closing a socket, writing an eventfd) that runs once
// when the context is cancelled; a watcher that must also act at the deadline
// waits with waitFor, which returns at the deadline too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that ends only when cancelled.
  static Context background();
  // A child that also ends at `deadline` (or earlier, with this one).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  // A child that can be cancelled on its own.
  Context withCancel() const;

  void cancel() const;
  // True once cancelled or past the deadline.
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done; "" before.
  std::string reason() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context is done or `d` has passed; true when done.
  bool waitFor(Clock::duration d) const;

  // Runs `wake` once when the context is cancelled (at once if it already is).
  // The returned id removes it with `forget`.
  uint64_t onDone(std::function<void()> wake) const;
  void forget(uint64_t id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zq
