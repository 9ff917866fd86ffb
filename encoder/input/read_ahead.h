// Reads the input on as images come, whoever takes them: for arrival
// times, an image must be read when it arrives, also while the browser
// starts or the page is held back. What it holds counts against the run's
// byte budget; while that is full the reading waits, and it says once that
// later times may be late.
#ifndef ENCODER_INPUT_READ_AHEAD_H_
#define ENCODER_INPUT_READ_AHEAD_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "base/task/queue.h"
#include "base/task/signal.h"
#include "base/task/thread_annotations.h"
#include "encoder/input/byte_budget.h"
#include "encoder/input/frame.h"

namespace encoder {

class ReadAhead {
 public:
  // Starts the task that moves `images` into the hold until they end or
  // `stop` closes.
  ReadAhead(base::Queue<ByteView> images, base::Signal stop,
            std::shared_ptr<ByteBudget> budget);
  ~ReadAhead();  // waits for the task, which `stop` or the images end
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next image; nullopt at the end of the images, or when `halt`
  // closes first.
  std::optional<ByteView> Take(const base::Signal& halt);

 private:
  void hold(base::Queue<ByteView> images, base::Signal stop);

  const std::shared_ptr<ByteBudget> budget_;
  base::Mutex mu_;
  std::condition_variable changed_;
  std::deque<ByteView> held_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::thread task_;
};

}  // namespace encoder

#endif  // ENCODER_INPUT_READ_AHEAD_H_
