// The frame call: one frame handed to the page's controller as a data URL.
#ifndef ENCODER_RECORDER_FRAME_CALL_H_
#define ENCODER_RECORDER_FRAME_CALL_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/task/context.h"
#include "base/task/error.h"
#include "encoder/input/frame.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

// Limit of one frame's call, far beyond what a healthy page takes: a page
// that stopped answering ends the run as a failed call does.
inline constexpr std::chrono::seconds kFrameCallTimeout{30};

// Sent with awaitPromise: the page's reply waits until it has room for
// another frame, so the engine, and through the frame queue the splitter,
// wait while the page is full.
inline constexpr std::string_view kAddFrameFunction =
    "function(dataURL) { return this.addFrame(dataURL); }";

// "image/png" for an image longer than the PNG signature that begins with
// it, "image/jpeg" for anything else.
std::string_view frameMIMEType(std::string_view image);

// The `value` of addFrame's argument: the data URL of the image as a JSON
// string, written straight into the outgoing message (base64 needs no
// escaping).
brpclient::RawJSONWriter dataURLValue(const ByteView& image);

// Calls the page's `function` on `controller` with the frame's data URL,
// awaiting the promise it returns, for at most kFrameCallTimeout. The frame
// is let go once the request holds it.
base::Result<brpclient::runtime::CallFunctionOnReply> sendFrame(
    const base::Context& ctx, brpclient::Holder& tab, std::string_view function,
    const std::string& controller, FrameRecord frame);

}  // namespace encoder

#endif  // ENCODER_RECORDER_FRAME_CALL_H_
