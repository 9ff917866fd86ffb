/*
 * Carries a log call from the front end to the text sinks and holds the ways a fatal one ends the
 * process. ctxlogf fills a pooled Meta and sinkf formats and emits it; a sink error leads to
 * sinkFailure, which logs once more, flushes and aborts. ctxexitf instead exits with status 1
 * after logging.
 */
#include "base/log/log.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/kelvor/exit.h"
#include "base/log/exit_flush.h"
#include "base/log/internal.h"
#include "base/logsink/pool.h"
#include "base/stackdump/stackdump.h"

namespace base::log {
namespace {

logsink::Pool<logsink::Meta>& metaPool() {
  static auto* p = new logsink::Pool<logsink::Meta>(64);
  return *p;
}

logsink::Meta* metaPoolGet() { return metaPool().Get(); }

std::once_flag sink_failure_once;
// The failure procedure logs again; if that fails too on the same thread
// it must not wait for itself.
thread_local bool in_sink_failure = false;

void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The directory has one numeric entry per thread besides the dot entries. Gives 0 when it cannot
// be opened.
int countThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

// Only the calling thread's stack can be captured from here; the others
// are counted.
void dumpAllStacks() {
  const int threads = countThreads();
  writeStderr(Sprintf(
      "%s\n1 thread with this stack; %d of %d threads not "
      "shown\n",
      stackdump::CallerText(1), threads > 0 ? threads - 1 : 0, threads));
}

// The thread-local test comes before call_once because re-entering call_once on the same flag from
// its own callable would deadlock. The callable never returns, so other threads whose sinks fail
// meanwhile block here until the process ends.
void sinkFailure(const Error& err) {
  if (in_sink_failure) return;
  std::call_once(sink_failure_once, [&] {
    in_sink_failure = true;
    logsink::Meta m;
    m.Time = std::chrono::system_clock::now();
    m.Severity = logsink::FATAL;
    m.Thread = stackdump::ThreadID();
    m.File = __FILE__;
    m.Line = __LINE__;
    m.Depth = 0;
    logsink::Printf(m,
                    "log: exiting because of error writing previous log to "
                    "sinks: %v\n\n%v\n",
                    err, stackdump::CallerWithArgs(0));
    flushAndAbort();
  });
}

void sinkf(logsink::Meta& m, std::string_view format,
           const fmt_internal::Arg* args, size_t nargs) {
  // Each layer adds one to the depth: Log passes 1, ctxlogf stores 2 and this makes it 3.
  m.Depth++;
  logsink::EmitResult r = logsink::internal::textPrintfV(
      m, logsink::textSinks(), format, args, nargs);
  if (r.err) sinkFailure(r.err);
}

}  // namespace

namespace internal {

void ctxlogf(const Context* ctx, int depth, logsink::Severity severity,
             const FormatLoc& format, const fmt_internal::Arg* args,
             size_t nargs) {
  const auto now = std::chrono::system_clock::now();
  const bool known =
      format.file != nullptr && format.file[0] != '\0' && format.line > 0;
  logsink::Meta* m = metaPoolGet();
  if (ctx != nullptr) m->Context = *ctx;
  m->Time = now;
  m->File = known ? format.file : "???";
  m->Line = known ? format.line : 1;
  m->Depth = depth + 1;
  m->Severity = severity;
  m->Verbose = false;
  m->Thread = stackdump::ThreadID();
  m->Stack.reset();
  sinkf(*m, format.format, args, nargs);
  // The Meta goes back to the pool, and a call with a null ctx does not set Context, so a value
  // left here would show up in a later line.
  m->Context.reset();
  m->Stack.reset();
  metaPool().Put(m);
}

void ctxexitf(const Context* ctx, int depth, const FormatLoc& format,
              const fmt_internal::Arg* args, size_t nargs) {
  ctxlogf(ctx, depth + 1, logsink::FATAL, format, args, nargs);
  kelvor::Exit(1);
}

}  // namespace internal

// tgkill aims at this thread, whereas kill would let the kernel pick any thread of the process.
// Reaching the second return means the signal was sent but did not end the process, for instance
// because it is blocked or ignored.
Error abortProcess() {
  // Threads are kernel threads already; signal exactly this one.
  const long tid = syscall(SYS_gettid);
  if (syscall(SYS_tgkill, getpid(), tid, SIGABRT) != 0) {
    return Error::New(internal::errnoText(errno));
  }
  return Error::New(
      "log: killed current thread with SIGABRT, but still running");
}

void flushAndAbort() {
  // The flush must come first, since death by SIGABRT runs no atexit hooks.
  flushAtExit();
  Error err = abortProcess();
  internal::Log(logsink::ERROR, "abortProcess returned unexpectedly: %v", err);
  dumpAllStacks();
  kelvor::Exit(2);
}

}  // namespace base::log
