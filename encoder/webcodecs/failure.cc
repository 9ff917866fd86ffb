/*
 * Lets one of several racing reporters through under a mutex, then logs and closes the signal
 * unlocked.
 */
#include "encoder/webcodecs/failure.h"

#include "base/log/log.h"

namespace encoder::webcodecs {

void RunFailure::Report(const base::Error& err, bool log) {
  {
    std::lock_guard lock(mu_);
    if (reported_) return;
    reported_ = true;
  }
  // Logged before Failed() closes, so the reason precedes whatever the woken waiters log.
  if (log) base::log::Errorf("webm encoder: %v", err);
  failed_.Close();
}

}  // namespace encoder::webcodecs
