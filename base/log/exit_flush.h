// The exit flush: runs every flush handler once when the process ends,
// however it ends. Exactly one thread flushes; others wait a bounded time.
#ifndef BASE_LOG_EXIT_FLUSH_H_
#define BASE_LOG_EXIT_FLUSH_H_

#include <chrono>

namespace base::log {

// The process's exit function (installed at start-up).
void flushKelvorExitFunction();

// The fatal path's flush: nothing when a flush is running or has run.
void flushAtExit();

namespace internal {
// The exit flush proper.
void flushAtExit0();
// Creates the token queue and the flush-done signal.
void initExitFlush();

// How long a second exit waits for the first, and lingers after it.
struct ExitWaits {
  std::chrono::milliseconds wait{15000};
  std::chrono::milliseconds linger{15000};
};
ExitWaits& exitWaits();  // tests shorten them
}  // namespace internal

}  // namespace base::log

#endif  // BASE_LOG_EXIT_FLUSH_H_
