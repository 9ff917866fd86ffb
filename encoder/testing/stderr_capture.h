// Collects what the process writes to standard error while it lives, for
// tests that check the log lines of code they run in-process.
#ifndef ENCODER_TESTING_STDERR_CAPTURE_H_
#define ENCODER_TESTING_STDERR_CAPTURE_H_

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace encoder::fixtures {

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    char tmpl[] = "/tmp/oxl_stderr_XXXXXX";
    file_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    ::dup2(file_, 2);
  }
  ~StderrCapture() { Stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns what was written; later calls
  // return the same text.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      ::lseek(file_, 0, SEEK_SET);
      char buf[4096];
      for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;)
        text_.append(buf, static_cast<size_t>(n));
      ::close(file_);
    }
    return text_;
  }

 private:
  int saved_ = -1, file_ = -1;
  std::string text_;
};

}  // namespace encoder::fixtures

#endif  // ENCODER_TESTING_STDERR_CAPTURE_H_
