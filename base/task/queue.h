// Bounded queue with a single producer that closes it. A closed queue yields
// what it holds and then its end (an empty optional).
#ifndef BASE_TASK_QUEUE_H_
#define BASE_TASK_QUEUE_H_

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/task/signal.h"
#include "base/task/thread_annotations.h"

namespace base {

// A handle: copies share one queue.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : s_(std::make_shared<State>(capacity)) {
    assert(capacity > 0);
  }

  // Producer side. Waits while full (PopLocked says when it resumes).
  // REQUIRES: the queue is not closed. Only the producer closes it, after
  // its last put; a put into a closed queue would wait for ever.
  void Put(T v) const {
    MutexLock lock(s_->mu);
    assert(!s_->closed && "Put into a closed queue");
    lock.Wait(s_->not_full, [&]() REQUIRES(s_->mu) { return s_->HasRoom(); });
    PushLocked(std::move(v));
    lock.Unlock();
    s_->not_empty.notify_one();
  }

  // Waits while full, giving way to `stop`: false when stop closed first
  // (v is dropped). When both are ready either may win.
  // REQUIRES: the queue is not closed; a put into a closed queue would wait
  // for `stop`.
  bool Put(T v, const Signal& stop) const {
    Watch w;  // declared first: unregisters after the lock is released
    MutexLock lock(s_->mu);
    assert(!s_->closed && "Put into a closed queue");
    if (!s_->HasRoom() && !stop.Closed()) {
      // Watching the signal costs an allocation and its lock, so only a put
      // that has to wait pays for it.
      lock.Unlock();
      w = stop.OnClose(Notifier());
      lock.Lock();
      lock.Wait(s_->not_full, [&]() REQUIRES(s_->mu) {
        return s_->HasRoom() || stop.Closed();
      });
    }
    if (!s_->HasRoom()) return false;
    PushLocked(std::move(v));
    lock.Unlock();
    s_->not_empty.notify_one();
    return true;
  }

  // Puts without waiting; false when full or closed.
  bool TryPut(T v) const {
    MutexLock lock(s_->mu);
    if (!s_->HasRoom()) return false;
    PushLocked(std::move(v));
    lock.Unlock();
    s_->not_empty.notify_one();
    return true;
  }

  // Called once by the producer. Wakes every taker.
  void Close() const {
    {
      MutexLock lock(s_->mu);
      s_->closed = true;
    }
    s_->not_empty.notify_all();
    s_->not_full.notify_all();
  }

  // Consumer side. Waits while empty; empty optional once closed and drained.
  std::optional<T> Take() const {
    SpinWhileEmpty(nullptr);
    MutexLock lock(s_->mu);
    auto ready = [&]() REQUIRES(s_->mu) {
      return !s_->items.empty() || s_->closed;
    };
    if (!ready()) WaitTimed(lock, ready);
    std::optional<T> v;
    const bool wake = PopLocked(v);
    lock.Unlock();
    if (wake) s_->not_full.notify_one();
    return v;
  }

  // As Take, but also ends (empty optional) when `stop` closes first.
  std::optional<T> Take(const Signal& stop) const {
    SpinWhileEmpty(&stop);
    Watch w;  // as in Put
    MutexLock lock(s_->mu);
    auto ready = [&]() REQUIRES(s_->mu) {
      return !s_->items.empty() || s_->closed || stop.Closed();
    };
    if (!ready()) {
      lock.Unlock();
      w = stop.OnClose(Notifier());
      lock.Lock();
      if (!ready()) WaitTimed(lock, ready);
    }
    std::optional<T> v;
    const bool wake = PopLocked(v);
    lock.Unlock();
    if (wake) s_->not_full.notify_one();
    return v;
  }

  size_t Size() const {
    MutexLock lock(s_->mu);
    return s_->items.size();
  }
  size_t Capacity() const { return s_->capacity; }

 private:
  struct State {
    explicit State(size_t c) : capacity(c) {}
    bool HasRoom() const REQUIRES(mu) {
      return !closed && items.size() < capacity;
    }
    Mutex mu;
    std::condition_variable not_empty, not_full;
    std::deque<T> items GUARDED_BY(mu);
    const size_t capacity;
    // Changed under the lock; atomic because a spinning taker reads them
    // without it.
    std::atomic<bool> closed{false};
    std::atomic<size_t> count{0};
    std::atomic<bool> spin{false};  // the last wait was short
  };

  // A wake-up costs the putter a system call and, on a virtual machine, an
  // interrupt to another processor: tens of microseconds. When items have
  // been arriving within a short spin, a taker that finds the queue empty
  // spins for the next one instead of sleeping; when the last wait was
  // longer, as when a browser or the input sets the pace, it sleeps at once.
  static constexpr auto kSpinFor = std::chrono::microseconds(100);

  void SpinWhileEmpty(const Signal* stop) const {
    // On one processor a spinning taker only delays the putter.
    static const bool kOtherProcessors =
        std::thread::hardware_concurrency() > 1;
    if (!kOtherProcessors || !s_->spin.load(std::memory_order_relaxed)) return;
    auto waiting = [&] {
      return s_->count.load(std::memory_order_relaxed) == 0 &&
             !s_->closed.load(std::memory_order_relaxed) &&
             !(stop && stop->Closed());
    };
    const auto until = Clock::now() + kSpinFor;
    while (waiting()) {
      for (int i = 0; i < 32; ++i) CPURelax();
      if (Clock::now() >= until) {
        s_->spin.store(false, std::memory_order_relaxed);
        return;
      }
    }
  }

  // Sleeps until ready, and remembers whether a spin would have done.
  template <class Ready>
  void WaitTimed(MutexLock& lock, Ready ready) const {
    const auto start = Clock::now();
    lock.Wait(s_->not_empty, ready);
    s_->spin.store(Clock::now() - start < kSpinFor, std::memory_order_relaxed);
  }

  static void CPURelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Wakes this queue's waiters when a watched signal closes. Taking the
  // lock orders the wake-up after the waiter's predicate check.
  std::function<void()> Notifier() const {
    return [s = s_] {
      { MutexLock lock(s->mu); }
      s->not_empty.notify_all();
      s->not_full.notify_all();
    };
  }

  // The caller has seen HasRoom(); it wakes a taker once it has unlocked.
  void PushLocked(T v) const REQUIRES(s_->mu) {
    s_->items.push_back(std::move(v));
    s_->count.store(s_->items.size(), std::memory_order_relaxed);
  }

  // Moves the front item, if any, into `v`; true when a waiting producer is
  // to be woken, which the caller does once it has unlocked.
  //
  // A full queue's producer is woken once half the room is free, not at
  // every take: it then puts several items per wake, and on a busy machine a
  // wake costs more than the put. Whenever the queue is at most half full a
  // waiting producer has been woken, so nothing stalls.
  bool PopLocked(std::optional<T>& v) const REQUIRES(s_->mu) {
    if (s_->items.empty()) return false;
    v.emplace(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->count.store(s_->items.size(), std::memory_order_relaxed);
    return s_->items.size() <= s_->capacity / 2;
  }

  std::shared_ptr<State> s_;
};

}  // namespace base

#endif  // BASE_TASK_QUEUE_H_
