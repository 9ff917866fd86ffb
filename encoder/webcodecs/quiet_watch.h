// The watch on the page while the run waits for it. It reports the page
// lost when the tab is gone (its renderer crashed), or when the page asked
// for no frame and sent no chunk for kPageQuietLimit while it had work:
// frames waited for it, or the input was over, and its output had room. A
// frozen page is lost as a crashed one is: a lone browser's loss fails the
// run, a pool's costs the segments it held.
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
  // How a lost page is told: `tell` is false once the run's context has
  // ended (an interrupt), when the loss is no news.
  using Report = std::function<void(const base::Error& err, bool tell)>;
  // `excused`: the page has nothing to do through no fault of its own (it
  // waits for input, or its output for a slow reader). `ctx` is the run's.
  QuietWatch(const PageSession& session, Activity& activity,
             std::function<bool()> excused, Report report, base::Context ctx);
  ~QuietWatch();
  QuietWatch(const QuietWatch&) = delete;
  QuietWatch& operator=(const QuietWatch&) = delete;

 private:
  void watch();

  const PageSession& session_;
  Activity& activity_;
  const std::function<bool()> excused_;
  const Report report_;
  const base::Context ctx_;
  base::Signal stop_;
  std::thread task_;
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_QUIET_WATCH_H_
