// Sets up the hidden encoding tab and starts the recorder loop on it.
#ifndef ENCODER_ENCODE_WEBM_H_
#define ENCODER_ENCODE_WEBM_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "encoder/input/frame.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

using Chunk = std::string;  // bytes of the WebM stream
inline constexpr size_t kFrameQueueCapacity = 10;

// Each call that sets the tab up (the recorder script's evaluation
// included) gets this long; no healthy browser comes near it, and a set-up
// past it fails like any other.
inline constexpr std::chrono::seconds kSetUpCallTimeout{10};

// The tab's connection fails with this when its renderer crashes.
inline constexpr char kTabCrashedEvent[] = "Inspector.targetCrashed";
base::Error TabCrashedError();

// The last step of a tab's teardown, in this order: the browser closes the
// tab (bounded like the other teardown steps), then the tab's connection is
// closed, when there is one.
void closeTab(brpclient::Holder& browser, const std::string& target_id,
              const std::shared_ptr<brpclient::Holder>& tab);

// Runs one set-up call under its own deadline, a child of `ctx`.
template <class Call>
auto Bounded(const base::Context& ctx, Call&& call) {
  auto [bounded, release] = base::WithTimeout(ctx, kSetUpCallTimeout);
  auto result = call(bounded);
  release();
  return result;
}

// What a successful set-up hands back: the chunk queue to drain until it is
// closed, and the recorder loop's task, whose end means the tab is torn down.
// `complete` closes when the frame queue has ended, every frame taken from it
// reached the page and the final chunk arrived, so that the caller can tell
// a whole stream from one the recorder gave up on after the input had
// already been queued. `frames_sent` counts the frames the page accepted
// (addFrame calls that succeeded); it is final once `recorder` has ended.
using FrameCount = std::shared_ptr<std::atomic<int64_t>>;
struct WebMEncoding {
  base::Queue<Chunk> chunks{1};
  base::Signal complete;
  FrameCount frames_sent = std::make_shared<std::atomic<int64_t>>(0);
  std::thread recorder;
};

base::Result<WebMEncoding> EncodeWebM(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, base::Queue<FrameRecord> frames,
    int64_t bitrate = 0);  // bits per second for the recorder; 0: its own

}  // namespace encoder

#endif  // ENCODER_ENCODE_WEBM_H_
