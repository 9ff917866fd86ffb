// Contexts carry cancellation and a deadline down a call tree. Their end is a
// Signal; a child ends with its parent.
#ifndef BASE_TASK_CONTEXT_H_
#define BASE_TASK_CONTEXT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/task/error.h"
#include "base/task/signal.h"

namespace base {

class CancelFunc;

// A handle: copies share one context.
class Context {
 public:
  // The empty context: never ends, no deadline.
  static Context Background();

  // Closed when the context ends.
  const Signal& Done() const;
  // Empty while the context lives; then CanceledError() or
  // DeadlineExceededError().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&,
                                                     Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Ends its context with CanceledError(); later calls do nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&,
                                                     Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The child's deadline is the earlier of its own and its parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Clock::time_point deadline);
template <class Rep, class Period>
std::pair<Context, CancelFunc> WithTimeout(
    const Context& parent, std::chrono::duration<Rep, Period> timeout) {
  return WithDeadline(parent,
                      Clock::now() +
                          std::chrono::duration_cast<Clock::duration>(timeout));
}

}  // namespace base

#endif  // BASE_TASK_CONTEXT_H_
