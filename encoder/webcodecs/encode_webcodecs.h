// The WebCodecs engine: the hidden tab is navigated to an https page that
// the encoder serves itself through the Fetch domain (a secure context,
// where the page's VideoEncoder exists). The page pulls each frame from the
// same address, encodes key-frame segments side by side, and the chunks
// come back through a binding to be muxed into WebM here, in order.
//
// The rooms, each with its own header: the run (engine.h) owns the frame
// store (frame_store.h) and the frame server (frame_server.h), the output
// (outputs.h), the muxing task (mux_task.h), the page session on the tab
// (page_session.h, the page itself in page/ and page_script.h) and the
// quiet-page watch (quiet_watch.h). Its threads are in the map at the top of
// encoder/run.h.
#ifndef ENCODER_WEBCODECS_ENCODE_WEBCODECS_H_
#define ENCODER_WEBCODECS_ENCODE_WEBCODECS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "encoder/audio/audio_source.h"
#include "encoder/input/byte_budget.h"
#include "encoder/input/frame.h"
#include "encoder/page/encoding.h"
#include "encoder/settings.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder::webcodecs {

struct WebCodecsOptions {
  // Frame i at i / rate; unset: each frame at the time it was read.
  std::optional<FrameRate> rate;
  int64_t bitrate = kWebCodecsDefaultBitrate;
  // Set: every frame at this quality (0-63), and bitrate is not used.
  std::optional<int> quality;
  // Segments encoded side by side; 0: chosen from the browser's cores.
  int encoders = 0;
  Codec codec = Codec::kVP9;
  // Standard output: a regular file gets a seekable WebM written straight
  // into it; anything else a live stream through the chunk queue.
  int output_fd = 1;
  // The run's one limit on what it holds of the input and of the output
  // before it is written, shared with the input's reader; unset: one of
  // its own.
  std::shared_ptr<ByteBudget> budget;
  // The sound put beside the video as an Opus track, and its bitrate;
  // none: a video alone.
  std::shared_ptr<AudioSource> audio;
  int64_t audio_bitrate = kDefaultAudioBitrate;
};

// Sets the tab up and starts the loop that serves it, as EncodeWebM does
// for the recorder. `complete` closes once every frame taken from the queue
// was accounted for: frames the page accepted are the frames in the video.
base::Result<WebMEncoding> EncodeWebCodecs(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, base::Queue<FrameRecord> frames,
    const WebCodecsOptions& options);

// The same over a pool of browsers, one hidden tab in each, dialed side by
// side: the run starts with the first tab that is ready, the others join
// as they come, and a browser lost mid-run costs only the time to encode
// its unfinished segments again.
base::Result<WebMEncoding> EncodeWebCodecsPool(
    const base::Context& ctx, const std::vector<std::string>& addrs,
    base::Queue<FrameRecord> frames, const WebCodecsOptions& options);

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_ENCODE_WEBCODECS_H_
