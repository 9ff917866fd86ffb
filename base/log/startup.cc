// The logging library's start-up, run once before main in every program
// that links it. The linker is told to keep this file (see CMakeLists.txt).
#include <cstdlib>

#include "base/kelvor/exit.h"
#include "base/kelvor/flush.h"
#include "base/log/exit_flush.h"
#include "base/log/internal.h"
#include "base/log/log.h"

namespace base::log::internal {

void Startup() {
  static bool started = false;
  if (started) return;
  started = true;

  Settings& s = settings();
  s.maxLogMB = envUint64("KELVOR_MAX_LOG_MB", 200);
  if (const char* dir = std::getenv("KELVOR_LOG_DIR")) s.log_dir = dir;
  initExitFlush();

  // Standard error first, so that every line is offered to it first.
  logsink::AppendTextSink(&stderrSinkInstance());
  logsink::AppendTextSink(&fileSinkInstance());
  startFileFlushTask();
  kelvor::OnFlush([] { fileSinkInstance().Flush(); });

  if (const char* v = std::getenv("KELVOR_STDERRTHRESHOLD"); v && *v) {
    if (Error err = SeverityFlag(&s.stderrthreshold).Set(v)) {
      Exitf("Invalid KELVOR_STDERRTHRESHOLD value %q: %v.", v, err);
    }
  } else {
    s.stderrthreshold = logsink::ERROR.value();
  }

  s.logtostderr = envBool("KELVOR_LOGTOSTDERR");
  s.alsologtostderr = envBool("KELVOR_ALSOLOGTOSTDERR");

  kelvor::KelvorRegisterExitFunction(&flushKelvorExitFunction);
}

}  // namespace base::log::internal

// Referenced by the link options of the log target so that this file is
// always linked in.
extern "C" {
extern const int oxl_log_startup_anchor;
const int oxl_log_startup_anchor = 1;
}

// Early among constructors: other files' static initialisers may log.
__attribute__((constructor(1000))) static void oxlLogStartup() {
  base::log::internal::Startup();
}
