// The seam between the run and an engine: frames go in through the frame
// queue, WebM bytes come out through the chunk queue.
#ifndef ENCODER_PAGE_ENCODING_H_
#define ENCODER_PAGE_ENCODING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/task/queue.h"
#include "base/task/signal.h"

namespace encoder {

using Chunk = std::string;  // bytes of the WebM stream

// The frame queue between the run's pump and the engine.
inline constexpr size_t kFrameQueueCapacity = 10;

// What an engine's successful set-up hands back: the chunk queue to drain
// until it is closed, and the engine's task, whose end means the tab is torn
// down. `complete` closes when the frame queue has ended, every frame taken
// from it reached the page and the stream is whole, so that the caller can
// tell a whole stream from one the engine gave up on after the input had
// already been queued. `frames_sent` counts the frames the page accepted; it
// is final once `engine` has ended.
using FrameCount = std::shared_ptr<std::atomic<int64_t>>;
// What an engine tells of the video as it goes, for the status line: the
// time of the last frame written (the WebCodecs engine's own clock) and,
// where the engine writes the output itself instead of through `chunks`,
// its frames and bytes. -1: not told; the run counts what its writer saw.
struct VideoProgress {
  std::atomic<int64_t> time_us{-1};
  std::atomic<int64_t> frames{-1};
  std::atomic<int64_t> bytes{-1};
  // A pool: its browsers, and how many of them are working.
  std::atomic<int64_t> browsers{-1};
  std::atomic<int64_t> browsers_working{-1};
};
// `writer_done` is closed by the run's writer when it ends, so that the
// engine stops waiting for a reader that is gone.
struct WebMEncoding {
  base::Queue<Chunk> chunks{1};
  base::Signal complete;
  base::Signal writer_done;
  FrameCount frames_sent = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<VideoProgress> progress = std::make_shared<VideoProgress>();
  // The chunks are the page recorder's own live WebM, which the writer makes
  // seekable when the output is a file it can write back.
  bool recording = false;
  std::thread engine;
};

}  // namespace encoder

#endif  // ENCODER_PAGE_ENCODING_H_
