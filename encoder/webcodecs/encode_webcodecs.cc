#include "encoder/webcodecs/encode_webcodecs.h"

#include <thread>
#include <utility>

#include "encoder/webcodecs/engine.h"

namespace encoder::webcodecs {
namespace {

// The run loop: the page starts on the first frame, the frames follow as it
// needs them, and the run is whole once the page's last message is muxed.
// Reading ends with the frames, the run's context, or the engine's stop.
void runWebCodecs(base::Context ctx, std::unique_ptr<Engine> e,
                  base::Queue<FrameRecord> frames, base::Signal complete,
                  FrameCount frames_sent) {
  base::Signal halt;
  base::Watch on_ctx = ctx.Done().OnClose([halt] { halt.Close(); });
  base::Watch on_stop = e->Stopped().OnClose([halt] { halt.Close(); });
  std::optional<FrameRecord> first = frames.Take(halt);
  if (!first) {
    if (!halt.Closed()) complete.Close();  // no frames: an empty stream
    return;
  }
  if (!e->StartPage(ctx, *std::move(first))) return;
  const bool fed_all = e->Feed(frames, halt);
  // Cut short too: the page finishes what it was given, so that what was
  // encoded is muxed into a whole file.
  e->EndInput();
  if (e->WaitForPage(ctx) && e->Whole(fed_all, frames_sent)) complete.Close();
}

}  // namespace

base::Result<WebMEncoding> EncodeWebCodecs(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, base::Queue<FrameRecord> frames,
    const WebCodecsOptions& options) {
  WebMEncoding enc;
  auto engine =
      Engine::Open(ctx, std::move(browser), browser_addr, options, enc);
  if (!engine.ok()) return engine.error();
  enc.engine = std::thread(runWebCodecs, ctx, std::move(engine).value(),
                           std::move(frames), enc.complete, enc.frames_sent);
  return enc;
}

base::Result<WebMEncoding> EncodeWebCodecsPool(
    const base::Context& ctx, const std::vector<std::string>& addrs,
    base::Queue<FrameRecord> frames, const WebCodecsOptions& options) {
  WebMEncoding enc;
  auto engine = Engine::OpenPool(ctx, addrs, options, enc);
  if (!engine.ok()) return engine.error();
  enc.engine = std::thread(runWebCodecs, ctx, std::move(engine).value(),
                           std::move(frames), enc.complete, enc.frames_sent);
  return enc;
}

}  // namespace encoder::webcodecs
