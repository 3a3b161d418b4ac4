/*
 * Implements contexts as a tree of shared State objects, and copies of a Context share one State.
 * Children copy their parent's deadline and are held by the parent only through weak pointers.
 * Cancelling sets the flag under the mutex, wakes waiters, then runs wake-ups and cancels children
 * outside the lock. Deadlines are only compared with the clock when done, reason or waitFor is
 * called.
 */
#include "zqconnect/context.h"

#include <algorithm>

namespace zq {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> wakes;
  std::vector<std::weak_ptr<State>> children;

  // Swapping the lists out under the lock empties them, so a second cancel stops at the flag check
  // and each wake-up runs at most once.
  static void cancel(const std::shared_ptr<State>& s) {
    std::vector<std::pair<uint64_t, std::function<void()>>> wakes;
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return;
      s->cancelled = true;
      wakes.swap(s->wakes);
      children.swap(s->children);
    }
    s->cv.notify_all();
    // Wake-ups and children run outside the lock: they may touch this context.
    for (auto& [id, wake] : wakes) wake();
    for (auto& weak : children) {
      // Children already destroyed leave expired weak pointers and are skipped; live ones are
      // cancelled recursively, depth first.
      if (auto child = weak.lock()) cancel(child);
    }
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  bool parentCancelled;
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
    parentCancelled = s_->cancelled;
    if (!parentCancelled) {
      // Expired entries are pruned on each new child, so the list doesn't grow with short-lived
      // children.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  // A child of a cancelled parent is cancelled at once instead of registered, since the parent
  // will never cancel again.
  if (parentCancelled) State::cancel(child);
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  std::lock_guard lock(child.s_->mu);
  // Keeps the earlier of the inherited and the requested deadline: a parent due in 30ms and a
  // request for 1h leaves 30ms.
  if (!child.s_->deadline || deadline < *child.s_->deadline) child.s_->deadline = deadline;
  return child;
}

void Context::cancel() const { State::cancel(s_); }

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled || (s_->deadline && Clock::now() >= *s_->deadline);
}

std::string Context::reason() const {
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) return "context canceled";
  if (s_->deadline && Clock::now() >= *s_->deadline) return "context deadline exceeded";
  return "";
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock lock(s_->mu);
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  // The wait ends at the sooner of now + d and the deadline; the predicate checks only cancelled,
  // so spurious wake-ups go back to waiting while a timeout falls through.
  s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
  return s_->cancelled || (s_->deadline && Clock::now() >= *s_->deadline);
}

uint64_t Context::onDone(std::function<void()> wake) const {
  std::unique_lock lock(s_->mu);
  if (s_->cancelled) {
    lock.unlock();
    wake();
    // 0 never names a registered wake-up because nextId starts at 1, so forget(0) removes nothing.
    return 0;
  }
  uint64_t id = s_->nextId++;
  s_->wakes.emplace_back(id, std::move(wake));
  return id;
}

void Context::forget(uint64_t id) const {
  std::lock_guard lock(s_->mu);
  std::erase_if(s_->wakes, [id](const auto& w) { return w.first == id; });
}

}  // namespace zq
