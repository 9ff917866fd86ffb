/*
 * One thread polls the page every 100 ms and ends after a single report or when stopped; a failed
 * session is checked before the excuse, so even an excused page is reported gone.
 */
#include "encoder/webcodecs/quiet_watch.h"

#include <utility>

namespace encoder::webcodecs {

QuietWatch::QuietWatch(const PageSession& session, Activity& activity,
                       std::function<bool()> excused, Report report,
                       base::Context ctx)
    : session_(session),
      activity_(activity),
      excused_(std::move(excused)),
      report_(std::move(report)),
      ctx_(std::move(ctx)) {
  task_ = std::thread([this] { watch(); });
}

QuietWatch::~QuietWatch() {
  // Closed before the join, which would otherwise wait for as long as the page stays healthy.
  stop_.Close();
  task_.join();
}

void QuietWatch::watch() {
  while (!stop_.WaitFor(std::chrono::milliseconds(100))) {
    if (base::Error err = session_.Failure()) {
      // Nothing more comes from it.
      report_(base::Wrap("the page is gone", err), !ctx_.Done().Closed());
      return;
    }
    if (excused_()) {
      // Restarts the quiet time: after 60 s excused, the page still has the full 30 s.
      activity_.Touch();
      continue;
    }
    if (activity_.Quiet() > kPageQuietLimit) {
      report_(base::Error::New(
                  "the page asked for no frame and sent no chunk for " +
                  std::to_string(kPageQuietLimit.count()) + " s"),
              true);
      return;
    }
  }
}

}  // namespace encoder::webcodecs
