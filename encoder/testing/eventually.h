// Waiting in tests of threaded code: a condition is polled rather than
// assumed after a guessed sleep, and a wait that would hang a failing test
// gives up after a generous limit instead.
#ifndef ENCODER_TESTING_EVENTUALLY_H_
#define ENCODER_TESTING_EVENTUALLY_H_

#include <chrono>
#include <thread>

#include "base/task/signal.h"

namespace encoder::fixtures {

// Only a missed wake-up takes this long, even on a loaded machine under a
// sanitizer.
inline constexpr std::chrono::seconds kPatience{5};

// How long a wait that must go on is watched: a wrong early return shows in
// most runs, and a slow machine can only hide one, never fail a test.
inline constexpr std::chrono::milliseconds kBrief{20};

// Polls `ready` until it holds (true) or `limit` has passed (false).
template <class Ready>
bool Eventually(Ready ready, base::Clock::duration limit = kPatience) {
  const base::Clock::time_point until = base::Clock::now() + limit;
  while (!ready()) {
    if (base::Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A signal that closes by itself after `after`: bounds a wait that gives way
// to a signal, so that a missed wake-up fails the test instead of hanging it.
class Deadline {
 public:
  explicit Deadline(base::Clock::duration after = kPatience)
      : task_([this, after] {
          if (!cancel_.WaitFor(after)) passed_.Close();
        }) {}
  ~Deadline() {
    cancel_.Close();
    task_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const base::Signal& signal() const { return passed_; }
  bool Passed() const { return passed_.Closed(); }

 private:
  base::Signal passed_, cancel_;
  std::thread task_;  // last: starts once the signals exist
};

}  // namespace encoder::fixtures

#endif  // ENCODER_TESTING_EVENTUALLY_H_
