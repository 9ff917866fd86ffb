// The WebCodecs engine's page: its scripts, under page/, are embedded at
// build time in the order page/files.txt gives and evaluated in the tab as
// one script, whose value is the promise of the started page. The page pulls
// its frames from the encoder (fetch of the page's own addresses, answered
// through the Fetch domain by the frame server), decodes them off its main
// thread and encodes them with VideoEncoders, one key-frame segment per
// encoder slot at a time, sending the encoded chunks back through a binding.
#ifndef ENCODER_WEBCODECS_PAGE_SCRIPT_H_
#define ENCODER_WEBCODECS_PAGE_SCRIPT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace encoder::webcodecs {

// What the page is told; it reaches the page as `config`, in JSON, with
// these names in lower camel case.
struct PageConfig {
  std::string binding;
  // A GET of segment_url claims the next segment: its number in the header
  // X-Segment, or 204 once there is none. Frame n of segment s is fetched
  // from frame_url + "<s>/<n>".
  std::string segment_url;
  std::string frame_url;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitrate = 0;
  // 0 to 63: constant quality, every frame encoded at this quantizer, and
  // bitrate is not used; negative: the encoders aim at bitrate. The page
  // maps it onto the browser's own quantizer scale, 0 to 63 or 0 to 255,
  // which it finds out first.
  int64_t quantizer = -1;
  // The encoders' frame-rate hint; times come with each frame.
  double framerate = 30;
  std::string codec = "vp09.00.10.08";
  // Segments encoded side by side, each by an encoder slot of its own; 0:
  // chosen by the page from the browser's cores and the codec.
  int64_t encoders = 1;
  // Frame requests each slot keeps in flight (the page decodes at most
  // `decode_ahead` of them at a time), and the most frames a slot's
  // encoder queue holds before the page waits: together they bound the
  // frames alive in the page.
  int64_t ahead = 3;
  int64_t decode_ahead = 3;
  int64_t max_queued = 2;
  // Not sent: the most requests ahead that the session may set for a far
  // browser (see PageSession::Start), which the run's byte budget bounds.
  int64_t most_ahead = 3;
  // Encode each frame's alpha too, as a second stream beside the colour.
  bool alpha = false;
  // With alpha and a bitrate: the alpha stream's bitrate; `bitrate` is
  // then the colour stream's, and the two add up to the run's.
  int64_t alpha_bitrate = 0;
  // With sound: where the page claims it and fetches it (kAudioURL), and
  // the Opus encoder's bitrate; empty: no sound.
  std::string audio_url;
  int64_t audio_bitrate = 0;
};

// One of the page's scripts, as the build embedded it.
struct PageFile {
  std::string_view name;  // under encoder/webcodecs/page/
  std::string_view text;
};
std::span<const PageFile> PageFiles();

// The page's scripts followed by the expression that starts the page: a
// promise of the number of encoder slots (config.encoders, or when that is
// 0 one chosen from the browser's cores), which rejects when the page
// cannot start. The page then pulls its frames and sends "done" on its own
// once no segment is left to claim.
// A claim's response carries the segment's number in the header
// X-Segment; 204: none is left. A frame response carries the frame's time
// in microseconds and its index in X-Frame-Time and X-Frame-Index; 204
// ends a segment. Either carries the segment's number of frames in
// X-Segment-Frames once that is known. A slot claims its next segment with
// "?holding=<s>" while it still encodes segment s.
// Messages on the binding, as JSON:
//   {"width":w,"height":h}                  once, at the start;
//   {"s":seg,"t":us,"k":key,"data":base64[,"a":base64][,"cs":{...}]}
//                                           one per encoded chunk, in order
//                                           within its segment; "a", the
//                                           alpha stream's chunk of the same
//                                           frame, with alpha on; "cs", the
//                                           encoder's colour space, with a
//                                           slot's first chunk;
//   {"segEnd":seg,"frames":n}               after the segment's last chunk;
//   {"skip":i,"why":text}                   a frame that could not be decoded;
//   {"error":text}                          an encoder or a request failed,
//                                           or the browser refused the
//                                           configuration ("unsupported
//                                           configuration ...");
//   {"done":true,"accepted":n,"skipped":m}  after every segment ended, and
//                                           the sound's encoder too.
// With sound, one page at a time encodes it: a GET of audio_url + "claim"
// gives it (X-Audio-Kind "pcm" or "file", X-Audio-Start-Us where to start,
// and for PCM X-Audio-Rate and X-Audio-Channels), or 204: nothing to
// encode. PCM comes from audio_url + "pcm/<frame>" (float32 interleaved,
// X-Audio-Frames of them; 204: no more); a file whole from audio_url +
// "file", decoded by the page, each second of it encoded once
// audio_url + "pace/<us>" says 200 (204: no more). 409: the page no longer
// holds the sound. Its messages:
//   {"audioHead":base64}                    the encoder's OpusHead, before
//                                           its first packet;
//   {"at":us,"ad":us,"audio":base64}        one per packet, in time order;
//   {"audioEnd":us}                         the input's samples end there;
//   {"audioError":text}                     the sound could not be decoded
//                                           or encoded.
std::string RenderPageScript(const PageConfig& config);

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_PAGE_SCRIPT_H_
