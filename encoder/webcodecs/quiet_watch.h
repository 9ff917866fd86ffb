// The watch on the page while the run waits for it. It fails the run when
// the tab is gone (its renderer crashed), or when the page asked for no
// frame and sent no chunk for kPageQuietLimit while it had work: frames
// waited for it, or the input was over, and its output had room. A frozen
// page ends the run as a crashed one does.
//
// Threads: a task of its own, from construction to destruction, which
// stops and joins it; `excused` and the session are called on it.
#ifndef ENCODER_WEBCODECS_QUIET_WATCH_H_
#define ENCODER_WEBCODECS_QUIET_WATCH_H_

#include <chrono>
#include <functional>
#include <thread>

#include "base/task/context.h"
#include "base/task/signal.h"
#include "encoder/webcodecs/activity.h"
#include "encoder/webcodecs/failure.h"
#include "encoder/webcodecs/page_session.h"

namespace encoder::webcodecs {

inline constexpr std::chrono::seconds kPageQuietLimit{30};

class QuietWatch {
 public:
  // `excused`: the page has nothing to do through no fault of its own (it
  // waits for input, or its output for a slow reader). `ctx` is the run's:
  // once it has ended (an interrupt) a lost tab is not told.
  QuietWatch(const PageSession& session, Activity& activity,
             std::function<bool()> excused, RunFailure& failure,
             base::Context ctx);
  ~QuietWatch();
  QuietWatch(const QuietWatch&) = delete;
  QuietWatch& operator=(const QuietWatch&) = delete;

 private:
  void watch();

  const PageSession& session_;
  Activity& activity_;
  const std::function<bool()> excused_;
  RunFailure& failure_;
  const base::Context ctx_;
  base::Signal stop_;
  std::thread task_;
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_QUIET_WATCH_H_
