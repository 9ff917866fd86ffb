/*
 * Lets one thread flush at process end, chosen by whoever first puts a token into a one-slot
 * queue. Nothing here takes the token out, so the choice holds for the life of the process. Later
 * exits wait on flushDone for a bounded time, while the fatal path returns without waiting.
 */
#include "base/log/exit_flush.h"

#include <unistd.h>

#include <string_view>
#include <thread>

#include "base/kelvor/flush.h"
#include "base/log/internal.h"
#include "base/stackdump/stackdump.h"
#include "base/strings/format.h"
#include "base/task/queue.h"
#include "base/task/signal.h"

namespace base::log {
namespace {

using namespace std::chrono_literals;

struct ExitFlushState {
  Queue<int> token{1};  // whoever puts the one token flushes
  Signal flushDone;
};

// Leaked: used while the process exits.
ExitFlushState& state() {
  static auto* s = new ExitFlushState;
  return *s;
}

void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// This program records no coverage; the slot keeps the handlers' order.
void coverageReport() {}

}  // namespace

namespace internal {

ExitWaits& exitWaits() {
  static auto* w = new ExitWaits;
  return *w;
}

// Calling state() early builds the queue and signal before an exit needs them.
void initExitFlush() { state(); }

void flushAtExit0() {
  ExitFlushState& s = state();
  // Closes flushDone on leaving the scope, also after a timed-out flush, so that waiting exits
  // wake.
  struct CloseDone {
    Signal sig;
    ~CloseDone() { sig.Close(); }
  } close_done{s.flushDone};
  // Handlers run newest first, so the file sink is flushed first, then coverageReport, then those
  // registered earlier. Both must be added before FlushWithTimeout takes its snapshot.
  kelvor::OnFlush(coverageReport);
  kelvor::OnFlush([] { fileSinkInstance().Flush(); });
  // The 10 s limit is below the default 15 s wait of a second exit.
  auto [done, err] = kelvor::FlushWithTimeout(10s);
  if (err) writeStderr(err.text() + "\n");
}

}  // namespace internal

void flushKelvorExitFunction() {
  ExitFlushState& s = state();
  if (s.token.TryPut(0)) {
    internal::flushAtExit0();
    return;
  }
  const internal::ExitWaits w = internal::exitWaits();
  writeStderr(Sprintf("Waiting %v on a previous flush to finish, caller:\n%s\n",
                      w.wait, stackdump::CallerText(0)));
  if (s.flushDone.WaitFor(w.wait)) {
    writeStderr(Sprintf(
        "Done waiting for flushing to finish in another call, waiting another "
        "%v to allow the first call to execute crash reporting (vigil) and "
        "exit with the original exit code\n",
        w.linger));
    std::this_thread::sleep_for(w.linger);
    return;
  }
  writeStderr(
      "Gave up waiting for previous flush to finish, crash information may be "
      "lacking, please report at the oxl-encoder issue tracker (component "
      "base/log)\n");
}

void flushAtExit() {
  // A flush started directly through FlushWithTimeout holds the lock without the token, so the
  // token alone would not reveal it.
  if (kelvor::IsFlushing()) return;
  if (state().token.TryPut(0)) internal::flushAtExit0();
}

}  // namespace base::log
