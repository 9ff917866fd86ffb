// The process-wide flush registry. Libraries that buffer output register a
// handler; the exit flush runs them all, newest first, under a time limit
// and reports which handler was slow and where it was registered.
#ifndef BASE_KELVOR_FLUSH_H_
#define BASE_KELVOR_FLUSH_H_

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "base/task/error.h"
#include "base/task/signal.h"

namespace base::kelvor {

using FlushHandler = std::function<void()>;

// Registers a handler; any thread, any time. The registering call stack is
// kept for timeout reports.
void OnFlush(FlushHandler handler);

// Runs a snapshot of the handlers, newest first, on a thread of its own and
// waits at most `timeout` for them. Returns the run's done signal and, when
// the time ran out, an error carrying the profile of the run so far.
std::pair<Signal, Error> FlushWithTimeout(std::chrono::nanoseconds timeout);

// True while a flush run holds the flushing lock. Never waits.
bool IsFlushing();

// The flush run proper: takes the flushing lock, then calls handlers from
// the last to the first. after_each (may be empty) gets the index of the
// handler that just returned and answers whether to go on.
void flushLIFO(const std::vector<FlushHandler>& handlers,
               const std::function<bool(int)>& after_each);

}  // namespace base::kelvor

#endif  // BASE_KELVOR_FLUSH_H_
