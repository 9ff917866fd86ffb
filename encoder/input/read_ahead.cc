/*
 * Moves images from a queue to a list on a thread of its own, counting each against the shared
 * budget until Take hands it out, in order of arrival.
 */
#include "encoder/input/read_ahead.h"

#include <utility>

#include "base/log/log.h"

namespace encoder {

ReadAhead::ReadAhead(base::Queue<ByteView> images, base::Signal stop,
                     std::shared_ptr<ByteBudget> budget)
    : budget_(std::move(budget)) {
  task_ = std::thread([this, images = std::move(images),
                       stop = std::move(stop)] { hold(images, stop); });
}

// Waits for hold to return, which takes the end of `images` or a closed `stop`.
ReadAhead::~ReadAhead() { task_.join(); }

void ReadAhead::hold(base::Queue<ByteView> images, base::Signal stop) {
  bool warned = false;
  while (std::optional<ByteView> image = images.Take(stop)) {
    if (budget_->Full() && !warned) {
      warned = true;
      base::log::Warningf(
          "webm encoder: %d MiB of input wait for the browser; the input is "
          "read more slowly, so later frames' times may be late",
          static_cast<int64_t>(budget_->limit() >> 20));
    }
    if (!budget_->WaitForRoom(stop)) break;
    // Counted before Take can see the image: a Release that came first would be clamped, leaving
    // the count too high.
    budget_->Add(image->held());
    base::MutexLock lock(mu_);
    held_.push_back(*std::move(image));
    lock.Unlock();
    changed_.notify_all();
  }
  base::MutexLock lock(mu_);
  ended_ = true;
  lock.Unlock();
  changed_.notify_all();
}

std::optional<ByteView> ReadAhead::Take(const base::Signal& halt) {
  base::Watch wake = halt.OnClose([this] {
    base::MutexLock lock(mu_);
    changed_.notify_all();
  });
  base::MutexLock lock(mu_);
  lock.Wait(changed_, [&]() REQUIRES(mu_) {
    return !held_.empty() || ended_ || halt.Closed();
  });
  // After the end, images still held are handed out first; a closed `halt` returns nothing even if
  // some are left.
  if (held_.empty() || halt.Closed()) return std::nullopt;
  ByteView image = std::move(held_.front());
  held_.pop_front();
  lock.Unlock();
  budget_->Release(image.held());
  return image;
}

}  // namespace encoder
