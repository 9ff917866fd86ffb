// Encoded output on its way to the run's writer. Putting never waits: a
// slow reader must not hold up whoever reads the tab's connection, or its
// replies would stall behind the chunks and the browser would drop the
// connection. The spool counts what waits instead, so that the engine can
// hold its page back and its deadlines can tell a slow reader from a
// browser that stopped.
#ifndef ENCODER_PAGE_OUTPUT_SPOOL_H_
#define ENCODER_PAGE_OUTPUT_SPOOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "base/task/queue.h"
#include "base/task/signal.h"
#include "base/task/thread_annotations.h"
#include "encoder/page/encoding.h"

namespace encoder {

class OutputSpool {
 public:
  // Starts the task that forwards the chunks, in order, to `out`, and
  // closes `out` after the last one once Close was called. When
  // `writer_done` closes the writer takes no more, and what waits is
  // dropped.
  OutputSpool(base::Queue<Chunk> out, base::Signal writer_done);
  // Closes the spool if need be and waits for the forwarding task.
  ~OutputSpool();
  OutputSpool(const OutputSpool&) = delete;
  OutputSpool& operator=(const OutputSpool&) = delete;

  void Put(Chunk chunk);
  // The producer's end; later puts are dropped.
  void Close();

  // Bytes put and not yet taken by the writer.
  size_t Waiting() const;
  // Waits until at most `limit` bytes wait, or `stop` closes (false).
  bool WaitAtMost(size_t limit, const base::Signal& stop) const;
  // Called, on the forwarding task, each time the writer took a chunk.
  void OnTaken(std::function<void()> fn);

 private:
  void forward();

  base::Queue<Chunk> out_;
  base::Signal writer_done_;
  mutable base::Mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Chunk> chunks_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> on_taken_ GUARDED_BY(mu_);
  std::thread task_;
};

}  // namespace encoder

#endif  // ENCODER_PAGE_OUTPUT_SPOOL_H_
