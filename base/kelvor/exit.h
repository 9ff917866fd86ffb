// Process exit as the in-house libraries expect it: one exit function that
// runs however the process ends.
//
//  - Exit(status) and std::exit/return from main run it on the exiting
//    thread (it is an atexit hook), at any status.
//  - An unrecovered failure (Panic, or an exception reaching std::terminate
//    on any thread) runs it once per process on the failing thread, then
//    prints the failure with the thread's stack and ends with status 2.
#ifndef BASE_KELVOR_EXIT_H_
#define BASE_KELVOR_EXIT_H_

#include <string_view>

namespace base::kelvor {

using ExitFunction = void (*)();

// Fills the process's single exit-function slot and installs the exit and
// crash hooks. A second call is an unrecoverable failure.
void KelvorRegisterExitFunction(ExitFunction fn);

// The slot's content; null until registered.
ExitFunction KelvorExitFunction();

// Ends the process with status after running the exit function on this
// thread. Use it rather than std::exit on threads other than main: when two
// threads exit at once, both wait on the exit flush this way.
[[noreturn]] void Exit(int status);

// An unrecoverable failure of the calling thread: runs the crash hook, then
// writes "panic: <message>" and the thread's stack to standard error and
// ends the process with status 2.
[[noreturn]] void Panic(std::string_view message);

}  // namespace base::kelvor

#endif  // BASE_KELVOR_EXIT_H_
