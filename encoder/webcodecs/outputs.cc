/*
 * Carries the muxer's bytes to a spool or to a file. The file output queues each write and lets
 * its own thread do the slow part; one mutex guards the queue, the count of waiting bytes and the
 * first error, and one condition variable wakes both that thread and whoever waits in Flush.
 */
#include "encoder/webcodecs/outputs.h"

#include <utility>

namespace encoder::webcodecs {

base::Error SpoolOutput::Write(std::string_view bytes) {
  spool_.Put(Chunk(bytes));
  return {};
}

base::Error SpoolOutput::WriteAt(int64_t, std::string_view) {
  return base::Error::New("output is not seekable");
}

FileOutput::FileOutput(int fd, std::atomic<int64_t>& written)
    : file_(fd), written_(written) {
  task_ = std::thread([this] { writeOut(); });
}

FileOutput::~FileOutput() {
  {
    base::MutexLock lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  task_.join();
}

base::Error FileOutput::Write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  if (err_) return err_;
  waiting_ += bytes.size();
  chunks_.emplace_back(bytes);
  lock.Unlock();
  changed_.notify_all();
  return {};
}

base::Error FileOutput::WriteAt(int64_t pos, std::string_view bytes) {
  // Once this returns without error the queue is empty and the thread idle, so the rewrite finds
  // its bytes already in the file.
  if (base::Error err = Flush()) return err;
  return file_.WriteAt(pos, bytes);
}

size_t FileOutput::Waiting() const {
  base::MutexLock lock(mu_);
  return waiting_;
}

void FileOutput::OnWritten(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  on_written_ = std::move(fn);
}

base::Error FileOutput::Flush() {
  base::MutexLock lock(mu_);
  lock.Wait(changed_, [&]() REQUIRES(mu_) { return waiting_ == 0 || err_; });
  return err_;
}

void FileOutput::writeOut() {
  base::MutexLock lock(mu_);
  for (;;) {
    lock.Wait(changed_,
              [&]() REQUIRES(mu_) { return !chunks_.empty() || closing_; });
    // Reached with an empty queue only when closing, so whatever was queued before the destructor
    // is handled first.
    if (chunks_.empty()) return;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    lock.Unlock();
    // After a failure nothing more is queued, so no write follows one.
    base::Error err = file_.Write(chunk);
    if (!err) {
      written_.fetch_add(static_cast<int64_t>(chunk.size()),
                         std::memory_order_relaxed);
    }
    lock.Lock();
    // Subtracted only after the write, so Flush cannot return while a chunk is still on its way.
    // If chunks of 10, 20 and 30 bytes wait and the first fails, the count goes from 60 to 50 here
    // and to 0 below.
    waiting_ -= chunk.size();
    if (err && !err_) {
      // What waits cannot follow a gap: it is dropped, later writes fail.
      err_ = err;
      for (const std::string& c : chunks_) waiting_ -= c.size();
      chunks_.clear();
    }
    changed_.notify_all();
    if (on_written_) {
      // Copied and called without the lock, since the callback may call Waiting(), which takes the
      // same mutex.
      std::function<void()> fn = on_written_;
      lock.Unlock();
      fn();
      lock.Lock();
    }
  }
}

}  // namespace encoder::webcodecs
