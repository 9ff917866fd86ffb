// A small program for the process-level tests: the logging start-up runs
// before main; argv[1] picks what main does.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/kelvor/flush.h"
#include "base/log/log.h"
#include "base/logsink/logsink.h"

namespace {

class FailingSink : public base::logsink::Text {
 public:
  base::logsink::EmitResult Emit(const base::logsink::Meta&,
                                 std::string_view) override {
    // Reporting an error is what makes the logger treat the line as failed and end the process.
    return {0, base::Error::New("failing sink: disk on fire")};
  }
  bool Enabled(const base::logsink::Meta&) override { return true; }
};

}  // namespace

// Most modes return 0 if logging lets them get that far, so a test can tell by the status whether
// the process was ended earlier. An unknown mode gives 100.
int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "none";
  if (mode == "none") return 0;
  if (mode == "warn") {
    base::log::Warningf("webm encoder: failed to activate target: %v",
                        base::Error::New("boom"));
    base::log::Errorf("webm recorder: %q took %v", "stop",
                      std::chrono::milliseconds(1500));
    return 0;
  }
  if (mode == "exitf") base::log::Exitf("giving up after %d tries", 3);
  if (mode == "closed-stderr") {
    close(STDERR_FILENO);
    base::log::Warningf("nobody hears this");
    return 0;
  }
  if (mode == "abort-blocked") {
    // Static because the sink list keeps the pointer. It is added behind the standard-error sink,
    // so "first line" is printed before this sink fails.
    static FailingSink failing;
    base::logsink::AppendTextSink(&failing);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    // A SIGABRT directed at this thread now stays pending, so the logger's attempt to abort comes
    // back.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    base::log::Warningf("first line");
    return 0;
  }
  if (mode == "slow-flush") {
    base::kelvor::OnFlush(
        [] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
    return 0;
  }
  if (mode == "throw-in-thread") {
    // An exception that leaves a thread's function ends in std::terminate. The join keeps main
    // from returning 0 before that happens.
    std::thread([] { throw std::runtime_error("worker lost its way"); }).join();
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 100;
}
