// One-shot signals: closed once, closing wakes every waiter. Also the one
// place that knows how to wait for the first of several signals.
#ifndef BASE_TASK_SIGNAL_H_
#define BASE_TASK_SIGNAL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace base {

using Clock = std::chrono::steady_clock;

class Watch;

// A handle: copies share one signal. Cheap to copy, safe from any thread.
class Signal {
 public:
  Signal();

  // Idempotent. Wakes every waiter and runs every OnClose callback once.
  void Close() const;
  bool Closed() const { return s_->closed.load(std::memory_order_acquire); }

  void Wait() const;
  // True when the signal closed before the deadline.
  bool WaitUntil(Clock::time_point deadline) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() +
                     std::chrono::duration_cast<Clock::duration>(d));
  }

  // Runs fn once when the signal closes: at once on this thread when it has
  // already closed, else on the closing thread. Destroying the Watch
  // unregisters fn; if fn is running on another thread just then, it waits
  // for fn to return, so that fn may touch the watcher's own state. So a
  // Watch must not be destroyed while holding a lock that fn takes. On the
  // closing thread itself (fn dropping watches of its own signal) nothing
  // waits.
  [[nodiscard]] Watch OnClose(std::function<void()> fn) const;

  bool operator==(const Signal& o) const { return s_ == o.s_; }

 private:
  friend class Watch;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> closed{false};
    uint64_t next_id = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> watchers;
    // While Close runs the watchers: the thread, and the id of the one
    // running (0: none).
    std::thread::id closer;
    uint64_t running = 0;
  };
  std::shared_ptr<State> s_;
};

// Registration of an OnClose callback; unregisters when destroyed.
class Watch {
 public:
  Watch() = default;
  Watch(Watch&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
  Watch& operator=(Watch&& o) noexcept {
    Reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    return *this;
  }
  ~Watch() { Reset(); }
  void Reset();

 private:
  friend class Signal;
  Watch(std::weak_ptr<Signal::State> s, uint64_t id)
      : s_(std::move(s)), id_(id) {}
  std::weak_ptr<Signal::State> s_;
  uint64_t id_ = 0;
};

// Waits for the first of `signals` to close, or for the deadline. Returns the
// index of a closed signal (the lowest when several are), or -1 when the
// deadline passed first.
int WaitAny(std::initializer_list<Signal> signals,
            std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace base

#endif  // BASE_TASK_SIGNAL_H_
