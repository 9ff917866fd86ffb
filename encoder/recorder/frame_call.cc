#include "encoder/recorder/frame_call.h"

#include "encoder/input/png_split.h"
#include "encoder/page/base64.h"

namespace encoder {

std::string_view frameMIMEType(std::string_view image) {
  if (image.size() > kPNGSignature.size() &&
      image.substr(0, kPNGSignature.size()) == kPNGSignature) {
    return "image/png";
  }
  return "image/jpeg";
}

brpclient::RawJSONWriter dataURLValue(const ByteView& image) {
  const std::string_view mime = frameMIMEType(image.str());
  constexpr std::string_view kPrefix = "\"data:", kBase64 = ";base64,";
  brpclient::RawJSONWriter w;
  w.size_hint = kPrefix.size() + mime.size() + kBase64.size() +
                Base64EncodedLen(image.size()) + 1;
  // Holds the view (and with it the image) only while the message is built.
  w.write = [image, mime, kPrefix, kBase64](std::string& out) {
    out.append(kPrefix).append(mime).append(kBase64);
    AppendBase64(out, image.data(), image.size());
    out.push_back('"');
  };
  return w;
}

base::Result<brpclient::runtime::CallFunctionOnReply> sendFrame(
    const base::Context& ctx, brpclient::Holder& tab, std::string_view function,
    const std::string& controller, FrameRecord frame) {
  brpclient::runtime::CallFunctionOnArgs args;
  args.functionDeclaration = function;
  args.objectId = controller;
  args.arguments.push_back({dataURLValue(frame.data)});
  args.awaitPromise = true;  // the page answers once it has room
  frame = {};                // the request holds the image until it is written
  auto [call_ctx, release_call] = base::WithTimeout(ctx, kFrameCallTimeout);
  auto reply = tab.Client->Runtime.CallFunctionOn(call_ctx, args);
  release_call();
  return reply;
}

}  // namespace encoder
