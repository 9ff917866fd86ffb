// The page script that turns the hidden tab into a video recorder, and its
// evaluation in the tab.
#ifndef ENCODER_RECORDER_RECORDER_SCRIPT_H_
#define ENCODER_RECORDER_RECORDER_SCRIPT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/context.h"
#include "base/task/error.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

struct recorderScriptParams {
  std::string BindingName;
  int64_t ChunkInterval = 0;  // milliseconds
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Bitrate = 0;  // bits per second; 0 leaves it to the browser
};

// A text template whose placeholders {{.BindingName}}, {{.ChunkInterval}},
// {{.Width}}, {{.Height}} and {{.Bitrate}} are replaced by the values' text,
// unescaped; a Bitrate of 0 becomes `undefined`, the browser's choice.
class ScriptTemplate {
 public:
  // An unknown or unclosed placeholder is an error.
  static base::Result<ScriptTemplate> Parse(std::string_view text);

  // Appends the rendering to out.
  base::Error Render(const recorderScriptParams& params,
                     std::string& out) const;

 private:
  enum class Field {
    kLiteral,
    kBindingName,
    kChunkInterval,
    kWidth,
    kHeight,
    kBitrate
  };
  struct Piece {
    Field field;
    std::string literal;
  };
  std::vector<Piece> pieces_;
  size_t literal_bytes_ = 0;
};

// The recorder script's template, parsed once; the program stops at start-up
// if it is malformed.
const ScriptTemplate& recorderScript();

inline constexpr int64_t kChunkIntervalMs = 1000;

// Renders the script for one frame size, evaluates it in the tab and returns
// the remote object id of the controller object it yields.
base::Result<std::string> initRecorderJS(const base::Context& ctx,
                                         brpclient::Holder& tab,
                                         const std::string& binding_name,
                                         int64_t width, int64_t height,
                                         int64_t bitrate = 0);

}  // namespace encoder

#endif  // ENCODER_RECORDER_RECORDER_SCRIPT_H_
