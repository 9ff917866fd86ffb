#include "base/kelvor/flush.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/stackdump/stackdump.h"
#include "base/strings/format.h"

namespace base::kelvor {
namespace {

// Where a handler was registered. Kept as counters and rendered only for a
// timeout report: symbolising costs far more than capturing.
struct Source {
  int64_t thread;
  std::vector<uintptr_t> pcs;
  std::string Text() const { return stackdump::FormatStack(thread, pcs); }
};

struct Registry {
  std::mutex mu;  // guards handlers and sources together
  std::vector<FlushHandler> handlers;
  std::vector<Source> sources;
  std::mutex flushing;  // held for the whole of one flush run
};

// Leaked: handlers may run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Shared between FlushWithTimeout and its handler thread.
struct Timing {
  explicit Timing(int n) : finishTimes(n), lastProcessedIdx(n) {}
  std::mutex mu;
  std::vector<Clock::time_point> finishTimes;
  int lastProcessedIdx;
};

}  // namespace

__attribute__((noinline)) void OnFlush(FlushHandler handler) {
  Source src{stackdump::ThreadID(), stackdump::CallerPC(1)};
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.handlers.push_back(std::move(handler));
  r.sources.push_back(std::move(src));
}

void flushLIFO(const std::vector<FlushHandler>& handlers,
               const std::function<bool(int)>& after_each) {
  std::lock_guard lock(registry().flushing);
  for (int i = static_cast<int>(handlers.size()) - 1; i >= 0; i--) {
    handlers[i]();
    if (after_each && !after_each(i)) return;
  }
}

std::pair<Signal, Error> FlushWithTimeout(std::chrono::nanoseconds timeout) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  std::vector<FlushHandler> handlers;
  std::vector<Source> sources;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    handlers = r.handlers;
    sources = r.sources;
  }
  const int n = static_cast<int>(handlers.size());
  auto timing = std::make_shared<Timing>(n);
  Signal done;
  // Detached: a handler that blocks must not hold up the caller, and at
  // exit the thread simply ends with the process.
  std::thread([handlers = std::move(handlers), timing, deadline, done] {
    flushLIFO(handlers, [&](int i) {
      std::lock_guard lock(timing->mu);
      const Clock::time_point now = Clock::now();
      timing->finishTimes[i] = now;
      timing->lastProcessedIdx = i;
      return now < deadline;
    });
    done.Close();
  }).detach();

  if (done.WaitFor(timeout)) return {done, Error()};

  std::lock_guard lock(timing->mu);
  const int k = timing->lastProcessedIdx;
  if (k == 0) return {done, Error()};
  std::string profile;
  Clock::time_point prev = start;
  for (int i = n - 1; i >= k; i--) {
    AppendF(profile, "flusher %d took %v, source:\n%s\n", i,
            timing->finishTimes[i] - prev, sources[i].Text());
    prev = timing->finishTimes[i];
  }
  AppendF(profile, "flusher %d is taking %v, source:\n%s\n", k - 1,
          Clock::now() - prev, sources[k - 1].Text());
  return {done,
          Error::New(Sprintf("kelvor.FlushWithTimeout: timed out, executing "
                             "flush handlers exceeded %v (%d flushers "
                             "remaining), profile:\n%s",
                             timeout, k - 1, profile))};
}

bool IsFlushing() {
  std::mutex& m = registry().flushing;
  if (m.try_lock()) {
    m.unlock();
    return false;
  }
  return true;
}

}  // namespace base::kelvor
