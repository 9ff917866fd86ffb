// Stack text of the calling thread: a header line naming the thread and its
// state, then two lines per frame, innermost first:
//
//   thread 1234 [running]:
//   base::Foo(int)
//   	/src/base/foo.cc:12 +0x1d2f
//
// The offset is the program counter's offset in its module (for addr2line).
#ifndef BASE_STACKDUMP_STACKDUMP_H_
#define BASE_STACKDUMP_STACKDUMP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::stackdump {

// A stack as text and as program counters of the same frames.
struct ArgStack {
  std::string Text;
  std::vector<uintptr_t> PC;
  const std::string& String() const { return Text; }
};

// Text and counters of the calling thread, both starting `skip` levels
// above the caller of CallerWithArgs (0: the caller's own frame).
ArgStack CallerWithArgs(int skip);
std::string CallerText(int skip);
std::vector<uintptr_t> CallerPC(int skip);

// Renders counters captured earlier (e.g. by CallerPC) as stack text of the
// given thread. Symbolising is costly, so callers that may never need the
// text keep the counters and render late.
std::string FormatStack(int64_t thread, const std::vector<uintptr_t>& pcs);

// Drops n frames after the header line of a one-thread dump.
std::string pruneFrames(int n, std::string_view text);

// The kernel's id of the calling thread: positive, unique among live
// threads, stable for the thread's life.
int64_t ThreadID();

// The raw capture: writes as much of the calling thread's stack text as
// fits into buf and returns the byte count. Lists its own frame.
size_t platformStack(char* buf, size_t n);

namespace internal {
// Frames the raw capture lists of its own (0 or 1), found by probing once.
int extraFrames();
}  // namespace internal

}  // namespace base::stackdump

#endif  // BASE_STACKDUMP_STACKDUMP_H_
