/*
 * Joins the embedded scripts and a closing call that carries the settings as JSON into the one
 * string the tab evaluates.
 */
#include "encoder/webcodecs/page_script.h"

#include <nlohmann/json.hpp>

namespace encoder::webcodecs {

std::string RenderPageScript(const PageConfig& c) {
  const nlohmann::ordered_json config = {
      {"binding", c.binding},
      {"segmentURL", c.segment_url},
      {"frameURL", c.frame_url},
      {"codec", c.codec},
      {"width", c.width},
      {"height", c.height},
      {"bitrate", c.bitrate},
      {"alphaBitrate", c.alpha_bitrate},
      {"quantizer", c.quantizer},
      {"framerate", c.framerate},
      {"encoders", c.encoders},
      {"ahead", c.ahead},
      {"decodeAhead", c.decode_ahead},
      {"maxQueued", c.max_queued},
      {"alpha", c.alpha},
      {"audioURL", c.audio_url},
      {"audioBitrate", c.audio_bitrate},
  };
  std::string out;
  for (const PageFile& f : PageFiles()) {
    out.append(f.text);
    // Without the newline, a file ending in a line comment would swallow the next file's first
    // line.
    out.push_back('\n');
  }
  // Comes last, so that its value is the whole script's.
  out.append("oxlStart(").append(config.dump()).append(");\n");
  return out;
}

}  // namespace encoder::webcodecs
