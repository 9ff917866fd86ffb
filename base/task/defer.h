// Runs a function when the scope ends: clean-up registered where a resource
// is obtained, run in reverse order of registration on every way out.
#ifndef BASE_TASK_DEFER_H_
#define BASE_TASK_DEFER_H_

#include <utility>

namespace base {

template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed_) f_();
  }
  // Gives the clean-up up, for a resource handed on to a new owner.
  void Cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace base

#endif  // BASE_TASK_DEFER_H_
