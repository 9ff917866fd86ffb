#include "base/task/signal.h"

namespace base {

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::Close() const {
  std::unique_lock lock(s_->mu);
  if (s_->closed.load(std::memory_order_relaxed)) return;
  s_->closed.store(true, std::memory_order_release);
  s_->closer = std::this_thread::get_id();
  lock.unlock();
  s_->cv.notify_all();
  // One at a time, in the order they came, each taken off the list first:
  // a Watch destroyed meanwhile either finds its fn still listed, or waits
  // while it runs.
  for (;;) {
    lock.lock();
    if (s_->watchers.empty()) break;
    s_->running = s_->watchers.front().first;
    std::function<void()> fn = std::move(s_->watchers.front().second);
    s_->watchers.erase(s_->watchers.begin());
    lock.unlock();
    fn();
    fn = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    s_->running = 0;
    lock.unlock();
    s_->cv.notify_all();
  }
}

void Signal::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return Closed(); });
}

bool Signal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, deadline, [&] { return Closed(); });
}

Watch Signal::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!Closed()) {
      uint64_t id = ++s_->next_id;
      s_->watchers.emplace_back(id, std::move(fn));
      return Watch(s_, id);
    }
  }
  fn();
  return Watch();
}

void Watch::Reset() {
  auto s = s_.lock();
  s_.reset();
  if (!s) return;
  std::function<void()> unregistered;  // dropped after the lock
  std::unique_lock lock(s->mu);
  auto& ws = s->watchers;
  for (auto it = ws.begin(); it != ws.end(); ++it) {
    if (it->first == id_) {
      unregistered = std::move(it->second);
      ws.erase(it);
      return;
    }
  }
  // Not listed: it ran, or it is running on the closing thread.
  if (s->closer != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return s->running != id_; });
  }
}

namespace {

struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

}  // namespace

int WaitAny(std::initializer_list<Signal> signals,
            std::optional<Clock::time_point> deadline) {
  auto first_closed = [&]() -> int {
    int i = 0;
    for (const Signal& s : signals) {
      if (s.Closed()) return i;
      ++i;
    }
    return -1;
  };
  if (int i = first_closed(); i >= 0) return i;

  auto waker = std::make_shared<Waker>();
  std::vector<Watch> watches;
  watches.reserve(signals.size());
  for (const Signal& s : signals) {
    watches.push_back(s.OnClose([waker] { waker->Wake(); }));
  }
  std::unique_lock lock(waker->mu);
  if (deadline) {
    waker->cv.wait_until(lock, *deadline, [&] { return waker->woken; });
  } else {
    waker->cv.wait(lock, [&] { return waker->woken; });
  }
  return first_closed();
}

}  // namespace base
