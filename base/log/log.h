// The logging front end: one printf-style entry point per severity.
//
//   base::log::Warningf("webm encoder: failed to activate target: %v", err);
//
// Verbs as in base/strings/format.h. The line goes to every enabled sink
// (standard error, behind "ERROR: logging before kelvor.Init: "), headed by
// the file and line of the statement that made the call.
#ifndef BASE_LOG_LOG_H_
#define BASE_LOG_LOG_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/logsink/logsink.h"
#include "base/strings/format.h"
#include "base/task/error.h"

namespace base::log {

// A format together with the call site that wrote it. Built implicitly from
// the format argument, so the default arguments name the caller's line.
struct FormatLoc {
  FormatLoc(const char* format, const char* file = __builtin_FILE(),
            int line = __builtin_LINE())
      : format(format), file(file), line(line) {}
  FormatLoc(std::string_view format, const char* file = __builtin_FILE(),
            int line = __builtin_LINE())
      : format(format), file(file), line(line) {}
  FormatLoc(const std::string& format, const char* file = __builtin_FILE(),
            int line = __builtin_LINE())
      : format(format), file(file), line(line) {}

  std::string_view format;
  const char* file;  // null or empty when unknown: logged as "???"
  int line;          // 0 or less when unknown: logged as 1
};

namespace internal {
void ctxlogf(const Context* ctx, int depth, logsink::Severity severity,
             const FormatLoc& format, const fmt_internal::Arg* args,
             size_t nargs);
[[noreturn]] void ctxexitf(const Context* ctx, int depth,
                           const FormatLoc& format,
                           const fmt_internal::Arg* args, size_t nargs);

template <class... A>
void Log(logsink::Severity severity, const FormatLoc& format,
         const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    ctxlogf(nullptr, 1, severity, format, nullptr, 0);
  } else {
    const fmt_internal::Arg a[] = {fmt_internal::MakeArg(args)...};
    ctxlogf(nullptr, 1, severity, format, a, sizeof...(A));
  }
}
}  // namespace internal

template <class... A>
void Warningf(FormatLoc format, const A&... args) {
  internal::Log(logsink::WARNING, format, args...);
}

template <class... A>
void Errorf(FormatLoc format, const A&... args) {
  internal::Log(logsink::ERROR, format, args...);
}

// Logs at FATAL, then exits with status 1 (exit hooks run).
template <class... A>
[[noreturn]] void Exitf(FormatLoc format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    internal::ctxexitf(nullptr, 1, format, nullptr, 0);
  } else {
    const fmt_internal::Arg a[] = {fmt_internal::MakeArg(args)...};
    internal::ctxexitf(nullptr, 1, format, a, sizeof...(A));
  }
}

// Runs the fatal-path flush, then aborts the calling thread with SIGABRT;
// if that does not end the process, logs why, dumps stacks and exits 2.
[[noreturn]] void flushAndAbort();

// Sends SIGABRT to the calling thread. Returns only when that failed or did
// not stop the thread, with the reason.
Error abortProcess();

}  // namespace base::log

#endif  // BASE_LOG_LOG_H_
