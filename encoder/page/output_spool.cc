/*
 * Moves chunks from an unbounded deque into the bounded chunk queue on one thread, which waits for
 * the writer without holding the lock. One condition variable serves both that loop and
 * WaitAtMost, so every change notifies all waiters.
 */
#include "encoder/page/output_spool.h"

#include <utility>

namespace encoder {

OutputSpool::OutputSpool(base::Queue<Chunk> out, base::Signal writer_done)
    : out_(std::move(out)), writer_done_(std::move(writer_done)) {
  task_ = std::thread([this] { forward(); });
}

OutputSpool::~OutputSpool() {
  // Close drops nothing, so the join lasts until the writer has taken what remains or writer_done
  // closes.
  Close();
  task_.join();
}

void OutputSpool::Put(Chunk chunk) {
  base::MutexLock lock(mu_);
  if (closed_ || chunk.empty()) return;
  bytes_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  lock.Unlock();
  changed_.notify_all();
}

void OutputSpool::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  lock.Unlock();
  changed_.notify_all();
}

size_t OutputSpool::Waiting() const {
  base::MutexLock lock(mu_);
  return bytes_;
}

bool OutputSpool::WaitAtMost(size_t limit, const base::Signal& stop) const {
  base::Watch wake = stop.OnClose([this] {
    base::MutexLock lock(mu_);
    changed_.notify_all();
  });
  base::MutexLock lock(mu_);
  lock.Wait(changed_,
            [&]() REQUIRES(mu_) { return bytes_ <= limit || stop.Closed(); });
  return bytes_ <= limit;
}

void OutputSpool::OnTaken(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  on_taken_ = std::move(fn);
}

void OutputSpool::forward() {
  for (;;) {
    base::MutexLock lock(mu_);
    lock.Wait(changed_,
              [&]() REQUIRES(mu_) { return !chunks_.empty() || closed_; });
    // Empty here means closed too, so chunks put before Close go out first.
    if (chunks_.empty()) break;
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    const size_t n = chunk.size();
    lock.Unlock();
    // Waits for the writer as a blocking write would, as long as it runs.
    const bool taken = out_.Put(std::move(chunk), writer_done_);
    lock.Lock();
    // A chunk counts until the queue accepts it: of four 10-byte chunks, one accepted leaves 30.
    bytes_ -= n;
    if (!taken) {
      // Nobody reads any more: what waits is dropped, later puts too.
      closed_ = true;
      chunks_.clear();
      bytes_ = 0;
    }
    // Copied under the lock but called after its release, so the callback can call Waiting()
    // without deadlock.
    std::function<void()> fn = on_taken_;
    lock.Unlock();
    changed_.notify_all();
    if (fn) fn();
  }
  out_.Close();
}

}  // namespace encoder
