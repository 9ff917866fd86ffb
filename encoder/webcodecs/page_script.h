// The exact-frame-rate mode's page script: it decodes each frame, gives it
// its own time and encodes it with the page's VideoEncoder, sending the
// encoded chunks back through a binding.
#ifndef ENCODER_WEBCODECS_PAGE_SCRIPT_H_
#define ENCODER_WEBCODECS_PAGE_SCRIPT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "encoder/settings.h"

namespace encoder::webcodecs {

struct PageConfig {
  std::string binding;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitrate = 0;
  FrameRate rate;
  std::string codec = "vp09.00.10.08";
  // addFrame's promise resolves once fewer than this many frames are being
  // decoded or wait for the encoder.
  int64_t max_waiting = 3;
  // The longest run without a key frame: clusters begin at key frames and
  // last about a second.
  int64_t key_interval_us = 1'000'000;
};

// The script, one expression whose value is the controller object:
//   init()          -> promise; configures the encoder, rejects when the
//                      configuration is not supported;
//   addFrame(url)   -> promise, resolved once the page has room again;
//   finish()        -> promise, resolved after the last chunk was sent.
// Messages on the binding, as JSON:
//   {"width":w,"height":h}                 once, from init();
//   {"t":us,"k":key,"data":base64}         one per encoded chunk, in order;
//   {"skip":i,"why":text}                  a frame that could not be decoded;
//   {"error":text}                         the encoder failed;
//   {"done":true,"accepted":n,"skipped":m} after the last chunk.
std::string RenderPageScript(const PageConfig& config);

// The functions called on the controller object.
inline constexpr std::string_view kInitFunction =
    "function() { return this.init(); }";
inline constexpr std::string_view kAddFrameFunction =
    "function(dataURL) { return this.addFrame(dataURL); }";
inline constexpr std::string_view kFinishFunction =
    "function() { return this.finish(); }";

// The time of frame i in microseconds: round(i * 1e6 * den / num), as the
// page computes it.
int64_t FrameTimeUs(int64_t i, const FrameRate& rate);

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_PAGE_SCRIPT_H_
