// When the page last did something: asked for a frame or a segment, or
// sent a message. The frame server and the muxing task touch it from their
// threads; the quiet-page watch reads it.
#ifndef ENCODER_WEBCODECS_ACTIVITY_H_
#define ENCODER_WEBCODECS_ACTIVITY_H_

#include <atomic>
#include <chrono>

namespace encoder::webcodecs {

class Activity {
 public:
  using Clock = std::chrono::steady_clock;
  void Touch() { at_.store(Clock::now().time_since_epoch().count()); }
  Clock::duration Quiet() const {
    return Clock::now() - Clock::time_point(Clock::duration(at_.load()));
  }

 private:
  std::atomic<Clock::rep> at_{Clock::now().time_since_epoch().count()};
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_ACTIVITY_H_
