// One run of the encoder: obtain the browser, connect, split standard input
// into frames, feed them to the encoding tab and write the WebM stream out.
// The operations it calls are parameters so that the wiring can be tested
// with stand-ins.
#ifndef ENCODER_RUN_H_
#define ENCODER_RUN_H_

#include <functional>
#include <memory>
#include <string>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "base/task/signal.h"
#include "encoder/encode_webm.h"
#include "encoder/frame.h"
#include "encoder/launcher.h"
#include "encoder/png_split.h"
#include "encoder/webm_frames.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

using HolderPtr = std::shared_ptr<brpclient::Holder>;

struct RunDeps {
  std::function<base::Result<LaunchedBrowser>()> launch;
  std::function<base::Result<HolderPtr>(const base::Context&,
                                        const std::string& addr)>
      new_holder;
  std::function<base::Result<WebMEncoding>(
      const base::Context&, HolderPtr, const std::string& addr,
      base::Queue<FrameRecord> frames)>
      encode;
  std::function<void(const HolderPtr&)> close_holder;
};

struct RunIO {
  std::string browser_ws_url;  // OXL_BROWSER_WS_URL; empty: launch
  std::unique_ptr<ByteReader> input;
  int output_fd = 1;
  base::Signal interrupt;  // closed when the user asks the run to stop
};

enum class RunOutcome {
  kCompleted,    // every frame went to the recorder (or the output closed)
  kFailed,       // set-up failed, the recorder ended before the input, or
                 // writing the output failed other than by its closing
  kInterrupted,  // `interrupt` closed
};

// Called with the browser's pid right after a launch, so that an emergency
// exit can still kill it.
using LaunchObserver = std::function<void(pid_t)>;

RunOutcome Run(const RunDeps& deps, RunIO io,
               const LaunchObserver& on_launch = nullptr);

// Writes every chunk whole to fd until the queue ends or a write fails,
// then closes `done`. A non-blocking fd that is full is waited for. Returns
// the errno of the write that failed, or 0. Every chunk written whole also
// passes through `frames`, when given.
int WriteChunks(const base::Queue<Chunk>& chunks, int fd,
                const base::Signal& done, WebMFrameCounter* frames = nullptr);

}  // namespace encoder

#endif  // ENCODER_RUN_H_
