/*
 * Implements contexts as shared states that end once, with an error and a closed signal. A
 * CancelFunc, the parent's signal and a reached deadline all lead to State::End, where the first
 * caller sets the error. Children hold their parent strongly, while the parent's callback and the
 * timer refer to children weakly, so neither keeps a dropped child alive.
 */
#include "base/task/context.h"

#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {

struct Context::State {
  Signal done;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's error readable
  Watch parent_watch;             // ends this context with its parent

  std::mutex mu;
  Error err;

  // Stores the error before closing the signal, so whoever wakes on Done finds Err set. The lock
  // is released first because a child's callback calls GetErr on its parent, which takes mu again.
  void End(const Error& e) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
    }
    done.Close();
  }
  Error GetErr() {
    std::lock_guard lock(mu);
    return err;
  }
};

namespace {

// One process-wide thread ends contexts at their deadlines. It is leaked on
// purpose: it must outlive every context, including those in static
// destructors at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer;
    return *t;
  }

  void Schedule(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      heap_.push(Entry{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    // The thread may be asleep until a later deadline than the new one, so it has to look at the
    // top of the heap again.
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::State> s;
    // Reversed, because priority_queue puts the largest entry on top and the earliest deadline is
    // wanted there.
    bool operator<(const Entry& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Clock::time_point when = heap_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> weak = heap_.top().s;
      heap_.pop();
      // Unlocked because ending a context can set off other code, and a call to Schedule from
      // there needs mu_.
      lock.unlock();
      if (auto s = weak.lock()) s->End(DeadlineExceededError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry> heap_;
  bool started_ = false;
};

std::shared_ptr<Context::State> NewChild(
    const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  std::weak_ptr<Context::State> weak = s;
  s->parent_watch = parent->done.OnClose([weak, parent] {
    if (auto child = weak.lock()) child->End(parent->GetErr());
  });
  return s;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State>* bg =
      new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*bg);
}

const Signal& Context::Done() const { return s_->done; }
Error Context::Err() const { return s_->GetErr(); }
std::optional<Clock::time_point> Context::Deadline() const {
  return s_->deadline;
}

void CancelFunc::operator()() const {
  if (s_) s_->End(CanceledError());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.s_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Clock::time_point deadline) {
  auto s = NewChild(parent.s_);
  // With a parent due in 5s, a request for 10s changes nothing: the child keeps 5s and ends
  // through its parent, without a timer entry.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (Clock::now() >= deadline) {
      s->End(DeadlineExceededError());
    } else {
      DeadlineTimer::Get().Schedule(deadline, s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

}  // namespace base
