#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log/internal.h"
#include "base/log/status.h"
#include "base/task/context.h"
#include "base/task/queue.h"

namespace base::log::internal {
namespace {

using namespace std::chrono_literals;

// Writes all of s, retrying short writes; the bytes written and the error.
logsink::EmitResult writeFull(int fd, std::string_view s) {
  logsink::EmitResult r;
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Error::New("write /dev/stderr: " + errnoText(errno));
      return r;
    }
    if (n == 0) {
      r.err = Error::New("write /dev/stderr: short write");
      return r;
    }
    r.n += static_cast<int>(n);
    s.remove_prefix(static_cast<size_t>(n));
  }
  return r;
}

Queue<bool>& flushRequests() {
  static auto* q = new Queue<bool>(1);
  return *q;
}

}  // namespace

std::string errnoText(int err) {
  char buf[128];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

logsink::EmitResult stderrSink::Emit(const logsink::Meta&,
                                     std::string_view line) {
  std::lock_guard lock(mu_);
  const int fd = w_ < 0 ? STDERR_FILENO : w_;
  if (status_width_ > 0) {
    // Blanks rather than a terminal's erase sequence: any terminal that
    // knows a carriage return clears the line this way.
    std::string clear = "\r";
    clear.append(status_width_, ' ');
    clear += '\r';
    (void)writeFull(fd, clear);
    status_width_ = 0;
  }
  logsink::EmitResult prefix = writeFull(fd, kPrefix);  // error ignored
  logsink::EmitResult r = writeFull(fd, line);
  r.n += prefix.n;
  return r;
}

void stderrSink::ShowStatus(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string draw = "\r";
  draw += text;
  if (status_width_ > text.size()) {
    draw.append(status_width_ - text.size(), ' ');
  }
  // One write, so that the line is never seen half drawn.
  (void)writeFull(w_ < 0 ? STDERR_FILENO : w_, draw);
  status_width_ = std::max(status_width_, text.size());
}

void stderrSink::EndStatus() {
  std::lock_guard lock(mu_);
  if (status_width_ == 0) return;
  (void)writeFull(w_ < 0 ? STDERR_FILENO : w_, "\n");
  status_width_ = 0;
}

void FileSink::Flush() {
  // No log files are ever opened; taking the lock orders this flush after
  // any write in progress.
  std::lock_guard lock(mu_);
}

stderrSink& stderrSinkInstance() {
  static auto* s = new stderrSink;
  return *s;
}

FileSink& fileSinkInstance() {
  static auto* s = new FileSink;
  return *s;
}

}  // namespace base::log::internal

namespace base::log {

void ShowStatus(std::string_view text) {
  internal::stderrSinkInstance().ShowStatus(text);
}

void EndStatus() { internal::stderrSinkInstance().EndStatus(); }

}  // namespace base::log

namespace base::log::internal {

void requestFileFlush() { flushRequests().TryPut(true); }

void startFileFlushTask() {
  Queue<bool> requests = flushRequests();
  // Runs for the life of the process and never holds up its exit.
  std::thread([requests] {
    for (;;) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      requests.Take(ctx.Done());
      cancel();
      fileSinkInstance().Flush();
    }
  }).detach();
}

}  // namespace base::log::internal
