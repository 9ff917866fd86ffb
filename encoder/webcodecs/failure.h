// How the run failed, told once. The rooms that can fail the run (the
// muxing task, the quiet-page watch, the page's start) report here, from
// their own threads; the run loop stops feeding and waiting on Failed().
#ifndef ENCODER_WEBCODECS_FAILURE_H_
#define ENCODER_WEBCODECS_FAILURE_H_

#include <mutex>

#include "base/task/error.h"
#include "base/task/signal.h"

namespace encoder::webcodecs {

class RunFailure {
 public:
  // The first report is the run's failure: logged as "webm encoder: <err>"
  // unless `log` is false (the reason is known already), and Failed()
  // closes. Later reports change nothing.
  void Report(const base::Error& err, bool log = true);
  const base::Signal& Failed() const { return failed_; }

 private:
  std::mutex mu_;
  bool reported_ = false;
  base::Signal failed_;
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_FAILURE_H_
