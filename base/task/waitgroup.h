// Counts running tasks; Wait returns once the count is back to zero.
#ifndef BASE_TASK_WAITGROUP_H_
#define BASE_TASK_WAITGROUP_H_

#include <condition_variable>
#include <memory>
#include <mutex>

namespace base {

// A handle: copies share one counter.
class WaitGroup {
 public:
  WaitGroup() : s_(std::make_shared<State>()) {}
  void Add(int n = 1) const {
    std::lock_guard lock(s_->mu);
    s_->count += n;
  }
  void Done() const {
    bool zero;
    {
      std::lock_guard lock(s_->mu);
      zero = --s_->count == 0;
    }
    if (zero) s_->cv.notify_all();
  }
  void Wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->count <= 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<State> s_;
};

}  // namespace base

#endif  // BASE_TASK_WAITGROUP_H_
