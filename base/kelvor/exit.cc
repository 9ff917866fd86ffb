#include "base/kelvor/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/stackdump/stackdump.h"
#include "base/strings/format.h"

namespace base::kelvor {
namespace {

std::atomic<ExitFunction> exit_slot{nullptr};
std::atomic<bool> crash_hook_ran{false};

// Set once this thread has run the exit function on its way out, so that
// the atexit hook does not run it a second time for the same exit.
thread_local bool exit_hook_ran = false;

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;  // nothing useful to do about it
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void runExitHook() {
  if (exit_hook_ran) return;
  exit_hook_ran = true;
  if (ExitFunction fn = exit_slot.load()) fn();
}

void onTerminate() {
  std::string what = "std::terminate called";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = Sprintf("uncaught exception: %s", x.what());
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  Panic(what);
}

}  // namespace

void KelvorRegisterExitFunction(ExitFunction fn) {
  ExitFunction empty = nullptr;
  if (!exit_slot.compare_exchange_strong(empty, fn)) {
    Panic("KelvorRegisterExitFunction called more than once");
  }
  std::atexit(&runExitHook);
  std::set_terminate(&onTerminate);
}

ExitFunction KelvorExitFunction() { return exit_slot.load(); }

void Exit(int status) {
  runExitHook();
  std::exit(status);
}

void Panic(std::string_view message) {
  ExitFunction fn = exit_slot.load();
  if (fn != nullptr && !crash_hook_ran.exchange(true)) {
    writeAll(
        Sprintf("kelvor: running the exit function after an unrecovered "
                "failure on thread %d:\n%s\n",
                stackdump::ThreadID(), stackdump::CallerText(1)));
    exit_hook_ran = true;
    fn();
  }
  writeAll(Sprintf("panic: %s\n\n%s\n", message, stackdump::CallerText(1)));
  _exit(2);
}

}  // namespace base::kelvor
