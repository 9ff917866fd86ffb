// One limit on the bytes a run holds of its input and of its encoded output
// before it is written: the images read ahead of the browser, the frames
// waiting for the page, and the encoded segments waiting for those before
// them. Each holder counts what it takes in and lets go; one that brings
// more in (the input's reader, the engine's feeder) first waits for room.
// Thread-safe.
#ifndef ENCODER_INPUT_BYTE_BUDGET_H_
#define ENCODER_INPUT_BYTE_BUDGET_H_

#include <condition_variable>
#include <cstddef>

#include "base/task/signal.h"
#include "base/task/thread_annotations.h"

namespace encoder {

// 512 MiB: a minute of 1080p screencast PNGs at 30 a second, or about 17 s
// of testsrc2-like ones.
inline constexpr size_t kRunBudgetBytes = size_t{512} << 20;

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit = kRunBudgetBytes) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Counts `n` more bytes held; never waits.
  void Add(size_t n);
  // `n` of the bytes counted are let go.
  void Release(size_t n);

  size_t held() const;
  size_t limit() const { return limit_; }
  // More than the limit is held. At the limit one more item is let in, so
  // that an item larger than the whole budget still passes, alone.
  bool Full() const;
  // Waits until the budget is not full, or reading past it is allowed
  // (true), or `stop` closes (false).
  bool WaitForRoom(const base::Signal& stop) const;
  // While allowed, the reading may go past the budget: for the frames of
  // the one segment that, once whole, lets go of what is held.
  void AllowOver(bool allow);

 private:
  const size_t limit_;
  mutable base::Mutex mu_;
  mutable std::condition_variable changed_;
  size_t held_ GUARDED_BY(mu_) = 0;
  bool over_ GUARDED_BY(mu_) = false;
};

}  // namespace encoder

#endif  // ENCODER_INPUT_BYTE_BUDGET_H_
