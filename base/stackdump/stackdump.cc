#include "base/stackdump/stackdump.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <boost/stacktrace/frame.hpp>
#include <mutex>

#include "base/strings/format.h"

// Frame counting relies on these functions keeping their own frames.
#if defined(__clang__)
#define STACKDUMP_KEEP_FRAME __attribute__((noinline, optnone))
#else
#define STACKDUMP_KEEP_FRAME __attribute__((noinline, noipa))
#endif

namespace base::stackdump {
namespace {

struct UnwindState {
  std::vector<uintptr_t>* pcs;
};

_Unwind_Reason_Code collectFrame(struct _Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<UnwindState*>(arg);
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  st->pcs->push_back(ip);
  return _URC_NO_REASON;
}

// Return addresses of the calling thread, innermost first. Inlined, so the
// first one lies in the function that uses it. The unwinder is called
// directly: sanitizers wrap backtrace() and would add their own frame.
inline __attribute__((always_inline)) std::vector<uintptr_t> Backtrace(
    size_t initial) {
  std::vector<uintptr_t> pcs;
  pcs.reserve(initial);
  UnwindState st{&pcs};
  _Unwind_Backtrace(&collectFrame, &st);
  return pcs;
}

// The symboliser keeps shared state; one caller at a time.
std::mutex& symbolMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void appendFrames(std::string& out, const uintptr_t* pcs, size_t n) {
  std::lock_guard lock(symbolMu());
  for (size_t i = 0; i < n; i++) {
    // A return address points past the call; look up the call itself.
    const void* call = reinterpret_cast<const void*>(pcs[i] - 1);
    boost::stacktrace::frame f(call);
    std::string name = f.name();
    std::string file = f.source_file();
    size_t line = f.source_line();
    uintptr_t offset = pcs[i];
    Dl_info info;
    if (dladdr(call, &info) != 0 && info.dli_fbase != nullptr) {
      offset -= reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    out += name.empty() ? "??" : name;
    out += "\n\t";
    out += file.empty() ? "??" : file;
    AppendF(out, ":%d +0x%x\n", line, offset);
  }
}

void appendHeader(std::string& out, int64_t thread) {
  AppendF(out, "thread %d [running]:\n", thread);
}

int probe() {
  for (size_t size = 1024; size < 1048576; size *= 2) {
    std::string buf(size, '\0');
    size_t n = platformStack(buf.data(), size);
    std::string_view text(buf.data(), n);
    if (text.find("stackdump::platformStack") != std::string_view::npos) {
      return 1;
    }
    if (n < size || std::count(text.begin(), text.end(), '\n') >= 3) return 0;
  }
  return 0;
}

}  // namespace

int64_t ThreadID() {
  thread_local const int64_t tid = static_cast<int64_t>(syscall(SYS_gettid));
  return tid;
}

STACKDUMP_KEEP_FRAME size_t platformStack(char* buf, size_t n) {
  std::vector<uintptr_t> pcs = Backtrace(64);
  std::string text;
  appendHeader(text, ThreadID());
  appendFrames(text, pcs.data(), pcs.size());
  size_t m = std::min(n, text.size());
  std::copy_n(text.data(), m, buf);
  return m;
}

namespace internal {
int extraFrames() {
  // Probed on first use rather than at start-up: the first symbolisation
  // loads debug information and costs a noticeable fraction of a second.
  static const int extra = probe();
  return extra;
}
}  // namespace internal

std::string pruneFrames(int n, std::string_view text) {
  size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos) return std::string(text);
  size_t pos = header_end + 1;
  for (int i = 0; i < 2 * n; i++) {
    if (pos >= text.size() || text[pos] == '\n') break;
    size_t nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::string out(text.substr(0, header_end + 1));
  out.append(text.substr(pos));
  return out;
}

STACKDUMP_KEEP_FRAME std::string CallerText(int skip) {
  const int extra = internal::extraFrames();
  std::string buf(1024, '\0');
  size_t n;
  while ((n = platformStack(buf.data(), buf.size())) == buf.size()) {
    buf.assign(buf.size() * 2, '\0');
  }
  buf.resize(n);
  return pruneFrames(skip + extra + 1, buf);
}

STACKDUMP_KEEP_FRAME std::vector<uintptr_t> CallerPC(int skip) {
  std::vector<uintptr_t> pcs = Backtrace(256);
  // pcs[0] lies in this function.
  size_t drop = std::min(pcs.size(), static_cast<size_t>(skip) + 1);
  pcs.erase(pcs.begin(), pcs.begin() + drop);
  return pcs;
}

STACKDUMP_KEEP_FRAME ArgStack CallerWithArgs(int skip) {
  ArgStack s;
  s.Text = CallerText(skip + 1);
  s.PC = CallerPC(skip + 1);
  return s;
}

std::string FormatStack(int64_t thread, const std::vector<uintptr_t>& pcs) {
  std::string out;
  appendHeader(out, thread);
  appendFrames(out, pcs.data(), pcs.size());
  return out;
}

}  // namespace base::stackdump
