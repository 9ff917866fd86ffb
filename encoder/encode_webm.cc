/*
 * Opens a hidden tab in the given browser, connects to it and hands it to a recorder thread. The
 * tab's binding and event subscription are in place before that thread starts. A set-up step that
 * fails closes the tab again, except activation, which only logs.
 */
#include "encoder/encode_webm.h"

#include <utility>

#include "base/log/log.h"
#include "base/task/defer.h"
#include "encoder/pageaddr.h"
#include "encoder/recorder.h"

namespace encoder {
namespace {
constexpr char kBindingName[] = "sendWebMChunk";
}  // namespace

base::Result<WebMEncoding> EncodeWebM(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, base::Queue<FrameRecord> frames,
    int64_t bitrate) {
  auto created = browser->CreateHiddenTarget(ctx, "about:blank");
  if (!created.ok()) return base::Wrap("create hidden tab", created.error());
  const std::string target_id = created->targetId;

  if (base::Error err =
          browser->Client->Target.ActivateTarget(ctx, {target_id})) {
    base::log::Warningf("webm encoder: failed to activate target: %v", err);
  }

  auto tab_holder = NewHolderForPage(ctx, browser_addr, target_id);
  // The undo below does not exist yet, so this path closes the target itself.
  if (!tab_holder.ok()) {
    (void)browser->Client->Target.CloseTarget(ctx, {target_id});
    return base::Wrap("connect BRP to hidden tab", tab_holder.error());
  }
  std::shared_ptr<brpclient::Holder> tab = std::move(tab_holder).value();
  // Covers the early returns from here to Cancel(); the connection closes before its target.
  base::Defer undo([&] {
    (void)tab->Close();
    (void)browser->Client->Target.CloseTarget(ctx, {target_id});
  });

  if (base::Error err = tab->Client->Runtime.Enable(ctx)) {
    return base::Wrap("enable Runtime on hidden tab", err);
  }
  if (base::Error err = tab->Client->Runtime.AddBinding(ctx, {kBindingName})) {
    return base::Wrap("add runtime binding", err);
  }
  // Subscribed before the recorder runs, so no chunk call can precede the subscription.
  auto sub = tab->Client->Runtime.BindingCalled(ctx);
  if (!sub.ok()) return base::Wrap("subscribe to BindingCalled", sub.error());

  WebMEncoding enc;
  // std::thread copies or moves its arguments, so the loop holds no references to this call's
  // locals.
  enc.recorder = std::thread(runWebMRecorder, ctx, browser, target_id, tab,
                             std::string(kBindingName), std::move(frames),
                             std::move(sub).value(), enc.chunks,
                             enc.complete, bitrate);
  // From here the running thread uses the tab, so returning must not close it.
  undo.Cancel();
  return enc;
}

}  // namespace encoder
