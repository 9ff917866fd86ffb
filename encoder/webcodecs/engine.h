// One run of the WebCodecs engine: everything it holds beside the frame
// queue and the run's writer. The frame store and the byte budget, the
// output (a live stream through the spool, or a file), the frame server,
// the muxing task, and the browsers (pool.h): one, or a pool whose tabs
// share the segments.
//
// Threads: made by EncodeWebCodecs on the run's thread, then driven by the
// run loop's thread through the steps below, in order. Its rooms run tasks
// of their own (see their headers); it owns them all.
//
// Teardown, the destructor: the browsers (the pool's End, which ends the
// muxing task's messages), the muxing task (which finishes the stream with
// what was written), the output (a file's last bytes), the spool (which
// hands what it holds to the run's writer and then ends it), and last the
// frame server.
#ifndef ENCODER_WEBCODECS_ENGINE_H_
#define ENCODER_WEBCODECS_ENGINE_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "base/task/signal.h"
#include "encoder/input/byte_budget.h"
#include "encoder/input/frame.h"
#include "encoder/page/encoding.h"
#include "encoder/page/output_spool.h"
#include "encoder/webcodecs/activity.h"
#include "encoder/webcodecs/audio_feed.h"
#include "encoder/webcodecs/encode_webcodecs.h"
#include "encoder/webcodecs/failure.h"
#include "encoder/webcodecs/frame_server.h"
#include "encoder/webcodecs/frame_store.h"
#include "encoder/webcodecs/mux_task.h"
#include "encoder/webcodecs/outputs.h"
#include "encoder/webcodecs/pool.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder::webcodecs {

// How long an interrupted run waits for the pages to finish what they were
// given before it ends with what was written: within this and the
// teardown's own bounds the process ends, the file finished.
inline constexpr std::chrono::seconds kInterruptGrace{3};

class Engine {
 public:
  // Sets the run up on a hidden tab of `browser`; `enc` is the seam to the
  // run, whose chunk queue the engine's output feeds.
  static base::Result<std::unique_ptr<Engine>> Open(
      const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
      const std::string& browser_addr, const WebCodecsOptions& options,
      const WebMEncoding& enc);
  // Sets the run up on a pool: each address is dialed and gets a hidden tab,
  // side by side. Returns once one tab is set up; the others join as they
  // come, and one that cannot serve is left out with a warning. Fails when
  // none can serve.
  static base::Result<std::unique_ptr<Engine>> OpenPool(
      const base::Context& ctx, const std::vector<std::string>& addrs,
      const WebCodecsOptions& options, const WebMEncoding& enc);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closed when the run failed, or when the input was cut at a frame that
  // could not be sent: reading stops.
  base::Signal Stopped() const { return stopped_; }
  // Starts the page on the first frame, which decides the video's size and
  // whether it has alpha; a failure is reported (and false). A pool starts
  // with its first tab that is ready.
  bool StartPage(const base::Context& ctx, FrameRecord first);
  // Moves frames into the store as the pages need them, within the byte
  // budget, until the queue ends (true) or `halt` closes (false).
  bool Feed(base::Queue<FrameRecord>& frames, const base::Signal& halt);
  // The input is over, or cut short: the pages finish what they were given.
  void EndInput();
  // Waits for the last segment: true once the muxing task ended on its
  // own, false after a failure, a timeout, or kInterruptGrace after `ctx`
  // (the run's, as for StartPage) ended.
  bool WaitForPage(const base::Context& ctx);
  // Whether the stream is whole: every frame fed is in the video. Tells
  // the run the frames a live stream carries.
  bool Whole(bool fed_all, const FrameCount& frames_sent) const;

 private:
  Engine(const WebCodecsOptions& options, const WebMEncoding& enc, bool spread);
  Pool::Run poolRun();
  PageConfig pageConfig(const FrameRecord& first) const;
  size_t framesAhead() const;
  void onCut(int64_t index, int64_t segment, const base::Error& err);
  // What the reading and the parked requests wait on changed.
  void changed();

  const WebCodecsOptions options_;
  const bool live_;
  std::shared_ptr<VideoProgress> progress_;
  RunFailure failure_;
  base::Signal stopped_;  // failure_ or a cut
  std::atomic<bool> cut_{false};
  std::atomic<bool> input_over_{false};
  std::atomic<bool> said_over_{false};  // the budget was passed, said once
  Activity activity_;
  std::shared_ptr<ByteBudget> budget_;
  FrameStore store_;
  std::unique_ptr<AudioFeed> audio_;  // the run's sound, if it has one
  std::unique_ptr<FrameServer> server_;
  std::unique_ptr<OutputSpool> spool_;
  std::unique_ptr<MuxOutput> output_;
  base::Queue<Payload> mux_in_;
  std::unique_ptr<MuxTask> mux_;
  base::Watch stop_on_failure_;
  std::unique_ptr<Pool> pool_;  // the browsers
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_ENGINE_H_
