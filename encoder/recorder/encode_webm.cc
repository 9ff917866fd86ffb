/*
 * Creates a hidden tab, connects to it, prepares the channel by which its page sends chunks back,
 * then hands everything to a recorder thread and returns the handles to it. A failed step returns
 * a wrapped error and closes what was opened so far; only a failed activation is merely logged.
 */
#include "encoder/recorder/encode_webm.h"

#include <utility>

#include "base/log/log.h"
#include "base/task/defer.h"
#include "encoder/page/tab.h"
#include "encoder/recorder/recorder.h"

namespace encoder {
namespace {
constexpr char kBindingName[] = "sendWebMChunk";
}  // namespace

base::Result<WebMEncoding> EncodeWebM(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, base::Queue<FrameRecord> frames,
    int64_t bitrate) {
  auto created = Bounded(ctx, [&](const base::Context& c) {
    return browser->CreateHiddenTarget(c, "about:blank");
  });
  if (!created.ok()) return base::Wrap("create hidden tab", created.error());
  const std::string target_id = created->targetId;
  auto close_target = [&] {
    (void)Bounded(ctx, [&](const base::Context& c) {
      return browser->Client->Target.CloseTarget(c, {target_id});
    });
  };

  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return browser->Client->Target.ActivateTarget(c, {target_id});
      })) {
    base::log::Warningf("webm encoder: failed to activate target: %v", err);
  }

  auto tab_holder = connectToTab(ctx, *browser, browser_addr, target_id);
  if (!tab_holder.ok()) {
    // The undo below is not armed yet and there is no connection to close, so the tab alone is
    // closed here.
    close_target();
    return base::Wrap("connect BRP to hidden tab", tab_holder.error());
  }
  std::shared_ptr<brpclient::Holder> tab = std::move(tab_holder).value();
  base::Defer undo([&] {
    (void)tab->Close();
    close_target();
  });

  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return tab->Client->Runtime.Enable(c);
      })) {
    return base::Wrap("enable Runtime on hidden tab", err);
  }
  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return tab->Client->Runtime.AddBinding(c, {kBindingName});
      })) {
    return base::Wrap("add runtime binding", err);
  }
  // Made on `ctx`, since a context from Bounded is released as soon as its call returns, while the
  // recorder reads this subscription for longer.
  auto sub = tab->Client->Runtime.BindingCalled(ctx);
  if (!sub.ok()) return base::Wrap("subscribe to BindingCalled", sub.error());
  // A crashed page never answers what it was sent: the browser's word of
  // the crash fails the tab's calls at once instead.
  tab->FailOn(kTabCrashedEvent, TabCrashedError());
  // Enabled after FailOn, so that a crash reported straight away already finds its handler.
  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return tab->Client->Inspector.Enable(c);
      })) {
    return base::Wrap("enable Inspector on hidden tab", err);
  }

  WebMEncoding enc;
  enc.recording = true;
  // std::thread copies or moves its arguments, so the thread does not depend on this function's
  // locals.
  enc.engine = std::thread(runWebMRecorder, ctx, browser, target_id, tab,
                           std::string(kBindingName), std::move(frames),
                           std::move(sub).value(), enc.chunks, enc.writer_done,
                           enc.complete, enc.frames_sent, bitrate);
  // Cancelled only once the thread exists; from here on this function no longer closes the tab or
  // its connection.
  undo.Cancel();
  return enc;
}

}  // namespace encoder
