// The exact-frame-rate mode: the hidden tab is navigated to an https page
// that the encoder serves itself through the Fetch domain (a secure context,
// where the page's VideoEncoder exists); frame i gets the time i / rate, the
// page encodes it, and the encoded chunks come back through a binding to be
// muxed into WebM here.
// Its threads are in the map at the top of encoder/run.h.
#ifndef ENCODER_WEBCODECS_ENCODE_WEBCODECS_H_
#define ENCODER_WEBCODECS_ENCODE_WEBCODECS_H_

#include <chrono>
#include <memory>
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
  FrameRate rate;
  int64_t bitrate = kWebCodecsDefaultBitrate;
  // Standard output: a regular file gets a seekable WebM written straight
  // into it; anything else a live stream through the chunk queue.
  int output_fd = 1;
};

// The page's address. Nothing answers it but the encoder: the name cannot
// resolve, and every other request of the tab fails.
inline constexpr char kPageURL[] = "https://oxl-encoder.invalid/";
inline constexpr char kBindingName[] = "sendVideoChunk";

// Limit of the page's finish() (which flushes the encoder); the other
// teardown steps have kTeardownStepTimeout each.
inline constexpr std::chrono::seconds kFinishTimeout{10};

// Sets the tab up and starts the loop that feeds it, as EncodeWebM does for
// the recorder. `complete` closes once every frame taken from the queue was
// accounted for: frames the page accepted are the frames in the video.
base::Result<WebMEncoding> EncodeWebCodecs(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, base::Queue<FrameRecord> frames,
    const WebCodecsOptions& options);

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_ENCODE_WEBCODECS_H_
