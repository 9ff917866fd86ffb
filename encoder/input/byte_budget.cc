/*
 * Counts bytes under one mutex. Release and AllowOver wake those asleep in WaitForRoom; Add only
 * raises the count, so it wakes nobody.
 */
#include "encoder/input/byte_budget.h"

namespace encoder {

void ByteBudget::Add(size_t n) {
  base::MutexLock lock(mu_);
  held_ += n;
}

void ByteBudget::Release(size_t n) {
  base::MutexLock lock(mu_);
  // Clamped: releasing 10 with 4 held leaves 0 instead of wrapping round.
  held_ -= n < held_ ? n : held_;
  lock.Unlock();
  changed_.notify_all();
}

size_t ByteBudget::held() const {
  base::MutexLock lock(mu_);
  return held_;
}

bool ByteBudget::Full() const {
  base::MutexLock lock(mu_);
  return held_ > limit_;
}

bool ByteBudget::WaitForRoom(const base::Signal& stop) const {
  base::Watch wake = stop.OnClose([this] {
    // Locked so the wake cannot fall between a waiter's test and its sleep.
    base::MutexLock lock(mu_);
    changed_.notify_all();
  });
  base::MutexLock lock(mu_);
  lock.Wait(changed_, [&]() REQUIRES(mu_) {
    return held_ <= limit_ || over_ || stop.Closed();
  });
  return (held_ <= limit_ || over_) && !stop.Closed();
}

void ByteBudget::AllowOver(bool allow) {
  base::MutexLock lock(mu_);
  if (over_ == allow) return;
  over_ = allow;
  lock.Unlock();
  changed_.notify_all();
}

}  // namespace encoder
