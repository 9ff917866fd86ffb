// The WebCodecs engine: the hidden tab is navigated to an https page that
// the encoder serves itself through the Fetch domain (a secure context,
// where the page's VideoEncoder exists). The page pulls each frame from the
// same address, encodes key-frame segments side by side, and the chunks
// come back through a binding to be muxed into WebM here, in order.
// Its threads are in the map at the top of encoder/run.h.
#ifndef ENCODER_WEBCODECS_ENCODE_WEBCODECS_H_
#define ENCODER_WEBCODECS_ENCODE_WEBCODECS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "encoder/input/frame.h"
#include "encoder/page/encoding.h"
#include "encoder/settings.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder::webcodecs {

struct WebCodecsOptions {
  // Frame i at i / rate; unset: each frame at the time it was read.
  std::optional<FrameRate> rate;
  int64_t bitrate = kWebCodecsDefaultBitrate;
  // Set: every frame at this quantizer (0-63), and bitrate is not used.
  std::optional<int> quality;
  // Segments encoded side by side; 0: chosen from the browser's cores.
  int encoders = 0;
  // Standard output: a regular file gets a seekable WebM written straight
  // into it; anything else a live stream through the chunk queue.
  int output_fd = 1;
};

// The page's address, and its frames' under it. Nothing answers it but the
// encoder: the name cannot resolve, and every other request of the tab
// fails.
inline constexpr char kPageURL[] = "https://oxl-encoder.invalid/";
inline constexpr char kFrameURL[] = "https://oxl-encoder.invalid/frame/";
inline constexpr char kBindingName[] = "sendVideoChunk";

// A page that neither asks for a frame nor sends a chunk for this long,
// while the output has room, has stopped: the run ends as with a frozen tab.
inline constexpr std::chrono::seconds kPageQuietLimit{30};
// While more encoded output than this waits for a slow reader, frame
// requests wait too, and with them the page.
inline constexpr size_t kOutputWaitingLimit = size_t{1} << 20;

// Sets the tab up and starts the loop that serves it, as EncodeWebM does
// for the recorder. `complete` closes once every frame taken from the queue
// was accounted for: frames the page accepted are the frames in the video.
base::Result<WebMEncoding> EncodeWebCodecs(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, base::Queue<FrameRecord> frames,
    const WebCodecsOptions& options);

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_ENCODE_WEBCODECS_H_
