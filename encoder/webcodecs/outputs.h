// Where the muxer's stream goes, and how much of it still waits to be
// written: while too much waits, the frame server holds the page back, as a
// blocking write would hold back a writer.
#ifndef ENCODER_WEBCODECS_OUTPUTS_H_
#define ENCODER_WEBCODECS_OUTPUTS_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/task/error.h"
#include "base/task/thread_annotations.h"
#include "encoder/page/output_spool.h"
#include "encoder/webm/muxer.h"

namespace encoder::webcodecs {

// Written by the muxing task only; Waiting() is read from any thread.
class MuxOutput : public webm::Output {
 public:
  // Bytes given to Write and not yet out.
  virtual size_t Waiting() const = 0;
  // Waits until everything given so far is out; the first error of a write.
  virtual base::Error Flush() = 0;
  // Called, on the output's own task, each time bytes went out: what was
  // held back for Waiting() may go on.
  virtual void OnWritten(std::function<void()> fn) = 0;
};

// A live stream: the bytes go to the run's writer through the spool, which
// never waits.
class SpoolOutput final : public MuxOutput {
 public:
  explicit SpoolOutput(OutputSpool& spool) : spool_(spool) {}
  base::Error Write(std::string_view bytes) override;
  bool Seekable() const override { return false; }
  base::Error WriteAt(int64_t, std::string_view) override;
  size_t Waiting() const override { return spool_.Waiting(); }
  base::Error Flush() override { return {}; }
  void OnWritten(std::function<void()> fn) override {
    spool_.OnTaken(std::move(fn));
  }

 private:
  OutputSpool& spool_;
};

// A regular file, written by a task of its own: a slow disk holds the page
// back (through Waiting) instead of the muxing task, behind which the tab's
// messages would pile up. A rewrite waits for the writes before it. Counts
// the bytes written, rewrites aside, into `written`.
class FileOutput final : public MuxOutput {
 public:
  FileOutput(int fd, std::atomic<int64_t>& written);
  // Writes what waits, then ends the task.
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // Fails with the first error of an earlier write, if any.
  base::Error Write(std::string_view bytes) override;
  bool Seekable() const override { return file_.Seekable(); }
  base::Error WriteAt(int64_t pos, std::string_view bytes) override;
  size_t Waiting() const override;
  base::Error Flush() override;
  void OnWritten(std::function<void()> fn) override;

 private:
  void writeOut();

  webm::FdOutput file_;
  std::atomic<int64_t>& written_;
  mutable base::Mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<std::string> chunks_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;  // also counts the chunk being written
  base::Error err_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  std::function<void()> on_written_ GUARDED_BY(mu_);
  std::thread task_;
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_OUTPUTS_H_
